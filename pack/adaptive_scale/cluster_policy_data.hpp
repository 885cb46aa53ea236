#pragma once
// Cluster policy data: the rules of a scale search for one texel-density
// cluster, by its scale mode: the kind of input searched, where the search
// starts, its largest and smallest inputs, how the results of the cluster's
// stages combine into one code, when a subtask succeeded, how it scores,
// when the interval between the best success and the smallest failure is
// narrow enough, and when to give up. The search policies ask every
// cluster's data and never look at scale modes themselves.
//
// The data lives in its cluster (TexelDensityClusterT::setPolicyData) and is
// used on the pack manager's thread; the constructors that estimate the
// bounds run on the task's thread.

#include "foundation/ret_code.hpp"
#include "pack/adaptive_scale/cluster_subtask_input.hpp"
#include "pack/adaptive_scale/search_bounds.hpp"
#include "pack/texel_density_cluster.hpp"

#include <any>
#include <cmath>
#include <memory>

namespace tgrx_core
{

class PackResultT;

namespace adaptive_scale
{

class SubtaskT;

// The combined code of a cluster's stages in a subtask; final: no later
// stage result can change it.
struct ClusterRetCodeT
{
    TGRX_RETCODE m_Code = NOT_SET;
    bool m_Final = false;

    bool operator==(ClusterRetCodeT const&) const = default;
};

// Primary scores closer than this count as equal; the secondary decides.
inline constexpr double kScoreTolerance = 1e-5;

// A subtask's score: compared by primary, by secondary when the primaries
// lie within kScoreTolerance.
struct SubtaskScoreT
{
    double m_Primary = 0.0;
    double m_Secondary = 0.0;

    bool operator==(SubtaskScoreT const&) const = default;

    // Not transitive (the tolerance can order three scores in a cycle): fine
    // for comparing two, never a sort's comparison.
    bool isBetterThan(SubtaskScoreT const& other) const
    {
        if (std::abs(m_Primary - other.m_Primary) > kScoreTolerance)
            return m_Primary > other.m_Primary;
        return m_Secondary > other.m_Secondary;
    }
};

class ClusterPolicyDataT : public ClusterPolicyDataBaseT
{
public:
    explicit ClusterPolicyDataT(TexelDensityClusterT const& cluster) : m_pCluster(&cluster) {}

    // lower: the cluster's input in the best successful subtask; upper: in
    // the smallest failure; null when there is none.
    virtual bool isConverged(ClusterSubtaskInputT const* lower, ClusterSubtaskInputT const* upper) const = 0;
    virtual ClusterSubtaskInputVarT startInput() const = 0;
    virtual ClusterSubtaskInputVarT maxInput() const = 0;
    virtual ClusterSubtaskInputVarT minInput() const = 0;
    // Throws PackResultExceptionT with a NO_SPACE result listing the
    // cluster's islands as not packed when the input is too small to go on.
    virtual void checkInput(ClusterSubtaskInputT const& input) const = 0;
    // Heuristic hooks; std::logic_error "Invalid function called" unless a
    // heuristic variant overrides them.
    virtual void updateStep(SubtaskT const& subtask);
    virtual std::any perturb(ClusterSubtaskInputsT& inputs);
    virtual void onHeuristicResult(SubtaskT const& subtask);
    virtual SubtaskScoreT evaluate(SubtaskT const& subtask) const = 0;
    virtual ClusterRetCodeT retCode(SubtaskT const& subtask) const = 0;
    virtual bool succeeded(SubtaskT const& subtask) const = 0;

    // What a complete subtask tells of the largest input that succeeds:
    // NaN when this kind of search reads nothing from it. failed: from a
    // failure, which placed part of the islands; else from a success, whose
    // layouts used usedArea of the room a failure showed to be fullArea.
    virtual double estimateLimit(SubtaskT const&, bool /*failed*/, double /*fullArea*/) const
    {
        return std::nan("");
    }
    // The input as one number, for estimates; NaN when this kind of search
    // makes none.
    virtual double estimateValue(ClusterSubtaskInputT const&) const { return std::nan(""); }
    // Moves the next input of a search that knows its bounds (null when not)
    // towards an estimate of the largest input that succeeds; the default
    // leaves it where the plain search put it.
    virtual void steerInput(ClusterSubtaskInputT& /*next*/, ClusterSubtaskInputT const* /*lower*/,
                            ClusterSubtaskInputT const* /*upper*/, double /*estimate*/) const
    {
    }
    // Convergence of a search that steered its inputs: by default the same
    // as isConverged.
    virtual bool isSteeredConverged(ClusterSubtaskInputT const* lower, ClusterSubtaskInputT const* upper) const
    {
        return isConverged(lower, upper);
    }
    // The summed used area (the layouts' extents) of the cluster's stages
    // that have data in the subtask.
    double usedArea(SubtaskT const& subtask) const;

