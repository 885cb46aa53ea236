/*
 * Drives subtasks by hand to check how the stages of a task are scheduled and how their results
 * are combined. Work items are drawn with nextWorkItem(), given a made-up result by fabricate()
 * and, in the direct tests, returned through onWorkItemResult(), so no real packing is needed.
 * Returning a result is what can release the stages that depend on it. Most of the checks run
 * inside a running task, while one test goes through the host with a replaced pack function. The
 * last tests cover the registry that numbers the subtasks of a run and hands out their ready
 * stages.
 */
#include "pack_fixtures.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace tgrx_core;
using namespace pack_fixtures;
using island_fixtures::errorText;

namespace
{

class SubtaskFixture : public ::testing::Test
{
public:
    std::shared_ptr<PackTaskT> newTask() { return std::make_shared<PackTaskT>(3, PackParamsT()); }

    // Runs body inside a running task (see runInside).
    void inside(std::shared_ptr<PackTaskT> const& task, TaskFnT body,
                PackRunConfigT const& config = PackRunConfigT())
    {
        // The expectations live in the body, so a task that never ran would otherwise pass without
        // having checked anything.
        EXPECT_TRUE(runInside(m_Manager, m_Host, task, config, std::move(body))) << "the task did not run";
    }

    // Collects the addresses in stage order, so that tests can tell by identity which stage a work
    // item belongs to.
    static std::vector<StageT const*> stagesOf(PackTaskT const& task)
    {
        std::vector<StageT const*> stages;
        for (StageT const& stage : task.getStages())
            stages.push_back(&stage);
        return stages;
    }

    PackStagesT m_Stages;
    TestPackManagerT m_Manager;
    // The host takes the manager's address, so the manager is declared first: it is constructed
    // before the host and destroyed after it.
    TestHostT m_Host{&m_Manager};
};

} // namespace

// A and C are ready at once; B (whose target overlaps A's) waits for A's
// result and then packs around A's placed islands, after its static ones.
TEST_F(SubtaskFixture, StagesWaitForTheStagesTheyDependOn)
{
    auto task = newTask();
    auto const aPlaced = m_Stages.strips({0.5f});
    auto const bStatics = m_Stages.strips({0.25f});
    task->addStage(*PackStagesT::stage({m_Stages.strips({1.0f})}, PackStagesT::target({BoxT(0, 0, 1, 1)})));
    // This box spans u from 0.5 to 1.5 and shares 0.5 to 1 with the first stage's box. The third
    // stage's box, from 5 to 6, touches neither.
    auto b = PackStagesT::stage({m_Stages.strips({1.0f})}, PackStagesT::target({BoxT(0.5, 0, 1.5, 1)}));
    b->setStaticIslands(bStatics);
    task->addStage(*b);
    task->addStage(*PackStagesT::stage({m_Stages.strips({1.0f})}, PackStagesT::target({BoxT(5, 5, 6, 6)})));
    auto const stages = stagesOf(*task);

    inside(task, [&](PackTaskT& running) {
        PlainSubtaskT subtask(running, 4, {});
        auto a = subtask.nextWorkItem();
        auto c = subtask.nextWorkItem();
        // A failed ASSERT leaves just this lambda, which is enough to keep the lines below from
        // dereferencing an empty item.
        ASSERT_TRUE(a && c);
        EXPECT_EQ(&a->getStage(), stages[0]);
        EXPECT_EQ(&c->getStage(), stages[2]);
        EXPECT_EQ(a->getSubtaskId(), 4);
        EXPECT_FALSE(subtask.nextWorkItem()) << "B waits while A is out";

        fabricate(*c, SUCCESS, m_Stages.strips({1.0f}), 1.0);
        // NOT_SET says that the subtask as a whole has no outcome yet, even though this stage
        // succeeded.
        EXPECT_EQ(subtask.onWorkItemResult(*c), NOT_SET);
        // C finishing does not release B, because B depends on A alone.
        EXPECT_FALSE(subtask.nextWorkItem());

        fabricate(*a, SUCCESS, aPlaced, 1.0);
        EXPECT_EQ(subtask.onWorkItemResult(*a), NOT_SET);
        auto bItem = subtask.nextWorkItem();
        ASSERT_TRUE(bItem);
        EXPECT_EQ(&bItem->getStage(), stages[1]);
        // The order is part of the check: the stage's own static set comes first, then the islands
        // placed by A.
        EXPECT_EQ(bItem->getIslandSets(), (std::vector<IslandSetHandleT>{bStatics, aPlaced}));
        EXPECT_FALSE(subtask.nextWorkItem());

        fabricate(*bItem, NO_SPACE, m_Stages.strips({2.0f}), 2.0);
        // With the last stage reported, the call returns the final code. One NO_SPACE outweighs
        // the two successes.
        EXPECT_EQ(subtask.onWorkItemResult(*bItem), NO_SPACE);
        EXPECT_EQ(subtask.getDoneStageCount(), 3);
        EXPECT_FALSE(subtask.nextWorkItem());

        PackResultT const merged = subtask.getResult();
        EXPECT_EQ(merged.getRetCode(), NO_SPACE);
        EXPECT_EQ(merged.getIslands()->size(), 3u);
        // The used area adds up what the results reported, 1 + 1 + 2 = 4. The strips themselves
        // have areas 0.5, 1 and 2, so measuring the islands would give 3.5.
        EXPECT_DOUBLE_EQ(merged.getUsedArea(), 4.0);
    });
}

