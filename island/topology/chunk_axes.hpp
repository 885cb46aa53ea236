#pragma once
// 3D axes of a topology chunk: the UV direction in which a 3D axis runs
// across the chunk (its axis image), the rotation that brings that direction
// onto a UV axis, and how much the chunk's surface faces along a 3D axis.
// The operations themselves are members of TopoChunkDataT (unlocked) and
// TopoIslandChunkT (locked), defined in chunk_axes.cpp; this header holds the
// axis flags and their translation.

#include "foundation/axis.hpp"
#include "island/topology/topology_records.hpp"

#include <cstdint>

namespace tgrx_core
{

// The unit vector of a 3D axis flag (1, 2, 4, 8, 16, 32 = +X, +Y, +Z, -X, -Y,
// -Z); std::invalid_argument "axis" for any other value, NONE included.
Float3T axis3dVector(int axis);

// The angle of a UV direction flag (1, 2, 8, 16 = 0, pi/2, pi, 3pi/2, each
// rounded to single precision); std::invalid_argument "axis2d" otherwise.
float axis2dAngle(int axis2d);

} // namespace tgrx_core
