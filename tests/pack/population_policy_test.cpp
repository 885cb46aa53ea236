// The population search of a task of several texel-density clusters, run by
// a task against the tests' pack manager with a fixed seed: the phases and
// their order, the population they leave, the ranking, the end of the
// search (heuristic, NO_SPACE, time limit without a result) and the results
// of stages that arrive after their subtask was decided.

#include "pack_fixtures.hpp"
#include "shelf_packer.hpp"

#include "pack/multi_adaptive_scale/policy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

using namespace tgrx_core;
using namespace tgrx_core::multi_adaptive_scale;
using namespace pack_fixtures;

namespace
{

char const* phaseOf(PolicyT const* policy)
{
    if (dynamic_cast<InitPolicyT const*>(policy))
        return "Init";
    if (dynamic_cast<CrossoverPolicyT const*>(policy))
        return "Crossover";
    if (dynamic_cast<SaturatePolicyT const*>(policy))
        return "Saturate";
    if (dynamic_cast<MovePolicyT const*>(policy))
        return "Move";
    if (dynamic_cast<AddNewPolicyT const*>(policy))
        return "AddNew";
    if (dynamic_cast<HeuristicPolicyT const*>(policy))
        return "Heuristic";
    return "other";
}

// One work item as the packer saw it.
struct PackedT
{
    std::string phase;
    std::int32_t cycle;
    std::int32_t subtask;
    TGRX_RETCODE code;
};

class PopulationFixture : public ::testing::Test
{
public:
    PopulationFixture() : m_Seed(2024) {}

    // Whether the item's subtask packs the smallest inputs.
    static bool atMinimumInputs(PackTaskT& task, SubtaskWorkItemT& item)
    {
        auto const& policy = dynamic_cast<GenericPolicyT const&>(*task.getPolicy());
        auto const& subtask =
            dynamic_cast<adaptive_scale::SubtaskT const&>(task.getSubtasks().at(item.getSubtaskId()));
        return adaptive_scale::allEqual(subtask.getInputs(), policy.getMinInputs());
    }

    // Cluster 0: one stage of four squares; cluster 1: stages of six smaller
    // squares; each stage in a unit box of its own.
    std::shared_ptr<PackTaskT> twoClusters(TGRX_SCALE_MODE mode = TGRX_SCALE_MODE::MAX_SCALE,
                                           int secondStages = 1)
    {
        auto task = std::make_shared<PackTaskT>(4, PackParamsT());
        auto params = std::make_shared<StageParamsT>();
        params->setPixelMargin(4);
        params->setScaleMode(mode);
        double x = 0.0;
        auto addStage = [&](std::int32_t cluster, int squares, double side)
        {
            IslandSetHandleT const islands = IslandSetT::create();
            for (int i = 0; i < squares; ++i)
                islands->append(m_Stages.islandAt(BoxT(20.0 + 2 * i, x, 20.0 + 2 * i + side, x + side)));
            task->addStage(
                *PackStagesT::stage({islands}, PackStagesT::target({BoxT(x, 0, x + 1, 1)}), cluster, params));
            x += 2.0;
        };
        addStage(0, 4, 0.3);
        for (int i = 0; i < secondStages; ++i)
            addStage(1, 6, 0.2);
        return task;
    }

    // Packs on shelves, recording every item; after runs once it is
    // answered.
    void packOnShelvesRecording(std::function<void(PackTaskT&)> after = {})
    {
        m_Manager.setPack(
            [this, after](PackTaskT& task, SubtaskWorkItemT& item)
            {
                auto const* policy = dynamic_cast<GenericPolicyT const*>(task.getPolicy());
                packOnShelves(item);
                m_Packed.push_back({phaseOf(task.getPolicy()), policy != nullptr ? policy->getCycle() : -1,
                                    item.getSubtaskId(), item.getResult().getRetCode()});
                if (after)
                    after(task);
            });
    }

    std::size_t countIn(std::string const& phase) const
    {
        return static_cast<std::size_t>(std::count_if(m_Packed.begin(), m_Packed.end(),
                                                      [&](PackedT const& p) { return p.phase == phase; }));
    }

