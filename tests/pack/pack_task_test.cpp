#include "pack_fixtures.hpp"

#include "foundation/interpreter_lock.hpp"
#include "pack/multi_adaptive_scale/policy.hpp"
#include "pack/policy.hpp"

#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tgrx_core;
using namespace pack_fixtures;
using island_fixtures::errorText;

namespace
{

TGRX_RETCODE resultCode(PackTaskT const& task)
{
    auto const result = task.getResult();
    return result ? result->getRetCode() : NOT_SET;
}

PackRunConfigT heuristicConfig(int searchTime, int maxWait = 0)
{
    PackRunConfigT config;
    config.setHeuristicSearchTime(searchTime);
    config.setHeuristicMaxWaitTime(maxWait);
    return config;
}

class PackTaskFixture : public ::testing::Test
{
public:
    std::shared_ptr<PackTaskT> newTask() { return std::make_shared<PackTaskT>(7, PackParamsT()); }

    // A task of one unit stage, run to its end.
    std::shared_ptr<PackTaskT> runUnitTask(PackRunConfigT const& config)
    {
        auto task = newTask();
        task->addStage(*m_Stages.unitStage());
        m_Host.runTask(task, config);
        return task;
    }

    PackStagesT m_Stages;
    TestPackManagerT m_Manager;
    TestHostT m_Host{&m_Manager};
};

} // namespace

// ---- adding stages ---------------------------------------------------------

// Touching targets are independent; a stage overlapping earlier ones depends
// on each of them, in order of addition.
TEST_F(PackTaskFixture, StagesDependOnEveryEarlierStageTheyOverlap)
{
    auto task = newTask();
    auto const a = PackStagesT::target({BoxT(0.0, 0.0, 1.0, 1.0)});
    auto const b = PackStagesT::target({BoxT(1.0, 0.0, 2.0, 1.0)});
    auto const c = PackStagesT::target({BoxT(0.5, 0.0, 1.5, 1.0)});
    auto const d = PackStagesT::target({BoxT(5.0, 5.0, 6.0, 6.0), BoxT(0.2, 0.2, 0.3, 0.3)});
    for (auto const& target : {a, b, c, d})
        task->addStage(*PackStagesT::stage({m_Stages.strips({1.0f})}, target));

    std::vector<StageT const*> stages;
    for (StageT const& stage : task->getStages())
        stages.push_back(&stage);
    ASSERT_EQ(stages.size(), 4u);
    EXPECT_TRUE(stages[0]->getDependencies().empty());
    EXPECT_TRUE(stages[1]->getDependencies().empty());
    EXPECT_EQ(stages[2]->getDependencies(), (std::vector<StageT const*>{stages[0], stages[1]}));
    EXPECT_EQ(stages[3]->getDependencies(), (std::vector<StageT const*>{stages[0]}));

    StageGraphT const& graph = task->getStageGraph();
    EXPECT_EQ(graph.m_Vertices, stages);
    EXPECT_EQ(graph.m_Edges, (std::vector<std::vector<std::uint32_t>>{{}, {}, {0, 1}, {0}}));
}

TEST_F(PackTaskFixture, StagesGroupIntoClustersByIdInFirstSeenOrder)
{
    auto task = newTask();
    for (std::int32_t id : {5, 2, 5})
        task->addStage(*m_Stages.unitStage(id));
    TexelDensityClusterTableT const& clusters = task->getClusters();
    ASSERT_EQ(clusters.size(), 2u);
    auto it = task->getStages().begin();
    StageT const* first = &*it++;
    StageT const* second = &*it++;
    StageT const* third = &*it;
    EXPECT_EQ(clusters[0].getStages(), (std::vector<StageT const*>{first, third}));
    EXPECT_EQ(clusters[1].getStages(), (std::vector<StageT const*>{second}));
    EXPECT_EQ(clusters[1].getIndex(), 1u);
    EXPECT_EQ(&clusters.getCluster(5), &clusters[0]);
    EXPECT_EQ(&third->getCluster(), &clusters[0]);
    EXPECT_DOUBLE_EQ(clusters[0].getArea(), 2.0);
    EXPECT_DOUBLE_EQ(clusters[0].getPerimeter(), 8.0);
    EXPECT_EQ(clusters[0].getInputIslands()->size(), 2u);
    EXPECT_EQ(errorText([&] { clusters.getCluster(3); }), "_Map_base::at");
}

