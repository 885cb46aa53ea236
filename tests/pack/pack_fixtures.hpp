#pragma once
// Pack tasks run against stand-ins of the engine: a host that starts tasks
// and a pack manager of the tests' own. The manager works like the real one
// (a thread that, pass by pass under its mutex, asks every registered task
// for a work item and delivers finished ones), but packs each item itself,
// synchronously, by fabricating its result. Declare the manager before the
// host: the host stops its task threads when it goes, and they unregister.

#include "foundation/task_fixtures.hpp"
#include "island/island_fixtures.hpp"

#include "foundation/task_host.hpp"
#include "foundation/task_run_entry.hpp"
#include "pack/pack_task.hpp"
#include "pack/result_handler_hook.hpp"
#include "pack/stage.hpp"
#include "pack/stage_target.hpp"
#include "pack/subtask.hpp"
#include "pack/work_item.hpp"

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace pack_fixtures
{

using namespace tgrx_core;

// Long enough never to pass in a working run; bounds a test that would hang.
constexpr std::chrono::seconds kHangGuard(20);

// Fills a work item's result as a packer thread would.
using PackFnT = std::function<void(PackTaskT& task, SubtaskWorkItemT& item)>;

// A result placing the given islands (none: no placed set).
inline void fabricate(SubtaskWorkItemT& item, TGRX_RETCODE code, IslandSetHandleT islands, double usedArea)
{
    PackResultT& result = item.getResult();
    result = PackResultT(code);
    result.setIslands(std::move(islands));
    result.setUsedArea(usedArea);
}

// Every input island of the item's stage placed where it is.
inline void packAll(PackTaskT&, SubtaskWorkItemT& item)
{
    StageT const& stage = item.getStage();
    fabricate(item, SUCCESS, stage.getInputIslandSet()->clone(), stage.getArea());
}

// A stand-in for packing with fail-on-no-space: the stage's islands at the
// item's scale fit when their area is no larger than the item's target area;
// then every island is placed (as it is), else NO_SPACE with nothing placed.
inline void packByArea(PackTaskT&, SubtaskWorkItemT& item)
{
    StageT const& stage = item.getStage();
    BasePackConditionsT const& base = item.getBaseConditions();
    if (stage.getArea() * base.m_ScaleX * base.m_ScaleY <= item.getTarget().area())
        fabricate(item, SUCCESS, stage.getInputIslandSet()->clone(), stage.getArea());
    else
        fabricate(item, NO_SPACE, IslandSetHandleT(), 0.0);
}

// Called on the manager's thread for a newly registered task before it is
// first asked for work.
using TaskFnT = std::function<void(PackTaskT& task)>;

class TestPackManagerT : public PackManagerInterfaceT
{
public:
    TestPackManagerT() : m_Thread([this] { loop(); }) {}
    ~TestPackManagerT() override
    {
        {
            std::lock_guard<std::mutex> guard(m_Mutex);
            m_Stop = true;
        }
        m_Wake.notify_all();
        m_Thread.join();
    }

    void setPack(PackFnT pack)
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        m_Pack = std::move(pack);
    }
    void setBeforeFirstRequest(TaskFnT hook)
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        m_BeforeFirstRequest = std::move(hook);
    }
    // The manager of an operation whose devices are all disabled.
    void setNoPackerThreads()
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        m_NoPackerThreads = true;
    }
    std::size_t packedCount()
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        return m_Packed;
    }
    // Entries are kept after removal, as the real manager keeps them.
    std::size_t activeCount()
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        std::size_t n = 0;
        for (auto const& entry : m_Entries)
            n += entry.m_Active.load() ? 1 : 0;
        return n;
    }

    void addTask(PackTaskT& task, PackTaskRegistryHandleT& handle) override
    {
        std::lock_guard<std::mutex> guard(lockFromTaskThread(), std::adopt_lock);
        if (m_NoPackerThreads)
            throw OpFailedExceptionT(NO_SIUTABLE_DEVICE);
        m_Entries.emplace_back(&task, SteadyClockT::now());
        handle = {&m_Entries.back(), true};
        m_Wake.notify_all();
    }

    void removeTask(PackTaskRegistryHandleT& handle) override
    {
        std::lock_guard<std::mutex> guard(lockFromTaskThread(), std::adopt_lock);
        handle.m_pEntry->m_Active.store(false);
        handle = {};
    }