    // The phases as the items saw them, runs collapsed.
    std::vector<std::string> phases() const
    {
        std::vector<std::string> seen;
        for (PackedT const& p : m_Packed)
        {
            if (seen.empty() || seen.back() != p.phase)
                seen.push_back(p.phase);
        }
        return seen;
    }

    static PackRunConfigT config(int searchTime)
    {
        PackRunConfigT config;
        config.setHeuristicSearchTime(searchTime);
        config.setRealtimeSolution(true);
        config.setResultHandler(std::make_shared<int>(1), nullptr);
        return config;
    }

    FixedRandomSeedT m_Seed;
    PackStagesT m_Stages;
    std::vector<PackedT> m_Packed;
    TestPackManagerT m_Manager;
    TestHostT m_Host{&m_Manager};
};

} // namespace

// Init (5 successes), Crossover, Saturate, Move, AddNew, and the same cycle
// again, then the heuristic phase; no result before it. Crossover crosses
// entities 0 and 1 both ways; the second cycle starts from the 5 best.
TEST_F(PopulationFixture, PhasesRunInOrderThenTheHeuristic)
{
    RecordingHookT hook;
    bool resultTooEarly = false;
    std::vector<std::size_t> crossoverPopulation;
    std::vector<std::tuple<std::int32_t, std::size_t, std::size_t>> partners;
    packOnShelvesRecording(
        [&](PackTaskT& task)
        {
            auto* policy = dynamic_cast<GenericPolicyT*>(task.getPolicy());
            ASSERT_NE(policy, nullptr);
            bool const heuristic = dynamic_cast<HeuristicPolicyT*>(policy) != nullptr;
            resultTooEarly = resultTooEarly || (!heuristic && task.hasResult());
            if (dynamic_cast<CrossoverPolicyT*>(policy) != nullptr)
            {
                if (crossoverPopulation.size() < static_cast<std::size_t>(policy->getCycle()) + 1)
                    crossoverPopulation.push_back(policy->getPopulation().size());
                auto const& population = policy->getPopulation();
                auto indexOf = [&](EntityHandleT const& e) {
                    return static_cast<std::size_t>(std::find(population.begin(), population.end(), e) -
                                                    population.begin());
                };
                for (auto const& op : policy->getOperations())
                {
                    auto const& crossover = dynamic_cast<CrossoverOperationT const&>(*op);
                    auto const seen = std::make_tuple(policy->getCycle(), indexOf(crossover.getParentA()),
                                                      indexOf(crossover.getParentB()));
                    if (std::find(partners.begin(), partners.end(), seen) == partners.end())
                        partners.push_back(seen);
                }
            }
            if (heuristic && countIn("Heuristic") == 30)
                task.getPolicy()->getTimeoutDriver()->expire();
        });
    auto const task = twoClusters();
    m_Host.runTask(task, config(0));

    EXPECT_EQ(phases(), (std::vector<std::string>{"Init", "Crossover", "Saturate", "Move", "AddNew",
                                                  "Crossover", "Saturate", "Move", "AddNew", "Heuristic"}));
    EXPECT_FALSE(resultTooEarly);
    EXPECT_EQ(crossoverPopulation, (std::vector<std::size_t>{5, 5}));
    using PairT = std::tuple<std::int32_t, std::size_t, std::size_t>;
    EXPECT_EQ(partners, (std::vector<PairT>{{0, 0, 1}, {0, 1, 0}, {1, 0, 1}, {1, 1, 0}}));
    // Init's subtasks: five succeeded.
    std::map<std::int32_t, bool> init;
    for (PackedT const& p : m_Packed)
    {
        if (p.phase == "Init")
            init.try_emplace(p.subtask, true).first->second &= p.code == SUCCESS;
    }
    EXPECT_EQ(std::count_if(init.begin(), init.end(), [](auto const& entry) { return entry.second; }), 5);

    auto const& policy = dynamic_cast<HeuristicPolicyT const&>(*task->getPolicy());
    EXPECT_EQ(policy.getCycle(), 2);
    EXPECT_EQ(countIn("Heuristic"), 30u);
    ASSERT_FALSE(hook.calls().empty());
    EXPECT_EQ(hook.calls().back().m_Result.get(), task->getResult().get());
    EXPECT_EQ(task->getResult()->getRetCode(), SUCCESS);
    EXPECT_EQ(task->getResult()->getIslands()->size(), 10u);
    EXPECT_DOUBLE_EQ(task->getResult()->getIslands()->getArea(),
                     policy.getBest()->getSubtask().evaluate().m_Primary);
}

