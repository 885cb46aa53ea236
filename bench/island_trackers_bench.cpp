// find_trackers: N islands against the same islands moved by (0, 100), on
// one thread, with and without adjust_scale; time, peak memory and the
// pairings found. Each case runs in a process of its own (the executable
// starts itself with --case), so the peak is the case's own; a case that
// has not ended after the time limit is cancelled, and the line says so and
// how long the cancel took to be heard. Islands:
// - alike: copies of one L of three quads on a grid (the end-to-end tests'
//   L islands), and in the other set one more copy off the grid: every
//   island matches every other as it lies, so the motions between them
//   scatter over the whole grid and many of them are dominant, and the stray
//   copy is left for the passes after the first;
// - generated: L shapes, rings, stars and strips of sizes over a factor of
//   4 (the whole-pack benchmark's), a few hundred groups of alike islands.
// Threshold 0.1, border-shape mode.
//   island_trackers_bench [limit seconds, default 120] [--quick]
//   island_trackers_bench --case alike|generated N ADJUST LIMIT
//
// Figures on the shared 8-core machine (under load), limit 30 s. A case not
// ended is given with its peak so far and how long the cancel took. Before:
// the first comparison compares every pair of islands and keeps 32 bytes
// per match; after: in border mode islands of equal rasters are compared
// once per pair of classes, and a match of classes is kept in 8 bytes (its
// translation made again from the shapes when it is clustered), points
// looked up in an open-addressing table:
//   case            adjust  before                          after
//   alike 3000      no      7.2 s, 367 MB                   2.1 s, 126 MB
//   alike 3000      yes     6.2 s, 367 MB                   2.1 s, 125 MB
//   generated 3000  no      0.49 s, 45 MB                   0.47 s, 43 MB
//   generated 3000  yes     not ended, 103 MB, 0.01 s       not ended, 94 MB, 0.01 s
//   alike 11000     no      not ended, 1,042 MB, 0.36 s     not ended, 769 MB, 0.11 s
//   alike 11000     yes     not ended, 584 MB, 0.22 s       not ended, 826 MB, 0.14 s
//   generated 11000 no      10.4 s, 277 MB                  9.1 s, 222 MB (5.6 s on a quieter machine)
//   generated 11000 yes     not ended, 173 MB, 0.06 s       not ended, 173 MB, 0.04 s
// Without the limit, after: alike 11000 ends in 43-59 s at 1.0 GB, with
// adjust_scale in 47-50 s at 1.1 GB (before: not ended after 240 s, 3.7 GB).
// Alike islands make every pair a match (121 million at 11000): the cost
// stays near-linear in the matches, so quadratic in the islands, but each
// match costs a translation and a cluster lookup rather than a comparison.
// Generated islands with adjust_scale are compared pair by pair, each pair
// at a scale of its own (sizes vary continuously), as before.

#include "algorithms/island_trackers.hpp"
#include "bench/this_process.hpp"
#include "foundation/errors.hpp"
#include "foundation/huge_pages.hpp"
#include "island/island.hpp"
#include "island/similarity_params.hpp"
#include "tests/placement/generated_islands.hpp"
#include "tests/placement/host_mesh.hpp"

#include <oneapi/tbb/global_control.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace tgrx_core;
using Clock = std::chrono::steady_clock;

constexpr double kMotionY = 100.0;
constexpr double kLSide = 0.004; // the side of one quad of an alike L

// Copies of one L of three quads, on a grid with a gap of a quad between them.
class AlikeIslandsT : public host_mesh::HostMeshT
{
public:
    // n on the grid, then the extra ones at (x, y) each.
    AlikeIslandsT(std::size_t n, std::vector<PointT> const& extra = {})
    {
        reserve((n + extra.size()) * 3, (n + extra.size()) * 8);
        auto const perRow = static_cast<std::size_t>(std::sqrt(static_cast<double>(n))) + 1;
        for (std::size_t i = 0; i < n + extra.size(); ++i)
        {
            double x = static_cast<double>(i % perRow) * 3.0 * kLSide;
            double y = static_cast<double>(i / perRow) * 3.0 * kLSide;
            if (i >= n)
            {
                x = extra[i - n].m_X;
                y = extra[i - n].m_Y;
            }
            int v[8];
            double const corners[8][2] = {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}, {0, 2}, {1, 2}};
            for (int k = 0; k < 8; ++k)
                v[k] = vertex(x + corners[k][0] * kLSide, y + corners[k][1] * kLSide);
            beginIsland();
            face({v[0], v[1], v[4], v[3]});
            face({v[1], v[2], v[5], v[4]});
            face({v[3], v[4], v[7], v[6]});
            endIsland();
        }
    }
};

