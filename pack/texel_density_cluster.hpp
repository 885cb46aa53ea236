#pragma once
// Texel-density clusters: the stages of a pack task grouped by their
// tdensity_cluster_id. The stages of one cluster share one scale, so their
// islands keep one texel density; clusters may be scaled apart. The number
// of clusters decides the task's first search policy, and the scale searches
// keep their per-cluster state in the cluster.
//
// Built on the engine thread while stages are added, before the task starts;
// afterwards only the policy data changes, on the pack manager's thread.

#include "island/island_set.hpp"
#include "pack/pack_enums.hpp"

#include <boost/container/small_vector.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace tgrx_core
{

class PackRunConfigT;
class PackTaskT;
class StageT;

// What a search policy keeps per cluster; destroyed with the cluster.
class ClusterPolicyDataBaseT
{
public:
    virtual ~ClusterPolicyDataBaseT() = default;
};

class TexelDensityClusterT
{
public:
    TexelDensityClusterT(PackTaskT* task, std::size_t index) : m_pTask(task), m_Index(index) {}
    TexelDensityClusterT(TexelDensityClusterT&&) = default;
    TexelDensityClusterT& operator=(TexelDensityClusterT&&) = default;

    // std::runtime_error "Texel density cluster: unconsistent scale mode
    // setting" when the stage's scale mode differs from the first stage's
    // (the cluster is unchanged then).
    void addStage(StageT const& stage);

    std::vector<StageT const*> const& getStages() const { return m_Stages; }
    // Summed input-island area and perimeter of the stages.
    double getArea() const { return m_Area; }
    double getPerimeter() const { return m_Perimeter; }
    // Position in the task's table.
    std::size_t getIndex() const { return m_Index; }
    PackTaskT* getTask() const { return m_pTask; }

    // The scale mode of the first stage (a cluster always has one).
    TGRX_SCALE_MODE getScaleMode() const;
    // Heuristic search on, mixed scales allowed and MAX_SCALE. The no-argument
    // forms read the owning task's run configuration (while it runs).
    bool mixedScalesAllowed(PackRunConfigT const& config) const;
    bool mixedScalesAllowed() const;
    // Two or more stages, a stage that needs a scale search, or mixed scales.
    bool needsAdaptivePolicy(PackRunConfigT const& config) const;
    bool needsAdaptivePolicy() const;
    // A new set of the input islands of all stages, stage by stage.
    IslandSetHandleT getInputIslands() const;

    ClusterPolicyDataBaseT* getPolicyData() const { return m_pPolicyData.get(); }
    // Replaces (and destroys) the earlier data.
    void setPolicyData(std::unique_ptr<ClusterPolicyDataBaseT> data) { m_pPolicyData = std::move(data); }

private:
    PackTaskT* m_pTask;
    std::vector<StageT const*> m_Stages;
    double m_Area = 0.0;
    double m_Perimeter = 0.0;
    std::size_t m_Index;
    std::unique_ptr<ClusterPolicyDataBaseT> m_pPolicyData;
};

class TexelDensityClusterTableT
{
public:
    // Most tasks have few clusters: they stay inline.
    using ClustersT = boost::container::small_vector<TexelDensityClusterT, 10>;

    explicit TexelDensityClusterTableT(PackTaskT* task);

    // Adds the stage to the cluster of its id, appending a new cluster for an
    // id seen first. A failure leaves the table unchanged.
    void addStage(StageT const& stage);

    std::size_t size() const { return m_Clusters.size(); }
    bool empty() const { return m_Clusters.empty(); }
    ClustersT::iterator begin() { return m_Clusters.begin(); }
    ClustersT::iterator end() { return m_Clusters.end(); }
    ClustersT::const_iterator begin() const { return m_Clusters.begin(); }
    ClustersT::const_iterator end() const { return m_Clusters.end(); }
    // By position, in order of first appearance of the ids.
    TexelDensityClusterT& operator[](std::size_t index) { return m_Clusters[index]; }
    TexelDensityClusterT const& operator[](std::size_t index) const { return m_Clusters[index]; }
    // By id; std::out_of_range "_Map_base::at" for an id without stages.
    TexelDensityClusterT& getCluster(std::int32_t id);
    TexelDensityClusterT const& getCluster(std::int32_t id) const;

private:
    PackTaskT* m_pTask;
    ClustersT m_Clusters;
    std::unordered_map<std::int32_t, std::size_t> m_IndexById;
};

} // namespace tgrx_core
