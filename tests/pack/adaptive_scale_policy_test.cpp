// The adaptive-scale search against the tests' pack manager, whose packer
// fabricates results from simple rules (an input up to a threshold packs,
// a larger one does not), so the sequence of inputs, the bounds and the end
// of the search are checked exactly, against a plain reference of the
// search beside it.

#include "pack_fixtures.hpp"

#include "pack/adaptive_scale/heuristic_policy.hpp"
#include "pack/adaptive_scale/policy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <vector>

using namespace tgrx_core;
using namespace pack_fixtures;
using adaptive_scale::ClusterSubtaskInputT;
using adaptive_scale::MaxMarginClusterPolicyDataT;
using adaptive_scale::MaxMarginClusterSubtaskInputT;
using adaptive_scale::PreScaleClusterPolicyDataT;
using adaptive_scale::PreScaleClusterSubtaskInputT;

namespace
{

// One work item as the packer saw it.
struct PackedT
{
    std::int32_t subtask;
    StageT const* stage;
    BasePackConditionsT base;
};

// Decides a work item's code from its base conditions.
using RuleT = std::function<TGRX_RETCODE(BasePackConditionsT const&)>;

RuleT scaleUpTo(double threshold)
{
    return [threshold](BasePackConditionsT const& base) { return base.m_ScaleX <= threshold ? SUCCESS : NO_SPACE; };
}

RuleT marginUpTo(double threshold)
{
    return [threshold](BasePackConditionsT const& base) { return base.m_Margin <= threshold ? SUCCESS : NO_SPACE; };
}

using ConvergedT = std::function<bool(double best, double failed)>;

// The search in plain numbers: the inputs it packs one after the other with
// one packer thread, for a rule "up to the threshold packs".
std::vector<double> referenceSearch(double start, double threshold, ConvergedT const& converged)
{
    std::vector<double> inputs;
    std::optional<double> best;
    std::optional<double> failed;
    double next = start;
    while (inputs.size() < 10000)
    {
        inputs.push_back(next);
        if (next <= threshold)
        {
            if (!best || next > *best)
                best = next;
        }
        else if ((!failed || next < *failed) && (!best || next > *best))
        {
            failed = next;
        }
        if (best && failed && converged(*best, *failed))
            break;
        if (best && failed)
            next = (*failed + *best) * 0.5;
        else if (best)
            next = *best * 1.1;
        else
            next = *failed / 1.1;
        if (next < 0.001)
            break;
    }
    return inputs;
}

class AdaptiveScaleFixture : public ::testing::Test
{
public:
    std::shared_ptr<PackTaskT> newTask() { return std::make_shared<PackTaskT>(5, PackParamsT()); }

    // A task of one stage of unit strips of the given heights in the boxes,
    // with a pixel margin (which asks for the scale search).
    std::shared_ptr<PackTaskT> stripsTask(std::vector<float> heights, std::vector<BoxT> boxes,
                                          TGRX_SCALE_MODE mode = TGRX_SCALE_MODE::MAX_SCALE)
    {
        auto params = std::make_shared<StageParamsT>();
        params->setPixelMargin(4);
        params->setScaleMode(mode);
        auto task = newTask();
        task->addStage(*PackStagesT::stage({m_Stages.strips(heights)}, PackStagesT::target(boxes), 0, params));
        return task;
    }

    // Packs by the rule, recording every item.
    void packBy(RuleT rule)
    {
        m_Manager.setPack([this, rule](PackTaskT&, SubtaskWorkItemT& item) { answer(item, rule); });
    }

    void answer(SubtaskWorkItemT& item, RuleT const& rule)
    {
        m_Packed.push_back({item.getSubtaskId(), &item.getStage(), item.getBaseConditions()});
        StageT const& stage = item.getStage();
        if (rule(item.getBaseConditions()) == SUCCESS)
            fabricate(item, SUCCESS, stage.getInputIslandSet()->clone(), stage.getArea());
        else
            fabricate(item, NO_SPACE, IslandSetHandleT(), 0.0);
    }

