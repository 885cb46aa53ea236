#pragma once
// Union of polygons: one polygon into a multi-polygon with a retry rule for
// unions that come out empty, and the merge of a whole vector of polygons.
// Free functions without shared state: several threads may run them at once
// on different data. The member operations of PolygonArrayT that use them
// (area, perimeter, hull, containment, offset, ...) are declared in
// foundation/polygon_array.hpp and live in foundation/polygon_ops.cpp.

#include "foundation/polygon.hpp"

#include <array>
#include <functional>
#include <vector>

namespace tgrx_core
{

// Translations of p tried, in this order, when a union comes out empty: for
// each magnitude m (1e-9, 2e-9, 1e-8, 2e-8, as stored) the four diagonal
// directions (+,+), (-,+), (-,-), (+,-). Applied in single precision.
struct UnionRetryOffsetT
{
    double m_Dx;
    double m_Dy;
};
extern std::array<UnionRetryOffsetT, 16> const kUnionRetryOffsets;

// out (empty on entry) receives the union of a and p. A p without outer ring
// is ignored (out = a). Throws std::runtime_error "unionPolygons failed" when
// the union and all 16 translated retries are empty.
void unionPolygons(std::vector<PolygonT> const& a, PolygonT const& p, std::vector<PolygonT>& out);

// Replaces the polygons by their union. Below 100 polygons one growing
// accumulator; from 100 on, only groups of polygons whose boxes touch are
// united, and a polygon that touches no other box is kept exactly as given.
void mergeAll(std::vector<PolygonT>& polygons);

// Polygon count from which mergeAll unites by groups of touching boxes.
inline constexpr std::size_t kMergeByGroupsThreshold = 100;

// The union of the polygons computed on Clipper's integer grid (2^-24 UV),
// then grown by growth (UV, truncated to the grid; none for 0): slower than
// mergeAll and rounded to the grid, but it never fails, also for polygons
// that are themselves invalid (rings are filled by the non-zero rule, holes
// counting against their outer ring). Rings come out strictly simple as far
// as Clipper sees them (of more than 4,096 points in all: split where a ring
// passes through a point twice, not where its corner touches its own edge);
// a polygon touching itself in a way Boost.Geometry calls invalid loses the
// touch once grown. Rings of fewer than three points
// add nothing. InputErrorT for a coordinate that does not fit Clipper's
// integers. cancelled, when given, is asked between the union's steps (from
// several threads): OpCancelledExceptionT once it answers true.
std::vector<PolygonT> unionPolygonsRobust(std::vector<PolygonT> const& polygons, double growth = 0.0,
                                          std::function<bool()> const* cancelled = nullptr);

// Boost.Geometry's validity of every polygon alone and of the polygons
// together (no two interiors meeting).
bool isValidMultiPolygon(std::vector<PolygonT> const& polygons);

// Boost.Geometry's verdict on a ring or a polygon (boost::geometry::is_valid:
// clockwise, closed), reached in near-linear time where no two of its edges
// other than neighbours come near each other, as in any good outline.
// Boost.Geometry's own search for self-intersections tests the pairs of
// edge runs whose boxes meet, and on a comb of thin teeth that is every
// pair: minutes at 300,000 corners in one call that no cancel reaches.
// Here its tests of each ring alone (points, spikes, orientation) and of
// where the holes lie run as they are, and the pairs of edges are found in
// foundation/edge_pairs.hpp: where none come within a few steps of
// Boost.Geometry's rescaled grid of each other, it has no
// self-intersection to find; where some do, its whole test decides. Edges
// long beside their spacing (a dense star) still cost up to the square of
// their count. cancelled, when given, is asked as the pairs go by:
// OpCancelledExceptionT once it answers true.
bool isValidRing(RingT const& ring, std::function<bool()> const* cancelled = nullptr);
bool isValidPolygon(PolygonT const& polygon, std::function<bool()> const* cancelled = nullptr);

// Whether the ring or polygon is valid as it is or once its orientation is
// corrected, when that is its only fault: Boost.Geometry's is_valid, then
// correct and is_valid again where the failure is the orientation. The
// ring or polygon is corrected then. Costs and cancel as isValidRing.
bool validOnceOriented(RingT& ring, std::function<bool()> const* cancelled = nullptr);
bool validOnceOriented(PolygonT& polygon, std::function<bool()> const* cancelled = nullptr);

} // namespace tgrx_core
