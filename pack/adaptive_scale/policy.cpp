/*
 * Searches for the largest cluster inputs that still pack by narrowing a bracket between the best
 * successful inputs and the lowest failed ones. PolicyT::nextSubtask picks inputs from that
 * bracket and lets estimates steer them; onSubtaskResult moves one end of it and refreshes the
 * estimates. Once the bracket has converged or a step limit is reached, switchToHeuristic moves
 * the state into a HeuristicPolicyT and throws it to the caller as the next policy.
 */
#include "pack/adaptive_scale/policy.hpp"

#include "pack/adaptive_scale/heuristic_policy.hpp"
#include "pack/pack_result.hpp"
#include "pack/pack_task.hpp"
#include "pack/subtask.hpp"
#include "pack/work_item.hpp"

#include <stdexcept>
#include <utility>

namespace tgrx_core::adaptive_scale
{

namespace
{

// The ratio of two failure steps from which on their series is taken as
// not decaying.
constexpr double kMaxStepRatio = 0.9;

} // namespace

GenericPolicyT::GenericPolicyT(PackTaskT& task) : StdPolicyT(task)
{
    for (TexelDensityClusterT& cluster : task.getClusters())
    {
        // When no data is created, the cluster keeps what it already holds.
        if (std::unique_ptr<ClusterPolicyDataT> data = createClusterPolicyData(cluster))
            cluster.setPolicyData(std::move(data));
    }
}

GenericPolicyT::GenericPolicyT(GenericPolicyT&& converged)
    : StdPolicyT(converged.getTask()), m_pBestSubtask(std::move(converged.m_pBestSubtask)),
      m_FailedInputs(std::move(converged.m_FailedInputs))
{
    takeOver(converged);
    // Moving from an optional leaves it engaged with a moved-from value, so it is emptied
    // explicitly to read as having no failure.
    converged.m_FailedInputs.reset();
}

GenericPolicyT::~GenericPolicyT() = default;

bool GenericPolicyT::isConverged(ClusterSubtaskInputsT const* lower, ClusterSubtaskInputsT const* upper) const
{
    return everyCluster(lower, upper, &ClusterPolicyDataT::isConverged);
}

// A null bound means that this end of the bracket has not been found yet. The first cluster that
// fails the test decides the result.
bool GenericPolicyT::everyCluster(ClusterSubtaskInputsT const* lower, ClusterSubtaskInputsT const* upper,
                                  ClusterBoundsTestT test) const
{
    for (TexelDensityClusterT const& cluster : getTask().getClusters())
    {
        std::size_t const i = cluster.getIndex();
        if (!(clusterPolicyData(cluster).*test)(lower != nullptr ? &lower->base(i) : nullptr,
                                                upper != nullptr ? &upper->base(i) : nullptr))
            return false;
    }
    return true;
}

// Does not return: the exception carries the successor away, and this object has been moved from,
// so callers must not rely on its state afterwards. The generation is raised after the takeover,
// which lets HeuristicPolicyT::onSubtaskResult tell its own subtasks from those still out.
void GenericPolicyT::switchToHeuristic()
{
    auto successor = std::make_unique<HeuristicPolicyT>(std::move(*this));
    successor->bumpGeneration();
    throw ChangePolicyExceptionT(std::move(successor));
}

std::unique_ptr<SubtaskT> GenericPolicyT::extractSubtask(std::int32_t id)
{
    std::unique_ptr<tgrx_core::SubtaskT> subtask = getTask().getSubtasks().extract(id);
    auto* const own = dynamic_cast<SubtaskT*>(subtask.get());
    // Also reached when the id yields no subtask. Ownership is released only after this check, so
    // a subtask of another type is still freed when the exception leaves.
    if (own == nullptr)
        throw std::logic_error("A subtask of another search");
    subtask.release();
    return std::unique_ptr<SubtaskT>(own);
}

// Ready stages of registered subtasks go first, and parked items hold back new subtasks. Only then
// are new inputs chosen, so the bracket is not probed further while known work is waiting.
std::unique_ptr<SubtaskWorkItemT> PolicyT::nextSubtask()
{
    PackTaskT& task = getTask();
    if (std::unique_ptr<SubtaskWorkItemT> item = task.getSubtasks().nextWorkItem())
        return item;
    if (task.getRegistryState().m_ParkedCount > 0)
        return nullptr;

    // A search that can never converge ends as if it had.
    std::uint32_t* steps = nullptr;
    std::uint32_t limit = 0;
    if (getBestSubtask() != nullptr)
    {
        // With both ends known the steps count as bisection, with only a success as growth. While
        // nothing has succeeded there is no limit, since the heuristic search needs a best subtask
        // to start from.
        steps = getFailedInputs() ? &m_BisectionSteps : &m_GrowthSteps;
        limit = getFailedInputs() ? kMaxBisectionSteps : kMaxGrowthSteps;
    }
    if (steps != nullptr && *steps >= limit)
        switchToHeuristic();
    ClusterSubtaskInputsT inputs = nextInputs();
    // Only a failure that placed islands gives estimates: until then the
    // plain steps.
    if (getFailedInputs())
    {
        SubtaskT const* best = getBestSubtask();
        for (TexelDensityClusterT const& cluster : task.getClusters())
        {
            std::size_t const i = cluster.getIndex();
            clusterPolicyData(cluster).steerInput(inputs.base(i),
                                                  best != nullptr ? &best->getInputs().base(i) : nullptr,
                                                  &getFailedInputs()->base(i), estimate(i));
        }
    }
    clusterPolicyData(task.getClusters()[0]).checkInput(inputs.base(0));
    if (steps != nullptr)
        ++*steps;
    SubtaskT& subtask = task.getSubtasks().emplace<SubtaskT>(std::move(inputs));
    return subtask.nextWorkItem();
}

// Covers four cases: start inputs when nothing is known, the failed inputs divided by
// kSearchGrowth when only failures exist, the best inputs multiplied by it when only successes
// exist, and otherwise the midpoint per cluster. A best of 1.0 and a failure at 1.2 give 1.1.
ClusterSubtaskInputsT PolicyT::nextInputs() const
{
    SubtaskT const* best = getBestSubtask();
    std::optional<ClusterSubtaskInputsT> const& failed = getFailedInputs();
    if (best == nullptr && !failed)
    {
        ClusterSubtaskInputsT inputs(getTask());
        for (TexelDensityClusterT const& cluster : getTask().getClusters())
            inputs[cluster.getIndex()] = clusterPolicyData(cluster).startInput();
        return inputs;
    }
    if (best == nullptr)
    {
        ClusterSubtaskInputsT inputs = *failed;
        for (std::size_t i = 0; i < inputs.size(); ++i)
            inputs.base(i) /= kSearchGrowth;
        return inputs;
    }
    if (!failed)
    {
        ClusterSubtaskInputsT inputs = best->getInputs();
        for (std::size_t i = 0; i < inputs.size(); ++i)
            inputs.base(i) *= kSearchGrowth;
        return inputs;
    }
    ClusterSubtaskInputsT inputs = *failed;
    for (std::size_t i = 0; i < inputs.size(); ++i)
    {
        inputs.base(i) += best->getInputs().base(i);
        inputs.base(i) *= 0.5;
    }
    return inputs;
}

// True once at least one cluster has a finite estimate; false before the first finished subtask,
// when the table is still empty.
bool PolicyT::steered() const
{
    for (std::size_t i = 0; i < m_Estimates.size(); ++i)
    {
        if (std::isfinite(estimate(i)))
            return true;
    }
    return false;
}

bool PolicyT::isSteeredConverged(ClusterSubtaskInputsT const* lower, ClusterSubtaskInputsT const* upper) const
{
    return everyCluster(lower, upper, &ClusterPolicyDataT::isSteeredConverged);
}

// Prefers the estimate drawn from the best success and falls back on the one from the failure,
// which can itself be NaN. The table is sized when a subtask finishes, so an index beyond it means
// there is no estimate yet.
double PolicyT::estimate(std::size_t cluster) const
{
    if (cluster >= m_Estimates.size())
        return std::nan("");
    EstimateT const& e = m_Estimates[cluster];
    return std::isfinite(e.m_FromBest) ? e.m_FromBest : e.m_FromFailure;
}

void PolicyT::onSubtaskResult(SubtaskWorkItemT& item)
{
    tgrx_core::SubtaskT* const found = getTask().getSubtasks().find(item.getSubtaskId());
    if (found == nullptr)
        return; // The subtask already ended: a late result of one of its stages.
    auto& subtask = dynamic_cast<SubtaskT&>(*found);
    // NOT_SET leaves the subtask registered, and the bracket does not move.
    if (subtask.onWorkItemResult(item) != NOT_SET)
    {
        std::unique_ptr<SubtaskT> done = extractSubtask(subtask.getId());
        std::unique_ptr<SubtaskT>& best = bestSubtask();
        std::optional<ClusterSubtaskInputsT>& failed = failedInputs();
        TexelDensityClusterTableT const& clusters = getTask().getClusters();
        m_Estimates.resize(clusters.size());
        if (done->succeeded())
        {
            // Results can arrive after the bracket has moved, so a success counts only above the
            // current best, and a failure only below the current failed inputs and above the best.
            // Others are dropped.
            if (!best || allAbove(done->getInputs(), best->getInputs()))
            {
                best = std::move(done);
                for (TexelDensityClusterT const& cluster : clusters)
                {
                    EstimateT& e = m_Estimates[cluster.getIndex()];
                    e.m_FromBest = clusterPolicyData(cluster).estimateLimit(*best, false, e.m_FullArea);
                }
            }
        }
        else if ((!failed || allBelow(done->getInputs(), *failed)) &&
                 (!best || allAbove(done->getInputs(), best->getInputs())))
        {
            for (TexelDensityClusterT const& cluster : clusters)
            {
                EstimateT& e = m_Estimates[cluster.getIndex()];
                ClusterPolicyDataT const& data = clusterPolicyData(cluster);
                // Failures one after the other, each at the estimate of the
                // one before, step down like a converging series: its limit
                // lies further below than the last estimate.
                double const value = data.estimateValue(done->getInputs().base(cluster.getIndex()));
                double const estimate = data.estimateLimit(*done, true, 0.0);
                double const step = value - estimate;
                e.m_FromFailure = estimate;
                // The remaining steps are summed as a geometric series. A failure at 1.00 with
                // estimate 0.92 has step 0.08; the next, at 0.92 with estimate 0.88, has step
                // 0.04, so the ratio is 0.5 and the limit 0.92 - 0.04 / 0.5 = 0.84. The first
                // failure has no earlier step and keeps its plain estimate.
                if (step > 0.0 && e.m_FailureStep > 0.0)
                {
                    // A series that hardly decays says nothing: the plain step.
                    double const ratio = step / e.m_FailureStep;
                    e.m_FromFailure = ratio < kMaxStepRatio ? value - step / (1.0 - ratio) : std::nan("");
                }
                e.m_FailureStep = step;
                // Set before the best's estimate is recomputed, because that estimate uses the
                // area this failure reached.
                e.m_FullArea = data.usedArea(*done);
                if (best)
                    e.m_FromBest = data.estimateLimit(*best, false, e.m_FullArea);
            }
            // Moved only after the loop, which still reads the inputs of done.
            failed = std::move(done->getInputs());
        }
    }
    SubtaskT const* best = getBestSubtask();
    std::optional<ClusterSubtaskInputsT> const& failed = getFailedInputs();
    ClusterSubtaskInputsT const* lower = best != nullptr ? &best->getInputs() : nullptr;
    ClusterSubtaskInputsT const* upper = failed ? &*failed : nullptr;
    // While a finite estimate exists, the steered test must hold as well. This has to stay the
    // last statement, because switchToHeuristic moves this policy's state away and throws.
    if (isConverged(lower, upper) && (!steered() || isSteeredConverged(lower, upper)))
        switchToHeuristic();
}

} // namespace tgrx_core::adaptive_scale