private:
    // The pass holds the mutex as long as tasks give work; a task thread
    // that wants in says so, and the pass lets it in.
    std::mutex& lockFromTaskThread()
    {
        ++m_TaskThreadsWaiting;
        m_Mutex.lock();
        --m_TaskThreadsWaiting;
        return m_Mutex;
    }

    void loop()
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        while (!m_Stop)
        {
            bool busy = false;
            for (PackTaskRegistryEntryDataT& entry : m_Entries)
            {
                if (!entry.m_Active.load() || entry.m_Done.load())
                    continue;
                if (m_Asked.insert(&entry).second && m_BeforeFirstRequest)
                    m_BeforeFirstRequest(*entry.m_pTask);
                std::unique_ptr<SubtaskWorkItemT> item = entry.m_pTask->getNextSubtask();
                if (!item)
                    continue;
                busy = true;
                ++m_Packed;
                (m_Pack ? m_Pack : PackFnT(packAll))(*entry.m_pTask, *item);
                item->deliverResult();
            }
            if (!busy)
                m_Wake.wait_for(lock, std::chrono::milliseconds(2));
            while (m_TaskThreadsWaiting.load() > 0)
            {
                lock.unlock();
                std::this_thread::yield();
                lock.lock();
            }
        }
    }

    std::mutex m_Mutex;
    std::atomic<int> m_TaskThreadsWaiting{0};
    std::condition_variable m_Wake;
    bool m_Stop = false;
    bool m_NoPackerThreads = false;
    std::size_t m_Packed = 0;
    PackFnT m_Pack;
    TaskFnT m_BeforeFirstRequest;
    std::set<PackTaskRegistryEntryDataT const*> m_Asked;
    std::list<PackTaskRegistryEntryDataT> m_Entries;
    std::thread m_Thread;
};

// Starts tasks as the engine object does and keeps their run entries.
class TestHostT : public TaskHostT, public PackManagerHostT
{
public:
    // Without a manager the host runs a non-packing operation. cancelFlag:
    // the operation's cancel flag when it is kept elsewhere.
    explicit TestHostT(PackManagerInterfaceT* manager, std::atomic<bool> const* cancelFlag = nullptr)
        : m_pManager(manager), m_pCancelFlag(cancelFlag != nullptr ? cancelFlag : &m_Cancelled)
    {
    }
    ~TestHostT() override { stopTasks(); }

    // Stops and joins every task thread; the tasks themselves stay.
    void stopTasks() { m_Book.stopTasks(); }

    // Drops the run entries, and with them the host's hold on their tasks;
    // only while no task runs.
    void forgetTasks() { m_Book.clear(); }

    bool isCancelled() const override { return m_pCancelFlag->load(); }
    void cancel() { m_Cancelled.store(true); }

    void reportFailure(std::string_view head, std::string_view detail) noexcept override
    {
        std::lock_guard<std::mutex> guard(m_ToldMutex);
        m_Told.push_back(std::string(head).append(detail));
    }
    // What the tasks told the host of their failures, in order.
    std::vector<std::string> told()
    {
        std::lock_guard<std::mutex> guard(m_ToldMutex);
        return m_Told;
    }

    void onTaskFinished(TaskRunEntryT& entry) override
    {
        boost::lock_guard<boost::mutex> guard(m_Book.mutex());
        entry.markFinished();
    }

    PackManagerInterfaceT& getPackManager() override
    {
        if (m_pManager == nullptr)
            throw std::runtime_error("Packing requested during a non-packing operation");
        return *m_pManager;
    }

    // Runs the task with a copy of the configuration; waits unless asyn.
    void runTask(std::shared_ptr<PackTaskT> const& task, RunConfigT const& config)
    {
        m_Book.run(this, task, &config);
    }

private:
    PackManagerInterfaceT* m_pManager;
    std::atomic<bool> m_Cancelled{false};
    std::atomic<bool> const* m_pCancelFlag;
    TaskBookT m_Book;
    std::mutex m_ToldMutex;
    std::vector<std::string> m_Told;
};

// Records the calls of the real-time result handler; installed for its life.
class RecordingHookT : public ResultHandlerHookT
{
public:
    struct CallT
    {
        ScriptObjectHandleT m_Handler;
        ScriptObjectHandleT m_Arg;
        PyWrapperT<PackTaskT> m_Task;
        PyWrapperT<PackResultT> m_Result;
    };

    RecordingHookT() { setResultHandlerHook(this); }
    ~RecordingHookT() override { setResultHandlerHook(nullptr); }