// A dependency that failed blocks its dependants for good.
TEST_F(SubtaskFixture, FailedDependencyBlocksTheStagesAfterIt)
{
    auto task = newTask();
    task->addStage(*PackStagesT::stage({m_Stages.strips({1.0f})}, PackStagesT::target({BoxT(0, 0, 1, 1)})));
    task->addStage(*PackStagesT::stage({m_Stages.strips({1.0f})}, PackStagesT::target({BoxT(0.5, 0, 1.5, 1)})));
    inside(task, [&](PackTaskT& running) {
        PlainSubtaskT subtask(running, 0, {});
        auto a = subtask.nextWorkItem();
        ASSERT_TRUE(a);
        fabricate(*a, INVALID_ISLANDS, IslandSetHandleT(), 0.0);
        // The failure is recorded in the subtask's return code, but the call still yields NOT_SET:
        // one of the two stages is done and the other can no longer start.
        EXPECT_EQ(subtask.onWorkItemResult(*a), NOT_SET);
        EXPECT_EQ(subtask.getRetCode(), INVALID_ISLANDS);
        EXPECT_FALSE(subtask.nextWorkItem());
        EXPECT_EQ(subtask.getDoneStageCount(), 1);
    });
}

// Through the task, a failing stage result ends the task at once with it.
TEST_F(SubtaskFixture, FailedStageEndsTheTask)
{
    auto task = newTask();
    task->addStage(*PackStagesT::stage({m_Stages.strips({1.0f})}, PackStagesT::target({BoxT(0, 0, 1, 1)})));
    task->addStage(*PackStagesT::stage({m_Stages.strips({1.0f})}, PackStagesT::target({BoxT(0.5, 0, 1.5, 1)})));
    std::vector<StageT const*> packed;
    // Replaces the packing step: it notes which stage was asked for and fails it with no islands.
    m_Manager.setPack([&](PackTaskT&, SubtaskWorkItemT& item) {
        packed.push_back(&item.getStage());
        fabricate(item, INVALID_ISLANDS, IslandSetHandleT(), 0.0);
    });
    m_Host.runTask(task, PackRunConfigT());
    EXPECT_EQ(task->getResult()->getRetCode(), INVALID_ISLANDS);
    // Just the first stage reached the pack function. The second, whose box overlaps the first,
    // was not attempted.
    EXPECT_EQ(packed, (std::vector<StageT const*>{&task->getStages().front()}));
}

