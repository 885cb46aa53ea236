#pragma once
// Generated host islands of mixed concave shapes for packing tests and the
// whole-pack benchmark: L shapes (3 quads), rings (8 quads around a hole),
// five-pointed stars (a fan of 10 triangles) and thin strips (1 quad), of
// varied sizes, each on its own spot of a grid. Vertices are shared inside
// an island, as a host's mesh has them. The object owns the mesh and the
// input records, so it must outlive its islands.

#include "foundation/uv_mesh.hpp"
#include "island/island.hpp"
#include "island/island_input.hpp"
#include "island/island_set.hpp"
#include "island/topology/topology_chunk.hpp"

#include <cmath>
#include <cstdint>
#include <deque>
#include <vector>

namespace generated_islands
{

using namespace tgrx_core;

enum class ShapeKindT
{
    L,
    Ring,
    Star,
    Strip,
};

class GeneratedIslandsT
{
public:
    // n islands; their summed area is about totalArea (UV^2). The shapes
    // cycle through the four kinds; sizes vary by a factor of about 4.
    GeneratedIslandsT(std::size_t n, double totalArea, std::uint32_t seed = 12345u)
    {
        m_Faces.reserve(n * 10);
        m_Verts.reserve(n * 16);
        std::uint32_t state = seed;
        auto uniform = [&state]
        {
            state = state * 1664525u + 1013904223u;
            return static_cast<double>(state >> 8) / 16777216.0;
        };
        // Unit-size areas of the four kinds, to hit the requested total.
        double constexpr kUnitArea[4] = {5.0 / 9.0, 0.75, 0.5 * 10.0 * std::sin(0.2 * M_PI) * 0.45, 0.1};
        std::vector<double> sizes(n);
        double area = 0.0;
        for (std::size_t i = 0; i < n; ++i)
        {
            sizes[i] = 0.5 + 1.5 * uniform() * uniform() * 2.0;
            area += sizes[i] * sizes[i] * kUnitArea[i % 4];
        }
        double const scale = std::sqrt(totalArea / area);
        std::size_t const columns = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(n))));
        double const pitch = 8.0 * scale;
        for (std::size_t i = 0; i < n; ++i)
        {
            double const x = static_cast<double>(i % columns) * pitch;
            double const y = static_cast<double>(i / columns) * pitch;
            double const s = sizes[i] * scale;
            std::size_t const first = m_Faces.size();
            switch (static_cast<ShapeKindT>(i % 4))
            {
            case ShapeKindT::L:
                addL(x, y, s);
                break;
            case ShapeKindT::Ring:
                addRing(x, y, s);
                break;
            case ShapeKindT::Star:
                addStar(x + s, y + s, s);
                break;
            case ShapeKindT::Strip:
                addQuad(x, y, x + s, y + s * (0.06 + 0.06 * uniform()));
                break;
            }
            m_IslandFaces.push_back({first, m_Faces.size()});
        }
        m_Mesh = UvMeshT{m_Faces.size(), m_Faces.data(), m_Verts.size(), m_Verts.data()};
    }

    // A new set of host islands, one per generated shape, in order.
    IslandSetHandleT islands()
    {
        IslandInputT::SlotsT unset;
        unset.fill(kIParamUnset);
        IslandHandlesT islands;
        islands.reserve(m_IslandFaces.size());
        for (auto const& [first, end] : m_IslandFaces)
        {
            TopoChunkDataT data(&m_Mesh);
            for (std::size_t f = first; f < end; ++f)
                data.addInputFace(static_cast<std::int32_t>(f));
            m_Inputs.emplace_back(static_cast<std::int32_t>(m_Inputs.size()),
                                  TopoIslandChunkT(std::move(data)), unset, unset);
            islands.push_back(IslandT::create(m_Inputs.back()));
        }
        return IslandSetT::create(std::move(islands));
    }

private:
    int vertex(double u, double v)
    {
        UvVertT vert;
        vert.m_VertId = static_cast<int>(m_Verts.size());
        vert.m_U = static_cast<float>(u);
        vert.m_V = static_cast<float>(v);
        vert.m_Pos[0] = vert.m_U;
        vert.m_Pos[1] = vert.m_V;
        m_Verts.push_back(vert);
        return vert.m_VertId;
    }

    void face(std::initializer_list<int> corners)
    {
        UvFaceT f(static_cast<std::int32_t>(m_Faces.size()), 0);
        for (int c : corners)
            f.m_Corners.pushBack(c);
        m_Faces.push_back(f);
    }

    void addQuad(double x0, double y0, double x1, double y1)
    {
        face({vertex(x0, y0), vertex(x1, y0), vertex(x1, y1), vertex(x0, y1)});
    }

    // An n x n grid of shared vertices; cells where keep(i, j) become quads.
    template <typename KeepT> void addGrid(double x, double y, double size, int n, KeepT keep)
    {
        std::vector<int> ids((n + 1) * (n + 1));
        for (int j = 0; j <= n; ++j)
            for (int i = 0; i <= n; ++i)
                ids[j * (n + 1) + i] = vertex(x + size * i / n, y + size * j / n);
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i)
                if (keep(i, j))
                    face({ids[j * (n + 1) + i], ids[j * (n + 1) + i + 1], ids[(j + 1) * (n + 1) + i + 1],
                          ids[(j + 1) * (n + 1) + i]});
    }

    void addL(double x, double y, double s)
    {
        addGrid(x, y, s, 3, [](int i, int j) { return i == 0 || j == 0; });
    }

    void addRing(double x, double y, double s)
    {
        addGrid(x, y, s, 3, [](int i, int j) { return i != 1 || j != 1; });
    }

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

    std::vector<UvVertT> m_Verts;
    std::vector<UvFaceT> m_Faces;
    std::vector<std::pair<std::size_t, std::size_t>> m_IslandFaces;
    UvMeshT m_Mesh;
    std::deque<IslandInputT> m_Inputs;
};

} // namespace generated_islands
