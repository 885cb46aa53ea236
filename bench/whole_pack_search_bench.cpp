// The searches of the whole pack: pack tasks of generated islands (mixed
// concave shapes: L, ring, star, strip; rotation step 90, pixel margin 2 of
// a 1024 texture) run through the pack manager on the CPU device, at one
// thread and at all threads. Every final layout is checked (overlaps with
// each other and with static islands, islands outside every box, pixel
// margin, congruence at one scale).
//
// Scale search (the adaptive search, no heuristic time):
//   one_box     one unit box with the pixel margin;
//   two_boxes   two unit boxes;
//   statics     static islands in the unit box (a square in the middle and
//               a band along the top, 0.2 of its area).
// For each: the work items until the search converged, the time of that,
// the filled fraction of the free area (placed island area / box area less
// the static islands), and the filled fraction of the best layout found so
// far over time. Then the standard policy on the same stage (the first
// layout, shrunk to the box), for comparison.
//
// Heuristic search (1 and 5 s by default; --long adds 20 s), the filled
// fraction over time from the real-time result handler:
//   mixed_scales  one cluster in the unit box with heuristic_allow_mixed_scales:
//                 the generated islands and a few strips almost as wide as
//                 the box, which hold the common scale down until they shrink;
//   two_clusters  two texel-density clusters of generated islands sharing
//                 two unit boxes: the population search, then its heuristic.
//
//   whole_pack_search_bench [--long] [--scale-only | --heuristic-only] [--precision P]
//                           [--threads T]... [--case NAME]... [--trace] [island counts...]
//   default island counts: 100 1000 (scale search), 100 300 (heuristic search);
//   --precision: the raster precision of the pack (default: the pack's own);
//   --threads: packer threads, repeatable (default 1 and all); --case: only
//   the named cases (one_box, two_boxes, statics, mixed_scales, two_clusters);
//   --trace: each attempt of the scale search (scale, code, placed and used area).
//
// The population search stores no layout before its heuristic phase (after
// two cycles of its operations); a run whose time ends before that stores
// the best entity of the population once, at the end.

#include "bench/fill_recorder.hpp"
#include "bench/this_process.hpp"
#include "foundation/huge_pages.hpp"
#include "pack/adaptive_scale/policy.hpp"
#include "pack/pack_run_config.hpp"
#include "pack/stage_params.hpp"
#include "tests/placement/generated_islands.hpp"
#include "tests/placement/layout_check.hpp"
#include "tests/placement/placement_fixtures.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace tgrx_core;
using placement_fixtures::PackRigT;
using placement_fixtures::stageOf;

// --trace: every attempt of the scale search as its result comes.
bool g_Trace = false;

constexpr int kPixelMargin = 2;
constexpr int kTexSize = 1024;
constexpr double kMarginUv = static_cast<double>(kPixelMargin) / kTexSize;
constexpr int kRotationStep = 90;
// Summed island area before packing (UV^2) per unit box.
constexpr double kAreaPerBox = 0.5;

double secondsSince(SteadyTimeT start)
{
    return std::chrono::duration<double>(SteadyClockT::now() - start).count();
}

PyWrapperT<StageParamsT> stageParams()
{
    auto params = std::make_shared<StageParamsT>();
    params->setRotationEnable(true);
    params->setRotationStep(kRotationStep);
    params->setPixelMargin(kPixelMargin);
    params->setPixelMarginTexSize(kTexSize);
    return params;
}

struct LayoutFiguresT
{
    bool m_Ok = false;
    double m_Filled = 0.0;
    std::size_t m_Placed = 0;
    std::size_t m_NonPacked = 0;
    layout_check::LayoutReportT m_Report;
};