TEST_F(PackTaskFixture, ElevenClustersOutgrowTheInlineRoom)
{
    auto task = newTask();
    for (std::int32_t id = 0; id < 11; ++id)
        task->addStage(*PackStagesT::stage({m_Stages.strips({1.0f})},
                                           PackStagesT::target({BoxT(2.0 * id, 0.0, 2.0 * id + 1.0, 1.0)}), id));
    ASSERT_EQ(task->getClusters().size(), 11u);
    for (StageT const& stage : task->getStages())
        EXPECT_EQ(stage.getCluster().getStages().front(), &stage);
}

// A failed add_stage leaves nothing behind: the task still runs.
TEST_F(PackTaskFixture, FailedAddStageLeavesTheTaskAsItWas)
{
    auto task = newTask();
    task->addStage(*m_Stages.unitStage());

    auto fixedParams = std::make_shared<StageParamsT>();
    fixedParams->setScaleMode(TGRX_SCALE_MODE::FIXED_SCALE);
    auto const fixed = PackStagesT::stage({m_Stages.strips({1.0f})},
                                          PackStagesT::target({BoxT(3.0, 0.0, 4.0, 1.0)}), 0, fixedParams);
    EXPECT_EQ(errorText([&] { task->addStage(*fixed); }), "Texel density cluster: unconsistent scale mode setting");

    auto const infinite = PackStagesT::stage(
        {m_Stages.strips({1.0f})},
        PyWrapperT<StageTargetT>(std::make_shared<InfStageTargetT>(BoxT(0.0, 0.0, 1.0, 1.0), 1, 0)));
    EXPECT_EQ(errorText([&] { task->addStage(*infinite); }), "Unsupported function called");

    auto const noTarget = PackStagesT::stage({m_Stages.strips({1.0f})}, PyWrapperT<StageTargetT>());
    EXPECT_EQ(errorText([&] { task->addStage(*noTarget); }), "Stage Target not set");

    EXPECT_EQ(task->getStageCount(), 1u);
    EXPECT_EQ(task->getStageGraph().vertexCount(), 1u);
    EXPECT_EQ(task->getClusters().size(), 1u);
    EXPECT_EQ(task->getClusters()[0].getStages().size(), 1u);

    m_Host.runTask(task, PackRunConfigT());
    EXPECT_EQ(resultCode(*task), SUCCESS);
}

// An island given twice as input would be placed twice, and the host would
// get two records for it: the same set twice in a stage, one island twice in
// a set, or the islands of an earlier stage again are refused with an input
// error before anything is protected, and the task is left as it was.
TEST_F(PackTaskFixture, AnIslandIsInputOnlyOnce)
{
    auto task = newTask();
    IslandSetHandleT const first = m_Stages.strips({1.0f, 0.5f});
    task->addStage(*PackStagesT::stage({first}, PackStagesT::target({BoxT(0.0, 0.0, 4.0, 4.0)})));

    IslandSetHandleT const fresh = m_Stages.strips({0.25f});
    IslandSetHandleT const repeated = IslandSetT::create();
    repeated->append((*fresh)[0]);
    repeated->append((*fresh)[0]);
    IslandSetHandleT const reused = IslandSetT::create();
    reused->append((*first)[1]);
    std::string const inOneStage = "The same island is given more than once as input of a stage";
    std::string const inTwoStages = "The same island is given as input of two stages of a pack task";
    struct CaseT
    {
        char const* what;
        std::vector<IslandSetHandleT> sets;
        std::string error;
    } const cases[] = {
        {"one set twice", {fresh, fresh}, inOneStage},
        {"one island twice in a set", {repeated}, inOneStage},
        {"the first stage's set again", {first}, inTwoStages},
        {"one island of the first stage", {fresh, reused}, inTwoStages},
    };
    for (CaseT const& c : cases)
    {
        auto const stage = PackStagesT::stage(c.sets, PackStagesT::target({BoxT(5.0, 0.0, 9.0, 4.0)}));
        try
        {
            task->addStage(*stage);
            ADD_FAILURE() << c.what << ": accepted";
        }
        catch (InputErrorT const& e)
        {
            EXPECT_EQ(std::string(e.what()), c.error) << c.what;
        }
        EXPECT_FALSE((*fresh)[0]->isProtected()) << c.what;
        EXPECT_EQ(task->getStageCount(), 1u) << c.what;
    }
    EXPECT_EQ(task->getClusters()[0].getStages().size(), 1u);

    // Islands of its own are welcome.
    task->addStage(*PackStagesT::stage({fresh}, PackStagesT::target({BoxT(5.0, 0.0, 9.0, 4.0)})));
    EXPECT_EQ(task->getStageCount(), 2u);
}

