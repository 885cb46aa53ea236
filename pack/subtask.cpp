/*
 * Drives one packing attempt through the stages of a task and keeps the attempts of a run by id.
 * The registry asks its subtasks for work; a subtask hands out a stage once its dependencies have
 * solutions, and the returned result is stored in that stage's data, which can make later stages
 * ready. A stage stays marked as issued until its result comes back, so it is not handed out twice
 * at once.
 */
#include "pack/subtask.hpp"

#include "pack/pack_task.hpp"
#include "pack/pack_to_single_box.hpp"
#include "pack/stage.hpp"

#include <stdexcept>
#include <utility>

namespace tgrx_core
{

SubtaskStageDataT::~SubtaskStageDataT() = default;

std::unique_ptr<SubtaskWorkItemT> SubtaskStageDataT::createWorkItem()
{
    return m_pSubtask->getPackOrderImpl(*m_pStage);
}

PackResultT SubtaskStageDataT::takeResult(SubtaskWorkItemT& item)
{
    // Leaves the item's result moved from, so it can be taken only once per item.
    return std::move(item.getResult());
}

// Only pointers to the task and its stage list are kept, and stage addresses become map keys. Both
// must outlive the subtask, and no stage may be removed meanwhile.
SubtaskT::SubtaskT(PackTaskT& task, std::int32_t id, std::any input)
    : m_pTask(&task), m_pStages(&task.getStages()), m_Id(id), m_Input(std::move(input))
{
}

SubtaskT::~SubtaskT() = default;

std::unique_ptr<SubtaskWorkItemT> SubtaskT::createWorkItem(StageT const& stage,
                                                           BasePackConditionsT const& base) const
{
    std::unique_ptr<SubtaskWorkItemT> item = m_pTask->createWorkItem(stage, base);
    item->setSubtaskId(m_Id);
    // Without callbacks the item stays as the task created it.
    if (!m_ConditionCallbacks.empty())
        item->setConditionsCallbacks(m_ConditionCallbacks);
    if (m_Heuristic)
        item->getSearchFlags().init(m_pTask->checkConfig(), *stage.getParams());
    return item;
}

std::unique_ptr<SubtaskStageDataT> SubtaskT::createStageData(StageT const& stage)
{
    if (stage.getParams()->getPackToSingleBox() && stage.getTarget()->size() > 1)
        return std::make_unique<PackToSingleBoxSubtaskStageDataT>(*this, stage);
    return std::make_unique<SubtaskStageDataT>(*this, stage);
}

SubtaskStageDataT& SubtaskT::stageData(StageT const& stage)
{
    // The cached pointer stays valid because entries are not erased and a rehash does not move the
    // objects the map's pointers own.
    if (m_pLastStage == &stage)
        return *m_pLastData;
    auto found = m_StageData.find(&stage);
    if (found == m_StageData.end())
        found = m_StageData.emplace(&stage, createStageData(stage)).first;
    m_pLastStage = &stage;
    m_pLastData = found->second.get();
    return *m_pLastData;
}

SubtaskStageDataT const* SubtaskT::findStageData(StageT const& stage) const
{
    auto const found = m_StageData.find(&stage);
    return found == m_StageData.end() ? nullptr : found->second.get();
}

std::unique_ptr<SubtaskWorkItemT> SubtaskT::nextWorkItem()
{
    if (static_cast<std::size_t>(m_DoneStageCount) == m_pStages->size())
        return nullptr;
    for (StageT const& stage : *m_pStages)
    {
        SubtaskStageDataT& data = stageData(stage);
        // A stage whose last result was NOT_SET is neither issued nor done, so it qualifies again
        // here.
        if (data.isIssued() || data.getResult().getRetCode() != NOT_SET)
            continue;
        bool ready = true;
        std::size_t fixedIslands = 0;
        for (StageT const* dependency : stage.getDependencies())
        {
            PackResultT const& result = stageData(*dependency).getResult();
            // A dependency still running holds the stage back for now; one that ended without a
            // solution does so for good, as final results are not redone. The outer loop goes on,
            // so a later independent stage can overtake.
            if (!solutionAvailable(result.getRetCode()))
            {
                ready = false;
                break;
            }
            if (result.getIslands())
                fixedIslands += result.getIslands()->size();
        }
        if (!ready)
            continue;
        // Looked up again: the dependencies' lookups moved the cache.
        SubtaskStageDataT& issued = stageData(stage);
        // Marked as issued only after the item is complete, so an exception on the way leaves the
        // stage available.
        std::unique_ptr<SubtaskWorkItemT> item = issued.createWorkItem();
        if (fixedIslands > 0)
        {
            for (StageT const* dependency : stage.getDependencies())
                item->addIslandSet(stageData(*dependency).getResult().getIslands());
        }
        issued.setIssued(true);
        return item;
    }
    return nullptr;
}

TGRX_RETCODE SubtaskT::onWorkItemResult(SubtaskWorkItemT& item)
{
    SubtaskStageDataT& data = stageData(item.getStage());
    PackResultT result = data.takeResult(item);
    data.setIssued(false);
    if (result.getRetCode() != NOT_SET)
    {
        // Copied out first because the result is moved away on the next line.
        TGRX_RETCODE const code = result.getRetCode();
        data.setResult(std::move(result));
        // Counts each stage once, since a stage with a final result is not issued again;
        // nextWorkItem stops when the count reaches the number of stages.
        ++m_DoneStageCount;
        appendRetCode(m_RetCode, code);
    }
    return getStatus();
}

PackResultT SubtaskT::getResult() const
{
    // A stage without data has no result; merging an empty one would change
    // nothing.
    PackResultT merged;
    for (StageT const& stage : *m_pStages)
    {
        if (SubtaskStageDataT const* data = findStageData(stage))
            merged.merge(data->getResult());
    }
    return merged;
}

std::unique_ptr<SubtaskT> SubtaskRegistryT::extract(std::int32_t id)
{
    auto const found = m_Entries.find(id);
    if (found == m_Entries.end())
        throw std::out_of_range("map::at");
    // Ownership has to leave the entry before the erase, which would otherwise destroy the
    // subtask.
    std::unique_ptr<SubtaskT> subtask = std::move(found->second);
    m_Entries.erase(found);
    return subtask;
}

SubtaskT* SubtaskRegistryT::find(std::int32_t id) const
{
    auto const found = m_Entries.find(id);
    return found == m_Entries.end() ? nullptr : found->second.get();
}

std::unique_ptr<SubtaskWorkItemT> SubtaskRegistryT::nextWorkItem() const
{
    for (auto const& entry : m_Entries)
    {
        // A higher id gets work only while no lower one has a ready stage.
        if (std::unique_ptr<SubtaskWorkItemT> item = entry.second->nextWorkItem())
            return item;
    }
    return nullptr;
}

void SubtaskRegistryT::clear()
{
    m_Entries.clear();
    // Ids repeat after this, so a result from before the clear could match a new subtask; none may
    // arrive later.
    m_NextId = 0;
}

} // namespace tgrx_core
