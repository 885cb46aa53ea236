#pragma once
// TaskRunEntryT: the engine object's record of one started run of a task:
// {engine object, task, run configuration}. The task's thread holds a pointer
// to it for the whole run, so its address must not change while the task
// runs: the host keeps it in node-based containers and never copies it.

#include <memory>

namespace tgrx_core
{

class RunConfigT;
class TaskHostT;
class TaskT;

class TaskRunEntryT
{
public:
    // Shares ownership of the task (kept alive while it runs) and of the
    // configuration (the host's own copy; may be null, which the task's
    // checks reject). A null host or task throws std::invalid_argument.
    TaskRunEntryT(TaskHostT* packer, std::shared_ptr<TaskT> task, std::shared_ptr<RunConfigT> config);

    TaskRunEntryT(TaskRunEntryT const&) = delete;
    TaskRunEntryT& operator=(TaskRunEntryT const&) = delete;

    // Starts a run of the task with this entry. Throws "Task already started"
    // for a running or finally finished task, and the thread library's error
    // when the thread cannot be created.
    void start();
    // Hands this entry to the host's onTaskFinished; called on the task's
    // thread at the end of its run.
    void notifyFinished();
    // Ends the task's run: its state becomes finished and its waiters wake.
    void markFinished();

    RunConfigT* getConfig() const { return m_Config.get(); }
    TaskHostT* getPacker() const { return m_Packer; }
    TaskT* getTask() const { return m_Task.get(); }

private:
    TaskHostT* m_Packer;
    std::shared_ptr<TaskT> m_Task;
    std::shared_ptr<RunConfigT> m_Config;
};

} // namespace tgrx_core