// The task's final layout against the free area, checked.
LayoutFiguresT finalLayout(PackTaskT const& task, std::vector<BoxT> const& boxes, double freeArea,
                           IslandSetT const* statics)
{
    LayoutFiguresT figures;
    auto const result = task.getResult();
    if (!result || !result->getIslands() || result->getRetCode() != SUCCESS)
        return figures;
    figures.m_Ok = true;
    figures.m_Placed = result->getIslands()->size();
    figures.m_NonPacked = result->getNonPackedIslands() ? result->getNonPackedIslands()->size() : 0;
    figures.m_Report = layout_check::checkLayout(
        *result->getIslands(), layout_check::CheckOptionsT().margin(kMarginUv).boxes(boxes).fixed(statics));
    figures.m_Filled = figures.m_Report.m_Area / freeArea;
    return figures;
}

std::string checks(LayoutFiguresT const& figures)
{
    layout_check::LayoutReportT const& r = figures.m_Report;
    char text[96];
    std::snprintf(text, sizeof text, "%zu/%zu/%zu/%zu", r.m_Overlaps, r.m_Outside, r.m_MarginViolations,
                  r.m_NotCongruent);
    return text;
}

// ---- scale search ------------------------------------------------------------------

// What the recording search saw; it outlives the policy, which its
// successor replaces on convergence.
struct SearchRecordT
{
    struct PointT
    {
        double m_Seconds;
        std::uint32_t m_Items;
        double m_Filled;
    };
    std::vector<PointT> m_Points;
    double m_ConvergedSeconds = -1.0;
    std::uint32_t m_ConvergedItems = 0;
};

// The adaptive search, recording when its best layout improved and when it
// converged.
class RecordingSearchT : public adaptive_scale::PolicyT
{
public:
    RecordingSearchT(PackTaskT& task, double freeArea, SearchRecordT& record)
        : adaptive_scale::PolicyT(task), m_FreeArea(freeArea), m_Record(record)
    {
    }

    void onSubtaskResult(SubtaskWorkItemT& item) override
    {
        if (g_Trace)
        {
            PackResultT const& r = item.getResult();
            std::printf("  attempt %.2f s  scale %.5f  code %d  placed area %.5f  used area %.5f  islands %zu\n",
                        secondsSince(getStartTime()), item.getBaseConditions().m_ScaleX,
                        static_cast<int>(r.getRetCode()), r.getPlacedArea(), r.getUsedArea(),
                        r.getIslands() ? r.getIslands()->size() : 0);
        }
        try
        {
            adaptive_scale::PolicyT::onSubtaskResult(item);
        }
        catch (ChangePolicyExceptionT&)
        {
            // This policy was moved into its successor: the best is gone.
            m_Record.m_ConvergedSeconds = secondsSince(getStartTime());
            m_Record.m_ConvergedItems = getCreatedCount();
            throw;
        }
        record();
    }

private:
    void record()
    {
        adaptive_scale::SubtaskT const* best = getBestSubtask();
        if (best == nullptr || best == m_pLastBest)
            return;
        m_pLastBest = best;
        PackResultT const result = best->getResult();
        double const area = result.getIslands() ? result.getIslands()->getArea() : 0.0;
        m_Record.m_Points.push_back({secondsSince(getStartTime()), getCreatedCount(), area / m_FreeArea});
    }

    double m_FreeArea;
    SearchRecordT& m_Record;
    adaptive_scale::SubtaskT const* m_pLastBest = nullptr;
};

// A host that, as the task asks for the pack manager (its configuration is
// set and its own policy started by then), gives the task the policy of
// the bench.
class PolicyHostT : public pack_fixtures::TestHostT
{
public:
    using MakePolicyT = std::function<std::unique_ptr<tgrx_core::PolicyT>(PackTaskT&)>;

    explicit PolicyHostT(PackRigT& rig) : TestHostT(&rig.manager(), &rig.owner().m_Cancelled) {}

    void runTask(std::shared_ptr<PackTaskT> const& task, MakePolicyT makePolicy)
    {
        m_pTask = task.get();
        m_MakePolicy = std::move(makePolicy);
        TestHostT::runTask(task, PackRunConfigT());
        m_pTask = nullptr;
    }

