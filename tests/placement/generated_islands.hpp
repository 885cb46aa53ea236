#pragma once
// Generated host islands of mixed concave shapes for packing tests and the
// whole-pack benchmark: L shapes (3 quads), rings (8 quads around a hole),
// five-pointed stars (a fan of 10 triangles) and thin strips (1 quad), of
// varied sizes, each on its own spot of a grid. Vertices are shared inside
// an island, as a host's mesh has them. The object owns the mesh and the
// input records, so it must outlive its islands.

#include "host_mesh.hpp"

#include <cmath>
#include <cstdint>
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

class GeneratedIslandsT : public host_mesh::HostMeshT
{
public:
    // n islands; their summed area is about totalArea (UV^2). The shapes
    // cycle through the four kinds; sizes vary by a factor of about 4.
    GeneratedIslandsT(std::size_t n, double totalArea, std::uint32_t seed = 12345u)
    {
        reserve(n * 10, n * 16);
        this->seed(seed);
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
            beginIsland();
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
            endIsland();
        }
    }

private:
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
};

} // namespace generated_islands
