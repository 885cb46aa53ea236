#pragma once
// Enumerations of the pack parameters. The parameter objects store them as
// ints; the script sees the enumeration types. The pixel-perfect alignment
// target is the vertex snapping's own (TGRX_PIXEL_PERFECT_ALIGN_TARGET).

#include "island/topology/vertex_snapping.hpp"

namespace tgrx_core
{

enum class TGRX_PACK_STRATEGY : int
{
    AUTOMATIC = 0,
    SIDE_TO_SIDE_VERT = 1,
    SIDE_TO_SIDE_HORI = 2,
    SQUARE = 3,
};

enum class TGRX_BOX_CORNER : int
{
    BOTTOM_LEFT = 0,
    BOTTOM_RIGHT = 1,
    TOP_RIGHT = 2,
    TOP_LEFT = 3,
};

enum class TGRX_SCALE_MODE : int
{
    MAX_SCALE = 0,
    FIXED_SCALE = 1,
    FIXED_SCALE_MAX_MARGIN = 2,
};

// True for the two modes that keep the islands' scale fixed.
constexpr bool fixedScaleEnabled(TGRX_SCALE_MODE mode)
{
    int const value = static_cast<int>(mode);
    return value >= static_cast<int>(TGRX_SCALE_MODE::FIXED_SCALE) &&
           value <= static_cast<int>(TGRX_SCALE_MODE::FIXED_SCALE_MAX_MARGIN);
}

enum class TGRX_TILE_FILLING_METHOD : int
{
    SIMULTANEOUSLY = 0,
    ONE_BY_ONE = 1,
};

} // namespace tgrx_core
