#pragma once
// A host mesh built shape by shape for packing tests and benchmarks: UV
// vertices and faces as a host streams them (vertices shared inside an
// island), grouped into islands, and the host islands made of them. The
// generators of test islands derive from it. The object owns the mesh and
// the input records, so it must outlive its islands; shapes are added before
// the first call of islands().

#include "foundation/uv_mesh.hpp"
#include "island/island.hpp"
#include "island/island_input.hpp"
#include "island/island_set.hpp"
#include "island/topology/topology_chunk.hpp"

#include <cmath>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

namespace host_mesh
{

using namespace tgrx_core;

class HostMeshT
{
public:
    std::size_t size() const { return m_IslandFaces.size(); }

    // A new set of host islands, one per island of faces, in order (each
    // call makes new islands of the same faces); their ids count on from
    // firstId, so that the islands of two meshes can share a set.
    IslandSetHandleT islands(std::int32_t firstId = 0)
    {
        m_Mesh = UvMeshT{m_Faces.size(), m_Faces.data(), m_Verts.size(), m_Verts.data()};
        IslandInputT::SlotsT unset;
        unset.fill(kIParamUnset);
        IslandHandlesT islands;
        islands.reserve(m_IslandFaces.size());
        for (auto const& [first, end] : m_IslandFaces)
        {
            TopoChunkDataT data(&m_Mesh);
            for (std::size_t f = first; f < end; ++f)
                data.addInputFace(static_cast<std::int32_t>(f));
            m_Inputs.emplace_back(firstId + static_cast<std::int32_t>(m_Inputs.size()),
                                  TopoIslandChunkT(std::move(data)), unset, unset);
            islands.push_back(IslandT::create(m_Inputs.back()));
        }
        return IslandSetT::create(std::move(islands));
    }

protected:
    void reserve(std::size_t faces, std::size_t vertices)
    {
        m_Faces.reserve(faces);
        m_Verts.reserve(vertices);
    }

    // A deterministic uniform number in [0, 1).
    double uniform()
    {
        m_State = m_State * 1664525u + 1013904223u;
        return static_cast<double>(m_State >> 8) / 16777216.0;
    }
    void seed(std::uint32_t state) { m_State = state; }

    // Faces added from here on form the next island.
    void beginIsland() { m_IslandStart = m_Faces.size(); }
    void endIsland() { m_IslandFaces.push_back({m_IslandStart, m_Faces.size()}); }

    int vertex(double u, double v)
    {
        if (!m_Inputs.empty())
            throw std::logic_error("shapes added after islands() was called");
        UvVertT vert;
        vert.m_VertId = static_cast<int>(m_Verts.size());
        vert.m_U = static_cast<float>(u);
        vert.m_V = static_cast<float>(v);
        vert.m_Pos[0] = vert.m_U;
        vert.m_Pos[1] = vert.m_V;
        vert.m_GlobalPos[0] = vert.m_U;
        vert.m_GlobalPos[1] = vert.m_V;
        m_Verts.push_back(vert);
        return vert.m_VertId;
    }

    void face(std::span<int const> corners)
    {
        UvFaceT f(static_cast<std::int32_t>(m_Faces.size()), 0);
        for (int c : corners)
            f.m_Corners.pushBack(c);
        m_Faces.push_back(f);
    }
    void face(std::initializer_list<int> corners)
    {
        face(std::span<int const>(corners.begin(), corners.size()));
    }

    void addQuad(double x0, double y0, double x1, double y1)
    {
        face({vertex(x0, y0), vertex(x1, y0), vertex(x1, y1), vertex(x0, y1)});
    }

    // A five-pointed star around (cx, cy) of outer radius s: a fan of 10
    // triangles.
    void addStar(double cx, double cy, double s)
    {
        int const centre = vertex(cx, cy);
        int points[10];
        for (int k = 0; k < 10; ++k)
        {
            double const r = (k % 2 == 0) ? s : 0.45 * s;
            double const a = M_PI / 2.0 + k * M_PI / 5.0;
            points[k] = vertex(cx + r * std::cos(a), cy + r * std::sin(a));
        }
        for (int k = 0; k < 10; ++k)
            face({centre, points[k], points[(k + 1) % 10]});
    }

private:
    std::uint32_t m_State = 12345u;
    std::size_t m_IslandStart = 0;
    std::vector<UvVertT> m_Verts;
    std::vector<UvFaceT> m_Faces;
    std::vector<std::pair<std::size_t, std::size_t>> m_IslandFaces;
    UvMeshT m_Mesh;
    std::deque<IslandInputT> m_Inputs;
};

} // namespace host_mesh
