#include "island/topology/topo_loop_split.hpp"

#include "island/topology/outline_extraction.hpp"
#include "island/topology/topo_loop_predicates.hpp"
#include "island/topology/topo_repair_context.hpp"
#include "foundation/errors.hpp"
#include "foundation/geometry_bg.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

namespace tgrx_core
{

namespace
{

using NodeIterT = TopoLoopT::NodeIterT;

// True when exactly two nodes follow node: its edge is the second-to-last,
// and no edge after it is non-adjacent to it.
bool isThirdToLast(TopoLoopT const& loop, TopoLoopT::NodeConstIterT node)
{
    for (int k = 0; k < 2; ++k)
    {
        if (node == loop.end())
            return false;
        ++node;
    }
    return node != loop.end() && std::next(node) == loop.end();
}

// Cuts the loop where edge P -> P' meets edge Q -> Q' (Q after P) at x: the
// nodes P' .. Q move into a new piece closed by x and P' again, and the loop
// runs P, x, Q' on. Returns the loop's new node x. moved: how many nodes
// P' .. Q are, when known (0 otherwise): a splice between two lists counts
// the nodes it moves, so when most of the loop goes, the piece takes the
// whole list and hands the rest back, and a cut costs the smaller side.
NodeIterT cutLoop(TopoRepairContextT& context, TopoLoopT& loop, NodeIterT p, NodeIterT q, PointT const& x,
                  std::vector<TopoLoopT>& pieces, std::size_t moved = 0)
{
    std::int32_t const vertexId = context.addVertex(x.m_X, x.m_Y);
    NodeIterT const qNext = std::next(q);
    TopoLoopT& piece = pieces.emplace_back(context);
    if (2 * moved > loop.size())
    {
        piece.m_Nodes.swap(loop.m_Nodes);
        loop.m_Nodes.splice(loop.m_Nodes.end(), piece.m_Nodes, piece.m_Nodes.begin(), std::next(p));
        loop.m_Nodes.splice(loop.m_Nodes.end(), piece.m_Nodes, qNext, piece.m_Nodes.end());
    }
    else
    {
        piece.m_Nodes.splice(piece.m_Nodes.end(), loop.m_Nodes, std::next(p), qNext);
    }
    piece.pushBack(vertexId);
    piece.pushBack(piece.m_Nodes.front().m_VertexId);
    return loop.insert(qNext, vertexId);
}

void dropProxy(DynamicAabbTreeT& tree, TopoPolyNodeT& node)
{
    if (node.m_ProxyId != -1)
        tree.destroyProxy(node.m_ProxyId);
    node.m_ProxyId = -1;
    node.m_Self.reset();
}

// A proxy for the edge that starts at node, with the node as user data.
void addProxy(TopoLoopT const& loop, DynamicAabbTreeT& tree, NodeIterT node)
{
    node->m_Box = edgeBox(loop, node);
    node->m_ProxyId = tree.createProxy(node->m_Box, &*node);
    node->m_Self = node;
}

} // namespace

// ---- the bound of a split ---------------------------------------------------------

void SplitBudgetT::spend(std::size_t work)
{
    if (work > m_Left)
        throwInvalidIslandsError();
    m_Left -= work;
}

// ---- edge numbers of a tree pass ---------------------------------------------

std::int32_t SplitNumberingT::edgeIndex(TopoPolyNodeT const& node) const
{
    for (RunT const& run : m_Runs)
        if (node.m_Stamp == run.m_Stamp && run.m_First <= node.m_EdgeIndex && node.m_EdgeIndex <= run.m_Last)
            return run.m_Position + (node.m_EdgeIndex - run.m_First);
    return -1;
}

SplitNumberingT SplitNumberingT::piece(std::int32_t leadStamp, std::int32_t first, std::int32_t last,
                                       std::int32_t cutStamp) const
{
    SplitNumberingT result;
    std::int32_t position = 0;
    if (leadStamp != 0)
        result.m_Runs.push_back({leadStamp, 0, 0, position++});
    for (RunT const& run : m_Runs)
    {
        std::int32_t const runEnd = run.m_Position + (run.m_Last - run.m_First);
        if (runEnd < first || run.m_Position > last)
            continue;
        std::int32_t const from = std::max(run.m_Position, first);
        std::int32_t const to = std::min(runEnd, last);
        result.m_Runs.push_back({run.m_Stamp, run.m_First + (from - run.m_Position),
                                 run.m_First + (to - run.m_Position), position});
        position += to - from + 1;
    }
    result.m_Runs.push_back({cutStamp, 0, 0, position});
    return result;
}

// ---- the two passes ------------------------------------------------------------

void intersectionPoints(TopoRepairContextT const& context, TopoLoopT::NodeConstIterT a, TopoLoopT::NodeConstIterT b,
                        std::vector<PointT>& result)
{
    using SegmentT = boost::geometry::model::segment<PointT>;
    SegmentT const sa(context.vertexPoint(a->m_VertexId), context.vertexPoint(std::next(a)->m_VertexId));
    SegmentT const sb(context.vertexPoint(b->m_VertexId), context.vertexPoint(std::next(b)->m_VertexId));
    boost::geometry::intersection(sa, sb, result);
}

void splitLoopPairwise(TopoRepairContextT& context, TopoLoopT& loop, std::vector<TopoLoopT>& pieces)
{
    if (loop.size() <= 4)
        return; // at most a triangle: no two edges are non-adjacent
    std::vector<PointT> points;
    NodeIterT p = loop.begin();
    for (;;)
    {
        bool const pIsFirst = p == loop.begin();
        NodeIterT nextP = std::next(p);
        // Edge j starts two nodes after P and runs to the last edge; for the
        // first node the last edge is adjacent through the closing vertex.
        NodeIterT q = std::next(nextP);
        for (;;)
        {
            NodeIterT const qNext = std::next(q);
            if (qNext == loop.end() || (pIsFirst && std::next(qNext) == loop.end()))
                break;
            points.clear();
            intersectionPoints(context, p, q, points);
            if (points.empty())
            {
                q = qNext;
                continue;
            }
            NodeIterT const x = cutLoop(context, loop, p, q, points.front(), pieces);
            nextP = x;
            if (loop.size() == 4 || isThirdToLast(loop, p))
                return;
            q = std::next(x);
        }
        if (loop.size() == 4 || isThirdToLast(loop, p) || isThirdToLast(loop, nextP))
            return;
        p = nextP;
    }
}

SplitNumberingT numberLoop(TopoRepairContextT& context, TopoLoopT& loop, DynamicAabbTreeT& tree)
{
    std::int32_t const stamp = ++context.m_Stamp;
    auto const n = static_cast<std::int32_t>(loop.size() - 1);
    // Edges that kept their proxy from an earlier pass over this tree keep
    // it and its box.
    NodeIterT node = loop.begin();
    for (std::int32_t k = 0; k < n; ++k, ++node)
    {
        node->m_EdgeIndex = k;
        node->m_Stamp = stamp;
        if (node->m_ProxyId == -1)
            addProxy(loop, tree, node);
        else
            node->m_Self = node;
    }
    SplitNumberingT numbering;
    numbering.m_Runs.push_back({stamp, 0, n - 1, 0});
    return numbering;
}

void splitLoopWithTree(TopoRepairContextT& context, TopoLoopT& loop, std::vector<TopoLoopT>& pieces,
                       DynamicAabbTreeT& tree)
{
    if (loop.size() <= 4)
        return;
    SplitNumberingT const numbering = numberLoop(context, loop, tree);
    std::vector<SplitNumberingT> numberings;
    SplitBudgetT unbounded;
    splitLoopWithTree(context, loop, numbering, pieces, numberings, tree, unbounded);
}

void splitLoopWithTree(TopoRepairContextT& context, TopoLoopT& loop, SplitNumberingT const& numbering,
                       std::vector<TopoLoopT>& pieces, std::vector<SplitNumberingT>& numberings,
                       DynamicAabbTreeT& tree, SplitBudgetT& budget)
{
    if (loop.size() <= 4)
        return;
    auto const n = static_cast<std::int32_t>(loop.size() - 1);

    // (edge index, node), sorted by index: the same order as the pairwise pass.
    std::vector<std::pair<std::int32_t, TopoPolyNodeT*>> candidates;
    std::vector<PointT> points;
    std::int32_t i = 0;
    NodeIterT p = loop.begin();
    while (i < n - 2)
    {
        throwIfOutlineCancelled(context.m_pParserHelper);
        candidates.clear();
        std::size_t visited = 0;
        tree.query(p->m_Box,
                   [&](std::int32_t proxyId)
                   {
                       ++visited;
                       auto* leaf = static_cast<TopoPolyNodeT*>(tree.userData(proxyId));
                       std::int32_t const j = numbering.edgeIndex(*leaf);
                       if (j > i && j != i + 1 && i != (j + 1) % n)
                           candidates.emplace_back(j, leaf);
                   });
        // Edges much longer than their neighbours' (corners scattered far and
        // wide) meet the boxes of most others: what the tree finds is spent.
        budget.spend(visited);
        std::sort(candidates.begin(), candidates.end(),
                  [](auto const& l, auto const& r) { return l.first < r.first; });
        candidates.erase(std::unique(candidates.begin(), candidates.end(),
                                     [](auto const& l, auto const& r) { return l.first == r.first; }),
                         candidates.end());

        std::int32_t counter = i + 1;
        NodeIterT nextP = std::next(p);
        // A piece cut at P takes the nodes after P up to Q: the numbered
        // edges from pieceStart on, after the node of P's last cut (lead),
        // which numbers no edge of this pass.
        std::int32_t pieceStart = i + 1;
        std::optional<NodeIterT> lead;
        for (auto const& [j, leaf] : candidates)
        {
            NodeIterT const q = std::any_cast<NodeIterT>(leaf->m_Self);
            points.clear();
            intersectionPoints(context, p, q, points);
            if (points.empty())
                continue;
            auto const moved = static_cast<std::size_t>(j - pieceStart + 1) + (lead ? 1 : 0);
            NodeIterT const x = cutLoop(context, loop, p, q, points.front(), pieces, moved);
            x->m_Box = edgeBox(loop, x);
            dropProxy(tree, *p);
            dropProxy(tree, *q);
            // The piece's pass finds its edges through their numbers here:
            // the edges it holds keep theirs, and the edges without a number
            // or with a changed end (the lead's, Q's and the piece's new
            // node's) get a proxy, the nodes without one a number of their own.
            TopoLoopT& piece = pieces.back();
            NodeIterT const pieceX = std::prev(piece.end(), 2);
            std::int32_t leadStamp = 0;
            if (lead)
            {
                addProxy(piece, tree, *lead);
                leadStamp = ++context.m_Stamp;
                (*lead)->m_Stamp = leadStamp;
                (*lead)->m_EdgeIndex = 0;
            }
            addProxy(piece, tree, q);
            addProxy(piece, tree, pieceX);
            pieceX->m_Stamp = ++context.m_Stamp;
            pieceX->m_EdgeIndex = 0;
            numberings.push_back(numbering.piece(leadStamp, pieceStart, j, pieceX->m_Stamp));
            budget.spend(numberings.back().m_Runs.size());
            if (loop.size() == 4 || isThirdToLast(loop, p))
                return;
            counter = j;
            nextP = x;
            pieceStart = j + 1;
            lead = x;
        }
        if (loop.size() == 4 || isThirdToLast(loop, p) || counter >= n - 2)
            return;
        i = counter;
        p = nextP;
    }
}

void splitLoop(TopoRepairContextT& context, TopoLoopT& loop, std::vector<TopoLoopT>& parts,
               std::vector<TopoLoopT>& degenerate, DynamicAabbTreeT* tree)
{
    // Work on a loop of our own, so the caller's may live in parts or degenerate.
    TopoLoopT whole(std::move(loop));
    loop.m_Nodes.clear();

    auto emit = [&parts, &degenerate](TopoLoopT&& done)
    {
        if (done.size() == 4 && isDegenerateLoop(done))
            degenerate.push_back(std::move(done));
        else
            parts.push_back(std::move(done));
    };
    if (whole.size() == 4)
    {
        emit(std::move(whole));
        return;
    }

    std::optional<DynamicAabbTreeT> ownTree;
    if (!tree)
    {
        // A new tree knows no proxy: ids left from an earlier tree are void.
        for (TopoPolyNodeT& n : whole.m_Nodes)
            n.m_ProxyId = -1;
        ownTree.emplace(&context.treeStorage());
        tree = &*ownTree;
    }

    SplitBudgetT budget{kSplitWorkPerEdge * (whole.size() - 1) + kSplitWorkAllowance};
    std::size_t cuts = 0;

    // A loop cut at its pass, with the pieces still to split: pieces go
    // depth first, each before the loop it was cut from. A work list, not
    // recursion: the pieces of a face of many corners nest as deep as its
    // corners go.
    struct FrameT
    {
        TopoLoopT m_Loop;
        std::vector<TopoLoopT> m_Pieces;
        std::vector<SplitNumberingT> m_Numberings;
        std::size_t m_Next = 0;
    };
    std::vector<FrameT> frames;
    // Cuts the loop at its pass (the pairwise pass for a short one) and
    // makes it the next frame; a triangle goes to the output at once.
    auto open = [&](TopoLoopT&& next, SplitNumberingT const* numbering)
    {
        if (next.size() == 4)
        {
            emit(std::move(next));
            return;
        }
        throwIfOutlineCancelled(context.m_pParserHelper);
        FrameT& frame = frames.emplace_back(FrameT{std::move(next), {}, {}, 0});
        if (frame.m_Loop.size() <= kPairwiseSplitMaxNodes)
        {
            splitLoopPairwise(context, frame.m_Loop, frame.m_Pieces);
        }
        else
        {
            SplitNumberingT fresh;
            if (!numbering || numbering->m_Runs.size() > kSplitMaxNumberRuns)
            {
                budget.spend(frame.m_Loop.size());
                fresh = numberLoop(context, frame.m_Loop, *tree);
                numbering = &fresh;
            }
            splitLoopWithTree(context, frame.m_Loop, *numbering, frame.m_Pieces, frame.m_Numberings, *tree,
                              budget);
        }
        cuts += frame.m_Pieces.size();
        if (cuts > kSplitMaxPieces)
            throwInvalidIslandsError();
    };

    open(std::move(whole), nullptr);
    while (!frames.empty())
    {
        FrameT& top = frames.back();
        if (top.m_Next == top.m_Pieces.size())
        {
            emit(std::move(top.m_Loop));
            frames.pop_back();
            continue;
        }
        std::size_t const k = top.m_Next++;
        TopoLoopT piece = std::move(top.m_Pieces[k]);
        SplitNumberingT const numbering =
            k < top.m_Numberings.size() ? std::move(top.m_Numberings[k]) : SplitNumberingT{};
        open(std::move(piece), k < top.m_Numberings.size() ? &numbering : nullptr);
    }
}

} // namespace tgrx_core
