// Speed of whole packs on the CPU device, at fine rows and at many islands:
// pack tasks of one stage (unit box, rotation step 90, the default margin)
// run through the real pack manager at 1 thread and at all threads, each
// case in a process of its own (the executable starts itself with --case),
// so the peak memory is the case's own. Cases:
// - islands N P: N generated islands (L shapes, rings, stars, strips) at
//   precision P; time to the first layout, filled fraction, peak memory;
// - rects N: N separate rectangles of 7 sizes that, grown by the margin,
//   would cover 98 % of the box (packed tight), at precision 500;
// - and beside each islands case the floor: a shelf packer of the islands'
//   bounding boxes (turned to lie flat, sorted by height, shelves filled
//   left to right, the same margin), scaled to fit the unit box by bisection.
// The filled fraction is the placed islands' area over the box's.
//   pack_speed_bench [--quick]     --quick: the smaller cases only
//   pack_speed_bench --case islands|rects N THREADS PRECISION

#include "bench/this_process.hpp"
#include "device/cpu_device.hpp"
#include "foundation/huge_pages.hpp"
#include "pack/pack_run_config.hpp"
#include "pack/stage_params.hpp"
#include "tests/placement/generated_islands.hpp"
#include "tests/placement/host_mesh.hpp"
#include "tests/placement/placement_fixtures.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace tgrx_core;

constexpr double kMargin = 0.003;
constexpr int kRotationStep = 90;
// Summed island area of the generated islands before packing, UV^2.
constexpr double kTotalArea = 0.6;
// What the rectangles grown by the margin cover of the box.
constexpr double kRectFill = 0.98;
// Bisection steps of the shelf packer's scale.
constexpr int kShelfBisections = 60;

using this_process::peakRssKb;

// Separate axis-aligned rectangles in 7 sizes, each on its own spot of a
// grid: multiples of one cell less the margin, so that grown by the margin
// they tile, and grown so they cover kRectFill of the box. Owns the mesh and
// the input records, so it must outlive its islands.
class RectanglesT : public host_mesh::HostMeshT
{
public:
    explicit RectanglesT(std::size_t n)
    {
        static constexpr int kSizes[7][2] = {{1, 1}, {2, 1}, {1, 2}, {2, 2}, {3, 1}, {3, 2}, {4, 3}};
        double cells = 0.0;
        for (std::size_t i = 0; i < n; ++i)
            cells += kSizes[i % 7][0] * kSizes[i % 7][1];
        double const cell = std::sqrt(kRectFill / cells);
        std::size_t const columns = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(n))));
        reserve(n, 4 * n);
        for (std::size_t i = 0; i < n; ++i)
        {
            double const x = static_cast<double>(i % columns) * 5.0 * cell;
            double const y = static_cast<double>(i / columns) * 5.0 * cell;
            beginIsland();
            addQuad(x, y, x + kSizes[i % 7][0] * cell - kMargin, y + kSizes[i % 7][1] * cell - kMargin);
            endIsland();
        }
    }
};

// Whether boxes (w, h) scaled by s, each grown by the margin, fit the unit
// box on shelves: sorted by height, each shelf filled left to right.
bool shelvesFit(std::vector<std::pair<double, double>> const& sorted, double s, double margin)
{
    double x = 0.0, y = 0.0, shelf = 0.0;
    for (auto const& [w, h] : sorted)
    {
        double const bw = w * s + margin;
        double const bh = h * s + margin;
        if (bw > 1.0)
            return false;
        if (x + bw > 1.0)
        {
            y += shelf;
            x = 0.0;
            shelf = 0.0;
        }
        x += bw;
        shelf = std::max(shelf, bh);
        if (y + shelf > 1.0)
            return false;
    }
    return true;
}

// The filled fraction of the shelf packer: the largest scale that fits,
// times the islands' area.
double shelfFraction(IslandSetT const& islands, double margin)
{
    std::vector<std::pair<double, double>> boxes;
    double area = 0.0;
    for (IslandHandleT const& island : islands)
    {
        BoxT const b = island->getBbox();
        boxes.emplace_back(std::max(b.width(), b.height()), std::min(b.width(), b.height()));
        area += island->getArea();
    }
    std::sort(boxes.begin(), boxes.end(), [](auto const& a, auto const& b) { return a.second > b.second; });
    double lo = 0.0, hi = 1.0;
    while (shelvesFit(boxes, hi, margin))
        hi *= 2.0;
    for (int i = 0; i < kShelfBisections; ++i)
    {
        double const mid = 0.5 * (lo + hi);
        (shelvesFit(boxes, mid, margin) ? lo : hi) = mid;
    }
    return lo * lo * area;
}

