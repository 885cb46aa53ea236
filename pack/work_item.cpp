/*
 * A work item is built from a stage, a target and base conditions, with the search flags filled
 * separately by init(). Its registry entry is the link to the task's state: parking changes the
 * count there, and delivery first asks it whether the task still wants results. Stage and default
 * target are held by plain pointer and must outlive their use here, while an override target is
 * owned.
 */
#include "pack/work_item.hpp"

#include "pack/pack_run_config.hpp"
#include "pack/stage.hpp"
#include "pack/stage_params.hpp"
#include "pack/stage_target.hpp"

#include <utility>

namespace tgrx_core
{

namespace
{
// The advanced heuristic's skip fraction and probability.
constexpr float kAdvancedHeuristicParam = 0.5f;
} // namespace

BasePackConditionsT BasePackConditionsT::initBase(StageParamsT const& params, double margin)
{
    // Only a negative margin is replaced; an explicit 0.0 stays. A pixel margin of 4 at texture
    // size 1024 gives 0.00390625.
    if (margin < 0.0)
    {
        if (params.getPixelMargin() > 0)
            margin = static_cast<double>(params.getPixelMargin()) /
                     static_cast<double>(params.getPixelMarginTexSize());
        else
            margin = static_cast<double>(params.requirePackParams().getMargin());
    }
    return {margin, 1.0, 1.0, kBaseShapeDiffThreshold};
}

void SubtaskSearchFlagsT::init(PackRunConfigT const& config, StageParamsT const& params)
{
    // Flags are only ever set here, never cleared, so init() expects a freshly constructed object.
    if (!config.heuristicSearchEnabled())
        return;
    m_Heuristic = true;
    m_HeuristicRun = true;
    if (params.getGroupsTogether())
        m_HeuristicGroups = true;
    if (config.getAdvancedHeuristic())
    {
        m_AdvancedHeuristic = true;
        m_AdvancedParamA = kAdvancedHeuristicParam;
        m_AdvancedParamB = kAdvancedHeuristicParam;
    }
}

SubtaskWorkItemT::SubtaskWorkItemT(PackTaskRegistryHandleT const& registry, StageT const& stage,
                                   StageTargetT const& target, BasePackConditionsT const& base,
                                   std::uint32_t policyGeneration)
    : m_Registry(registry), m_pStage(&stage), m_pTarget(&target), m_Base(base),
      m_PolicyGeneration(policyGeneration)
{
    // Goes through addIslandSet() so that a null or empty static set is left out.
    addIslandSet(stage.getStaticIslands());
}

// Defined here, where StageTargetT is a complete type, because the unique_ptr member needs that to
// delete it.
SubtaskWorkItemT::~SubtaskWorkItemT() = default;

StageTargetT const& SubtaskWorkItemT::getTarget() const
{
    return m_pTargetOverride ? *m_pTargetOverride : *m_pTarget;
}

void SubtaskWorkItemT::setTargetOverride(std::unique_ptr<StageTargetT> target)
{
    m_pTargetOverride = std::move(target);
}

void SubtaskWorkItemT::addIslandSet(IslandSetHandleT const& islands)
{
    if (islands && !islands->empty())
        m_IslandSets.push_back(islands);
}

void SubtaskWorkItemT::setParked(bool parked)
{
    // A repeated value would leave the count off for good.
    if (parked == m_Parked)
        return;
    m_Parked = parked;
    // Without an entry only the item's own flag changes.
    if (m_Registry.m_pEntry != nullptr)
        m_Registry.m_pEntry->m_ParkedCount += parked ? 1 : -1;
}

bool SubtaskWorkItemT::isTaskFinished() const
{
    PackTaskRegistryEntryDataT const* const entry = m_Registry.m_pEntry;
    // A missing entry counts as finished, and the null test guards the two loads after it.
    return entry == nullptr || !entry->m_Active.load() || entry->m_Done.load();
}

void SubtaskWorkItemT::deliverResult()
{
    if (isTaskFinished())
        return;
    m_pStage->onSubtaskResult(*this);
}

} // namespace tgrx_core