    // Replaces the computed start of the task's cluster before it is first
    // asked for work.
    void startAt(double start, TGRX_SCALE_MODE mode = TGRX_SCALE_MODE::MAX_SCALE)
    {
        m_Manager.setBeforeFirstRequest([start, mode](PackTaskT& task) {
            TexelDensityClusterT& cluster = task.getClusters()[0];
            if (mode == TGRX_SCALE_MODE::MAX_SCALE)
                cluster.setPolicyData(std::make_unique<PreScaleClusterPolicyDataT>(cluster, start, 2.0 * start));
            else
                cluster.setPolicyData(std::make_unique<MaxMarginClusterPolicyDataT>(cluster, start, 2.0 * start));
        });
    }

    std::vector<double> packedScales() const
    {
        std::vector<double> scales;
        for (PackedT const& p : m_Packed)
            scales.push_back(p.base.m_ScaleX);
        return scales;
    }

    // After converging, the search's heuristic continuation holds its state.
    static adaptive_scale::GenericPolicyT& policyOf(PackTaskT const& task)
    {
        return dynamic_cast<adaptive_scale::GenericPolicyT&>(*task.getPolicy());
    }

    PackStagesT m_Stages;
    std::vector<PackedT> m_Packed;
    TestPackManagerT m_Manager;
    TestHostT m_Host{&m_Manager};
};

ConvergedT areaRule(double area)
{
    return [area](double best, double failed) { return (failed * failed - best * best) * area < 0.01; };
}

} // namespace

// A task that needs a scale search packs with fail-on-no-space under the
// adaptive-scale policy, which hands over to the heuristic continuation when
// it converged.
TEST_F(AdaptiveScaleFixture, ScaleSearchTasksGetTheAdaptivePolicy)
{
    bool searching = false;
    m_Manager.setBeforeFirstRequest(
        [&](PackTaskT& task) { searching = dynamic_cast<adaptive_scale::PolicyT*>(task.getPolicy()) != nullptr; });
    packBy(scaleUpTo(0.9));
    auto const task = stripsTask({1.0f}, {BoxT(0, 0, 1, 1)});
    m_Host.runTask(task, PackRunConfigT());
    EXPECT_TRUE(searching);
    EXPECT_NE(dynamic_cast<adaptive_scale::HeuristicPolicyT*>(task->getPolicy()), nullptr);
    EXPECT_EQ(task->getFailOnNoSpace(), std::optional<bool>(true));
    EXPECT_EQ(task->getResult()->getRetCode(), SUCCESS);
    EXPECT_TRUE(task->getSubtasks().empty());
}

// Growth by 1.1 after a success, shrinking by 1.1 after a failure, then the
// middle of the interval until it is narrow enough.
TEST_F(AdaptiveScaleFixture, PreScaleSearchSequence)
{
    struct CaseT
    {
        double start, threshold;
        std::vector<double> first; // the first inputs packed
    } const cases[] = {
        {0.5, 0.54, {0.5, 0.55, 0.525}},
        {0.5, 0.46, {0.5, 0.45454545454545453, 0.4772727272727273}},
        {0.3, 0.95, {0.3, 0.33, 0.363}},
    };
    for (auto const& c : cases)
    {
        m_Packed.clear();
        packBy(scaleUpTo(c.threshold));
        startAt(c.start);
        auto const task = stripsTask({1.0f, 1.0f}, {BoxT(0, 0, 2, 2)});
        m_Host.runTask(task, PackRunConfigT());

        std::vector<double> const scales = packedScales();
        ASSERT_GE(scales.size(), c.first.size());
        for (std::size_t i = 0; i < c.first.size(); ++i)
            EXPECT_DOUBLE_EQ(scales[i], c.first[i]) << c.start << " -> " << c.threshold << " step " << i;
        EXPECT_EQ(scales, referenceSearch(c.start, c.threshold, areaRule(2.0))) << c.threshold;

        // It ends with the best subtask's result: the largest input that packed.
        adaptive_scale::GenericPolicyT const& policy = policyOf(*task);
        ASSERT_NE(policy.getBestSubtask(), nullptr);
        double const best = std::get<PreScaleClusterSubtaskInputT>(policy.getBestSubtask()->getInputs()[0]).getValue();
        double const failed = std::get<PreScaleClusterSubtaskInputT>((*policy.getFailedInputs())[0]).getValue();
        EXPECT_LE(best, c.threshold);
        EXPECT_GT(failed, c.threshold);
        EXPECT_LT((failed * failed - best * best) * 2.0, 0.01);
        EXPECT_EQ(task->getResult()->getRetCode(), SUCCESS);
        EXPECT_EQ(task->getResult()->getIslands()->size(), 2u);
        EXPECT_EQ(policy.getCreatedCount(), scales.size());
    }
}

