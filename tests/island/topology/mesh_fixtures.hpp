#pragma once
// A small input mesh for topology-chunk tests: UV vertices with 3D positions
// and faces over them, turned into chunk data or a chunk with every face in
// order. The mesh must outlive the chunks made from it.

#include "island/topology/topology_chunk.hpp"
#include "foundation/uv_mesh.hpp"

#include <initializer_list>
#include <vector>

namespace mesh_fixtures
{

using namespace tgrx_core;

// The vertex indices of the two triangles of each cell of a grid of nx by
// ny vertices numbered row by row, wound alike, cell by cell.
inline std::vector<std::vector<int>> gridTriangles(int nx, int ny)
{
    std::vector<std::vector<int>> triangles;
    for (int y = 0; y + 1 < ny; ++y)
        for (int x = 0; x + 1 < nx; ++x)
        {
            int const a = y * nx + x;
            triangles.push_back({a, a + 1, a + nx + 1});
            triangles.push_back({a, a + nx + 1, a + nx});
        }
    return triangles;
}

class TestMeshT
{
public:
    // A vertex whose LOCAL position is (u, v, 0) and GLOBAL (2u, 2v, 0)
    // unless given.
    int vert(float u, float v) { return vert3(u, v, {u, v, 0.0f}, {2.0f * u, 2.0f * v, 0.0f}); }
    int vert3(float u, float v, Float3T local, Float3T global)
    {
        UvVertT vert;
        vert.m_VertId = static_cast<int>(m_Verts.size());
        vert.m_U = u;
        vert.m_V = v;
        for (int i = 0; i < 3; ++i)
        {
            vert.m_Pos[i] = local[static_cast<std::size_t>(i)];
            vert.m_GlobalPos[i] = global[static_cast<std::size_t>(i)];
        }
        m_Verts.push_back(vert);
        return vert.m_VertId;
    }
    int face(std::initializer_list<int> corners) { return face(std::vector<int>(corners)); }
    int face(std::vector<int> const& corners)
    {
        UvFaceT f(static_cast<int>(m_Faces.size()), 0);
        for (int c : corners)
            f.m_Corners.pushBack(c);
        m_Faces.push_back(f);
        return static_cast<int>(m_Faces.size()) - 1;
    }

    UvMeshT const* mesh()
    {
        m_Mesh = UvMeshT{m_Faces.size(), m_Faces.data(), m_Verts.size(), m_Verts.data()};
        return &m_Mesh;
    }
    // Data with every face of the mesh, in face order.
    TopoChunkDataT data()
    {
        TopoChunkDataT data(mesh());
        for (std::size_t i = 0; i < m_Faces.size(); ++i)
            data.addInputFace(static_cast<int>(i));
        return data;
    }
    TopoIslandChunkT chunk() { return TopoIslandChunkT(data()); }

    // An nx x ny grid of vertices with the given spacing, split into two
    // triangles per cell along the cell's rising diagonal.
    static TestMeshT grid(int nx, int ny, float spacing)
    {
        TestMeshT m;
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x)
                m.vert(static_cast<float>(x) * spacing, static_cast<float>(y) * spacing);
        for (std::vector<int> const& triangle : gridTriangles(nx, ny))
            m.face(triangle);
        return m;
    }

    std::vector<UvVertT> m_Verts;
    std::vector<UvFaceT> m_Faces;

private:
    UvMeshT m_Mesh;
};

inline ArrayT<int> ringOf(std::initializer_list<int> indices)
{
    ArrayT<int> ring;
    for (int i : indices)
        ring.pushBack(i);
    return ring;
}

} // namespace mesh_fixtures