TEST_F(PackTaskFixture, AStartedTaskRefusesStages)
{
    auto task = runUnitTask(PackRunConfigT());
    EXPECT_EQ(errorText([&] { task->addStage(*m_Stages.unitStage()); }), "Trying to modify a protected object");
    EXPECT_EQ(task->getStageCount(), 1u);
}

// ---- runs ------------------------------------------------------------------------

TEST_F(PackTaskFixture, RunOutcomes)
{
    struct CaseT
    {
        char const* what;
        std::function<std::shared_ptr<PackTaskT>(PackTaskFixture&)> build;
        TGRX_RETCODE code;
        bool errorReported;
        // Why the task failed, as the host hears it; empty for no failure.
        char const* told;
    };
    auto withStages = [](std::vector<std::function<PyWrapperT<StageT>(PackStagesT&)>> stages) {
        return [stages](PackTaskFixture& f) {
            auto task = f.newTask();
            for (auto const& stage : stages)
                task->addStage(*stage(f.m_Stages));
            return task;
        };
    };
    // A stage whose one island set is empty, beside the unit box.
    auto const emptyStage = [](std::int32_t cluster)
    {
        return [cluster](PackStagesT&) {
            return PackStagesT::stage({IslandSetT::create()}, PackStagesT::target({BoxT(2, 0, 3, 1)}),
                                      cluster);
        };
    };
    CaseT const cases[] = {
        {"no stages", withStages({}), FATAL_ERROR, false,
         "The task 7 did not run: No stages provided for the pack task"},
        {"a target without boxes", withStages({[](PackStagesT& s) {
             return PackStagesT::stage({s.strips({1.0f})}, PackStagesT::target({}));
         }}),
         FATAL_ERROR, false,
         "The task 7 did not run: stage 1 of 1: Target with no boxes provided for the pack stage"},
        {"no input islands", withStages({[](PackStagesT&) {
             return PackStagesT::stage({}, PackStagesT::target({BoxT(0, 0, 1, 1)}));
         }}),
         FATAL_ERROR, false,
         "The task 7 did not run: stage 1 of 1: No input islands provided for the pack stage"},
        // The stage with islands is not packed either; the host learns which
        // stage stopped the task.
        {"a second stage with an empty island set",
         withStages({[](PackStagesT& s) { return s.unitStage(); }, emptyStage(0)}), FATAL_ERROR, false,
         "The task 7 did not run: stage 2 of 2: No input islands provided for the pack stage"},
        {"an empty stage in a cluster of its own",
         withStages({[](PackStagesT& s) { return s.unitStage(0); }, emptyStage(1)}), FATAL_ERROR, false,
         "The task 7 did not run: stage 2 of 2: No input islands provided for the pack stage"},
        {"one plain stage", withStages({[](PackStagesT& s) { return s.unitStage(); }}), SUCCESS, false, ""},
        {"two boxes need the scale search",
         withStages({[](PackStagesT& s)
                     {
                         return PackStagesT::stage({s.strips({1.0f})},
                                                   PackStagesT::target({BoxT(0, 0, 1, 1), BoxT(2, 0, 3, 1)}));
                     }}),
         SUCCESS, false, ""},
        {"two clusters run the population search",
         withStages({[](PackStagesT& s) { return s.unitStage(0); },
                     [](PackStagesT& s) {
                         return PackStagesT::stage({s.strips({1.0f})}, PackStagesT::target({BoxT(3, 0, 4, 1)}), 1);
                     }}),
         SUCCESS, false, ""},
    };
    m_Manager.setPack(packByArea);
    for (auto const& c : cases)
    {
        auto const task = c.build(*this);
        std::size_t const toldBefore = m_Host.told().size();
        m_Host.runTask(task, PackRunConfigT());
        EXPECT_EQ(resultCode(*task), c.code) << c.what;
        EXPECT_EQ(task->isErrorReported(), c.errorReported) << c.what;
        EXPECT_EQ(task->getState(), TaskT::kStateRestartable) << c.what;
        std::vector<std::string> const told = m_Host.told();
        std::vector<std::string> const expected =
            *c.told ? std::vector<std::string>{c.told} : std::vector<std::string>{};
        EXPECT_EQ(std::vector<std::string>(told.begin() + toldBefore, told.end()), expected) << c.what;
    }
    EXPECT_EQ(m_Manager.activeCount(), 0u);
}