// With the heuristic search off the task ends right after the second cycle
// with the best entity's result, handed to the handler once.
TEST_F(PopulationFixture, HeuristicOffEndsAfterTheSecondCycle)
{
    RecordingHookT hook;
    packOnShelvesRecording();
    auto const task = twoClusters();
    m_Host.runTask(task, config(-1));
    EXPECT_EQ(countIn("Heuristic"), 0u);
    EXPECT_EQ(m_Packed.back().cycle, 1);
    auto const& policy = dynamic_cast<HeuristicPolicyT const&>(*task->getPolicy());
    EXPECT_EQ(policy.getBest(), policy.getPopulation().front());
    EXPECT_EQ(policy.getPopulation().size(), kPopulationSize);
    ASSERT_EQ(hook.calls().size(), 1u);
    EXPECT_EQ(hook.calls()[0].m_Result.get(), task->getResult().get());
    EXPECT_DOUBLE_EQ(task->getResult()->getIslands()->getArea(),
                     policy.getBest()->getSubtask().evaluate().m_Primary);
    // Ranked best first.
    for (std::size_t i = 1; i < policy.getPopulation().size(); ++i)
        EXPECT_FALSE(policy.getPopulation()[i]->isBetterThan(*policy.getPopulation()[i - 1]));
}

// Failed random entities are replaced: Init ends only after 5 successes.
TEST_F(PopulationFixture, FailedInitEntitiesAreReplaced)
{
    std::int32_t const failing = 4; // subtasks 0..3 fail
    m_Manager.setPack(
        [&](PackTaskT& task, SubtaskWorkItemT& item)
        {
            if (item.getSubtaskId() < failing)
                fabricate(item, NO_SPACE, IslandSetHandleT(), 0.0);
            else
                packOnShelves(item);
            m_Packed.push_back(
                {phaseOf(task.getPolicy()), 0, item.getSubtaskId(), item.getResult().getRetCode()});
        });
    auto const task = twoClusters();
    m_Host.runTask(task, config(-1));
    std::map<std::int32_t, bool> init;
    for (PackedT const& p : m_Packed)
    {
        if (p.phase == "Init")
            init.try_emplace(p.subtask, true).first->second &= p.code == SUCCESS;
    }
    std::vector<std::int32_t> failed;
    for (auto const& [id, success] : init)
    {
        if (!success)
            failed.push_back(id);
    }
    EXPECT_EQ(std::count_if(init.begin(), init.end(), [](auto const& entry) { return entry.second; }), 5);
    EXPECT_EQ(
        std::vector<std::int32_t>(failed.begin(), failed.begin() + std::min<std::size_t>(failed.size(), 4)),
        (std::vector<std::int32_t>{0, 1, 2, 3}));
    EXPECT_EQ(task->getResult()->getRetCode(), SUCCESS);
}

