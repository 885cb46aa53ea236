#pragma once
// ThreadableT: an object that owns one thread running its threadMain. The
// thread is stopped by Boost.Thread interruption and joined by its owner; a
// body that ends by an exception is recorded as an error (only the flag
// survives, unless a derived class passes the text on, as tasks do).

#include "foundation/conditionable.hpp"

#include <boost/thread/thread.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace tgrx_core
{

class ThreadableT : protected ConditionableT
{
public:
    ThreadableT() = default;
    ThreadableT(ThreadableT const&) = delete;
    ThreadableT& operator=(ThreadableT const&) = delete;

protected:
    // The thread body.
    virtual void threadMain() = 0;

public:
    // Detaches a thread that is still held; never joins it. Derived classes
    // whose thread uses their members call stop() first in their destructors.
    virtual ~ThreadableT();

protected:
    // Run first by requestStop (also through stop): a derived class asks the
    // threads it owns to stop. Runs with interruption of the caller disabled.
    virtual void onStop() {}
    // Run first by join (also through stop): a derived class joins the threads
    // it owns. Runs with interruption of the caller disabled.
    virtual void onJoin() {}

public:
    // Clears joined, finished and error-reported, then starts a new thread
    // running the body. A handle still held from an earlier start is detached.
    // Thread creation failure propagates as boost::thread_resource_error.
    void start();

    // onStop, then interrupts the thread and broadcasts the object's condition
    // under the object mutex (which also wakes a waiter whose interruption is
    // disabled). Does not wait. The caller must not hold the object mutex.
    void requestStop();

    // onJoin, then waits until the thread has ended and joins it; sets joined.
    // Nothing to join (never started, already joined) returns after the hook.
    // From the object's own thread: boost::thread_resource_error "boost
    // thread: trying joining itself", flags unchanged.
    void join();

    // requestStop followed by join.
    void stop();

    // Set (sequentially consistent) when the body of the current start ended.
    bool isFinished() const { return m_Finished.load(); }
    bool isErrorReported() const { return m_ErrorReported.load(std::memory_order_acquire); }
    // True while no started thread is left unjoined.
    bool isJoined() const { return m_Joined.load(); }

    // The condition to broadcast (once, with notifyAllLocked) when the body
    // ends; replaces an earlier one. Consumed by that end: a later start needs
    // a new registration.
    void setFinishListener(ConditionableT* listener) { m_FinishListener.store(listener); }

    // Records that the thread failed. The text is written nowhere unless a
    // derived class passes it on.
    virtual void reportError(std::string_view text) noexcept;

private:
    void threadEntry();

    std::atomic<bool> m_Finished{false};
    // Written by the thread, read by the owner after isFinished or join.
    std::atomic<bool> m_ErrorReported{false};
    std::atomic<bool> m_Joined{true};

    // Guards the handle and the live list, so that start, requestStop and join
    // may come from different threads. Never held while running hooks, the
    // body or a listener notification.
    boost::mutex m_ThreadMutex;
    boost::condition_variable m_ThreadEnded;
    boost::thread m_Thread;
    // Threads of this object whose entry has not yet returned: the current one
    // and, after a restart, detached earlier ones still finishing.
    std::vector<boost::thread::id> m_LiveThreads;

    std::atomic<ConditionableT*> m_FinishListener{nullptr};
};

// Receives a device description's thread hint when its packer thread
// starts; does nothing.
void emptyHook(ThreadableT& thread, std::int32_t value);

// The report of a failure whose own text could not be built for lack of
// memory: fixed, so that it needs none.
inline constexpr std::string_view kOutOfMemory = "out of memory";

// What went wrong, for a report: "out of memory" for std::bad_alloc, else what().
char const* failureText(std::exception const& failure) noexcept;

// The report text for an exception that left a thread body:
// "Fatal error: thread interrupted", "Fatal error: " + what(), or "Fatal error".
std::string describeThreadFailure(std::exception_ptr const& failure);

} // namespace tgrx_core
