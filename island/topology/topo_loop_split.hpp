#pragma once
// Self-intersection split of repair loops: at every point where two
// non-adjacent edges of a loop meet, a new vertex is created and the part of
// the loop between the two edges becomes a loop of its own, until no piece
// crosses itself. Short loops test every pair of edges; long ones take their
// candidate pairs from a dynamic AABB tree of edge boxes. Both cut at the
// same points into the same pieces, in the same order.
//
// The cut of edge i (node P -> P') with edge j > i (node Q -> Q') at their
// first common point X: the nodes P' .. Q move into a new piece that is
// closed by X and P' again; the loop runs P, X, Q', ... on.

#include "island/topology/topo_loops.hpp"
#include "foundation/aabb_tree.hpp"
#include "foundation/geometry.hpp"

#include <cstdint>
#include <vector>

namespace tgrx_core
{

class TopoRepairContextT;

// Loops of at most this many nodes (10 edges) are cut by the pairwise pass:
// below it the tree's bookkeeping costs more than the O(n^2) segment tests.
inline constexpr std::size_t kPairwiseSplitMaxNodes = 11;

// Moves the loop, and every piece cut from it, into parts or degenerate: a
// piece reaches the output before the loop it was cut from, depth first; a
// triangle (four nodes) without area (isDegenerateLoop) goes to degenerate, all
// else to parts. The loop is left empty. A triangle is never split. Without
// a tree, one is built on the context's tree storage for this call and the
// pieces' calls.
void splitLoop(TopoRepairContextT& context, TopoLoopT& loop, std::vector<TopoLoopT>& parts,
               std::vector<TopoLoopT>& degenerate, DynamicAabbTreeT* tree = nullptr);

// One pass testing every pair of non-adjacent edges in loop order; the
// pieces cut off are appended to pieces in cut order, the loop keeps the rest.
void splitLoopPairwise(TopoRepairContextT& context, TopoLoopT& loop, std::vector<TopoLoopT>& pieces);

// The same pass with candidate edges from the tree (nodes' proxies, boxes,
// stamps and edge indices are its bookkeeping). Proxies of edges that a cut
// changed are removed; the others stay for the passes over the pieces.
void splitLoopWithTree(TopoRepairContextT& context, TopoLoopT& loop, std::vector<TopoLoopT>& pieces,
                       DynamicAabbTreeT& tree);

// Appends the common points of the edges starting at a and at b (none, one,
// or two for a collinear overlap) in the order the segment intersection
// reports them. Neither node may be its loop's last node.
void intersectionPoints(TopoRepairContextT const& context, TopoLoopT::NodeConstIterT a, TopoLoopT::NodeConstIterT b,
                        std::vector<PointT>& result);

} // namespace tgrx_core
