#include "task_fixtures.hpp"

#include "foundation/errors.hpp"
#include "foundation/interpreter_lock.hpp"
#include "foundation/run_config.hpp"
#include "foundation/task.hpp"
#include "foundation/task_host.hpp"
#include "foundation/task_result.hpp"
#include "foundation/task_run_entry.hpp"
#include "foundation/task_templates.hpp"

#include <gtest/gtest.h>

#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tgrx_core;

namespace
{

// Generous bound for waits that only guard against a hang; no test depends on it.
constexpr auto kHangGuard = std::chrono::seconds(30);

// The configuration kind that the test task needs.
class TestConfigT : public RunConfigT
{
public:
    std::unique_ptr<RunConfigT> clone() const override { return std::make_unique<TestConfigT>(*this); }
};

enum class RunActionT
{
    Return,          // returns without storing a result
    StoreSuccess,    // stores SUCCESS
    ThrowRuntime,    // throws std::runtime_error
    StoreThenThrow,  // stores SUCCESS, then throws std::runtime_error
    ThrowOther,      // throws an int
    ThrowInterrupt,  // throws boost::thread_interrupted
    WaitForGate,     // stores SUCCESS once the test opens the run gate
};

struct ScriptT
{
    RunActionT m_Run = RunActionT::StoreSuccess;
    bool m_ValidateFails = false;
    bool m_PrepareThrows = false;
    bool m_AfterRunThrows = false;
    std::int32_t m_FinishedState = TaskT::kStateFinished;
};

class TestTaskT : public TaskWithResultAndConfigT<TaskResultT, TestConfigT>
{
public:
    explicit TestTaskT(ScriptT script = {}, std::int32_t id = 0) : TaskWithResultAndConfigT(id), m_Script(script) {}
    ~TestTaskT() override { stop(); }

    std::int32_t finishedState() const override { return m_Script.m_FinishedState; }

    TestConfigT& checkConfig() override
    {
        ++m_CheckConfigCalls;
        try
        {
            return TaskWithResultAndConfigT::checkConfig();
        }
        catch (TaskValidationErrorT const& e)
        {
            m_ConfigError = e.what();
            throw;
        }
    }

    void setScript(ScriptT script) { m_Script = script; }

    std::atomic<int> m_CheckConfigCalls{0};
    std::atomic<int> m_ValidateCalls{0};
    std::atomic<int> m_PrepareCalls{0};
    std::atomic<int> m_RunCalls{0};
    std::atomic<int> m_AfterRunCalls{0};
    // Written on the task's thread, read after the wait.
    std::string m_ConfigError;
    boost::thread::id m_RunThread;
    // The run lets the test know it started, then waits for the test.
    GateT m_RunEntered;
    GateT m_RunGate;
    // Extra work of a run, on the task's thread.
    std::function<void()> m_RunHook;

protected:
    void validate() override
    {
        ++m_ValidateCalls;
        if (m_Script.m_ValidateFails)
            throwTaskValidationError("No input for the test task");
    }
    void prepare() override
    {
        ++m_PrepareCalls;
        if (m_Script.m_PrepareThrows)
            throw std::runtime_error("prepare failed");
    }
    void run() override
    {
        ++m_RunCalls;
        m_RunThread = boost::this_thread::get_id();
        if (m_RunHook)
            m_RunHook();
        switch (m_Script.m_Run)
        {
        case RunActionT::Return:
            return;
        case RunActionT::StoreSuccess:
            replaceResult(std::make_shared<TaskResultT>(SUCCESS));
            return;
        case RunActionT::ThrowRuntime:
            throw std::runtime_error("run failed");
        case RunActionT::StoreThenThrow:
            replaceResult(std::make_shared<TaskResultT>(SUCCESS));
            throw std::runtime_error("run failed late");
        case RunActionT::ThrowOther:
            throw 42;
        case RunActionT::ThrowInterrupt:
            throw boost::thread_interrupted();
        case RunActionT::WaitForGate:
            m_RunEntered.open();
            m_RunGate.wait();
            replaceResult(std::make_shared<TaskResultT>(SUCCESS));
            return;
        }
    }
    void afterRun() override
    {
        ++m_AfterRunCalls;
        if (m_Script.m_AfterRunThrows)
            throw std::runtime_error("afterRun failed");
    }

private:
    ScriptT m_Script;
};

// What the host saw when a task told it that its run ended.
struct FinishRecordT
{
    boost::thread::id m_Thread;
    std::int32_t m_StateSeen = -1;
    bool m_HadResult = false;
};

// Keeps the book of started tasks the way the engine object does: entries are
// started under the host's mutex and recorded before it is released; the end
// hook records what it saw and marks the run finished under that mutex.
class FakeHostT : public TaskHostT
{
public:
    // Stop and join every task while the host is still whole: a task thread
    // ends its run with a call into the host.
    ~FakeHostT() override { m_Book.stopTasks(); }

