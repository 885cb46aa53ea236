#pragma once
// 3D axes of a topology chunk: the UV direction in which a 3D axis runs
// across the chunk (its axis image), the rotation that brings that direction
// onto a UV axis, and how much the chunk's surface faces along a 3D axis.
// The operations themselves are members of TopoChunkDataT (unlocked) and
// TopoIslandChunkT (locked), defined in chunk_axes.cpp; this header holds the
// axis flags and their translation.

#include "algorithms/topology_records.hpp"

#include <cstdint>

namespace tgrx_core
{

// The scripting enum Axis. As 3D axes the queries also take 8, 16 and 32 for
// -X, -Y and -Z; as UV directions 1, 2, 8 and 16 stand for +u, +v, -u, -v.
enum class TGRX_AXIS : std::int32_t
{
    NONE = 0,
    X = 1,
    Y = 2,
    Z = 4,
};

// The unit vector of a 3D axis flag (1, 2, 4, 8, 16, 32 = +X, +Y, +Z, -X, -Y,
// -Z); std::invalid_argument "axis" for any other value, NONE included.
Float3T axis3dVector(int axis);

// The angle of a UV direction flag (1, 2, 8, 16 = 0, pi/2, pi, 3pi/2, each
// rounded to single precision); std::invalid_argument "axis2d" otherwise.
float axis2dAngle(int axis2d);

} // namespace tgrx_core
