// The operations of the population search, driven by hand inside a running
// task of two clusters: each operation's subtasks are packed by a rule (a
// pre-scale up to a cluster's threshold fits) until it is done, and what it
// yields is checked.

#include "pack_fixtures.hpp"

#include "island/island_fixtures.hpp"
#include "pack/multi_adaptive_scale/policy.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <variant>
#include <vector>

using namespace tgrx_core;
using namespace tgrx_core::multi_adaptive_scale;
using namespace pack_fixtures;
using adaptive_scale::PreScaleClusterSubtaskInputT;
using island_fixtures::errorText;

namespace
{

double valueOf(ClusterSubtaskInputsT const& inputs, std::size_t i)
{
    return std::get<PreScaleClusterSubtaskInputT>(inputs[i]).getValue();
}

class OperationFixture : public ::testing::Test
{
public:
    OperationFixture() : m_Seed(99) {}

    // Two MAX_SCALE clusters (or FIXED_SCALE ones), a stage of squares each.
    std::shared_ptr<PackTaskT> twoClusters(TGRX_SCALE_MODE mode = TGRX_SCALE_MODE::MAX_SCALE)
    {
        auto task = std::make_shared<PackTaskT>(6, PackParamsT());
        auto params = std::make_shared<StageParamsT>();
        params->setPixelMargin(4);
        params->setScaleMode(mode);
        for (std::int32_t cluster : {0, 1})
        {
            IslandSetHandleT const islands = IslandSetT::create();
            for (int i = 0; i < 4; ++i)
                islands->append(
                    m_Stages.islandAt(BoxT(20.0 + 2 * i, 3.0 * cluster, 20.3 + 2 * i, 3.0 * cluster + 0.3)));
            double const x = 2.0 * cluster;
            task->addStage(
                *PackStagesT::stage({islands}, PackStagesT::target({BoxT(x, 0, x + 1, 1)}), cluster, params));
        }
        return task;
    }

    // Runs body with the running task's population policy.
    void inside(std::shared_ptr<PackTaskT> const& task, std::function<void(PackTaskT&, GenericPolicyT&)> body)
    {
        bool const ran = runInside(m_Manager, m_Host, task, PackRunConfigT(),
                                   [&](PackTaskT& running)
                                   { body(running, dynamic_cast<GenericPolicyT&>(*running.getPolicy())); });
        EXPECT_TRUE(ran);
    }

    // A stage fits when its cluster's pre-scale is at most the threshold.
    static void answer(SubtaskWorkItemT& item, std::vector<double> const& thresholds)
    {
        BasePackConditionsT const& base = item.getBaseConditions();
        if (base.m_ScaleX > thresholds.at(item.getStage().getCluster().getIndex()))
        {
            fabricate(item, NO_SPACE, IslandSetHandleT(), 0.0);
            return;
        }
        IslandSetHandleT const placed = IslandSetT::create();
        for (IslandHandleT const& island : *item.getStage().getInputIslandSet())
            placed->append(IslandT::create(island, Matrix3x3T::scaling(base.m_ScaleX, base.m_ScaleY)));
        fabricate(item, SUCCESS, placed, 1.0);
    }

    // Packs the operation's subtasks until it is done; the inputs of each.
    std::vector<ClusterSubtaskInputsT> drive(PackTaskT& task, OperationT& op,
                                             std::vector<double> const& thresholds)
    {
        std::vector<ClusterSubtaskInputsT> packed;
        for (;;)
        {
            adaptive_scale::SubtaskT* const subtask = op.createSubtask();
            packed.push_back(subtask->getInputs());
            while (std::unique_ptr<SubtaskWorkItemT> item = subtask->nextWorkItem())
            {
                answer(*item, thresholds);
                subtask->onWorkItemResult(*item);
            }
            std::unique_ptr<tgrx_core::SubtaskT> owned = task.getSubtasks().extract(subtask->getId());
            std::unique_ptr<adaptive_scale::SubtaskT> own(
                static_cast<adaptive_scale::SubtaskT*>(owned.release()));
            if (op.onSubtaskDone(std::move(own)) || packed.size() > 1000)
                return packed;
        }
    }

