// Memory over a long scale search: every attempt of the heuristic
// continuation packs the islands at a new scale, and with it builds new
// shapes of every island. The islands keep only the shapes still in use and
// a few idle ones, so the resident memory should level off after the first
// seconds and stay flat however long the search runs.
//
// A pack task of generated islands (mixed concave shapes) in the unit box,
// pixel margin 2 of a 1024 texture (a scale search), precision 2000, with
// the heuristic search on for the given seconds, on the CPU device at all
// threads; one cluster, or two clusters of half the islands each (the
// population search). Prints one line per second:
//   clusters islands second resident_mb
// and at the end the task's return code and placed island count. One case
// per run, so that the memory is the case's own.
//   shape_cache_memory_bench [seconds] [islands] [clusters]   default: 20 300 1

#include "bench/this_process.hpp"
#include "pack/pack_run_config.hpp"
#include "pack/stage_params.hpp"
#include "tests/placement/generated_islands.hpp"
#include "tests/placement/placement_fixtures.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace tgrx_core;

constexpr int kPrecision = 2000;
constexpr int kPixelMargin = 2;
// Summed island area before scaling, UV^2.
constexpr double kTotalArea = 0.6;

using this_process::residentKb;

void runCase(int clusters, std::size_t n, int seconds)
{
    generated_islands::GeneratedIslandsT source(n, kTotalArea);
    IslandSetHandleT const islands = source.islands();
    auto params = std::make_shared<StageParamsT>();
    params->setPixelMargin(kPixelMargin);
    PackParamsT packParams;
    packParams.setPrecision(kPrecision);

    std::vector<PyWrapperT<StageT>> stages;
    std::vector<IslandSetHandleT> sets(static_cast<std::size_t>(clusters));
    for (IslandSetHandleT& set : sets)
        set = IslandSetT::create();
    for (std::size_t i = 0; i < islands->size(); ++i)
        sets[i % sets.size()]->append((*islands)[i]);
    for (int c = 0; c < clusters; ++c)
    {
        PyWrapperT<StageT> stage = placement_fixtures::stageOf({sets[static_cast<std::size_t>(c)]},
                                                               {BoxT(0.0, 0.0, 1.0, 1.0)}, params);
        stage->setTdensityClusterId(c);
        stages.push_back(stage);
    }

    PackRunConfigT config;
    config.setHeuristicSearchTime(seconds);
    std::atomic<bool> done{false};
    std::thread sampler(
        [&]
        {
            auto const start = std::chrono::steady_clock::now();
            for (int second = 1; !done.load(); ++second)
            {
                std::this_thread::sleep_until(start + std::chrono::seconds(second));
                if (!done.load())
                    std::printf("%d %zu %d %.1f\n", clusters, n, second, residentKb() / 1024.0);
                std::fflush(stdout);
            }
        });
    placement_fixtures::PackRigT rig(std::thread::hardware_concurrency());
    auto const task = rig.run(stages, config, false, packParams);
    done.store(true);
    sampler.join();
    auto const result = task->getResult();
    std::printf("%d %zu code %d placed %zu\n", clusters, n, result ? static_cast<int>(result->getRetCode()) : -1,
                result && result->getIslands() ? result->getIslands()->size() : 0);
}

} // namespace

int main(int argc, char** argv)
{
    int const seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    std::size_t const n = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 300;
    int const clusters = argc > 3 ? std::atoi(argv[3]) : 1;
    if (seconds < 1 || n < 1 || clusters < 1 || clusters > 2)
    {
        std::fprintf(stderr, "usage: shape_cache_memory_bench [seconds >= 1] [islands >= 1] [clusters 1 or 2]\n");
        return 2;
    }
    std::printf("clusters islands second resident_mb\n");
    runCase(clusters, n, seconds);
    return 0;
}
