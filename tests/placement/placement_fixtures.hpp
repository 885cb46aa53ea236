#pragma once
// Packing end to end in C++: a test owner of the real pack manager (device
// list, cancel flag, thread count with oneTBB limited to it, recorded
// Benchmark messages), a rig that runs pack tasks through the manager, and
// islands of simple shapes for layouts.

#include "pack/pack_fixtures.hpp"

#include "device/device_list.hpp"
#include "foundation/operation_services.hpp"
#include "island/orientation_container.hpp"
#include "pack/pack_task.hpp"
#include "pack/policy.hpp"
#include "placement/pack_manager.hpp"
#include "placement/pack_manager_owner.hpp"
#include "placement/packer_thread.hpp"
#include "placement/stage_runner.hpp"

#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace placement_fixtures
{

using namespace tgrx_core;
using island_fixtures::FaceUvsT;
using island_fixtures::rect;

// A handle to a list the test itself keeps alive (an island entry holds its
// orientations by handle).
inline OrientationContainerHandleT borrowed(OrientationContainerT const& list)
{
    return OrientationContainerHandleT(std::shared_ptr<void>(), &list);
}

class TestOwnerT : public PackManagerOwnerT
{
public:
    // The real device list (the CPU description); oneTBB runs at most
    // `threads` workers while the owner lives, as in an operation.
    explicit TestOwnerT(std::size_t threads)
        : m_Threads(threads), m_Parallelism(oneapi::tbb::global_control::max_allowed_parallelism, threads)
    {
        enumerateDevices(m_Devices, false);
    }

    DeviceListT const& devices() const override { return m_Devices; }
    DeviceListT& deviceList() { return m_Devices; }
    bool isCancelled() const override { return m_Cancelled.load(); }
    std::size_t getThreadCount() const override { return m_Threads; }

    void sendBenchmark(ArrayT<BenchmarkEntryT>&& entries) override
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        m_Messages.emplace_back(entries.begin(), entries.end());
        m_Posted.notify_all();
    }

    void reportPackingFailure(char const* reason) noexcept override
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        m_Logs.emplace_back(static_cast<int>(TGRX_LOG_TYPE::ERROR), std::string("Packing failed: ") + reason);
    }

    std::vector<std::vector<BenchmarkEntryT>> messages()
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        return m_Messages;
    }

    // The Log messages posted so far: {log type, text}.
    std::vector<std::pair<int, std::string>> logs()
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        return m_Logs;
    }

    // Waits until a posted message satisfies the test (or the hang guard).
    template <typename TestT> bool waitForMessage(TestT&& test)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Posted.wait_for(lock, pack_fixtures::kHangGuard,
                                 [&]
                                 {
                                     for (auto const& message : m_Messages)
                                     {
                                         if (test(message))
                                             return true;
                                     }
                                     return false;
                                 });
    }

    std::atomic<bool> m_Cancelled{false};

private:
    std::size_t m_Threads;
    oneapi::tbb::global_control m_Parallelism;
    DeviceListT m_Devices;
    std::mutex m_Mutex;
    std::condition_variable m_Posted;
    std::vector<std::vector<BenchmarkEntryT>> m_Messages;
    std::vector<std::pair<int, std::string>> m_Logs;
};

// The standard policy, failing islands that leave the box.
class FailOnNoSpacePolicyT : public StdPolicyT
{
public:
    using StdPolicyT::StdPolicyT;
    bool failOnNoSpace() const override { return true; }
    // No heuristic search: the first result ends the task.
    void createTimeoutDriver() override {}
};

// An owner, its pack manager and a host that runs tasks through it. The
// tasks stay until the manager is gone: a packer thread may still hold a
// work item of a finished task.
class PackRigT
{
public:
    explicit PackRigT(std::size_t threads = 1, std::function<void(DeviceListT&)> const& editDevices = {})
        : m_Owner(threads)
    {
        if (editDevices)
            editDevices(m_Owner.deviceList());
        m_pManager = std::make_unique<PackManagerT>(m_Owner);
        m_pHost = std::make_unique<pack_fixtures::TestHostT>(m_pManager.get(), &m_Owner.m_Cancelled);
    }
    ~PackRigT()
    {
        m_pHost->stopTasks();
        m_pManager.reset();
        m_pHost.reset();
    }

