#pragma once
// Geometric predicates of the outline repair: whether a face may seed or join
// a loop, whether an edge next to a shared run conflicts with a face of the
// loop, and point-in-ring by crossing number. A conflict or an invalid face
// is reported as true.
//
// Rings are closed face rings of vertex ids (n corners, n + 1 entries); a
// ring position names the edge from entry k to entry k + 1, k = 0 .. n - 1.
// Coordinates are the float UVs of the context's vertices, widened to double.
// The spike, segment and degenerate-triangle tests are the chunk helpers'
// (TopoFacePredicatesT, algorithms/face_predicates.hpp); their tolerances:
// edges shorter than 1e-7 or directions within 1e-9 of collinear for a spike,
// for a degenerate triangle an area below 1e-15 (as float) or within the
// float rounding of three points on a line.

#include "island/topology/topo_loops.hpp"
#include "foundation/array.hpp"

#include <cstddef>

namespace tgrx_core
{

class TopoRepairContextT;

// The edges at positionA of ringA and at positionB of ringB have at least one
// common point (touching ends and collinear overlap count).
// std::out_of_range for a position that starts no edge.
bool segmentsIntersect(TopoRepairContextT const& context, ArrayT<int> const& ringA, std::size_t positionA,
                       ArrayT<int> const& ringB, std::size_t positionB);

// Whether the edge (a, b) at edgePosition of edgeRing meets ring badly, at
// the first edge s of ring where: a lies on s -> spike at a (other end of s,
// a, b), and when b lies on s too, also the spike at b; else b lies on s ->
// spike at b (other end of s, b, a); else the segments intersect.
// std::out_of_range for a position that starts no edge.
bool edgeConflictsWithRing(TopoRepairContextT const& context, ArrayT<int> const& edgeRing, std::size_t edgePosition,
                           ArrayT<int> const& ring);
// Only the test at a: a on s -> spike at a; anything else -> segment test
// (a shared b then counts as an intersection).
bool edgeConflictsAtFirst(TopoRepairContextT const& context, ArrayT<int> const& edgeRing, std::size_t edgePosition,
                          ArrayT<int> const& ring);
// Only the test at b: b on s -> spike at b; anything else -> segment test.
bool edgeConflictsAtSecond(TopoRepairContextT const& context, ArrayT<int> const& edgeRing, std::size_t edgePosition,
                           ArrayT<int> const& ring);

// Crossing number of the vertex at position of pointRing against ring. A
// vertex whose id is one of ring's ids is inside whatever its position.
// std::out_of_range for a position outside pointRing.
bool ringContainsVertex(TopoRepairContextT const& context, ArrayT<int> const& ring, ArrayT<int> const& pointRing,
                        std::size_t position);

// A face that may not seed a loop: a triangle (four entries) only when
// degenerate; a ring of at most one entry never; any other face when it
// turns back at a corner (cyclically) or two non-adjacent edges meet.
bool faceIsInvalid(TopoRepairContextT const& context, ArrayT<int> const& ring);
// faceIsInvalid for a face that shares edges with the current loop, as marked
// in context.m_EdgeShared (one entry per edge): no spike test at a corner
// between two marked edges, no segment test of two marked edges.
// std::invalid_argument when m_EdgeShared has fewer entries than the face
// has edges.
bool candidateFaceIsInvalid(TopoRepairContextT const& context, ArrayT<int> const& ring);

// The triangle of the loop's first three nodes has no area
// (isDegenerateTriangle). A loop of fewer than three nodes has none: true.
bool isDegenerateLoop(TopoLoopT const& loop);

// Every node of the loop lies on one line: each makes a degenerate triangle
// (isDegenerateTriangle) with the first node and the node farthest from it.
// A loop of fewer than three nodes: true.
bool liesOnOneLine(TopoLoopT const& loop);

} // namespace tgrx_core
