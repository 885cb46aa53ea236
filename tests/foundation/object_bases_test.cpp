/*
 * Exercises the mutex, condition, protection and thread bases, above all how a thread is started,
 * asked to stop, joined, and how its end is reported. ScriptedThreadT runs a body supplied by the
 * test and records the calls of its stop and join hooks, so a test can see which steps ran and in
 * what interruption state. Waits on a condition follow one pattern: take the object's lock, test
 * the flag, and wait in a loop, because a wake-up alone proves nothing. Time limits only turn a
 * lost notification into a failed test instead of a hang.
 */
#include "foundation/conditionable.hpp"
#include "foundation/error_stream.hpp"
#include "foundation/lockable.hpp"
#include "foundation/protectable.hpp"
#include "foundation/threadable.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <type_traits>

using namespace tgrx_core;

namespace
{

// Generous bound for waits that only guard against a hang; no test depends on it.
constexpr auto kHangGuard = std::chrono::seconds(30);

// waitFor takes an absolute time, so the deadline is worked out at the call; a loop that asks
// again after a wake-up gets a fresh 30 seconds.
boost::chrono::system_clock::time_point hangGuardDeadline()
{
    return boost::chrono::system_clock::now() + boost::chrono::seconds(30);
}

// The shape of a task: threadable and protectable over one object mutex.
class TaskLikeT : public ThreadableT, protected ProtectableT
{
public:
    // Stopping belongs in the most derived destructor: the thread calls the virtual threadMain,
    // and that override is gone once a base destructor runs.
    ~TaskLikeT() override { stop(); }
    // Each accessor names its base, so that the test can compare the mutex reached by either path.
    boost::mutex* conditionMutex() { return &ConditionableT::getMutex(); }
    boost::mutex* protectionMutex() { return &ProtectableT::getMutex(); }

protected:
    void threadMain() override {}
};

// A threadable whose body is given by the test; counts its hook calls and
// records whether interruption was disabled while they ran.
class ScriptedThreadT : public ThreadableT
{
public:
    using BodyT = std::function<void(ScriptedThreadT&)>;

    explicit ScriptedThreadT(BodyT body = {}) : m_Body(std::move(body)) {}
    // Joins before m_Body and the counters are destroyed, since a running thread still uses them.
    ~ScriptedThreadT() override { stop(); }

    // Takes no lock, so call it only while no thread runs the body, as after a join.
    void setBody(BodyT body) { m_Body = std::move(body); }

    // Waits on the object's own condition until the thread is interrupted.
    void waitUntilInterrupted()
    {
        // The loop has no exit of its own: wait is an interruption point, and
        // boost::thread_interrupted leaves through it, with the lock released as the stack
        // unwinds.
        ObjectLockT held = lock();
        for (;;)
            wait(held);
    }

    // Waits, with interruption disabled, until onStop has run: only the
    // broadcast of requestStop can end this wait.
    void waitForStopRequestUninterruptibly()
    {
        // Without this an interruption could end the wait and hide a missing broadcast. If onStop
        // has already run, the loop is skipped.
        boost::this_thread::disable_interruption noInterruption;
        ObjectLockT held = lock();
        while (!m_StopHookRan.load())
            wait(held);
    }

    // Atomic because the hooks run on whichever thread calls stop or join, which can be the
    // object's own, while the test reads the values from another.
    std::atomic<int> m_OnStopCalls{0};
    std::atomic<int> m_OnJoinCalls{0};
    std::atomic<bool> m_StopHookRan{false};
    std::atomic<bool> m_InterruptibleInHooks{false};

protected:
    void threadMain() override
    {
        // Calling an empty std::function throws std::bad_function_call, which would be reported as
        // a thread error, so without a body the thread simply returns.
        if (m_Body)
            m_Body(*this);
    }
    void onStop() override
    {
        ++m_OnStopCalls;
        // Set but never cleared, so a single hook call with interruption enabled is remembered.
        if (boost::this_thread::interruption_enabled())
            m_InterruptibleInHooks = true;
        // Set last, so that a waiter who sees it also finds the count raised.
        m_StopHookRan = true;
    }
    void onJoin() override
    {
        ++m_OnJoinCalls;
        if (boost::this_thread::interruption_enabled())
            m_InterruptibleInHooks = true;
    }

private:
    BodyT m_Body;
};

// Waits on the listener until the thread has finished, the way an owner does:
// test the flag under the listener's mutex, wait otherwise.
bool waitUntilFinished(ConditionableT& listener, ThreadableT const& thread)
{
    // The mutex is held from the test of the flag until waitFor gives it up, so a notification
    // sent under that mutex cannot fall between the two and be missed. False means that the
    // deadline passed first.
    ObjectLockT held = listener.lock();
    while (!thread.isFinished())
        if (!listener.waitFor(held, hangGuardDeadline()))
            return false;
    return true;
}

} // namespace

