// Splitting 10,000 islands by similarity: a few hundred distinct star-shaped
// pieces (5 to 9 corners, fan-triangulated), each copied many times, turned
// by an arbitrary angle and mirrored every other time. Prints the time, the
// group count and the work counters: how many island pairs were checked, how
// many the cheap tests (vertex count, face sizes, row counts) ruled out, and
// how many shape distances and vertex matchings were left to compute.
//
// Splitting (what aligning costs) 3,000 and 11,000 islands:
// - generated: the whole-pack benchmark's L shapes, rings, stars and strips
//   of sizes over a factor of 4, at the unit box's summed area; a few
//   hundred groups;
// - distinct: 1,000 to 11,000 islands that are all different, as a real
//   mesh's islands are: star-shaped pieces of 5 to 12 corners, sizes over
//   a factor of 8, turned and mirrored at random, so that almost every
//   island opens a group of its own: what the comparisons cost when
//   nothing matches; and the same with adjust_scale.
// Threshold 0.1, flipping on.
//
// Every iteration builds fresh islands, so no shape cache is warm.

#include "algorithms/similarity_groups.hpp"
#include "tests/algorithms/similarity_fixtures.hpp"
#include "tests/placement/generated_islands.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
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

// Splits a fresh scene per iteration (no shape cache warm) and reports the
// comparisons' counters.
template <class MakeSceneT>
void runSplit(benchmark::State& state, SimilarityParamsT const& params, MakeSceneT const& makeScene)
{
    std::optional<SceneT> s;
    for (auto _ : state)
    {
        state.PauseTiming();
        s.reset();
        s = makeScene();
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

void splitBenchmark(benchmark::State& state, TGRX_SIMILARITY_MODE mode)
{
    SimilarityParamsT params;
    params.setMode(mode);
    params.setThreshold(0.1f);
    params.setVertexThreshold(0.002f);
    params.setFlippingEnable(true);
    runSplit(state, params, scene);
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

// ---- islands all different ----------------------------------------------------

constexpr int kMinDistinctCorners = 5;
constexpr int kMaxDistinctCorners = 12;
constexpr double kMinDistinctScale = 0.005; // pieces 0.01 to 0.08 UV across
constexpr double kMaxDistinctScale = 0.04;

SceneT distinctScene(int count)
{
    std::mt19937 random(20250301u);
    std::uniform_int_distribution<int> corners(kMinDistinctCorners, kMaxDistinctCorners);
    std::uniform_real_distribution<float> radius(0.3f, 1.0f);
    std::uniform_real_distribution<double> angle(0.0, 2.0 * M_PI);
    std::uniform_real_distribution<double> logScale(std::log(kMinDistinctScale), std::log(kMaxDistinctScale));
    auto const side = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(count))));
    std::size_t const most = static_cast<std::size_t>(count) * (kMaxDistinctCorners + 1);
    SceneT s{std::make_unique<IslandFactoryT>(most, most), IslandSetT::create()};
    for (int i = 0; i < count; ++i)
    {
        std::vector<float> radii(static_cast<std::size_t>(corners(random)));
        for (float& r : radii)
            r = radius(random);
        PlaceT const where{angle(random), i % 2 == 1, std::exp(logScale(random)), 0.2 * (i % side),
                           0.2 * (i / side)};
        s.m_Set->pushBack(s.m_Factory->island(starPiece(radii), where));
    }
    return s;
}

// Aligning is the split and then a derived island per member of a group:
// the split is what costs. With adjust_scale each pair is compared as
// listed and once more rescaled to the first island's size.
void splitDistinct(benchmark::State& state, bool adjustScale)
{
    SimilarityParamsT params;
    params.setThreshold(0.1f);
    params.setFlippingEnable(true);
    params.setAdjustScale(adjustScale);
    runSplit(state, params, [&state] { return distinctScene(static_cast<int>(state.range(0))); });
}

void BM_SplitDistinct(benchmark::State& state)
{
    splitDistinct(state, false);
}
void BM_SplitDistinctAdjustScale(benchmark::State& state)
{
    splitDistinct(state, true);
}

// The generated islands of the whole-pack benchmark (L shapes, rings,
// stars and strips, sizes over a factor of 4), their summed area the unit
// box's, as a host brings a mesh to its target.
void BM_SplitGenerated(benchmark::State& state)
{
    SimilarityParamsT params;
    params.setThreshold(0.1f);
    params.setFlippingEnable(true);
    for (auto _ : state)
    {
        state.PauseTiming();
        generated_islands::GeneratedIslandsT source(static_cast<std::size_t>(state.range(0)), 1.0);
        IslandSetHandleT const islands = source.islands();
        SimilarityStatsT stats;
        state.ResumeTiming();
        std::vector<IslandSetHandleT> const groups = splitBySimilarity(*islands, params, nullptr, &stats);
        benchmark::DoNotOptimize(groups.data());
        state.counters["groups"] = static_cast<double>(groups.size());
        state.counters["checks"] = static_cast<double>(stats.m_IslandChecks.load());
        state.counters["bound_rejects"] = static_cast<double>(stats.m_BoundRejections.load());
        state.counters["shape_distances"] = static_cast<double>(stats.m_ShapeDistances.load());
    }
}

} // namespace

BENCHMARK(BM_SplitGenerated)
    ->Arg(3000)
    ->Arg(11000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SplitDistinct)
    ->Arg(1000)
    ->Arg(3000)
    ->Arg(11000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SplitDistinctAdjustScale)
    ->Arg(100)
    ->Arg(300)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SplitBorderShape)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SplitVertexPosition)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SplitTopology)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