// Islands that single precision cannot hold where they lie (moved far out
// in double: 1 UV across at 1e9, where floats lie 64 apart) are input no
// pack can take: the task packs nothing, ends with INVALID_INPUT naming them,
// and the host hears why and of which stage.
TEST_F(PackTaskFixture, IslandsFloatsCannotHoldAreRefusedBeforePacking)
{
    auto task = newTask();
    task->addStage(*m_Stages.unitStage());
    IslandSetHandleT const near = m_Stages.strips({1.0f, 0.5f});
    IslandSetHandleT const far = IslandSetT::create();
    for (IslandHandleT const& island : *near)
        far->append(island->offset(1e9, 1e9));
    task->addStage(*PackStagesT::stage({far}, PackStagesT::target({BoxT(2.0, 0.0, 3.0, 1.0)})));
    std::size_t const toldBefore = m_Host.told().size();
    m_Host.runTask(task, PackRunConfigT());
    EXPECT_EQ(resultCode(*task), INVALID_INPUT);
    EXPECT_FALSE(task->isErrorReported());
    IslandSetHandleT const& invalid = task->getResult()->getInvalidIslands();
    ASSERT_TRUE(invalid);
    EXPECT_EQ(invalid->snapshot(), far->snapshot());
    EXPECT_EQ(m_Manager.packedCount(), 0u);
    std::vector<std::string> const told = m_Host.told();
    EXPECT_EQ(std::vector<std::string>(told.begin() + toldBefore, told.end()),
              std::vector<std::string>{"The task 7 did not run: stage 2 of 2: 2 island(s) lie where single "
                                       "precision cannot hold them (one spans 1 at 1e+09, where floats lie "
                                       "64 apart)"});
}

// Floats hold islands whose corners are floats, and those moved by whole
// steps of floats where they lie, however their faces collapse there: a
// line's outline is some 1e-4 wide, far below the 1/128 floats lie apart at
// 1e5, but its corners span 0 or a whole step. Their stages pack.
TEST_F(PackTaskFixture, IslandsWhoseCornersFloatsHoldArePacked)
{
    struct CaseT
    {
        char const* what;
        BoxT line;
        double du, dv; // a move in double after the host's floats
    };
    CaseT const cases[] = {
        {"a line along u at 1e5", BoxT(1e5, 1e5, 1e5 + 1.0, 1e5), 0.0, 0.0},
        {"a line along v at -1e5", BoxT(-1e5, -1e5, -1e5, -1e5 + 0.5), 0.0, 0.0},
        {"a point at 1e5", BoxT(1e5, 1e5, 1e5, 1e5), 0.0, 0.0},
        {"a line at 1e5 moved by whole steps", BoxT(1e5, 1e5, 1e5 + 1.0, 1e5), 3.0, 0x1p-7},
    };
    for (CaseT const& c : cases)
    {
        IslandHandleT island = m_Stages.islandAt(c.line);
        if (c.du != 0.0 || c.dv != 0.0)
            island = island->offset(c.du, c.dv);
        auto task = newTask();
        std::size_t const packedBefore = m_Manager.packedCount();
        task->addStage(*PackStagesT::stage({IslandSetT::create(IslandHandlesT{island})},
                                           PackStagesT::target({BoxT(0.0, 0.0, 1.0, 1.0)})));
        m_Host.runTask(task, PackRunConfigT());
        EXPECT_EQ(resultCode(*task), SUCCESS) << c.what;
        EXPECT_EQ(m_Manager.packedCount(), packedBefore + 1) << c.what;
    }
}

// Stages of two cluster ids start the population search, whatever their
// parameters; it packs with fail-on-no-space.
TEST_F(PackTaskFixture, SeveralClustersStartThePopulationSearch)
{
    auto task = newTask();
    task->addStage(*m_Stages.unitStage(0));
    task->addStage(*m_Stages.unitStage(1));
    bool population = false;
    ASSERT_TRUE(runInside(m_Manager, m_Host, task, PackRunConfigT(), [&](PackTaskT& running) {
        population = dynamic_cast<multi_adaptive_scale::InitPolicyT*>(running.getPolicy()) != nullptr;
    }));
    EXPECT_TRUE(population);
    EXPECT_EQ(task->getFailOnNoSpace(), std::optional<bool>(true));
}

