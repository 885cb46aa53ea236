// The heuristic continuation of the single-cluster scale search, run by a
// task against the tests' pack manager: the perturbations it packs are
// checked one by one against a plain model of the steps; better results
// replace the task's result; the time limits, the longest wait and
// cancellation end it; with mixed scales and a shelf packer, islands that
// limit the packing shrink and the others grow.

#include "pack_fixtures.hpp"
#include "shelf_packer.hpp"

#include "island/island_flags.hpp"
#include "pack/adaptive_scale/heuristic_policy.hpp"
#include "pack/adaptive_scale/policy.hpp"
#include "pack/pack_strategy_controller.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <optional>
#include <vector>

using namespace tgrx_core;
using namespace pack_fixtures;
using adaptive_scale::HeuristicPolicyT;
using adaptive_scale::HeuristicSingleValuePolicySubtaskDataT;

namespace
{

// One work item as the packer saw it.
struct PackedT
{
    BasePackConditionsT base;
    SubtaskSearchFlagsT flags;
    bool heuristicPolicy; // the task's policy was the heuristic one
    std::optional<std::uint32_t> stepIndex;
    TGRX_RETCODE code;
};

// Whether an item packs, from its base conditions and whether it is packed
// with the heuristic search's randomised placement.
using RuleT = std::function<bool(BasePackConditionsT const&, bool heuristic)>;

class HeuristicPolicyFixture : public ::testing::Test
{
public:
    // A task of one stage of unit strips of the given heights in an 8 x 8
    // box; a pixel margin asks for the scale search.
    std::shared_ptr<PackTaskT> stripsTask(std::vector<float> heights, TGRX_SCALE_MODE mode)
    {
        auto params = std::make_shared<StageParamsT>();
        params->setPixelMargin(4);
        params->setScaleMode(mode);
        auto task = std::make_shared<PackTaskT>(3, PackParamsT());
        task->addStage(*PackStagesT::stage({m_Stages.strips(heights)},
                                           PackStagesT::target({BoxT(0, 0, 8, 8)}), 0, params));
        return task;
    }

    // Packs by the rule: every island placed at the item's scale, or
    // NO_SPACE with nothing placed. after runs once the item is answered.
    void packBy(RuleT rule, std::function<void(PackTaskT&)> after = {})
    {
        m_Manager.setPack(
            [this, rule, after](PackTaskT& task, SubtaskWorkItemT& item)
            {
                PackedT packed{item.getBaseConditions(), item.getSearchFlags(),
                               dynamic_cast<HeuristicPolicyT*>(task.getPolicy()) != nullptr, std::nullopt,
                               NO_SPACE};
                if (item.getSubtaskId() >= 0)
                {
                    std::any const& input = task.getSubtasks().at(item.getSubtaskId()).getInput();
                    if (auto const* data = std::any_cast<HeuristicSingleValuePolicySubtaskDataT>(&input))
                        packed.stepIndex = data->m_StepIndex;
                }
                BasePackConditionsT const& base = item.getBaseConditions();
                if (rule(base, item.getSearchFlags().m_Heuristic))
                {
                    packed.code = SUCCESS;
                    IslandSetHandleT const placed = IslandSetT::create();
                    for (IslandHandleT const& island : *item.getStage().getInputIslandSet())
                        placed->append(
                            IslandT::create(island, Matrix3x3T::scaling(base.m_ScaleX, base.m_ScaleY)));
                    fabricate(item, SUCCESS, placed, m_UsedAreaOf ? m_UsedAreaOf(item.getSubtaskId()) : 1.0);
                }
                else
                {
                    fabricate(item, NO_SPACE, IslandSetHandleT(), 0.0);
                }
                m_Packed.push_back(packed);
                if (after)
                    after(task);
            });
    }

    // Replaces the computed bounds of the task's cluster before it is first
    // asked for work.
    void startAt(double start, TGRX_SCALE_MODE mode)
    {
        m_Manager.setBeforeFirstRequest(
            [start, mode](PackTaskT& task)
            {
                TexelDensityClusterT& cluster = task.getClusters()[0];
                if (mode == TGRX_SCALE_MODE::MAX_SCALE)
                    cluster.setPolicyData(std::make_unique<adaptive_scale::PreScaleClusterPolicyDataT>(
                        cluster, start, 2.0 * start));
                else
                    cluster.setPolicyData(std::make_unique<adaptive_scale::MaxMarginClusterPolicyDataT>(
                        cluster, start, 2.0 * start));
            });
    }

