/*
 * Supplies the repair's new vertices and the list nodes its loops are made of. Nodes circulate by
 * splicing between the loops and the pool, so new ones are allocated only when the pool is empty.
 */
#include "island/topology/topo_repair_context.hpp"

#include <cstring>
#include <functional>

namespace tgrx_core
{

std::size_t PointHashT::operator()(PointT const& p) const
{
    auto bits = [](double v)
    {
        if (v == 0.0)
            v = 0.0; // -0 == 0, so both must hash alike
        std::uint64_t b = 0;
        std::memcpy(&b, &v, sizeof b);
        return b;
    };
    std::uint64_t h = bits(p.m_X);
    // The shifts make the mix depend on order, so swapping x and y normally changes the hash.
    h ^= bits(p.m_Y) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return static_cast<std::size_t>(h);
}

// m_TreeStorage may take the address of m_OwnTreeStorage before that member is constructed;
// nothing may use the storage until the constructor is done.
TopoRepairContextT::TopoRepairContextT(TopoChunkDataT& chunk, std::vector<std::uint8_t>* treeStorage,
                                       TopoParserHelperT* parserHelper)
    : m_Chunk(chunk), m_pParserHelper(parserHelper), m_TreeStorage(treeStorage ? treeStorage : &m_OwnTreeStorage),
      m_Predicates(chunk.m_Vertices, m_NewVertices)
{
}

TopoRepairContextT::~TopoRepairContextT() = default;

std::int32_t TopoRepairContextT::addVertex(double x, double y)
{
    m_NewVertices.push_back(UvCoordT{static_cast<float>(x), static_cast<float>(y)});
    // With 100 chunk vertices the first new vertex gets id 100, the next 101.
    return vertCount() + static_cast<std::int32_t>(m_NewVertices.size() - 1);
}

TopoLoopT::NodeIterT TopoRepairContextT::insertNode(TopoLoopT& loop, TopoLoopT::NodeIterT position,
                                                    std::int32_t vertexId)
{
    TopoLoopT::NodeIterT node;
    if (!m_NodePool.empty())
    {
        node = m_NodePool.begin();
        node->m_Self.reset();
        loop.m_Nodes.splice(position, m_NodePool, node);
    }
    else
    {
        node = loop.m_Nodes.emplace(position);
    }
    node->m_VertexId = vertexId;
    // A pooled node still carries the proxy and stamp of its former edge; kept, they would tie the
    // new edge to an old leaf or pass.
    node->m_ProxyId = -1;
    node->m_Stamp = 0;
    node->m_Self.reset();
    return node;
}

void TopoRepairContextT::releaseNode(TopoLoopT& loop, TopoLoopT::NodeIterT node)
{
    node->m_Self.reset(); // a pooled node keeps no iterator into any loop
    m_NodePool.splice(m_NodePool.end(), loop.m_Nodes, node);
}

} // namespace tgrx_core
