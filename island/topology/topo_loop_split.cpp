#include "island/topology/topo_loop_split.hpp"

#include "island/topology/topo_loop_predicates.hpp"
#include "island/topology/topo_repair_context.hpp"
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
// runs P, x, Q' on. Returns the loop's new node x.
NodeIterT cutLoop(TopoRepairContextT& context, TopoLoopT& loop, NodeIterT p, NodeIterT q, PointT const& x,
                  std::vector<TopoLoopT>& pieces)
{
    std::int32_t const vertexId = context.addVertex(x.m_X, x.m_Y);
    NodeIterT const qNext = std::next(q);
    TopoLoopT& piece = pieces.emplace_back(context);
    piece.m_Nodes.splice(piece.m_Nodes.end(), loop.m_Nodes, std::next(p), qNext);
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

} // namespace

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

void splitLoopWithTree(TopoRepairContextT& context, TopoLoopT& loop, std::vector<TopoLoopT>& pieces,
                       DynamicAabbTreeT& tree)
{
    if (loop.size() <= 4)
        return;
    std::int32_t const stamp = ++context.m_Stamp;
    auto const n = static_cast<std::int32_t>(loop.size() - 1);

    // Number the edges; edges that kept their proxy from an earlier pass over
    // this tree keep it and its box.
    NodeIterT node = loop.begin();
    for (std::int32_t k = 0; k < n; ++k, ++node)
    {
        node->m_EdgeIndex = k;
        node->m_Stamp = stamp;
        node->m_Self = node;
        if (node->m_ProxyId == -1)
        {
            node->m_Box = edgeBox(loop, node);
            node->m_ProxyId = tree.createProxy(node->m_Box, &*node);
        }
    }

    // (edge index, node), sorted by index: the same order as the pairwise pass.
    std::vector<std::pair<std::int32_t, TopoPolyNodeT*>> candidates;
    std::vector<PointT> points;
    std::int32_t i = 0;
    NodeIterT p = loop.begin();
    while (i < n - 2)
    {
        candidates.clear();
        tree.query(p->m_Box,
                   [&](std::int32_t proxyId)
                   {
                       auto* leaf = static_cast<TopoPolyNodeT*>(tree.userData(proxyId));
                       std::int32_t const j = leaf->m_EdgeIndex;
                       if (leaf->m_Stamp == stamp && j > i && j != i + 1 && i != (j + 1) % n)
                           candidates.emplace_back(j, leaf);
                   });
        std::sort(candidates.begin(), candidates.end(),
                  [](auto const& l, auto const& r) { return l.first < r.first; });
        candidates.erase(std::unique(candidates.begin(), candidates.end(),
                                     [](auto const& l, auto const& r) { return l.first == r.first; }),
                         candidates.end());

        std::int32_t counter = i + 1;
        NodeIterT nextP = std::next(p);
        for (auto const& [j, leaf] : candidates)
        {
            NodeIterT const q = std::any_cast<NodeIterT>(leaf->m_Self);
            points.clear();
            intersectionPoints(context, p, q, points);
            if (points.empty())
                continue;
            NodeIterT const x = cutLoop(context, loop, p, q, points.front(), pieces);
            x->m_Box = edgeBox(loop, x);
            dropProxy(tree, *p);
            dropProxy(tree, *q);
            if (loop.size() == 4 || isThirdToLast(loop, p))
                return;
            counter = j;
            nextP = x;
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
    TopoLoopT work(std::move(loop));
    loop.m_Nodes.clear();

    auto emit = [&parts, &degenerate](TopoLoopT&& done)
    {
        if (done.size() == 4 && isDegenerateLoop(done))
            degenerate.push_back(std::move(done));
        else
            parts.push_back(std::move(done));
    };
    if (work.size() == 4)
    {
        emit(std::move(work));
        return;
    }

    std::optional<DynamicAabbTreeT> ownTree;
    if (!tree)
    {
        // A new tree knows no proxy: ids left from an earlier tree are void.
        for (TopoPolyNodeT& n : work.m_Nodes)
            n.m_ProxyId = -1;
        ownTree.emplace(&context.treeStorage());
        tree = &*ownTree;
    }

    std::vector<TopoLoopT> pieces;
    if (work.size() <= kPairwiseSplitMaxNodes)
        splitLoopPairwise(context, work, pieces);
    else
        splitLoopWithTree(context, work, pieces, *tree);
    for (TopoLoopT& piece : pieces)
        splitLoop(context, piece, parts, degenerate, tree);
    emit(std::move(work));
}

} // namespace tgrx_core