    // An entity whose subtask packed the inputs by the thresholds.
    EntityHandleT entityAt(PackTaskT& task, ClusterSubtaskInputsT inputs,
                           std::vector<double> const& thresholds)
    {
        SingleSubtaskOperationT op(dynamic_cast<GenericPolicyT&>(*task.getPolicy()), std::move(inputs));
        drive(task, op, thresholds);
        return op.getResult();
    }

    // The largest inputs scaled by k.
    static ClusterSubtaskInputsT atFraction(GenericPolicyT const& policy, double k)
    {
        return scaledInputs(policy.getMaxInputs(), k);
    }

    FixedRandomSeedT m_Seed;
    PackStagesT m_Stages;
    TestPackManagerT m_Manager;
    TestHostT m_Host{&m_Manager};
};

} // namespace

// A single-subtask operation yields its entity whether it fitted or not.
TEST_F(OperationFixture, SingleSubtaskYieldsItsEntity)
{
    inside(twoClusters(),
           [&](PackTaskT& task, GenericPolicyT& policy)
           {
               std::vector<double> const none = {0.0, 0.0};
               EntityHandleT const failed = entityAt(task, atFraction(policy, 0.5), none);
               ASSERT_TRUE(failed);
               EXPECT_FALSE(failed->succeeded());
               EXPECT_TRUE(allEqual(failed->getInputs(), atFraction(policy, 0.5)));
               // Kinds without inputs of their own cannot be asked for them.
               CrossoverOperationT crossover(policy, failed, failed);
               EXPECT_EQ(errorText([&] { crossover.subtaskInputs(); }), "Invalid function called");
           });
}

// A child that fits is saturated: the entity lies between the child's
// inputs and the largest ones, as far as the thresholds allow.
TEST_F(OperationFixture, CrossoverSaturatesAChildThatFits)
{
    inside(twoClusters(),
           [&](PackTaskT& task, GenericPolicyT& policy)
           {
               std::vector<double> const thresholds = {0.6 * valueOf(policy.getMaxInputs(), 0),
                                                       0.7 * valueOf(policy.getMaxInputs(), 1)};
               EntityHandleT const a = entityAt(task, atFraction(policy, 0.2), thresholds);
               EntityHandleT const b = entityAt(task, atFraction(policy, 0.3), thresholds);
               CrossoverOperationT op(policy, a, b);
               ClusterSubtaskInputsT const child = op.getChild().getInputs();
               for (std::size_t i : {0u, 1u})
               {
                   EXPECT_GE(valueOf(child, i), valueOf(a->getInputs(), i));
                   EXPECT_LE(valueOf(child, i), valueOf(b->getInputs(), i));
               }
               std::vector<ClusterSubtaskInputsT> const packed = drive(task, op, thresholds);
               ASSERT_GE(packed.size(), 3u);
               EXPECT_TRUE(allEqual(packed[0], child));
               EXPECT_FALSE(op.hasHalfChild());
               EXPECT_TRUE(op.isSaturating());
               // The first saturate step lies halfway to the largest inputs.
               EXPECT_TRUE(allEqual(packed[1], mixInputs(policy.getMaxInputs(), 0.5, child)));

               EntityHandleT const result = op.getResult();
               ASSERT_TRUE(result);
               EXPECT_TRUE(result->succeeded());
               for (std::size_t i : {0u, 1u})
               {
                   double const v = valueOf(result->getInputs(), i);
                   EXPECT_GT(v, valueOf(child, i));
                   EXPECT_LE(v, valueOf(policy.getMaxInputs(), i));
                   EXPECT_LE(v, thresholds[i]);
               }
               // Converged: cluster 0 is the one that stops the line; it ends close
               // to its threshold.
               EXPECT_GT(valueOf(result->getInputs(), 0), 0.9 * thresholds[0]);
           });
}

// Neither the child nor half of it fits: no entity.
TEST_F(OperationFixture, CrossoverOfChildrenThatDoNotFitYieldsNothing)
{
    inside(twoClusters(),
           [&](PackTaskT& task, GenericPolicyT& policy)
           {
               std::vector<double> const fit = {1e9, 1e9};
               EntityHandleT const a = entityAt(task, atFraction(policy, 0.4), fit);
               EntityHandleT const b = entityAt(task, atFraction(policy, 0.8), fit);
               CrossoverOperationT op(policy, a, b);
               std::vector<ClusterSubtaskInputsT> const packed = drive(task, op, {0.0, 0.0});
               ASSERT_EQ(packed.size(), 2u);
               EXPECT_TRUE(allEqual(packed[1], scaledInputs(packed[0], 0.5)));
               EXPECT_TRUE(op.hasHalfChild());
               EXPECT_FALSE(op.getResult());
           });
}

