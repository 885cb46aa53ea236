#pragma once
// Builds small topology chunks from faces given corner by corner, for the
// triangulation and 3D-axis tests. The builder owns the input mesh and must
// outlive the chunks it builds.

#include "island/topology/topology_chunk.hpp"
#include "foundation/uv_mesh.hpp"

#include <memory>
#include <vector>

namespace triangle_chunk_fixtures
{

struct Corner
{
    float m_U = 0.0f;
    float m_V = 0.0f;
    tgrx_core::Float3T m_Local{0.0f, 0.0f, 0.0f};
    tgrx_core::Float3T m_Global{0.0f, 0.0f, 0.0f};
};

class ChunkBuilder
{
public:
    // A mesh UV vertex; returns its index.
    int addVertex(Corner const& c)
    {
        tgrx_core::UvVertT v;
        v.m_VertId = static_cast<int>(m_Verts.size());
        v.m_U = c.m_U;
        v.m_V = c.m_V;
        for (int i = 0; i < 3; ++i)
        {
            v.m_Pos[i] = c.m_Local[i];
            v.m_GlobalPos[i] = c.m_Global[i];
        }
        m_Verts.push_back(v);
        return v.m_VertId;
    }

    // A face over existing mesh vertices, corners in order (not closed).
    void addFaceOf(std::vector<int> const& vertices)
    {
        tgrx_core::UvFaceT face(static_cast<int>(m_Faces.size()), 0);
        for (int v : vertices)
            face.m_Corners.pushBack(v);
        m_Faces.push_back(face);
    }

    // A face whose corners are new vertices.
    void addFace(std::vector<Corner> const& corners)
    {
        std::vector<int> vertices;
        for (Corner const& c : corners)
            vertices.push_back(addVertex(c));
        addFaceOf(vertices);
    }

    // A face of UVs only; the 3D positions are the UVs in the z = 0 plane of
    // both spaces.
    void addUvFace(std::vector<std::array<double, 2>> const& uvs)
    {
        std::vector<Corner> corners;
        for (auto const& p : uvs)
        {
            auto const u = static_cast<float>(p[0]);
            auto const v = static_cast<float>(p[1]);
            corners.push_back({u, v, {u, v, 0.0f}, {u, v, 0.0f}});
        }
        addFace(corners);
    }

    std::unique_ptr<tgrx_core::TopoIslandChunkT> build()
    {
        m_Mesh.m_FaceCount = m_Faces.size();
        m_Mesh.m_pFaceArray = m_Faces.data();
        m_Mesh.m_VertCount = m_Verts.size();
        m_Mesh.m_pVertArray = m_Verts.data();
        tgrx_core::TopoChunkDataT data(&m_Mesh);
        for (std::size_t i = 0; i < m_Faces.size(); ++i)
            data.addInputFace(static_cast<std::int32_t>(i));
        return std::make_unique<tgrx_core::TopoIslandChunkT>(std::move(data));
    }

private:
    std::vector<tgrx_core::UvVertT> m_Verts;
    std::vector<tgrx_core::UvFaceT> m_Faces;
    tgrx_core::UvMeshT m_Mesh;
};

} // namespace triangle_chunk_fixtures