// ---- LockableT, ConditionableT ------------------------------------------------

static_assert(!std::is_copy_constructible_v<LockableT<true, false>>);
// Only the second template argument differs from the assertion before, so it is the one that
// permits copying.
static_assert(std::is_copy_constructible_v<LockableT<true, true>>);
static_assert(!std::is_copy_constructible_v<ScriptedThreadT>);

TEST(Lockable, CopyGetsFreshMutexAndLeavesSourceLockAlone)
{
    LockableT<true, true> source;
    ObjectLockT sourceHeld = source.lock();

    // A copy taken while the source's mutex is held neither blocks nor
    // inherits the held state.
    LockableT<true, true> copy(source);
    EXPECT_NE(&copy.getMutex(), &source.getMutex());
    EXPECT_TRUE(copy.getMutex().try_lock());
    // A mutex must not be destroyed while locked, so the successful try is undone.
    copy.getMutex().unlock();

    LockableT<true, true> assigned;
    boost::mutex* const ownMutex = &assigned.getMutex();
    // This thread still holds the source's mutex, so an assignment that tried to lock it would
    // never return.
    assigned = source;
    EXPECT_EQ(&assigned.getMutex(), ownMutex);
}

TEST(Lockable, TaskShapeHasOneObjectMutex)
{
    TaskLikeT task;
    // With one mutex, a lock held for a condition wait also covers the protection state.
    EXPECT_EQ(task.conditionMutex(), task.protectionMutex());
}

TEST(Conditionable, WaitRefusesALockOfAnotherMutexOrNone)
{
    ConditionableT condition;
    boost::mutex other;
    ObjectLockT foreign(other);
    // A lock on some other mutex would not guard the flag being waited for, so it is refused by an
    // exception rather than waited on. The empty lock below, which has no mutex at all, is refused
    // alike.
    EXPECT_THROW(condition.wait(foreign), std::logic_error);
    ObjectLockT empty;
    EXPECT_THROW(condition.waitFor(empty, hangGuardDeadline()), std::logic_error);
}

TEST(Conditionable, WaitForPastDeadlineReturnsFalseWithLockHeld)
{
    ConditionableT condition;
    ObjectLockT held = condition.lock();
    EXPECT_FALSE(condition.waitFor(held, boost::chrono::system_clock::now() - boost::chrono::seconds(1)));
    // Callers test their flag right after waitFor, so the lock has to be held again even when time
    // ran out.
    EXPECT_TRUE(held.owns_lock());
}

TEST(Conditionable, NotifyAllLockedWakesAFlagWaiter)
{
    ConditionableT condition;
    bool ready = false; // guarded by the condition's object mutex
    boost::thread setter([&] {
        {
            ObjectLockT held = condition.lock();
            ready = true;
        }
        condition.notifyAllLocked();
    });
    // Turns false when the deadline passes, which ends the loop below and lets a lost notification
    // fail the test.
    bool woke = true;
    {
        ObjectLockT held = condition.lock();
        while (!ready && woke)
            woke = condition.waitFor(held, hangGuardDeadline());
    }
    setter.join();
    EXPECT_TRUE(woke);
}

// ---- ProtectableT ---------------------------------------------------------------

namespace
{
class PlainProtectableT : public ProtectableT
{
public:
    // Makes the protected mutex reachable, so the tests can probe whether it is held.
    boost::mutex& mutex() { return getMutex(); }
};
} // namespace

