#pragma once
// The adaptive-scale search: for a task whose stages form one texel-density
// cluster and need a scale search, the largest cluster input (a common
// pre-scale, or a margin) with which every stage packs all its islands.
//
// The search works in subtasks, each packing the whole task once with one
// input per cluster. It starts from the estimate of the cluster's policy
// data, grows the input by 1.1 while it succeeds or shrinks it by 1.1 while
// it fails, then bisects between the best success and the smallest failure
// until the policy data finds them close enough; then the heuristic
// continuation takes over with the best subtask. Once a failure placed part
// of the islands, what the results placed and used gives an estimate of the
// largest input that succeeds, and the policy data steers the next input
// towards it (within the same bounds), so a search of thousands of islands
// converges in a few packs instead of a dozen. An input below the smallest one ends the task
// with NO_SPACE and every island of the cluster not packed.
//
// A new subtask is made whenever no registered subtask has a stage ready, so
// with several packer threads several subtasks run at once and their
// results arrive in any order: a result only ever tightens the bounds, which
// makes late results harmless.
//
// Runs on the pack manager's thread (construction on the task's thread);
// no lock.

#include "pack/adaptive_scale/cluster_policy_data.hpp"
#include "pack/adaptive_scale/cluster_subtask_input.hpp"
#include "pack/adaptive_scale/subtask.hpp"
#include "pack/policy.hpp"

#include <boost/container/small_vector.hpp>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>

namespace tgrx_core::adaptive_scale
{

// Bisection steps after which the search ends as converged: far more than
// any finite interval needs to meet the convergence rules, so only an
// interval that can never converge (a zero perimeter, a NaN area) reaches it.
inline constexpr std::uint32_t kMaxBisectionSteps = 100;
// Growth steps (successes without a failure) after which the search ends
// with its best: 1.1^1000 lies beyond any sensible scale, so only packing
// that succeeds at every scale reaches it.
inline constexpr std::uint32_t kMaxGrowthSteps = 1000;
// The factor by which the input grows after a success and shrinks after a
// failure while only one bound is known.
inline constexpr double kSearchGrowth = 1.1;

// What the scale searches share: the best successful subtask, the smallest
// failed inputs, the cluster policy data and the fail-on-no-space packing.
class GenericPolicyT : public StdPolicyT
{
public:
    // Gives every cluster of the task the policy data of its scale mode,
    // replacing what it held; estimating the bounds may take a while.
    explicit GenericPolicyT(PackTaskT& task);
    ~GenericPolicyT() override;

    bool acceptsStaleResults(SubtaskWorkItemT const&) const override { return true; }
    // Work items report NO_SPACE instead of leaving islands out, so a
    // result keeps the searched scale.
    bool failOnNoSpace() const override { return true; }

    // Every cluster's policy data finds its entries of lower (the best
    // success) and upper (the smallest failure) close enough; an absent
    // record gives null entries.
    bool isConverged(ClusterSubtaskInputsT const* lower, ClusterSubtaskInputsT const* upper) const;

    // The successful subtask with the largest inputs so far; null before one.
    SubtaskT const* getBestSubtask() const { return m_pBestSubtask.get(); }
    // The inputs of the smallest failure so far.
    std::optional<ClusterSubtaskInputsT> const& getFailedInputs() const { return m_FailedInputs; }

protected:
    // A successor taking over the search: task, generation, counters,
    // timeout driver, start time, best subtask and failed inputs; the
    // clusters keep their policy data.
    GenericPolicyT(GenericPolicyT&& converged);

    // The search converged: hands the task to the heuristic continuation
    // (HeuristicPolicyT), which stores the best subtask's result and goes on
    // while the heuristic search has time. Throws ChangePolicyExceptionT.
    [[noreturn]] void switchToHeuristic();

    // Whether the test holds for every cluster's bounds (null: none).
    using ClusterBoundsTestT = bool (ClusterPolicyDataT::*)(ClusterSubtaskInputT const*,
                                                            ClusterSubtaskInputT const*) const;
    bool everyCluster(ClusterSubtaskInputsT const* lower, ClusterSubtaskInputsT const* upper,
                      ClusterBoundsTestT test) const;

    std::unique_ptr<SubtaskT>& bestSubtask() { return m_pBestSubtask; }
    std::optional<ClusterSubtaskInputsT>& failedInputs() { return m_FailedInputs; }
    // The registered subtask of this search with the id, taken out of the
    // task's registry.
    std::unique_ptr<SubtaskT> extractSubtask(std::int32_t id);

private:
    std::unique_ptr<SubtaskT> m_pBestSubtask;
    std::optional<ClusterSubtaskInputsT> m_FailedInputs;
};

class PolicyT : public GenericPolicyT
{
public:
    explicit PolicyT(PackTaskT& task) : GenericPolicyT(task) {}

    // A ready stage of a registered subtask, else (unless items of the task
    // are parked) the first item of a new subtask with the next inputs. May
    // throw PackResultExceptionT (NO_SPACE below the smallest input), or
    // ChangePolicyExceptionT when the steps ran out (see switchToHeuristic).
    std::unique_ptr<SubtaskWorkItemT> nextSubtask() override;
    // Stores the result in its subtask; a complete subtask moves the best
    // success or the smallest failure when it tightens them. A result of a
    // subtask no longer registered is ignored. Converged: switchToHeuristic.
    void onSubtaskResult(SubtaskWorkItemT& item) override;

    // The inputs the next new subtask packs: the start inputs; the failed
    // ones / 1.1; the best ones x 1.1; or the middle of the two.
    ClusterSubtaskInputsT nextInputs() const;
    // New subtasks made while only a success was known, and while both
    // bounds were.
    std::uint32_t getGrowthSteps() const { return m_GrowthSteps; }
    std::uint32_t getBisectionSteps() const { return m_BisectionSteps; }

private:
    // What the best success and the smallest failure tell of each cluster's
    // largest input that succeeds (NaN: nothing), and the used area of that
    // failure, the room the islands had.
    struct EstimateT
    {
        double m_FromBest = std::nan("");
        double m_FromFailure = std::nan("");
        double m_FullArea = std::nan("");
        // How far the last failure's own estimate lay below it (NaN: none).
        double m_FailureStep = std::nan("");
    };
    // Some cluster has an estimate: its inputs are steered, and the search
    // ends only when every cluster's data finds it converged as steered.
    bool steered() const;
    bool isSteeredConverged(ClusterSubtaskInputsT const* lower, ClusterSubtaskInputsT const* upper) const;
    // The best success's estimate, else the failure's: small islands fill
    // gaps, so a failure that left out 5% of the area often fails by less.
    double estimate(std::size_t cluster) const;

    std::uint32_t m_GrowthSteps = 0;
    std::uint32_t m_BisectionSteps = 0;
    boost::container::small_vector<EstimateT, 4> m_Estimates;
};

} // namespace tgrx_core::adaptive_scale
