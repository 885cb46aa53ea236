// The pieces of the heuristic continuation: the step adaptation, the
// perturbation of one cluster's input, the rotation of the clusters, the
// shrinking of islands that nearly fill their box and the callback that
// applies it, whether the stage runner hands it the input island or the
// island in its strategy frame.

#include "pack_fixtures.hpp"

#include "island/iparam_descriptor.hpp"
#include "island/island_flags.hpp"
#include "pack/adaptive_scale/heuristic_data.hpp"
#include "pack/adaptive_scale/policy.hpp"
#include "pack/adaptive_scale/subtask.hpp"
#include "pack/pack_strategy_controller.hpp"

#include <gtest/gtest.h>

#include <any>
#include <cmath>
#include <variant>
#include <vector>

using namespace tgrx_core;
using namespace tgrx_core::adaptive_scale;
using namespace pack_fixtures;

namespace
{

// The scale searches' subtask, not the base.
using adaptive_scale::SubtaskT;

int const kNear = flagBits(TGRX_ISLAND_FLAGS::NEAR_BOX_SIZE);

// ---- the steps ------------------------------------------------------------------

TEST(HeuristicStep, SuccessesDoubleFailuresHalve)
{
    struct CaseT
    {
        char const* what;
        std::vector<bool> outcomes;
        HeuristicStepT expected;
    } const cases[] = {
        {"one success", {true}, {0.03, 0, 1}},
        {"two successes double", {true, true}, {0.06, 0, 0}},
        {"four successes double twice", {true, true, true, true}, {0.12, 0, 0}},
        {"two failures", {false, false}, {0.03, 2, 0}},
        {"three failures halve", {false, false, false}, {0.015, 0, 0}},
        {"a success breaks a failure run", {false, false, true, false, false}, {0.03, 2, 0}},
        {"a failure breaks a success run", {true, false, true}, {0.03, 0, 1}},
    };
    for (auto const& c : cases)
    {
        HeuristicStepT step{0.03};
        for (bool success : c.outcomes)
            step.record(success);
        EXPECT_EQ(step, c.expected) << c.what;
    }
}

// Every third failure halves the step until half of it would fall below
// 0.0005; from then on it stays and the failures keep counting.
TEST(HeuristicStep, FailuresStopAtTheSmallestStep)
{
    struct CaseT
    {
        double start;
        std::vector<double> steps;
    } const cases[] = {
        {0.01, {0.01, 0.005, 0.0025, 0.00125, 0.000625}},
        {0.03, {0.03, 0.015, 0.0075, 0.00375, 0.001875, 0.0009375}},
    };
    for (auto const& c : cases)
    {
        HeuristicStepT step{c.start};
        std::vector<double> seen{step.m_Step};
        for (int i = 0; i < 60; ++i)
        {
            step.record(false);
            if (step.m_Step != seen.back())
            {
                EXPECT_EQ(i % 3, 2) << "not the third failure";
                seen.push_back(step.m_Step);
            }
        }
        EXPECT_EQ(seen, c.steps) << c.start;
        EXPECT_GT(step.m_FailRun, 3u);
    }
}

// ---- the cluster data and the common data --------------------------------------------

class HeuristicDataFixture : public ::testing::Test
{
public:
    // A task of one stage per entry: unit-wide strips of the heights, each
    // stage in a box of its own and a cluster of its own.
    std::shared_ptr<PackTaskT> task(std::vector<std::vector<float>> const& stages, TGRX_SCALE_MODE mode,
                                    PackParamsT const& packParams = PackParamsT())
    {
        auto task = std::make_shared<PackTaskT>(1, packParams);
        std::int32_t cluster = 0;
        for (std::vector<float> const& heights : stages)
        {
            auto params = std::make_shared<StageParamsT>();
            params->setPixelMargin(4);
            params->setScaleMode(mode);
            double const x = 10.0 * cluster;
            task->addStage(*PackStagesT::stage({m_Stages.strips(heights)},
                                               PackStagesT::target({BoxT(x, 0, x + 8, 8)}), cluster, params));
            ++cluster;
        }
        return task;
    }