TEST(Protectable, LocksBeforeAndAfterProtection)
{
    PlainProtectableT object;
    EXPECT_FALSE(object.isProtected());
    {
        ObjectLockT access = object.accessLock();
        EXPECT_TRUE(access.owns_lock());
        EXPECT_EQ(access.mutex(), &object.mutex());
    }
    {
        ObjectLockT modify = object.modifyLock();
        EXPECT_TRUE(modify.owns_lock());
    }

    object.protect();
    EXPECT_TRUE(object.isProtected());
    // Once the object is protected, modifyLock refuses changes, so readers get a lock that owns
    // nothing and do not hold each other up.
    ObjectLockT access = object.accessLock();
    EXPECT_FALSE(access.owns_lock());
    EXPECT_EQ(access.mutex(), nullptr);
    try
    {
        object.modifyLock();
        ADD_FAILURE() << "modifyLock on a protected object returned";
    }
    catch (std::runtime_error const& e)
    {
        EXPECT_STREQ(e.what(), "Trying to modify a protected object");
    }
    // The failed modification left the mutex free.
    EXPECT_TRUE(object.mutex().try_lock());
    object.mutex().unlock();
}

TEST(Protectable, CallbackRunsOnceUnderTheMutex)
{
    PlainProtectableT object;
    int calls = 0;
    bool mutexHeldInCallback = false;
    auto const callback = [&] {
        ++calls;
        mutexHeldInCallback = !object.mutex().try_lock();
        // A try that succeeded has taken the mutex, so it must be given back or the next lock on
        // it would block.
        if (!mutexHeldInCallback)
            object.mutex().unlock();
    };
    object.protect(callback);
    object.protect(callback);
    {
        // protect takes the mutex itself, while protectUnlocked expects its caller to hold it. Of
        // the three requests here only the first finds the object unprotected, so the callback
        // runs once.
        ObjectLockT held(object.mutex());
        object.protectUnlocked(callback);
    }
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(mutexHeldInCallback);
    EXPECT_TRUE(object.isProtected());
}

TEST(Protectable, ProtectUnlockedMarksAndRunsCallbackOnce)
{
    PlainProtectableT object;
    int calls = 0;
    {
        ObjectLockT held(object.mutex());
        // Here the first protection comes through protectUnlocked, and the later protect must
        // notice it and leave its callback alone.
        object.protectUnlocked([&] { ++calls; });
        object.protectUnlocked([&] { ++calls; });
    }
    object.protect([&] { ++calls; });
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(object.isProtected());
}

// ---- ThreadableT -------------------------------------------------------------------

TEST(Threadable, FailureReportTexts)
{
    struct Case
    {
        char const* name;
        // boost::thread_interrupted does not derive from std::exception, so it needs a text of its
        // own; a thrown int carries no message to append.
        std::function<void()> thrower;
        char const* expected;
    } const cases[] = {
        {"interruption", [] { throw boost::thread_interrupted(); }, "Fatal error: thread interrupted"},
        {"standard", [] { throw std::runtime_error("bad outline"); }, "Fatal error: bad outline"},
        {"other", [] { throw 42; }, "Fatal error"},
    };
    for (auto const& c : cases)
    {
        std::exception_ptr failure;
        try
        {
            c.thrower();
        }
        catch (...)
        {
            failure = std::current_exception();
        }
        EXPECT_EQ(describeThreadFailure(failure), c.expected) << c.name;
    }
}

TEST(Threadable, ErrorStreamSetsOwnersFlagOnly)
{
    ScriptedThreadT owner;
    EXPECT_FALSE(owner.isErrorReported());
    {
        // The inner scope ends the stream's life: the flag is still clear after the text is
        // written and set only once the stream is destroyed.
        ErrorStreamT report(owner);
        report << "Exception caught: " << 3 << std::endl;
        EXPECT_FALSE(owner.isErrorReported());
    }
    EXPECT_TRUE(owner.isErrorReported());
}

TEST(Threadable, StopNeverStartedRunsHooksOnly)
{
    ScriptedThreadT thread;
    EXPECT_TRUE(thread.isJoined());
    // With no thread to wait for, stop still calls each hook once. isFinished stays false because
    // no body has ended, while isJoined is true from the start.
    thread.stop();
    EXPECT_EQ(thread.m_OnStopCalls.load(), 1);
    EXPECT_EQ(thread.m_OnJoinCalls.load(), 1);
    EXPECT_TRUE(thread.isJoined());
    EXPECT_FALSE(thread.isFinished());
    EXPECT_FALSE(thread.isErrorReported());
}