// A packer that reports as the placement engine does (placed islands at
// their scale, the ones left out unscaled, the layouts' used area) lets the
// search estimate the largest pre-scale: it converges in fewer packs than
// the plain steps, and within half the converged span.
TEST_F(AdaptiveScaleFixture, EstimatesSteerThePreScaleSearch)
{
    double const boxArea = 16.0;
    struct CaseT
    {
        double start, threshold;
        // Of the fourth strip, the part a failure leaves out: a whole strip
        // makes a low estimate, a sliver a high one, which fails again and
        // again unless the search sees the series of its steps.
        float leftOut;
    } const cases[] = {{1.0, 0.93, 1.0f}, {1.0, 0.71, 1.0f}, {0.8, 0.97, 1.0f},
                       {0.9, 0.5, 1.0f},  {1.0, 0.93, 0.02f}, {1.2, 0.61, 0.05f}};
    for (auto const& c : cases)
    {
        m_Packed.clear();
        m_Manager.setPack(
            [this, c, boxArea](PackTaskT&, SubtaskWorkItemT& item)
            {
                double const s = item.getBaseConditions().m_ScaleX;
                m_Packed.push_back({item.getSubtaskId(), &item.getStage(), item.getBaseConditions()});
                float const h = static_cast<float>(s * s);
                if (s <= c.threshold)
                {
                    fabricate(item, SUCCESS, m_Stages.strips({h, h, h, h}),
                              boxArea * (s / c.threshold) * (s / c.threshold));
                    return;
                }
                std::vector<float> placed = {h, h, h};
                if (c.leftOut < 1.0f)
                    placed.push_back(h * (1.0f - c.leftOut));
                fabricate(item, NO_SPACE, m_Stages.strips(placed), boxArea);
                item.getResult().setNonPackedIslands(m_Stages.strips({c.leftOut}));
            });
        startAt(c.start);
        auto const task = stripsTask({1.0f, 1.0f, 1.0f, 1.0f}, {BoxT(0, 0, 4, 4)});
        m_Host.runTask(task, PackRunConfigT());

        adaptive_scale::GenericPolicyT const& policy = policyOf(*task);
        ASSERT_NE(policy.getBestSubtask(), nullptr) << c.threshold;
        double const best = std::get<PreScaleClusterSubtaskInputT>(policy.getBestSubtask()->getInputs()[0]).getValue();
        double const failed = std::get<PreScaleClusterSubtaskInputT>((*policy.getFailedInputs())[0]).getValue();
        EXPECT_LE(best, c.threshold);
        EXPECT_GT(failed, c.threshold);
        EXPECT_LT((failed * failed - best * best) * 4.0, 0.005) << c.threshold;
        EXPECT_LT(m_Packed.size(), referenceSearch(c.start, c.threshold, areaRule(4.0)).size())
            << c.threshold << " " << c.leftOut;
        EXPECT_EQ(task->getResult()->getRetCode(), SUCCESS);
    }
}

TEST_F(AdaptiveScaleFixture, MarginSearchConvergesOnThePerimeter)
{
    packBy(marginUpTo(0.03));
    startAt(0.01, TGRX_SCALE_MODE::FIXED_SCALE_MAX_MARGIN);
    auto const task = stripsTask({1.0f}, {BoxT(0, 0, 2, 2)}, TGRX_SCALE_MODE::FIXED_SCALE_MAX_MARGIN);
    m_Host.runTask(task, PackRunConfigT());

    std::vector<double> margins;
    for (PackedT const& p : m_Packed)
    {
        margins.push_back(p.base.m_Margin);
        EXPECT_EQ(p.base.m_ScaleX, 1.0);
    }
    // Perimeter 4: converged once 2 x (failed - best) / 4 < 0.01.
    EXPECT_EQ(margins, referenceSearch(0.01, 0.03, [](double b, double f) { return 2.0 * (f - b) / 4.0 < 0.01; }));
    EXPECT_EQ(task->getResult()->getRetCode(), SUCCESS);
}