    bool isCancelled() const override { return m_Cancelled.load(); }

    void reportFailure(std::string_view head, std::string_view detail) noexcept override
    {
        std::lock_guard<std::mutex> guard(m_ToldMutex);
        m_Told.append(head).append(detail);
    }

    void onTaskFinished(TaskRunEntryT& entry) override
    {
        boost::lock_guard<boost::mutex> guard(m_Book.mutex());
        TaskT* const task = entry.getTask();
        m_Finishes.push_back({boost::this_thread::get_id(), task->getState(), task->hasResult()});
        entry.markFinished();
    }

    // Starts the task with a copy of the configuration (none for a null one)
    // and, unless the copy asks for an asynchronous start, waits for it.
    void runTask(std::shared_ptr<TaskT> const& task, RunConfigT const* config)
    {
        m_Book.run(this, task, config);
    }

    std::size_t entryCount() { return m_Book.size(); }
    std::vector<FinishRecordT> finishes()
    {
        boost::lock_guard<boost::mutex> guard(m_Book.mutex());
        return m_Finishes;
    }
    // What the tasks told the host of their failures, one text after another.
    std::string told()
    {
        std::lock_guard<std::mutex> guard(m_ToldMutex);
        return m_Told;
    }

    std::atomic<bool> m_Cancelled{false};

private:
    TaskBookT m_Book;
    std::vector<FinishRecordT> m_Finishes;
    std::mutex m_ToldMutex;
    std::string m_Told;
};

TestConfigT syncConfig() { return TestConfigT(); }

TestConfigT asyncConfig()
{
    TestConfigT config;
    config.setAsyn(true);
    return config;
}

TGRX_RETCODE resultCode(TestTaskT const& task)
{
    auto const result = task.getResult();
    return result ? result->getRetCode() : NOT_SET;
}

} // namespace

TEST(TaskTest, NeverStartedTaskIsNewAndItsWaitReturnsAtOnce)
{
    auto const task = std::make_shared<TestTaskT>(ScriptT{}, 7);
    task->waitForFinish();
    EXPECT_EQ(task->getState(), TaskT::kStateNew);
    EXPECT_EQ(task->getId(), 7);
    EXPECT_EQ(task->getRunEntry(), nullptr);
    EXPECT_FALSE(task->hasResult());
    EXPECT_FALSE(task->isProtected());
}

