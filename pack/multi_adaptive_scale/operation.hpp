#pragma once
// The operations of the multi-cluster search: each step of the search is an
// operation that proposes per-cluster inputs, has them packed as one
// subtask at a time, looks at the outcome and finally yields at most one
// entity. The single-subtask operation packs given inputs once; the move
// packs a randomly shifted copy of an entity's inputs; the saturate pushes
// an entity's inputs towards the clusters' largest inputs by bisection; the
// crossover mixes two entities and saturates the child; the heuristic
// operation packs one perturbation of the heuristic continuation.
//
// An operation lives in its policy's operation list from its creation until
// it is done, with at most one subtask in flight. Used on the pack manager's
// thread only.

#include "pack/adaptive_scale/cluster_subtask_input.hpp"
#include "pack/multi_adaptive_scale/entity.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>

namespace tgrx_core::adaptive_scale
{
class HeuristicTexelDensityCommonDataT;
}

namespace tgrx_core::multi_adaptive_scale
{

class GenericPolicyT;
class HeuristicPolicyT;

using adaptive_scale::ClusterSubtaskInputsT;

// A move that changed no input.
class MoveOperationVoidErrorT : public std::runtime_error
{
public:
    MoveOperationVoidErrorT() : std::runtime_error("Move operation void") {}
};

// Bisection steps after which a saturate operation ends as converged: far
// more than any interval of [0, 1] needs, so only clusters whose
// convergence rule can never hold (a zero perimeter) reach it.
inline constexpr std::size_t kMaxSaturateSteps = 100;

// Arithmetic on inputs, cluster by cluster with the inputs' own operations:
// w·a + (1 - w)·b (a scaled copy of each, then their sum) and k·x.
adaptive_scale::ClusterSubtaskInputVarT mixInput(adaptive_scale::ClusterSubtaskInputVarT const& a, double w,
                                                 adaptive_scale::ClusterSubtaskInputVarT const& b);
ClusterSubtaskInputsT mixInputs(ClusterSubtaskInputsT const& a, double w, ClusterSubtaskInputsT const& b);
ClusterSubtaskInputsT scaledInputs(ClusterSubtaskInputsT const& x, double k);

class OperationT
{
public:
    explicit OperationT(GenericPolicyT& policy) : m_pPolicy(&policy) {}
    virtual ~OperationT();
    OperationT(OperationT const&) = delete;
    OperationT& operator=(OperationT const&) = delete;

    // The next subtask, registered in the task (which owns it). By default a
    // new subtask with subtaskInputs and no policy data.
    virtual adaptive_scale::SubtaskT* createSubtask();
    // std::logic_error "Invalid function called" unless the kind packs
    // inputs of its own.
    virtual ClusterSubtaskInputsT subtaskInputs();
    // The finished subtask, now owned here; true when the operation is done.
    virtual bool onSubtaskDone(std::unique_ptr<adaptive_scale::SubtaskT> subtask) = 0;
    // A successor policy took over the operation list.
    virtual void setPolicy(GenericPolicyT& policy) { m_pPolicy = &policy; }

    // The entity yielded; empty until the operation has one.
    EntityHandleT const& getResult() const { return m_pResult; }
    GenericPolicyT& getPolicy() const { return *m_pPolicy; }
    // 1 while a subtask of the operation is being packed (kept by the policy).
    std::size_t getInFlight() const { return m_InFlight; }
    void setInFlight(std::size_t count) { m_InFlight = count; }

protected:
    EntityHandleT m_pResult;

private:
    GenericPolicyT* m_pPolicy;
    std::size_t m_InFlight = 0;
};

// Packs the given inputs once; yields the entity whether it succeeded or not.
class SingleSubtaskOperationT : public OperationT
{
public:
    SingleSubtaskOperationT(GenericPolicyT& policy, ClusterSubtaskInputsT inputs)
        : OperationT(policy), m_Inputs(std::move(inputs))
    {
    }

