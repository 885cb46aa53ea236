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

GenericPolicyT::GenericPolicyT(PackTaskT& task) : StdPolicyT(task)
{
    for (TexelDensityClusterT& cluster : task.getClusters())
    {
        if (std::unique_ptr<ClusterPolicyDataT> data = createClusterPolicyData(cluster))
            cluster.setPolicyData(std::move(data));
    }
}

GenericPolicyT::GenericPolicyT(GenericPolicyT&& converged)
    : StdPolicyT(converged.getTask()), m_pBestSubtask(std::move(converged.m_pBestSubtask)),
      m_FailedInputs(std::move(converged.m_FailedInputs))
{
    takeOver(converged);
    converged.m_FailedInputs.reset();
}

GenericPolicyT::~GenericPolicyT() = default;

bool GenericPolicyT::isConverged(ClusterSubtaskInputsT const* lower, ClusterSubtaskInputsT const* upper) const
{
    for (TexelDensityClusterT const& cluster : getTask().getClusters())
    {
        std::size_t const i = cluster.getIndex();
        if (!clusterPolicyData(cluster).isConverged(lower != nullptr ? &lower->base(i) : nullptr,
                                                    upper != nullptr ? &upper->base(i) : nullptr))
            return false;
    }
    return true;
}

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
    if (own == nullptr)
        throw std::logic_error("A subtask of another search");
    subtask.release();
    return std::unique_ptr<SubtaskT>(own);
}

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
        steps = getFailedInputs() ? &m_BisectionSteps : &m_GrowthSteps;
        limit = getFailedInputs() ? kMaxBisectionSteps : kMaxGrowthSteps;
    }
    if (steps != nullptr && *steps >= limit)
        switchToHeuristic();
    ClusterSubtaskInputsT inputs = nextInputs();
    clusterPolicyData(task.getClusters()[0]).checkInput(inputs.base(0));
    if (steps != nullptr)
        ++*steps;
    SubtaskT& subtask = task.getSubtasks().emplace<SubtaskT>(std::move(inputs));
    return subtask.nextWorkItem();
}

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

void PolicyT::onSubtaskResult(SubtaskWorkItemT& item)
{
    tgrx_core::SubtaskT* const found = getTask().getSubtasks().find(item.getSubtaskId());
    if (found == nullptr)
        return; // The subtask already ended: a late result of one of its stages.
    auto& subtask = dynamic_cast<SubtaskT&>(*found);
    if (subtask.onWorkItemResult(item) != NOT_SET)
    {
        std::unique_ptr<SubtaskT> done = extractSubtask(subtask.getId());
        std::unique_ptr<SubtaskT>& best = bestSubtask();
        std::optional<ClusterSubtaskInputsT>& failed = failedInputs();
        if (done->succeeded())
        {
            if (!best || allAbove(done->getInputs(), best->getInputs()))
                best = std::move(done);
        }
        else if ((!failed || allBelow(done->getInputs(), *failed)) &&
                 (!best || allAbove(done->getInputs(), best->getInputs())))
        {
            failed = std::move(done->getInputs());
        }
    }
    SubtaskT const* best = getBestSubtask();
    std::optional<ClusterSubtaskInputsT> const& failed = getFailedInputs();
    if (isConverged(best != nullptr ? &best->getInputs() : nullptr, failed ? &*failed : nullptr))
        switchToHeuristic();
}

} // namespace tgrx_core::adaptive_scale
