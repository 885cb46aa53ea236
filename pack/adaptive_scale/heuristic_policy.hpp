#pragma once
// The heuristic continuation of the single-cluster scale search: takes over
// the converged search, stores its best result and, while the heuristic
// search has time, packs perturbations of the last successful inputs with
// the randomised placement. A result that packs more island area (or as
// much with a better secondary score) replaces the task's result and goes to
// the real-time handler.
//
// Subtasks of the converged search still out when it took over keep their
// generation: their results are scored against the best, but leave the
// steps, the island scales and the rotation alone.
//
// Runs on the pack manager's thread; no lock.

#include "pack/adaptive_scale/heuristic_data.hpp"
#include "pack/adaptive_scale/policy.hpp"

#include <memory>

namespace tgrx_core::adaptive_scale
{

class HeuristicPolicyT : public GenericPolicyT
{
public:
    // Takes over the converged search (its best subtask must exist), gives
    // the clusters their heuristic data and stores the best result when the
    // task holds none. Finishes the task at once when the heuristic search is
    // off or its time is up.
    explicit HeuristicPolicyT(GenericPolicyT&& converged);
    ~HeuristicPolicyT() override;

    // A ready stage of a registered subtask, else (unless items of the task
    // are parked) the first item of a new perturbation; null once timed out.
    // A task started again with the heuristic search off ends here.
    std::unique_ptr<SubtaskWorkItemT> nextSubtask() override;
    // Stores the result in its subtask; a complete subtask of this policy
    // updates the continuation's state, and a successful one that scores
    // better than the best becomes the best and the task's result.
    void onSubtaskResult(SubtaskWorkItemT& item) override;

    HeuristicTexelDensityCommonDataT& getCommonData() { return m_CommonData; }
    HeuristicTexelDensityCommonDataT const& getCommonData() const { return m_CommonData; }

private:
    HeuristicTexelDensityCommonDataT m_CommonData;
};

} // namespace tgrx_core::adaptive_scale
