// The adaptive-scale search of one texel-density cluster.
//
// BM_SearchBounds: the start and largest pre-scale of a cluster, estimated
// from the free target area and every orientation of every island (the part
// that grows with the island count), for growing island counts. The islands
// of each count together cover about half the unit box, as the islands of a
// UV layout do.
//
// BM_ScaleSearch: the whole search, from the estimate to convergence, with a
// shelf packer standing in for the placement engine (one packer thread):
// the time per task, the work items until convergence, the common scale
// reached and the filled fraction of the free target area. Cases: one box
// with a pixel margin; two boxes; static islands in the first of two boxes.

#include "bench/square_islands.hpp"
#include "pack/adaptive_scale/cluster_policy_data.hpp"
#include "pack/adaptive_scale/policy.hpp"
#include "pack/pack_fixtures.hpp"
#include "pack/shelf_packer.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

namespace
{

using namespace tgrx_core;
using bench::SquareIslandsT;

// Squares whose summed area is about half the unit box, as islands of a
// mesh's UV layout are.
SquareIslandsT unitLayout(std::size_t n)
{
    return SquareIslandsT(n, static_cast<float>(1.0 / std::sqrt(static_cast<double>(n))));
}

PyWrapperT<StageParamsT> pixelMarginParams()
{
    auto params = std::make_shared<StageParamsT>();
    params->setPixelMargin(4);
    return PyWrapperT<StageParamsT>(params);
}

void BM_SearchBounds(benchmark::State& state)
{
    std::size_t const n = static_cast<std::size_t>(state.range(0));
    SquareIslandsT source = unitLayout(n);
    for (auto _ : state)
    {
        state.PauseTiming();
        PackTaskT task(0, PackParamsT());
        task.addStage(*pack_fixtures::PackStagesT::stage(
            {source.islands()}, pack_fixtures::PackStagesT::target({BoxT(0, 0, 1, 1)}), 0,
            pixelMarginParams()));
        state.ResumeTiming();

        adaptive_scale::PreScaleClusterPolicyDataT const data(task.getClusters()[0]);
        benchmark::DoNotOptimize(data.getStartValue());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

BENCHMARK(BM_SearchBounds)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

enum class CaseT
{
    OneBox,
    TwoBoxes,
    StaticsInTheBox
};

void BM_ScaleSearch(benchmark::State& state, CaseT kind)
{
    std::size_t const n = static_cast<std::size_t>(state.range(0));
    SquareIslandsT source = unitLayout(n);
    pack_fixtures::PackStagesT stages;
    pack_fixtures::TestPackManagerT manager;
    manager.setPack([](PackTaskT&, SubtaskWorkItemT& item) { pack_fixtures::packOnShelves(item); });
    pack_fixtures::TestHostT host(&manager);

    std::vector<BoxT> boxes = {BoxT(0, 0, 1, 1)};
    if (kind != CaseT::OneBox)
        boxes.push_back(BoxT(2, 0, 3, 1));
    IslandSetHandleT statics;
    double freeArea = static_cast<double>(boxes.size());
    if (kind == CaseT::StaticsInTheBox)
    {
        statics = IslandSetT::create();
        statics->append(stages.islandAt(BoxT(0.2, 0.2, 0.4, 0.4)));
        // The shelf packer leaves a box with a static island empty.
        freeArea = 1.0;
    }

    double items = 0.0;
    double scale = 0.0;
    double filled = 0.0;
    for (auto _ : state)
    {
        state.PauseTiming();
        auto script = pack_fixtures::PackStagesT::stage(
            {source.islands()}, pack_fixtures::PackStagesT::target(boxes), 0, pixelMarginParams());
        script->setStaticIslands(statics);
        auto task = std::make_shared<PackTaskT>(0, PackParamsT());
        task->addStage(*script);
        state.ResumeTiming();

        host.runTask(task, PackRunConfigT());

        state.PauseTiming();
        auto const& policy = dynamic_cast<adaptive_scale::GenericPolicyT const&>(*task->getPolicy());
        items += policy.getCreatedCount();
        if (adaptive_scale::SubtaskT const* best = policy.getBestSubtask())
            scale += std::get<adaptive_scale::PreScaleClusterSubtaskInputT>(best->getInputs()[0]).getValue();
        filled += task->getResult()->getIslands()->getArea() / freeArea;
        state.ResumeTiming();
    }
    double const runs = static_cast<double>(state.iterations());
    state.counters["items"] = items / runs;
    state.counters["scale"] = scale / runs;
    state.counters["filled"] = filled / runs;
}

BENCHMARK_CAPTURE(BM_ScaleSearch, one_box_pixel_margin, CaseT::OneBox)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScaleSearch, two_boxes, CaseT::TwoBoxes)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScaleSearch, statics_in_the_box, CaseT::StaticsInTheBox)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond);

} // namespace
