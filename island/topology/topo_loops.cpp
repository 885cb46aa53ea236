/*
 * Edits closed node loops and reads geometry off them. Nodes are added and removed only through
 * the context, which recycles released ones, so the context must still exist whenever a loop is
 * edited. mergeFace checks its arguments and the whole shared run before its first edit, so a
 * rejected call leaves the loop as it was. The box and ring helpers only read, resolving vertex
 * ids through the context.
 */
#include "island/topology/topo_loops.hpp"

#include "island/topology/topo_repair_context.hpp"

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace tgrx_core
{

TopoLoopT::TopoLoopT(TopoRepairContextT& context, ArrayT<int> const& ring) : m_pContext(&context)
{
    for (int const vertexId : ring)
        pushBack(vertexId);
}

TopoLoopT::NodeIterT TopoLoopT::insert(NodeIterT position, std::int32_t vertexId)
{
    return m_pContext->insertNode(*this, position, vertexId);
}

TopoLoopT::NodeIterT TopoLoopT::pushBack(std::int32_t vertexId)
{
    return m_pContext->insertNode(*this, m_Nodes.end(), vertexId);
}

void TopoLoopT::erase(NodeIterT node)
{
    m_pContext->releaseNode(*this, node);
}

namespace
{

// Index of ring corner k taken cyclically over the ring's n distinct entries.
std::size_t cyclicCorner(std::int64_t k, std::size_t n)
{
    // Signed arithmetic, because k may be negative and % keeps its sign: with n = 4, k = -1 gives
    // -1, then 3 after adding n.
    auto const m = static_cast<std::int64_t>(n);
    return static_cast<std::size_t>(((k % m) + m) % m);
}

} // namespace

void TopoLoopT::mergeFace(ArrayT<int> const& ring, NodeIterT p, std::int32_t q, std::int32_t c)
{
    if (m_Nodes.size() < 2 || m_Nodes.front().m_VertexId != m_Nodes.back().m_VertexId)
        throw std::invalid_argument("mergeFace: the loop is not closed");
    if (ring.size() < 2 || ring.first() != ring.last())
        throw std::invalid_argument("mergeFace: the face ring is not closed");
    if (p == m_Nodes.end() || std::next(p) == m_Nodes.end())
        throw std::invalid_argument("mergeFace: the run must start at a node that starts an edge");
    std::size_t const loopEdges = m_Nodes.size() - 1;
    std::size_t const n = ring.size() - 1;
    // The bound by n also keeps freeCorners below from wrapping: c = n - 1 gives 0, and a single
    // edge replaces the run.
    if (c < 1 || static_cast<std::size_t>(c) >= std::min(loopEdges, n))
        throw std::invalid_argument("mergeFace: the run must leave free edges in the loop and in the face");
    if (q < 0 || static_cast<std::size_t>(q) >= n)
        throw std::invalid_argument("mergeFace: the ring position is not a corner of the face");

    NodeIterT const closing = std::prev(m_Nodes.end());
    // The next distinct node, the first after the last distinct one.
    auto nextDistinct = [this, closing](NodeIterT it)
    {
        ++it;
        return it == closing ? m_Nodes.begin() : it;
    };

    // The run of c loop edges after p must be the ring's run at q reversed.
    NodeIterT it = p;
    // c edges have c + 1 nodes, hence the inclusive bound. For ring a, b, c, a with q = 0 and one
    // shared edge, p must hold b and its successor a; the corner c is then inserted between them.
    for (std::int32_t k = 0; k <= c; ++k)
    {
        if (ring[cyclicCorner(std::int64_t(q) + 1 - k, n)] != it->m_VertexId)
            throw std::invalid_argument("mergeFace: the face does not run the loop's edges in the opposite direction");
        it = nextDistinct(it);
    }

    // The closing node repeats the first vertex, so it must go before the run is edited; otherwise
    // a run passing the loop's end would count that vertex twice.
    erase(closing);
    auto nextCyclic = [this](NodeIterT node)
    {
        ++node;
        return node == m_Nodes.end() ? m_Nodes.begin() : node;
    };
    NodeIterT inner = nextCyclic(p);
    for (std::int32_t k = 1; k < c; ++k)
    {
        // Fetched before the erase, which relinks inner into the pool, where stepping on would
        // leave this loop.
        NodeIterT const following = nextCyclic(inner);
        erase(inner);
        inner = following;
    }
    // When p is the last node this wraps to the first, and the new corners go in at the front,
    // still cyclically between p and the run's end.
    NodeIterT const before = nextCyclic(p);
    std::size_t const freeCorners = n - static_cast<std::size_t>(c) - 1;
    for (std::size_t t = 0; t < freeCorners; ++t)
        insert(before, ring[cyclicCorner(std::int64_t(q) + 2 + std::int64_t(t), n)]);
    // The front is read only now, since the edits may have removed or preceded the old first node.
    pushBack(m_Nodes.front().m_VertexId);
}

AabbTreeBoxT edgeBox(TopoLoopT const& loop, TopoLoopT::NodeConstIterT node)
{
    if (node == loop.end() || std::next(node) == loop.end())
        throw std::invalid_argument("edgeBox: the loop's last node starts no edge");
    UvCoordT const a = loop.context().vertexPos(node->m_VertexId);
    UvCoordT const b = loop.context().vertexPos(std::next(node)->m_VertexId);
    return {std::min(a.m_U, b.m_U), std::min(a.m_V, b.m_V), std::max(a.m_U, b.m_U), std::max(a.m_V, b.m_V)};
}

RingT loopToRing(TopoLoopT const& loop)
{
    RingT ring;
    ring.reserve(loop.size());
    // The closing node is included, so nodes a, b, c, a become the closed ring a, c, b, a.
    for (auto it = loop.nodes().rbegin(); it != loop.nodes().rend(); ++it)
        ring.push_back(loop.context().vertexPoint(it->m_VertexId));
    return ring;
}

} // namespace tgrx_core
