/*
 * Turns one set of per-cluster inputs into work items for the stages and folds the clusters'
 * verdicts back into one. A stage's base conditions come from its parameters, then take the input
 * of its cluster, and the item then gets the callbacks that adjust single islands. Status, success
 * and score are not stored here: each call asks the policy data of the task's clusters about this
 * subtask.
 */
#include "pack/adaptive_scale/subtask.hpp"

#include "island/iparam_descriptor.hpp"
#include "island/island.hpp"
#include "pack/adaptive_scale/cluster_policy_data.hpp"
#include "pack/pack_task.hpp"
#include "pack/stage.hpp"

#include <cmath>
#include <utility>

namespace tgrx_core::adaptive_scale
{

double pixelSnapScale(double scale, double extent, float pixelSize)
{
    double const pixel = static_cast<double>(pixelSize);
    // With extent 0.25, scale 1.03 and pixelSize 0.01 the island spans 25.75 pixels, rounded to
    // 26, and the scale becomes 26 * 0.01 / 0.25 = 1.04.
    double pixels = std::round(extent * scale / pixel);
    if (pixels == 0.0)
        pixels = scale > 0.0 ? 1.0 : (scale < 0.0 ? -1.0 : 0.0);
    double const snapped = pixels * pixel / extent;
    // An extent of 0 counts as one pixel above, so the division gives infinity here and the given
    // scale is returned.
    return std::isfinite(snapped) ? snapped : scale;
}

TaggedConditionsCallbackT fixedScaleCallback(IParamDescriptorT<int> const& fixedScaleDesc)
{
    // The callback keeps a pointer, not a copy, so the descriptor must outlive each work item that
    // carries it.
    return {kFixedScaleCallbackTag,
            [desc = &fixedScaleDesc](IslandT const& island, PackConditionsT& conditions)
            {
                if (island.getIParam(*desc) >= 1)
                {
                    conditions.m_ScaleX = 1.0;
                    conditions.m_ScaleY = 1.0;
                }
            }};
}

TaggedConditionsCallbackT pixelSnapCallback(StageT const& stage)
{
    // Read once and captured by value: the callback holds no reference to the stage.
    float const pixel = stage.getParams()->getInvTexSize();
    return {kPixelSnapCallbackTag, [pixel](IslandT const& island, PackConditionsT& conditions)
            {
                BoxT const box = island.getBbox();
                conditions.m_ScaleX = pixelSnapScale(conditions.m_ScaleX, box.width(), pixel);
                conditions.m_ScaleY = pixelSnapScale(conditions.m_ScaleY, box.height(), pixel);
            }};
}

SubtaskT::SubtaskT(PackTaskT& task, std::int32_t id, ClusterSubtaskInputsT inputs, std::any input)
    : tgrx_core::SubtaskT(task, id, std::move(input)), m_Inputs(std::move(inputs))
{
}

SubtaskT::~SubtaskT() = default;

std::unique_ptr<SubtaskWorkItemT> SubtaskT::getPackOrderImpl(StageT const& stage) const
{
    StageParamsT const& params = *stage.getParams();
    BasePackConditionsT base = BasePackConditionsT::initBase(params);
    std::size_t const cluster = getTask().getClusters().getCluster(stage.getTdensityClusterId()).getIndex();
    m_Inputs.base(cluster).applyTo(base);
    std::unique_ptr<SubtaskWorkItemT> item = createWorkItem(stage, base);
    if (stage.hasFixedScaleIslands())
    {
        if (IParamDescriptorT<int> const* desc = getTask().getParams().getFixedScaleIParamDesc())
            item->appendConditionsCallback(fixedScaleCallback(*desc));
    }
    if (params.getPixelPerfectAlignEnabled())
        item->appendConditionsCallback(pixelSnapCallback(stage));
    return item;
}

TGRX_RETCODE SubtaskT::getStatus() const
{
    TGRX_RETCODE code = NOT_SET;
    bool complete = true;
    for (TexelDensityClusterT const& cluster : getTask().getClusters())
    {
        ClusterRetCodeT const clusterCode = clusterPolicyData(cluster).retCode(*this);
        // The first final code in cluster order wins at once, dropping what was merged so far and
        // whatever earlier clusters left open.
        if (clusterCode.m_Final)
            return clusterCode.m_Code;
        // One open cluster keeps the whole subtask at NOT_SET, yet the loop goes on because a
        // later cluster may hold a final code.
        if (clusterCode.m_Code == NOT_SET)
            complete = false;
        else
            appendRetCode(code, clusterCode.m_Code);
    }
    return complete ? code : NOT_SET;
}

bool SubtaskT::succeeded() const
{
    for (TexelDensityClusterT const& cluster : getTask().getClusters())
    {
        if (!clusterPolicyData(cluster).succeeded(*this))
            return false;
    }
    return true;
}

SubtaskScoreT SubtaskT::evaluate() const
{
    SubtaskScoreT sum;
    for (TexelDensityClusterT const& cluster : getTask().getClusters())
    {
        SubtaskScoreT const score = clusterPolicyData(cluster).evaluate(*this);
        sum.m_Primary += score.m_Primary;
        sum.m_Secondary += score.m_Secondary;
    }
    return sum;
}

} // namespace tgrx_core::adaptive_scale
