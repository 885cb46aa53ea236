/*
 * Gives the scale search its rules for each cluster: when the gap between the best success (lower)
 * and the nearest failure (upper) is small enough to stop, how a subtask scores, and which code
 * its stages add up to. The pre-scale rules can also estimate the limit from a finished subtask
 * and steer the next input towards it. Results are read from the subtask stage by stage, and a
 * stage without data adds nothing to the sums. createClusterPolicyData picks the rules by scale
 * mode, and clusterPolicyData gets them back from the cluster.
 */
#include "pack/adaptive_scale/cluster_policy_data.hpp"

#include "pack/adaptive_scale/policy.hpp"
#include "pack/adaptive_scale/subtask.hpp"
#include "pack/pack_result.hpp"
#include "pack/stage.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <variant>

namespace tgrx_core::adaptive_scale
{

namespace
{

// The scaled island area (pre-scale) or the margin band relative to the
// perimeter (margin) below which a failed input is close enough to the best.
constexpr double kConvergedSpan = 0.01;

// Shared body of the base class hooks below: calling one that the concrete class has not
// overridden is a logic error, not a silent no-op.
[[noreturn]] void throwInvalidFunction()
{
    throw std::logic_error("Invalid function called");
}

// The stage's final result in the subtask, or null when the stage has no data.
PackResultT const* stageResult(SubtaskT const& subtask, StageT const& stage)
{
    SubtaskStageDataT const* data = subtask.findStageData(stage);
    return data != nullptr ? &data->getResult() : nullptr;
}

// A result without an island set counts as perimeter 0.
double placedPerimeter(PackResultT const& result)
{
    return result.getIslands() ? result.getIslands()->getPerimeter() : 0.0;
}

// The merged codes of the cluster's stages once every stage has a result;
// with stopAtNoSpace the first NO_SPACE decides at once.
ClusterRetCodeT mergedStageCodes(SubtaskT const& subtask, TexelDensityClusterT const& cluster,
                                 bool stopAtNoSpace)
{
    TGRX_RETCODE code = NOT_SET;
    // A missing result does not end the loop, since a later stage may still hold NO_SPACE. With
    // stages {NOT_SET, NO_SPACE} the outcome is {NO_SPACE, true} when stopAtNoSpace is set, and
    // {NOT_SET, false} otherwise.
    bool complete = true;
    for (StageT const* stage : cluster.getStages())
    {
        PackResultT const* result = stageResult(subtask, *stage);
        TGRX_RETCODE const stageCode = result != nullptr ? result->getRetCode() : NOT_SET;
        if (stageCode == NOT_SET)
            complete = false;
        else if (stopAtNoSpace && stageCode == NO_SPACE)
            return {NO_SPACE, true};
        else
            appendRetCode(code, stageCode);
    }
    // A cluster without stages stays NOT_SET and so never counts as succeeded.
    if (!complete || cluster.getStages().empty())
        return {NOT_SET, false};
    return {code, false};
}

// The part of the converged span a steered search ends in: steps of the
// whole span would leave the best success anywhere in it, on average lower
// than the plain bisection, which closes in from both sides.
constexpr double kSteeredSpan = 0.5;

} // namespace

// ---- ClusterPolicyDataT ------------------------------------------------------

void ClusterPolicyDataT::updateStep(SubtaskT const&)
{
    throwInvalidFunction();
}

std::any ClusterPolicyDataT::perturb(ClusterSubtaskInputsT&)
{
    throwInvalidFunction();
}

void ClusterPolicyDataT::onHeuristicResult(SubtaskT const&)
{
    throwInvalidFunction();
}

// The member pointer selects which area getter is summed. While some stages have no data yet, the
// sum covers only the others.
double ClusterPolicyDataT::summedOverResults(SubtaskT const& subtask, double (PackResultT::*area)() const) const
{
    double sum = 0.0;
    for (StageT const* stage : m_pCluster->getStages())
    {
        if (PackResultT const* result = stageResult(subtask, *stage))
            sum += (result->*area)();
    }
    return sum;
}

double ClusterPolicyDataT::packedArea(SubtaskT const& subtask) const
{
    return summedOverResults(subtask, &PackResultT::getPlacedArea);
}

double ClusterPolicyDataT::usedArea(SubtaskT const& subtask) const
{
    return summedOverResults(subtask, &PackResultT::getUsedArea);
}

// ---- FailOnNoSpaceClusterPolicyDataT -----------------------------------------

ClusterRetCodeT FailOnNoSpaceClusterPolicyDataT::retCode(SubtaskT const& subtask) const
{
    return mergedStageCodes(subtask, getCluster(), true);
}

bool FailOnNoSpaceClusterPolicyDataT::succeeded(SubtaskT const& subtask) const
{
    // SUCCESS can only come out once every stage has a result, because an incomplete cluster
    // yields NOT_SET.
    return retCode(subtask).m_Code == SUCCESS;
}

// Ends the attempt by exception when value is below minimum, reporting all input islands of the
// cluster as not packed. A value equal to the minimum passes; NaN does not.
void giveUpBelowMinimum(TexelDensityClusterT const& cluster, double value, double minimum)
{
    if (value >= minimum)
        return;
    PackResultT result(NO_SPACE);
    result.setNonPackedIslands(cluster.getInputIslands());
    throw PackResultExceptionT(std::move(result));
}

// ---- PreScaleClusterPolicyDataT ----------------------------------------------

PreScaleClusterPolicyDataT::PreScaleClusterPolicyDataT(TexelDensityClusterT const& cluster)
    : PreScaleClusterPolicyDataT(cluster, preScaleSearchBounds(cluster))
{
}

PreScaleClusterPolicyDataT::PreScaleClusterPolicyDataT(TexelDensityClusterT const& cluster,
                                                       SearchBoundsT const& bounds)
    : SingleValueClusterPolicyDataT(cluster, bounds), m_Hopeless(bounds.m_Hopeless)
{
}

void PreScaleClusterPolicyDataT::checkInput(ClusterSubtaskInputT const& input) const
{
    // Minus infinity lies below any minimum, so this call always throws: a hopeless cluster is
    // given up here whatever the input holds.
    if (m_Hopeless)
        giveUpBelowMinimum(getCluster(), -std::numeric_limits<double>::infinity(), 0.0);
    SingleValueClusterPolicyDataT::checkInput(input);
}

PreScaleClusterPolicyDataT::PreScaleClusterPolicyDataT(TexelDensityClusterT const& cluster, double startValue,
                                                       double maxValue, double minValue)
    : SingleValueClusterPolicyDataT(cluster, startValue, maxValue, minValue)
{
}

bool PreScaleClusterPolicyDataT::isConverged(ClusterSubtaskInputT const* lower,
                                             ClusterSubtaskInputT const* upper) const
{
    return convergedWithin(lower, upper, 1.0);
}

bool PreScaleClusterPolicyDataT::isSteeredConverged(ClusterSubtaskInputT const* lower,
                                                    ClusterSubtaskInputT const* upper) const
{
    return convergedWithin(lower, upper, kSteeredSpan);
}

// Compares the island area at the two scales, which grows with the square of the scale. With area
// 0.5, low 1.0 and high 1.005 the difference is about 0.00501: below the whole span of 0.01, so
// the plain search stops, but not below the steered half of 0.005.
bool PreScaleClusterPolicyDataT::convergedWithin(ClusterSubtaskInputT const* lower,
                                                 ClusterSubtaskInputT const* upper, double part) const
{
    double low = 0.0;
    double high = 0.0;
    if (!boundValues(lower, upper, low, high))
        return false;
    return (high * high - low * low) * getCluster().getArea() < part * kConvergedSpan;
}

SubtaskScoreT PreScaleClusterPolicyDataT::evaluate(SubtaskT const& subtask) const
{
    return {packedArea(subtask), 0.0};
}

// Estimates the largest scale that would still fit, from one finished subtask. Area grows with the
// square of the scale, hence the square root of the area ratio. Example for a failure at scale 2:
// 0.48 placed and 0.0675 left out unscaled, which is 0.27 scaled, give 0.48 / 0.75 = 0.64 and an
// estimate of 2 * 0.8 = 1.6.
double PreScaleClusterPolicyDataT::estimateLimit(SubtaskT const& subtask, bool failed, double fullArea) const
{
    double const scale =
        std::get<PreScaleClusterSubtaskInputT>(subtask.getInputs()[getCluster().getIndex()]).getValue();
    // Stays NaN when nothing was placed or an area is not positive; steerInput ignores an estimate
    // that is not finite.
    double ratio = std::nan("");
    if (failed)
    {
        // Islands left out come back unscaled.
        double placed = 0.0;
        double left = 0.0;
        for (StageT const* stage : getCluster().getStages())
        {
            if (PackResultT const* result = stageResult(subtask, *stage))
            {
                placed += result->getPlacedArea();
                if (IslandSetHandleT const& out = result->getNonPackedIslands())
                    left += out->getArea() * scale * scale;
            }
            else
            {
                // A stage after the one that failed never ran.
                left += stage->getArea() * scale * scale;
            }
        }
        if (placed > 0.0)
            ratio = placed / (placed + left);
    }
    else
    {
        double const used = usedArea(subtask);
        // Never below 1, so a success cannot produce an estimate under the scale that just worked.
        if (used > 0.0 && fullArea > 0.0)
            ratio = std::max(1.0, fullArea / used);
    }
    return scale * std::sqrt(ratio);
}

// The convergence rule solved for the lower scale: a success above the returned value converges
// with a failure at upper. With upper 1, area 0.5 and part 0.5 it is sqrt(1 - 0.01), about 0.995.
// Without area any lower scale would do, hence 0.
double PreScaleClusterPolicyDataT::lowestConvergingBelow(double upper, double part) const
{
    double const area = getCluster().getArea();
    if (!(area > 0.0))
        return 0.0;
    return std::sqrt(std::max(0.0, upper * upper - part * kConvergedSpan / area));
}

// The same rule solved for the upper scale: a failure below the returned value converges with a
// success at lower. Without area there is no limit, hence infinity.
double PreScaleClusterPolicyDataT::highestConvergingAbove(double lower, double part) const
{
    double const area = getCluster().getArea();
    if (!(area > 0.0))
        return std::numeric_limits<double>::infinity();
    return std::sqrt(lower * lower + part * kConvergedSpan / area);
}

// Replaces the plain next value in place. Without a finite estimate or a known failure, next keeps
// the value it came with. All inputs must be pre-scale inputs, or the reference casts throw
// std::bad_cast.
void PreScaleClusterPolicyDataT::steerInput(ClusterSubtaskInputT& next, ClusterSubtaskInputT const* lower,
                                            ClusterSubtaskInputT const* upper, double estimate) const
{
    if (!std::isfinite(estimate) || upper == nullptr)
        return;
    auto& value = dynamic_cast<PreScaleClusterSubtaskInputT&>(next);
    double const high = dynamic_cast<PreScaleClusterSubtaskInputT const&>(*upper).getValue();
    if (lower == nullptr)
    {
        // Below a failure: no further than the plain step, and no closer
        // than where a success converges (a failure there still moves the
        // bound by that much).
        if (!(estimate < high))
            return;
        // The 0.999 cap keeps the next try at least 0.1 % below the failure even when the
        // convergence distance is tiny.
        double const nearest = std::min(lowestConvergingBelow(high, kSteeredSpan) + 1e-6 * high, high * 0.999);
        // Raised to the plain step if needed, because std::clamp requires its lower limit not to
        // exceed its upper one.
        double const closest = std::max(high / kSearchGrowth, nearest);
        // A quarter step below the estimate: a success there is likely, and
        // a failure just above it then ends the search.
        value.setValue(
            std::clamp(lowestConvergingBelow(estimate, 0.5 * kSteeredSpan), high / kSearchGrowth, closest));
        return;
    }
    double const low = dynamic_cast<PreScaleClusterSubtaskInputT const&>(*lower).getValue();
    double const span = high - low;
    if (!(span > 0.0))
        return;
    // Strictly inside, so that the outcome meets the strict convergence rule.
    double const nudge = 1e-6 * span;
    // At or above successConverges a success ends the search; at or below failureConverges a
    // failure does.
    double const successConverges = lowestConvergingBelow(high, kSteeredSpan) + nudge;
    double const failureConverges = highestConvergingAbove(low, kSteeredSpan) - nudge;
    // The estimates come out a little low: aim half a step above.
    double const aim = 0.5 * (estimate + std::min(high, highestConvergingAbove(estimate, kSteeredSpan)));
    double target = aim;
    // If the two ranges overlap, a target inside the overlap ends the search whatever the outcome.
    // Otherwise a target beyond either threshold is pulled back to it, which still ends the search
    // on the likely outcome and gains more on the other. With low 1, high 1.1 and area 0.5 the
    // thresholds are about 1.005 and 1.095, so an estimate of 1.05 gives an aim of 1.052 that
    // stays as it is.
    if (successConverges <= failureConverges)
        target = std::clamp(aim, successConverges, failureConverges);
    else if (aim < failureConverges)
        target = failureConverges;
    else if (aim > successConverges)
        target = successConverges;
    // Keeping a tenth of the gap from both ends makes each outcome shrink the bracket by at least
    // that much, even when the estimate is far off. This limit overrides the thresholds above.
    value.setValue(std::clamp(target, low + 0.1 * span, high - 0.1 * span));
}

// ---- MaxMarginClusterPolicyDataT ---------------------------------------------

MaxMarginClusterPolicyDataT::MaxMarginClusterPolicyDataT(TexelDensityClusterT const& cluster)
    : SingleValueClusterPolicyDataT(cluster, marginSearchBounds(cluster))
{
}

MaxMarginClusterPolicyDataT::MaxMarginClusterPolicyDataT(TexelDensityClusterT const& cluster,
                                                         double startValue, double maxValue, double minValue)
    : SingleValueClusterPolicyDataT(cluster, startValue, maxValue, minValue)
{
}

bool MaxMarginClusterPolicyDataT::isConverged(ClusterSubtaskInputT const* lower,
                                              ClusterSubtaskInputT const* upper) const
{
    double low = 0.0;
    double high = 0.0;
    if (!boundValues(lower, upper, low, high))
        return false;
    // Twice the margin difference is set against the perimeter: with perimeter 4, a gap of 0.01
    // gives 0.005 and converges, while 0.03 gives 0.015 and does not.
    return 2.0 * (high - low) / getCluster().getPerimeter() < kConvergedSpan;
}

SubtaskScoreT MaxMarginClusterPolicyDataT::evaluate(SubtaskT const& subtask) const
{
    // The input at the cluster's index must be a margin input; std::get throws for any other
    // alternative.
    double const margin =
        std::get<MaxMarginClusterSubtaskInputT>(subtask.getInputs()[getCluster().getIndex()]).getValue();
    SubtaskScoreT score;
    for (StageT const* stage : getCluster().getStages())
    {
        if (PackResultT const* result = stageResult(subtask, *stage))
        {
            score.m_Primary += result->getPlacedArea();
            // The band around the placed islands is taken as perimeter times half the margin:
            // perimeter 4 and margin 0.02 add 0.04.
            score.m_Secondary += placedPerimeter(*result) * margin * 0.5;
        }
    }
    return score;
}

// ---- FixedScaleClusterPolicyDataT --------------------------------------------

bool FixedScaleClusterPolicyDataT::isConverged(ClusterSubtaskInputT const* lower,
                                               ClusterSubtaskInputT const*) const
{
    // Start, maximum and minimum are the same input, so there is nothing to bisect and the first
    // success ends the search.
    return lower != nullptr;
}

ClusterSubtaskInputVarT FixedScaleClusterPolicyDataT::startInput() const
{
    return FixedScaleClusterSubtaskInputT();
}

ClusterSubtaskInputVarT FixedScaleClusterPolicyDataT::maxInput() const
{
    return FixedScaleClusterSubtaskInputT();
}

ClusterSubtaskInputVarT FixedScaleClusterPolicyDataT::minInput() const
{
    return FixedScaleClusterSubtaskInputT();
}

// Overrides the throwing base version: there is no value to vary, so the inputs stay untouched and
// the returned std::any is empty.
std::any FixedScaleClusterPolicyDataT::perturb(ClusterSubtaskInputsT&)
{
    return {};
}

SubtaskScoreT FixedScaleClusterPolicyDataT::evaluate(SubtaskT const& subtask) const
{
    SubtaskScoreT score;
    for (StageT const* stage : getCluster().getStages())
    {
        if (PackResultT const* result = stageResult(subtask, *stage))
        {
            score.m_Primary += result->getPlacedArea();
            // The unused target area, cut off at 0 for each stage, so that a stage using more than
            // its target cannot cancel out free space in another.
            score.m_Secondary += std::max(0.0, stage->getTarget()->area() - result->getUsedArea());
        }
    }
    return score;
}

ClusterRetCodeT FixedScaleClusterPolicyDataT::retCode(SubtaskT const& subtask) const
{
    // Unlike the other two modes, a NO_SPACE stage does not decide early: the code stays NOT_SET
    // until every stage has a result.
    return mergedStageCodes(subtask, getCluster(), false);
}

std::unique_ptr<ClusterPolicyDataT> createClusterPolicyData(TexelDensityClusterT const& cluster)
{
    switch (cluster.getScaleMode())
    {
    case TGRX_SCALE_MODE::FIXED_SCALE:
        return std::make_unique<FixedScaleClusterPolicyDataT>(cluster);
    case TGRX_SCALE_MODE::FIXED_SCALE_MAX_MARGIN:
        return std::make_unique<MaxMarginClusterPolicyDataT>(cluster);
    case TGRX_SCALE_MODE::MAX_SCALE:
        return std::make_unique<PreScaleClusterPolicyDataT>(cluster);
    }
    // Any other scale mode has no search data, so callers must be ready for null.
    return nullptr;
}

ClusterPolicyDataT& clusterPolicyData(TexelDensityClusterT const& cluster)
{
    auto* const data = dynamic_cast<ClusterPolicyDataT*>(cluster.getPolicyData());
    // The cast gives null both for a cluster without policy data and for data of an unrelated
    // type, so both end here.
    if (data == nullptr)
        throw std::logic_error("Cluster without scale search data");
    return *data;
}

} // namespace tgrx_core::adaptive_scale