// The subtask's work items carry its id, its callbacks and, when heuristic,
// the run configuration's search flags.
TEST_F(SubtaskFixture, WorkItemsCarryIdCallbacksAndFlags)
{
    auto task = newTask();
    task->addStage(*m_Stages.unitStage());
    PackRunConfigT config;
    // Sets a search time in the run configuration. The first item below shows that this alone does
    // not make an item heuristic.
    config.setHeuristicSearchTime(5);
    inside(
        task,
        [&](PackTaskT& running) {
            StageT const& stage = running.getStages().front();
            BasePackConditionsT const base{0.01, 0.5, 0.5, 0.1};
            PlainSubtaskT plain(running, 7, {});
            auto item = plain.createWorkItem(stage, base);
            EXPECT_EQ(item->getSubtaskId(), 7);
            EXPECT_EQ(item->getBaseConditions(), base);
            EXPECT_TRUE(item->getConditionsCallbacks().empty());
            EXPECT_FALSE(item->getSearchFlags().m_Heuristic);

            plain.setHeuristic(true);
            plain.getConditionCallbacks().push_back({42, [](IslandT const&, PackConditionsT&) {}});
            // A new item is created after the changes, and it picks up both the heuristic setting
            // and the callback added to the subtask.
            item = plain.createWorkItem(stage, base);
            ASSERT_EQ(item->getConditionsCallbacks().size(), 1u);
            EXPECT_EQ(item->getConditionsCallbacks()[0].m_Tag, 42u);
            EXPECT_TRUE(item->getSearchFlags().m_Heuristic && item->getSearchFlags().m_HeuristicRun);
        },
        config);
}

TEST_F(SubtaskFixture, RegistryNumbersSubtasksPerRun)
{
    auto task = newTask();
    task->addStage(*m_Stages.unitStage());
    inside(task, [&](PackTaskT& running) {
        SubtaskRegistryT& registry = running.getSubtasks();
        EXPECT_EQ(registry.emplace<PlainSubtaskT>(std::any()).getId(), 0);
        EXPECT_EQ(registry.emplace<PlainSubtaskT>(std::any(5)).getId(), 1);
        EXPECT_EQ(std::any_cast<int>(registry.at(1).getInput()), 5);
        // at() throws for an unknown id with the standard map's own message, whereas find()
        // returns null.
        EXPECT_EQ(errorText([&] { registry.at(2); }), "map::at");
        EXPECT_EQ(registry.find(1), &registry.at(1));
        EXPECT_EQ(registry.find(2), nullptr);

        // extract() hands ownership to the caller and removes the entry, so a second extract of
        // the same id throws.
        std::unique_ptr<SubtaskT> taken = registry.extract(0);
        EXPECT_EQ(taken->getId(), 0);
        EXPECT_EQ(errorText([&] { registry.extract(0); }), "map::at");
        EXPECT_EQ(registry.find(0), nullptr);
        EXPECT_EQ(registry.size(), 1u);
        // Ids are not reused within a run: one subtask is left, yet the next id is still 2.
        EXPECT_EQ(registry.getNextId(), 2);
    });
    // The run's end cleared the registry: the next run starts at 0 again.
    EXPECT_TRUE(task->getSubtasks().empty());
    inside(task, [&](PackTaskT& running) {
        EXPECT_EQ(running.getSubtasks().emplace<PlainSubtaskT>(std::any()).getId(), 0);
    });
}

// The registry hands out the ready stages of its subtasks, the lowest id
// first, until none is left.
TEST_F(SubtaskFixture, RegistryHandsOutReadyStagesInIdOrder)
{
    auto task = newTask();
    task->addStage(*m_Stages.unitStage());
    inside(task, [&](PackTaskT& running) {
        SubtaskRegistryT& registry = running.getSubtasks();
        // An empty registry returns null rather than failing.
        EXPECT_EQ(registry.nextWorkItem(), nullptr);
        // Each subtask works through the task's stages on its own, so two subtasks over a single
        // stage yield two work items.
        registry.emplace<PlainSubtaskT>(std::any());
        registry.emplace<PlainSubtaskT>(std::any());
        auto const first = registry.nextWorkItem();
        auto const second = registry.nextWorkItem();
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->getSubtaskId(), 0);
        EXPECT_EQ(second->getSubtaskId(), 1);
        // Both items are out and neither has a result, so nothing more is ready.
        EXPECT_EQ(registry.nextWorkItem(), nullptr);
    });
}
