// Splitting 10,000 islands by similarity: a few hundred distinct star-shaped
// pieces (5 to 9 corners, fan-triangulated), each copied many times, turned
// by an arbitrary angle and mirrored every other time. Prints the time, the
// group count and the work counters: how many island pairs were checked, how
// many the cheap tests (vertex count, face sizes, row counts) ruled out, and
// how many shape distances and vertex matchings were left to compute.
//
// Every iteration builds fresh islands, so no shape cache is warm.

#include "algorithms/similarity_groups.hpp"
#include "tests/algorithms/similarity_fixtures.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <random>

namespace
{

using namespace similarity_fixtures;

constexpr int kIslandCount = 10000;
constexpr int kDistinctShapes = 300;
constexpr double kPieceScale = 0.05; // pieces about 0.1 UV across

std::vector<PieceT> distinctPieces(std::mt19937& random)
{
    std::uniform_int_distribution<int> corners(5, 9);
    std::uniform_real_distribution<float> radius(0.4f, 1.0f);
    std::vector<PieceT> pieces;
    for (int i = 0; i < kDistinctShapes; ++i)
    {
        std::vector<float> radii(static_cast<std::size_t>(corners(random)));
        for (float& r : radii)
            r = radius(random);
        pieces.push_back(starPiece(radii));
    }
    return pieces;
}

struct SceneT
{
    std::unique_ptr<IslandFactoryT> m_Factory;
    IslandSetHandleT m_Set;
};

SceneT scene()
{
    std::mt19937 random(20240611u);
    std::vector<PieceT> const pieces = distinctPieces(random);
    std::uniform_int_distribution<int> pick(0, kDistinctShapes - 1);
    std::uniform_real_distribution<double> angle(0.0, 2.0 * M_PI);
    SceneT s{std::make_unique<IslandFactoryT>(11 * kIslandCount, 10 * kIslandCount), IslandSetT::create()};
    for (int i = 0; i < kIslandCount; ++i)
    {
        PlaceT const where{angle(random), i % 2 == 1, kPieceScale, 0.15 * (i % 100), 0.15 * (i / 100)};
        s.m_Set->pushBack(s.m_Factory->island(pieces[static_cast<std::size_t>(pick(random))], where));
    }
    return s;
}

void splitBenchmark(benchmark::State& state, TGRX_SIMILARITY_MODE mode)
{
    SimilarityParamsT params;
    params.setMode(mode);
    params.setThreshold(0.1f);
    params.setVertexThreshold(0.002f);
    params.setFlippingEnable(true);
    std::optional<SceneT> s;
    for (auto _ : state)
    {
        state.PauseTiming();
        s.reset();
        s = scene();
        SimilarityStatsT stats;
        state.ResumeTiming();
        std::vector<IslandSetHandleT> const groups = splitBySimilarity(*s->m_Set, params, nullptr, &stats);
        benchmark::DoNotOptimize(groups.data());
        state.counters["groups"] = static_cast<double>(groups.size());
        state.counters["checks"] = static_cast<double>(stats.m_IslandChecks.load());
        state.counters["precheck_rejects"] = static_cast<double>(stats.m_PrecheckRejections.load());
        state.counters["bound_rejects"] = static_cast<double>(stats.m_BoundRejections.load());
        state.counters["shape_distances"] = static_cast<double>(stats.m_ShapeDistances.load());
        state.counters["vertex_matchings"] = static_cast<double>(stats.m_VertexMatchings.load());
    }
}

void BM_SplitBorderShape(benchmark::State& state)
{
    splitBenchmark(state, TGRX_SIMILARITY_MODE::BORDER_SHAPE);
}
void BM_SplitVertexPosition(benchmark::State& state)
{
    splitBenchmark(state, TGRX_SIMILARITY_MODE::VERTEX_POSITION);
}
void BM_SplitTopology(benchmark::State& state)
{
    splitBenchmark(state, TGRX_SIMILARITY_MODE::TOPOLOGY);
}

} // namespace

BENCHMARK(BM_SplitBorderShape)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SplitVertexPosition)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SplitTopology)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