// One synchronous run per case: what the run leaves behind.
TEST(TaskTest, RunOutcomeByFailureKind)
{
    enum class ConfigKindT
    {
        Matching,
        None,
        WrongKind,
    };
    struct CaseT
    {
        char const* m_Name;
        ScriptT m_Script;
        ConfigKindT m_Config;
        bool m_Cancelled;
        TGRX_RETCODE m_Code;
        bool m_ErrorReported;
        int m_Validates, m_Prepares, m_Runs, m_AfterRuns;
        char const* m_ConfigError;
        // Why the task failed, as the host hears it; empty for no failure.
        char const* m_Told;
    };
    ScriptT const plain;
    auto with = [](auto change) {
        ScriptT script;
        change(script);
        return script;
    };
    CaseT const cases[] = {
        {"run stores its result", plain, ConfigKindT::Matching, false, SUCCESS, false, 1, 1, 1, 1, "", ""},
        {"run returns without a result", with([](ScriptT& s) { s.m_Run = RunActionT::Return; }),
         ConfigKindT::Matching, false, CANCELLED, false, 1, 1, 1, 1, "", ""},
        {"validation rejects the input", with([](ScriptT& s) { s.m_ValidateFails = true; }),
         ConfigKindT::Matching, false, FATAL_ERROR, false, 1, 0, 0, 0, "",
         "The task 5 did not run: No input for the test task"},
        {"no configuration", plain, ConfigKindT::None, false, FATAL_ERROR, false, 0, 0, 0, 0,
         "Invalid config provided", "The task 5 did not run: Invalid config provided"},
        {"configuration of another kind", plain, ConfigKindT::WrongKind, false, FATAL_ERROR, false, 0, 0, 0,
         0, "Invalid config provided", "The task 5 did not run: Invalid config provided"},
        {"operation already cancelled", plain, ConfigKindT::Matching, true, CANCELLED, false, 1, 1, 0, 0, "",
         ""},
        {"prepare throws", with([](ScriptT& s) { s.m_PrepareThrows = true; }), ConfigKindT::Matching, false,
         FATAL_ERROR, true, 1, 1, 0, 0, "",
         "The task 5 failed: Unexpected error in TaskT::threadMain: prepare failed"},
        {"run throws a standard exception", with([](ScriptT& s) { s.m_Run = RunActionT::ThrowRuntime; }),
         ConfigKindT::Matching, false, FATAL_ERROR, true, 1, 1, 1, 0, "",
         "The task 5 failed: Unexpected error in TaskT::threadMain: run failed"},
        {"run stores a result, then throws", with([](ScriptT& s) { s.m_Run = RunActionT::StoreThenThrow; }),
         ConfigKindT::Matching, false, SUCCESS, true, 1, 1, 1, 0, "",
         "The task 5 failed: Unexpected error in TaskT::threadMain: run failed late"},
        {"run throws a non-standard exception", with([](ScriptT& s) { s.m_Run = RunActionT::ThrowOther; }),
         ConfigKindT::Matching, false, FATAL_ERROR, true, 1, 1, 1, 0, "",
         "The task 5 failed: Unexpected error in TaskT::threadMain"},
        {"run is interrupted", with([](ScriptT& s) { s.m_Run = RunActionT::ThrowInterrupt; }),
         ConfigKindT::Matching, false, FATAL_ERROR, true, 1, 1, 1, 0, "", ""},
        {"afterRun throws after a run without result",
         with(
             [](ScriptT& s)
             {
                 s.m_Run = RunActionT::Return;
                 s.m_AfterRunThrows = true;
             }),
         ConfigKindT::Matching, false, FATAL_ERROR, true, 1, 1, 1, 1, "",
         "The task 5 failed: Unexpected error in TaskT::threadMain: afterRun failed"},
    };

    for (CaseT const& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        FakeHostT host;
        host.m_Cancelled = c.m_Cancelled;
        auto const task = std::make_shared<TestTaskT>(c.m_Script, 5);

        TestConfigT const matching;
        RunConfigT const wrongKind;
        RunConfigT const* const config = c.m_Config == ConfigKindT::Matching  ? &matching
                                         : c.m_Config == ConfigKindT::WrongKind ? &wrongKind
                                                                                : nullptr;
        host.runTask(task, config);

        EXPECT_EQ(task->getState(), TaskT::kStateFinished);
        EXPECT_EQ(resultCode(*task), c.m_Code);
        EXPECT_EQ(task->isErrorReported(), c.m_ErrorReported);
        EXPECT_EQ(task->m_CheckConfigCalls.load(), 1);
        EXPECT_EQ(task->m_ValidateCalls.load(), c.m_Validates);
        EXPECT_EQ(task->m_PrepareCalls.load(), c.m_Prepares);
        EXPECT_EQ(task->m_RunCalls.load(), c.m_Runs);
        EXPECT_EQ(task->m_AfterRunCalls.load(), c.m_AfterRuns);
        EXPECT_EQ(task->m_ConfigError, c.m_ConfigError);
        EXPECT_EQ(host.told(), c.m_Told);
        EXPECT_EQ(task->getRunEntry(), nullptr);
        EXPECT_EQ(host.finishes().size(), 1u);
    }
}