TEST_F(PackTaskFixture, WithoutPackingOrDevicesTheTaskFails)
{
    TestHostT nonPacking(nullptr);
    auto task = newTask();
    task->addStage(*m_Stages.unitStage());
    nonPacking.runTask(task, PackRunConfigT());
    EXPECT_EQ(resultCode(*task), FATAL_ERROR);
    EXPECT_TRUE(task->isErrorReported());

    m_Manager.setNoPackerThreads();
    auto const noDevice = runUnitTask(PackRunConfigT());
    EXPECT_EQ(resultCode(*noDevice), NO_SIUTABLE_DEVICE);
    EXPECT_FALSE(noDevice->getRegistryHandle().m_Registered);
}

// With the heuristic search off the first result ends the task.
TEST_F(PackTaskFixture, StandardPolicyTakesTheFirstResult)
{
    auto const task = runUnitTask(PackRunConfigT());
    EXPECT_EQ(resultCode(*task), SUCCESS);
    ASSERT_NE(task->getPolicy(), nullptr);
    EXPECT_NE(dynamic_cast<StdPolicyT*>(task->getPolicy()), nullptr);
    EXPECT_EQ(task->getFailOnNoSpace(), std::optional<bool>(false));
    EXPECT_EQ(task->getPolicy()->getCreatedCount(), 1u);
    EXPECT_EQ(task->getPolicy()->getResultCount(), 1u);
    EXPECT_EQ(m_Manager.packedCount(), 1u);
    EXPECT_EQ(task->getResult()->getIslands()->size(), 1u);
    EXPECT_DOUBLE_EQ(task->getTotalArea(), 1.0);
    EXPECT_FALSE(task->getRegistryHandle().m_Registered);
}

// The stage's base conditions and search flags reach the work items.
TEST_F(PackTaskFixture, WorkItemsCarryBaseConditionsAndSearchFlags)
{
    std::vector<BasePackConditionsT> bases;
    std::vector<SubtaskSearchFlagsT> flags;
    m_Manager.setPack([&](PackTaskT& task, SubtaskWorkItemT& item) {
        bases.push_back(item.getBaseConditions());
        flags.push_back(item.getSearchFlags());
        packAll(task, item);
        task.getPolicy()->getTimeoutDriver()->expire();
    });
    PackRunConfigT config = heuristicConfig(0);
    config.setAdvancedHeuristic(true);
    runUnitTask(config);
    ASSERT_EQ(bases.size(), 1u);
    EXPECT_EQ(bases[0], (BasePackConditionsT{double(0.003f), 1.0, 1.0, 0.1}));
    EXPECT_TRUE(flags[0].m_Heuristic && flags[0].m_HeuristicRun && flags[0].m_AdvancedHeuristic);
    EXPECT_FALSE(flags[0].m_HeuristicGroups);
    EXPECT_EQ(flags[0].m_AdvancedParamA, 0.5f);
}

// The heuristic search keeps the best result until its time is up; every
// stored result goes to the real-time handler.
TEST_F(PackTaskFixture, HeuristicSearchKeepsTheBestResult)
{
    struct StepT
    {
        std::vector<float> placed;
        double used;
    };
    std::vector<StepT> const steps = {
        {{1.0f}, 5.0},       // first: stored
        {{3.0f}, 6.0},       // more area: stored
        {{2.0f}, 1.0},       // less area: dropped
        {{3.0f}, 6.0},       // same area and used area: dropped
        {{1.0f, 2.0f}, 4.0}, // same area, less used area: stored
    };
    std::vector<IslandSetHandleT> placedSets;
    for (auto const& step : steps)
        placedSets.push_back(m_Stages.strips(step.placed));
    std::size_t next = 0;
    m_Manager.setPack([&](PackTaskT& task, SubtaskWorkItemT& item) {
        fabricate(item, next % 2 == 0 ? SUCCESS : NO_SPACE, placedSets[next], steps[next].used);
        if (++next == steps.size())
            task.getPolicy()->getTimeoutDriver()->expire();
    });
    RecordingHookT hook;
    PackRunConfigT config = heuristicConfig(0);
    config.setRealtimeSolution(true);
    config.setResultHandler(std::make_shared<int>(1), std::make_shared<int>(2));

    auto const task = runUnitTask(config);

    ASSERT_EQ(next, steps.size());
    EXPECT_EQ(task->getResult()->getIslands(), placedSets[4]);
    EXPECT_EQ(task->getPolicy()->getResultCount(), 5u);
    auto const calls = hook.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].m_Result->getIslands(), placedSets[0]);
    EXPECT_EQ(calls[1].m_Result->getIslands(), placedSets[1]);
    EXPECT_EQ(calls[2].m_Result.get(), task->getResult().get());
    EXPECT_EQ(calls[1].m_Result->getRetCode(), NO_SPACE);
}