    std::size_t heuristicItems() const
    {
        return static_cast<std::size_t>(std::count_if(m_Packed.begin(), m_Packed.end(),
                                                      [](PackedT const& p) { return p.heuristicPolicy; }));
    }

    // Expires the policy's time limit once n items were packed under the
    // heuristic policy.
    std::function<void(PackTaskT&)> expireAfter(std::size_t n)
    {
        return [this, n](PackTaskT& task)
        {
            if (heuristicItems() == n)
                task.getPolicy()->getTimeoutDriver()->expire();
        };
    }

    static PackRunConfigT heuristicConfig(int searchTime, int maxWait = 0)
    {
        PackRunConfigT config;
        config.setHeuristicSearchTime(searchTime);
        config.setHeuristicMaxWaitTime(maxWait);
        config.setRealtimeSolution(true);
        config.setResultHandler(std::make_shared<int>(1), nullptr);
        return config;
    }

    PackStagesT m_Stages;
    std::vector<PackedT> m_Packed;
    // The used area of a subtask's stage results (default 1.0).
    std::function<double(std::int32_t subtaskId)> m_UsedAreaOf;
    TestPackManagerT m_Manager;
    TestHostT m_Host{&m_Manager};
};

// The steps as the continuation keeps them, by hand.
struct StepModelT
{
    double step[2] = {0.03, 0.01};
    int fails[2] = {0, 0};
    int successes[2] = {0, 0};

    void record(std::uint32_t k, bool success)
    {
        double const before = step[k];
        if (success)
        {
            fails[k] = 0;
            if (++successes[k] >= 2)
                step[k] *= 2.0;
        }
        else
        {
            successes[k] = 0;
            if (++fails[k] >= 3 && step[k] * 0.5 >= 0.0005)
                step[k] *= 0.5;
        }
        if (step[k] != before)
            fails[k] = successes[k] = 0;
    }
};

} // namespace

// With the heuristic search off the task ends at the takeover with the best
// subtask of the bisection; with it on, every perturbation starts from the
// last success and adds one of the two steps' island area, the steps adapt,
// and every better result replaces the task's result and goes to the
// handler. The randomised placement of heuristic items packs more here.
TEST_F(HeuristicPolicyFixture, PerturbationsFollowTheSteps)
{
    double const area = 2.0;
    RuleT const rule = [](BasePackConditionsT const& base, bool heuristic)
    { return base.m_ScaleX <= (heuristic ? 0.6 : 0.54); };

    for (int searchTime : {-1, 0})
    {
        m_Packed.clear();
        RecordingHookT hook;
        packBy(rule, expireAfter(60));
        startAt(0.5, TGRX_SCALE_MODE::MAX_SCALE);
        auto const task = stripsTask({1.0f, 1.0f}, TGRX_SCALE_MODE::MAX_SCALE);
        m_Host.runTask(task, heuristicConfig(searchTime));
        ASSERT_NE(dynamic_cast<HeuristicPolicyT*>(task->getPolicy()), nullptr);
        auto const& policy = dynamic_cast<HeuristicPolicyT const&>(*task->getPolicy());

        // The bisection's items, then (search on) the heuristic ones.
        auto const firstHeuristic = std::find_if(m_Packed.begin(), m_Packed.end(),
                                                 [](PackedT const& p) { return p.heuristicPolicy; });
        double current = 0.0;
        for (auto it = m_Packed.begin(); it != firstHeuristic; ++it)
        {
            EXPECT_FALSE(it->flags.m_Heuristic);
            if (it->code == SUCCESS)
                current = std::max(current, it->base.m_ScaleX);
        }
        ASSERT_GT(current, 0.5);
        if (searchTime < 0)
        {
            EXPECT_EQ(firstHeuristic, m_Packed.end());
            ASSERT_EQ(hook.calls().size(), 1u);
            EXPECT_DOUBLE_EQ(task->getResult()->getIslands()->getArea(), area * current * current);
            continue;
        }

        ASSERT_EQ(heuristicItems(), 60u);
        StepModelT model;
        std::size_t stored = 1;
        for (auto it = firstHeuristic; it != m_Packed.end(); ++it)
        {
            EXPECT_TRUE(it->flags.m_Heuristic && it->flags.m_HeuristicRun);
            ASSERT_TRUE(it->stepIndex.has_value());
            std::uint32_t const k = *it->stepIndex;
            EXPECT_DOUBLE_EQ(it->base.m_ScaleX, std::sqrt((current * current * area + model.step[k]) / area))
                << "item " << (it - firstHeuristic);
            bool const success = it->code == SUCCESS;
            model.record(k, success);
            if (success)
            {
                current = it->base.m_ScaleX;
                ++stored;
            }
        }
        EXPECT_GT(stored, 3u);
        auto const& data = dynamic_cast<adaptive_scale::HeuristicPreScaleClusterPolicyDataT const&>(
            adaptive_scale::clusterPolicyData(task->getClusters()[0]));
        EXPECT_EQ(data.steps()[0].m_Step, model.step[0]);
        EXPECT_EQ(data.steps()[1].m_Step, model.step[1]);
        EXPECT_EQ(std::get<adaptive_scale::PreScaleClusterSubtaskInputT>(
                      policy.getCommonData().getCurrentInputs()[0])
                      .getValue(),
                  current);
        // Each success packed more area than the best before it.
        EXPECT_EQ(hook.calls().size(), stored);
        EXPECT_EQ(hook.calls().back().m_Result.get(), task->getResult().get());
        EXPECT_DOUBLE_EQ(task->getResult()->getIslands()->getArea(), area * current * current);
        EXPECT_EQ(task->getResult()->getRetCode(), SUCCESS);
    }
}