// Fixed-scale clusters only: the first NO_SPACE ends the task with NO_SPACE;
// when everything packs, every move changes nothing and is skipped, and
// every saturate converges after one subtask.
TEST_F(PopulationFixture, FixedScaleClustersOnly)
{
    m_Manager.setPack([](PackTaskT&, SubtaskWorkItemT& item)
                      { fabricate(item, NO_SPACE, IslandSetHandleT(), 0.0); });
    auto const failing = twoClusters(TGRX_SCALE_MODE::FIXED_SCALE);
    m_Host.runTask(failing, config(-1));
    EXPECT_EQ(failing->getResult()->getRetCode(), NO_SPACE);
    // The first subtask, both its stages.
    EXPECT_EQ(m_Manager.packedCount(), 2u);

    std::map<std::pair<std::string, std::int32_t>, std::set<std::int32_t>> subtasks;
    m_Manager.setPack(
        [&](PackTaskT& task, SubtaskWorkItemT& item)
        {
            packAll(task, item);
            auto const* policy = dynamic_cast<GenericPolicyT const*>(task.getPolicy());
            subtasks[{phaseOf(policy), policy->getCycle()}].insert(item.getSubtaskId());
        });
    auto const packing = twoClusters(TGRX_SCALE_MODE::FIXED_SCALE);
    m_Host.runTask(packing, config(-1));
    EXPECT_EQ(packing->getResult()->getRetCode(), SUCCESS);
    for (std::int32_t cycle : {0, 1})
    {
        using KeyT = std::pair<std::string, std::int32_t>;
        EXPECT_EQ(subtasks.count(KeyT("Move", cycle)), 0u) << cycle;
        EXPECT_LE(subtasks[KeyT("Saturate", cycle)].size(), 2u) << cycle;
        // Both crossovers: the child fits, then one saturate subtask.
        EXPECT_EQ(subtasks[KeyT("Crossover", cycle)].size(), 4u) << cycle;
    }
}

// Nothing fits and there is no time limit: after a run of failed random
// entities the smallest inputs are packed once, and their NO_SPACE ends the
// task. When the smallest inputs fit, they become the first entity, and
// when nothing else fits the task ends with it after a longer run.
TEST_F(PopulationFixture, NothingFitsEndsWithNoSpaceWithoutATimeLimit)
{
    // Bounds a search that would never end: it then ends with the time limit.
    constexpr std::size_t kGuard = 200;
    for (TGRX_SCALE_MODE const mode : {TGRX_SCALE_MODE::MAX_SCALE, TGRX_SCALE_MODE::FIXED_SCALE_MAX_MARGIN})
    {
        bool minimumFits = false;
        // Per subtask, in order: whether it packed the smallest inputs.
        std::map<std::int32_t, bool> atMinimum;
        std::size_t items = 0;
        m_Manager.setPack(
            [&](PackTaskT& task, SubtaskWorkItemT& item)
            {
                bool const minimum = atMinimumInputs(task, item);
                atMinimum[item.getSubtaskId()] = minimum;
                if (minimum && minimumFits)
                    packAll(task, item);
                else
                    fabricate(item, NO_SPACE, IslandSetHandleT(), 0.0);
                if (++items == kGuard)
                    task.getPolicy()->getTimeoutDriver()->expire();
            });

        auto const failing = twoClusters(mode);
        m_Host.runTask(failing, config(-1));
        EXPECT_EQ(failing->getResult()->getRetCode(), NO_SPACE) << static_cast<int>(mode);
        ASSERT_EQ(atMinimum.size(), kFailuresBeforeMinimumProbe + 1) << static_cast<int>(mode);
        std::size_t probes = 0;
        for (auto const& [id, minimum] : atMinimum)
            probes += minimum ? 1 : 0;
        EXPECT_EQ(probes, 1u);
        EXPECT_TRUE(atMinimum.rbegin()->second);

        // The smallest inputs fit: the search goes on with that entity and,
        // since nothing else fits, ends with it on its own.
        minimumFits = true;
        atMinimum.clear();
        items = 0;
        auto const fitting = twoClusters(mode);
        m_Host.runTask(fitting, config(10));
        EXPECT_LT(items, kGuard);
        ASSERT_EQ(fitting->getResult()->getRetCode(), SUCCESS) << static_cast<int>(mode);
        EXPECT_EQ(fitting->getResult()->getIslands()->size(), 4u + 6u);
        auto const& stopped = dynamic_cast<InitPolicyT const&>(*fitting->getPolicy());
        ASSERT_EQ(stopped.getPopulation().size(), 1u);
        EXPECT_TRUE(
            adaptive_scale::allEqual(stopped.getPopulation().front()->getInputs(), stopped.getMinInputs()));
    }
}