// A failing work item ends the task with its result, replacing a better one.
TEST_F(PackTaskFixture, FailingWorkItemEndsTheTask)
{
    std::size_t next = 0;
    m_Manager.setPack([&](PackTaskT&, SubtaskWorkItemT& item) {
        if (next++ == 0)
            fabricate(item, SUCCESS, m_Stages.strips({1.0f}), 1.0);
        else
            fabricate(item, INVALID_ISLANDS, IslandSetHandleT(), 0.0);
    });
    auto const task = runUnitTask(heuristicConfig(0));
    EXPECT_EQ(resultCode(*task), INVALID_ISLANDS);
    EXPECT_EQ(next, 2u);
}

// A search that throws ends its task with FATAL_ERROR, and the host learns why.
TEST_F(PackTaskFixture, FailingSearchEndsTheTaskAndSaysWhy)
{
    class ThrowingPolicyT : public PolicyT
    {
    public:
        using PolicyT::PolicyT;
        std::unique_ptr<SubtaskWorkItemT> nextSubtask() override { throw std::runtime_error("no next item"); }
        void onSubtaskResult(SubtaskWorkItemT&) override {}
    };
    auto const task = newTask();
    task->addStage(*m_Stages.unitStage());
    task->startPolicy(std::make_unique<ThrowingPolicyT>(*task));
    m_Host.runTask(task, PackRunConfigT());
    EXPECT_EQ(resultCode(*task), FATAL_ERROR);
    EXPECT_TRUE(task->isErrorReported());
    EXPECT_EQ(m_Host.told(),
              std::vector<std::string>{
                  "The task 7 failed: Exception caught in the pack task's search: no next item"});
}

// Memory that runs out while the task prepares its search (the scale
// search's bounds) ends the task with FATAL_ERROR, told as a pack that ran
// out of memory, not by the exception's type name.
TEST_F(PackTaskFixture, SearchPreparationOutOfMemoryIsToldAsSuch)
{
    class OutOfMemoryPolicyT : public PolicyT
    {
    public:
        using PolicyT::PolicyT;
        std::unique_ptr<SubtaskWorkItemT> nextSubtask() override { return nullptr; }
        void onSubtaskResult(SubtaskWorkItemT&) override {}

    private:
        // The task's run starts the policy again: that start fails.
        void onStart() override
        {
            if (m_Starts++ > 0)
                throw std::bad_alloc();
        }
        int m_Starts = 0;
    };
    auto const task = newTask();
    task->addStage(*m_Stages.unitStage());
    task->startPolicy(std::make_unique<OutOfMemoryPolicyT>(*task));
    m_Host.runTask(task, PackRunConfigT());
    EXPECT_EQ(resultCode(*task), FATAL_ERROR);
    EXPECT_TRUE(task->isErrorReported());
    EXPECT_EQ(m_Host.told(), std::vector<std::string>{"Packing failed: out of memory"});
}

// A successful result without placed islands gets an empty set when the task
// finishes, in a new object: the handler's handle is left as it was.
TEST_F(PackTaskFixture, SuccessfulResultAlwaysHasAnIslandSet)
{
    m_Manager.setPack([](PackTaskT&, SubtaskWorkItemT& item) { fabricate(item, SUCCESS, {}, 0.0); });
    RecordingHookT hook;
    PackRunConfigT config;
    config.setRealtimeSolution(true);
    config.setResultHandler(std::make_shared<int>(1), nullptr);
    auto const task = runUnitTask(config);
    ASSERT_TRUE(task->getResult()->getIslands());
    EXPECT_TRUE(task->getResult()->getIslands()->empty());
    auto const calls = hook.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].m_Result->getIslands());
    EXPECT_NE(calls[0].m_Result.get(), task->getResult().get());
}