    ClusterSubtaskInputsT subtaskInputs() override { return m_Inputs; }
    bool onSubtaskDone(std::unique_ptr<adaptive_scale::SubtaskT> subtask) override;

    ClusterSubtaskInputsT const& getInputs() const { return m_Inputs; }

private:
    ClusterSubtaskInputsT m_Inputs;
};

// Packs the inputs shifted by a random fraction of the largest inputs (one
// fraction in [0, 0.2) for all clusters, or one in [-0.1, 0.1) per cluster),
// times the part of them the policy draws from, clamped to the smallest and
// largest inputs; yields the entity when it succeeded.
class MoveOperationT : public OperationT
{
public:
    // MoveOperationVoidErrorT when the shifted inputs equal from.
    MoveOperationT(GenericPolicyT& policy, ClusterSubtaskInputsT const& from);

    ClusterSubtaskInputsT subtaskInputs() override { return m_Inputs; }
    bool onSubtaskDone(std::unique_ptr<adaptive_scale::SubtaskT> subtask) override;

    ClusterSubtaskInputsT const& getInputs() const { return m_Inputs; }

private:
    ClusterSubtaskInputsT m_Inputs;
};

// Bisects t in [0, 1] on the line from the origin's inputs (t = 0) to the
// largest inputs (t = 1) until every cluster finds the last success and
// the last failure close enough; yields the largest success, or a copy of
// the origin when nothing succeeded.
class SaturateOperationT : public OperationT
{
public:
    SaturateOperationT(GenericPolicyT& policy, EntityHandleT origin)
        : OperationT(policy), m_pOrigin(std::move(origin))
    {
    }

    // The inputs at the middle of [low, high].
    ClusterSubtaskInputsT subtaskInputs() override;
    bool onSubtaskDone(std::unique_ptr<adaptive_scale::SubtaskT> subtask) override;

    double getLow() const { return m_Low; }
    double getHigh() const { return m_High; }
    std::size_t getSteps() const { return m_Steps; }

private:
    ClusterSubtaskInputsT pointAt(double t) const;

    double m_Low = 0.0;
    double m_High = 1.0;
    double m_Mid = 0.5;
    EntityHandleT m_pOrigin;
    std::size_t m_Steps = 0;
};

// Packs a random mix of two entities (the child), or half the child when
// the child does not fit, and saturates whichever fitted; yields nothing
// when neither fitted.
class CrossoverOperationT : public OperationT
{
public:
    CrossoverOperationT(GenericPolicyT& policy, EntityHandleT parentA, EntityHandleT parentB);

    adaptive_scale::SubtaskT* createSubtask() override;
    bool onSubtaskDone(std::unique_ptr<adaptive_scale::SubtaskT> subtask) override;
    void setPolicy(GenericPolicyT& policy) override;

    EntityHandleT const& getParentA() const { return m_pParentA; }
    EntityHandleT const& getParentB() const { return m_pParentB; }
    SingleSubtaskOperationT const& getChild() const { return *m_Child; }
    bool hasHalfChild() const { return m_HalfChild.has_value(); }
    bool isSaturating() const { return m_Saturate.has_value(); }

private:
    // The embedded operation whose subtask comes next.
    OperationT& current();

    EntityHandleT m_pParentA;
    EntityHandleT m_pParentB;
    std::optional<SingleSubtaskOperationT> m_Child;
    std::optional<SingleSubtaskOperationT> m_HalfChild;
    std::optional<SaturateOperationT> m_Saturate;
};

// One perturbation of the heuristic continuation; updates its state and
// yields the entity.
class HeuristicSubtaskOperationT : public OperationT
{
public:
    explicit HeuristicSubtaskOperationT(HeuristicPolicyT& policy);

    adaptive_scale::SubtaskT* createSubtask() override;
    bool onSubtaskDone(std::unique_ptr<adaptive_scale::SubtaskT> subtask) override;

private:
    adaptive_scale::HeuristicTexelDensityCommonDataT* m_pCommonData;
};

} // namespace tgrx_core::multi_adaptive_scale