    // A task of the stages, run to its end with the configuration.
    std::shared_ptr<PackTaskT> run(std::vector<PyWrapperT<StageT>> const& stages,
                                   PackRunConfigT const& config = PackRunConfigT(),
                                   bool failOnNoSpace = false, PackParamsT const& params = PackParamsT())
    {
        auto task = std::make_shared<PackTaskT>(1, params);
        for (PyWrapperT<StageT> const& stage : stages)
            task->addStage(*stage);
        if (failOnNoSpace)
            task->startPolicy(std::make_unique<FailOnNoSpacePolicyT>(*task));
        m_pHost->runTask(task, config);
        return task;
    }

    TestOwnerT& owner() { return m_Owner; }
    PackManagerT& manager() { return *m_pManager; }
    pack_fixtures::TestHostT& host() { return *m_pHost; }

private:
    TestOwnerT m_Owner;
    std::unique_ptr<PackManagerT> m_pManager;
    std::unique_ptr<pack_fixtures::TestHostT> m_pHost;
};

// A device whose search a test scripts; it records the calls the runner makes.
class ScriptedDeviceT;
using FindFnT =
    std::function<LocationSearchResultT(ScriptedDeviceT&, BucketScanlinesT const&, BucketIslandT const&)>;

class ScriptedDeviceT : public DeviceT
{
public:
    ScriptedDeviceT(StageRunnerT& runner, FindFnT find, std::uint32_t hooks)
        : DeviceT(runner, hooks), m_Find(std::move(find))
    {
    }

    LocationSearchResultT findLocation(BucketScanlinesT const& box, BucketIslandT const& island) override
    {
        record("findLocation");
        return m_Find(*this, box, island);
    }
    std::unique_ptr<DeviceIslandDataT> createIslandData() override { return nullptr; }
    void islandPlaced(BucketScanlinesT const&, BucketIslandT const&, LocationSearchResultT const&) override
    {
        record("islandPlaced");
    }
    void boxPrepared(BucketScanlinesT const&) override { record("boxPrepared"); }
    void beginIslands() override { record("beginIslands"); }
    void islandsPrepared() override { record("islandsPrepared"); }
    void release() override { record("release"); }
    void scanlinesReset() override { record("scanlinesReset"); }
    void targetScanlinesUpdated() override { record("targetScanlinesUpdated"); }
    void boxFinished(BucketScanlinesT const&) override { record("boxFinished"); }

    // Calls of the named operation so far.
    std::size_t count(std::string const& name) const
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        return static_cast<std::size_t>(std::count(m_Calls.begin(), m_Calls.end(), name));
    }
    std::vector<std::string> calls() const
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        return m_Calls;
    }

private:
    void record(char const* name)
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        m_Calls.emplace_back(name);
    }

    FindFnT m_Find;
    mutable std::mutex m_Mutex;
    std::vector<std::string> m_Calls;
};

// The description of scripted devices; it keeps the last device it made.
class ScriptedDescT : public DeviceDescT
{
public:
    ScriptedDescT(std::string id, bool supportsGroups, FindFnT find, std::uint32_t hooks = DEVICE_HOOK_NONE)
        : DeviceDescT(std::move(id), "Scripted", true, supportsGroups), m_Find(std::move(find)),
          m_Hooks(hooks)
    {
    }
    std::unique_ptr<DeviceT> createDevice(StageRunnerT& runner) const override
    {
        auto device = std::make_unique<ScriptedDeviceT>(runner, m_Find, m_Hooks);
        m_pLast.store(device.get());
        return device;
    }
    ScriptedDeviceT* lastDevice() const { return m_pLast.load(); }

private:
    FindFnT m_Find;
    std::uint32_t m_Hooks;
    mutable std::atomic<ScriptedDeviceT*> m_pLast{nullptr};
};