// The same packed area with a larger secondary score replaces the best: a
// larger margin, or (fixed scale) more free target area. The fixed-scale
// continuation packs the same inputs every time and changes none of its
// state.
TEST_F(HeuristicPolicyFixture, SameAreaWithABetterSecondaryScoreReplacesTheBest)
{
    // Margins: heuristic items pack up to 0.05, the bisection up to 0.03.
    {
        RecordingHookT hook;
        packBy([](BasePackConditionsT const& base, bool heuristic)
               { return base.m_Margin <= (heuristic ? 0.05 : 0.03); },
               expireAfter(40));
        startAt(0.01, TGRX_SCALE_MODE::FIXED_SCALE_MAX_MARGIN);
        auto const task = stripsTask({1.0f}, TGRX_SCALE_MODE::FIXED_SCALE_MAX_MARGIN);
        m_Host.runTask(task, heuristicConfig(0));
        std::size_t successes = 0;
        double largest = 0.0;
        for (PackedT const& p : m_Packed)
        {
            if (p.heuristicPolicy && p.code == SUCCESS)
            {
                ++successes;
                EXPECT_GT(p.base.m_Margin, largest);
                largest = p.base.m_Margin;
            }
        }
        EXPECT_GT(successes, 2u);
        EXPECT_EQ(hook.calls().size(), 1 + successes);
        EXPECT_GT(largest, 0.03);
    }

    // Fixed scale, two stages: subtasks of even ids use less and less
    // target area, those of odd ids much more.
    m_Packed.clear();
    m_Manager.setBeforeFirstRequest(nullptr);
    RecordingHookT hook;
    m_UsedAreaOf = [](std::int32_t id) { return id % 2 == 0 ? 5.0 - 0.1 * id : 30.0; };
    packBy([](BasePackConditionsT const&, bool) { return true; }, expireAfter(20));
    auto task = stripsTask({1.0f}, TGRX_SCALE_MODE::FIXED_SCALE);
    task->addStage(*PackStagesT::stage({m_Stages.strips({1.0f})}, PackStagesT::target({BoxT(10, 0, 18, 8)}),
                                       0, task->getStages().front().getParams()));
    m_Host.runTask(task, heuristicConfig(0));
    auto const& policy = dynamic_cast<HeuristicPolicyT const&>(*task->getPolicy());
    auto const& common = policy.getCommonData();
    EXPECT_EQ(common.getScaleChangeCount(), 0u);
    EXPECT_EQ(common.getRotation().size(), 1u);
    EXPECT_TRUE(
        std::holds_alternative<adaptive_scale::FixedScaleClusterSubtaskInputT>(common.getCurrentInputs()[0]));
    for (PackedT const& p : m_Packed)
        EXPECT_EQ(p.base, m_Packed.front().base);
    ASSERT_EQ(heuristicItems(), 20u);
    // Subtasks of two items each: the pass of the search is stored, then
    // each heuristic subtask of an even id (five of ten).
    EXPECT_EQ(hook.calls().size(), 6u);
    EXPECT_DOUBLE_EQ(task->getResult()->getUsedArea(), 2 * (5.0 - 0.1 * 10));
}

