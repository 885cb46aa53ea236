#pragma once
// Benchmark islands: n one-face squares of different sizes (sides 0.2 to
// 1.16, times a size factor) on a grid, built over a mesh of their own. islands() creates fresh
// islands each call, so no outline or shape is cached from an earlier one.

#include "foundation/uv_mesh.hpp"
#include "island/island.hpp"
#include "island/island_input.hpp"
#include "island/island_set.hpp"
#include "island/topology/topology_chunk.hpp"

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

namespace bench
{

using namespace tgrx_core;

// n one-face square islands of different sizes on a grid.
class SquareIslandsT
{
public:
    explicit SquareIslandsT(std::size_t n, float size = 1.0f)
    {
        m_Faces.reserve(n);
        m_Verts.reserve(4 * n);
        for (std::size_t i = 0; i < n; ++i)
        {
            float const x = static_cast<float>(i % 1000) * 2.0f;
            float const y = static_cast<float>(i / 1000) * 2.0f;
            float const side = (0.2f + static_cast<float>((i * 7919) % 97) / 100.0f) * size;
            UvFaceT face(static_cast<std::int32_t>(i), 0);
            for (auto [u, v] : {std::pair{x, y}, {x + side, y}, {x + side, y + side}, {x, y + side}})
            {
                UvVertT vert;
                vert.m_VertId = static_cast<int>(m_Verts.size());
                vert.m_U = u;
                vert.m_V = v;
                face.m_Corners.pushBack(static_cast<int>(m_Verts.size()));
                m_Verts.push_back(vert);
            }
            m_Faces.push_back(face);
        }
        m_Mesh = UvMeshT{m_Faces.size(), m_Faces.data(), m_Verts.size(), m_Verts.data()};
    }

    IslandSetHandleT islands()
    {
        IslandInputT::SlotsT unset;
        unset.fill(kIParamUnset);
        IslandSetHandleT set = IslandSetT::create();
        for (std::size_t i = 0; i < m_Faces.size(); ++i)
        {
            TopoChunkDataT data(&m_Mesh);
            data.addInputFace(static_cast<std::int32_t>(i));
            m_Inputs.emplace_back(static_cast<std::int32_t>(i), TopoIslandChunkT(std::move(data)), unset,
                                  unset);
            set->pushBack(IslandT::create(m_Inputs.back()));
        }
        return set;
    }

private:
    std::vector<UvVertT> m_Verts;
    std::vector<UvFaceT> m_Faces;
    UvMeshT m_Mesh;
    std::deque<IslandInputT> m_Inputs;
};

} // namespace bench
