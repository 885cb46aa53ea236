#pragma once
// A repair context over a chunk whose vertex ids are the positions of the
// given points, and helpers to write loops and rings as id lists.

#include "island/topology/topo_repair_context.hpp"
#include "foundation/array.hpp"

#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace topo_repair_fixture
{

using namespace tgrx_core;

inline ArrayT<int> ringOf(std::vector<int> const& ids)
{
    ArrayT<int> ring;
    for (int id : ids)
        ring.pushBack(id);
    return ring;
}

// Ids 0 .. n-1 closed back to 0.
inline std::vector<int> closedIds(int n)
{
    std::vector<int> ids;
    for (int i = 0; i < n; ++i)
        ids.push_back(i);
    ids.push_back(0);
    return ids;
}

inline std::vector<int> idsOf(TopoLoopT const& loop)
{
    std::vector<int> ids;
    for (TopoPolyNodeT const& node : loop.nodes())
        ids.push_back(node.m_VertexId);
    return ids;
}

// The loop's node positions in loop order (closing node included).
inline std::vector<std::pair<float, float>> positionsOf(TopoLoopT const& loop)
{
    std::vector<std::pair<float, float>> points;
    for (TopoPolyNodeT const& node : loop.nodes())
    {
        UvCoordT const uv = loop.context().vertexPos(node.m_VertexId);
        points.emplace_back(uv.m_U, uv.m_V);
    }
    return points;
}

class RepairFixtureT
{
public:
    explicit RepairFixtureT(std::vector<std::pair<float, float>> const& points)
    {
        for (auto const& [u, v] : points)
        {
            TopoVertT vert;
            vert.m_Uv = UvCoordT{u, v};
            m_Chunk.m_Vertices.push_back(vert);
        }
        m_Context = std::make_unique<TopoRepairContextT>(m_Chunk, &m_TreeStorage);
    }

    TopoRepairContextT& context() { return *m_Context; }
    TopoLoopT loop(std::vector<int> const& ids) { return TopoLoopT(*m_Context, ringOf(ids)); }

private:
    TopoChunkDataT m_Chunk;
    std::vector<std::uint8_t> m_TreeStorage;
    std::unique_ptr<TopoRepairContextT> m_Context;
};

} // namespace topo_repair_fixture
