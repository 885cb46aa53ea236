/*
 * Tests the rules by which a scale search judges a cluster, for the three scale modes: pre-scale,
 * fixed scale and maximum margin. A small fixture builds a task whose one cluster has two stages,
 * makes subtasks with a chosen cluster input and plants finished stage results in them, so no
 * packing runs. The policy data then combines the stage codes, scores the subtask, decides whether
 * the search has converged and refuses inputs that are too small. The kind of the input has to
 * match the kind of the policy data wherever the input's value is read, and a mismatch throws.
 */
#include "pack_fixtures.hpp"

#include "pack/adaptive_scale/cluster_policy_data.hpp"
#include "pack/adaptive_scale/subtask.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <typeinfo>
#include <variant>
#include <vector>

using namespace tgrx_core;
using namespace tgrx_core::adaptive_scale;
using namespace pack_fixtures;
using island_fixtures::errorText;

namespace
{

using PreT = PreScaleClusterSubtaskInputT;
using MarginT = MaxMarginClusterSubtaskInputT;
using SubtaskT = tgrx_core::adaptive_scale::SubtaskT;

// An input that outlives the full expression it is made in.
template <typename T> std::unique_ptr<ClusterSubtaskInputT const> ptr(T input)
{
    // Allocated as T and only then converted to the base pointer, so the object keeps its concrete
    // type for the cast that isConverged makes.
    return std::make_unique<T>(input);
}

// A task of one cluster of two independent stages in the given scale mode,
// each a unit strip in its own 1 x 1 box.
class TwoStageClusterT
{
public:
    explicit TwoStageClusterT(TGRX_SCALE_MODE mode)
    {
        // Both stages pass the same 0 as third argument of stage(), and so share a cluster
        // although their boxes, x from 0 to 1 and from 2 to 3, do not touch.
        for (double x : {0.0, 2.0})
        {
            auto params = std::make_shared<StageParamsT>();
            params->setScaleMode(mode);
            m_Task.addStage(
                *PackStagesT::stage({m_Stages.strips({1.0f})}, PackStagesT::target({BoxT(x, 0, x + 1, 1)}), 0, params));
        }
        // The addresses are taken after both stages are added, so they do not depend on whether
        // addStage moves earlier stages. They point into this object's own m_Task, so a copy of
        // the fixture would still refer to the stages of the first.
        for (StageT const& stage : m_Task.getStages())
            m_StageList.push_back(&stage);
    }

    TexelDensityClusterT const& cluster() const { return m_Task.getClusters()[0]; }

    // A subtask whose cluster input is the given one.
    std::unique_ptr<SubtaskT> subtask(ClusterSubtaskInputVarT input)
    {
        ClusterSubtaskInputsT inputs(m_Task);
        inputs[0] = std::move(input);
        return std::make_unique<SubtaskT>(m_Task, 0, std::move(inputs));
    }

    // Gives stage i of the subtask a final result placing strips of the
    // given heights.
    void setResult(SubtaskT& subtask, std::size_t i, TGRX_RETCODE code, std::vector<float> placed = {},
                   double usedArea = 0.0)
    {
        // Without placed heights the result keeps no island set at all, which is what a stage that
        // merely reports a code needs.
        PackResultT result(code);
        if (!placed.empty())
            result.setIslands(m_Stages.strips(placed));
        result.setUsedArea(usedArea);
        subtask.stageData(*m_StageList[i]).setResult(std::move(result));
    }

    PackStagesT m_Stages;
    PackTaskT m_Task{0, PackParamsT()};
    std::vector<StageT const*> m_StageList;
};

} // namespace

