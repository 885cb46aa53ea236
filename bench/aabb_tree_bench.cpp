/*
 * Times building a dynamic box tree by inserting boxes one at a time, querying a finished tree,
 * and testing the same queries against each box in turn. The three benchmarks draw their boxes
 * from one seeded generator, so equal sizes mean equal input and the two query timings can be
 * compared directly.
 */
#include "foundation/aabb_tree.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

using namespace tgrx_core;

namespace
{

// Boxes of up to 1% of a unit square's side scattered over it: the shape of
// the face and edge boxes of an island outline.
std::vector<AabbTreeBoxT> randomBoxes(std::size_t count, std::uint32_t seed)
{
    // A fixed seed repeats the same boxes on every run; the callers use 1 for stored boxes and 2
    // for queries, so the queries are not copies of the stored boxes.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> pos(0.0f, 1.0f);
    std::uniform_real_distribution<float> size(0.0f, 0.01f);
    std::vector<AabbTreeBoxT> boxes(count);
    for (AabbTreeBoxT& b : boxes)
    {
        float const x = pos(rng), y = pos(rng);
        // Sizes are added to the lower corner, so minima never exceed maxima; a box at 0.995 may
        // reach past 1.
        b = {x, y, x + size(rng), y + size(rng)};
    }
    return boxes;
}

void BM_AabbTreeBuild(benchmark::State& state)
{
    auto const boxes = randomBoxes(static_cast<std::size_t>(state.range(0)), 1u);
    std::vector<std::uint8_t> storage; // reused by every tree, as per-thread scratch is
    for (auto _ : state)
    {
        DynamicAabbTreeT tree(&storage);
        for (std::size_t i = 0; i < boxes.size(); ++i)
            tree.createProxy(boxes[i], reinterpret_cast<void*>(i));
        benchmark::DoNotOptimize(tree.root());
    }
    // Counts inserted boxes, so the reported rate is insertions per second, not trees per second.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AabbTreeBuild)->Arg(1024)->Arg(4096)->Arg(16384);

void BM_AabbTreeQuery(benchmark::State& state)
{
    auto const boxes = randomBoxes(static_cast<std::size_t>(state.range(0)), 1u);
    auto const queries = randomBoxes(1024, 2u);
    std::vector<std::uint8_t> storage;
    DynamicAabbTreeT tree(&storage);
    for (std::size_t i = 0; i < boxes.size(); ++i)
        tree.createProxy(boxes[i], reinterpret_cast<void*>(i));

    AabbTreeQueryStatsT stats;
    std::size_t next = 0;
    std::uintptr_t sum = 0;
    for (auto _ : state)
    {
        tree.query(
            queries[next],
            [&](std::int32_t id) { sum += reinterpret_cast<std::uintptr_t>(tree.userData(id)); }, &stats);
        // Cycles through the 1024 queries: after index 1023 comes 0.
        next = (next + 1) % queries.size();
    }
    benchmark::DoNotOptimize(sum);
    // kAvgIterations divides by the iteration count, and one iteration is one query.
    state.counters["nodesVisited"] =
        benchmark::Counter(double(stats.m_NodesVisited), benchmark::Counter::kAvgIterations);
    state.counters["leavesReported"] =
        benchmark::Counter(double(stats.m_LeavesReported), benchmark::Counter::kAvgIterations);
    state.counters["treeHeight"] = tree.height();
}
BENCHMARK(BM_AabbTreeQuery)->Arg(1024)->Arg(4096)->Arg(16384);

// The scan the tree replaces, for scale.
void BM_BruteForceQuery(benchmark::State& state)
{
    auto const boxes = randomBoxes(static_cast<std::size_t>(state.range(0)), 1u);
    auto const queries = randomBoxes(1024, 2u);
    std::size_t next = 0;
    std::size_t hits = 0;
    for (auto _ : state)
    {
        for (AabbTreeBoxT const& b : boxes)
            hits += treeBoxesOverlap(b, queries[next]) ? 1 : 0;
        next = (next + 1) % queries.size();
    }
    benchmark::DoNotOptimize(hits);
}
// 4096 matches a size of BM_AabbTreeQuery.
BENCHMARK(BM_BruteForceQuery)->Arg(4096);

} // namespace