    // The inputs of every cluster at value (of the cluster data's kind).
    static ClusterSubtaskInputsT inputsAt(PackTaskT& task, double value)
    {
        ClusterSubtaskInputsT inputs(task);
        for (TexelDensityClusterT const& cluster : task.getClusters())
        {
            inputs[cluster.getIndex()] = clusterPolicyData(cluster).startInput();
            if (cluster.getScaleMode() != TGRX_SCALE_MODE::FIXED_SCALE)
            {
                inputs.base(cluster.getIndex()) *= 0.0;
                inputs.base(cluster.getIndex()) += value;
            }
        }
        return inputs;
    }

    // Gives every stage of the subtask a final result: code, with copies of
    // the stage's islands placed as they are; the islands at the given
    // positions of each stage carry NEAR_BOX_SIZE.
    static void settle(SubtaskT& subtask, TGRX_RETCODE code, std::vector<std::size_t> const& near = {})
    {
        for (StageT const& stage : subtask.getTask().getStages())
        {
            IslandSetHandleT const placed = IslandSetT::create();
            std::size_t i = 0;
            for (IslandHandleT const& island : *stage.getInputIslandSet())
            {
                IslandHandleT const at = IslandT::create(island, Matrix3x3T::identity());
                if (std::find(near.begin(), near.end(), i++) != near.end())
                    at->setFlags(kNear);
                placed->append(at);
            }
            PackResultT result(code);
            result.setIslands(placed);
            subtask.stageData(stage).setResult(std::move(result));
        }
    }

