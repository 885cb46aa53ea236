/*
 * Runs the multi-cluster search as a chain of policies that share one population. Work goes out
 * through nextSubtask, from stages of running subtasks first, then from idle operations, then from
 * a new operation of the current phase. A result comes back through onSubtaskResult, which finds
 * the operation by the link in the subtask's input, and a finished operation goes to the phase's
 * operationDone. A phase ends by throwing an exception that carries its successor, built by moving
 * from it. Crossover, saturate, move and add-new repeat for a number of cycles before the
 * heuristic phase takes over.
 */
#include "pack/multi_adaptive_scale/policy.hpp"

#include "foundation/errors.hpp"
#include "pack/pack_result.hpp"
#include "pack/pack_task.hpp"
#include "pack/subtask.hpp"
#include "pack/work_item.hpp"

#include <algorithm>
#include <any>
#include <stdexcept>
#include <utility>

namespace tgrx_core::multi_adaptive_scale
{

using adaptive_scale::clusterPolicyData;

namespace
{

// What a subtask of an operation carries while it is packed: the operation
// and the policy data the operation attached itself.
struct OperationLinkT
{
    // Not owned; compared with the operations in the list before it is used.
    OperationT* m_pOperation;
    std::any m_Previous;
};

} // namespace

// ---- GenericPolicyT ------------------------------------------------------------------

GenericPolicyT::GenericPolicyT(PackTaskT& task)
    : adaptive_scale::GenericPolicyT(task), m_MinInputs(task), m_MaxInputs(task)
{
    for (TexelDensityClusterT const& cluster : task.getClusters())
    {
        adaptive_scale::ClusterPolicyDataT const& data = clusterPolicyData(cluster);
        // Stored by cluster index, the position at which the mixing and clamping of inputs pair
        // them up.
        m_MinInputs[cluster.getIndex()] = data.minInput();
        m_MaxInputs[cluster.getIndex()] = data.maxInput();
    }
}

// The base constructor takes only its own part of the predecessor, so the members read after that
// move are still intact.
GenericPolicyT::GenericPolicyT(GenericPolicyT&& predecessor)
    : adaptive_scale::GenericPolicyT(std::move(predecessor)), m_Random(predecessor.m_Random),
      m_Population(std::move(predecessor.m_Population)), m_MinInputs(std::move(predecessor.m_MinInputs)),
      m_MaxInputs(std::move(predecessor.m_MaxInputs)), m_Operations(std::move(predecessor.m_Operations)),
      m_Cycle(predecessor.m_Cycle), m_DrawReach(predecessor.m_DrawReach)
{
    // The operations move over with their list but still point at the predecessor, which they
    // would ask for limits and random numbers.
    for (std::unique_ptr<OperationT> const& op : m_Operations)
        op->setPolicy(*this);
}

GenericPolicyT::~GenericPolicyT() = default;

void GenericPolicyT::onStart()
{
    // nextSubtask passes over an operation whose count is not 0, so a count carried over would
    // leave it idle; cleared, it gets a new subtask.
    for (std::unique_ptr<OperationT> const& op : m_Operations)
        op->setInFlight(0);
}

void GenericPolicyT::endWithBestEntity()
{
    // Every entity of the population packed all its islands.
    PopulationT ranked = m_Population;
    // Sorts a copy of the handles, so the positions the visiting phases step through do not shift.
    // The callers make sure that the population is not empty.
    rankEntities(ranked);
    storeTaskResult(ranked.front()->copyResult(), true, true);
}

void GenericPolicyT::scaleDrawReach(double factor)
{
    m_DrawReach = std::min(1.0, m_DrawReach * factor);
}

// Returns true once the best entity is stored and false when the phase wants to go on for a first
// entity; otherwise it throws a NO_SPACE result.
bool GenericPolicyT::endWithoutResult()
{
    if (!m_Population.empty())
    {
        endWithBestEntity();
        return true;
    }
    if (goesOnForAFirstEntity())
        return false;
    PackResultT result(NO_SPACE);
    // Gathers the input islands of all clusters in a set of its own, so the result reports every
    // one of them as not packed.
    IslandSetHandleT islands = IslandSetT::create();
    for (TexelDensityClusterT const& cluster : getTask().getClusters())
        *islands += *cluster.getInputIslands();
    result.setNonPackedIslands(std::move(islands));
    throw PackResultExceptionT(std::move(result));
}

std::unique_ptr<SubtaskWorkItemT> GenericPolicyT::startOperation(OperationT& op)
{
    op.setInFlight(1);
    adaptive_scale::SubtaskT* const subtask = op.createSubtask();
    // The link wraps whatever the operation attached itself; onSubtaskResult unwraps it before the
    // operation sees the subtask again.
    subtask->getInput() = OperationLinkT{&op, std::move(subtask->getInput())};
    return subtask->nextWorkItem();
}

std::unique_ptr<SubtaskWorkItemT> GenericPolicyT::nextSubtask()
{
    PackTaskT& task = getTask();
    // The time limit counts here only while the task has no result. When endWithoutResult returns
    // false, the search continues below despite it.
    if (!task.hasResult() && isTimedOut() && endWithoutResult())
        return nullptr;
    // Remaining stages of subtasks already begun come before any new subtask.
    if (std::unique_ptr<SubtaskWorkItemT> item = task.getSubtasks().nextWorkItem())
        return item;
    for (std::unique_ptr<OperationT> const& op : m_Operations)
    {
        if (op->getInFlight() != 0)
            continue;
        if (std::unique_ptr<SubtaskWorkItemT> item = startOperation(*op))
            return item;
    }
    std::unique_ptr<OperationT> op = nextOperation();
    // The phase has nothing to start for now; results still out may change that.
    if (!op)
        return nullptr;
    // The list must own the operation before it starts, since the subtask's link holds only a raw
    // pointer to it.
    m_Operations.push_back(std::move(op));
    return startOperation(*m_Operations.back());
}

void GenericPolicyT::onSubtaskResult(SubtaskWorkItemT& item)
{
    // Null: a stage of a subtask that another stage already decided.
    tgrx_core::SubtaskT* const found = getTask().getSubtasks().find(item.getSubtaskId());
    if (found != nullptr)
    {
        auto& subtask = dynamic_cast<adaptive_scale::SubtaskT&>(*found);
        TGRX_RETCODE const status = subtask.onWorkItemResult(item);
        // NOT_SET means the subtask is still undecided, so its operation is not told yet.
        if (status != NOT_SET)
        {
            // Only while nothing has fitted: once the population holds an
            // entity, a NO_SPACE (a randomised heuristic attempt, or a
            // layout that is not monotone in its inputs) is one failed try,
            // never the end of a search that has better results.
            if (status == NO_SPACE && m_Population.empty() &&
                adaptive_scale::allAtOrBelow(subtask.getInputs(), m_MinInputs))
                throw OpFailedExceptionT(NO_SPACE);

            OperationLinkT link = std::any_cast<OperationLinkT>(std::move(subtask.getInput()));
            // Puts the operation's own data back before onSubtaskDone, which may pass the subtask
            // on to code that expects it.
            subtask.getInput() = std::move(link.m_Previous);
            auto const position = std::find_if(m_Operations.begin(), m_Operations.end(),
                                               [&link](std::unique_ptr<OperationT> const& op)
                                               { return op.get() == link.m_pOperation; });
            if (position == m_Operations.end())
                throw std::logic_error("A subtask of an operation that ended");
            OperationT& op = **position;
            op.setInFlight(op.getInFlight() - 1);

            // Ownership goes from the task to the operation, which may destroy the subtask at
            // once, as a failed move does. The reference must not be used after this call.
            if (op.onSubtaskDone(extractSubtask(subtask.getId())))
            {
                // Taken off the list before the phase hears of it: the visiting phases switch only
                // when the list is empty, and operationDone may leave by an exception.
                std::unique_ptr<OperationT> done = std::move(*position);
                m_Operations.erase(position);
                operationDone(*done);
            }
        }
    }
    afterSubtaskResult();
}

void GenericPolicyT::switchToNextPolicy()
{
    // The successor takes over this policy's members, so nothing may rely on them afterwards; the
    // throw leaves at once.
    std::unique_ptr<GenericPolicyT> next = successor();
    next->bumpGeneration();
    throw ChangePolicyExceptionT(std::move(next));
}

void GenericPolicyT::rankPopulation()
{
    rankEntities(m_Population);
    // The list has just been sorted best first, so the cut drops the worst entities.
    if (m_Population.size() > kPopulationSize)
        m_Population.resize(kPopulationSize);
}

// ---- Init and AddNew -----------------------------------------------------------------

std::unique_ptr<OperationT> AddToPopulationPolicyT::nextOperation()
{
    // Counts running operations as if they will succeed. With 10 wanted, 6 added and 4 running
    // nothing starts; when one of the 4 fails, there is room for another draw.
    if (getOperations().size() + m_Added >= m_Wanted)
        return nullptr;
    if (m_MinimumProbe == MinimumProbeT::Due)
    {
        // Fails with NO_SPACE (the task ends) or gives the first entity.
        m_MinimumProbe = MinimumProbeT::Made;
        return std::make_unique<SingleSubtaskOperationT>(*this, ClusterSubtaskInputsT(getMinInputs()));
    }
    // A new draw per cluster.
    ClusterSubtaskInputsT inputs = getMinInputs();
    // The weight belongs to the largest input: with a draw reach of 0.25 the draws stay in the
    // lowest quarter of the way from the smallest to the largest.
    for (std::size_t i = 0; i < inputs.size(); ++i)
        inputs[i] = mixInput(getMaxInputs()[i], getDrawReach() * getRandom().uniform(), getMinInputs()[i]);
    return std::make_unique<SingleSubtaskOperationT>(*this, std::move(inputs));
}

bool AddToPopulationPolicyT::goesOnForAFirstEntity()
{
    // The smallest inputs decide whether anything fits, whatever the time
    // limit: packed at once (or already in flight), their NO_SPACE ends the
    // task and their success is the entity it ends with.
    if (m_MinimumProbe == MinimumProbeT::None)
        m_MinimumProbe = MinimumProbeT::Due;
    return true;
}

void AddToPopulationPolicyT::operationDone(OperationT& op)
{
    if (!op.getResult() || !op.getResult()->succeeded())
    {
        // The streak is not reset here, so after the threshold each further failure narrows the
        // range again until a draw succeeds.
        if (++m_FailuresInARow >= kFailuresBeforeNarrowing)
            scaleDrawReach(1.0 / kDrawReachFactor);
        // The counter is raised only if the first two tests hold, so it counts failures just while
        // there is no entity and no probe.
        if (getPopulation().empty() && m_MinimumProbe == MinimumProbeT::None &&
            ++m_FailuresWithoutEntity >= kFailuresBeforeMinimumProbe)
            m_MinimumProbe = MinimumProbeT::Due;
        if (!getPopulation().empty() && m_FailuresInARow >= kMaxFailedDrawsInARow)
        {
            // Once: results of subtasks still out may follow.
            m_FailuresInARow = 0;
            endWithBestEntity();
        }
        return;
    }
    m_FailuresInARow = 0;
    // A success widens the range again, which scaleDrawReach caps at 1, the full way to the
    // largest inputs.
    scaleDrawReach(kDrawReachFactor);
    getPopulation().push_back(op.getResult());
    // The entity is stored before this test because the switch throws and hands the population on.
    if (++m_Added == m_Wanted)
        switchToNextPolicy();
}

std::unique_ptr<GenericPolicyT> InitPolicyT::successor()
{
    return std::make_unique<CrossoverPolicyT>(std::move(*this));
}

std::unique_ptr<GenericPolicyT> AddNewPolicyT::successor()
{
    // Ranks before the hand-over, so the next phase starts from the best entities, and the
    // heuristic phase can take the front as the best.
    rankPopulation();
    if (nextCycle() < kCycles)
        return std::make_unique<CrossoverPolicyT>(std::move(*this));
    return std::make_unique<HeuristicPolicyT>(std::move(*this));
}

// ---- Crossover, Saturate, Move ---------------------------------------------------------

void VisitingPolicyT::keepResultAndMaybeSwitch(OperationT& op)
{
    // Appended at the back, so the positions below m_End keep the entities the phase still has to
    // visit.
    if (op.getResult())
        getPopulation().push_back(op.getResult());
    // Reaching m_End is not enough: operations still listed may add entities that the next phase
    // should have.
    if (m_Cursor == m_End && getOperations().empty())
        switchToNextPolicy();
}

std::unique_ptr<OperationT> CrossoverPolicyT::nextOperation()
{
    if (m_Cursor == m_End)
        return nullptr;
    // With fewer than two entities the redraw below could never find a partner and would not end.
    if (m_End < 2 || getPopulation().size() < m_End)
        throw std::logic_error("Crossover without two entities");
    std::size_t partner = m_Cursor;
    // Taking 0.0001 off keeps the truncated index below m_End: with 4 entities the draw stays
    // under 3.9999 and gives 0 to 3. A draw of the entity itself is repeated.
    while (partner == m_Cursor)
        partner = static_cast<std::size_t>(getRandom().uniform(0.0, static_cast<double>(m_End) - 0.0001));
    EntityHandleT const first = getPopulation()[m_Cursor];
    ++m_Cursor;
    return std::make_unique<CrossoverOperationT>(*this, first, getPopulation()[partner]);
}

std::unique_ptr<GenericPolicyT> CrossoverPolicyT::successor()
{
    return std::make_unique<SaturatePolicyT>(std::move(*this));
}

std::unique_ptr<OperationT> SaturatePolicyT::nextOperation()
{
    while (m_Cursor < m_End)
    {
        // Advanced before the chance is drawn, so a skipped entity is not offered again; the
        // entity at hand is therefore at m_Cursor - 1.
        ++m_Cursor;
        if (getRandom().uniform() < kOperationChance)
            return std::make_unique<SaturateOperationT>(*this, getPopulation().at(m_Cursor - 1));
    }
    // When the last entities are all skipped and nothing is running, no result will arrive to
    // trigger the switch, so it has to happen here.
    if (getOperations().empty())
        switchToNextPolicy();
    return nullptr;
}

std::unique_ptr<GenericPolicyT> SaturatePolicyT::successor()
{
    return std::make_unique<MovePolicyT>(std::move(*this));
}

MovePolicyT::MovePolicyT(GenericPolicyT&& predecessor) : VisitingPolicyT(std::move(predecessor), 0)
{
    // Set in the body because the population is this object's only after the base is built; it
    // covers all entities handed over.
    m_End = getPopulation().size();
}

std::unique_ptr<OperationT> MovePolicyT::nextOperation()
{
    while (m_Cursor < m_End)
    {
        ++m_Cursor;
        if (getRandom().uniform() >= kOperationChance)
            continue;
        try
        {
            // The constructor throws when the shift changes nothing, and the loop then goes on to
            // the next entity.
            return std::make_unique<MoveOperationT>(*this, getPopulation().at(m_Cursor - 1)->getInputs());
        }
        catch (MoveOperationVoidErrorT const&)
        {
            // Nothing to move: the entity is skipped.
        }
    }
    // As in the saturate phase, skipped entities leave no result that could trigger the switch.
    if (getOperations().empty())
        switchToNextPolicy();
    return nullptr;
}

std::unique_ptr<GenericPolicyT> MovePolicyT::successor()
{
    return std::make_unique<AddNewPolicyT>(std::move(*this));
}

// ---- Heuristic -------------------------------------------------------------------------

namespace
{

adaptive_scale::ClusterSubtaskInputsT bestInputs(GenericPolicyT const& policy)
{
    // The front counts as the best only because the add-new phase ranked the population before
    // handing it over.
    if (policy.getPopulation().empty())
        throw std::logic_error("Heuristic search without a population");
    return policy.getPopulation().front()->getInputs();
}

} // namespace

HeuristicPolicyT::HeuristicPolicyT(GenericPolicyT&& predecessor)
    : GenericPolicyT(std::move(predecessor)), m_CommonData(*this, bestInputs(*this)),
      m_pBest(getPopulation().front())
{
    // A result held from an earlier run can be the NO_SPACE of a time limit
    // without a result.
    m_CommonData.start(m_pBest->getSubtask(), m_pBest->result(), [this] { return m_pBest->copyResult(); });
}

HeuristicPolicyT::~HeuristicPolicyT() = default;

std::unique_ptr<SubtaskWorkItemT> HeuristicPolicyT::nextSubtask()
{
    // Asked before each piece of work, ahead of the stages still waiting in the task.
    if (m_CommonData.endIfHeuristicOff())
        return nullptr;
    return GenericPolicyT::nextSubtask();
}

void HeuristicPolicyT::afterSubtaskResult()
{
    // Checked after each work item's result, whether or not it completed a subtask.
    if (isTimedOut())
        finishTask();
}

std::unique_ptr<OperationT> HeuristicPolicyT::nextOperation()
{
    // Never null, so this phase does not run out of operations; it stops at the time limit or when
    // the heuristic is off.
    return std::make_unique<HeuristicSubtaskOperationT>(*this);
}

void HeuristicPolicyT::operationDone(OperationT& op)
{
    EntityHandleT const& entity = op.getResult();
    // An attempt that failed or is not better leaves the best as it is; the common data has
    // already learned from it in onSubtaskDone.
    if (!entity || !entity->succeeded() || !entity->isBetterThan(*m_pBest))
        return;
    // Each improvement is stored in the task at once as a copy, while the entity keeps its own
    // result for later comparisons and copies.
    storeTaskResult(entity->copyResult(), false, true);
    m_pBest = entity;
}

std::unique_ptr<GenericPolicyT> HeuristicPolicyT::successor()
{
    throw std::logic_error("No search phase follows the heuristic search");
}

} // namespace tgrx_core::multi_adaptive_scale
