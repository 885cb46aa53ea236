#pragma once
// Orientation of islands to the mesh's 3D space (IslandSet.orient_to_3d_space):
// every island is turned so that a chosen 3D axis of the mesh runs along a
// chosen UV direction. The caller names two pairs (3D axis, UV direction);
// per island the pair whose 3D axis lies more nearly in the island's surface
// is tried first (only such an axis has a usable image in UV), the angle
// margin letting the first pair win near ties, and the other pair is the
// fallback.

#include "foundation/axis.hpp"
#include "island/island_set.hpp"

namespace tgrx_core
{

// axis3d1/axis3d2: 3D axis flags (1, 2, 4, 8, 16, 32 = +X, +Y, +Z, -X, -Y,
// -Z); axis2d1/axis2d2: UV direction flags (1, 2, 8, 16 = +U, +V, -U, -V).
// The result is a new set of islands derived from the input islands, each
// rotated about the centre of its topology's UV box; islands for which
// neither pair gives an angle are left out. The islands are handled in
// parallel and appended as they finish, so the result's order is not the
// input order. Holds the set's access lock throughout.
// Errors (the partial result is discarded): std::invalid_argument "axis" for
// a 3D axis outside the flags, "axis2d" for a UV direction outside its flags
// (raised only where the 3D axis has an image); topology errors of an island.
IslandSetHandleT orientTo3dSpace(IslandSetT const& set, TGRX_AXIS axis3d1, TGRX_AXIS axis2d1,
                                 TGRX_AXIS axis3d2, TGRX_AXIS axis2d2, TGRX_COORD_SPACE space,
                                 int angleMarginDeg);

} // namespace tgrx_core
