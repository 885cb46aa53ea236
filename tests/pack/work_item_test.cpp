/*
 * Checks what a subtask's work item is built from and how it acts on its task. The first two tests
 * cover the inputs derived from settings: the base conditions with their margin, and the search
 * flags. The fixture tests build items on stages held by a task and follow their island sets,
 * target, parking and result delivery. Parking and delivery go through a registry entry that the
 * test owns, which the items reach by a handle.
 */
#include "pack_fixtures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tgrx_core;
using namespace pack_fixtures;

namespace
{

class WorkItemFixture : public ::testing::Test
{
protected:
    // Returns the stage as the task holds it, not the script's. Callers keep the reference while
    // adding further stages, so the task must not move its stages as it grows.
    StageT const& copyOf(PyWrapperT<StageT> const& script)
    {
        m_Task.addStage(*script);
        return m_Task.getStages().back();
    }

    // Needs a stage taken from a task, since initBase throws on unbound parameters. Without a
    // registry argument the handle is empty, and the item counts its task as finished. The 3 is
    // the policy generation that a test below reads back.
    SubtaskWorkItemT item(StageT const& stage, PackTaskRegistryHandleT const& registry = {})
    {
        return SubtaskWorkItemT(registry, stage, *stage.getTarget(), BasePackConditionsT::initBase(*stage.getParams()),
                                3);
    }

    PackStagesT m_Stages;
    PackTaskT m_Task{0, PackParamsT()};
};

} // namespace

TEST(BasePackConditions, MarginFromTheStage)
{
    PackParamsT const pack;
    struct CaseT
    {
        char const* what;
        // The pixel margin wins when set: 2 / 512 = 0.00390625. At 0 the task's margin applies,
        // and 0.003 stored as a float widens to 0.003000000026077032, which is the value to expect
        // as the comparison is exact.
        int pixelMargin, texSize;
        // Zero is a margin like any other, so it must not fall back to the stage's as a negative
        // value does.
        double margin; // asked for; negative: the stage's
        double expected;
    } const cases[] = {
        {"pixel margin", 2, 512, -1.0, 0.00390625},
        {"task margin as float", 0, 1024, -1.0, 0.003000000026077032},
        {"given margin", 2, 512, 0.01, 0.01},
        {"zero given", 0, 1024, 0.0, 0.0},
    };
    for (auto const& c : cases)
    {
        StageParamsT source;
        source.setPixelMargin(c.pixelMargin);
        source.setPixelMarginTexSize(c.texSize);
        auto const bound = StageParamsT::bindToTask(source, nullptr, pack);
        EXPECT_EQ(BasePackConditionsT::initBase(*bound, c.margin), (BasePackConditionsT{c.expected, 1.0, 1.0, 0.1}))
            << c.what;
    }
    // The margin may come from the task's parameters, so stage parameters that were never bound to
    // a task are refused.
    StageParamsT const unbound;
    EXPECT_THROW(BasePackConditionsT::initBase(unbound), std::runtime_error);
}

TEST(SubtaskSearchFlags, SetOnlyWithTheHeuristicSearch)
{
    struct CaseT
    {
        // A negative time turns the heuristic search off, and with it the advanced and group
        // flags, whatever the settings ask for. 0 turns it on just as 30 does. The two advanced
        // parameters are 0.5 with the advanced heuristic and 0 without.
        int searchTime;
        bool advanced, groups;
        SubtaskSearchFlagsT expected;
    } const cases[] = {
        {-1, true, true, {false, false, false, false, 0.0f, 0.0f}},
        {0, true, false, {true, true, false, true, 0.5f, 0.5f}},
        {0, true, true, {true, true, true, true, 0.5f, 0.5f}},
        {30, false, true, {true, true, true, false, 0.0f, 0.0f}},
    };
    for (auto const& c : cases)
    {
        PackRunConfigT config;
        config.setHeuristicSearchTime(c.searchTime);
        config.setAdvancedHeuristic(c.advanced);
        StageParamsT params;
        params.setGroupsTogether(c.groups);
        SubtaskSearchFlagsT flags;
        flags.init(config, params);
        SCOPED_TRACE(std::to_string(c.searchTime) + " " + std::to_string(c.advanced) + " " + std::to_string(c.groups));
        EXPECT_EQ(flags.m_Heuristic, c.expected.m_Heuristic);
        EXPECT_EQ(flags.m_HeuristicRun, c.expected.m_HeuristicRun);
        EXPECT_EQ(flags.m_HeuristicGroups, c.expected.m_HeuristicGroups);
        EXPECT_EQ(flags.m_AdvancedHeuristic, c.expected.m_AdvancedHeuristic);
        EXPECT_EQ(flags.m_AdvancedParamA, c.expected.m_AdvancedParamA);
        EXPECT_EQ(flags.m_AdvancedParamB, c.expected.m_AdvancedParamB);
    }
}

