#pragma once
// The search of a pack task whose stages fall into several texel-density
// clusters. Every cluster has its own input (a pre-scale, a margin, or a
// fixed scale), and the inputs interact through the shared targets, so no
// single value can be bisected: the search keeps a small population of
// entities, each one packed subtask with one input per cluster, and runs
// phases, each a policy object that takes over the whole state of its
// predecessor:
//
//   Init      5 successful entities from random inputs between the clusters'
//             smallest and largest inputs;
//   Crossover entities 0 and 1 crossed both ways;
//   Saturate  entities 0 and 1 pushed towards the largest inputs (each
//             with probability 0.75);
//   Move      every entity shifted at random (each with probability 0.75);
//   AddNew    one more successful random entity; then the population is
//             ranked and cut to the 5 best, and after the second cycle
//   Heuristic the best entity is perturbed as in the single-cluster
//             continuation until the time limit.
//
// Until the heuristic phase the task holds no result. A task that reaches
// its time limit before that ends with the best entity found, or with
// NO_SPACE and every island not packed when there is none. Each phase hands over with ChangePolicyExceptionT
// and a new generation: results of the predecessor's work items are dropped.
//
// Runs on the pack manager's thread (construction of InitPolicyT on the
// task's thread); no lock.

#include "foundation/min_std_random.hpp"
#include "pack/adaptive_scale/cluster_subtask_input.hpp"
#include "pack/adaptive_scale/heuristic_data.hpp"
#include "pack/adaptive_scale/policy.hpp"
#include "pack/multi_adaptive_scale/entity.hpp"
#include "pack/multi_adaptive_scale/operation.hpp"

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

namespace tgrx_core::multi_adaptive_scale
{

// The population is cut to this many entities when ranked; Init adds as many.
inline constexpr std::size_t kPopulationSize = 5;
// Population cycles (Crossover to AddNew) before the heuristic phase.
inline constexpr std::int32_t kCycles = 2;
// The chance that Saturate and Move take an entity.
inline constexpr double kOperationChance = 0.75;
// Random entities near the largest inputs often fail; after this many failed
// ones and none that fitted, the smallest inputs are packed once, so that a
// task where nothing fits ends with NO_SPACE instead of drawing forever.
inline constexpr std::size_t kFailuresBeforeMinimumProbe = 5;
// The largest inputs are loose estimates, sometimes far beyond what fits (a
// margin as wide as a box, for many islands): from the fifth failed random
// entity in a row on, each one halves the part of [smallest, largest] the
// draws (and the moves) span; each one that fits doubles it again, up to
// the whole. Only such a run narrows it: a few failures are common when the
// estimates are close, and draws kept low would pack less.
inline constexpr double kDrawReachFactor = 2.0;
inline constexpr std::size_t kFailuresBeforeNarrowing = 5;
// Failed random entities in a row after which a search that has entities
// ends with the best: the draws then lie within a ten-billionth of the span
// from the smallest inputs, and more of them would fail alike.
inline constexpr std::size_t kMaxFailedDrawsInARow = 40;

class GenericPolicyT : public adaptive_scale::GenericPolicyT
{
public:
    using PopulationT = std::vector<EntityHandleT>;
    using OperationsT = std::list<std::unique_ptr<OperationT>>;

    ~GenericPolicyT() override;

    // Items of an earlier phase are dropped.
    bool acceptsStaleResults(SubtaskWorkItemT const&) const override { return false; }
    // A ready stage of a registered subtask, else a new subtask of an
    // operation that has none in flight, else of a new operation. Once the
    // time limit passed without a result: endWithoutResult, and while that
    // goes on, the same.
    std::unique_ptr<SubtaskWorkItemT> nextSubtask() override;
    // Stores the result in its subtask; a complete subtask goes to its
    // operation, and a finished operation to operationDone. A NO_SPACE
    // subtask at the smallest inputs ends the task with NO_SPACE
    // (OpFailedExceptionT) while the population is empty; later it is one
    // failed attempt. A result of a subtask no longer registered is ignored.
    void onSubtaskResult(SubtaskWorkItemT& item) override;

    // Called at the end of every onSubtaskResult.
    virtual void afterSubtaskResult() {}
    // The phase's next operation, or null for now. May hand over to the next
    // phase.
    virtual std::unique_ptr<OperationT> nextOperation() = 0;
    // The operation finished (already out of the list); its entity, when it
    // yielded one, is to be used. May hand over to the next phase.
    virtual void operationDone(OperationT& op) = 0;