    TexelDensityClusterT const& getCluster() const { return *m_pCluster; }

protected:
    // The placed island area of the cluster's stages that have data in the
    // subtask.
    double packedArea(SubtaskT const& subtask) const;

private:
    // An area of the results of the cluster's stages that have data in the
    // subtask, summed.
    double summedOverResults(SubtaskT const& subtask, double (PackResultT::*area)() const) const;

    TexelDensityClusterT const* m_pCluster;
};

// Any NO_SPACE stage ends the cluster's attempt; success means every stage
// ended with SUCCESS.
class FailOnNoSpaceClusterPolicyDataT : public ClusterPolicyDataT
{
public:
    using ClusterPolicyDataT::ClusterPolicyDataT;

    ClusterRetCodeT retCode(SubtaskT const& subtask) const override;
    bool succeeded(SubtaskT const& subtask) const override;
};

// Throws PackResultExceptionT with a NO_SPACE result listing the cluster's
// islands as not packed when value is below minimum (or NaN).
void giveUpBelowMinimum(TexelDensityClusterT const& cluster, double value, double minimum);

// A search of one value per cluster (InputT: its input kind) from a start
// value, with a largest sensible value; it gives up below its smallest.
template <typename InputT> class SingleValueClusterPolicyDataT : public FailOnNoSpaceClusterPolicyDataT
{
public:
    using ValueInputT = InputT;

    SingleValueClusterPolicyDataT(TexelDensityClusterT const& cluster, double startValue, double maxValue,
                                  double minValue = kMinSearchInput)
        : FailOnNoSpaceClusterPolicyDataT(cluster), m_StartValue(startValue), m_MaxValue(maxValue),
          m_MinValue(minValue)
    {
    }
    SingleValueClusterPolicyDataT(TexelDensityClusterT const& cluster, SearchBoundsT const& bounds)
        : SingleValueClusterPolicyDataT(cluster, bounds.m_Start, bounds.m_Max, bounds.m_Min)
    {
    }

    ClusterSubtaskInputVarT startInput() const override { return InputT(m_StartValue); }
    ClusterSubtaskInputVarT maxInput() const override { return InputT(m_MaxValue); }
    ClusterSubtaskInputVarT minInput() const override { return InputT(m_MinValue); }
    // std::bad_cast for an input of another kind.
    void checkInput(ClusterSubtaskInputT const& input) const override
    {
        giveUpBelowMinimum(getCluster(), dynamic_cast<InputT const&>(input).getValue(), m_MinValue);
    }

    double getStartValue() const { return m_StartValue; }
    double getMaxValue() const { return m_MaxValue; }
    double getMinValue() const { return m_MinValue; }

protected:
    // The values of both bounds; false when either is missing. std::bad_cast
    // for inputs of another kind.
    static bool boundValues(ClusterSubtaskInputT const* lower, ClusterSubtaskInputT const* upper, double& low,
                            double& high)
    {
        if (lower == nullptr || upper == nullptr)
            return false;
        low = dynamic_cast<InputT const&>(*lower).getValue();
        high = dynamic_cast<InputT const&>(*upper).getValue();
        return true;
    }

private:
    double m_StartValue = -1.0;
    double m_MaxValue = -1.0;
    double m_MinValue;
};

// MAX_SCALE: searches the largest common pre-scale.
class PreScaleClusterPolicyDataT : public SingleValueClusterPolicyDataT<PreScaleClusterSubtaskInputT>
{
public:
    // Estimates the start and largest pre-scale from the cluster's islands
    // and targets.
    explicit PreScaleClusterPolicyDataT(TexelDensityClusterT const& cluster);
    // Known bounds (a heuristic variant copies them).
    PreScaleClusterPolicyDataT(TexelDensityClusterT const& cluster, double startValue, double maxValue,
                               double minValue = kMinSearchInput);

    // (failed^2 - best^2) x the cluster's island area < 0.01: the failed
    // pre-scale would add less than that much island area.
    bool isConverged(ClusterSubtaskInputT const* lower, ClusterSubtaskInputT const* upper) const override;
    // (packed area, 0).
    SubtaskScoreT evaluate(SubtaskT const& subtask) const override;