// The time limit counts from the first policy's start (the driver moves
// over); an expired limit or a longest wait without a stored result ends
// the search after the item that found it.
TEST_F(HeuristicPolicyFixture, TimeLimitsEndTheSearch)
{
    struct CaseT
    {
        char const* what;
        bool maxWait;
    } const cases[] = {{"time limit", false}, {"longest wait", true}};
    for (auto const& c : cases)
    {
        m_Packed.clear();
        TimeoutDriverT const* firstDriver = nullptr;
        SteadyTimeT firstStart{};
        bool sameClock = true;
        // Heuristic items never pack better than the bisection: no result is
        // stored after the takeover.
        packBy([](BasePackConditionsT const& base, bool heuristic)
               { return !heuristic && base.m_ScaleX <= 0.54; },
               [&](PackTaskT& task)
               {
                   PolicyT* const policy = task.getPolicy();
                   if (firstDriver == nullptr)
                   {
                       firstDriver = policy->getTimeoutDriver();
                       firstStart = policy->getStartTime();
                   }
                   sameClock = sameClock && policy->getTimeoutDriver() == firstDriver &&
                               policy->getStartTime() == firstStart;
                   if (heuristicItems() != 7)
                       return;
                   if (c.maxWait)
                       task.getRegistryHandle().m_pEntry->m_LastResultTime =
                           SteadyClockT::now() - std::chrono::seconds(30);
                   else
                       policy->getTimeoutDriver()->expire();
               });
        startAt(0.5, TGRX_SCALE_MODE::MAX_SCALE);
        auto const task = stripsTask({1.0f, 1.0f}, TGRX_SCALE_MODE::MAX_SCALE);
        m_Host.runTask(task, heuristicConfig(0, c.maxWait ? 20 : 0));
        EXPECT_EQ(heuristicItems(), 7u) << c.what;
        EXPECT_TRUE(sameClock) << c.what;
        EXPECT_EQ(task->getResult()->getRetCode(), SUCCESS) << c.what;
    }
}

// Without a time limit the search runs until the operation is cancelled;
// the best result stays.
TEST_F(HeuristicPolicyFixture, CancellingEndsTheSearch)
{
    std::atomic<bool> cancelled{false};
    packBy([](BasePackConditionsT const& base, bool heuristic)
           { return base.m_ScaleX <= (heuristic ? 0.6 : 0.54); },
           [&](PackTaskT&)
           {
               if (heuristicItems() == 5)
               {
                   m_Host.cancel();
                   cancelled = true;
               }
           });
    startAt(0.5, TGRX_SCALE_MODE::MAX_SCALE);
    auto const task = stripsTask({1.0f, 1.0f}, TGRX_SCALE_MODE::MAX_SCALE);
    PackRunConfigT config = heuristicConfig(0);
    config.setAsyn(true);
    m_Host.runTask(task, config);
    task->waitForFinish();
    EXPECT_TRUE(cancelled.load());
    EXPECT_EQ(task->getResult()->getRetCode(), SUCCESS);
    EXPECT_FALSE(task->isErrorReported());
    EXPECT_EQ(m_Manager.activeCount(), 0u);
}

// A task started again keeps its heuristic policy: with the heuristic
// search off it ends at once with the result it holds (it would otherwise
// run without a limit); with it on, the search goes on from where it was.
TEST_F(HeuristicPolicyFixture, SecondRunContinuesOrEnds)
{
    packBy([](BasePackConditionsT const& base, bool heuristic)
           { return base.m_ScaleX <= (heuristic ? 0.6 : 0.54); },
           expireAfter(5));
    startAt(0.5, TGRX_SCALE_MODE::MAX_SCALE);
    auto const task = stripsTask({1.0f, 1.0f}, TGRX_SCALE_MODE::MAX_SCALE);
    m_Host.runTask(task, heuristicConfig(0));
    m_Manager.setBeforeFirstRequest(nullptr);
    auto const first = task->getResult();
    std::size_t const packed = m_Packed.size();

    m_Host.runTask(task, PackRunConfigT());
    EXPECT_EQ(m_Packed.size(), packed);
    EXPECT_EQ(task->getResult(), first);

    packBy([](BasePackConditionsT const& base, bool heuristic)
           { return base.m_ScaleX <= (heuristic ? 0.6 : 0.54); },
           expireAfter(12));
    m_Host.runTask(task, heuristicConfig(0));
    EXPECT_EQ(heuristicItems(), 12u);
    EXPECT_GE(task->getResult()->getIslands()->getArea(), first->getIslands()->getArea());
}