// In the two search modes one NO_SPACE settles the cluster while the other stage is still pending,
// and the flag beside the code is true in just those rows. Success there needs SUCCESS from both
// stages; a WARNING is not enough. Fixed scale has no other scale to try, so it waits for both
// stages before it gives a code, and it counts as succeeded even with NO_SPACE.
TEST(ClusterPolicyData, StageCodesCombineByScaleMode)
{
    struct CaseT
    {
        char const* what;
        TGRX_SCALE_MODE mode;
        std::vector<TGRX_RETCODE> codes; // per stage; NOT_SET: no result yet
        ClusterRetCodeT expected;
        bool succeeded;
    } const cases[] = {
        {"margin search, first NO_SPACE", TGRX_SCALE_MODE::FIXED_SCALE_MAX_MARGIN, {NO_SPACE, NOT_SET},
         {NO_SPACE, true}, false},
        {"pre-scale, first NO_SPACE", TGRX_SCALE_MODE::MAX_SCALE, {NO_SPACE, NOT_SET}, {NO_SPACE, true}, false},
        {"pre-scale, one pending", TGRX_SCALE_MODE::MAX_SCALE, {SUCCESS, NOT_SET}, {NOT_SET, false}, false},
        {"pre-scale, success and warning", TGRX_SCALE_MODE::MAX_SCALE, {SUCCESS, WARNING}, {WARNING, false}, false},
        {"pre-scale, all succeed", TGRX_SCALE_MODE::MAX_SCALE, {SUCCESS, SUCCESS}, {SUCCESS, false}, true},
        {"fixed scale, first NO_SPACE", TGRX_SCALE_MODE::FIXED_SCALE, {NO_SPACE, NOT_SET}, {NOT_SET, false}, true},
        {"fixed scale, complete", TGRX_SCALE_MODE::FIXED_SCALE, {NO_SPACE, SUCCESS}, {NO_SPACE, false}, true},
    };
    for (auto const& c : cases)
    {
        TwoStageClusterT t(c.mode);
        std::unique_ptr<ClusterPolicyDataT> const data = createClusterPolicyData(t.cluster());
        // startInput yields the input kind that belongs to the mode, so one loop serves the whole
        // table.
        auto const subtask = t.subtask(data->startInput());
        for (std::size_t i = 0; i < c.codes.size(); ++i)
        {
            // A stage marked NOT_SET is never touched, which leaves it pending.
            if (c.codes[i] != NOT_SET)
                t.setResult(*subtask, i, c.codes[i]);
        }
        EXPECT_EQ(data->retCode(*subtask), c.expected) << c.what;
        EXPECT_EQ(data->succeeded(*subtask), c.succeeded) << c.what;
    }
}

TEST(ClusterPolicyData, ConvergenceLimitsOfEachKind)
{
    TwoStageClusterT pre(TGRX_SCALE_MODE::MAX_SCALE); // island area 2, perimeter 8
    // The first argument of isConverged is the best input that worked, the second the one that
    // failed, and null means there is none yet. Pre-scale needs both: a gap of 0.0035 above 0.7 is
    // close enough, one of 0.01 is not.
    PreScaleClusterPolicyDataT const preData(pre.cluster(), 0.5, 1.0);
    PreT const low(0.7);
    EXPECT_TRUE(preData.isConverged(&low, ptr(PreT(0.7035)).get()));
    EXPECT_FALSE(preData.isConverged(&low, ptr(PreT(0.71)).get()));
    EXPECT_FALSE(preData.isConverged(&low, nullptr));
    EXPECT_FALSE(preData.isConverged(nullptr, &low));
    EXPECT_THROW(preData.isConverged(&low, ptr(MarginT(0.8)).get()), std::bad_cast);

    TwoStageClusterT margin(TGRX_SCALE_MODE::FIXED_SCALE_MAX_MARGIN);
    MaxMarginClusterPolicyDataT const marginData(margin.cluster(), 0.01, 0.02);
    MarginT const best(0.01);
    // 2 x (failed - best) / 8 < 0.01: closer than 0.04.
    EXPECT_TRUE(marginData.isConverged(&best, ptr(MarginT(0.049)).get()));
    // With a perimeter of 8, a gap of 0.039 gives 2 x 0.039 / 8 = 0.00975 and passes, while 0.041
    // gives 0.01025 and does not.
    EXPECT_FALSE(marginData.isConverged(&best, ptr(MarginT(0.051)).get()));
    EXPECT_FALSE(marginData.isConverged(nullptr, &best));

    TwoStageClusterT fixed(TGRX_SCALE_MODE::FIXED_SCALE);
    FixedScaleClusterPolicyDataT const fixedData(fixed.cluster());
    FixedScaleClusterSubtaskInputT const any;
    // One working input ends a fixed-scale search, since there is nothing to narrow down. A failed
    // one alone does not.
    EXPECT_TRUE(fixedData.isConverged(&any, nullptr));
    EXPECT_FALSE(fixedData.isConverged(nullptr, &any));
}

