#pragma once
// Mesh pieces for the similarity, tracker and 3D-orientation tests: a piece is
// a set of UV vertices with faces over them (shared vertices, so topology
// matching sees the connectivity), placed as islands by a rotation, mirror,
// scale and offset of its UVs. A vertex's LOCAL 3D position is its unplaced
// UV (u, v, 0), its GLOBAL one (2u, 2v, 0), so every copy of a piece has the
// same 3D shape. The factory owns the mesh and the records, so it must
// outlive its islands.

#include "island/island_fixtures.hpp"

#include "foundation/uv_mesh.hpp"
#include "island/island.hpp"
#include "island/island_input.hpp"
#include "island/island_set.hpp"
#include "island/similarity_params.hpp"
#include "island/topology/topology_chunk.hpp"

#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace similarity_fixtures
{

using namespace tgrx_core;

struct PieceT
{
    std::vector<std::pair<float, float>> m_Uvs;
    std::vector<std::vector<int>> m_Faces;
};

// Where a copy of a piece lies: its UVs mirrored in u (when set), rotated by
// the angle (radians) about the origin, scaled, then moved.
struct PlaceT
{
    double m_Angle = 0.0;
    bool m_Mirror = false;
    double m_Scale = 1.0;
    double m_Dx = 0.0;
    double m_Dy = 0.0;
};

// An L of four unit quads (three in a row, one on the first): it has no
// symmetry, so its mirror image is no rotation of it.
inline PieceT lPiece()
{
    return {{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, 1}, {1, 1}, {2, 1}, {3, 1}, {0, 2}, {1, 2}},
            {{0, 1, 5, 4}, {1, 2, 6, 5}, {2, 3, 7, 6}, {4, 5, 9, 8}}};
}

// An irregular quadrilateral as one quad, or as two triangles over the same
// four vertices.
inline PieceT quadPiece()
{
    return {{{0, 0}, {1.2f, 0.1f}, {1.0f, 0.9f}, {0.1f, 0.7f}}, {{0, 1, 2, 3}}};
}
inline PieceT twoTrianglePiece()
{
    return {quadPiece().m_Uvs, {{0, 1, 2}, {0, 2, 3}}};
}

// A 2 x 3 strip of vertices cut into four triangles (12 corners), and a
// 2 x 4 strip cut into three quads (12 corners).
inline PieceT fourTrianglePiece()
{
    return {{{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}}, {{0, 1, 4}, {0, 4, 3}, {1, 2, 5}, {1, 5, 4}}};
}
inline PieceT threeQuadPiece()
{
    return {{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, 1}, {1, 1}, {2, 1}, {3, 1}},
            {{0, 1, 5, 4}, {1, 2, 6, 5}, {2, 3, 7, 6}}};
}

// A star-shaped polygon around a centre vertex, fan-triangulated: radii per
// corner, corners at equal angles.
inline PieceT starPiece(std::vector<float> const& radii)
{
    PieceT piece;
    piece.m_Uvs.push_back({0.0f, 0.0f});
    auto const n = static_cast<int>(radii.size());
    for (int i = 0; i < n; ++i)
    {
        double const a = 2.0 * M_PI * i / n;
        piece.m_Uvs.push_back({static_cast<float>(radii[static_cast<std::size_t>(i)] * std::cos(a)),
                               static_cast<float>(radii[static_cast<std::size_t>(i)] * std::sin(a))});
        piece.m_Faces.push_back({0, 1 + i, 1 + (i + 1) % n});
    }
    return piece;
}

