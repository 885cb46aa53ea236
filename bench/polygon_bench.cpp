// Polygon union (sequential and by groups of touching boxes) and the offset
// of an outline with a few hundred vertices.

#include "foundation/polygon_array.hpp"
#include "foundation/polygon_offset.hpp"
#include "foundation/polygon_ops.hpp"

#include <benchmark/benchmark.h>

#include <cmath>

namespace
{

using namespace tgrx_core;

// Clockwise closed regular polygon with n corners.
PolygonT regularPolygon(double cx, double cy, double radius, int n)
{
    PolygonT p;
    for (int i = 0; i < n; ++i)
    {
        // The minus sign makes the corners run clockwise with y up. The product is already a
        // double when it is divided by n, so no integer division takes place.
        double const a = -2.0 * M_PI * i / n;
        p.m_Outer.emplace_back(cx + radius * std::cos(a), cy + radius * std::sin(a));
    }
    // Closes the ring with an exact copy of the first corner; computing it again at a full turn
    // could differ by rounding. Needs n of at least 1, as front() has no meaning on an empty ring.
    p.m_Outer.push_back(p.m_Outer.front());
    return p;
}

// Clusters of overlapping octagons, clusters apart from each other: the
// group merge unites each cluster on its own.
std::vector<PolygonT> clusters(int count, int perCluster)
{
    std::vector<PolygonT> polygons;
    for (int i = 0; i < count; ++i)
    {
        // With perCluster 6, i = 125 gives cluster 20 and member 5: column 0 of the second row, so
        // the centre is (1.5, 4.2).
        int const cluster = i / perCluster;
        int const member = i % perCluster;
        // Members 0.3 apart with radius 0.5 overlap. Six of them reach from -0.5 to 2.0 around the
        // cluster's origin, and the next cluster starts at 3.5, so a gap of 1.5 stays between
        // them.
        double const cx = (cluster % 20) * 4.0 + member * 0.3;
        double const cy = (cluster / 20) * 4.0 + (member % 2) * 0.2;
        polygons.push_back(regularPolygon(cx, cy, 0.5, 8));
    }
    return polygons;
}

// A star-like outline: alternating radii give many concave corners.
PolygonT starOutline(int vertices)
{
    PolygonT p;
    for (int i = 0; i < vertices; ++i)
    {
        double const a = -2.0 * M_PI * i / vertices;
        // The radii alternate across the closing edge only if the vertex count is even.
        double const r = (i % 2 == 0) ? 1.0 : 0.93;
        p.m_Outer.emplace_back(r * std::cos(a), r * std::sin(a));
    }
    p.m_Outer.push_back(p.m_Outer.front());
    return p;
}

void BM_MergeAllClusters(benchmark::State& state)
{
    std::vector<PolygonT> const input = clusters(static_cast<int>(state.range(0)), 6);
    for (auto _ : state)
    {
        // A fresh copy gives each iteration the same unmerged input; the copying is part of the
        // measured time.
        std::vector<PolygonT> polygons = input;
        mergeAll(polygons);
        benchmark::DoNotOptimize(polygons.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
// 60 stays below the group threshold (one accumulator); 300 and 600 use the tree.
BENCHMARK(BM_MergeAllClusters)->Arg(60)->Arg(300)->Arg(600)->Unit(benchmark::kMillisecond);

void BM_ArrayAreaOfOverlappingGrid(benchmark::State& state)
{
    int const side = static_cast<int>(state.range(0));
    std::vector<PolygonT> polygons;
    // Octagons 1.2 wide at a pitch of 0.9 overlap their row and column neighbours but not the
    // diagonal ones, so each group of four leaves a hole in the union.
    for (int i = 0; i < side; ++i)
        for (int j = 0; j < side; ++j)
            polygons.push_back(regularPolygon(i * 0.9, j * 0.9, 0.6, 8));
    for (auto _ : state)
    {
        // A new array each time, so no result held by an earlier one can be reused.
        PolygonArrayT a;
        a.setPolygons(std::vector<PolygonT>(polygons));
        benchmark::DoNotOptimize(a.area());
    }
    state.SetItemsProcessed(state.iterations() * side * side);
}
BENCHMARK(BM_ArrayAreaOfOverlappingGrid)->Arg(10)->Arg(18)->Unit(benchmark::kMillisecond);

void BM_OffsetOutlineClipper(benchmark::State& state)
{
    PolygonT const outline = starOutline(static_cast<int>(state.range(0)));
    for (auto _ : state)
    {
        PolygonT out;
        offsetPolygonClipper(outline, out, 0.01);
        benchmark::DoNotOptimize(out.m_Outer.data());
    }
}
BENCHMARK(BM_OffsetOutlineClipper)->Arg(100)->Arg(400)->Unit(benchmark::kMicrosecond);

void BM_OffsetOutlineBuffer(benchmark::State& state)
{
    PolygonT const outline = starOutline(static_cast<int>(state.range(0)));
    for (auto _ : state)
    {
        std::vector<PolygonT> out;
        // Same outlines and distance as the Clipper benchmark, so the two times can be compared.
        offsetPolygonBuffer(outline, out, 0.01, kOffsetBufferMiterLimit);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_OffsetOutlineBuffer)->Arg(100)->Arg(400)->Unit(benchmark::kMicrosecond);

void BM_ArrayOffset(benchmark::State& state)
{
    PolygonArrayT source;
    source.setPolygons({starOutline(static_cast<int>(state.range(0)))});
    for (auto _ : state)
    {
        PolygonArrayT out;
        source.offset(out, 0.01);
        benchmark::DoNotOptimize(out.isEmpty());
    }
}
BENCHMARK(BM_ArrayOffset)->Arg(400)->Unit(benchmark::kMicrosecond);

} // namespace