// A saturate operation whose subtasks all fail yields a copy of its origin;
// one whose clusters never find the interval narrow enough stops after its
// step limit.
TEST_F(OperationFixture, SaturateEnds)
{
    inside(twoClusters(),
           [&](PackTaskT& task, GenericPolicyT& policy)
           {
               std::vector<double> const fit = {1e9, 1e9};
               EntityHandleT const origin = entityAt(task, atFraction(policy, 0.2), fit);
               origin->result();
               origin->score();

               SaturateOperationT failing(policy, origin);
               std::vector<ClusterSubtaskInputsT> const packed = drive(task, failing, {0.0, 0.0});
               EXPECT_TRUE(allEqual(packed[0], mixInputs(policy.getMaxInputs(), 0.5, origin->getInputs())));
               EntityHandleT const copy = failing.getResult();
               ASSERT_TRUE(copy);
               EXPECT_NE(copy, origin);
               EXPECT_EQ(copy->getSubtaskHandle(), origin->getSubtaskHandle());
               EXPECT_TRUE(copy->hasResult());
               EXPECT_EQ(copy->result().getIslands(), origin->result().getIslands());
               EXPECT_EQ(copy->score(), origin->score());
               EXPECT_EQ(failing.getHigh(), std::pow(0.5, static_cast<double>(packed.size())));

               // A cluster whose rule never holds.
               struct NeverConvergedT : adaptive_scale::PreScaleClusterPolicyDataT
               {
                   using PreScaleClusterPolicyDataT::PreScaleClusterPolicyDataT;
                   bool isConverged(adaptive_scale::ClusterSubtaskInputT const*,
                                    adaptive_scale::ClusterSubtaskInputT const*) const override
                   {
                       return false;
                   }
               };
               TexelDensityClusterT& cluster = task.getClusters()[0];
               cluster.setPolicyData(std::make_unique<NeverConvergedT>(cluster, 0.5, 1.0));
               SaturateOperationT endless(policy, origin);
               EXPECT_EQ(drive(task, endless, fit).size(), kMaxSaturateSteps);
               EXPECT_TRUE(endless.getResult()->succeeded());
           });
}

// A move shifts all clusters by one fraction of the largest inputs, or each
// by its own, within the smallest and largest inputs. From the largest
// inputs a common shift changes nothing: the move is void.
TEST_F(OperationFixture, MovesStayInTheBoundsOrAreVoid)
{
    inside(twoClusters(),
           [&](PackTaskT&, GenericPolicyT& policy)
           {
               int voidMoves = 0;
               int moves = 0;
               for (int i = 0; i < 60; ++i)
               {
                   try
                   {
                       MoveOperationT const op(policy, policy.getMaxInputs());
                       ++moves;
                       EXPECT_FALSE(allEqual(op.getInputs(), policy.getMaxInputs()));
                       for (std::size_t c : {0u, 1u})
                       {
                           EXPECT_LE(valueOf(op.getInputs(), c), valueOf(policy.getMaxInputs(), c));
                           EXPECT_GE(valueOf(op.getInputs(), c), valueOf(policy.getMinInputs(), c));
                       }
                   }
                   catch (MoveOperationVoidErrorT const& e)
                   {
                       EXPECT_STREQ(e.what(), "Move operation void");
                       ++voidMoves;
                   }
               }
               EXPECT_GT(voidMoves, 10);
               EXPECT_GT(moves, 10);

               // From the middle: always a move.
               ClusterSubtaskInputsT const middle = atFraction(policy, 0.5);
               for (int i = 0; i < 20; ++i)
                   EXPECT_NO_THROW(MoveOperationT(policy, middle));
           });

    // Fixed scales have nothing to move.
    inside(twoClusters(TGRX_SCALE_MODE::FIXED_SCALE),
           [&](PackTaskT&, GenericPolicyT& policy)
           {
               for (int i = 0; i < 20; ++i)
                   EXPECT_THROW(MoveOperationT(policy, policy.getMaxInputs()), MoveOperationVoidErrorT);
           });
}