// Nothing to search: one pass of every stage, which counts as a success
// whatever it packed.
TEST_F(AdaptiveScaleFixture, FixedScaleTakesOnePass)
{
    for (TGRX_RETCODE code : {SUCCESS, NO_SPACE})
    {
        m_Packed.clear();
        packBy([code](BasePackConditionsT const&) { return code; });
        auto const task = stripsTask({1.0f}, {BoxT(0, 0, 1, 1)}, TGRX_SCALE_MODE::FIXED_SCALE);
        task->addStage(*PackStagesT::stage({m_Stages.strips({1.0f})}, PackStagesT::target({BoxT(0.5, 0, 1.5, 1)}),
                                           0, task->getStages().front().getParams()));
        m_Host.runTask(task, PackRunConfigT());
        ASSERT_EQ(m_Packed.size(), 2u) << code;
        EXPECT_EQ(m_Packed[0].subtask, 0);
        EXPECT_EQ(m_Packed[1].subtask, 0);
        EXPECT_EQ(m_Packed[0].base, (BasePackConditionsT{0.00390625, 1.0, 1.0, 0.1}));
        EXPECT_EQ(task->getResult()->getRetCode(), code);
    }
}

// Islands that fit at no input down to 0.001: NO_SPACE with every island of
// the cluster not packed; no item is made for an input below 0.001.
TEST_F(AdaptiveScaleFixture, NothingFitsDownToTheSmallestInput)
{
    packBy([](BasePackConditionsT const&) { return NO_SPACE; });
    startAt(0.5);
    auto const task = stripsTask({1.0f, 0.5f}, {BoxT(0, 0, 1, 1), BoxT(2, 0, 3, 1)});
    m_Host.runTask(task, PackRunConfigT());

    std::vector<double> const scales = packedScales();
    EXPECT_EQ(scales, referenceSearch(0.5, 0.0, areaRule(1.5)));
    EXPECT_GE(scales.back(), 0.001);
    EXPECT_LT(scales.back() / 1.1, 0.001);
    PackResultT const& result = *task->getResult();
    EXPECT_EQ(result.getRetCode(), NO_SPACE);
    ASSERT_TRUE(result.getNonPackedIslands());
    EXPECT_EQ(result.getNonPackedIslands()->size(), 2u);
    EXPECT_TRUE(result.getIslands() && result.getIslands()->empty());
}

// Islands whose margins alone need more room than the box holds at any
// scale (a margin of 1 UV: however small the islands get, each grown by
// half of it covers a disk of diameter 1, and the unit box grown by half
// the margin on every side holds an area of 4): NO_SPACE with every island
// not packed, and no pack tried. Five such disks (3.93) may fit: the search
// runs.
TEST_F(AdaptiveScaleFixture, IslandsWhoseMarginsAloneOverfillTheBoxAreRefusedUnpacked)
{
    for (std::size_t const count : {6u, 5u})
    {
        SCOPED_TRACE(count);
        m_Packed.clear();
        packBy([](BasePackConditionsT const&) { return NO_SPACE; });
        auto params = std::make_shared<StageParamsT>();
        params->setPixelMargin(64);
        params->setPixelMarginTexSize(64);
        auto const task = newTask();
        task->addStage(*PackStagesT::stage({m_Stages.strips(std::vector<float>(count, 0.5f))},
                                           PackStagesT::target({BoxT(0, 0, 1, 1)}), 0, params));
        m_Host.runTask(task, PackRunConfigT());
        PackResultT const& result = *task->getResult();
        EXPECT_EQ(result.getRetCode(), NO_SPACE);
        ASSERT_TRUE(result.getNonPackedIslands());
        EXPECT_EQ(result.getNonPackedIslands()->size(), count);
        EXPECT_EQ(m_Packed.empty(), count == 6);
    }
}

