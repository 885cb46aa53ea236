// Faces with many corners: the outline of one island by corner count, and the
// triangulation of its face. Shapes:
// - Circle: one convex face;
// - Gear: one face whose corners alternate between two radii, its teeth four
//   times as deep as they are wide;
// - Star: the same with teeth of a fixed depth, ever thinner as the corners
//   grow: the worst case of the broad phases, which test the edges whose
//   boxes overlap: it stays quadratic, so it runs to 16,384 corners only;
// - Cap: a circular face inside a ring of quads that share its corners, so
//   that the face joins an outline that already has many edges;
// - Edge-on: a circle seen edge-on, all its corners on one line (a face
//   without area, which the outline repair stands for by a thin rectangle);
// - Pinched: two circles in one face, touching at one corner, which the
//   outline repair takes and the constrained triangulation refuses (the ear
//   clipper cuts it);
// - Zigzag: corners zigzagging along a line, corner k at (k / n, (k mod 2) x
//   0.01), so that the closing edge runs back across every other edge: the
//   repair cuts the face into a nest of pieces, each cut from the last;
// - Random: corners at random in the unit square, whose edges cross about
//   n^2 / 10 times: no outline can cut it at every crossing, and the face is
//   refused as invalid once its cuts pass a multiple of its corners;
// - Comb: a simple face of thin teeth as tall as the comb is wide, on a base
//   that runs back under them: its edges are long beside their spacing;
// - Dense star: corners alternating between the radius and a tenth of it,
//   so that every spike's long edges pass near the centre: quadratic as the
//   star, minutes at 300,000 corners.
// The comb and the dense star also give the longest stretch of the analysis
// in which the cancel was not asked (longest_deaf_ms): how late a cancel
// may be heard.
// The cost should grow near-linearly with the corner count: compare the
// times of 4,096 and 65,536 corners (16 times the corners).

#include "bench/outline_timing.hpp"
#include "island/topology/face_triangulation.hpp"
#include "tests/island/topology/mesh_fixtures.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <random>