TEST(TaskTest, ConfigurationIsRefusedOutsideARun)
{
    TestTaskT task;
    try
    {
        task.checkConfig();
        FAIL() << "no run, no configuration";
    }
    catch (TaskValidationErrorT const& e)
    {
        EXPECT_STREQ(e.what(), "Invalid config provided");
    }
}

TEST(TaskTest, RunningOrFinishedTaskRefusesAnotherStart)
{
    FakeHostT host;
    ScriptT script;
    script.m_Run = RunActionT::WaitForGate;
    auto const task = std::make_shared<TestTaskT>(script);
    TestConfigT const config = asyncConfig();

    host.runTask(task, &config);
    task->m_RunEntered.wait();
    EXPECT_EQ(task->getState(), TaskT::kStateRunning);
    EXPECT_NE(task->getRunEntry(), nullptr);
    try
    {
        host.runTask(task, &config);
        FAIL() << "a running task was started again";
    }
    catch (std::runtime_error const& e)
    {
        EXPECT_STREQ(e.what(), "Task already started");
    }
    EXPECT_EQ(task->getState(), TaskT::kStateRunning);
    EXPECT_EQ(host.entryCount(), 1u);

    task->m_RunGate.open();
    task->waitForFinish();
    EXPECT_EQ(task->getState(), TaskT::kStateFinished);
    EXPECT_EQ(resultCode(*task), SUCCESS);

    // Finished for good: a task with the default finished state never runs again.
    EXPECT_THROW(host.runTask(task, &config), std::runtime_error);
    EXPECT_EQ(task->getState(), TaskT::kStateFinished);
    EXPECT_EQ(task->m_RunCalls.load(), 1);
}

TEST(TaskTest, RestartableTaskChecksEveryRunAndPreparesOnce)
{
    FakeHostT host;
    ScriptT script;
    script.m_FinishedState = TaskT::kStateRestartable;
    auto const task = std::make_shared<TestTaskT>(script);
    TestConfigT const config = syncConfig();

    host.runTask(task, &config);
    EXPECT_EQ(task->getState(), TaskT::kStateRestartable);
    auto const firstResult = task->getResult();

    script.m_Run = RunActionT::Return;
    task->setScript(script);
    host.runTask(task, &config);

    EXPECT_EQ(task->getState(), TaskT::kStateRestartable);
    EXPECT_EQ(task->m_CheckConfigCalls.load(), 2);
    EXPECT_EQ(task->m_ValidateCalls.load(), 2);
    EXPECT_EQ(task->m_PrepareCalls.load(), 1);
    EXPECT_EQ(task->m_RunCalls.load(), 2);
    // The second run kept the first run's result: it stored none of its own.
    EXPECT_EQ(task->getResult(), firstResult);
    EXPECT_EQ(firstResult->getRetCode(), SUCCESS);
    EXPECT_EQ(host.finishes().size(), 2u);
}

TEST(TaskTest, FailedPreparationIsNotRetriedByALaterRun)
{
    FakeHostT host;
    ScriptT script;
    script.m_FinishedState = TaskT::kStateRestartable;
    script.m_PrepareThrows = true;
    auto const task = std::make_shared<TestTaskT>(script);
    TestConfigT const config = syncConfig();

    host.runTask(task, &config);
    EXPECT_EQ(resultCode(*task), FATAL_ERROR);
    EXPECT_EQ(task->m_RunCalls.load(), 0);

    host.runTask(task, &config);
    EXPECT_EQ(task->m_PrepareCalls.load(), 1);
    EXPECT_EQ(task->m_RunCalls.load(), 1);
    EXPECT_FALSE(task->isErrorReported());
    EXPECT_EQ(resultCode(*task), SUCCESS);
}

TEST(TaskTest, IdIsWritableOnlyBeforeTheFirstStart)
{
    FakeHostT host;
    auto const task = std::make_shared<TestTaskT>();
    task->setId(5);
    EXPECT_EQ(task->getId(), 5);

    TestConfigT const config = syncConfig();
    host.runTask(task, &config);
    EXPECT_TRUE(task->isProtected());
    try
    {
        task->setId(6);
        FAIL() << "a started task changed its id";
    }
    catch (std::runtime_error const& e)
    {
        EXPECT_STREQ(e.what(), "Trying to modify a protected object");
    }
    EXPECT_EQ(task->getId(), 5);
}

