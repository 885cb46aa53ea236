#include "pack/adaptive_scale/cluster_policy_data.hpp"

#include "pack/adaptive_scale/subtask.hpp"
#include "pack/pack_result.hpp"
#include "pack/stage.hpp"

#include <algorithm>
#include <stdexcept>
#include <variant>

namespace tgrx_core::adaptive_scale
{

namespace
{

// The scaled island area (pre-scale) or the margin band relative to the
// perimeter (margin) below which a failed input is close enough to the best.
constexpr double kConvergedSpan = 0.01;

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
    if (!complete || cluster.getStages().empty())
        return {NOT_SET, false};
    return {code, false};
}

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

double ClusterPolicyDataT::packedArea(SubtaskT const& subtask) const
{
    double area = 0.0;
    for (StageT const* stage : m_pCluster->getStages())
    {
        if (PackResultT const* result = stageResult(subtask, *stage))
            area += result->getPlacedArea();
    }
    return area;
}

// ---- FailOnNoSpaceClusterPolicyDataT -----------------------------------------

ClusterRetCodeT FailOnNoSpaceClusterPolicyDataT::retCode(SubtaskT const& subtask) const
{
    return mergedStageCodes(subtask, getCluster(), true);
}

bool FailOnNoSpaceClusterPolicyDataT::succeeded(SubtaskT const& subtask) const
{
    return retCode(subtask).m_Code == SUCCESS;
}

void giveUpBelowMinimum(TexelDensityClusterT const& cluster, double value)
{
    if (value >= kMinSearchInput)
        return;
    PackResultT result(NO_SPACE);
    result.setNonPackedIslands(cluster.getInputIslands());
    throw PackResultExceptionT(std::move(result));
}

// ---- PreScaleClusterPolicyDataT ----------------------------------------------

PreScaleClusterPolicyDataT::PreScaleClusterPolicyDataT(TexelDensityClusterT const& cluster)
    : SingleValueClusterPolicyDataT(cluster, preScaleSearchBounds(cluster))
{
}

PreScaleClusterPolicyDataT::PreScaleClusterPolicyDataT(TexelDensityClusterT const& cluster, double startValue,
                                                       double maxValue)
    : SingleValueClusterPolicyDataT(cluster, startValue, maxValue)
{
}

bool PreScaleClusterPolicyDataT::isConverged(ClusterSubtaskInputT const* lower,
                                             ClusterSubtaskInputT const* upper) const
{
    double low = 0.0;
    double high = 0.0;
    if (!boundValues(lower, upper, low, high))
        return false;
    return (high * high - low * low) * getCluster().getArea() < kConvergedSpan;
}

SubtaskScoreT PreScaleClusterPolicyDataT::evaluate(SubtaskT const& subtask) const
{
    return {packedArea(subtask), 0.0};
}

// ---- MaxMarginClusterPolicyDataT ---------------------------------------------

MaxMarginClusterPolicyDataT::MaxMarginClusterPolicyDataT(TexelDensityClusterT const& cluster)
    : SingleValueClusterPolicyDataT(cluster, marginSearchBounds(cluster))
{
}

MaxMarginClusterPolicyDataT::MaxMarginClusterPolicyDataT(TexelDensityClusterT const& cluster,
                                                         double startValue, double maxValue)
    : SingleValueClusterPolicyDataT(cluster, startValue, maxValue)
{
}

bool MaxMarginClusterPolicyDataT::isConverged(ClusterSubtaskInputT const* lower,
                                              ClusterSubtaskInputT const* upper) const
{
    double low = 0.0;
    double high = 0.0;
    if (!boundValues(lower, upper, low, high))
        return false;
    return 2.0 * (high - low) / getCluster().getPerimeter() < kConvergedSpan;
}

SubtaskScoreT MaxMarginClusterPolicyDataT::evaluate(SubtaskT const& subtask) const
{
    double const margin =
        std::get<MaxMarginClusterSubtaskInputT>(subtask.getInputs()[getCluster().getIndex()]).getValue();
    SubtaskScoreT score;
    for (StageT const* stage : getCluster().getStages())
    {
        if (PackResultT const* result = stageResult(subtask, *stage))
        {
            score.m_Primary += result->getPlacedArea();
            score.m_Secondary += placedPerimeter(*result) * margin * 0.5;
        }
    }
    return score;
}

// ---- FixedScaleClusterPolicyDataT --------------------------------------------

bool FixedScaleClusterPolicyDataT::isConverged(ClusterSubtaskInputT const* lower,
                                               ClusterSubtaskInputT const*) const
{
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
            score.m_Secondary += std::max(0.0, stage->getTarget()->area() - result->getUsedArea());
        }
    }
    return score;
}

ClusterRetCodeT FixedScaleClusterPolicyDataT::retCode(SubtaskT const& subtask) const
{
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
    return nullptr;
}

ClusterPolicyDataT& clusterPolicyData(TexelDensityClusterT const& cluster)
{
    auto* const data = dynamic_cast<ClusterPolicyDataT*>(cluster.getPolicyData());
    if (data == nullptr)
        throw std::logic_error("Cluster without scale search data");
    return *data;
}

} // namespace tgrx_core::adaptive_scale