// ---- mixed scales with a shelf packer -----------------------------------------------------

namespace
{

class MixedScalesFixture : public ::testing::Test
{
public:
    MixedScalesFixture()
    {
        m_Manager.setPack(
            [this](PackTaskT& task, SubtaskWorkItemT& item)
            {
                packOnShelves(item);
                if (dynamic_cast<HeuristicPolicyT*>(task.getPolicy()) != nullptr && ++m_Heuristic == 400)
                    task.getPolicy()->getTimeoutDriver()->expire();
            });
    }

    // A strip almost as wide as the unit box, which limits the common scale,
    // and eight small squares.
    std::shared_ptr<PackTaskT> task(TGRX_PACK_STRATEGY strategy)
    {
        IslandSetHandleT const islands = IslandSetT::create();
        islands->append(m_Stages.islandAt(BoxT(0.0, 5.0, 0.9, 5.1)));
        for (int i = 0; i < 8; ++i)
            islands->append(m_Stages.islandAt(BoxT(2.0 + i, 5.0, 2.2 + i, 5.2)));
        auto params = std::make_shared<StageParamsT>();
        params->setPixelMargin(4);
        PackStrategyParamsT packStrategy;
        packStrategy.setStrategy(strategy);
        params->setPackStrategy(packStrategy);
        auto task = std::make_shared<PackTaskT>(0, PackParamsT());
        task->addStage(*PackStagesT::stage({islands}, PackStagesT::target({BoxT(0, 0, 1, 1)}), 0, params));
        return task;
    }

    // The scale of each placed island relative to its input, strip first.
    std::vector<double> run(std::shared_ptr<PackTaskT> const& task, bool mixed)
    {
        m_Heuristic = 0;
        PackRunConfigT config;
        config.setHeuristicSearchTime(0);
        config.setHeuristicAllowMixedScales(mixed);
        m_Host.runTask(task, config);
        PackResultT const& result = *task->getResult();
        EXPECT_EQ(result.getRetCode(), SUCCESS);
        std::vector<double> scales;
        std::vector<BoxT> occupied;
        for (IslandHandleT const& island : *result.getIslands())
        {
            BoxT const at = island->getBbox();
            BoxT const input = island->getParents().front()->getBbox();
            scales.push_back(at.width() / input.width());
            EXPECT_NEAR(at.height() / input.height(), scales.back(), 1e-9);
            EXPECT_TRUE(at.within(BoxT(0, 0, 1, 1)));
            for (BoxT const& other : occupied)
                EXPECT_FALSE(at.intersects(other));
            occupied.push_back(at);
        }
        EXPECT_EQ(scales.size(), 9u);
        return scales;
    }

    PackStagesT m_Stages;
    std::size_t m_Heuristic = 0;
    TestPackManagerT m_Manager;
    TestHostT m_Host{&m_Manager};
};

} // namespace

// The strip nearly fills the box's width, so it alone limits the common
// scale. With mixed scales it shrinks step by step while the squares grow
// well beyond that limit; without, every island keeps the common scale. The
// stage runner hands the callback frame islands under a side-to-side
// strategy: the strip shrinks there too.
TEST_F(MixedScalesFixture, IslandsThatFillTheBoxShrinkAndTheOthersGrow)
{
    for (TGRX_PACK_STRATEGY strategy : {TGRX_PACK_STRATEGY::SQUARE, TGRX_PACK_STRATEGY::SIDE_TO_SIDE_HORI})
    {
        std::vector<double> const common = run(task(strategy), false);
        for (double s : common)
            EXPECT_NEAR(s, common.front(), 1e-9) << int(strategy);
        // The strip's width, 0.9 x scale plus the margin, stops the search.
        EXPECT_LT(common.front(), 1.0 / 0.9);

        auto const mixedTask = task(strategy);
        std::vector<double> const mixed = run(mixedTask, true);
        // The shelf packer hands frame islands exactly when there is a frame.
        EXPECT_EQ(PackStrategyControllerT(mixedTask->getStages().front()).hasTransform(),
                  strategy == TGRX_PACK_STRATEGY::SIDE_TO_SIDE_HORI);
        EXPECT_LT(mixed.front(), common.front()) << int(strategy);
        for (std::size_t i = 1; i < mixed.size(); ++i)
        {
            EXPECT_NEAR(mixed[i], mixed[1], 1e-9) << int(strategy);
            EXPECT_GT(mixed[i], common[i] * 1.25) << int(strategy);
        }
    }
}