TEST(Threadable, HowTheBodyEndsDecidesTheErrorFlag)
{
    // An interruption counts as an error only when it leaves the body; a body that catches it and
    // returns ends like any other.
    struct Case
    {
        char const* name;
        ScriptedThreadT::BodyT body;
        bool stopIt; // needs requestStop to end
        bool errorReported;
    } const cases[] = {
        {"returns", [](ScriptedThreadT&) {}, false, false},
        {"throws std::runtime_error", [](ScriptedThreadT&) { throw std::runtime_error("x"); }, false, true},
        {"throws a non-standard value", [](ScriptedThreadT&) { throw 7; }, false, true},
        {"interruption escapes a condition wait", [](ScriptedThreadT& t) { t.waitUntilInterrupted(); }, true,
         true},
        {"interruption caught inside the body",
         [](ScriptedThreadT& t) {
             try
             {
                 t.waitUntilInterrupted();
             }
             catch (boost::thread_interrupted const&)
             {
             }
         },
         true, false},
    };
    for (auto const& c : cases)
    {
        ScriptedThreadT thread(c.body);
        thread.start();
        // Two of the bodies wait until they are interrupted, so a plain join on them would never
        // return.
        if (c.stopIt)
            thread.stop();
        else
            thread.join();
        EXPECT_TRUE(thread.isFinished()) << c.name;
        EXPECT_TRUE(thread.isJoined()) << c.name;
        EXPECT_EQ(thread.isErrorReported(), c.errorReported) << c.name;
    }
}

TEST(Threadable, RequestStopBroadcastReachesAnUninterruptibleWaiter)
{
    ScriptedThreadT thread([](ScriptedThreadT& t) { t.waitForStopRequestUninterruptibly(); });
    thread.start();
    // The body may not have reached its wait yet; it then finds the hook's flag already set and
    // does not wait at all.
    thread.requestStop();
    thread.join();
    EXPECT_TRUE(thread.isFinished());
    EXPECT_FALSE(thread.isErrorReported());
    EXPECT_EQ(thread.m_OnStopCalls.load(), 1);
    EXPECT_EQ(thread.m_OnJoinCalls.load(), 1);
}

TEST(Threadable, StopFromOwnThreadFailsAfterRequestingInterruption)
{
    std::string message;
    // Both flags start at the opposite of what is expected, so a body that never ran cannot pass
    // the test.
    bool interruptionRequested = false;
    bool joinedInside = true;
    ScriptedThreadT thread([&](ScriptedThreadT& t) {
        try
        {
            t.stop();
        }
        catch (boost::thread_resource_error const& e)
        {
            message = e.what();
        }
        // interruption_requested only looks at the request and does not consume it, which shows
        // that stop interrupted the thread before its join failed.
        interruptionRequested = boost::this_thread::interruption_requested();
        joinedInside = t.isJoined();
    });
    thread.start();
    thread.join();

    // rfind from position 0 tests for a prefix, leaving room for system text that the library may
    // append.
    EXPECT_EQ(message.rfind("boost thread: trying joining itself", 0), 0u) << message;
    EXPECT_TRUE(interruptionRequested);
    EXPECT_FALSE(joinedInside);
    EXPECT_EQ(thread.m_OnStopCalls.load(), 1);
    EXPECT_EQ(thread.m_OnJoinCalls.load(), 2); // the failed inner join, then ours
    EXPECT_FALSE(thread.isErrorReported());
    EXPECT_TRUE(thread.isJoined());
}

TEST(Threadable, StoppingRunsWithInterruptionDisabled)
{
    ScriptedThreadT child;
    bool interruptibleBefore = false;
    ScriptedThreadT parent([&](ScriptedThreadT&) {
        interruptibleBefore = boost::this_thread::interruption_enabled();
        // The child is never started, so its hooks run here on the parent's thread and record
        // whether these calls turned the parent's interruption off. interruptibleBefore shows that
        // it was on until then.
        child.stop();
        child.requestStop();
        child.join();
    });
    parent.start();
    parent.join();
    EXPECT_TRUE(interruptibleBefore);
    EXPECT_EQ(child.m_OnStopCalls.load(), 2);
    EXPECT_FALSE(child.m_InterruptibleInHooks.load());
}

