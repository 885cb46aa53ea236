/*
 * Ties one run of a task to the engine object that started it. start hands this entry to the task,
 * whose thread comes back through notifyFinished; the host then calls markFinished to release the
 * waiters.
 */
#include "foundation/task_run_entry.hpp"

#include "foundation/run_config.hpp"
#include "foundation/task.hpp"
#include "foundation/task_host.hpp"

#include <stdexcept>
#include <utility>

namespace tgrx_core
{

TaskRunEntryT::TaskRunEntryT(TaskHostT* packer, std::shared_ptr<TaskT> task, std::shared_ptr<RunConfigT> config)
    : m_Packer(packer), m_Task(std::move(task)), m_Config(std::move(config))
{
    // Without a host nobody would end the run, and every wait would hang.
    if (m_Packer == nullptr)
        throw std::invalid_argument("Task run entry needs an engine object");
    // start and markFinished dereference m_Task unchecked, so a null task must stop here.
    if (!m_Task)
        throw std::invalid_argument("Task run entry needs a task");
}

void TaskRunEntryT::start() { m_Task->start(this); }

void TaskRunEntryT::notifyFinished() { m_Packer->onTaskFinished(*this); }

// The task drops its pointer to this entry before it changes state under its own mutex.
void TaskRunEntryT::markFinished() { m_Task->markFinished(); }

} // namespace tgrx_core
