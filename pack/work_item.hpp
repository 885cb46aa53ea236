#pragma once
// Work items: the unit of work the pack manager hands to a packer thread:
// pack the input islands of one stage of one task into one target, under
// base conditions, around fixed islands, into the item's own result. Search
// policies create them; the stage runner fills their results; the pack
// manager delivers finished ones back to their task.
//
// A work item belongs to one thread at a time (the manager's thread while it
// is created, parked or delivered; one packer thread while it is packed), so
// it has no lock.

#include "island/island_set.hpp"
#include "island/pack_conditions.hpp"
#include "pack/pack_manager_interface.hpp"
#include "pack/pack_result.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace tgrx_core
{

class IslandT;
class PackRunConfigT;
class StageParamsT;
class StageT;
class StageTargetT;

// Every base condition built here drops a rotated shape whose raster differs
// from a kept one by less than this.
inline constexpr double kBaseShapeDiffThreshold = 0.1;

// The four base values of a work item.
struct BasePackConditionsT
{
    double m_Margin = 0.0; // UV units, around each island
    double m_ScaleX = 1.0;
    double m_ScaleY = 1.0;
    double m_ShapeDiffThreshold = 0.0;

    bool operator==(BasePackConditionsT const&) const = default;

    // {margin, 1, 1, kBaseShapeDiffThreshold}. A negative margin asks for the
    // stage's own: pixelMargin / pixelMarginTexSize with a pixel margin, else
    // the task margin (a float widened), which without task parameters throws
    // std::runtime_error "Value not available".
    static BasePackConditionsT initBase(StageParamsT const& params, double margin = -1.0);
};

// Search options of a work item. The GPU devices read the flag bytes by
// position (the fourth: orientation skipping), the stage runner the two
// floats after them, so the layout is fixed.
struct SubtaskSearchFlagsT
{
    bool m_Heuristic = false;
    bool m_HeuristicRun = false;
    // Heuristic search of a stage that packs groups together.
    bool m_HeuristicGroups = false;
    // Heuristic search with advanced_heuristic: orientations may be skipped.
    bool m_AdvancedHeuristic = false;
    float m_AdvancedParamA = 0.0f; // largest skipped fraction of orientations
    float m_AdvancedParamB = 0.0f; // skip probability

    // Nothing is set while the heuristic search is off.
    void init(PackRunConfigT const& config, StageParamsT const& params);
};
static_assert(sizeof(SubtaskSearchFlagsT) == 12);
static_assert(offsetof(SubtaskSearchFlagsT, m_AdvancedHeuristic) == 3);
static_assert(offsetof(SubtaskSearchFlagsT, m_AdvancedParamA) == 4);

// Changes an island's packing conditions before its shapes are chosen. The
// stage runner builds the shapes of many islands at once: a callback is
// called from several worker threads at a time.
using PackConditionsCallbackT = std::function<void(IslandT const&, PackConditionsT&)>;

// A callback with the tag its creator knows it by; the stage runner hashes
// the tags to see whether the callbacks changed.
struct TaggedConditionsCallbackT
{
    std::uint64_t m_Tag = 0;
    PackConditionsCallbackT m_Callback;
};
using ConditionsCallbacksT = std::vector<TaggedConditionsCallbackT>;

class SubtaskWorkItemT
{
public:
    // Subtask -1, NOT_SET result, not parked, no target override, no
    // callbacks, search flags off; the stage's static islands, when it has
    // any, are the first island set.
    SubtaskWorkItemT(PackTaskRegistryHandleT const& registry, StageT const& stage, StageTargetT const& target,
                     BasePackConditionsT const& base, std::uint32_t policyGeneration);
    ~SubtaskWorkItemT();
    SubtaskWorkItemT(SubtaskWorkItemT const&) = delete;
    SubtaskWorkItemT& operator=(SubtaskWorkItemT const&) = delete;

    StageT const& getStage() const { return *m_pStage; }
    // The target to pack into: the override when set, else the stage's.
    StageTargetT const& getTarget() const;
    // A target (of one box) that replaces the stage's for this item.
    void setTargetOverride(std::unique_ptr<StageTargetT> target);
    bool hasTargetOverride() const { return static_cast<bool>(m_pTargetOverride); }

    BasePackConditionsT const& getBaseConditions() const { return m_Base; }
    std::uint32_t getPolicyGeneration() const { return m_PolicyGeneration; }
    // The subtask the item belongs to; -1 for none.
    std::int32_t getSubtaskId() const { return m_SubtaskId; }
    void setSubtaskId(std::int32_t id) { m_SubtaskId = id; }

    SubtaskSearchFlagsT& getSearchFlags() { return m_SearchFlags; }
    SubtaskSearchFlagsT const& getSearchFlags() const { return m_SearchFlags; }

    // Islands already in the target that packing must avoid, in order.
    std::vector<IslandSetHandleT> const& getIslandSets() const { return m_IslandSets; }
    // Appended only when the handle is set and the set holds islands.
    void addIslandSet(IslandSetHandleT const& islands);

    // Applied to each island's conditions in list order.
    ConditionsCallbacksT const& getConditionsCallbacks() const { return m_ConditionsCallbacks; }
    void setConditionsCallbacks(ConditionsCallbacksT callbacks)
    {
        m_ConditionsCallbacks = std::move(callbacks);
    }
    void appendConditionsCallback(TaggedConditionsCallbackT callback)
    {
        m_ConditionsCallbacks.push_back(std::move(callback));
    }

    // Filled by the stage runner; NOT_SET until then.
    PackResultT& getResult() { return m_Result; }
    PackResultT const& getResult() const { return m_Result; }

    PackTaskRegistryHandleT const& getRegistryHandle() const { return m_Registry; }

    // Manager thread. Keeps the entry's parked count: +1 when parked, -1
    // when taken out again; a repeated value changes nothing.
    void setParked(bool parked);
    bool isParked() const { return m_Parked; }
    // The task was removed from the registry or is done.
    bool isTaskFinished() const;
    // Manager thread: hands the finished item to its task (through the
    // stage) unless the task has finished; then the result is dropped. The
    // caller destroys the item afterwards.
    void deliverResult();

private:
    PackTaskRegistryHandleT m_Registry;
    StageT const* m_pStage;
    StageTargetT const* m_pTarget;
    std::unique_ptr<StageTargetT> m_pTargetOverride;
    BasePackConditionsT m_Base;
    std::uint32_t m_PolicyGeneration;
    std::int32_t m_SubtaskId = -1;
    PackResultT m_Result;
    bool m_Parked = false;
    std::vector<IslandSetHandleT> m_IslandSets;
    ConditionsCallbacksT m_ConditionsCallbacks;
    SubtaskSearchFlagsT m_SearchFlags;
};

} // namespace tgrx_core
