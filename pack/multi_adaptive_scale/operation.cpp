/*
 * Implements the steps that propose inputs and judge how they packed. The policy calls
 * createSubtask, which by default registers a subtask with the operation's subtaskInputs, and
 * later hands the finished subtask to onSubtaskDone. That returns false to ask for another round,
 * or true at the end, when the entity, if there is one, is in m_pResult. The crossover does no
 * packing of its own: it forwards both calls to embedded operations that it creates one after the
 * other.
 */
#include "pack/multi_adaptive_scale/operation.hpp"

#include "pack/adaptive_scale/heuristic_data.hpp"
#include "pack/multi_adaptive_scale/policy.hpp"
#include "pack/pack_task.hpp"

#include <stdexcept>
#include <utility>

namespace tgrx_core::multi_adaptive_scale
{

using adaptive_scale::ClusterSubtaskInputT;
using adaptive_scale::ClusterSubtaskInputVarT;

// ---- arithmetic on inputs ------------------------------------------------------------

ClusterSubtaskInputVarT mixInput(ClusterSubtaskInputVarT const& a, double w, ClusterSubtaskInputVarT const& b)
{
    // The result starts as a copy of a and so keeps a's kind of input. For plain numbers a = 8, b
    // = 4 and w = 0.25 it is 2 + 3 = 5.
    ClusterSubtaskInputVarT mixed = a;
    ClusterSubtaskInputT::getBase(mixed) *= w;
    ClusterSubtaskInputVarT part = b;
    ClusterSubtaskInputT::getBase(part) *= 1.0 - w;
    ClusterSubtaskInputT::getBase(mixed) += ClusterSubtaskInputT::getBase(part);
    return mixed;
}

ClusterSubtaskInputsT mixInputs(ClusterSubtaskInputsT const& a, double w, ClusterSubtaskInputsT const& b)
{
    ClusterSubtaskInputsT mixed = a;
    // Runs over the clusters of a, so b must hold an input for each of them.
    for (std::size_t i = 0; i < mixed.size(); ++i)
        mixed[i] = mixInput(a[i], w, b[i]);
    return mixed;
}

ClusterSubtaskInputsT scaledInputs(ClusterSubtaskInputsT const& x, double k)
{
    ClusterSubtaskInputsT scaled = x;
    for (std::size_t i = 0; i < scaled.size(); ++i)
        scaled.base(i) *= k;
    return scaled;
}

// ---- OperationT -------------------------------------------------------------------------

OperationT::~OperationT() = default;

adaptive_scale::SubtaskT* OperationT::createSubtask()
{
    return &m_pPolicy->getTask().getSubtasks().emplace<adaptive_scale::SubtaskT>(subtaskInputs());
}

ClusterSubtaskInputsT OperationT::subtaskInputs()
{
    throw std::logic_error("Invalid function called");
}

// ---- single subtask and move ----------------------------------------------------------

bool SingleSubtaskOperationT::onSubtaskDone(std::unique_ptr<adaptive_scale::SubtaskT> subtask)
{
    // A failed subtask becomes an entity too; the crossover relies on this when it asks the result
    // whether it succeeded.
    m_pResult = makeEntity(std::move(subtask));
    return true;
}

MoveOperationT::MoveOperationT(GenericPolicyT& policy, ClusterSubtaskInputsT const& from)
    : OperationT(policy), m_Inputs(from)
{
    MinStdRandomT& random = policy.getRandom();
    ClusterSubtaskInputsT const& low = policy.getMinInputs();
    ClusterSubtaskInputsT const& high = policy.getMaxInputs();
    // Either all clusters grow by one fraction, or each moves by its own: a
    // fraction of the part of the inputs the random entities are drawn from,
    // which is less than all when the largest inputs are far beyond what
    // fits (a move there would only fail, or throw a cluster to its
    // smallest input).
    bool const together = random.uniform() >= 0.5;
    // The common fraction is never negative, so a joint move only grows the inputs, while separate
    // fractions may also shrink them.
    double const common = together ? random.uniform(0.0, 0.2) : 0.0;
    for (std::size_t i = 0; i < m_Inputs.size(); ++i)
    {
        double const d = together ? common : random.uniform(-0.1, 0.1);
        ClusterSubtaskInputVarT shift = high[i];
        // With a largest input of 2, d = 0.1 and a draw reach of 0.5 the input shifts by 0.1.
        ClusterSubtaskInputT::getBase(shift) *= d * policy.getDrawReach();
        m_Inputs.base(i) += ClusterSubtaskInputT::getBase(shift);
    }
    for (std::size_t i = 0; i < m_Inputs.size(); ++i)
        m_Inputs.base(i).clamp(low.base(i), high.base(i));
    // An entity already at its largest inputs, for instance, is clamped back to where it was by a
    // joint move. Packing the same inputs again would bring nothing, so the constructor throws and
    // no operation comes to exist.
    if (adaptive_scale::allEqual(m_Inputs, from))
        throw MoveOperationVoidErrorT();
}

bool MoveOperationT::onSubtaskDone(std::unique_ptr<adaptive_scale::SubtaskT> subtask)
{
    // A failed subtask is destroyed on return and m_pResult stays empty, so the move yields no
    // entity.
    if (subtask->succeeded())
        m_pResult = makeEntity(std::move(subtask));
    return true;
}

// ---- saturate ---------------------------------------------------------------------------

ClusterSubtaskInputsT SaturateOperationT::pointAt(double t) const
{
    return mixInputs(getPolicy().getMaxInputs(), t, m_pOrigin->getInputs());
}

ClusterSubtaskInputsT SaturateOperationT::subtaskInputs()
{
    // onSubtaskDone moves a bound to m_Mid, so this must run exactly once per packed subtask. From
    // [0, 1] the first try is 0.5; a success makes the next 0.75, and a failure there makes it
    // 0.625.
    m_Mid = (m_Low + m_High) * 0.5;
    return pointAt(m_Mid);
}

bool SaturateOperationT::onSubtaskDone(std::unique_ptr<adaptive_scale::SubtaskT> subtask)
{
    if (subtask->succeeded())
    {
        // The middle lies above the last success, so each new success has the larger t and may
        // replace the entity kept so far.
        m_Low = m_Mid;
        if (!m_pResult)
            m_pResult = makeEntity(std::move(subtask));
        else
            m_pResult->replaceSubtask(std::move(subtask));
    }
    else
    {
        m_High = m_Mid;
    }
    ++m_Steps;

    // At the step limit the convergence test is skipped and the operation ends with what it has.
    if (m_Steps < kMaxSaturateSteps)
    {
        ClusterSubtaskInputsT const low = pointAt(m_Low);
        ClusterSubtaskInputsT const high = pointAt(m_High);
        for (TexelDensityClusterT const& cluster : getPolicy().getTask().getClusters())
        {
            std::size_t const i = cluster.getIndex();
            // A single cluster whose bounds are still too far apart keeps the bisection going for
            // all of them, since they share one t.
            if (!adaptive_scale::clusterPolicyData(cluster).isConverged(&low.base(i), &high.base(i)))
                return false;
        }
    }
    if (!m_pResult)
        m_pResult = std::make_shared<EntityT>(*m_pOrigin);
    return true;
}

// ---- crossover --------------------------------------------------------------------------

CrossoverOperationT::CrossoverOperationT(GenericPolicyT& policy, EntityHandleT parentA, EntityHandleT parentB)
    : OperationT(policy), m_pParentA(std::move(parentA)), m_pParentB(std::move(parentB))
{
    // The weight stays away from 0 and 1, so each parent gives the child at least about a tenth.
    double const w = policy.getRandom().uniform(0.1, 0.9);
    m_Child.emplace(policy, mixInputs(m_pParentA->getInputs(), w, m_pParentB->getInputs()));
}

OperationT& CrossoverOperationT::current()
{
    // The optionals stay filled once created, so the latest step has to be tested first.
    if (m_Saturate)
        return *m_Saturate;
    if (m_HalfChild)
        return *m_HalfChild;
    return *m_Child;
}

adaptive_scale::SubtaskT* CrossoverOperationT::createSubtask()
{
    return current().createSubtask();
}

bool CrossoverOperationT::onSubtaskDone(std::unique_ptr<adaptive_scale::SubtaskT> subtask)
{
    if (m_Saturate)
    {
        bool const done = m_Saturate->onSubtaskDone(std::move(subtask));
        if (done)
            m_pResult = m_Saturate->getResult();
        return done;
    }
    SingleSubtaskOperationT& packed = m_HalfChild ? *m_HalfChild : *m_Child;
    packed.onSubtaskDone(std::move(subtask));
    if (packed.getResult()->succeeded())
    {
        // The packed entity is the origin of the bisection, so the saturate has something to yield
        // even if no larger input fits.
        m_Saturate.emplace(getPolicy(), packed.getResult());
        return false;
    }
    // Neither the child nor its half fitted: the operation ends with m_pResult empty.
    if (m_HalfChild)
        return true;
    // The child does not fit: try it at half its inputs.
    m_HalfChild.emplace(getPolicy(), scaledInputs(m_Child->getInputs(), 0.5));
    return false;
}

void CrossoverOperationT::setPolicy(GenericPolicyT& policy)
{
    OperationT::setPolicy(policy);
    // The embedded operations hold policy pointers of their own, which would otherwise still point
    // at the predecessor.
    m_Child->setPolicy(policy);
    if (m_HalfChild)
        m_HalfChild->setPolicy(policy);
    if (m_Saturate)
        m_Saturate->setPolicy(policy);
}

// ---- heuristic --------------------------------------------------------------------------

HeuristicSubtaskOperationT::HeuristicSubtaskOperationT(HeuristicPolicyT& policy)
    : OperationT(policy), m_pCommonData(&policy.getCommonData())
{
}

adaptive_scale::SubtaskT* HeuristicSubtaskOperationT::createSubtask()
{
    return m_pCommonData->createSubtask();
}

bool HeuristicSubtaskOperationT::onSubtaskDone(std::unique_ptr<adaptive_scale::SubtaskT> subtask)
{
    // The shared state has to read the subtask before the next line gives it away.
    m_pCommonData->onSubtaskResult(*subtask);
    m_pResult = makeEntity(std::move(subtask));
    return true;
}

} // namespace tgrx_core::multi_adaptive_scale
