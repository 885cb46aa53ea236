#pragma once
// TaskT: long work run asynchronously for a script. On its own thread a task
// checks its configuration and input, prepares itself once in its life, runs,
// and leaves a result carrying a return code; the engine object that started
// it is told at the end of every run. Concrete tasks derive through the
// templates of foundation/task_templates.hpp.
//
// States: 0 new, 1 running, then the value of finishedState: 3 finished for
// good (the default) or 2 finished and startable again.

#include "foundation/protectable.hpp"
#include "foundation/ret_code.hpp"
#include "foundation/threadable.hpp"

#include <boost/thread/condition_variable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tgrx_core
{

class RunConfigT;
class TaskRunEntryT;

class TaskT : public ThreadableT, protected ProtectableT, public std::enable_shared_from_this<TaskT>
{
public:
    static constexpr std::int32_t kStateNew = 0;
    static constexpr std::int32_t kStateRunning = 1;
    static constexpr std::int32_t kStateRestartable = 2;
    static constexpr std::int32_t kStateFinished = 3;

    explicit TaskT(std::int32_t id = 0) : m_Id(id) {}

protected:
    // The run sequence: checks, one-time preparation, the run unless the
    // operation is cancelled, a result in every case, then the host is told.
    void threadMain() final;

public:
    // The thread is stopped and joined by the concrete class's destructor.
    ~TaskT() override;

    // True when the task holds a result.
    virtual bool hasResult() const = 0;

protected:
    // Replaces the held result by a new one carrying only the code.
    virtual void setResult(TGRX_RETCODE retCode) = 0;
    // The work; may store a result of its own.
    virtual void run() = 0;
    // Called after run returned normally.
    virtual void afterRun() {}

public:
    // The state a finished run leaves the task in.
    virtual std::int32_t finishedState() const { return kStateFinished; }
    // The run entry's configuration if it is of the kind the task needs, else
    // TaskValidationErrorT. Derived tasks narrow the returned type.
    virtual RunConfigT& checkConfig() = 0;

protected:
    // Checks the task's own input, else TaskValidationErrorT.
    virtual void validate() = 0;
    // One-time preparation before the first run.
    virtual void prepare() = 0;
    // "The task <id> <outcome>: <why>" to the host of the current run, if
    // there is one; why goes whole, zero bytes and all.
    void tellHost(char const* outcome, std::string_view why) const noexcept;

public:
    // Blocks until the task is not running; returns at once for a task that
    // was never started or has finished. Not interruptible. The caller may
    // hold the interpreter lock: it is released for the wait.
    void waitForFinish() const;

    // The error flag, and "The task <id> failed: " with the text to the host
    // of the current run (none once the run has ended).
    void reportError(std::string_view text) noexcept override;

    // The entry of the current run; null when not running.
    TaskRunEntryT* getRunEntry() { return m_RunEntry.load(std::memory_order_acquire); }
    TaskRunEntryT const* getRunEntry() const { return m_RunEntry.load(std::memory_order_acquire); }

    // Read without locking.
    std::int32_t getId() const { return m_Id.load(std::memory_order_relaxed); }
    // Fails with "Trying to modify a protected object" once the task was started.
    void setId(std::int32_t id);

    // True from the first start attempt on.
    using ProtectableT::isProtected;

    // Read without locking; a snapshot.
    std::int32_t getState() const { return m_State.load(std::memory_order_acquire); }

private:
    friend class TaskRunEntryT;

    // Starts a run with the given entry. The task is protected on every
    // attempt, successful or not. "Task already started" unless the state is
    // new or restartable. When the thread cannot be created the previous
    // state comes back and the thread library's error propagates.
    void start(TaskRunEntryT* entry);
    // Ends the run: clears the run entry, sets the finished state and wakes
    // the waiters. Called by the host's onTaskFinished on the task's thread.
    void markFinished();

    // Runs one step of threadMain; false when it failed. Failures are handled
    // by kind: a validation error becomes a FATAL_ERROR result, any other is
    // reported through the thread's error flag; the host learns why of both.
    template <typename StepT> bool runStep(StepT&& step);
    void reportUnexpected(char const* what) noexcept;

    // Written under the object mutex only; read without it by getState.
    std::atomic<std::int32_t> m_State{kStateNew};
    std::atomic<std::int32_t> m_Id;
    // Read and written by the task's threads only; successive runs are
    // ordered by the thread starts.
    std::atomic<bool> m_Prepared{false};
    // Set by start before the thread exists, cleared by markFinished.
    std::atomic<TaskRunEntryT*> m_RunEntry{nullptr};
    // Waited on with the object mutex; broadcast when the state leaves running.
    mutable boost::condition_variable m_FinishedCondition;
};

} // namespace tgrx_core