// The largest margins are loose estimates: here only margins below 2 % of
// them fit, which random entities drawn over the whole span almost never
// are. The draws follow what fits, so the search goes through its cycles in
// a few dozen subtasks and ends with margins near the largest that fit, not
// at the smallest inputs; its moves stay near what fits, instead of throwing
// a cluster to its smallest margin.
TEST_F(PopulationFixture, OnlyMarginsFarBelowTheLargestFit)
{
    constexpr double kFitting = 0.02;
    // Bounds a search that would not end: it then ends with the time limit.
    constexpr std::size_t kGuard = 400;
    std::size_t items = 0;
    std::size_t movesToTheSmallest = 0;
    m_Manager.setPack(
        [&](PackTaskT& task, SubtaskWorkItemT& item)
        {
            auto const& policy = dynamic_cast<GenericPolicyT const&>(*task.getPolicy());
            std::size_t const cluster =
                task.getClusters().getCluster(item.getStage().getTdensityClusterId()).getIndex();
            if (dynamic_cast<MovePolicyT const*>(&policy) != nullptr &&
                item.getBaseConditions().m_Margin ==
                    std::get<adaptive_scale::MaxMarginClusterSubtaskInputT>(policy.getMinInputs()[cluster])
                        .getValue())
                ++movesToTheSmallest;
            double const largest =
                std::get<adaptive_scale::MaxMarginClusterSubtaskInputT>(policy.getMaxInputs()[cluster])
                    .getValue();
            if (item.getBaseConditions().m_Margin <= kFitting * largest)
                packAll(task, item);
            else
                fabricate(item, NO_SPACE, IslandSetHandleT(), 0.0);
            if (++items == kGuard)
                task.getPolicy()->getTimeoutDriver()->expire();
        });
    auto const task = twoClusters(TGRX_SCALE_MODE::FIXED_SCALE_MAX_MARGIN);
    m_Host.runTask(task, config(-1));
    EXPECT_LT(items, kGuard);
    ASSERT_EQ(task->getResult()->getRetCode(), SUCCESS);
    auto const* policy = dynamic_cast<HeuristicPolicyT const*>(task->getPolicy());
    ASSERT_NE(policy, nullptr) << "the search did not run its cycles";
    // The search weighs the clusters' margins by their perimeters (the
    // margin band): at least half of the band the fitting margins give.
    double band = 0.0;
    double fittingBand = 0.0;
    for (TexelDensityClusterT const& cluster : task->getClusters())
    {
        std::size_t const i = cluster.getIndex();
        auto margin = [&](ClusterSubtaskInputsT const& inputs)
        { return std::get<adaptive_scale::MaxMarginClusterSubtaskInputT>(inputs[i]).getValue(); };
        band += cluster.getPerimeter() * margin(policy->getBest()->getInputs());
        fittingBand += cluster.getPerimeter() * kFitting * margin(policy->getMaxInputs());
    }
    EXPECT_GT(band, 0.5 * fittingBand);
    EXPECT_EQ(movesToTheSmallest, 0u);
}

// Once an entity fitted, a NO_SPACE never ends the search: randomised
// heuristic attempts that find no room in fixed-scale clusters leave the task
// with the best result it holds.
TEST_F(PopulationFixture, NoSpaceOfAHeuristicAttemptKeepsTheBestResult)
{
    std::size_t heuristicItems = 0;
    m_Manager.setPack(
        [&](PackTaskT& task, SubtaskWorkItemT& item)
        {
            if (dynamic_cast<HeuristicPolicyT const*>(task.getPolicy()) == nullptr)
            {
                packAll(task, item);
                return;
            }
            fabricate(item, NO_SPACE, IslandSetHandleT(), 0.0);
            if (++heuristicItems == 6)
                task.getPolicy()->getTimeoutDriver()->expire();
        });
    auto const task = twoClusters(TGRX_SCALE_MODE::FIXED_SCALE);
    m_Host.runTask(task, config(10));
    EXPECT_EQ(heuristicItems, 6u);
    ASSERT_EQ(task->getResult()->getRetCode(), SUCCESS);
    EXPECT_EQ(task->getResult()->getIslands()->size(), 4u + 6u);
}

