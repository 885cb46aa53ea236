#pragma once
// Subtasks: one attempt of a scale search to pack a whole pack task. A
// subtask walks the task's stages in order and issues a stage only after
// every earlier stage it depends on has a final result; the islands those
// results placed then stand in the stage's target as fixed islands. The
// search's own subclass decides each work item's base conditions and what
// the subtask's outcome is.
//
// Per stage, a SubtaskStageDataT keeps whether a work item is out and the
// stage's final result; stages that try their target's boxes one by one get
// the pack-to-single-box kind. A pack task keeps the subtasks of its current
// run in a SubtaskRegistryT by id.
//
// Subtasks live on the pack manager's thread (policy calls) and are cleared
// on the task's thread after its run ended, when the manager no longer calls
// the task: they have no lock.

#include "foundation/ret_code.hpp"
#include "pack/pack_result.hpp"
#include "pack/work_item.hpp"

#include <any>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>

namespace tgrx_core
{

class PackTaskT;
class StageT;
class SubtaskT;

// A subtask's bookkeeping of one stage.
class SubtaskStageDataT
{
public:
    SubtaskStageDataT(SubtaskT& subtask, StageT const& stage) : m_pSubtask(&subtask), m_pStage(&stage) {}
    virtual ~SubtaskStageDataT();
    SubtaskStageDataT(SubtaskStageDataT const&) = delete;
    SubtaskStageDataT& operator=(SubtaskStageDataT const&) = delete;

    // The next work item of the stage.
    virtual std::unique_ptr<SubtaskWorkItemT> createWorkItem();
    // The result to keep for the stage, moved out of the finished item; a
    // NOT_SET result asks for the stage to be issued again.
    virtual PackResultT takeResult(SubtaskWorkItemT& item);

    SubtaskT& getSubtask() const { return *m_pSubtask; }
    StageT const& getStage() const { return *m_pStage; }
    // A work item of the stage is out.
    bool isIssued() const { return m_Issued; }
    void setIssued(bool issued) { m_Issued = issued; }
    // The stage's final result; NOT_SET while it has none.
    PackResultT const& getResult() const { return m_Result; }
    void setResult(PackResultT&& result) { m_Result = std::move(result); }

private:
    SubtaskT* m_pSubtask;
    StageT const* m_pStage;
    bool m_Issued = false;
    PackResultT m_Result;
};

class SubtaskT
{
public:
    using StageListT = std::list<StageT>;

    // input: data of the creating policy, kept and never looked into here.
    SubtaskT(PackTaskT& task, std::int32_t id, std::any input);
    virtual ~SubtaskT();
    SubtaskT(SubtaskT const&) = delete;
    SubtaskT& operator=(SubtaskT const&) = delete;

    // A work item for the stage with the search's base conditions; built
    // through createWorkItem.
    virtual std::unique_ptr<SubtaskWorkItemT> getPackOrderImpl(StageT const& stage) const = 0;
    // The subtask's outcome; NOT_SET while it is not complete.
    virtual TGRX_RETCODE getStatus() const = 0;

    // A work item of the task's current policy for the stage: this subtask's
    // id, a copy of the condition callbacks and, for a heuristic subtask, the
    // run configuration's search flags.
    std::unique_ptr<SubtaskWorkItemT> createWorkItem(StageT const& stage,
                                                     BasePackConditionsT const& base) const;
    // Pack-to-single-box data when the stage asks for it and its target has
    // several boxes, else the plain kind.
    std::unique_ptr<SubtaskStageDataT> createStageData(StageT const& stage);

    // The work item of the first stage, in order, that is neither out nor
    // done and whose dependencies all ended with SUCCESS or NO_SPACE; the
    // islands those placed are added as fixed islands. Nothing when no
    // stage is ready.
    std::unique_ptr<SubtaskWorkItemT> nextWorkItem();
    // Takes a finished work item of this subtask; returns getStatus.
    TGRX_RETCODE onWorkItemResult(SubtaskWorkItemT& item);
    // A new result merging every stage's final result in stage order.
    PackResultT getResult() const;

    // The stage's data, created when missing.
    SubtaskStageDataT& stageData(StageT const& stage);
    // The stage's data, or null when the stage was never looked at.
    SubtaskStageDataT const* findStageData(StageT const& stage) const;

    std::int32_t getId() const { return m_Id; }
    std::size_t getStageCount() const { return m_pStages->size(); }
    PackTaskT& getTask() const { return *m_pTask; }
    // The merged codes of the final stage results so far.
    TGRX_RETCODE getRetCode() const { return m_RetCode; }
    std::int32_t getDoneStageCount() const { return m_DoneStageCount; }

    bool isHeuristic() const { return m_Heuristic; }
    void setHeuristic(bool heuristic) { m_Heuristic = heuristic; }
    std::any const& getInput() const { return m_Input; }
    std::any& getInput() { return m_Input; }
    // Copied into every work item the subtask creates.
    ConditionsCallbacksT const& getConditionCallbacks() const { return m_ConditionCallbacks; }
    ConditionsCallbacksT& getConditionCallbacks() { return m_ConditionCallbacks; }

private:
    bool m_Heuristic = false;
    PackTaskT* m_pTask;
    StageListT const* m_pStages;
    std::int32_t m_Id;
    TGRX_RETCODE m_RetCode = NOT_SET;
    std::int32_t m_DoneStageCount = 0;
    std::any m_Input;
    ConditionsCallbacksT m_ConditionCallbacks;
    std::unordered_map<StageT const*, std::unique_ptr<SubtaskStageDataT>> m_StageData;
    // The entry found last: a stage is usually looked up several times in a row.
    StageT const* m_pLastStage = nullptr;
    SubtaskStageDataT* m_pLastData = nullptr;
};

// The subtasks of a task's current run, by id.
class SubtaskRegistryT
{
public:
    using EntriesT = std::map<std::int32_t, std::unique_ptr<SubtaskT>>;

    explicit SubtaskRegistryT(PackTaskT* task) : m_pTask(task) {}

    // A new subtask of the search's kind, T(task, id, args...), with the
    // next id.
    template <typename T, typename... ArgsT> T& emplace(ArgsT&&... args)
    {
        auto subtask = std::make_unique<T>(*m_pTask, m_NextId, std::forward<ArgsT>(args)...);
        T& added = *subtask;
        m_Entries.emplace(m_NextId, std::move(subtask));
        ++m_NextId;
        return added;
    }

    // std::out_of_range "map::at" for an id not registered.
    SubtaskT& at(std::int32_t id) const { return *m_Entries.at(id); }
    // Null for an id not registered (a late result of a subtask that ended).
    SubtaskT* find(std::int32_t id) const;
    // A ready stage of a registered subtask, the lowest id first; null when
    // none is ready.
    std::unique_ptr<SubtaskWorkItemT> nextWorkItem() const;
    // Takes the registered subtask out; std::out_of_range "map::at" for an
    // id not registered.
    std::unique_ptr<SubtaskT> extract(std::int32_t id);
    // Destroys every subtask; ids start at 0 again.
    void clear();

    // Ascending by id.
    EntriesT::const_iterator begin() const { return m_Entries.begin(); }
    EntriesT::const_iterator end() const { return m_Entries.end(); }
    std::size_t size() const { return m_Entries.size(); }
    bool empty() const { return m_Entries.empty(); }
    std::int32_t getNextId() const { return m_NextId; }

private:
    PackTaskT* m_pTask;
    EntriesT m_Entries;
    std::int32_t m_NextId = 0;
};

} // namespace tgrx_core