    PackManagerInterfaceT& getPackManager() override
    {
        if (m_pTask != nullptr && m_MakePolicy)
        {
            m_pTask->startPolicy(m_MakePolicy(*m_pTask));
            m_MakePolicy = nullptr;
        }
        return TestHostT::getPackManager();
    }

private:
    PackTaskT* m_pTask = nullptr;
    MakePolicyT m_MakePolicy;
};

enum class ScaleCaseT
{
    OneBox,
    TwoBoxes,
    Statics,
};

char const* caseName(ScaleCaseT kind)
{
    switch (kind)
    {
    case ScaleCaseT::OneBox:
        return "one_box";
    case ScaleCaseT::TwoBoxes:
        return "two_boxes";
    case ScaleCaseT::Statics:
        return "statics";
    }
    return "";
}

// The pack parameters of every case: the default, or the given precision.
PackParamsT packParams(int precision)
{
    PackParamsT params;
    if (precision > 0)
        params.setPrecision(precision);
    return params;
}

void runScaleCase(ScaleCaseT kind, std::size_t n, std::size_t threads, int precision)
{
    std::vector<BoxT> boxes = {BoxT(0, 0, 1, 1)};
    if (kind == ScaleCaseT::TwoBoxes)
        boxes.push_back(BoxT(2, 0, 3, 1));
    generated_islands::GeneratedIslandsT source(n, kAreaPerBox * static_cast<double>(boxes.size()));
    island_fixtures::HostIslandsT host;
    IslandSetHandleT statics;
    double freeArea = static_cast<double>(boxes.size());
    if (kind == ScaleCaseT::Statics)
    {
        statics = IslandSetT::create({host.island({island_fixtures::rect(0.35f, 0.35f, 0.65f, 0.65f)}),
                                      host.island({island_fixtures::rect(0.0f, 0.89f, 1.0f, 1.0f)})});
        freeArea -= statics->getArea();
    }
    PackParamsT const params = packParams(precision);

    PackRigT rig(threads);
    PolicyHostT taskHost(rig);
    SearchRecordT record;
    for (bool adaptive : {true, false})
    {
        auto stage = stageOf({source.islands()}, boxes, stageParams());
        stage->setStaticIslands(statics);
        auto task = std::make_shared<PackTaskT>(1, params);
        task->addStage(*stage);
        SteadyTimeT const start = SteadyClockT::now();
        taskHost.runTask(task,
                         [&](PackTaskT& running) -> std::unique_ptr<tgrx_core::PolicyT>
                         {
                             if (!adaptive)
                                 return std::make_unique<StdPolicyT>(running);
                             return std::make_unique<RecordingSearchT>(running, freeArea, record);
                         });
        double const seconds = secondsSince(start);
        LayoutFiguresT const figures = finalLayout(*task, boxes, freeArea, statics.get());
        if (!figures.m_Ok)
        {
            std::printf("%-10s %6zu %4zu %-9s failed %d\n", caseName(kind), n, threads,
                        adaptive ? "adaptive" : "standard",
                        static_cast<int>(placement_fixtures::resultCode(*task)));
            continue;
        }
        // The success that made the search converge went to the successor
        // unrecorded: the final layout is its layout.
        if (adaptive && (record.m_Points.empty() || record.m_Points.back().m_Filled != figures.m_Filled))
            record.m_Points.push_back({record.m_ConvergedSeconds, record.m_ConvergedItems, figures.m_Filled});
        std::uint32_t const items = adaptive ? record.m_ConvergedItems : task->getPolicy()->getCreatedCount();
        double const converged = adaptive ? record.m_ConvergedSeconds : seconds;
        std::printf("%-10s %6zu %4zu %-9s %6u %9.2f %9.2f %7.4f %8.4f %6zu %12s %6.2f\n", caseName(kind), n,
                    threads, adaptive ? "adaptive" : "standard", items, converged, seconds, figures.m_Filled,
                    figures.m_Report.m_MaxScale, figures.m_Placed, checks(figures).c_str(),
                    figures.m_Report.m_MinGap / kMarginUv);
    }
    std::printf("%-10s %6zu %4zu   best so far [s items fill]:", caseName(kind), n, threads);
    for (SearchRecordT::PointT const& p : record.m_Points)
        std::printf(" %.2f %u %.4f;", p.m_Seconds, p.m_Items, p.m_Filled);
    std::printf("\n");
}