TEST(TaskTest, HostIsToldOnTheTaskThreadBeforeWaitersWake)
{
    FakeHostT host;
    ScriptT script;
    script.m_Run = RunActionT::WaitForGate;
    auto const task = std::make_shared<TestTaskT>(script);
    TestConfigT const config = asyncConfig();

    host.runTask(task, &config);
    task->m_RunEntered.wait();

    // A second waiter on another thread: when it wakes, the host must already
    // have been told.
    std::atomic<std::size_t> finishesSeenByWaiter{0};
    boost::thread waiter([&] {
        task->waitForFinish();
        finishesSeenByWaiter = host.finishes().size();
    });
    task->m_RunGate.open();
    task->waitForFinish();
    std::size_t const finishesSeenHere = host.finishes().size();
    waiter.join();

    EXPECT_EQ(finishesSeenHere, 1u);
    EXPECT_EQ(finishesSeenByWaiter.load(), 1u);
    FinishRecordT const record = host.finishes().at(0);
    EXPECT_EQ(record.m_Thread, task->m_RunThread);
    EXPECT_NE(record.m_Thread, boost::this_thread::get_id());
    // Told while still running, with the result already stored.
    EXPECT_EQ(record.m_StateSeen, TaskT::kStateRunning);
    EXPECT_TRUE(record.m_HadResult);
}

TEST(TaskRunEntryTest, RefusesAMissingHostOrTask)
{
    FakeHostT host;
    auto const task = std::make_shared<TestTaskT>();
    EXPECT_THROW(TaskRunEntryT(nullptr, task, nullptr), std::invalid_argument);
    EXPECT_THROW(TaskRunEntryT(&host, nullptr, nullptr), std::invalid_argument);

    auto const config = syncConfig().cloneShared();
    TaskRunEntryT const entry(&host, task, config);
    EXPECT_EQ(entry.getPacker(), &host);
    EXPECT_EQ(entry.getTask(), task.get());
    EXPECT_EQ(entry.getConfig(), config.get());
}

namespace
{

// Thread creation fails while this lives: the default stack of new threads
// is larger than any address space. Threads started before are unaffected.
class UnstartableThreadsT
{
public:
    UnstartableThreadsT()
    {
        pthread_getattr_default_np(&m_Saved);
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, std::size_t(1) << 50);
        pthread_setattr_default_np(&huge);
        pthread_attr_destroy(&huge);
    }
    ~UnstartableThreadsT()
    {
        pthread_setattr_default_np(&m_Saved);
        pthread_attr_destroy(&m_Saved);
    }
    UnstartableThreadsT(UnstartableThreadsT const&) = delete;
    UnstartableThreadsT& operator=(UnstartableThreadsT const&) = delete;

private:
    pthread_attr_t m_Saved;
};

} // namespace

// A start whose thread cannot be created must not leave the task running:
// every wait would block for good and the task could never run.
TEST(TaskTest, FailedThreadCreationRestoresThePreviousState)
{
    struct CaseT
    {
        char const* m_Name;
        std::int32_t m_FinishedState;
        bool m_RunFirst;
        std::int32_t m_StateAfterFailure;
    };
    CaseT const cases[] = {
        {"new task", TaskT::kStateFinished, false, TaskT::kStateNew},
        {"restartable task after a run", TaskT::kStateRestartable, true, TaskT::kStateRestartable},
    };
    for (CaseT const& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        FakeHostT host;
        ScriptT script;
        script.m_FinishedState = c.m_FinishedState;
        auto const task = std::make_shared<TestTaskT>(script);
        TestConfigT const config = syncConfig();
        if (c.m_RunFirst)
            host.runTask(task, &config);
        std::size_t const entriesBefore = host.entryCount();

        bool threw = false;
        {
            UnstartableThreadsT noThreads;
            try
            {
                host.runTask(task, &config);
            }
            catch (boost::thread_resource_error const&)
            {
                threw = true;
            }
        }
        EXPECT_TRUE(threw);
        // Checked before the wait below, which would block for good otherwise.
        ASSERT_EQ(task->getState(), c.m_StateAfterFailure);
        EXPECT_EQ(task->getRunEntry(), nullptr);
        EXPECT_TRUE(task->isProtected());
        EXPECT_EQ(host.entryCount(), entriesBefore);
        task->waitForFinish();

        // Once threads can be made again, the task runs.
        host.runTask(task, &config);
        EXPECT_EQ(task->getState(), c.m_FinishedState);
        EXPECT_EQ(resultCode(*task), SUCCESS);
        EXPECT_EQ(task->m_RunCalls.load(), c.m_RunFirst ? 2 : 1);
    }
}

