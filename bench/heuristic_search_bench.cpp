// The heuristic search against time, with a shelf packer standing in for the
// placement engine (one packer thread, no randomised placement): the filled
// fraction of the target area as the real-time handler saw it, at a tenth, a
// quarter, half and all of the heuristic search time (1, 5 and 20 s), with
// the fraction and time of the first stored layout and the number of
// layouts stored.
//
// BM_MixedScalesFill: one cluster, heuristic_allow_mixed_scales: squares of
// many sizes and a few strips almost as wide as the box, which limit the
// common scale until they shrink.
// BM_PopulationFill: two clusters of squares sharing a target of three
// boxes (the second cluster packs in the boxes the first leaves free): the
// population search, then its heuristic phase.

#include "bench/fill_recorder.hpp"
#include "bench/square_islands.hpp"
#include "pack/pack_fixtures.hpp"
#include "pack/shelf_packer.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace
{

using namespace tgrx_core;
using bench::FillRecorderT;
using bench::FillSampleT;
using bench::SquareIslandsT;
using pack_fixtures::PackStagesT;

PyWrapperT<StageParamsT> pixelMarginParams()
{
    auto params = std::make_shared<StageParamsT>();
    params->setPixelMargin(2);
    return PyWrapperT<StageParamsT>(params);
}

void runAndReport(benchmark::State& state, std::shared_ptr<PackTaskT> const& task, double targetArea,
                  bool mixedScales)
{
    int const seconds = static_cast<int>(state.range(0));
    pack_fixtures::TestPackManagerT manager;
    manager.setPack([](PackTaskT&, SubtaskWorkItemT& item) { pack_fixtures::packOnShelves(item); });
    pack_fixtures::TestHostT host(&manager);
    FillRecorderT recorder(targetArea);
    PackRunConfigT config;
    config.setHeuristicSearchTime(seconds);
    config.setHeuristicAllowMixedScales(mixedScales);
    config.setRealtimeSolution(true);
    config.setResultHandler(std::make_shared<int>(1), nullptr);

    for (auto _ : state)
    {
        recorder.start();
        host.runTask(task, config);
    }
    std::vector<FillSampleT> const samples = recorder.samples();
    if (!samples.empty())
    {
        state.counters["first_s"] = samples.front().m_Seconds;
        state.counters["first"] = samples.front().m_Filled;
    }
    state.counters["stored"] = static_cast<double>(samples.size());
    for (auto [name, part] :
         {std::pair{"at_10pct", 0.1}, {"at_25pct", 0.25}, {"at_50pct", 0.5}, {"at_end", 1.0}})
        state.counters[name] = recorder.filledAt(part * seconds + 0.05);
    state.counters["items"] = static_cast<double>(manager.packedCount());
}

void BM_MixedScalesFill(benchmark::State& state)
{
    PackStagesT stages;
    SquareIslandsT squares(300, 0.05f);
    IslandSetHandleT const islands = squares.islands();
    for (int i = 0; i < 3; ++i)
        islands->append(stages.islandAt(BoxT(0.0, 10.0 + i, 0.9, 10.05 + i)));
    auto task = std::make_shared<PackTaskT>(0, PackParamsT());
    task->addStage(
        *PackStagesT::stage({islands}, PackStagesT::target({BoxT(0, 0, 1, 1)}), 0, pixelMarginParams()));
    runAndReport(state, task, 1.0, true);
}

void BM_PopulationFill(benchmark::State& state)
{
    PackStagesT stages;
    SquareIslandsT big(60, 0.12f);
    SquareIslandsT small(200, 0.05f);
    auto const target = PackStagesT::target({BoxT(0, 0, 1, 1), BoxT(2, 0, 3, 1), BoxT(4, 0, 5, 1)});
    auto task = std::make_shared<PackTaskT>(0, PackParamsT());
    task->addStage(*PackStagesT::stage({big.islands()}, target, 0, pixelMarginParams()));
    task->addStage(*PackStagesT::stage({small.islands()}, target, 1, pixelMarginParams()));
    runAndReport(state, task, 3.0, false);
}

BENCHMARK(BM_MixedScalesFill)->Arg(1)->Arg(5)->Arg(20)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PopulationFill)->Arg(1)->Arg(5)->Arg(20)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
