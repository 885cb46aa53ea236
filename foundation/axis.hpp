#pragma once
// 3D axis selectors and the coordinate space of a vertex's 3D data.

#include <cstdint>

namespace tgrx_core
{

// Bit values: the 3D-axis operations also take 8, 16, 32 as -X, -Y, -Z, and
// as UV directions 1, 2, 8, 16 stand for +u, +v, -u, -v; the script names
// the four below.
enum class TGRX_AXIS : std::int32_t
{
    NONE = 0,
    X = 1,
    Y = 2,
    Z = 4,
};

// LOCAL selects a vertex's first 3D position, GLOBAL its second.
enum class TGRX_COORD_SPACE : int
{
    LOCAL = 0,
    GLOBAL = 1,
};

} // namespace tgrx_core