// The limit of 0.001 is itself allowed. NaN has to be refused too, so the check cannot be a bare
// "value < limit", which is false for NaN and would let it pass.
TEST(ClusterPolicyData, SmallestInputEndsTheSearchWithNoSpace)
{
    TwoStageClusterT t(TGRX_SCALE_MODE::MAX_SCALE);
    PreScaleClusterPolicyDataT const data(t.cluster(), 0.5, 1.0);
    EXPECT_NO_THROW(data.checkInput(PreT(0.001)));
    for (double tooSmall : {0.000999, -1.0, std::numeric_limits<double>::quiet_NaN()})
    {
        try
        {
            data.checkInput(PreT(tooSmall));
            ADD_FAILURE() << tooSmall << " passed";
        }
        catch (PackResultExceptionT& e)
        {
            // The exception carries a complete pack result: NO_SPACE, with the cluster's whole
            // input listed as not packed. It is caught by non-const reference because takeResult
            // moves the result out.
            EXPECT_STREQ(e.what(), "Pack result");
            PackResultT const result = e.takeResult();
            EXPECT_EQ(result.getRetCode(), NO_SPACE);
            ASSERT_TRUE(result.getNonPackedIslands());
            EXPECT_EQ(result.getNonPackedIslands()->snapshot(), t.cluster().getInputIslands()->snapshot());
        }
    }
    EXPECT_THROW(data.checkInput(MarginT(0.5)), std::bad_cast);

    TwoStageClusterT margins(TGRX_SCALE_MODE::FIXED_SCALE_MAX_MARGIN);
    MaxMarginClusterPolicyDataT const marginData(margins.cluster(), 0.01, 0.02);
    EXPECT_NO_THROW(marginData.checkInput(MarginT(0.001)));
    EXPECT_THROW(marginData.checkInput(MarginT(0.0005)), PackResultExceptionT);

    TwoStageClusterT fixed(TGRX_SCALE_MODE::FIXED_SCALE);
    // Fixed scale never looks at the input, so even another kind with value 0 is accepted.
    EXPECT_NO_THROW(FixedScaleClusterPolicyDataT(fixed.cluster()).checkInput(PreT(0.0)));
}

TEST(ClusterPolicyData, ScoresOfASubtask)
{
    // Stage 0 placed 0.5 + 0.25 on a used area of 0.8; stage 1 has no data.
    TwoStageClusterT pre(TGRX_SCALE_MODE::MAX_SCALE);
    PreScaleClusterPolicyDataT const preData(pre.cluster(), 0.5, 1.0);
    auto preSubtask = pre.subtask(PreT(0.5));
    pre.setResult(*preSubtask, 0, SUCCESS, {0.5f, 0.25f}, 0.8);
    // The primary score is the area of the placed islands, 0.75, and not the used area of 0.8.
    EXPECT_EQ(preData.evaluate(*preSubtask), (SubtaskScoreT{0.75, 0.0}));

    // Margin 0.004: the band of the placed perimeter (3 + 2.5) x 0.002.
    TwoStageClusterT margin(TGRX_SCALE_MODE::FIXED_SCALE_MAX_MARGIN);
    MaxMarginClusterPolicyDataT const marginData(margin.cluster(), 0.01, 0.02);
    auto marginSubtask = margin.subtask(MarginT(0.004));
    margin.setResult(*marginSubtask, 0, SUCCESS, {0.5f, 0.25f}, 0.8);
    SubtaskScoreT const marginScore = marginData.evaluate(*marginSubtask);
    EXPECT_DOUBLE_EQ(marginScore.m_Primary, 0.75);
    // The strips are 1 wide, so their perimeters are 2 x 1.5 = 3 and 2 x 1.25 = 2.5. Half the
    // margin around them gives 5.5 x 0.002 = 0.011.
    EXPECT_DOUBLE_EQ(marginScore.m_Secondary, 5.5 * 0.004 * 0.5);
    // evaluate reads its input out of the variant, so a wrong kind shows up as bad_variant_access,
    // where checkInput and isConverged throw bad_cast.
    EXPECT_THROW(marginData.evaluate(*margin.subtask(PreT(0.5))), std::bad_variant_access);

    // Fixed scale: the target area the packing left free, per stage with data.
    TwoStageClusterT fixed(TGRX_SCALE_MODE::FIXED_SCALE);
    FixedScaleClusterPolicyDataT const fixedData(fixed.cluster());
    auto fixedSubtask = fixed.subtask(FixedScaleClusterSubtaskInputT());
    fixed.setResult(*fixedSubtask, 0, SUCCESS, {0.5f, 0.25f}, 0.8);
    fixed.setResult(*fixedSubtask, 1, NO_SPACE, {}, 1.5);
    SubtaskScoreT const fixedScore = fixedData.evaluate(*fixedSubtask);
    EXPECT_DOUBLE_EQ(fixedScore.m_Primary, 0.75);
    // Stage 0 leaves 1 - 0.8 = 0.2 of its box. Stage 1 claims 1.5 on a box of area 1, and its -0.5
    // is not added, or the sum would be -0.3.
    EXPECT_NEAR(fixedScore.m_Secondary, 0.2, 1e-12);
}