    // Hands the whole state to the next phase's policy, with a new
    // generation, through ChangePolicyExceptionT.
    [[noreturn]] void switchToNextPolicy();
    // Sorts the population best first and keeps the kPopulationSize best.
    void rankPopulation();

    MinStdRandomT& getRandom() { return m_Random; }
    // The part of [smallest, largest] inputs the random entities are drawn
    // from, at its smallest end.
    double getDrawReach() const { return m_DrawReach; }
    PopulationT& getPopulation() { return m_Population; }
    PopulationT const& getPopulation() const { return m_Population; }
    ClusterSubtaskInputsT const& getMinInputs() const { return m_MinInputs; }
    ClusterSubtaskInputsT const& getMaxInputs() const { return m_MaxInputs; }
    OperationsT const& getOperations() const { return m_Operations; }
    std::int32_t getCycle() const { return m_Cycle; }

protected:
    // The first phase: the clusters get their policy data, the generator is
    // seeded, the smallest and largest inputs are taken from the data.
    explicit GenericPolicyT(PackTaskT& task);
    // A later phase takes over the predecessor's whole state.
    GenericPolicyT(GenericPolicyT&& predecessor);

    // The policy of the next phase, built from this one.
    virtual std::unique_ptr<GenericPolicyT> successor() = 0;
    // A later run of the task: operations whose subtask the earlier run
    // dropped issue it again.
    void onStart() override;
    // The time limit passed while the task holds no result: the task ends
    // with the best entity's result (true). With an empty population the
    // phase may go on until it has a first entity (false); otherwise the
    // task ends with NO_SPACE and every island of the task not packed
    // (PackResultExceptionT).
    bool endWithoutResult();
    // Whether a phase whose population is empty at the time limit goes on
    // until its first entity: not by default.
    virtual bool goesOnForAFirstEntity() { return false; }
    // The task ends with the best entity's result; the population is not
    // empty.
    void endWithBestEntity();
    // The draws span the factor times as much of [smallest, largest], up to
    // all of it.
    void scaleDrawReach(double factor);
    // One more completed cycle; returns the count.
    std::int32_t nextCycle() { return ++m_Cycle; }

private:
    // Marks the operation in flight and returns the first item of its new
    // subtask.
    std::unique_ptr<SubtaskWorkItemT> startOperation(OperationT& op);

    MinStdRandomT m_Random;
    PopulationT m_Population;
    ClusterSubtaskInputsT m_MinInputs;
    ClusterSubtaskInputsT m_MaxInputs;
    OperationsT m_Operations;
    std::int32_t m_Cycle = 0;
    double m_DrawReach = 1.0;
};

// Init and AddNew: single-subtask operations on random inputs until
// `wanted` entities succeeded; failed ones are replaced, and the draws move
// towards the smallest inputs (see kDrawReachFactor). While the population
// is empty, a run of failures, or the time limit, makes the next operation
// pack the smallest inputs once: NO_SPACE there ends the task. So whether a
// task of several clusters fits does not depend on how fast the machine
// found its first entity. Once it has entities, a long run of failures
// (kMaxFailedDrawsInARow) ends the task with the best of them.
class AddToPopulationPolicyT : public GenericPolicyT
{
public:
    std::unique_ptr<OperationT> nextOperation() override;
    void operationDone(OperationT& op) override;
    bool goesOnForAFirstEntity() override;

    std::size_t getWanted() const { return m_Wanted; }
    std::size_t getAdded() const { return m_Added; }

protected:
    AddToPopulationPolicyT(PackTaskT& task, std::size_t wanted) : GenericPolicyT(task), m_Wanted(wanted) {}
    AddToPopulationPolicyT(GenericPolicyT&& predecessor, std::size_t wanted)
        : GenericPolicyT(std::move(predecessor)), m_Wanted(wanted)
    {
    }

private:
    enum class MinimumProbeT
    {
        None,
        Due,
        Made
    };