// ---- heuristic search -------------------------------------------------------------------

enum class HeuristicCaseT
{
    MixedScales,
    TwoClusters,
};

void runHeuristicCase(HeuristicCaseT kind, std::size_t n, std::size_t threads, int seconds, int precision)
{
    bool const mixed = kind == HeuristicCaseT::MixedScales;
    std::vector<BoxT> const boxes =
        mixed ? std::vector<BoxT>{BoxT(0, 0, 1, 1)} : std::vector<BoxT>{BoxT(0, 0, 1, 1), BoxT(2, 0, 3, 1)};
    double const targetArea = static_cast<double>(boxes.size());
    generated_islands::GeneratedIslandsT first(mixed ? n : n / 2, kAreaPerBox * (mixed ? 1.0 : 1.2), 12345u);
    generated_islands::GeneratedIslandsT second(mixed ? 0 : n - n / 2, kAreaPerBox * 0.8, 777u);
    island_fixtures::HostIslandsT host;

    auto task = std::make_shared<PackTaskT>(1, packParams(precision));
    if (mixed)
    {
        IslandSetHandleT const islands = first.islands();
        for (int i = 0; i < 3; ++i)
        {
            float const y = 10.0f + static_cast<float>(i);
            islands->append(host.island({island_fixtures::rect(0.0f, y, 0.9f, y + 0.04f)}));
        }
        task->addStage(*stageOf({islands}, boxes, stageParams()));
    }
    else
    {
        task->addStage(*pack_fixtures::PackStagesT::stage(
            {first.islands()}, pack_fixtures::PackStagesT::target(boxes), 0, stageParams()));
        task->addStage(*pack_fixtures::PackStagesT::stage(
            {second.islands()}, pack_fixtures::PackStagesT::target(boxes), 1, stageParams()));
    }

    bench::FillRecorderT recorder(targetArea);
    PackRunConfigT config;
    config.setHeuristicSearchTime(seconds);
    config.setHeuristicAllowMixedScales(mixed);
    config.setRealtimeSolution(true);
    config.setResultHandler(std::make_shared<int>(1), nullptr);

    PackRigT rig(threads);
    recorder.start();
    rig.host().runTask(task, config);
    std::vector<bench::FillSampleT> const samples = recorder.samples();
    auto const result = task->getResult();
    std::string verdict = "failed";
    if (result && result->getIslands() && result->getRetCode() == SUCCESS)
    {
        // Mixed scales: shrunk islands are congruent at their own scale; the
        // check counts overlaps, boxes and the margin.
        layout_check::LayoutReportT const report = layout_check::checkLayout(
            *result->getIslands(), layout_check::CheckOptionsT().margin(kMarginUv).boxes(boxes));
        char text[64];
        std::snprintf(text, sizeof text, "%zu/%zu/%zu", report.m_Overlaps, report.m_Outside,
                      report.m_MarginViolations);
        verdict = text;
    }
    std::printf("%-13s %6zu %4zu %4d %7zu %8.2f %7.4f", mixed ? "mixed_scales" : "two_clusters", n, threads,
                seconds, samples.size(), samples.empty() ? -1.0 : samples.front().m_Seconds,
                samples.empty() ? 0.0 : samples.front().m_Filled);
    for (double part : {0.1, 0.25, 0.5})
        std::printf(" %7.4f", recorder.filledAt(part * seconds));
    // The layout stored last may come just after the limit.
    std::printf(" %7.4f", recorder.filledAt(INFINITY));
    std::printf(" %7u %10s\n", task->getPolicy() ? task->getPolicy()->getCreatedCount() : 0u,
                verdict.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    // The heap as the engine runs with it.
    tgrx_core::setUpProcessHeap();
    bool longRuns = false;
    bool scale = true;
    bool heuristic = true;
    int precision = 0;
    std::vector<std::size_t> threadCounts;
    std::vector<std::string> cases;
    std::vector<std::size_t> counts;
    for (int i = 1; i < argc; ++i)
    {
        bool const hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--precision") == 0 && hasValue)
            precision = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--threads") == 0 && hasValue)
            threadCounts.push_back(std::strtoul(argv[++i], nullptr, 10));
        else if (std::strcmp(argv[i], "--case") == 0 && hasValue)
            cases.emplace_back(argv[++i]);
        else if (std::strcmp(argv[i], "--trace") == 0)
            g_Trace = true;
        else if (std::strcmp(argv[i], "--long") == 0)
            longRuns = true;
        else if (std::strcmp(argv[i], "--scale-only") == 0)
            heuristic = false;
        else if (std::strcmp(argv[i], "--heuristic-only") == 0)
            scale = false;
        else
            counts.push_back(std::strtoul(argv[i], nullptr, 10));
    }
    std::size_t const all = std::max(1u, std::thread::hardware_concurrency());
    if (threadCounts.empty())
        threadCounts = {1, all};
    auto const selected = [&](char const* name)
    { return cases.empty() || std::find(cases.begin(), cases.end(), name) != cases.end(); };

    if (scale)
    {
        std::printf("scale search: generated concave islands, summed area %.2f per box, pixel margin %d/%d, "
                    "rotation step %d; %s\n",
                    kAreaPerBox, kPixelMargin, kTexSize, kRotationStep, this_process::heapSettings());
        std::printf(
            "items: work items until converged (standard: all); fill: placed area / free area; "
            "checks: overlaps/outside/below margin/not congruent (exact face geometry); gap/m: smallest gap "
            "/ margin\n");
        std::printf("%-10s %6s %4s %-9s %6s %9s %9s %7s %8s %6s %12s %6s\n", "case", "isl", "thr", "policy",
                    "items", "conv [s]", "total [s]", "fill", "scale", "placed", "checks", "gap/m");
        for (std::size_t n : counts.empty() ? std::vector<std::size_t>{100, 1000} : counts)
        {
            for (ScaleCaseT kind : {ScaleCaseT::OneBox, ScaleCaseT::TwoBoxes, ScaleCaseT::Statics})
            {
                if (!selected(caseName(kind)))
                    continue;
                for (std::size_t threads : threadCounts)
                    runScaleCase(kind, n, threads, precision);
            }
        }
    }
    if (heuristic)
    {
        std::vector<int> times = {1, 5};
        if (longRuns)
            times.push_back(20);
        std::printf(
            "\nheuristic search: fill = placed area / target area of the layouts the real-time handler "
            "got (best up to 10%%, 25%%, 50%% of the time, final); checks: overlaps/outside/margin\n");
        std::printf("%-13s %6s %4s %4s %7s %8s %7s %7s %7s %7s %7s %7s %10s\n", "case", "isl", "thr", "time",
                    "stored", "first[s]", "first", "@10%", "@25%", "@50%", "final", "items", "checks");
        for (std::size_t n : counts.empty() ? std::vector<std::size_t>{100, 300} : counts)
        {
            for (HeuristicCaseT kind : {HeuristicCaseT::MixedScales, HeuristicCaseT::TwoClusters})
            {
                if (!selected(kind == HeuristicCaseT::MixedScales ? "mixed_scales" : "two_clusters"))
                    continue;
                for (int seconds : times)
                {
                    for (std::size_t threads : threadCounts)
                        runHeuristicCase(kind, n, threads, seconds, precision);
                }
            }
        }
    }
    return 0;
}