TEST_F(PackTaskFixture, StaleWorkItemsAreIgnored)
{
    std::size_t next = 0;
    m_Manager.setPack([&](PackTaskT& task, SubtaskWorkItemT& item) {
        packAll(task, item);
        // The policy moves on while the first item is out.
        if (next++ == 0)
            task.getPolicy()->bumpGeneration();
    });
    auto const task = runUnitTask(PackRunConfigT());
    EXPECT_EQ(resultCode(*task), SUCCESS);
    EXPECT_EQ(task->getPolicy()->getCreatedCount(), 2u);
    EXPECT_EQ(task->getPolicy()->getResultCount(), 1u);
}

// A single-stage task gives no item while one of its items is parked.
TEST_F(PackTaskFixture, ParkedItemHoldsBackASingleStageTask)
{
    bool heldBack = false;
    m_Manager.setPack([&](PackTaskT& task, SubtaskWorkItemT& item) {
        item.setParked(true);
        heldBack = task.getNextSubtask() == nullptr && task.getRegistryState().m_ParkedCount == 1;
        item.setParked(false);
        packAll(task, item);
    });
    auto const task = runUnitTask(PackRunConfigT());
    EXPECT_TRUE(heldBack);
    EXPECT_EQ(resultCode(*task), SUCCESS);
}

// Without a time limit the heuristic search runs until the operation is
// cancelled; the best result so far stays.
TEST_F(PackTaskFixture, UnlimitedHeuristicSearchEndsOnCancel)
{
    std::atomic<std::size_t> packed{0};
    m_Manager.setPack([&](PackTaskT& task, SubtaskWorkItemT& item) {
        packAll(task, item);
        if (++packed == 3)
            m_Host.cancel();
    });
    PackRunConfigT config = heuristicConfig(0, 0);
    config.setAsyn(true);
    auto task = newTask();
    task->addStage(*m_Stages.unitStage());
    m_Host.runTask(task, config);
    task->waitForFinish();
    EXPECT_GE(packed.load(), 3u);
    EXPECT_EQ(resultCode(*task), SUCCESS);
    EXPECT_FALSE(task->isErrorReported());
    EXPECT_EQ(m_Manager.activeCount(), 0u);
}

// A run started again keeps the best result: only a better one replaces it.
TEST_F(PackTaskFixture, SecondRunContinuesFromTheBestResult)
{
    auto const placed = m_Stages.strips({1.0f});
    auto const better = m_Stages.strips({2.0f});
    IslandSetHandleT give = placed;
    m_Manager.setPack([&](PackTaskT&, SubtaskWorkItemT& item) { fabricate(item, SUCCESS, give, 1.0); });
    auto task = runUnitTask(PackRunConfigT());
    auto const first = task->getResult();

    m_Host.runTask(task, PackRunConfigT());
    EXPECT_EQ(task->getResult(), first);

    give = better;
    m_Host.runTask(task, PackRunConfigT());
    EXPECT_EQ(task->getResult()->getIslands(), better);
    EXPECT_EQ(m_Manager.packedCount(), 3u);
}

// ---- the real-time result handler --------------------------------------------

TEST_F(PackTaskFixture, ResultHandlerIsCalledOnlyWhenAsked)
{
    struct CaseT
    {
        char const* what;
        bool realtime;
        int handler; // 0: false in the truth test; -1: None
        std::size_t calls;
    } const cases[] = {
        {"realtime with a handler", true, 1, 1},
        {"realtime off", false, 1, 0},
        {"handler None", true, -1, 0},
        {"handler false", true, 0, 0},
    };
    for (auto const& c : cases)
    {
        RecordingHookT hook;
        auto const arg = std::make_shared<int>(42);
        PackRunConfigT config;
        config.setRealtimeSolution(c.realtime);
        config.setResultHandler(c.handler < 0 ? nullptr : std::make_shared<int>(c.handler), arg);
        auto const task = runUnitTask(config);
        EXPECT_EQ(resultCode(*task), SUCCESS) << c.what;
        auto const calls = hook.calls();
        ASSERT_EQ(calls.size(), c.calls) << c.what;
        if (c.calls == 0)
            continue;
        // handler(arg, task, result)
        EXPECT_EQ(calls[0].m_Arg, arg) << c.what;
        EXPECT_EQ(calls[0].m_Task.get(), task.get()) << c.what;
        EXPECT_EQ(calls[0].m_Result.get(), task->getResult().get()) << c.what;
    }
}