// Only static sets that hold islands become obstacles, and they come first.
TEST_F(WorkItemFixture, StartsWithTheStageStaticIslands)
{
    StageT const& bare = copyOf(m_Stages.unitStage());
    auto const withEmpty = m_Stages.unitStage();
    withEmpty->setStaticIslands(IslandSetT::create());
    StageT const& emptyStatics = copyOf(withEmpty);
    IslandSetHandleT const statics = m_Stages.strips({0.5f});
    auto const withStatics = m_Stages.unitStage();
    withStatics->setStaticIslands(statics);
    StageT const& staticStage = copyOf(withStatics);

    EXPECT_TRUE(item(bare).getIslandSets().empty());
    EXPECT_TRUE(item(emptyStatics).getIslandSets().empty());

    SubtaskWorkItemT obstacles = item(staticStage);
    IslandSetHandleT const earlier = m_Stages.strips({1.0f});
    // The null handle and the empty set are both skipped, so the list goes from {statics} straight
    // to {statics, earlier}.
    obstacles.addIslandSet(IslandSetHandleT());
    obstacles.addIslandSet(IslandSetT::create());
    obstacles.addIslandSet(earlier);
    EXPECT_EQ(obstacles.getIslandSets(), (std::vector<IslandSetHandleT>{statics, earlier}));

    EXPECT_EQ(obstacles.getSubtaskId(), -1);
    EXPECT_EQ(obstacles.getPolicyGeneration(), 3u);
    EXPECT_EQ(obstacles.getResult().getRetCode(), NOT_SET);
    EXPECT_FALSE(obstacles.isParked());
    EXPECT_FALSE(obstacles.getSearchFlags().m_Heuristic);
    // Comparing addresses shows that the item refers to the stage's own target, not to a copy.
    EXPECT_EQ(&obstacles.getTarget(), staticStage.getTarget().get());
}

TEST_F(WorkItemFixture, TargetOverrideReplacesTheStageTarget)
{
    StageT const& stage = copyOf(m_Stages.unitStage());
    SubtaskWorkItemT work = item(stage);
    auto single = std::make_unique<StdStageTargetT>();
    single->append(BoxT(0.0, 0.0, 0.5, 0.5));
    // Taken before the move, which leaves single null. The item takes over the object itself, so
    // its address stays the same.
    StageTargetT const* override = single.get();
    work.setTargetOverride(std::move(single));
    EXPECT_EQ(&work.getTarget(), override);
    EXPECT_TRUE(work.hasTargetOverride());
}

TEST_F(WorkItemFixture, ParkingKeepsTheEntryCount)
{
    StageT const& stage = copyOf(m_Stages.unitStage());
    // Declared before the items so that it outlives them: they change its count through the
    // handle.
    PackTaskRegistryEntryDataT entry(&m_Task, SteadyClockT::now());
    PackTaskRegistryHandleT const handle{&entry, true};
    SubtaskWorkItemT a = item(stage, handle);
    SubtaskWorkItemT b = item(stage, handle);
    a.setParked(true);
    b.setParked(true);
    EXPECT_EQ(entry.m_ParkedCount, 2);
    // Parking a parked item changes nothing. If it counted again, the entry would reach 3 and the
    // two releases below would leave it at 1.
    a.setParked(true);
    EXPECT_EQ(entry.m_ParkedCount, 2);
    a.setParked(false);
    b.setParked(false);
    // The second release of b must not count either, or the entry would end at -1.
    b.setParked(false);
    EXPECT_EQ(entry.m_ParkedCount, 0);
    EXPECT_FALSE(a.isParked());
}

// Results of a task that is done or unregistered are dropped; otherwise the
// task gets the item (here a task that never ran, which fails on it).
TEST_F(WorkItemFixture, DeliveryOnlyToARunningTask)
{
    StageT const& stage = copyOf(m_Stages.unitStage());
    struct CaseT
    {
        char const* what;
        bool active, done;
        bool delivered;
    } const cases[] = {
        {"removed", false, false, false},
        {"done", true, true, false},
        {"running", true, false, true},
    };
    for (auto const& c : cases)
    {
        // A new task per case, so that a result delivered in one cannot show up in the next.
        PackTaskT task(1, PackParamsT());
        task.addStage(*m_Stages.unitStage());
        PackTaskRegistryEntryDataT entry(&task, SteadyClockT::now());
        // Either flag can end delivery by itself: "removed" is inactive but not done, "done" is
        // still active.
        entry.m_Active.store(c.active);
        entry.m_Done.store(c.done);
        SubtaskWorkItemT work(PackTaskRegistryHandleT{&entry, true}, task.getStages().front(), *stage.getTarget(),
                              BasePackConditionsT{}, 0);
        EXPECT_EQ(work.isTaskFinished(), !c.delivered) << c.what;
        work.deliverResult();
        EXPECT_EQ(task.hasResult(), c.delivered) << c.what;
    }
    // An item with an empty registry handle has no entry to ask and counts as finished too.
    EXPECT_TRUE(item(stage).isTaskFinished());
}
