#pragma once
// Measures of a topology chunk: face UV and 3D areas, their cached sums,
// texel density, and per-triangle normal, frame inverse and TriMatrix (the
// map of 3D directions onto the triangle's UV plane). The chunk operations are
// members of TopoChunkDataT / TopoIslandChunkT (algorithms/topology_chunk.hpp);
// this header holds their single-precision building blocks.
//
// Everything is single precision on purpose: areas reach the script as
// floats and the floors below are float constants.

#include "island/topology/topology_records.hpp"

#include <optional>

namespace tgrx_core
{

// Total UV area below which a chunk has texel density 0, and 3D area below
// which a face adds nothing to it (the face still counts in the UV total).
inline constexpr float kMinTexelArea = 1e-8f;
// Cross products shorter than this give the zero normal.
inline constexpr float kMinNormalLength = 1e-5f;

Float3T sub3(Float3T const& a, Float3T const& b);
Float3T cross3(Float3T const& a, Float3T const& b);

// The first two rows of T with T e1 = (1,0,0), T e2 = (0,1,0), T n = (0,0,1):
// solved as a 9x9 system for T's entries (row-major) by LU factorisation with
// partial pivoting in single precision. Empty when a pivot is exactly zero
// (a singular frame).
std::optional<Float2x3T> solveFrameInverse(Float3T const& e1, Float3T const& e2, Float3T const& n);

} // namespace tgrx_core