// A task that reaches its time limit before the heuristic phase without an
// entity (here no random entity fits) packs the smallest inputs at once,
// long before a run of failures would: they decide, so that the outcome
// does not depend on how fast the machine is. NO_SPACE when they do not fit
// either, else their entity is the result.
// Started again, the search goes on from where it was.
TEST_F(PopulationFixture, TimeLimitWithoutAnEntityLetsTheSmallestInputsDecide)
{
    for (bool const minimumFits : {false, true})
    {
        bool fits = false;
        std::size_t items = 0;
        // Per subtask, in order: whether it packed the smallest inputs.
        std::map<std::int32_t, bool> atMinimum;
        m_Manager.setPack(
            [&](PackTaskT& task, SubtaskWorkItemT& item)
            {
                bool const minimum = atMinimumInputs(task, item);
                atMinimum[item.getSubtaskId()] = minimum;
                // The first stage of a subtask packs, the next does not.
                if (fits || (minimum && minimumFits))
                    packOnShelves(item);
                else if (&item.getStage() == &task.getStages().front())
                    packAll(task, item);
                else
                    fabricate(item, NO_SPACE, IslandSetHandleT(), 0.0);
                // Time is up after the first stage of the third subtask.
                if (++items == 5 && !fits)
                    task.getPolicy()->getTimeoutDriver()->expire();
            });
        auto const task = twoClusters(TGRX_SCALE_MODE::MAX_SCALE, 2);
        m_Host.runTask(task, config(10));
        PackResultT const& result = *task->getResult();
        // Three random subtasks, then the smallest inputs.
        ASSERT_EQ(atMinimum.size(), 4u) << minimumFits;
        EXPECT_TRUE(atMinimum.rbegin()->second) << minimumFits;
        if (!minimumFits)
        {
            EXPECT_EQ(result.getRetCode(), NO_SPACE);
            continue;
        }
        ASSERT_EQ(result.getRetCode(), SUCCESS);
        EXPECT_EQ(result.getIslands()->size(), 4u + 6u + 6u);
        auto const& stopped = dynamic_cast<InitPolicyT const&>(*task->getPolicy());
        ASSERT_EQ(stopped.getPopulation().size(), 1u);

        // The longest wait bounds the search on.
        fits = true;
        PackRunConfigT again = config(-1);
        again.setHeuristicMaxWaitTime(5);
        m_Host.runTask(task, again);
        EXPECT_EQ(task->getResult()->getRetCode(), SUCCESS);
        EXPECT_NE(dynamic_cast<HeuristicPolicyT const*>(task->getPolicy()), nullptr);
    }
}

// The time limit comes while Init has found some entities: the task ends
// with the best of them (the handler sees it).
TEST_F(PopulationFixture, TimeLimitAfterSomeEntitiesEndsWithTheBest)
{
    RecordingHookT hook;
    packOnShelvesRecording(
        [&](PackTaskT& task)
        {
            if (m_Packed.size() == 6)
                task.getPolicy()->getTimeoutDriver()->expire();
        });
    auto const task = twoClusters();
    m_Host.runTask(task, config(10));
    auto const& policy = dynamic_cast<InitPolicyT const&>(*task->getPolicy());
    ASSERT_FALSE(policy.getPopulation().empty());
    double best = 0.0;
    for (EntityHandleT const& entity : policy.getPopulation())
        best = std::max(best, entity->getSubtask().evaluate().m_Primary);
    EXPECT_EQ(m_Packed.size(), 6u);
    EXPECT_EQ(task->getResult()->getRetCode(), SUCCESS);
    EXPECT_DOUBLE_EQ(task->getResult()->getIslands()->getArea(), best);
    ASSERT_EQ(hook.calls().size(), 1u);
    EXPECT_EQ(hook.calls()[0].m_Result.get(), task->getResult().get());
}