    PackStagesT m_Stages;
    TestPackManagerT m_Manager;
    TestHostT m_Host{&m_Manager};
};

// A perturbation adds the step's island area to the cluster: the pre-scale
// grows to sqrt((s^2 A + step) / A), the margin by 2 step / perimeter.
TEST_F(HeuristicDataFixture, PerturbationAddsTheStepArea)
{
    struct CaseT
    {
        char const* what;
        TGRX_SCALE_MODE mode;
        std::vector<float> strips; // area = sum, perimeter = sum of 2 + 2h
        double value;
        double step;
        double expected;
    } const cases[] = {
        {"pre-scale", TGRX_SCALE_MODE::MAX_SCALE, {1.0f, 1.0f}, 0.5, 0.03, 0.51478150704935},
        {"margin", TGRX_SCALE_MODE::FIXED_SCALE_MAX_MARGIN, {4.0f}, 0.004, 0.01, 0.006},
    };
    for (auto const& c : cases)
    {
        auto const t = task({c.strips}, c.mode);
        adaptive_scale::PolicyT policy(*t);
        HeuristicTexelDensityCommonDataT common(policy, inputsAt(*t, c.value));
        common.convertClusterData(t->getClusters()[0]);
        ClusterPolicyDataT& data = clusterPolicyData(t->getClusters()[0]);
        ASSERT_EQ(common.getRotation(), std::deque<ClusterPolicyDataT*>{&data}) << c.what;

        auto& steps = c.mode == TGRX_SCALE_MODE::MAX_SCALE
                          ? dynamic_cast<HeuristicPreScaleClusterPolicyDataT&>(data).steps()
                          : dynamic_cast<HeuristicMaxMarginClusterPolicyDataT&>(data).steps();
        EXPECT_EQ(steps[0], (HeuristicStepT{0.03, 0, 0})) << c.what;
        EXPECT_EQ(steps[1], (HeuristicStepT{0.01, 0, 0})) << c.what;
        steps[0].m_Step = steps[1].m_Step = c.step;

        ClusterSubtaskInputsT inputs = common.getCurrentInputs();
        std::any const made = data.perturb(inputs);
        double const value = c.mode == TGRX_SCALE_MODE::MAX_SCALE
                                 ? std::get<PreScaleClusterSubtaskInputT>(inputs[0]).getValue()
                                 : std::get<MaxMarginClusterSubtaskInputT>(inputs[0]).getValue();
        EXPECT_DOUBLE_EQ(value, c.expected) << c.what;
        auto const& attached = std::any_cast<HeuristicSingleValuePolicySubtaskDataT const&>(made);
        EXPECT_EQ(attached.m_pOwner, &data) << c.what;
        EXPECT_EQ(attached.m_Step, c.step) << c.what;
    }
}

// The step is one of the two, each about as often; the data records which.
TEST_F(HeuristicDataFixture, PerturbationChoosesEitherStep)
{
    FixedRandomSeedT const seed(12345);
    auto const t = task({{1.0f, 1.0f}}, TGRX_SCALE_MODE::MAX_SCALE);
    adaptive_scale::PolicyT policy(*t);
    HeuristicTexelDensityCommonDataT common(policy, inputsAt(*t, 0.5));
    common.convertClusterData(t->getClusters()[0]);
    auto& data = dynamic_cast<HeuristicPreScaleClusterPolicyDataT&>(clusterPolicyData(t->getClusters()[0]));

    int chosen[2] = {0, 0};
    for (int i = 0; i < 400; ++i)
    {
        ClusterSubtaskInputsT inputs = common.getCurrentInputs();
        auto const attached = std::any_cast<HeuristicSingleValuePolicySubtaskDataT>(data.perturb(inputs));
        ASSERT_LT(attached.m_StepIndex, 2u);
        ++chosen[attached.m_StepIndex];
        double const step = data.steps()[attached.m_StepIndex].m_Step;
        EXPECT_EQ(attached.m_Step, step);
        EXPECT_DOUBLE_EQ(std::get<PreScaleClusterSubtaskInputT>(inputs[0]).getValue(),
                         std::sqrt((0.25 * 2.0 + step) / 2.0));
    }
    EXPECT_GT(chosen[0], 150);
    EXPECT_GT(chosen[1], 150);

    // An input of another kind is refused.
    ClusterSubtaskInputsT margin(*t);
    margin[0] = MaxMarginClusterSubtaskInputT(0.01);
    EXPECT_THROW(data.perturb(margin), std::bad_variant_access);
}

// A subtask's outcome adapts the step it used, unless the step changed since
// the subtask was made.
TEST_F(HeuristicDataFixture, OutcomeOfAnOlderStepChangesNothing)
{
    auto const t = task({{1.0f, 1.0f}}, TGRX_SCALE_MODE::FIXED_SCALE_MAX_MARGIN);
    adaptive_scale::PolicyT policy(*t);
    HeuristicTexelDensityCommonDataT common(policy, inputsAt(*t, 0.01));
    common.convertClusterData(t->getClusters()[0]);
    auto& data = dynamic_cast<HeuristicMaxMarginClusterPolicyDataT&>(clusterPolicyData(t->getClusters()[0]));
    data.steps()[1].m_Step = 0.03;

    SubtaskT& older = *common.createSubtask();
    EXPECT_TRUE(older.isHeuristic());
    std::uint32_t const index =
        std::any_cast<HeuristicSingleValuePolicySubtaskDataT const&>(older.getInput()).m_StepIndex;
    settle(older, SUCCESS);

    // Made with 0.03; the option is 0.06 when the result arrives.
    data.steps()[index].m_Step = 0.06;
    data.updateStep(older);
    EXPECT_EQ(data.steps()[index], (HeuristicStepT{0.06, 0, 0}));
    // While the option is still 0.03, its outcomes count: two successes.
    data.steps()[index].m_Step = 0.03;
    data.updateStep(older);
    EXPECT_EQ(data.steps()[index], (HeuristicStepT{0.03, 0, 1}));
    data.updateStep(older);
    EXPECT_EQ(data.steps()[index], (HeuristicStepT{0.06, 0, 0}));
}

// The rotation: one cluster stays alone; with several, a cluster whose
// perturbation succeeded is taken once more, up to 1000 entries. After a
// success the next perturbation starts from that subtask's inputs.
TEST_F(HeuristicDataFixture, SuccessfulClustersComeRoundMoreOften)
{
    for (std::size_t clusters : {1u, 2u})
    {
        auto const t =
            task(std::vector<std::vector<float>>(clusters, {1.0f}), TGRX_SCALE_MODE::FIXED_SCALE_MAX_MARGIN);
        adaptive_scale::PolicyT policy(*t);
        HeuristicTexelDensityCommonDataT common(policy, inputsAt(*t, 0.01));
        for (TexelDensityClusterT& cluster : t->getClusters())
            common.convertClusterData(cluster);
        ClusterPolicyDataT* const first = &clusterPolicyData(t->getClusters()[0]);

        SubtaskT& failed = *common.createSubtask();
        settle(failed, NO_SPACE);
        common.onSubtaskResult(failed);
        EXPECT_EQ(common.getRotation().size(), clusters);
        EXPECT_TRUE(allEqual(common.getCurrentInputs(), inputsAt(*t, 0.01)));

        for (int i = 0; i < 1200; ++i)
        {
            SubtaskT& subtask = *common.createSubtask();
            settle(subtask, SUCCESS);
            common.onSubtaskResult(subtask);
            EXPECT_TRUE(allEqual(common.getCurrentInputs(), subtask.getInputs()));
            t->getSubtasks().extract(subtask.getId());
        }
        EXPECT_EQ(common.getRotation().size(), clusters == 1 ? 1u : kMaxRotationEntries) << clusters;
        if (clusters == 1)
        {
            EXPECT_EQ(common.getRotation().front(), first);
        }
    }
}

// A fixed-scale cluster keeps its data and perturbs nothing: its subtasks
// pack the current inputs and change no state.
TEST_F(HeuristicDataFixture, FixedScaleClusterPerturbsNothing)
{
    auto const t = task({{1.0f}}, TGRX_SCALE_MODE::FIXED_SCALE);
    adaptive_scale::PolicyT policy(*t);
    ClusterPolicyDataT* const data = &clusterPolicyData(t->getClusters()[0]);
    HeuristicTexelDensityCommonDataT common(policy, inputsAt(*t, 0.0));
    common.convertClusterData(t->getClusters()[0]);
    EXPECT_EQ(&clusterPolicyData(t->getClusters()[0]), data);

    SubtaskT& subtask = *common.createSubtask();
    EXPECT_FALSE(subtask.getInput().has_value());
    EXPECT_TRUE(std::holds_alternative<FixedScaleClusterSubtaskInputT>(subtask.getInputs()[0]));
    settle(subtask, SUCCESS, {0});
    common.onSubtaskResult(subtask);
    EXPECT_EQ(common.getRotation().size(), 1u);
    EXPECT_EQ(common.getScaleChangeCount(), 0u);
}

// ---- the island scales -----------------------------------------------------------------

PackRunConfigT mixedScalesConfig(bool mixed)
{
    PackRunConfigT config;
    config.setHeuristicSearchTime(0);
    config.setHeuristicAllowMixedScales(mixed);
    return config;
}

// Islands that nearly fill their box shrink by 0.9 per successful result,
// never below 0.01; the others, an island that keeps a fixed scale, and
// every island after a failure or when all nearly fill their box, do not.
TEST_F(HeuristicDataFixture, IslandsNearTheBoxSizeShrink)
{
    IParamDescriptorT<int> const fixedScale("fixed", "Fixed scale", 0, 1, 0, 3);
    PackParamsT packParams;
    packParams.setFixedScaleIParamDesc(&fixedScale);
    IslandSetHandleT const islands = IslandSetT::create();
    for (int value : {0, 0, 1})
    {
        IslandInputT::SlotsT slots = island_fixtures::HostIslandsT::unsetSlots();
        slots[3] = value;
        islands->append(m_Stages.islandWithSlots(slots));
    }
    auto params = std::make_shared<StageParamsT>();
    params->setPixelMargin(4);
    auto t = std::make_shared<PackTaskT>(1, packParams);
    t->addStage(*PackStagesT::stage({islands}, PackStagesT::target({BoxT(0, 0, 8, 8)}), 0, params));
    IslandT const* const shrinking = (*t->getStages().front().getInputIslandSet())[0].get();

    struct RunT
    {
        TGRX_RETCODE code;
        std::vector<std::size_t> near;
        double factor; // of island 0 afterwards; 0: not in the table
    };
    struct CaseT
    {
        char const* what;
        bool mixed;
        std::vector<RunT> runs;
    } const cases[] = {
        {"shrinks",
         true,
         {{SUCCESS, {0, 2}, 0.9}, {SUCCESS, {0, 2}, 0.81}, {SUCCESS, {0}, 0.7290000000000001}}},
        {"not after a failure", true, {{NO_SPACE, {0}, 0.0}, {SUCCESS, {0}, 0.9}}},
        {"not when all are near", true, {{SUCCESS, {0, 1, 2}, 0.0}}},
        {"not without mixed scales", false, {{SUCCESS, {0}, 0.0}}},
    };
    for (auto const& c : cases)
    {
        bool const ran =
            runInside(m_Manager, m_Host, t, mixedScalesConfig(c.mixed),
                      [&](PackTaskT& running)
                      {
                          auto& policy = dynamic_cast<GenericPolicyT&>(*running.getPolicy());
                          HeuristicTexelDensityCommonDataT common(policy, inputsAt(running, 0.5));
                          common.convertClusterData(running.getClusters()[0]);
                          std::uint64_t changes = 0;
                          for (RunT const& run : c.runs)
                          {
                              SubtaskT& subtask = *common.createSubtask();
                              settle(subtask, run.code, run.near);
                              common.onSubtaskResult(subtask);
                              auto const& scales = common.getIslandScales();
                              auto const found = scales.find(shrinking);
                              EXPECT_EQ(found == scales.end() ? 0.0 : found->second, run.factor) << c.what;
                              // The fixed-scale island (2) and the island apart (1) never.
                              EXPECT_EQ(scales.size(), found == scales.end() ? 0u : 1u) << c.what;
                              changes += found == scales.end() || run.factor == 0.0 ? 0 : 1;
                              EXPECT_EQ(common.getScaleChangeCount(), changes) << c.what;
                          }
                      });
        EXPECT_TRUE(ran) << c.what;
    }

    // However often it shrinks, an island keeps 0.01 of the common scale.
    bool const ran = runInside(m_Manager, m_Host, t, mixedScalesConfig(true),
                               [&](PackTaskT& running)
                               {
                                   auto& policy = dynamic_cast<GenericPolicyT&>(*running.getPolicy());
                                   HeuristicTexelDensityCommonDataT common(policy, inputsAt(running, 0.5));
                                   for (int i = 0; i < 60; ++i)
                                       common.shrinkIsland(*shrinking);
                                   EXPECT_EQ(common.getIslandScales().at(shrinking), kMinIslandScale);
                                   EXPECT_EQ(common.getScaleChangeCount(), 60u);
                               });
    EXPECT_TRUE(ran);
}

// Once islands shrank, every new subtask carries the island-scale callback
// with a tag of its own per change count. The callback scales an input
// island that shrank, and the same island as the stage runner hands it in
// the frame of any pack strategy (a derived island); not the others, not
// even an input island derived from one that shrank.
TEST_F(HeuristicDataFixture, IslandScaleCallbackFindsInputAndFrameIslands)
{
    IslandSetHandleT const islands = m_Stages.strips({1.0f, 1.0f});
    IslandHandleT const shrunk = (*islands)[0];
    IslandHandleT const derivedInput = IslandT::create(shrunk, Matrix3x3T::translation(5.0, 0.0));
    islands->append(derivedInput);
    auto params = std::make_shared<StageParamsT>();
    params->setPixelMargin(4);
    auto const t = std::make_shared<PackTaskT>(1, PackParamsT());
    t->addStage(*PackStagesT::stage({islands}, PackStagesT::target({BoxT(0, 0, 8, 8)}), 0, params));

    bool const ran = runInside(
        m_Manager, m_Host, t, mixedScalesConfig(true),
        [&](PackTaskT& running)
        {
            auto& policy = dynamic_cast<GenericPolicyT&>(*running.getPolicy());
            HeuristicTexelDensityCommonDataT common(policy, inputsAt(running, 0.5));
            common.convertClusterData(running.getClusters()[0]);
            EXPECT_TRUE(common.createSubtask()->getConditionCallbacks().empty());

            common.shrinkIsland(*shrunk);
            common.shrinkIsland(*shrunk);
            SubtaskT& subtask = *common.createSubtask();
            ASSERT_EQ(subtask.getConditionCallbacks().size(), 1u);
            TaggedConditionsCallbackT const& callback = subtask.getConditionCallbacks()[0];
            EXPECT_EQ(callback.m_Tag, kIslandScaleCallbackTag + 2);
            // Its work items carry it before the search's own callbacks.
            std::unique_ptr<SubtaskWorkItemT> item = subtask.nextWorkItem();
            ASSERT_TRUE(item);
            EXPECT_EQ(item->getConditionsCallbacks().front().m_Tag, kIslandScaleCallbackTag + 2);

            auto scaledBy = [&](IslandT const& island)
            {
                PackConditionsT conditions;
                conditions.m_ScaleX = 0.5;
                conditions.m_ScaleY = 0.5;
                callback.m_Callback(island, conditions);
                EXPECT_EQ(conditions.m_ScaleX, conditions.m_ScaleY);
                return conditions.m_ScaleX / 0.5;
            };
            EXPECT_DOUBLE_EQ(scaledBy(*shrunk), 0.81);
            EXPECT_EQ(scaledBy(*(*islands)[1]), 1.0);
            EXPECT_EQ(scaledBy(*derivedInput), 1.0);

            int transforms = 0;
            for (TGRX_PACK_STRATEGY strategy :
                 {TGRX_PACK_STRATEGY::SIDE_TO_SIDE_HORI, TGRX_PACK_STRATEGY::SIDE_TO_SIDE_VERT})
            {
                for (TGRX_BOX_CORNER corner : {TGRX_BOX_CORNER::BOTTOM_LEFT, TGRX_BOX_CORNER::BOTTOM_RIGHT,
                                               TGRX_BOX_CORNER::TOP_RIGHT, TGRX_BOX_CORNER::TOP_LEFT})
                {
                    PackStrategyParamsT params;
                    params.setStrategy(strategy);
                    params.setStartCorner(corner);
                    PackStrategyControllerT const controller(params, true, 0.0);
                    if (!controller.hasTransform())
                        continue;
                    IslandHandleT const frame = IslandT::create(shrunk, controller.getMatrix());
                    IslandHandleT const otherFrame = IslandT::create((*islands)[1], controller.getMatrix());
                    EXPECT_DOUBLE_EQ(scaledBy(*frame), 0.81) << int(strategy) << " " << int(corner);
                    EXPECT_EQ(scaledBy(*otherFrame), 1.0) << int(strategy) << " " << int(corner);
                    ++transforms;
                }
            }
            EXPECT_GE(transforms, 4);

            // A later change: a new table and tag; the earlier callback keeps its own.
            common.shrinkIsland(*shrunk);
            TaggedConditionsCallbackT const later = common.createSubtask()->getConditionCallbacks()[0];
            EXPECT_EQ(later.m_Tag, kIslandScaleCallbackTag + 3);
            EXPECT_DOUBLE_EQ(scaledBy(*shrunk), 0.81);
        });
    EXPECT_TRUE(ran);
}

} // namespace