// The plain pre-scale data throws from each of the three hooks. Fixed scale differs: perturb
// returns an empty optional and leaves the inputs as they were, onHeuristicResult does nothing,
// and only updateStep throws.
TEST(ClusterPolicyData, HeuristicHooksBelongToTheHeuristicVariants)
{
    TwoStageClusterT t(TGRX_SCALE_MODE::MAX_SCALE);
    PreScaleClusterPolicyDataT data(t.cluster(), 0.5, 1.0);
    auto const subtask = t.subtask(PreT(0.5));
    ClusterSubtaskInputsT inputs = subtask->getInputs();
    EXPECT_EQ(errorText([&] { data.updateStep(*subtask); }), "Invalid function called");
    EXPECT_EQ(errorText([&] { data.perturb(inputs); }), "Invalid function called");
    EXPECT_EQ(errorText([&] { data.onHeuristicResult(*subtask); }), "Invalid function called");

    TwoStageClusterT f(TGRX_SCALE_MODE::FIXED_SCALE);
    FixedScaleClusterPolicyDataT fixed(f.cluster());
    auto const fixedSubtask = f.subtask(FixedScaleClusterSubtaskInputT());
    ClusterSubtaskInputsT fixedInputs = fixedSubtask->getInputs();
    EXPECT_FALSE(fixed.perturb(fixedInputs).has_value());
    EXPECT_EQ(fixedInputs[0].index(), 2u);
    EXPECT_NO_THROW(fixed.onHeuristicResult(*fixedSubtask));
    EXPECT_EQ(errorText([&] { fixed.updateStep(*fixedSubtask); }), "Invalid function called");
    EXPECT_EQ(fixed.startInput().index(), 2u);
}

TEST(ClusterPolicyData, CreatedByScaleModeAndHeldByTheCluster)
{
    struct CaseT
    {
        // The expected kind is the index in the input variant, where 0 is the void input that
        // startInput must not return.
        TGRX_SCALE_MODE mode;
        std::size_t inputKind;
    } const cases[] = {
        {TGRX_SCALE_MODE::MAX_SCALE, 1},
        {TGRX_SCALE_MODE::FIXED_SCALE, 2},
        {TGRX_SCALE_MODE::FIXED_SCALE_MAX_MARGIN, 3},
    };
    for (auto const& c : cases)
    {
        TwoStageClusterT t(c.mode);
        EXPECT_EQ(errorText([&] { clusterPolicyData(t.cluster()); }), "Cluster without scale search data");
        std::unique_ptr<ClusterPolicyDataT> data = createClusterPolicyData(t.cluster());
        ASSERT_TRUE(data);
        EXPECT_EQ(data->startInput().index(), c.inputKind);
        // The raw pointer is kept before ownership moves to the cluster. Comparing addresses
        // afterwards shows that the cluster hands back this very object.
        ClusterPolicyDataT* const held = data.get();
        t.m_Task.getClusters()[0].setPolicyData(std::move(data));
        EXPECT_EQ(&clusterPolicyData(t.cluster()), held);
    }
}