// The same star with a triangle of zero area on each outer edge, its third
// corner at the edge's midpoint, as modelling tools leave behind: each is a
// line of the island's cover, so a star's cover holds many line edges.
inline PieceT starWithEdgeSliversPiece(std::vector<float> const& radii)
{
    PieceT piece = starPiece(radii);
    auto const n = static_cast<int>(radii.size());
    for (int i = 0; i < n; ++i)
    {
        auto const& a = piece.m_Uvs[static_cast<std::size_t>(1 + i)];
        auto const& b = piece.m_Uvs[static_cast<std::size_t>(1 + (i + 1) % n)];
        piece.m_Uvs.push_back({0.5f * (a.first + b.first), 0.5f * (a.second + b.second)});
        piece.m_Faces.push_back({1 + i, static_cast<int>(piece.m_Uvs.size()) - 1, 1 + (i + 1) % n});
    }
    return piece;
}

inline std::pair<float, float> placed(std::pair<float, float> uv, PlaceT const& where)
{
    double u = where.m_Mirror ? -uv.first : uv.first;
    double v = uv.second;
    double const c = std::cos(where.m_Angle);
    double const s = std::sin(where.m_Angle);
    double const ru = (c * u - s * v) * where.m_Scale + where.m_Dx;
    double const rv = (s * u + c * v) * where.m_Scale + where.m_Dy;
    return {static_cast<float>(ru), static_cast<float>(rv)};
}

class IslandFactoryT : public island_fixtures::FixtureMeshT
{
public:
    explicit IslandFactoryT(std::size_t maxVerts = 4096, std::size_t maxFaces = 4096)
        : FixtureMeshT(maxVerts, maxFaces)
    {
    }

    // slots: the island's integer parameter slots (unset by default).
    IslandHandleT island(PieceT const& piece, PlaceT const& where = {},
                         IslandInputT::SlotsT const& slots = unsetSlots(), bool with3d = true)
    {
        if (m_Verts.size() + piece.m_Uvs.size() > m_Verts.capacity() ||
            m_Faces.size() + piece.m_Faces.size() > m_Faces.capacity())
            throw std::length_error("fixture mesh full");
        auto const base = static_cast<int>(m_Verts.size());
        for (auto const& uv : piece.m_Uvs)
        {
            UvVertT vert;
            vert.m_VertId = static_cast<int>(m_Verts.size());
            std::tie(vert.m_U, vert.m_V) = placed(uv, where);
            if (with3d)
            {
                vert.m_Pos[0] = uv.first;
                vert.m_Pos[1] = uv.second;
                vert.m_GlobalPos[0] = 2.0f * uv.first;
                vert.m_GlobalPos[1] = 2.0f * uv.second;
            }
            m_Verts.push_back(vert);
        }
        TopoChunkDataT data(mesh());
        for (auto const& corners : piece.m_Faces)
        {
            UvFaceT face(static_cast<int>(m_Faces.size()), 0);
            for (int c : corners)
                face.m_Corners.pushBack(base + c);
            m_Faces.push_back(face);
            mesh();
            data.addInputFace(static_cast<int>(m_Faces.size()) - 1);
        }
        return addIsland(TopoIslandChunkT(std::move(data)), slots, unsetSlots());
    }

    // An island without faces: its outline, and so its shapes, are invalid.
    IslandHandleT invalidIsland() { return addIsland(TopoIslandChunkT(mesh()), unsetSlots(), unsetSlots()); }
};

inline constexpr TGRX_SIMILARITY_MODE kSimilarityModes[] = {TGRX_SIMILARITY_MODE::BORDER_SHAPE,
                                                            TGRX_SIMILARITY_MODE::VERTEX_POSITION,
                                                            TGRX_SIMILARITY_MODE::TOPOLOGY};

inline SimilarityParamsT paramsOf(TGRX_SIMILARITY_MODE mode, float threshold = 0.05f,
                                  float vertexThreshold = 0.01f)
{
    SimilarityParamsT params;
    params.setMode(mode);
    params.setThreshold(threshold);
    params.setVertexThreshold(vertexThreshold);
    return params;
}

inline IslandSetHandleT setOf(std::vector<IslandHandleT> islands)
{
    return IslandSetT::create(std::move(islands));
}

// The text of the error fn throws, or "no error".
using island_fixtures::errorText;

} // namespace similarity_fixtures