// Stacks islands: the first orientation, at x 0 on the row above
// everything in the box and in the runner's group rasters.
inline LocationSearchResultT stackLocation(ScriptedDeviceT& device, BucketScanlinesT const& box,
                                           BucketIslandT const& island)
{
    StageRunnerT const& runner = *device.runner();
    LocationSearchResultT result;
    result.m_RowHeight = runner.getRowHeight();
    if (island.orientations() == nullptr || island.orientations()->empty())
        return result;
    result.m_pOrientation = &(*island.orientations())[0];
    result.m_Cost = 1.0;
    result.m_Overflow = 0.0;
    result.m_X = 0;
    result.m_Y = std::max({box.m_Scanlines.rowCount(), runner.getGroupScanlines().rowCount(),
                           runner.getFrozenScanlines().rowCount()});
    return result;
}

// A pack manager with its packer threads for the owner's devices, and stage
// runners built on its first packer thread, for packing work items on the
// test's own thread. No task registers, so the packer threads stay idle.
class RunnerRigT
{
public:
    explicit RunnerRigT(std::function<void(DeviceListT&)> const& editDevices = {}, std::size_t threads = 1)
        : m_Owner(threads)
    {
        if (editDevices)
            editDevices(m_Owner.deviceList());
        m_pManager = std::make_unique<PackManagerT>(m_Owner);
    }

    // A task holding copies of the stages; failOnNoSpace as its first
    // policy says.
    PackTaskT& task(std::vector<PyWrapperT<StageT>> const& stages, bool failOnNoSpace = false,
                    PackParamsT const& params = PackParamsT())
    {
        auto task = std::make_shared<PackTaskT>(1, params);
        for (PyWrapperT<StageT> const& stage : stages)
            task->addStage(*stage);
        if (failOnNoSpace)
            task->startPolicy(std::make_unique<FailOnNoSpacePolicyT>(*task));
        m_Tasks.push_back(task);
        return *task;
    }
    static StageT const& stage(PackTaskT const& task, std::size_t index = 0)
    {
        return *std::next(task.getStages().begin(), static_cast<std::ptrdiff_t>(index));
    }

    PackerThreadT& thread() { return m_pManager->getPackerThreads().front(); }
    std::unique_ptr<StageRunnerT> runner(StageT const& stage)
    {
        return std::make_unique<StageRunnerT>(thread(), stage);
    }
    // A work item of the stage with its own base conditions (or the given ones).
    static std::unique_ptr<SubtaskWorkItemT> item(StageT const& stage)
    {
        return item(stage, BasePackConditionsT::initBase(*stage.getParams()));
    }
    static std::unique_ptr<SubtaskWorkItemT> item(StageT const& stage, BasePackConditionsT const& base)
    {
        return std::make_unique<SubtaskWorkItemT>(PackTaskRegistryHandleT{}, stage, *stage.getTarget(), base,
                                                  0);
    }

    TestOwnerT& owner() { return m_Owner; }
    PackManagerT& manager() { return *m_pManager; }

private:
    TestOwnerT m_Owner;
    std::unique_ptr<PackManagerT> m_pManager;
    std::vector<std::shared_ptr<PackTaskT>> m_Tasks;
};

// Faces of simple shapes, in UV, at (x, y).
inline std::vector<FaceUvsT> lShape(float x, float y, float size)
{
    float const t = size / 3.0f;
    return {rect(x, y, x + size, y + t), rect(x, y + t, x + t, y + size)};
}
inline std::vector<FaceUvsT> ringShape(float x, float y, float size)
{
    float const t = size / 4.0f;
    return {rect(x, y, x + size, y + t), rect(x, y + size - t, x + size, y + size),
            rect(x, y + t, x + t, y + size - t), rect(x + size - t, y + t, x + size, y + size - t)};
}

inline PyWrapperT<StageT> stageOf(std::vector<IslandSetHandleT> sets, std::vector<BoxT> const& boxes,
                                  PyWrapperT<StageParamsT> params = std::make_shared<StageParamsT>())
{
    return pack_fixtures::PackStagesT::stage(std::move(sets), pack_fixtures::PackStagesT::target(boxes), 0,
                                             std::move(params));
}

inline TGRX_RETCODE resultCode(PackTaskT const& task)
{
    auto const result = task.getResult();
    return result ? result->getRetCode() : NOT_SET;
}

} // namespace placement_fixtures
