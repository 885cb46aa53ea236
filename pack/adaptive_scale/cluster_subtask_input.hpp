#pragma once
// Cluster subtask inputs: the value with which one subtask packs the stages
// of one texel-density cluster: a pre-scale (MAX_SCALE), a margin
// (FIXED_SCALE_MAX_MARGIN) or nothing (FIXED_SCALE). The scale searches only
// compare, combine and clamp inputs through ClusterSubtaskInputT, so one
// search loop serves every scale mode.
//
// Inputs are plain values owned by subtasks and policies on the pack
// manager's thread.

#include <boost/container/small_vector.hpp>

#include <cstddef>
#include <variant>

namespace tgrx_core
{

class PackTaskT;
struct BasePackConditionsT;

namespace adaptive_scale
{

class VoidClusterSubtaskInputT;
class PreScaleClusterSubtaskInputT;
class FixedScaleClusterSubtaskInputT;
class MaxMarginClusterSubtaskInputT;

// Exactly one kind of input; a new holder holds the void kind.
using ClusterSubtaskInputVarT = std::variant<VoidClusterSubtaskInputT, PreScaleClusterSubtaskInputT,
                                             FixedScaleClusterSubtaskInputT, MaxMarginClusterSubtaskInputT>;

class ClusterSubtaskInputT
{
public:
    virtual ~ClusterSubtaskInputT() = default;

    // Writes the input into a work item's base conditions.
    virtual void applyTo(BasePackConditionsT& conditions) const = 0;

    virtual bool operator==(ClusterSubtaskInputT const& other) const = 0;
    virtual bool operator<(ClusterSubtaskInputT const& other) const = 0;
    virtual bool operator<=(ClusterSubtaskInputT const& other) const = 0;
    virtual bool operator>(ClusterSubtaskInputT const& other) const = 0;
    virtual bool operator>=(ClusterSubtaskInputT const& other) const = 0;

    virtual ClusterSubtaskInputT& operator+=(ClusterSubtaskInputT const& other) = 0;
    virtual ClusterSubtaskInputT& operator-=(ClusterSubtaskInputT const& other) = 0;
    virtual ClusterSubtaskInputT& operator*=(ClusterSubtaskInputT const& other) = 0;
    virtual ClusterSubtaskInputT& operator+=(double d) = 0;
    virtual ClusterSubtaskInputT& operator-=(double d) = 0;
    virtual ClusterSubtaskInputT& operator*=(double d) = 0;
    virtual ClusterSubtaskInputT& operator/=(double d) = 0;

    // lo when the input lies below lo, else hi when it lies above hi.
    virtual void clamp(ClusterSubtaskInputT const& lo, ClusterSubtaskInputT const& hi) = 0;

