/*
 * Moves search inputs into pack conditions and compares whole sets of them, one entry per cluster.
 * Pre-scale and margin inputs write their value into a work item's conditions, while every
 * operation of the void kind throws. A set starts with void entries, so each has to be assigned a
 * real kind before the comparisons reach it through getBase.
 */
#include "pack/adaptive_scale/cluster_subtask_input.hpp"

#include "pack/pack_task.hpp"
#include "pack/work_item.hpp"

#include <stdexcept>

namespace tgrx_core::adaptive_scale
{

namespace
{

// Being noreturn, it lets the void operators that return a bool or a reference end without a
// return statement.
[[noreturn]] void throwInvalidFunction()
{
    throw std::logic_error("Invalid function called");
}

// One body for both getBase overloads: HolderT and BaseT carry the const, so a const holder yields
// only a const input.
template <typename HolderT, typename BaseT> BaseT& heldInput(HolderT& holder)
{
    // Index 0 is the void kind because it is the variant's first alternative; reordering the
    // alternatives would break this test.
    if (holder.index() == 0)
        throw std::logic_error("Void cluster subtask input accessed");
    // The explicit return type is needed: std::visit requires the same result type for every
    // alternative.
    return std::visit([](auto& input) -> BaseT& { return input; }, holder);
}

} // namespace

ClusterSubtaskInputT& ClusterSubtaskInputT::getBase(ClusterSubtaskInputVarT& holder)
{
    return heldInput<ClusterSubtaskInputVarT, ClusterSubtaskInputT>(holder);
}

ClusterSubtaskInputT const& ClusterSubtaskInputT::getBase(ClusterSubtaskInputVarT const& holder)
{
    return heldInput<ClusterSubtaskInputVarT const, ClusterSubtaskInputT const>(holder);
}

void VoidClusterSubtaskInputT::applyTo(BasePackConditionsT&) const
{
    throwInvalidFunction();
}

bool VoidClusterSubtaskInputT::operator==(ClusterSubtaskInputT const&) const
{
    throwInvalidFunction();
}

bool VoidClusterSubtaskInputT::operator<(ClusterSubtaskInputT const&) const
{
    throwInvalidFunction();
}

bool VoidClusterSubtaskInputT::operator<=(ClusterSubtaskInputT const&) const
{
    throwInvalidFunction();
}

bool VoidClusterSubtaskInputT::operator>(ClusterSubtaskInputT const&) const
{
    throwInvalidFunction();
}

bool VoidClusterSubtaskInputT::operator>=(ClusterSubtaskInputT const&) const
{
    throwInvalidFunction();
}

VoidClusterSubtaskInputT& VoidClusterSubtaskInputT::operator+=(ClusterSubtaskInputT const&)
{
    throwInvalidFunction();
}

VoidClusterSubtaskInputT& VoidClusterSubtaskInputT::operator-=(ClusterSubtaskInputT const&)
{
    throwInvalidFunction();
}

VoidClusterSubtaskInputT& VoidClusterSubtaskInputT::operator*=(ClusterSubtaskInputT const&)
{
    throwInvalidFunction();
}

VoidClusterSubtaskInputT& VoidClusterSubtaskInputT::operator+=(double)
{
    throwInvalidFunction();
}

VoidClusterSubtaskInputT& VoidClusterSubtaskInputT::operator-=(double)
{
    throwInvalidFunction();
}

VoidClusterSubtaskInputT& VoidClusterSubtaskInputT::operator*=(double)
{
    throwInvalidFunction();
}

VoidClusterSubtaskInputT& VoidClusterSubtaskInputT::operator/=(double)
{
    throwInvalidFunction();
}

void VoidClusterSubtaskInputT::clamp(ClusterSubtaskInputT const&, ClusterSubtaskInputT const&)
{
    throwInvalidFunction();
}

// Sets both axes to the same value and leaves the margin as it was.
void PreScaleClusterSubtaskInputT::applyTo(BasePackConditionsT& conditions) const
{
    conditions.m_ScaleX = getValue();
    conditions.m_ScaleY = getValue();
}

void MaxMarginClusterSubtaskInputT::applyTo(BasePackConditionsT& conditions) const
{
    conditions.m_Margin = getValue();
}

ClusterSubtaskInputsT::ClusterSubtaskInputsT(PackTaskT& task)
    : m_pTask(&task), m_Inputs(task.getClusters().size())
{
}

namespace
{

// Stops at the first entry that fails, so a void entry or a mismatched kind behind it does not
// throw. An empty a gives true, and b must have at least as many entries as a.
template <typename PredicateT>
bool everyEntry(ClusterSubtaskInputsT const& a, ClusterSubtaskInputsT const& b, PredicateT holds)
{
    for (std::size_t i = 0; i < a.size(); ++i)
    {
        if (!holds(a.base(i), b.base(i)))
            return false;
    }
    return true;
}

} // namespace

// Not the opposite of allBelow: pre-scales 0.5 and 0.8 against 0.6 and 0.7 make both false. A
// fixed-scale entry in a also makes both false, as it is neither above nor below anything.
bool allAbove(ClusterSubtaskInputsT const& a, ClusterSubtaskInputsT const& b)
{
    return everyEntry(a, b,
                      [](ClusterSubtaskInputT const& x, ClusterSubtaskInputT const& y) { return x > y; });
}

bool allBelow(ClusterSubtaskInputsT const& a, ClusterSubtaskInputsT const& b)
{
    return everyEntry(a, b,
                      [](ClusterSubtaskInputT const& x, ClusterSubtaskInputT const& y) { return x < y; });
}

// Fixed-scale entries pass here, so they leave the decision to the other clusters.
bool allAtOrBelow(ClusterSubtaskInputsT const& a, ClusterSubtaskInputsT const& b)
{
    return everyEntry(a, b,
                      [](ClusterSubtaskInputT const& x, ClusterSubtaskInputT const& y) { return x <= y; });
}

bool allEqual(ClusterSubtaskInputsT const& a, ClusterSubtaskInputsT const& b)
{
    // The sizes are compared first, which keeps everyEntry from reading past the end of a shorter
    // b.
    return a.size() == b.size() &&
           everyEntry(a, b,
                      [](ClusterSubtaskInputT const& x, ClusterSubtaskInputT const& y) { return x == y; });
}

} // namespace tgrx_core::adaptive_scale
