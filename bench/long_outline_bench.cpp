// Islands of many small faces whose outline is long: building the island
// from the faces (island) and its outline (the topology analysis of it), by
// face count. Shapes:
// - Fan: triangles around one centre vertex (a cylinder's cap): every face
//   reaches the centre, so every face's box overlaps many others';
// - TriangleRing: a ring of triangles, two per segment, whose inner and
//   outer boundaries each have a corner per segment;
// - QuadRing: a ring of quads, one per segment;
// - Grid: a square grid of triangles of about the same face count, whose
//   outline is short, for comparison;
// - ZeroWidthZigzag: faces without width, each an edge out and straight
//   back, strung along u in a zigzag whose every edge spans its whole height
//   (a seam's collapsed faces): a union sweeping lines of constant v meets
//   all of them at once.
// The cost should grow near-linearly with the faces: compare the times of
// 20,000 and 90,000 faces (4.5 times the faces).

#include "algorithms/island_set_builder.hpp"
#include "bench/outline_timing.hpp"
#include "tests/island/topology/mesh_fixtures.hpp"

#include <benchmark/benchmark.h>

#include <cmath>

namespace
{

using namespace tgrx_core;
using mesh_fixtures::TestMeshT;

double const kTwoPi = 2.0 * std::acos(-1.0);

int circleVert(TestMeshT& mesh, double radius, int k, int n)
{
    double const a = kTwoPi * k / n;
    return mesh.vert(static_cast<float>(0.5 + radius * std::cos(a)), static_cast<float>(0.5 + radius * std::sin(a)));
}

TestMeshT fan(int faces)
{
    TestMeshT mesh;
    int const centre = mesh.vert(0.5f, 0.5f);
    int const first = circleVert(mesh, 0.4, 0, faces);
    int previous = first;
    for (int k = 1; k <= faces; ++k)
    {
        int const next = k == faces ? first : circleVert(mesh, 0.4, k, faces);
        mesh.face({centre, previous, next});
        previous = next;
    }
    return mesh;
}

// segments quads, or twice as many triangles, between radii 0.3 and 0.4.
TestMeshT ring(int segments, bool triangles)
{
    TestMeshT mesh;
    for (int k = 0; k < segments; ++k)
    {
        circleVert(mesh, 0.3, k, segments);
        circleVert(mesh, 0.4, k, segments);
    }
    for (int k = 0; k < segments; ++k)
    {
        int const i0 = 2 * k;
        int const o0 = i0 + 1;
        int const i1 = 2 * ((k + 1) % segments);
        int const o1 = i1 + 1;
        if (triangles)
        {
            mesh.face({i0, o0, o1});
            mesh.face({i0, o1, i1});
        }
        else
        {
            mesh.face({i0, o0, o1, i1});
        }
    }
    return mesh;
}

TestMeshT triangleRing(int faces)
{
    return ring(faces / 2, true);
}

TestMeshT quadRing(int faces)
{
    return ring(faces, false);
}

TestMeshT grid(int faces)
{
    int const side = static_cast<int>(std::lround(std::sqrt(faces / 2.0))) + 1;
    return TestMeshT::grid(side, side, 1.0f / static_cast<float>(side));
}

TestMeshT zeroWidthZigzag(int faces)
{
    TestMeshT mesh;
    int previous = mesh.vert(0.05f, 0.5f);
    for (int k = 1; k <= faces; ++k)
    {
        double const u = 0.05 + 0.9 * k / faces;
        int const next = mesh.vert(static_cast<float>(u), static_cast<float>(0.5 + (k % 2) * 0.01));
        mesh.face({previous, next, previous});
        previous = next;
    }
    return mesh;
}

using ShapeT = TestMeshT (*)(int);

void outline(benchmark::State& state, ShapeT shape)
{
    TestMeshT mesh = shape(static_cast<int>(state.range(0)));
    outline_timing::timeOutline(state, mesh);
}

void island(benchmark::State& state, ShapeT shape)
{
    TestMeshT mesh = shape(static_cast<int>(state.range(0)));
    UvMeshT const input = *mesh.mesh();
    ArrayT<std::string> groups;
    groups.pushBack("all");
    ArrayT<IntIParamRecordT> const noInts;
    ArrayT<StrIParamRecordT> const noStrings;
    std::size_t islands = 0;
    for (auto _ : state)
    {
        IslandSetBuilderT const builder(false, input, 0.0f, groups, noInts, noStrings);
        islands = builder.islandCount();
        benchmark::DoNotOptimize(islands);
    }
    state.counters["islands"] = static_cast<double>(islands);
}

void faces(benchmark::internal::Benchmark* b)
{
    b->Arg(20000)->Arg(90000)->Unit(benchmark::kMillisecond)->Iterations(1);
}

BENCHMARK_CAPTURE(island, Fan, fan)->Apply(faces);
BENCHMARK_CAPTURE(island, TriangleRing, triangleRing)->Apply(faces);
BENCHMARK_CAPTURE(island, QuadRing, quadRing)->Apply(faces);
BENCHMARK_CAPTURE(outline, Fan, fan)->Apply(faces);
BENCHMARK_CAPTURE(outline, TriangleRing, triangleRing)->Apply(faces);
BENCHMARK_CAPTURE(outline, QuadRing, quadRing)->Apply(faces);
BENCHMARK_CAPTURE(outline, Grid, grid)->Apply(faces);
BENCHMARK_CAPTURE(outline, ZeroWidthZigzag, zeroWidthZigzag)->Apply(faces);

} // namespace