struct CaseResultT
{
    double m_Seconds = 0.0;
    double m_Fraction = 0.0;
    double m_Shelf = 0.0;
    std::size_t m_Placed = 0;
    long m_PeakKb = 0;
    bool m_Ok = false;
};

// One case in this process; prints: seconds fraction shelf placed peak_kb.
int runCase(bool rectangles, std::size_t n, std::size_t threads, int precision)
{
    std::unique_ptr<generated_islands::GeneratedIslandsT> generated;
    std::unique_ptr<RectanglesT> rects;
    IslandSetHandleT islands;
    if (rectangles)
    {
        rects = std::make_unique<RectanglesT>(n);
        islands = rects->islands();
    }
    else
    {
        generated = std::make_unique<generated_islands::GeneratedIslandsT>(n, kTotalArea);
        islands = generated->islands();
    }
    double const shelf = shelfFraction(*islands, kMargin);

    auto params = std::make_shared<StageParamsT>();
    params->setRotationEnable(true);
    params->setRotationStep(kRotationStep);
    PackParamsT packParams;
    packParams.setMargin(static_cast<float>(kMargin));
    packParams.setPrecision(precision);
    BoxT const box(0.0, 0.0, 1.0, 1.0);

    placement_fixtures::PackRigT rig(threads);
    auto const t0 = std::chrono::steady_clock::now();
    auto const task =
        rig.run({placement_fixtures::stageOf({islands}, {box}, params)}, PackRunConfigT(), false, packParams);
    auto const t1 = std::chrono::steady_clock::now();
    long const peakKb = peakRssKb();
    auto const result = task->getResult();
    if (!result || !result->getIslands())
    {
        std::printf("failed %d\n", result ? static_cast<int>(result->getRetCode()) : -1);
        return 1;
    }
    double const area = result->getIslands()->getArea();
    std::printf("%.3f %.4f %.4f %zu %ld\n", std::chrono::duration<double>(t1 - t0).count(), area / box.area(),
                shelf, result->getIslands()->size(), peakKb);
    return 0;
}

CaseResultT spawnCase(bool rectangles, std::size_t n, std::size_t threads, int precision)
{
    std::string const command = "'" + this_process::executablePath() + "' --case " +
                                (rectangles ? "rects " : "islands ") + std::to_string(n) + " " +
                                std::to_string(threads) + " " + std::to_string(precision);
    CaseResultT r;
    std::string const line = this_process::firstLineOf(command);
    if (line.empty())
        return r;
    r.m_Ok = std::sscanf(line.c_str(), "%lf %lf %lf %zu %ld", &r.m_Seconds, &r.m_Fraction, &r.m_Shelf,
                         &r.m_Placed, &r.m_PeakKb) == 5;
    if (!r.m_Ok)
        std::fprintf(stderr, "case %zu/%zu: %s", n, threads, line.c_str());
    return r;
}

void printCase(char const* name, bool rectangles, std::size_t n, int precision, std::size_t all)
{
    for (std::size_t threads : {std::size_t(1), all})
    {
        CaseResultT const r = spawnCase(rectangles, n, threads, precision);
        if (!r.m_Ok)
        {
            std::printf("%-8s %8zu %6d %4zu  failed\n", name, n, precision, threads);
            continue;
        }
        std::printf("%-8s %8zu %6d %4zu %10.3f %8.4f %8.4f %8zu %10.1f\n", name, n, precision, threads,
                    r.m_Seconds, r.m_Fraction, r.m_Shelf, r.m_Placed,
                    static_cast<double>(r.m_PeakKb) / 1024.0);
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char** argv)
{
    // The heap as the engine runs with it.
    tgrx_core::setUpProcessHeap();
    if (argc >= 6 && std::strcmp(argv[1], "--case") == 0)
        return runCase(std::strcmp(argv[2], "rects") == 0, std::strtoul(argv[3], nullptr, 10),
                       std::strtoul(argv[4], nullptr, 10), std::atoi(argv[5]));
    bool const quick = argc >= 2 && std::strcmp(argv[1], "--quick") == 0;
    std::size_t const all = std::max(1u, std::thread::hardware_concurrency());
    std::printf("whole packs on the CPU device: unit box, margin %.3f, rotation step %d; filled = placed "
                "island area / box area; shelf = bounding boxes on shelves, scaled to fit; %s\n",
                kMargin, kRotationStep, this_process::heapSettings());
    std::printf("%-8s %8s %6s %4s %10s %8s %8s %8s %10s\n", "case", "islands", "prec", "thr", "first [s]",
                "filled", "shelf", "placed", "peak [MB]");
    printCase("islands", false, 10000, 2000, all);
    printCase("rects", true, 10000, 500, all);
    if (quick)
        return 0;
    printCase("islands", false, 100000, 1000, all);
    printCase("rects", true, 50000, 500, all);
    printCase("islands", false, 1000, 2000, all);
    return 0;
}