int runCase(bool alike, std::size_t n, bool adjustScale, double limit)
{
    // One thread, as a host that packs on one core.
    tbb::global_control const threads(tbb::global_control::max_allowed_parallelism, 1);
    std::unique_ptr<host_mesh::HostMeshT> mesh;
    std::unique_ptr<host_mesh::HostMeshT> stray;
    if (alike)
    {
        mesh = std::make_unique<AlikeIslandsT>(n);
        stray = std::make_unique<AlikeIslandsT>(0, std::vector<PointT>{{-0.5 * kLSide, kMotionY - 0.7 * kLSide}});
    }
    else
        mesh = std::make_unique<generated_islands::GeneratedIslandsT>(n, 1.0);
    IslandSetHandleT const own = mesh->islands();
    IslandSetHandleT const other = IslandSetT::create();
    for (IslandHandleT const& island : *own)
        other->pushBack(island->offset(0.0, kMotionY));
    if (stray)
    {
        IslandSetHandleT const strays = stray->islands(static_cast<std::int32_t>(n));
        for (IslandHandleT const& island : *strays)
            other->pushBack(island);
    }
    SimilarityParamsT params;
    params.setThreshold(0.1f);
    params.setAdjustScale(adjustScale);

    std::atomic<bool> cancel{false};
    std::function<bool()> const cancelled = [&cancel] { return cancel.load(std::memory_order_relaxed); };
    std::mutex mutex;
    std::condition_variable wake;
    bool ended = false;
    Clock::time_point cancelledAt;
    std::thread watchdog(
        [&]
        {
            std::unique_lock<std::mutex> held(mutex);
            if (!wake.wait_for(held, std::chrono::duration<double>(limit), [&] { return ended; }))
            {
                cancelledAt = Clock::now();
                cancel.store(true);
            }
        });
    auto const t0 = Clock::now();
    long pairings = -1;
    try
    {
        TrackerResultT const result = findTrackers(*own, params, *other, &cancelled);
        pairings = static_cast<long>(result.m_Trackers.size());
    }
    catch (OpCancelledExceptionT const&)
    {
    }
    auto const t1 = Clock::now();
    {
        std::lock_guard<std::mutex> const held(mutex);
        ended = true;
    }
    wake.notify_all();
    watchdog.join();
    double const seconds = std::chrono::duration<double>(t1 - t0).count();
    double const heard = cancel.load() ? std::chrono::duration<double>(t1 - cancelledAt).count() : 0.0;
    std::printf("%d %.3f %.3f %ld %ld\n", cancel.load() ? 1 : 0, seconds, heard, pairings,
                this_process::peakRssKb());
    return 0;
}

void printCase(char const* kind, std::size_t n, bool adjustScale, double limit)
{
    std::string const command = "'" + this_process::executablePath() + "' --case " + kind + " " +
                                std::to_string(n) + " " + (adjustScale ? "1" : "0") + " " +
                                std::to_string(limit);
    std::string const line = this_process::firstLineOf(command);
    int cancelled = 0;
    double seconds = 0.0;
    double heard = 0.0;
    long pairings = 0;
    long peakKb = 0;
    if (std::sscanf(line.c_str(), "%d %lf %lf %ld %ld", &cancelled, &seconds, &heard, &pairings, &peakKb) != 5)
    {
        std::printf("%-10s %7zu %6s  failed: %s\n", kind, n, adjustScale ? "yes" : "no", line.c_str());
        return;
    }
    if (cancelled != 0)
        std::printf("%-10s %7zu %6s  not ended after %.0f s, cancel heard in %.2f s %10.1f\n", kind, n,
                    adjustScale ? "yes" : "no", seconds - heard, heard, static_cast<double>(peakKb) / 1024.0);
    else
        std::printf("%-10s %7zu %6s %10.2f %9ld %10.1f\n", kind, n, adjustScale ? "yes" : "no", seconds,
                    pairings, static_cast<double>(peakKb) / 1024.0);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    // The heap as the engine runs with it.
    tgrx_core::setUpProcessHeap();
    if (argc >= 6 && std::strcmp(argv[1], "--case") == 0)
        return runCase(std::strcmp(argv[2], "alike") == 0, std::strtoul(argv[3], nullptr, 10),
                       std::atoi(argv[4]) != 0, std::atof(argv[5]));
    double limit = 120.0;
    bool quick = false;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--quick") == 0)
            quick = true;
        else
            limit = std::atof(argv[i]);
    }
    std::printf("find_trackers, N islands against them moved by (0, %.0f), one thread, threshold 0.1; cases "
                "cancelled after %.0f s; %s\n",
                kMotionY, limit, this_process::heapSettings());
    std::printf("%-10s %7s %6s %10s %9s %10s\n", "islands", "N", "adjust", "time [s]", "paired", "peak [MB]");
    for (std::size_t const n : {std::size_t(3000), std::size_t(11000)})
    {
        if (quick && n > 3000)
            break;
        for (char const* kind : {"alike", "generated"})
            for (bool const adjust : {false, true})
                printCase(kind, n, adjust, limit);
    }
    return 0;
}