    // The script's truth test: a handler holding int 0 is false.
    ResultHandlerOutcomeT invoke(ResultHandlerCallT const& call, std::string& failure) override
    {
        if (*static_cast<int const*>(call.m_Handler.get()) == 0)
            return ResultHandlerOutcomeT::NotCalled;
        {
            std::lock_guard<std::mutex> guard(m_Mutex);
            m_Calls.push_back({call.m_Handler, call.m_Arg, call.m_Task, call.m_Result});
        }
        if (m_OnCall)
            m_OnCall(call);
        if (!m_Fail)
            return ResultHandlerOutcomeT::Called;
        failure = "ValueError: handler failed\n";
        return ResultHandlerOutcomeT::Failed;
    }

    std::vector<CallT> calls()
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        return m_Calls;
    }

    // Set before a task runs.
    bool m_Fail = false;
    std::function<void(ResultHandlerCallT const&)> m_OnCall;

private:
    std::mutex m_Mutex;
    std::vector<CallT> m_Calls;
};

// Runs body on the manager's thread while the task runs (registered, its
// policy started) before the task is first asked for work; the task then
// ends with SUCCESS. For driving the task's parts by hand. False when the
// task never got that far (body did not run).
inline bool runInside(TestPackManagerT& manager, TestHostT& host, std::shared_ptr<PackTaskT> const& task,
                      PackRunConfigT const& config, TaskFnT body)
{
    bool ran = false;
    manager.setBeforeFirstRequest([&body, &ran](PackTaskT& running) {
        body(running);
        ran = true;
        running.finishWithRetCode(SUCCESS);
    });
    host.runTask(task, config);
    manager.setBeforeFirstRequest(nullptr);
    return ran;
}

// A subtask that packs each stage with the stage's own base conditions and
// is complete when every stage has a result.
class PlainSubtaskT : public SubtaskT
{
public:
    using SubtaskT::SubtaskT;

    std::unique_ptr<SubtaskWorkItemT> getPackOrderImpl(StageT const& stage) const override
    {
        return createWorkItem(stage, BasePackConditionsT::initBase(*stage.getParams()));
    }
    TGRX_RETCODE getStatus() const override
    {
        return static_cast<std::size_t>(getDoneStageCount()) == getStageCount() ? getRetCode() : NOT_SET;
    }
};

// Island sets, targets and stages for pack tests.
class PackStagesT
{
public:
    // A set of unit-wide strips of the given heights (areas), side by side.
    IslandSetHandleT strips(std::vector<float> const& heights)
    {
        IslandSetHandleT set = IslandSetT::create();
        for (float h : heights)
        {
            set->append(m_Host.island({island_fixtures::rect(m_NextX, 0.0f, m_NextX + 1.0f, h)}));
            m_NextX += 2.0f;
        }
        return set;
    }

    // A rectangular island covering the box.
    IslandHandleT islandAt(BoxT const& box)
    {
        return m_Host.island({island_fixtures::rect(static_cast<float>(box.m_Min.m_X), static_cast<float>(box.m_Min.m_Y),
                                                    static_cast<float>(box.m_Max.m_X), static_cast<float>(box.m_Max.m_Y))});
    }

    // An island with the given integer parameter slots.
    IslandHandleT islandWithSlots(IslandInputT::SlotsT const& slots)
    {
        IslandHandleT island =
            m_Host.island({island_fixtures::rect(m_NextX, 0.0f, m_NextX + 1.0f, 1.0f)}, 0, slots);
        m_NextX += 2.0f;
        return island;
    }

    static PyWrapperT<StageTargetT> target(std::vector<BoxT> const& boxes)
    {
        auto target = std::make_shared<StdStageTargetT>();
        for (BoxT const& box : boxes)
            target->append(box);
        return PyWrapperT<StageTargetT>(std::move(target));
    }

    static PyWrapperT<StageT> stage(std::vector<IslandSetHandleT> sets, PyWrapperT<StageTargetT> target,
                                    std::int32_t clusterId = 0,
                                    PyWrapperT<StageParamsT> params = std::make_shared<StageParamsT>())
    {
        auto stage = std::make_shared<StageT>();
        stage->setInputIslands(std::move(sets));
        stage->setTarget(std::move(target));
        stage->setParams(std::move(params));
        stage->setTdensityClusterId(clusterId);
        return PyWrapperT<StageT>(std::move(stage));
    }

    // A stage of one strip of height 1 in the unit box.
    PyWrapperT<StageT> unitStage(std::int32_t clusterId = 0)
    {
        return stage({strips({1.0f})}, target({BoxT(0.0, 0.0, 1.0, 1.0)}), clusterId);
    }

private:
    island_fixtures::HostIslandsT m_Host;
    float m_NextX = 0.0f;
};

} // namespace pack_fixtures
