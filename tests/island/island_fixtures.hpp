#pragma once
// Small hand-built host islands for island tests: a mesh of faces given by
// their UV corners (each face owns its vertices; LOCAL 3D = (u, v, 0), GLOBAL
// 3D = (2u, 2v, 0)), turned into input records and host islands. The
// fixture owns the mesh and the records, so it must outlive its islands.

#include "foundation/uv_mesh.hpp"
#include "island/iparam_error.hpp"
#include "island/island.hpp"
#include "island/island_input.hpp"
#include "island/island_set.hpp"
#include "island/topology/topology_chunk.hpp"

#include <cstddef>
#include <deque>
#include <exception>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace island_fixtures
{

using namespace tgrx_core;

using FaceUvsT = std::vector<std::pair<float, float>>;

// The text of the error fn throws (an island-parameter error's message or an
// exception's what()), or "no error".
template <typename Fn> std::string errorText(Fn&& fn)
{
    try
    {
        fn();
    }
    catch (IParamErrorT const& e)
    {
        return e.message();
    }
    catch (std::exception const& e)
    {
        return e.what();
    }
    return "no error";
}

using IslandPtrSetT = std::set<IslandT const*>;

// The islands of a set, as a set of addresses (the order left out).
inline IslandPtrSetT contentOf(IslandSetHandleT const& set)
{
    IslandPtrSetT result;
    for (IslandHandleT const& island : *set)
        result.insert(island.get());
    return result;
}

// A UV mesh that a fixture builds face by face, and the input records of the
// islands made of it. Room is reserved up front: chunks point at the mesh
// view, which must not move. The fixture owns the mesh and the records, so it
// must outlive its islands.
class FixtureMeshT
{
public:
    FixtureMeshT(std::size_t maxVerts, std::size_t maxFaces)
    {
        m_Verts.reserve(maxVerts);
        m_Faces.reserve(maxFaces);
    }

    static IslandInputT::SlotsT unsetSlots()
    {
        IslandInputT::SlotsT slots;
        slots.fill(kIParamUnset);
        return slots;
    }

protected:
    // The view of the faces and vertices added so far.
    UvMeshT const* mesh()
    {
        m_Mesh = UvMeshT{m_Faces.size(), m_Faces.data(), m_Verts.size(), m_Verts.data()};
        return &m_Mesh;
    }

    // A host island of the chunk, with the next input index.
    IslandT::HandleT addIsland(TopoIslandChunkT chunk, IslandInputT::SlotsT const& intParams,
                               IslandInputT::SlotsT const& strParams)
    {
        m_Inputs.emplace_back(static_cast<int>(m_Inputs.size()), std::move(chunk), intParams, strParams);
        return IslandT::create(m_Inputs.back());
    }

    std::vector<UvVertT> m_Verts;
    std::vector<UvFaceT> m_Faces;

private:
    UvMeshT m_Mesh;
    std::deque<IslandInputT> m_Inputs; // records never move
};

// Faces of rectangles, in UV.
inline FaceUvsT rect(float x0, float y0, float x1, float y1)
{
    return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

class HostIslandsT : public FixtureMeshT
{
public:
    // Room for every test's faces.
    HostIslandsT() : FixtureMeshT(kMaxVerts, kMaxFaces) {}

    // A host island made of the faces; value is each face's per-face value
    // (bit 0: selection).
    IslandT::HandleT island(std::vector<FaceUvsT> const& faces, int value = 0,
                            IslandInputT::SlotsT intParams = unsetSlots(),
                            IslandInputT::SlotsT strParams = unsetSlots())
    {
        TopoChunkDataT data(mesh());
        for (FaceUvsT const& uvs : faces)
            data.addInputFace(face(uvs, value));
        return addIsland(TopoIslandChunkT(std::move(data)), intParams, strParams);
    }

    // A face whose 3D positions are all at the origin: no usable 3D axes.
    IslandT::HandleT flat3dIsland(FaceUvsT const& uvs)
    {
        TopoChunkDataT data(mesh());
        data.addInputFace(face(uvs, 0, true));
        return addIsland(TopoIslandChunkT(std::move(data)), unsetSlots(), unsetSlots());
    }

private:
    static constexpr std::size_t kMaxVerts = 4096;
    static constexpr std::size_t kMaxFaces = 1024;

    int face(FaceUvsT const& uvs, int value, bool flat3d = false)
    {
        UvFaceT f(static_cast<int>(m_Faces.size()), 0);
        f.m_Value = value;
        for (auto const& [u, v] : uvs)
        {
            UvVertT vert;
            vert.m_VertId = static_cast<int>(m_Verts.size());
            vert.m_U = u;
            vert.m_V = v;
            if (!flat3d)
            {
                vert.m_Pos[0] = u;
                vert.m_Pos[1] = v;
                vert.m_GlobalPos[0] = 2.0f * u;
                vert.m_GlobalPos[1] = 2.0f * v;
            }
            f.m_Corners.pushBack(static_cast<int>(m_Verts.size()));
            m_Verts.push_back(vert);
        }
        m_Faces.push_back(f);
        mesh();
        return static_cast<int>(m_Faces.size()) - 1;
    }
};

} // namespace island_fixtures
