// The packer object's book of the script's tasks: starting, the end hook,
// waiting for all tasks and stopping them at the end of the operation. No
// interpreter runs here; the interpreter lock hooks are not installed, so the
// waits release nothing.

#include "engine/packer.hpp"

#include "foundation/run_config.hpp"
#include "foundation/task_fixtures.hpp"
#include "foundation/task_result.hpp"
#include "foundation/task_templates.hpp"
#include "pack/pack_result.hpp"
#include "pack/pack_task.hpp"
#include "pack/result_handler_hook.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tgrx_core;

namespace
{

// Runs until its gate opens (or its thread is interrupted); can run again.
class GatedTaskT : public TaskWithResultAndConfigT<TaskResultT, RunConfigT>
{
public:
    explicit GatedTaskT(bool gated) : m_Gated(gated) {}
    ~GatedTaskT() override { stop(); }

    std::int32_t finishedState() const override { return kStateRestartable; }

    GateT m_Entered;
    GateT m_Gate;
    std::atomic<int> m_Runs{0};
    std::atomic<RunConfigT*> m_ConfigSeen{nullptr};

protected:
    void validate() override {}
    void prepare() override {}
    void run() override
    {
        ++m_Runs;
        m_ConfigSeen = &checkConfig();
        m_Entered.open();
        if (m_Gated)
            m_Gate.wait();
        replaceResult(std::make_shared<TaskResultT>(SUCCESS));
    }

private:
    bool m_Gated;
};

void keepNothing(void* /*context*/, QuzMessageT* message)
{
    delete message;
}

struct PackerFixtureT : ::testing::Test
{
    PackerFixtureT()
    {
        m_Input.m_pMessageHandler = &keepNothing;
        m_Input.m_Opcode = 1;
        m_pPacker = std::make_unique<PackerT>(m_Input);
    }
    ~PackerFixtureT() override
    {
        // Task threads call into the packer at their end: join them first.
        m_pPacker->stopAllTasks();
    }

    static PyWrapperT<RunConfigT> config(bool asyn)
    {
        auto config = std::make_shared<RunConfigT>();
        config->setAsyn(asyn);
        return PyWrapperT<RunConfigT>(config);
    }
    static std::shared_ptr<GatedTaskT> task(bool gated) { return std::make_shared<GatedTaskT>(gated); }

    EngineInputT m_Input;
    std::unique_ptr<PackerT> m_pPacker;
};

using ScriptTasks = PackerFixtureT;

TEST_F(ScriptTasks, SynchronousRunReturnsFinishedAsynchronousReturnsAtOnce)
{
    PackerT& packer = *m_pPacker;
    EXPECT_TRUE(packer.waitForAllTasks(0));
    EXPECT_TRUE(packer.waitForAllTasks(-1));

    auto sync = task(false);
    packer.runTask(PyWrapperT<TaskT>(sync), config(false));
    EXPECT_NE(sync->getState(), TaskT::kStateRunning);
    ASSERT_TRUE(sync->getResult());
    EXPECT_EQ(sync->getResult()->getRetCode(), SUCCESS);
    EXPECT_EQ(packer.finishedRunCount(sync.get()), 1u);

    auto async = task(true);
    packer.runTask(PyWrapperT<TaskT>(async), config(true));
    async->m_Entered.wait();
    EXPECT_EQ(async->getState(), TaskT::kStateRunning);
    EXPECT_FALSE(packer.waitForAllTasks(0));
    auto const before = std::chrono::steady_clock::now();
    EXPECT_FALSE(packer.waitForAllTasks(20));
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(20));

    async->m_Gate.open();
    EXPECT_TRUE(packer.waitForAllTasks(-1));
    EXPECT_EQ(packer.finishedRunCount(async.get()), 1u);
}

TEST_F(ScriptTasks, EveryRunHasItsOwnEntryAndItsOwnConfigurationCopy)
{
    PackerT& packer = *m_pPacker;
    auto gated = task(true);
    PyWrapperT<RunConfigT> const asyn = config(true);
    packer.runTask(PyWrapperT<TaskT>(gated), asyn);
    gated->m_Entered.wait();
    // The task runs with a copy: later changes of the script's object do not reach it.
    EXPECT_NE(gated->m_ConfigSeen.load(), asyn.get());

    try
    {
        packer.runTask(PyWrapperT<TaskT>(gated), asyn);
        FAIL() << "a running task started again";
    }
    catch (std::runtime_error const& e)
    {
        EXPECT_STREQ(e.what(), "Task already started");
    }
    gated->m_Gate.open();
    ASSERT_TRUE(packer.waitForAllTasks(-1));
    // The refused start left no entry.
    EXPECT_EQ(packer.finishedRunCount(gated.get()), 1u);

    // After it finished it may run again: a second entry.
    packer.runTask(PyWrapperT<TaskT>(gated), config(false));
    EXPECT_EQ(packer.finishedRunCount(gated.get()), 2u);
    EXPECT_EQ(gated->m_Runs.load(), 2);
}

TEST_F(ScriptTasks, StopAllTasksInterruptsRunningTasksAndJoinsEveryThread)
{
    PackerT& packer = *m_pPacker;
    std::vector<std::shared_ptr<GatedTaskT>> tasks;
    for (int i = 0; i < 3; ++i)
    {
        tasks.push_back(task(i != 0));
        packer.runTask(PyWrapperT<TaskT>(tasks.back()), config(i != 0));
        tasks.back()->m_Entered.wait();
    }

    EXPECT_EQ(packer.stopAllTasks(), 2u);
    for (auto const& t : tasks)
    {
        EXPECT_TRUE(t->isJoined());
        EXPECT_NE(t->getState(), TaskT::kStateRunning);
        ASSERT_TRUE(t->getResult());
    }
    EXPECT_EQ(tasks[0]->getResult()->getRetCode(), SUCCESS);
    // Interrupted in their wait: an error of the task's thread.
    EXPECT_EQ(tasks[1]->getResult()->getRetCode(), FATAL_ERROR);
    EXPECT_TRUE(packer.waitForAllTasks(0));
    EXPECT_EQ(packer.stopAllTasks(), 0u);
}