    double estimateValue(ClusterSubtaskInputT const& input) const override
    {
        return dynamic_cast<PreScaleClusterSubtaskInputT const&>(input).getValue();
    }
    // Within half the converged span: the steered steps end there.
    bool isSteeredConverged(ClusterSubtaskInputT const* lower, ClusterSubtaskInputT const* upper) const override;
    // Gives up at once, whatever the input, when the islands' margins alone
    // need more room than the targets hold (SearchBoundsT::m_Hopeless).
    void checkInput(ClusterSubtaskInputT const& input) const override;
    // A failure: the pre-scale at which the islands' area shrinks to what
    // the failure placed; a success: the pre-scale at which its used area
    // grows to fullArea. The islands placed first are the largest, so both
    // come out a little low.
    double estimateLimit(SubtaskT const& subtask, bool failed, double fullArea) const override;
    // Inside the bounds, the estimate is tried where either outcome, or at
    // least the likely one, makes the search converge (always cutting a
    // tenth of the interval); below a failure alone, the estimate (no lower
    // than the plain search's step).
    void steerInput(ClusterSubtaskInputT& next, ClusterSubtaskInputT const* lower,
                    ClusterSubtaskInputT const* upper, double estimate) const override;
    // The smallest pre-scale whose success converges with a failure at
    // upper, and the largest whose failure converges with a success at
    // lower, with the given part of the converged span.
    double lowestConvergingBelow(double upper, double part = 1.0) const;
    double highestConvergingAbove(double lower, double part = 1.0) const;

private:
    PreScaleClusterPolicyDataT(TexelDensityClusterT const& cluster, SearchBoundsT const& bounds);

    // Whether the bounds lie within the given part of the converged span.
    bool convergedWithin(ClusterSubtaskInputT const* lower, ClusterSubtaskInputT const* upper,
                         double part) const;

    bool m_Hopeless = false;
};

// FIXED_SCALE_MAX_MARGIN: searches the largest margin, UV units.
class MaxMarginClusterPolicyDataT : public SingleValueClusterPolicyDataT<MaxMarginClusterSubtaskInputT>
{
public:
    explicit MaxMarginClusterPolicyDataT(TexelDensityClusterT const& cluster);
    MaxMarginClusterPolicyDataT(TexelDensityClusterT const& cluster, double startValue, double maxValue,
                                double minValue = kMinSearchInput);

    // 2 x (failed - best) / the cluster's perimeter < 0.01.
    bool isConverged(ClusterSubtaskInputT const* lower, ClusterSubtaskInputT const* upper) const override;
    // (packed area, the margin band: packed perimeter x margin / 2);
    // std::bad_variant_access when the subtask's input for the cluster is
    // not a margin.
    SubtaskScoreT evaluate(SubtaskT const& subtask) const override;
};

// FIXED_SCALE: nothing to search; every complete subtask is a success.
class FixedScaleClusterPolicyDataT : public ClusterPolicyDataT
{
public:
    using ClusterPolicyDataT::ClusterPolicyDataT;

    // A success exists.
    bool isConverged(ClusterSubtaskInputT const* lower, ClusterSubtaskInputT const* upper) const override;
    ClusterSubtaskInputVarT startInput() const override;
    ClusterSubtaskInputVarT maxInput() const override;
    ClusterSubtaskInputVarT minInput() const override;
    void checkInput(ClusterSubtaskInputT const&) const override {}
    // Nothing to perturb: an empty value.
    std::any perturb(ClusterSubtaskInputsT& inputs) override;
    void onHeuristicResult(SubtaskT const&) override {}
    // (packed area, the target area the packing left free).
    SubtaskScoreT evaluate(SubtaskT const& subtask) const override;
    // Every stage's code merged, NO_SPACE too; never final.
    ClusterRetCodeT retCode(SubtaskT const& subtask) const override;
    bool succeeded(SubtaskT const&) const override { return true; }
};

// The policy data of the cluster's scale mode; null for a mode without one.
std::unique_ptr<ClusterPolicyDataT> createClusterPolicyData(TexelDensityClusterT const& cluster);
// The scale-search data the cluster holds; std::logic_error "Cluster without
// scale search data" when it holds none.
ClusterPolicyDataT& clusterPolicyData(TexelDensityClusterT const& cluster);

} // namespace adaptive_scale
} // namespace tgrx_core