    std::size_t m_Wanted;
    std::size_t m_Added = 0;
    std::size_t m_FailuresWithoutEntity = 0;
    std::size_t m_FailuresInARow = 0;
    MinimumProbeT m_MinimumProbe = MinimumProbeT::None;
};

// The first phase, chosen by a task of several clusters.
class InitPolicyT : public AddToPopulationPolicyT
{
public:
    explicit InitPolicyT(PackTaskT& task) : AddToPopulationPolicyT(task, kPopulationSize) {}

protected:
    std::unique_ptr<GenericPolicyT> successor() override;
};

class AddNewPolicyT : public AddToPopulationPolicyT
{
public:
    explicit AddNewPolicyT(GenericPolicyT&& predecessor) : AddToPopulationPolicyT(std::move(predecessor), 1)
    {
    }

protected:
    // Ranks the population and ends the cycle: Crossover again, or the
    // heuristic phase after the last cycle.
    std::unique_ptr<GenericPolicyT> successor() override;
};

// The phases that visit population entries cursor..end-1.
class VisitingPolicyT : public GenericPolicyT
{
public:
    std::size_t getCursor() const { return m_Cursor; }
    std::size_t getEnd() const { return m_End; }

protected:
    VisitingPolicyT(GenericPolicyT&& predecessor, std::size_t end)
        : GenericPolicyT(std::move(predecessor)), m_End(end)
    {
    }

    // Appends the operation's entity when it has one; hands over once every
    // entry was visited and no operation is left.
    void keepResultAndMaybeSwitch(OperationT& op);

    std::size_t m_Cursor = 0;
    std::size_t m_End;
};

class CrossoverPolicyT : public VisitingPolicyT
{
public:
    // Entities 0 and 1.
    explicit CrossoverPolicyT(GenericPolicyT&& predecessor) : VisitingPolicyT(std::move(predecessor), 2) {}

    // Crosses entity `cursor` with a random other one below `end`.
    std::unique_ptr<OperationT> nextOperation() override;
    void operationDone(OperationT& op) override { keepResultAndMaybeSwitch(op); }

protected:
    std::unique_ptr<GenericPolicyT> successor() override;
};

class SaturatePolicyT : public VisitingPolicyT
{
public:
    // Entities 0 and 1.
    explicit SaturatePolicyT(GenericPolicyT&& predecessor) : VisitingPolicyT(std::move(predecessor), 2) {}

    std::unique_ptr<OperationT> nextOperation() override;
    void operationDone(OperationT& op) override { keepResultAndMaybeSwitch(op); }

protected:
    std::unique_ptr<GenericPolicyT> successor() override;
};

class MovePolicyT : public VisitingPolicyT
{
public:
    // Every entity of the population.
    explicit MovePolicyT(GenericPolicyT&& predecessor);

    // A move that would change nothing skips its entity.
    std::unique_ptr<OperationT> nextOperation() override;
    void operationDone(OperationT& op) override { keepResultAndMaybeSwitch(op); }

protected:
    std::unique_ptr<GenericPolicyT> successor() override;
};

// The last phase: perturbations of the best entity until the time limit;
// every better entity becomes the task's result.
class HeuristicPolicyT : public GenericPolicyT
{
public:
    // Takes over the ranked population (entity 0 the best), gives the
    // clusters their heuristic data and stores the best entity's result
    // when the task holds none. Finishes the task at once when the heuristic
    // search is off or its time is up.
    explicit HeuristicPolicyT(GenericPolicyT&& predecessor);
    ~HeuristicPolicyT() override;

    // A task started again with the heuristic search off ends here.
    std::unique_ptr<SubtaskWorkItemT> nextSubtask() override;
    // Finishes the task once timed out.
    void afterSubtaskResult() override;
    // Always a new heuristic subtask operation.
    std::unique_ptr<OperationT> nextOperation() override;
    void operationDone(OperationT& op) override;

    adaptive_scale::HeuristicTexelDensityCommonDataT& getCommonData() { return m_CommonData; }
    adaptive_scale::HeuristicTexelDensityCommonDataT const& getCommonData() const { return m_CommonData; }
    EntityHandleT const& getBest() const { return m_pBest; }

protected:
    // There is no later phase: std::logic_error.
    std::unique_ptr<GenericPolicyT> successor() override;

private:
    adaptive_scale::HeuristicTexelDensityCommonDataT m_CommonData;
    EntityHandleT m_pBest;
};

} // namespace tgrx_core::multi_adaptive_scale