// With several packer threads several stages of a subtask are out at once;
// a NO_SPACE of one decides the subtask, and the other's result then
// arrives for a subtask no longer registered: it is ignored.
TEST_F(PopulationFixture, LateResultOfADecidedSubtaskIsIgnored)
{
    bool late = false;
    m_Manager.setPack(
        [&](PackTaskT& task, SubtaskWorkItemT& item)
        {
            if (!late)
            {
                late = true;
                std::unique_ptr<SubtaskWorkItemT> other = task.getNextSubtask();
                ASSERT_TRUE(other);
                EXPECT_EQ(other->getSubtaskId(), item.getSubtaskId());
                fabricate(*other, NO_SPACE, IslandSetHandleT(), 0.0);
                other->deliverResult();
                EXPECT_THROW(task.getSubtasks().at(item.getSubtaskId()), std::out_of_range);
            }
            packOnShelves(item);
        });
    auto const task = twoClusters(TGRX_SCALE_MODE::MAX_SCALE, 2);
    m_Host.runTask(task, config(-1));
    EXPECT_TRUE(late);
    EXPECT_EQ(task->getResult()->getRetCode(), SUCCESS);
    EXPECT_FALSE(task->isErrorReported());
}

// ---- ranking ------------------------------------------------------------------------------

TEST(PopulationRanking, StrictOrderWithTheScoreTolerance)
{
    using adaptive_scale::SubtaskScoreT;
    double const nan = std::nan("");
    struct CaseT
    {
        char const* what;
        std::vector<SubtaskScoreT> scores;
        std::vector<std::size_t> order;
    } const cases[] = {
        {"by primary", {{1.0, 0.0}, {3.0, 0.0}, {2.0, 0.0}}, {1, 2, 0}},
        {"within the tolerance by secondary", {{1.0, 5.0}, {1.000001, 1.0}}, {0, 1}},
        {"beyond the tolerance by primary", {{1.0, 5.0}, {1.0001, 1.0}}, {1, 0}},
        {"ties keep their order", {{2.0, 1.0}, {2.0, 1.0}, {2.0, 1.0}}, {0, 1, 2}},
        // Pairwise, a beats b and b beats c by secondary, c beats a by
        // primary: no order agrees with all three. The ranking groups b with
        // c, the best, and a below them.
        {"a comparison cycle", {{1.0, 3.0}, {1.000008, 2.0}, {1.000016, 1.0}}, {1, 2, 0}},
        {"not a number last", {{nan, 0.0}, {1.0, nan}, {0.5, 0.0}}, {1, 2, 0}},
    };
    for (auto const& c : cases)
        EXPECT_EQ(rankOrder(c.scores), c.order) << c.what;
}

// The population is ranked by its scores and cut to the five best.
TEST_F(PopulationFixture, RankingKeepsTheFiveBest)
{
    auto const task = twoClusters();
    bool const ran =
        runInside(m_Manager, m_Host, task, PackRunConfigT(),
                  [&](PackTaskT& running)
                  {
                      auto& policy = dynamic_cast<GenericPolicyT&>(*running.getPolicy());
                      // Seven entities placing 1 to 7 small islands, in a shuffled order.
                      for (int placed : {3, 7, 1, 5, 2, 6, 4})
                      {
                          auto subtask = std::make_unique<adaptive_scale::SubtaskT>(running, placed,
                                                                                    policy.getMinInputs());
                          for (StageT const& stage : running.getStages())
                          {
                              IslandSetHandleT const islands = IslandSetT::create();
                              for (int i = 0; i < placed && &stage == &running.getStages().front(); ++i)
                                  islands->append(m_Stages.islandAt(BoxT(0, 0, 0.1, 0.1)));
                              PackResultT result(SUCCESS);
                              result.setIslands(islands);
                              subtask->stageData(stage).setResult(std::move(result));
                          }
                          policy.getPopulation().push_back(makeEntity(std::move(subtask)));
                      }
                      policy.rankPopulation();
                      std::vector<std::int32_t> ids;
                      for (EntityHandleT const& entity : policy.getPopulation())
                          ids.push_back(entity->getSubtask().getId());
                      EXPECT_EQ(ids, (std::vector<std::int32_t>{7, 6, 5, 4, 3}));
                  });
    EXPECT_TRUE(ran);
}