TEST_F(ScriptTasks, TasksStartedAfterTheCancellationDoNotRun)
{
    PackerT& packer = *m_pPacker;
    packer.cancel();
    auto late = task(true);
    packer.runTask(PyWrapperT<TaskT>(late), config(false));
    EXPECT_EQ(late->m_Runs.load(), 0);
    ASSERT_TRUE(late->getResult());
    EXPECT_EQ(late->getResult()->getRetCode(), CANCELLED);
}

TEST_F(ScriptTasks, ManyTasksFinishingAtOnceAreAllRecorded)
{
    // Entries move between the two maps while others start: the maps grow
    // meanwhile, and no entry may move or get lost.
    PackerT& packer = *m_pPacker;
    std::vector<std::shared_ptr<GatedTaskT>> tasks;
    for (int i = 0; i < 200; ++i)
    {
        tasks.push_back(task(false));
        packer.runTask(PyWrapperT<TaskT>(tasks.back()), config(true));
    }
    ASSERT_TRUE(packer.waitForAllTasks(-1));
    for (auto const& t : tasks)
        EXPECT_EQ(packer.finishedRunCount(t.get()), 1u);
}

TEST_F(ScriptTasks, EmptyHandlesAreRefused)
{
    EXPECT_THROW(m_pPacker->runTask(PyWrapperT<TaskT>(), config(false)), std::invalid_argument);
    EXPECT_THROW(m_pPacker->runTask(PyWrapperT<TaskT>(task(false)), PyWrapperT<RunConfigT>()),
                 std::invalid_argument);
}

// The text of the std::runtime_error that call throws; "" when none.
template <typename CallT> std::string runtimeErrorOf(CallT&& call)
{
    try
    {
        call();
    }
    catch (std::runtime_error const& e)
    {
        return e.what();
    }
    return "";
}

// Threads of the script's own may outlive the engine thread: once the engine
// stops, they may not start tasks, which nobody would join. A task started
// before is still joined.
TEST_F(ScriptTasks, NoTaskStartsOnceTheEngineStops)
{
    PackerT& packer = *m_pPacker;
    auto const earlier = task(true);
    packer.runTask(PyWrapperT<TaskT>(earlier), config(true));
    earlier->m_Entered.wait();

    packer.refuseNewTasks();
    auto const late = task(false);
    for (bool asyn : {true, false})
        EXPECT_EQ(runtimeErrorOf([&] { packer.runTask(PyWrapperT<TaskT>(late), config(asyn)); }),
                  "The engine is stopping: no task can be started");
    EXPECT_EQ(late->getState(), TaskT::kStateNew);
    EXPECT_EQ(late->m_Runs.load(), 0);

    EXPECT_EQ(packer.stopAllTasks(), 1u);
    EXPECT_TRUE(earlier->isJoined());
    EXPECT_EQ(packer.finishedRunCount(late.get()), 0u);
}

// A real-time result handler runs with the result-handler mutex held, which
// every task's own handler calls need, and its own task cannot finish before
// it returns: the waits that could last for good are refused there; bounded
// waits and asynchronous starts are not.
TEST_F(ScriptTasks, AResultHandlerCannotWaitForTasksWithoutLimit)
{
    struct HookT : ResultHandlerHookT
    {
        std::function<void()> m_Body;
        ResultHandlerOutcomeT invoke(ResultHandlerCallT const&, std::string&) override
        {
            m_Body();
            return ResultHandlerOutcomeT::Called;
        }
    } hook;
    PackerT& packer = *m_pPacker;
    auto const running = task(true);
    auto const started = task(false);
    std::vector<std::string> errors;
    bool bounded = true;
    hook.m_Body = [&]
    {
        errors.push_back(runtimeErrorOf([&] { packer.runTask(PyWrapperT<TaskT>(task(false)), config(false)); }));
        errors.push_back(runtimeErrorOf([&] { packer.waitForAllTasks(-1); }));
        bounded = packer.waitForAllTasks(0) || packer.waitForAllTasks(1);
        packer.runTask(PyWrapperT<TaskT>(started), config(true));
    };
    packer.runTask(PyWrapperT<TaskT>(running), config(true));
    running->m_Entered.wait();

    setResultHandlerHook(&hook);
    ScriptObjectHandleT const none;
    callResultHandler({none, none, PyWrapperT<PackTaskT>(), PyWrapperT<PackResultT>()});
    setResultHandlerHook(nullptr);
    EXPECT_FALSE(isInResultHandler());

    EXPECT_EQ(errors, (std::vector<std::string>{
                          "A result handler cannot run a task synchronously: use an asynchronous run configuration",
                          "A result handler cannot wait for all tasks without a time limit"}));
    EXPECT_FALSE(bounded);
    running->m_Gate.open();
    EXPECT_TRUE(packer.waitForAllTasks(-1));
    EXPECT_EQ(packer.finishedRunCount(started.get()), 1u);
}

TEST(PackManager, ARunWithoutPackingHasNone)
{
    EngineInputT input;
    input.m_pMessageHandler = &keepNothing;
    input.m_Opcode = 1;
    PackerT packer(input);
    try
    {
        packer.getPackManager();
        FAIL() << "a pack manager without packing";
    }
    catch (std::runtime_error const& e)
    {
        EXPECT_STREQ(e.what(), "Packing requested during a non-packing operation");
    }
}

} // namespace