// Two packer threads at the start: the second request, while subtask 0 is
// out, makes subtask 1 with the same inputs. A result that does not tighten
// a bound changes nothing.
TEST_F(AdaptiveScaleFixture, ConcurrentSubtasksOnlyTightenTheBounds)
{
    RuleT const rule = scaleUpTo(0.54);
    std::size_t calls = 0;
    std::vector<double> secondScales;
    m_Manager.setPack([&](PackTaskT& task, SubtaskWorkItemT& item) {
        if (calls++ < 2)
        {
            // Another thread asks while this item is out: a new subtask with
            // the same bounds. Its result arrives first.
            std::unique_ptr<SubtaskWorkItemT> second = task.getNextSubtask();
            ASSERT_TRUE(second);
            EXPECT_EQ(second->getSubtaskId(), item.getSubtaskId() + 1);
            secondScales.push_back(second->getBaseConditions().m_ScaleX);
            answer(*second, rule);
            second->deliverResult();
        }
        answer(item, rule);
    });
    startAt(0.5);
    auto const task = stripsTask({1.0f}, {BoxT(0, 0, 2, 2)});
    m_Host.runTask(task, PackRunConfigT());

    // Subtasks 0 and 1 both pack 0.5 (the second success is no better);
    // subtasks 2 and 3 both 0.55 (the second failure is no smaller); then
    // the search goes on from 0.5 and 0.55 alone.
    EXPECT_EQ(secondScales, (std::vector<double>{0.5, 0.5 * 1.1}));
    std::vector<double> scales = packedScales();
    ASSERT_GE(scales.size(), 5u);
    EXPECT_DOUBLE_EQ(scales[4], 0.525);
    std::vector<double> expected = referenceSearch(0.5, 0.54, areaRule(1.0));
    expected.insert(expected.begin() + 1, 0.5);
    expected.insert(expected.begin() + 3, 0.5 * 1.1);
    EXPECT_EQ(scales, expected);
    EXPECT_EQ(task->getResult()->getRetCode(), SUCCESS);
}

// A stage that ends with NO_SPACE ends its subtask at once; the results of
// the subtask's other stages then arrive for a subtask no longer registered
// and are ignored.
TEST_F(AdaptiveScaleFixture, LateResultsOfAnEndedSubtaskAreIgnored)
{
    auto task = stripsTask({1.0f}, {BoxT(0, 0, 1, 1)});
    auto const params = task->getStages().front().getParams();
    task->addStage(*PackStagesT::stage({m_Stages.strips({0.5f})}, PackStagesT::target({BoxT(3, 0, 4, 1)}), 0, params));

    std::unique_ptr<SubtaskWorkItemT> late;
    bool heldBack = false;
    m_Manager.setPack([&](PackTaskT& task, SubtaskWorkItemT& item) {
        if (late)
        {
            late->deliverResult();
            late.reset();
        }
        if (m_Packed.empty())
        {
            // Both stages of subtask 0 are out at once.
            late = task.getNextSubtask();
            ASSERT_TRUE(late);
            EXPECT_EQ(late->getSubtaskId(), 0);
            answer(*late, [](BasePackConditionsT const&) { return SUCCESS; });
            heldBack = task.getSubtasks().at(0).nextWorkItem() == nullptr;
            answer(item, [](BasePackConditionsT const&) { return NO_SPACE; });
            return;
        }
        answer(item, scaleUpTo(0.3));
    });
    startAt(0.5);
    m_Host.runTask(task, PackRunConfigT());
    EXPECT_TRUE(heldBack);
    EXPECT_EQ(task->getResult()->getRetCode(), SUCCESS);
    ASSERT_GE(m_Packed.size(), 3u);
    // After 0.5 failed the search shrinks, the late success changing nothing.
    EXPECT_DOUBLE_EQ(m_Packed[2].base.m_ScaleX, 0.5 / 1.1);
    EXPECT_EQ(policyOf(*task).getResultCount(), m_Packed.size());
}

// A stage waits for the stage it depends on; a NO_SPACE there decides the
// subtask without packing the dependent stage.
TEST_F(AdaptiveScaleFixture, DependentStageOfAFailedSubtaskIsNeverPacked)
{
    auto task = stripsTask({1.0f}, {BoxT(0, 0, 1, 1)});
    auto const params = task->getStages().front().getParams();
    task->addStage(
        *PackStagesT::stage({m_Stages.strips({0.5f})}, PackStagesT::target({BoxT(0.5, 0, 1.5, 1)}), 0, params));
    packBy(scaleUpTo(0.55));
    startAt(0.6);
    m_Host.runTask(task, PackRunConfigT());

    StageT const* const first = &task->getStages().front();
    StageT const* const second = &task->getStages().back();
    ASSERT_GE(m_Packed.size(), 3u);
    // 0.6 fails at the first stage: subtask 0 ends there.
    EXPECT_EQ(m_Packed[0].stage, first);
    EXPECT_EQ(m_Packed[1].stage, first);
    EXPECT_EQ(m_Packed[1].subtask, 1);
    // 0.6 / 1.1 packs both stages, the second after the first.
    EXPECT_EQ(m_Packed[2].stage, second);
    EXPECT_EQ(m_Packed[2].subtask, 1);
    EXPECT_EQ(task->getResult()->getIslands()->size(), 2u);
}

