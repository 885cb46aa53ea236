#pragma once
// 3D axis selectors and the coordinate space of a vertex's 3D data.

namespace tgrx_core
{

// Bit values, so that the 3D-axis operations can also take combinations of
// further directions; the script names the four below.
enum class TGRX_AXIS : int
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
