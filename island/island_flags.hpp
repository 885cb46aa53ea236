#pragma once
// The bits of an island's flags word.

namespace tgrx_core
{

enum class TGRX_ISLAND_FLAGS : int
{
    OVERLAPS = 1,
    OUTSIDE_TARGET_BOX = 2,
    ALIGNED = 4,
    // The island's faces carry the host's selection bit.
    SELECTED = 8,
    // Set by the stage runner on a placed island that nearly fills its box;
    // not seen by the script.
    NEAR_BOX_SIZE = 16,
};

constexpr int flagBits(TGRX_ISLAND_FLAGS flag) { return static_cast<int>(flag); }

} // namespace tgrx_core