// Results of work items made by an earlier generation of the policy still
// count for the search.
TEST_F(AdaptiveScaleFixture, StaleResultsAreAccepted)
{
    RuleT const rule = scaleUpTo(0.54);
    m_Manager.setPack([&](PackTaskT& task, SubtaskWorkItemT& item) {
        task.getPolicy()->bumpGeneration();
        answer(item, rule);
    });
    startAt(0.5);
    auto const task = stripsTask({1.0f}, {BoxT(0, 0, 2, 2)});
    m_Host.runTask(task, PackRunConfigT());
    EXPECT_EQ(packedScales(), referenceSearch(0.5, 0.54, areaRule(1.0)));
    EXPECT_EQ(policyOf(*task).getResultCount(), m_Packed.size());
}

namespace
{

// Cluster data whose interval never counts as narrow enough.
class NeverConvergedT : public PreScaleClusterPolicyDataT
{
public:
    using PreScaleClusterPolicyDataT::PreScaleClusterPolicyDataT;
    bool isConverged(ClusterSubtaskInputT const*, ClusterSubtaskInputT const*) const override { return false; }
};

} // namespace

// A search that can never converge still ends, with its best result: after
// a bounded number of bisections, or of growth steps when everything packs.
TEST_F(AdaptiveScaleFixture, SearchThatCannotConvergeStillEnds)
{
    struct CaseT
    {
        char const* what;
        double threshold;
        std::size_t growth, bisection;
    } const cases[] = {
        {"bisection", 0.54, 1, adaptive_scale::kMaxBisectionSteps},
        {"growth", 1e300, adaptive_scale::kMaxGrowthSteps, 0},
    };
    for (auto const& c : cases)
    {
        m_Packed.clear();
        // The search's counters as it hands out its last item; then the
        // heuristic continuation takes over.
        std::uint32_t growth = 0;
        std::uint32_t bisection = 0;
        RuleT const rule = scaleUpTo(c.threshold);
        m_Manager.setPack([&](PackTaskT& task, SubtaskWorkItemT& item) {
            auto const& search = dynamic_cast<adaptive_scale::PolicyT const&>(*task.getPolicy());
            growth = search.getGrowthSteps();
            bisection = search.getBisectionSteps();
            answer(item, rule);
        });
        m_Manager.setBeforeFirstRequest([](PackTaskT& task) {
            TexelDensityClusterT& cluster = task.getClusters()[0];
            cluster.setPolicyData(std::make_unique<NeverConvergedT>(cluster, 0.5, 1.0));
        });
        auto const task = stripsTask({1.0f}, {BoxT(0, 0, 1, 1)});
        m_Host.runTask(task, PackRunConfigT());
        EXPECT_EQ(growth, c.growth) << c.what;
        EXPECT_EQ(bisection, c.bisection) << c.what;
        // The start, then every step.
        EXPECT_EQ(m_Packed.size(), 1 + c.growth + c.bisection) << c.what;
        EXPECT_EQ(task->getResult()->getRetCode(), SUCCESS) << c.what;
    }
}

// With realtime_solution the converged result goes to the result handler;
// a task that already holds a better result keeps it.
TEST_F(AdaptiveScaleFixture, ConvergedResultIsStoredOnlyWhenBetter)
{
    RecordingHookT hook;
    PackRunConfigT config;
    config.setRealtimeSolution(true);
    config.setResultHandler(std::make_shared<int>(1), nullptr);
    packBy(scaleUpTo(0.54));
    startAt(0.5);
    auto const task = stripsTask({1.0f}, {BoxT(0, 0, 2, 2)});
    m_Host.runTask(task, config);
    auto const first = task->getResult();
    ASSERT_EQ(hook.calls().size(), 1u);
    EXPECT_EQ(hook.calls()[0].m_Result.get(), first.get());

    // A second run converges again on the same islands: no better result.
    m_Host.runTask(task, config);
    EXPECT_EQ(task->getResult(), first);
    EXPECT_EQ(hook.calls().size(), 1u);
}
