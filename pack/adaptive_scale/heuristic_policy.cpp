/*
 * Runs the continuation of a converged search: nextSubtask hands out ready stages or makes a new
 * perturbation, and onSubtaskResult feeds the outcomes back. Two marks move separately: the common
 * data's current inputs follow the latest successful perturbation, while the best subtask and the
 * task's result change only for a better score.
 */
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

ClusterSubtaskInputsT bestInputs(GenericPolicyT const& policy)
{
    if (policy.getBestSubtask() == nullptr)
        throw std::logic_error("Heuristic search without a best subtask");
    return policy.getBestSubtask()->getInputs();
}

} // namespace

// The base class takes over the search first, so bestInputs can already read the best subtask when
// m_CommonData is built.
HeuristicPolicyT::HeuristicPolicyT(GenericPolicyT&& converged)
    : GenericPolicyT(std::move(converged)), m_CommonData(*this, bestInputs(*this))
{
    // A separate object, because the lambda moves out of it while the best subtask keeps its own
    // result.
    PackResultT best = getBestSubtask()->getResult();
    m_CommonData.start(*getBestSubtask(), best, [&best] { return std::move(best); });
}

HeuristicPolicyT::~HeuristicPolicyT() = default;

std::unique_ptr<SubtaskWorkItemT> HeuristicPolicyT::nextSubtask()
{
    if (m_CommonData.endIfHeuristicOff() || isTimedOut())
        return nullptr;
    PackTaskT& task = getTask();
    if (std::unique_ptr<SubtaskWorkItemT> item = task.getSubtasks().nextWorkItem())
        return item;
    if (task.getRegistryState().m_ParkedCount > 0)
        return nullptr;
    return m_CommonData.createSubtask()->nextWorkItem();
}

void HeuristicPolicyT::onSubtaskResult(SubtaskWorkItemT& item)
{
    // Null: a late result of a subtask that already ended.
    if (tgrx_core::SubtaskT* const found = getTask().getSubtasks().find(item.getSubtaskId()))
    {
        auto& subtask = dynamic_cast<SubtaskT&>(*found);
        TGRX_RETCODE const status = subtask.onWorkItemResult(item);
        // Subtasks made before the switch carry an older generation and have no perturbation to
        // credit.
        if (item.getPolicyGeneration() == getGeneration() && solutionAvailable(status))
            m_CommonData.onSubtaskResult(subtask);
        if (status != NOT_SET)
        {
            std::unique_ptr<SubtaskT> done = extractSubtask(subtask.getId());
            if (done->succeeded() && done->evaluate().isBetterThan(getBestSubtask()->evaluate()))
            {
                // The result is stored before done is moved from.
                storeTaskResult(done->getResult(), false, true);
                bestSubtask() = std::move(done);
            }
        }
    }
    if (isTimedOut())
        finishTask();
}

} // namespace tgrx_core::adaptive_scale
