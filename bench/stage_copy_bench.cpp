// The task copy of a stage: every input island's area (its outline is built
// on first use, in parallel), the packing-order sort and the protection, for
// growing island counts. Each iteration copies fresh islands, so outlines are
// never cached from an earlier one.

#include "bench/square_islands.hpp"
#include "island/island_set.hpp"
#include "pack/pack_task.hpp"

#include <benchmark/benchmark.h>

#include <deque>
#include <memory>
#include <vector>

namespace
{

using namespace tgrx_core;
using bench::SquareIslandsT;

void BM_StageCopy(benchmark::State& state, bool groups)
{
    std::size_t const n = static_cast<std::size_t>(state.range(0));
    SquareIslandsT source(n);
    auto params = std::make_shared<StageParamsT>();
    params->setGroupsTogether(groups);
    auto target = std::make_shared<StdStageTargetT>();
    target->append(BoxT(0.0, 0.0, 1.0, 1.0));
    for (auto _ : state)
    {
        state.PauseTiming();
        IslandSetHandleT const all = source.islands();
        StageT script;
        if (groups)
        {
            // Groups of 100 islands.
            std::vector<IslandSetHandleT> sets;
            for (std::size_t i = 0; i < n; i += 100)
            {
                IslandHandlesT members(all->begin() + i, all->begin() + std::min(n, i + 100));
                sets.push_back(IslandSetT::create(std::move(members)));
            }
            script.setInputIslands(std::move(sets));
        }
        else
        {
            script.setInputIslands({all});
        }
        script.setParams(params);
        script.setTarget(PyWrapperT<StageTargetT>(target));
        PackTaskT task(0, PackParamsT());
        state.ResumeTiming();

        task.addStage(script);
        benchmark::DoNotOptimize(task.getStages().front().getArea());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

BENCHMARK_CAPTURE(BM_StageCopy, merged, false)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StageCopy, grouped, true)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

} // namespace