TEST_F(PackTaskFixture, FailingResultHandlerEndsTheTask)
{
    RecordingHookT hook;
    hook.m_Fail = true;
    PackRunConfigT config;
    config.setRealtimeSolution(true);
    config.setResultHandler(std::make_shared<int>(1), nullptr);
    ::testing::internal::CaptureStderr();
    auto const task = runUnitTask(config);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Error in result handler:\nValueError: handler failed\n");
    EXPECT_EQ(resultCode(*task), FATAL_ERROR);
    EXPECT_EQ(hook.calls().size(), 1u);
}

namespace
{

// The interpreter lock of these tests: the script thread holds it while it
// runs, the hooks release and take it back.
std::timed_mutex g_Interpreter;

void* releaseInterpreter()
{
    g_Interpreter.unlock();
    return nullptr;
}

void restoreInterpreter(void*)
{
    g_Interpreter.lock();
}

} // namespace

// The handler runs on the task's own thread and takes the interpreter lock,
// which the script thread holds except while it waits. A handler that calls
// back into the engine (reads the task, starts another task) must not
// deadlock.
TEST_F(PackTaskFixture, ResultHandlerCallingBackIntoTheEngineDoesNotDeadlock)
{
    g_Interpreter.lock();
    setInterpreterLockHooks(&releaseInterpreter, &restoreInterpreter);

    auto const second = newTask();
    second->addStage(*m_Stages.unitStage());
    PackRunConfigT secondConfig;
    secondConfig.setAsyn(true);

    RecordingHookT hook;
    std::atomic<bool> gotLock{false};
    std::string refusal;
    hook.m_OnCall = [&](ResultHandlerCallT const& call) {
        if (!g_Interpreter.try_lock_for(kHangGuard))
            return;
        gotLock = true;
        PackTaskT& task = *call.m_Task;
        EXPECT_EQ(task.getResult(), call.m_Result.shared());
        refusal = errorText([&] { task.addStage(*m_Stages.unitStage()); });
        m_Host.runTask(second, secondConfig);
        g_Interpreter.unlock();
    };
    PackRunConfigT config;
    config.setRealtimeSolution(true);
    config.setResultHandler(std::make_shared<int>(1), nullptr);
    auto const first = runUnitTask(config);
    second->waitForFinish();

    setInterpreterLockHooks(nullptr, nullptr);
    g_Interpreter.unlock();
    EXPECT_TRUE(gotLock.load());
    EXPECT_EQ(refusal, "Trying to modify a protected object");
    EXPECT_EQ(resultCode(*first), SUCCESS);
    EXPECT_EQ(resultCode(*second), SUCCESS);
    EXPECT_EQ(hook.calls().size(), 1u);
}

namespace
{

// A one-shot signal between two threads, waited on with the hang guard.
struct SignalT
{
    std::promise<void> m_Promise;
    std::shared_future<void> m_Future = m_Promise.get_future().share();

    void set() { m_Promise.set_value(); }
    bool wait() const { return m_Future.wait_for(kHangGuard) == std::future_status::ready; }
};

} // namespace

// Script code runs on the task's own thread, never inside the manager's
// pass: while one task's handler is busy, other tasks are served and pack to
// their end. The busy task ends only once its handler has returned.
TEST_F(PackTaskFixture, ASlowResultHandlerHoldsUpNoOtherTask)
{
    SignalT entered;
    SignalT release;
    std::atomic<bool> returned{false};
    RecordingHookT hook;
    hook.m_OnCall = [&](ResultHandlerCallT const&)
    {
        entered.set();
        release.wait();
        returned = true;
    };
    PackRunConfigT config;
    config.setAsyn(true);
    config.setRealtimeSolution(true);
    config.setResultHandler(std::make_shared<int>(1), nullptr);
    auto const slow = newTask();
    slow->addStage(*m_Stages.unitStage());
    m_Host.runTask(slow, config);
    ASSERT_TRUE(entered.wait());

    auto const other = runUnitTask(PackRunConfigT());
    EXPECT_EQ(resultCode(*other), SUCCESS);
    EXPECT_FALSE(returned.load());
    EXPECT_EQ(slow->getState(), TaskT::kStateRunning);

    release.set();
    slow->waitForFinish();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(resultCode(*slow), SUCCESS);
    EXPECT_EQ(hook.calls().size(), 1u);
}
