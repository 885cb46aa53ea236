#pragma once
// The heuristic continuation of the scale searches: once a search has a good
// set of cluster inputs, each new subtask starts from the inputs of the last
// successful one and raises the input of one cluster by a small amount of
// island area (or the margin that adds as much margin band), chosen at
// random between two steps that adapt to success and failure. Subtasks are
// packed with the stage runner's randomised placement. With mixed scales
// allowed, islands that nearly fill a box are in addition shrunk one by one
// (0.9 of their factor each time), so the islands that limit the packing
// make room for the others to grow.
//
// HeuristicTexelDensityCommonDataT is the state the single-cluster
// continuation and the heuristic phase of the population search share; the
// heuristic variants of the pre-scale and margin policy data own the steps
// and a generator each.
//
// Everything here runs on the pack manager's thread, apart from the
// per-island scale callback, which packer threads run: it reads a snapshot
// of the island scales that nothing changes once it was handed out.

#include "foundation/min_std_random.hpp"
#include "pack/adaptive_scale/cluster_policy_data.hpp"
#include "pack/adaptive_scale/cluster_subtask_input.hpp"
#include "pack/work_item.hpp"

#include <any>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace tgrx_core
{

class IslandT;
class TexelDensityClusterT;

namespace adaptive_scale
{

class GenericPolicyT;
class HeuristicTexelDensityCommonDataT;
class SubtaskT;

// The island-scale callback's tag before the scale changes are added: each
// change yields a new tag, so the stage runner prepares the islands again.
inline constexpr std::uint64_t kIslandScaleCallbackTag = 0x89e7c8756653f537ULL;
// The factor by which an island that nearly fills its box shrinks, and the
// smallest factor it can reach.
inline constexpr double kIslandShrinkFactor = 0.9;
inline constexpr double kMinIslandScale = 0.01;
// A cluster whose perturbation succeeded is put into the rotation once more,
// up to this many entries.
inline constexpr std::size_t kMaxRotationEntries = 1000;

// One of the two steps of a heuristic cluster: island area (UV units) added
// per perturbation. Two successes in a row double it; three failures in a
// row halve it unless that goes below kMinHeuristicStep.
struct HeuristicStepT
{
    static constexpr double kMinHeuristicStep = 0.0005;

    double m_Step = 0.0;
    std::uint32_t m_FailRun = 0;
    std::uint32_t m_SuccessRun = 0;

    bool operator==(HeuristicStepT const&) const = default;

    void record(bool success);
};

// What a policy attaches to a subtask it made (the subtask's input value).
class PolicySubtaskDataT
{
public:
    virtual ~PolicySubtaskDataT() = default;
};

// The cluster data whose perturbation made the subtask, with the step it
// used and which of its two steps that was.
class HeuristicSingleValuePolicySubtaskDataT : public PolicySubtaskDataT
{
public:
    HeuristicSingleValuePolicySubtaskDataT(ClusterPolicyDataT* owner, double step, std::uint32_t stepIndex)
        : m_pOwner(owner), m_Step(step), m_StepIndex(stepIndex)
    {
    }

    ClusterPolicyDataT* m_pOwner;
    double m_Step;
    std::uint32_t m_StepIndex;
};

// The factors of the shrunk islands as a packer thread reads them. Keys are
// input islands; the stage runner may hand an island in its strategy frame,
// a derived island of the input island, which is matched by that source.
class IslandScaleTableT
{
public:
    using ScalesT = std::unordered_map<IslandT const*, double>;
    using IslandsT = std::unordered_set<IslandT const*>;

    IslandScaleTableT(ScalesT scales, std::shared_ptr<IslandsT const> inputIslands)
        : m_Scales(std::move(scales)), m_pInputIslands(std::move(inputIslands))
    {
    }

    // The factor of the island, or of the input island it was derived from
    // when it is none of the task's input islands; nothing when not shrunk.
    std::optional<double> factorOf(IslandT const& island) const;

private:
    ScalesT m_Scales;
    std::shared_ptr<IslandsT const> m_pInputIslands;
};

// Multiplies both scales of the islands the table holds.
TaggedConditionsCallbackT islandScaleCallback(std::shared_ptr<IslandScaleTableT const> table,
                                              std::uint64_t scaleChangeCount);

class HeuristicTexelDensityCommonDataT
{
public:
    using IslandScalesT = IslandScaleTableT::ScalesT;

    // policy: the policy whose task the subtasks belong to; currentInputs:
    // the inputs the first perturbation starts from.
    HeuristicTexelDensityCommonDataT(GenericPolicyT& policy, ClusterSubtaskInputsT currentInputs);
    HeuristicTexelDensityCommonDataT(HeuristicTexelDensityCommonDataT const&) = delete;
    HeuristicTexelDensityCommonDataT& operator=(HeuristicTexelDensityCommonDataT const&) = delete;

    // Gives a MAX_SCALE or FIXED_SCALE_MAX_MARGIN cluster the heuristic
    // variant of its data (same bounds, fresh steps and generator) and
    // appends the cluster's data to the rotation.
    void convertClusterData(TexelDensityClusterT& cluster);
    // A registered heuristic subtask: the current inputs perturbed by the
    // next cluster of the rotation.
    SubtaskT* createSubtask();
    // A finished subtask of this continuation: its cluster's step statistics,
    // the island scales and, after a success, the rotation and the current
    // inputs. A subtask of a fixed-scale perturbation changes nothing.
    void onSubtaskResult(SubtaskT const& subtask);
    // Every cluster's onHeuristicResult, in index order.
    void applyResult(SubtaskT const& subtask);
    // Starts the continuation from the best subtask so far, whose result is
    // bestResult: every cluster of the task gets its heuristic data and the
    // best result is applied. A result the task holds from an earlier run
    // gives way to a better one (storedCopy makes the copy stored). The task
    // finishes at once when the heuristic search is off or its time is up.
    void start(SubtaskT const& best, PackResultT const& bestResult,
               std::function<PackResultT()> const& storedCopy);
    // A task run again with the heuristic search off ends here: finishes the
    // task and returns true.
    bool endIfHeuristicOff();
    // The island's factor (1.0 when new) x kIslandShrinkFactor, not below
    // kMinIslandScale; one more scale change.
    void shrinkIsland(IslandT const& inputIsland);

    GenericPolicyT& getPolicy() const { return *m_pPolicy; }
    std::uint64_t getScaleChangeCount() const { return m_ScaleChangeCount; }
    std::deque<ClusterPolicyDataT*> const& getRotation() const { return m_Rotation; }
    IslandScalesT const& getIslandScales() const { return m_IslandScales; }
    ClusterSubtaskInputsT const& getCurrentInputs() const { return m_CurrentInputs; }

private:
    // The scales as the next subtasks' callback reads them; a new snapshot
    // only after a change.
    std::shared_ptr<IslandScaleTableT const> scaleTable();

    GenericPolicyT* m_pPolicy;
    std::uint64_t m_ScaleChangeCount = 0;
    std::deque<ClusterPolicyDataT*> m_Rotation;
    IslandScalesT m_IslandScales;
    ClusterSubtaskInputsT m_CurrentInputs;
    std::shared_ptr<IslandScaleTableT const> m_pScaleTable;
    std::uint64_t m_ScaleTableChangeCount = 0;
    std::shared_ptr<IslandScaleTableT::IslandsT const> m_pInputIslands;
};

// The step adaptation and the perturbation shared by both heuristic kinds.
// BaseT: the search's policy data of one value.
template <typename BaseT> class HeuristicSingleValueClusterPolicyDataT : public BaseT
{
public:
    using InputT = typename BaseT::ValueInputT;

    // The bounds of the search's data, bound to the common data.
    HeuristicSingleValueClusterPolicyDataT(BaseT const& searched,
                                           HeuristicTexelDensityCommonDataT& commonData)
        : BaseT(searched.getCluster(), searched.getStartValue(), searched.getMaxValue(),
                searched.getMinValue()),
          m_pCommonData(&commonData)
    {
    }

    // Adapts the step the subtask used, unless it changed since.
    void updateStep(SubtaskT const& subtask) override;
    // Raises the cluster's input by one of the two steps, chosen at random;
    // returns the HeuristicSingleValuePolicySubtaskDataT of the choice.
    // std::bad_variant_access when the cluster's input is of another kind.
    std::any perturb(ClusterSubtaskInputsT& inputs) override;

    std::array<HeuristicStepT, 2>& steps() { return m_Steps; }
    std::array<HeuristicStepT, 2> const& steps() const { return m_Steps; }
    HeuristicTexelDensityCommonDataT& getCommonData() const { return *m_pCommonData; }

protected:
    // The input value that adds step (island area) to the cluster.
    virtual double raisedValue(double value, double step) const = 0;

private:
    HeuristicTexelDensityCommonDataT* m_pCommonData;
    std::array<HeuristicStepT, 2> m_Steps{HeuristicStepT{0.03}, HeuristicStepT{0.01}};
    MinStdRandomT m_Random;
};

// Both instances are compiled once, with the definitions.
extern template class HeuristicSingleValueClusterPolicyDataT<PreScaleClusterPolicyDataT>;
extern template class HeuristicSingleValueClusterPolicyDataT<MaxMarginClusterPolicyDataT>;

class HeuristicPreScaleClusterPolicyDataT
    : public HeuristicSingleValueClusterPolicyDataT<PreScaleClusterPolicyDataT>
{
public:
    using HeuristicSingleValueClusterPolicyDataT::HeuristicSingleValueClusterPolicyDataT;

    // After a successful subtask, with mixed scales allowed, shrinks every
    // placed island of the cluster that nearly fills its box, unless all do
    // (or it keeps a fixed scale).
    void onHeuristicResult(SubtaskT const& subtask) override;

protected:
    // sqrt((value^2 x area + step) / area).
    double raisedValue(double value, double step) const override;
};

class HeuristicMaxMarginClusterPolicyDataT
    : public HeuristicSingleValueClusterPolicyDataT<MaxMarginClusterPolicyDataT>
{
public:
    using HeuristicSingleValueClusterPolicyDataT::HeuristicSingleValueClusterPolicyDataT;

    void onHeuristicResult(SubtaskT const&) override {}

protected:
    // value + 2 x step / perimeter: the margin band (perimeter x margin / 2)
    // grows by step.
    double raisedValue(double value, double step) const override;
};

} // namespace adaptive_scale
} // namespace tgrx_core
