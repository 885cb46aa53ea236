#pragma once
// TaskHostT: what a running task needs of the engine object that started it:
// the operation's cancel flag, the channel for why a task failed and the
// end-of-run hook that keeps the book of running and finished tasks. The
// engine's packer object implements it.

#include <string_view>

namespace tgrx_core
{

class TaskRunEntryT;

class TaskHostT
{
public:
    virtual ~TaskHostT() = default;

    // True once the operation's cancel flag is set; a plain atomic read,
    // called on task threads.
    virtual bool isCancelled() const = 0;

    // Why a task or the operation failed or was refused, for the host: head
    // and detail as one line on the standard error and as an ERROR log
    // message. Called on any thread.
    virtual void reportFailure(std::string_view head, std::string_view detail = {}) noexcept = 0;

    // Called on the task's thread as the last act of its run, with no lock of
    // the task held. The host, under its own mutex, moves the entry from its
    // running tasks to its finished ones (the entry's address must not
    // change), wakes its own waiters and then calls entry.markFinished(),
    // still under that mutex. The entry must outlive the task's thread.
    virtual void onTaskFinished(TaskRunEntryT& entry) = 0;
};

} // namespace tgrx_core