namespace
{

// A stand-in for the interpreter lock: the test thread holds it as a script
// would; the hooks release and take it back and count.
std::timed_mutex g_FakeInterpreterLock;
std::atomic<int> g_Releases{0};
std::atomic<int> g_Restores{0};
std::atomic<void*> g_RestoredState{nullptr};
int g_SavedStateToken = 0;

void* releaseFakeInterpreter()
{
    ++g_Releases;
    g_FakeInterpreterLock.unlock();
    return &g_SavedStateToken;
}

void restoreFakeInterpreter(void* state)
{
    g_FakeInterpreterLock.lock();
    g_RestoredState = state;
    ++g_Restores;
}

// Installs the fake hooks for one test and clears them again.
class FakeInterpreterHooksT
{
public:
    FakeInterpreterHooksT()
    {
        g_Releases = 0;
        g_Restores = 0;
        g_RestoredState = nullptr;
        g_FakeInterpreterLock.lock();
        setInterpreterLockHooks(&releaseFakeInterpreter, &restoreFakeInterpreter);
    }
    ~FakeInterpreterHooksT()
    {
        setInterpreterLockHooks(nullptr, nullptr);
        g_FakeInterpreterLock.unlock();
    }
    FakeInterpreterHooksT(FakeInterpreterHooksT const&) = delete;
    FakeInterpreterHooksT& operator=(FakeInterpreterHooksT const&) = delete;
};

} // namespace

TEST(InterpreterLockTest, WaitForFinishReleasesTheLockWhileItWaits)
{
    FakeInterpreterHooksT hooks;
    FakeHostT host;
    auto const task = std::make_shared<TestTaskT>();
    // Like a real-time result handler: the run needs the interpreter lock,
    // which the waiting script thread holds unless the wait releases it.
    std::atomic<bool> gotInterpreterLock{false};
    task->m_RunHook = [&] {
        if (g_FakeInterpreterLock.try_lock_for(kHangGuard))
        {
            gotInterpreterLock = true;
            g_FakeInterpreterLock.unlock();
        }
    };

    TestConfigT const config = syncConfig();
    host.runTask(task, &config);

    EXPECT_TRUE(gotInterpreterLock.load());
    EXPECT_EQ(g_Releases.load(), 1);
    EXPECT_EQ(g_Restores.load(), 1);
    EXPECT_EQ(g_RestoredState.load(), &g_SavedStateToken);
    EXPECT_EQ(resultCode(*task), SUCCESS);
}

TEST(InterpreterLockTest, LockIsTakenBackWhenAnExceptionLeavesTheWait)
{
    FakeInterpreterHooksT hooks;
    try
    {
        InterpreterLockReleaseT released;
        EXPECT_EQ(g_Releases.load(), 1);
        EXPECT_EQ(g_Restores.load(), 0);
        throw std::runtime_error("wait failed");
    }
    catch (std::runtime_error const&)
    {
    }
    EXPECT_EQ(g_Restores.load(), 1);
    EXPECT_EQ(g_RestoredState.load(), &g_SavedStateToken);
}

TEST(InterpreterLockTest, HooksAreSetAndClearedOnlyAsAPair)
{
    EXPECT_THROW(setInterpreterLockHooks(&releaseFakeInterpreter, nullptr), std::invalid_argument);
    EXPECT_THROW(setInterpreterLockHooks(nullptr, &restoreFakeInterpreter), std::invalid_argument);
    // Without hooks a release does nothing at all.
    g_Releases = 0;
    {
        InterpreterLockReleaseT released;
    }
    EXPECT_EQ(g_Releases.load(), 0);
}
