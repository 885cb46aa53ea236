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
//
// Cost. A tree pass must know which edges of the tree belong to its loop and
// in which order they follow each other: their numbers. Numbering a loop
// afresh costs its length, and the pieces of a face of many corners can nest
// as deep as its corners go (a zigzag whose closing edge runs back across all
// the others loses two corners per piece), so every piece keeps the numbers
// its edges had in the pass that cut it instead (SplitNumberingT): a piece is
// a run of consecutive numbers of that pass, plus the few nodes the cuts made,
// each numbered on its own. A pass then costs the edges it walks and the
// pairs its boxes find, not the length of its loop.
//
// Bounds. The split of a loop of n edges may cut it into at most
// kSplitMaxPieces pieces, and may spend at most kSplitWorkPerEdge x n +
// kSplitWorkAllowance on the edge pairs its boxes find, the numbers it gives
// and the runs of numbers it copies; past either, the loop (and its island)
// is refused as invalid. The pieces of a face that crosses itself thousands
// of times touch one another at as many points (a zigzag's pieces touch along
// its closing edge), and the polygon libraries' union of them costs about the
// square of their count; a face whose corners lie at random has edges whose
// boxes meet those of most others. Neither is the outline of any real face.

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

// The bounds of one split (see above). A face of 100,000 corners zigzagging
// along a line is cut 100,000 times; one of 2,000 such corners, cut 2,000
// times, still is outlined (its pieces' union takes about half a second).
inline constexpr std::size_t kSplitMaxPieces = 2048;
inline constexpr std::size_t kSplitWorkPerEdge = 64;
inline constexpr std::size_t kSplitWorkAllowance = std::size_t(1) << 22;
// A piece whose numbers come in more runs than this is numbered afresh: a
// lookup walks the runs.
inline constexpr std::size_t kSplitMaxNumberRuns = 16;

// The work a split may still do.
struct SplitBudgetT
{
    std::size_t m_Left = static_cast<std::size_t>(-1);
    // Takes work off the budget; InvalidIslandsErrorT once it is spent.
    void spend(std::size_t work);
};

// The numbers of a loop's edges in a tree pass, without numbering its nodes:
// runs of nodes that an earlier pass numbered one after another. A node's
// edge number is found from its stamp and edge index (TopoPolyNodeT).
struct SplitNumberingT
{
    struct RunT
    {
        std::int32_t m_Stamp;    // the pass (or cut) that numbered the run's nodes
        std::int32_t m_First;    // their edge indices there: m_First .. m_Last
        std::int32_t m_Last;
        std::int32_t m_Position; // the edge number of the run's first node in this loop
    };
    std::vector<RunT> m_Runs; // in loop order, numbering 0 .. n - 1 without gaps

    // The edge number of the node in this loop; -1 for a node of another loop.
    std::int32_t edgeIndex(TopoPolyNodeT const& node) const;
    // The numbering of a piece that holds this loop's edges first .. last:
    // after a node numbered alone (leadStamp; none for 0), and before the
    // piece's new node (cutStamp), whose edge closes the piece.
    SplitNumberingT piece(std::int32_t leadStamp, std::int32_t first, std::int32_t last,
                          std::int32_t cutStamp) const;
};

// Moves the loop, and every piece cut from it, into parts or degenerate: a
// piece reaches the output before the loop it was cut from, depth first; a
// triangle (four nodes) without area (isDegenerateLoop) goes to degenerate, all
// else to parts. The loop is left empty. A triangle is never split. Without
// a tree, one is built on the context's tree storage for this call and the
// pieces' passes. The cancel of the context's parser helper is asked before
// each pass and each edge a tree pass walks (OpCancelledExceptionT);
// InvalidIslandsErrorT past the bounds (see above).
void splitLoop(TopoRepairContextT& context, TopoLoopT& loop, std::vector<TopoLoopT>& parts,
               std::vector<TopoLoopT>& degenerate, DynamicAabbTreeT* tree = nullptr);

// One pass testing every pair of non-adjacent edges in loop order; the
// pieces cut off are appended to pieces in cut order, the loop keeps the rest.
void splitLoopPairwise(TopoRepairContextT& context, TopoLoopT& loop, std::vector<TopoLoopT>& pieces);

// The same pass with candidate edges from the tree, the loop numbered afresh
// (numberLoop). Proxies of edges that a cut changed are replaced; the others
// stay for the passes over the pieces.
void splitLoopWithTree(TopoRepairContextT& context, TopoLoopT& loop, std::vector<TopoLoopT>& pieces,
                       DynamicAabbTreeT& tree);

// The pass over a loop whose edges the numbering numbers, every edge with its
// proxy in the tree; appends each piece's numbering to numberings, in the
// order of the pieces. Spends the leaves its queries visit and the runs it
// copies from the budget.
void splitLoopWithTree(TopoRepairContextT& context, TopoLoopT& loop, SplitNumberingT const& numbering,
                       std::vector<TopoLoopT>& pieces, std::vector<SplitNumberingT>& numberings,
                       DynamicAabbTreeT& tree, SplitBudgetT& budget);

// Numbers the loop's edges 0 .. n - 1 under a new stamp; edges without a
// proxy get one (edges that kept theirs from an earlier pass keep it and its
// box). Returns the numbering of one run.
SplitNumberingT numberLoop(TopoRepairContextT& context, TopoLoopT& loop, DynamicAabbTreeT& tree);

// Appends the common points of the edges starting at a and at b (none, one,
// or two for a collinear overlap) in the order the segment intersection
// reports them. Neither node may be its loop's last node.
void intersectionPoints(TopoRepairContextT const& context, TopoLoopT::NodeConstIterT a, TopoLoopT::NodeConstIterT b,
                        std::vector<PointT>& result);

} // namespace tgrx_core
