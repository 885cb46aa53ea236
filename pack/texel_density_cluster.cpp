/*
 * Stages enter through the table, which maps each cluster id to a position and passes the stage to
 * the cluster there, or to a new one appended at the end. A cluster keeps plain pointers to its
 * stages, so they must outlive it, along with running sums of their sizes. The scale mode and the
 * policy questions look at the first stage, so they need a cluster that has already received one.
 */
#include "pack/texel_density_cluster.hpp"

#include "island/iparam_descriptor.hpp"
#include "pack/pack_run_config.hpp"
#include "pack/pack_task.hpp"
#include "pack/stage.hpp"

#include <stdexcept>
#include <utility>

namespace tgrx_core
{

void TexelDensityClusterT::addStage(StageT const& stage)
{
    // The empty test must come first: getScaleMode() reads the front stage, which the first call
    // does not have yet.
    if (!m_Stages.empty() && stage.getParams()->getScaleMode() != getScaleMode())
        throw std::runtime_error("Texel density cluster: unconsistent scale mode setting");
    // Measured first: a failing measure leaves the cluster as it was.
    double const area = stage.getArea();
    double const perimeter = stage.getPerimeter();
    // push_back may throw, so it runs before the sums change; list and totals then stay in step.
    m_Stages.push_back(&stage);
    m_Area += area;
    m_Perimeter += perimeter;
}

TGRX_SCALE_MODE TexelDensityClusterT::getScaleMode() const
{
    return m_Stages.front()->getParams()->getScaleMode();
}

bool TexelDensityClusterT::mixedScalesAllowed(PackRunConfigT const& config) const
{
    return config.heuristicSearchEnabled() && config.getHeuristicAllowMixedScales() &&
           getScaleMode() == TGRX_SCALE_MODE::MAX_SCALE;
}

bool TexelDensityClusterT::mixedScalesAllowed() const
{
    return mixedScalesAllowed(m_pTask->checkConfig());
}

bool TexelDensityClusterT::needsAdaptivePolicy(PackRunConfigT const& config) const
{
    if (m_Stages.size() >= 2)
        return true;
    if (m_Stages.front()->needsScaleSearch())
        return true;
    // Reached only by a single stage that needs no scale search itself.
    return mixedScalesAllowed(config);
}

bool TexelDensityClusterT::needsAdaptivePolicy() const
{
    return needsAdaptivePolicy(m_pTask->checkConfig());
}

IslandSetHandleT TexelDensityClusterT::getInputIslands() const
{
    IslandSetHandleT islands = IslandSetT::create();
    for (StageT const* stage : m_Stages)
        *islands += *stage->getInputIslandSet();
    return islands;
}

TexelDensityClusterTableT::TexelDensityClusterTableT(PackTaskT* task) : m_pTask(task)
{
    m_IndexById.max_load_factor(1.0f);
}

void TexelDensityClusterTableT::addStage(StageT const& stage)
{
    std::int32_t const id = stage.getTdensityClusterId();
    auto const found = m_IndexById.find(id);
    if (found != m_IndexById.end())
    {
        // A scale mode mismatch throws in here, before the cluster or the map has changed.
        m_Clusters[found->second].addStage(stage);
        return;
    }
    std::size_t const index = m_Clusters.size();
    // Filled while still a local, so a throw touches neither container. Ids 7, 3, 7 give positions
    // 0, 1, 0.
    TexelDensityClusterT cluster(m_pTask, index);
    cluster.addStage(stage);
    m_IndexById.emplace(id, index);
    try
    {
        m_Clusters.push_back(std::move(cluster));
    }
    catch (...)
    {
        // The entry would otherwise point one past the last cluster, and the next lookup of this
        // id would index out of range.
        m_IndexById.erase(id);
        throw;
    }
}

// The reference lasts only until another cluster is appended, as growth may move the elements.
TexelDensityClusterT& TexelDensityClusterTableT::getCluster(std::int32_t id)
{
    auto const found = m_IndexById.find(id);
    if (found == m_IndexById.end())
        throwMissingKey();
    return m_Clusters[found->second];
}

TexelDensityClusterT const& TexelDensityClusterTableT::getCluster(std::int32_t id) const
{
    auto const found = m_IndexById.find(id);
    if (found == m_IndexById.end())
        throwMissingKey();
    return m_Clusters[found->second];
}

} // namespace tgrx_core