    // The held input; std::logic_error "Void cluster subtask input accessed"
    // for the void kind.
    static ClusterSubtaskInputT& getBase(ClusterSubtaskInputVarT& holder);
    static ClusterSubtaskInputT const& getBase(ClusterSubtaskInputVarT const& holder);

protected:
    ClusterSubtaskInputT() = default;
    ClusterSubtaskInputT(ClusterSubtaskInputT const&) = default;
    ClusterSubtaskInputT& operator=(ClusterSubtaskInputT const&) = default;
};

// No input: every operation throws std::logic_error "Invalid function
// called".
class VoidClusterSubtaskInputT final : public ClusterSubtaskInputT
{
public:
    void applyTo(BasePackConditionsT& conditions) const override;
    bool operator==(ClusterSubtaskInputT const& other) const override;
    bool operator<(ClusterSubtaskInputT const& other) const override;
    bool operator<=(ClusterSubtaskInputT const& other) const override;
    bool operator>(ClusterSubtaskInputT const& other) const override;
    bool operator>=(ClusterSubtaskInputT const& other) const override;
    VoidClusterSubtaskInputT& operator+=(ClusterSubtaskInputT const& other) override;
    VoidClusterSubtaskInputT& operator-=(ClusterSubtaskInputT const& other) override;
    VoidClusterSubtaskInputT& operator*=(ClusterSubtaskInputT const& other) override;
    VoidClusterSubtaskInputT& operator+=(double d) override;
    VoidClusterSubtaskInputT& operator-=(double d) override;
    VoidClusterSubtaskInputT& operator*=(double d) override;
    VoidClusterSubtaskInputT& operator/=(double d) override;
    void clamp(ClusterSubtaskInputT const& lo, ClusterSubtaskInputT const& hi) override;
};

// One double on which every operation works. An operation with another input
// of another kind throws std::bad_cast and changes nothing.
template <typename KindT> class SingleValueSubtaskInputT : public ClusterSubtaskInputT
{
public:
    explicit SingleValueSubtaskInputT(double value = 0.0) : m_Value(value) {}

    double getValue() const { return m_Value; }
    void setValue(double value) { m_Value = value; }

    // Comparisons are false when either value is NaN.
    bool operator==(ClusterSubtaskInputT const& other) const override
    {
        return m_Value == cast(other).m_Value;
    }
    bool operator<(ClusterSubtaskInputT const& other) const override { return m_Value < cast(other).m_Value; }
    bool operator<=(ClusterSubtaskInputT const& other) const override
    {
        return m_Value <= cast(other).m_Value;
    }
    bool operator>(ClusterSubtaskInputT const& other) const override { return m_Value > cast(other).m_Value; }
    bool operator>=(ClusterSubtaskInputT const& other) const override
    {
        return m_Value >= cast(other).m_Value;
    }

    SingleValueSubtaskInputT& operator+=(ClusterSubtaskInputT const& other) override
    {
        m_Value += cast(other).m_Value;
        return *this;
    }
    SingleValueSubtaskInputT& operator-=(ClusterSubtaskInputT const& other) override
    {
        m_Value -= cast(other).m_Value;
        return *this;
    }
    SingleValueSubtaskInputT& operator*=(ClusterSubtaskInputT const& other) override
    {
        m_Value *= cast(other).m_Value;
        return *this;
    }
    SingleValueSubtaskInputT& operator+=(double d) override
    {
        m_Value += d;
        return *this;
    }
    SingleValueSubtaskInputT& operator-=(double d) override
    {
        m_Value -= d;
        return *this;
    }
    SingleValueSubtaskInputT& operator*=(double d) override
    {
        m_Value *= d;
        return *this;
    }
    SingleValueSubtaskInputT& operator/=(double d) override
    {
        m_Value /= d;
        return *this;
    }

    void clamp(ClusterSubtaskInputT const& lo, ClusterSubtaskInputT const& hi) override
    {
        double const low = cast(lo).m_Value;
        double const high = cast(hi).m_Value;
        if (low > m_Value)
            m_Value = low;
        else if (high < m_Value)
            m_Value = high;
    }

private:
    static SingleValueSubtaskInputT const& cast(ClusterSubtaskInputT const& other)
    {
        return dynamic_cast<SingleValueSubtaskInputT const&>(other);
    }

    double m_Value;
};

// A common pre-scale of the islands: scaleX = scaleY = value.
class PreScaleClusterSubtaskInputT final : public SingleValueSubtaskInputT<PreScaleClusterSubtaskInputT>
{
public:
    using SingleValueSubtaskInputT::SingleValueSubtaskInputT;
    void applyTo(BasePackConditionsT& conditions) const override;
};

// A margin, UV units: margin = value.
class MaxMarginClusterSubtaskInputT final : public SingleValueSubtaskInputT<MaxMarginClusterSubtaskInputT>
{
public:
    using SingleValueSubtaskInputT::SingleValueSubtaskInputT;
    void applyTo(BasePackConditionsT& conditions) const override;
};

// Nothing to search: equal to any input, unchanged by arithmetic and clamp.
class FixedScaleClusterSubtaskInputT final : public ClusterSubtaskInputT
{
public:
    void applyTo(BasePackConditionsT&) const override {}
    bool operator==(ClusterSubtaskInputT const&) const override { return true; }
    bool operator<(ClusterSubtaskInputT const&) const override { return false; }
    bool operator<=(ClusterSubtaskInputT const&) const override { return true; }
    bool operator>(ClusterSubtaskInputT const&) const override { return false; }
    bool operator>=(ClusterSubtaskInputT const&) const override { return true; }
    FixedScaleClusterSubtaskInputT& operator+=(ClusterSubtaskInputT const&) override { return *this; }
    FixedScaleClusterSubtaskInputT& operator-=(ClusterSubtaskInputT const&) override { return *this; }
    FixedScaleClusterSubtaskInputT& operator*=(ClusterSubtaskInputT const&) override { return *this; }
    FixedScaleClusterSubtaskInputT& operator+=(double) override { return *this; }
    FixedScaleClusterSubtaskInputT& operator-=(double) override { return *this; }
    FixedScaleClusterSubtaskInputT& operator*=(double) override { return *this; }
    FixedScaleClusterSubtaskInputT& operator/=(double) override { return *this; }
    void clamp(ClusterSubtaskInputT const&, ClusterSubtaskInputT const&) override {}
};

// The inputs of one subtask, one per texel-density cluster of the task,
// indexed by the cluster's position in the task.
struct ClusterSubtaskInputsT
{
    // Most tasks have few clusters: they stay inline.
    using InputsT = boost::container::small_vector<ClusterSubtaskInputVarT, 10>;

    // One void input per cluster of the task.
    explicit ClusterSubtaskInputsT(PackTaskT& task);

    std::size_t size() const { return m_Inputs.size(); }
    ClusterSubtaskInputVarT& operator[](std::size_t index) { return m_Inputs[index]; }
    ClusterSubtaskInputVarT const& operator[](std::size_t index) const { return m_Inputs[index]; }
    // The held input of the cluster ("Void cluster subtask input accessed"
    // for a void one).
    ClusterSubtaskInputT& base(std::size_t index) { return ClusterSubtaskInputT::getBase(m_Inputs[index]); }
    ClusterSubtaskInputT const& base(std::size_t index) const
    {
        return ClusterSubtaskInputT::getBase(m_Inputs[index]);
    }

    PackTaskT* m_pTask;
    InputsT m_Inputs;
};

// Every entry of a lies above (below; at or below; equal to) the same
// cluster's entry of b; both hold inputs for the same clusters (allEqual is
// false when the counts differ).
bool allAbove(ClusterSubtaskInputsT const& a, ClusterSubtaskInputsT const& b);
bool allBelow(ClusterSubtaskInputsT const& a, ClusterSubtaskInputsT const& b);
bool allAtOrBelow(ClusterSubtaskInputsT const& a, ClusterSubtaskInputsT const& b);
bool allEqual(ClusterSubtaskInputsT const& a, ClusterSubtaskInputsT const& b);

} // namespace adaptive_scale
} // namespace tgrx_core
