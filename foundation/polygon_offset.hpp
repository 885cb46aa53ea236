#pragma once
// Operations on one polygon or one ring: growing a polygon by a distance
// (Clipper, with Boost.Geometry's buffer as the fallback), the conversion
// between rings and Clipper paths, the simplification of a ring and the
// minimum-area rectangle of a convex hull. Pure functions; no shared state.

#include "foundation/polygon.hpp"

#include <polyclipping/clipper.hpp>

#include <functional>
#include <utility>
#include <vector>

namespace tgrx_core
{

// Clipper works on integers: 2^24 units per UV unit (2^-24 UV resolution).
inline constexpr double kClipperScale = 16777216.0;
inline constexpr double kClipperUnit = 5.960464477539063e-8;
static_assert(kClipperUnit == 1.0 / kClipperScale, "the way back is exact");
// Largest |coordinate|, in UV units, that polygons grown or united on
// Clipper's grid may have (2^36): 2^60 grid units keep a point plus a mitred
// offset of the same size inside Clipper's range of 2^62.
inline constexpr double kClipperReach = 68719476736.0;
// Offsets of this magnitude or less return the polygon unchanged.
inline constexpr double kOffsetMinDistance = 1e-5;
// Miter limit Clipper offsets are built with (ClipperLib raises any limit
// below 2 to 2, so joins are mitred up to twice the distance) and their arc
// tolerance.
inline constexpr double kClipperOffsetMiterLimit = 2.0;
inline constexpr double kClipperArcTolerance = 0.25;
// Miter limit of the buffer fallback, as the polygon-array offset uses it.
inline constexpr double kOffsetBufferMiterLimit = 1.5;
// 0.2 degree in radians, with pi in single precision.
inline constexpr double kSimplifyTolerance = 0.2 * 3.1415927410125732 / 180.0;

// out (empty on entry) receives src grown by distance. Throws
// InvalidIslandsErrorT when the offset result is not exactly one polygon, and
// InputErrorT for a distance or coordinate that cannot be offset.
void offsetPolygonClipper(PolygonT const& src, PolygonT& out, double distance);

// Appends the polygons of src grown by distance (Boost.Geometry buffer, miter
// joins with miterLimit). Throws InvalidIslandsErrorT when src has no point or
// the buffer is empty. A distance <= 0 appends an unchanged copy.
void offsetPolygonBuffer(PolygonT const& src, std::vector<PolygonT>& out, double distance, double miterLimit);

// The ring's points but the closing one, scaled by 2^24 and truncated toward
// zero, reversed when ClipperLib::Orientation differs from orientation (true
// for counter-clockwise). An empty ring throws std::length_error; a
// coordinate that does not fit Clipper's integers throws InputErrorT.
void ringToClipperPath(RingT const& ring, ClipperLib::Path& path, bool orientation);

// One point on Clipper's grid, as ringToClipperPath converts it.
ClipperLib::IntPoint pointToClipper(PointT const& p);

// Points of Clipper's grid in the order of u, then v.
inline bool clipperPointLess(ClipperLib::IntPoint const& a, ClipperLib::IntPoint const& b)
{
    return a.X < b.X || (a.X == b.X && a.Y < b.Y);
}

// Appends the path's points scaled back by 2^-24, then the first again.
void clipperPathToRing(ClipperLib::Path const& path, RingT& ring);

// Appends the polygon of a Clipper tree node holding an outer ring, with its
// holes, after the polygons nested in those holes. With dropDegenerate an
// outer ring of fewer than three points is left out (what nests in its holes
// is kept).
void collectPolyTree(ClipperLib::PolyNode const& outer, std::vector<PolygonT>& out, bool dropDegenerate);

// Drops the vertices where the direction turns by no more than tolerance
// (radians); keeps the result only when it is a valid clockwise ring, so
// counter-clockwise rings (holes) are never changed. cancelled, when given,
// is asked while the validity of a long ring is tested (isValidRing).
void simplifyRing(RingT& ring, double tolerance, std::function<bool()> const* cancelled = nullptr);

// The hull edge (start, end) along which the enclosing rectangle of the closed
// convex hull has the least area; the earliest edge wins ties. A hull without
// an edge of positive length gives (hull[0], hull[0]), or two origin points
// for an empty hull: a level edge, so the principal angle is 0.
std::pair<PointT, PointT> minAreaRect(RingT const& hull);

} // namespace tgrx_core
