#include "foundation/task.hpp"

#include "foundation/error_stream.hpp"
#include "foundation/errors.hpp"
#include "foundation/interpreter_lock.hpp"
#include "foundation/task_host.hpp"
#include "foundation/task_run_entry.hpp"

#include <boost/thread/exceptions.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

namespace tgrx_core
{

namespace
{

constexpr char const* kUnexpectedError = "Unexpected error in TaskT::threadMain";

} // namespace

TaskT::~TaskT() = default;

void TaskT::setId(std::int32_t id)
{
    ObjectLockT held = modifyLock();
    m_Id.store(id, std::memory_order_relaxed);
}

void TaskT::start(TaskRunEntryT* entry)
{
    ObjectLockT held(getMutex());
    // Never undone, also when this attempt fails: a task that was handed to
    // the engine once refuses modification for good.
    protectUnlocked();

    std::int32_t const previous = m_State.load(std::memory_order_relaxed);
    if (previous != kStateNew && previous != kStateRestartable)
    {
        held.unlock();
        throw std::runtime_error("Task already started");
    }
    m_State.store(kStateRunning, std::memory_order_release);
    held.unlock();

    m_RunEntry.store(entry, std::memory_order_release);
    try
    {
        ThreadableT::start();
    }
    catch (...)
    {
        // No thread will ever end this run: without going back, every later
        // wait would block for good and the task could never start again.
        m_RunEntry.store(nullptr, std::memory_order_release);
        held.lock();
        m_State.store(previous, std::memory_order_release);
        m_FinishedCondition.notify_all();
        throw;
    }
}

void TaskT::markFinished()
{
    m_RunEntry.store(nullptr, std::memory_order_release);
    ObjectLockT held(getMutex());
    m_State.store(finishedState(), std::memory_order_release);
    m_FinishedCondition.notify_all();
}

void TaskT::waitForFinish() const
{
    boost::this_thread::disable_interruption noInterruption;
    // Released before the task's mutex is taken and restored after it was
    // released: threads of this task may take the interpreter lock meanwhile.
    InterpreterLockReleaseT interpreterReleased;
    ObjectLockT held(getMutex());
    while (m_State.load(std::memory_order_relaxed) == kStateRunning)
        m_FinishedCondition.wait(held);
}

void TaskT::tellHost(char const* outcome, std::string_view why) const noexcept
{
    TaskRunEntryT const* const entry = getRunEntry();
    if (entry == nullptr)
        return;
    // Built on the stack: memory may have run out, and this is how the host
    // learns it.
    char head[96];
    int const length = std::snprintf(head, sizeof head, why.empty() ? "The task %d %s" : "The task %d %s: ",
                                     static_cast<int>(getId()), outcome);
    if (length <= 0)
        return;
    entry->getPacker()->reportFailure(
        std::string_view(head, std::min(static_cast<std::size_t>(length), sizeof head - 1)), why);
}

void TaskT::reportError(std::string_view text) noexcept
{
    ThreadableT::reportError(text);
    tellHost("failed", text);
}

void TaskT::reportUnexpected(char const* what) noexcept
{
    try
    {
        ErrorStreamT report(*this);
        report << kUnexpectedError;
        if (what != nullptr)
            report << ": " << what;
    }
    catch (...)
    {
        // The text could not be built: memory ran out. The flag must still
        // be set.
        reportError(kOutOfMemory);
    }
}

template <typename StepT> bool TaskT::runStep(StepT&& step)
{
    try
    {
        step();
        return true;
    }
    catch (TaskValidationErrorT const& e)
    {
        // A rejected configuration or input is an outcome, not an error; the
        // host still learns why nothing was packed.
        tellHost("did not run", e.what());
        try
        {
            setResult(FATAL_ERROR);
        }
        catch (std::exception const& e)
        {
            reportUnexpected(e.what());
        }
        catch (...)
        {
            reportUnexpected(nullptr);
        }
    }
    catch (std::exception const& e)
    {
        reportUnexpected(e.what());
    }
    catch (boost::thread_interrupted const&)
    {
        // The run was stopped by the engine, which ends the operation or
        // cancels it and needs no word of it: the flag alone.
        ThreadableT::reportError(kUnexpectedError);
    }
    catch (...)
    {
        reportUnexpected(nullptr);
    }
    return false;
}

void TaskT::threadMain()
{
    TaskRunEntryT* const entry = m_RunEntry.load(std::memory_order_acquire);
    if (entry == nullptr)
        throw std::logic_error("Task thread started without a run entry");

    bool const checked = runStep([this] {
        checkConfig();
        validate();
        // Set before the call, so that a failing preparation is not retried
        // by a later run.
        if (!m_Prepared.exchange(true))
            prepare();
    });
    if (checked)
    {
        runStep([this, entry] {
            if (entry->getPacker()->isCancelled())
                return;
            run();
            afterRun();
        });
    }

    // The result is stored before the host is told and before the state
    // leaves running: a woken waiter always finds it.
    runStep([this] {
        if (!hasResult())
            setResult(isErrorReported() ? FATAL_ERROR : CANCELLED);
    });

    // No lock of this task is held here; the host takes its own mutex and
    // then this task's (in markFinished).
    entry->notifyFinished();
}

} // namespace tgrx_core