namespace
{

using namespace tgrx_core;
using mesh_fixtures::TestMeshT;

double const kTwoPi = 2.0 * std::acos(-1.0);

// Corners on a circle, counter-clockwise; radius per corner.
std::vector<int> circleCorners(TestMeshT& mesh, int n, double cu, double cv,
                               std::function<double(int)> const& radius)
{
    std::vector<int> corners;
    corners.reserve(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k)
    {
        double const a = kTwoPi * k / n;
        corners.push_back(mesh.vert(static_cast<float>(cu + radius(k) * std::cos(a)),
                                    static_cast<float>(cv + radius(k) * std::sin(a))));
    }
    return corners;
}

TestMeshT circle(int n)
{
    TestMeshT mesh;
    mesh.face(circleCorners(mesh, n, 0.5, 0.5, [](int) { return 0.4; }));
    return mesh;
}

TestMeshT gear(int n)
{
    TestMeshT mesh;
    double const depth = 4.0 * kTwoPi * 0.4 / n;
    mesh.face(circleCorners(mesh, n, 0.5, 0.5, [depth](int k) { return k % 2 == 0 ? 0.4 : 0.4 - depth; }));
    return mesh;
}

TestMeshT star(int n)
{
    TestMeshT mesh;
    mesh.face(circleCorners(mesh, n, 0.5, 0.5, [](int k) { return k % 2 == 0 ? 0.4 : 0.2; }));
    return mesh;
}

TestMeshT cap(int n)
{
    TestMeshT mesh;
    std::vector<int> const inner = circleCorners(mesh, n, 0.5, 0.5, [](int) { return 0.3; });
    std::vector<int> const outer = circleCorners(mesh, n, 0.5, 0.5, [](int) { return 0.4; });
    for (int k = 0; k < n; ++k)
    {
        int const next = (k + 1) % n;
        mesh.face({inner[static_cast<std::size_t>(k)], outer[static_cast<std::size_t>(k)],
                   outer[static_cast<std::size_t>(next)], inner[static_cast<std::size_t>(next)]});
    }
    mesh.face(inner);
    return mesh;
}

TestMeshT edgeOn(int n)
{
    TestMeshT mesh;
    std::vector<int> corners;
    for (int k = 0; k < n; ++k)
        corners.push_back(mesh.vert(static_cast<float>(0.5 + 0.4 * std::cos(kTwoPi * k / n)), 0.5f));
    mesh.face(corners);
    return mesh;
}

TestMeshT pinched(int n)
{
    TestMeshT mesh;
    int const half = n / 2;
    // Two circles of half the corners each, meeting at (0.5, 0.5): the
    // corner there comes twice, once per circle.
    std::vector<int> corners;
    for (int side = 0; side < 2; ++side)
    {
        double const cu = side == 0 ? 0.3 : 0.7;
        double const start = side == 0 ? 0.0 : kTwoPi / 2.0;
        for (int k = 0; k < half; ++k)
        {
            double const a = start + kTwoPi * k / half;
            corners.push_back(mesh.vert(static_cast<float>(cu + 0.2 * std::cos(a)),
                                        static_cast<float>(0.5 + 0.2 * std::sin(a))));
        }
    }
    mesh.face(corners);
    return mesh;
}

TestMeshT zigzag(int n)
{
    TestMeshT mesh;
    std::vector<int> corners;
    corners.reserve(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k)
        corners.push_back(mesh.vert(static_cast<float>(static_cast<double>(k) / n), k % 2 == 0 ? 0.0f : 0.01f));
    mesh.face(corners);
    return mesh;
}

TestMeshT randomCorners(int n)
{
    TestMeshT mesh;
    std::mt19937 random(7u);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<int> corners;
    corners.reserve(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k)
    {
        float const u = unit(random);
        corners.push_back(mesh.vert(u, unit(random)));
    }
    mesh.face(corners);
    return mesh;
}

// n corners (n = 4 t + 4): t teeth of width 1 / 2t and height 1 on a base
// 0.05 deep, counter-clockwise: along the base's bottom edge, then tooth by
// tooth back from right to left; every corner turns by a right angle.
TestMeshT comb(int n)
{
    TestMeshT mesh;
    int const teeth = (n - 4) / 4;
    double const width = 1.0 / (2.0 * teeth);
    std::vector<int> corners;
    corners.reserve(static_cast<std::size_t>(4 * teeth + 4));
    corners.push_back(mesh.vert(-0.05f, -0.05f));
    corners.push_back(mesh.vert(1.05f, -0.05f));
    corners.push_back(mesh.vert(1.05f, 0.0f));
    for (int t = teeth - 1; t >= 0; --t)
    {
        auto const left = static_cast<float>(2.0 * t * width);
        auto const right = static_cast<float>((2.0 * t + 1.0) * width);
        corners.push_back(mesh.vert(right, 0.0f));
        corners.push_back(mesh.vert(right, 1.0f));
        corners.push_back(mesh.vert(left, 1.0f));
        corners.push_back(mesh.vert(left, 0.0f));
    }
    corners.push_back(mesh.vert(-0.05f, 0.0f));
    mesh.face(corners);
    return mesh;
}

TestMeshT denseStar(int n)
{
    TestMeshT mesh;
    mesh.face(circleCorners(mesh, n, 0.5, 0.5, [](int k) { return k % 2 == 0 ? 0.4 : 0.04; }));
    return mesh;
}

using ShapeT = TestMeshT (*)(int);

void outline(benchmark::State& state, ShapeT shape)
{
    TestMeshT mesh = shape(static_cast<int>(state.range(0)));
    outline_timing::timeOutline(state, mesh);
}

// As outline, and the longest stretch between two asks of the cancel (from
// the start to the first, from the last to the end).
void outlineDeafness(benchmark::State& state, ShapeT shape)
{
    using ClockT = std::chrono::steady_clock;
    TestMeshT mesh = shape(static_cast<int>(state.range(0)));
    ClockT::time_point last;
    ClockT::duration longest{};
    std::size_t asks = 0;
    std::function<bool()> const cancelled = [&]
    {
        ClockT::time_point const now = ClockT::now();
        longest = std::max(longest, now - last);
        last = now;
        ++asks;
        return false;
    };
    TopoParserHelperT helper;
    helper.m_pCancelled = &cancelled;
    std::size_t points = 0;
    bool refused = false;
    for (auto _ : state)
    {
        TopoChunkDataT data = mesh.data();
        longest = {};
        asks = 0;
        last = ClockT::now();
        try
        {
            PolygonArrayT const result = computeOutline(data, &helper);
            points = 0;
            for (PolygonT const& polygon : result.polygons().get())
            {
                points += polygon.m_Outer.size();
                for (RingT const& inner : polygon.m_Inners)
                    points += inner.size();
            }
        }
        catch (InvalidIslandsErrorT const&)
        {
            refused = true;
        }
        longest = std::max(longest, ClockT::now() - last);
    }
    state.counters["outline_points"] = static_cast<double>(points);
    state.counters["refused"] = refused ? 1.0 : 0.0;
    state.counters["asks"] = static_cast<double>(asks);
    state.counters["longest_deaf_ms"] = std::chrono::duration<double, std::milli>(longest).count();
}

void triangulation(benchmark::State& state, ShapeT shape)
{
    TestMeshT mesh = shape(static_cast<int>(state.range(0)));
    TopoChunkDataT data = mesh.data();
    ArrayT<int> const* largest = nullptr;
    for (auto const& [id, ring] : data.m_Faces)
        if (!largest || ring.size() > largest->size())
            largest = &ring;
    FaceTriangulatorT work;
    std::size_t triangles = 0;
    for (auto _ : state)
    {
        triangles = triangulateFace(work, data.m_Vertices, *largest).size() / 3;
        benchmark::DoNotOptimize(triangles);
    }
    state.counters["triangles"] = static_cast<double>(triangles);
    state.SetComplexityN(state.range(0));
}

void corners(benchmark::internal::Benchmark* b)
{
    b->RangeMultiplier(4)->Range(1024, 65536)->Unit(benchmark::kMillisecond)->Complexity();
}

BENCHMARK_CAPTURE(outline, Circle, circle)->Apply(corners);
BENCHMARK_CAPTURE(outline, Gear, gear)->Apply(corners);
BENCHMARK_CAPTURE(outline, Star, star)->RangeMultiplier(4)->Range(1024, 16384)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(outline, Cap, cap)->Apply(corners);
BENCHMARK_CAPTURE(outline, EdgeOn, edgeOn)->Apply(corners);
BENCHMARK_CAPTURE(outline, Pinched, pinched)->Apply(corners);
// One self-crossing face of 10,000, 50,000 and 100,000 corners.
BENCHMARK_CAPTURE(outline, Zigzag, zigzag)->Arg(10000)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(outline, Random, randomCorners)->Arg(10000)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond);
// Long edges beside their spacing, 30,000 and 300,000 corners.
BENCHMARK_CAPTURE(outlineDeafness, Comb, comb)->Arg(30000)->Arg(300000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(outlineDeafness, DenseStar, denseStar)
    ->Arg(30000)
    ->Arg(300000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(triangulation, Circle, circle)->Apply(corners);
BENCHMARK_CAPTURE(triangulation, Gear, gear)->Apply(corners);
BENCHMARK_CAPTURE(triangulation, Pinched, pinched)->Apply(corners);

} // namespace