TEST(Threadable, JoinedFlagAndRestartResetFlags)
{
    ScriptedThreadT thread([](ScriptedThreadT&) { throw std::runtime_error("first run fails"); });
    EXPECT_TRUE(thread.isJoined());

    thread.start();
    // Holds even if the body has already ended: only a join, not the end of the body, makes the
    // thread count as joined.
    EXPECT_FALSE(thread.isJoined());
    thread.join();
    EXPECT_TRUE(thread.isJoined());
    EXPECT_TRUE(thread.isErrorReported());
    thread.join(); // already joined: nothing to do
    EXPECT_TRUE(thread.isJoined());

    // The thread is joined here, so nothing reads the body while it is replaced.
    thread.setBody([](ScriptedThreadT&) {});
    thread.start();
    EXPECT_FALSE(thread.isJoined());
    thread.stop();
    EXPECT_TRUE(thread.isJoined());
    EXPECT_TRUE(thread.isFinished());
    // The first run set this flag, so a false here shows that starting again cleared it.
    EXPECT_FALSE(thread.isErrorReported());
}

TEST(Threadable, FinishListenerIsNotifiedOncePerRegistration)
{
    ConditionableT listener;
    ScriptedThreadT thread;

    thread.setFinishListener(&listener);
    thread.start();
    EXPECT_TRUE(waitUntilFinished(listener, thread));
    // Finished does not mean joined, and starting again without a join would detach the first
    // thread.
    thread.join();

    // The end consumed the registration: a second run must not touch the
    // listener, which stays locked here. Were it notified, its end would block
    // on this lock and the join below would not return.
    ObjectLockT listenerHeld = listener.lock();
    thread.start();
    // Joins on another thread, so that this one can give up after the time limit.
    auto joined = std::async(std::launch::async, [&] { thread.join(); });
    bool const endedWithoutListener = joined.wait_for(kHangGuard) == std::future_status::ready;
    // Unlocks before get: if the ending thread is blocked on the listener after all, it can now go
    // on, and the test fails instead of hanging.
    listenerHeld.unlock();
    joined.get();
    EXPECT_TRUE(endedWithoutListener);
    EXPECT_TRUE(thread.isFinished());

    // Registering again makes the next end notify again.
    thread.setFinishListener(&listener);
    thread.start();
    EXPECT_TRUE(waitUntilFinished(listener, thread));
    thread.join();
}

TEST(Threadable, JoinAfterRestartAlsoWaitsForTheDetachedThread)
{
    // The first run blocks until released; a second start detaches it. The
    // detached thread still ends inside this object, so join must outwait it.
    boost::mutex gateMutex;
    boost::condition_variable gate;
    bool open = false;
    std::atomic<int> runs{0};
    std::atomic<bool> firstRunReturned{false};
    ScriptedThreadT thread([&](ScriptedThreadT&) {
        // Tells the bodies apart by arrival: the first to get here waits at the gate, the later
        // one returns at once.
        if (++runs != 1)
            return;
        {
            // Leaves the gate as the only way out; an interruption would throw past the line that
            // sets firstRunReturned.
            boost::this_thread::disable_interruption noInterruption;
            boost::unique_lock<boost::mutex> held(gateMutex);
            while (!open)
                gate.wait(held);
        }
        firstRunReturned = true;
    });
    thread.start();
    // The gate is still closed, so the thread of the first start cannot have ended when this start
    // detaches it.
    thread.start();
    {
        boost::lock_guard<boost::mutex> held(gateMutex);
        // Changed under the gate's mutex, so the waiter cannot test the old value and then miss
        // the notification.
        open = true;
    }
    gate.notify_all();
    thread.join();
    EXPECT_EQ(runs.load(), 2);
    // Set just before the waiting body returns, so finding it true after the join shows that the
    // join outlasted that body.
    EXPECT_TRUE(firstRunReturned.load());
    EXPECT_TRUE(thread.isFinished());
    EXPECT_TRUE(thread.isJoined());
    EXPECT_FALSE(thread.isErrorReported());
}
