#pragma once
// Packing end to end in C++: a test owner of the real pack manager (device
// list, cancel flag, thread count with oneTBB limited to it, recorded
// Benchmark messages), a rig that runs pack tasks through the manager, and
// islands of simple shapes for layouts.

#include "pack/pack_fixtures.hpp"

#include "device/device_list.hpp"
#include "pack/pack_task.hpp"
#include "pack/policy.hpp"
#include "placement/pack_manager.hpp"
#include "placement/pack_manager_owner.hpp"

#include <oneapi/tbb/global_control.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace placement_fixtures
{

using namespace tgrx_core;
using island_fixtures::FaceUvsT;
using island_fixtures::rect;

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

    std::vector<std::vector<BenchmarkEntryT>> messages()
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        return m_Messages;
    }

    // Waits until a posted message satisfies the test (or the hang guard).
    template <typename TestT> bool waitForMessage(TestT&& test)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Posted.wait_for(lock, pack_fixtures::kHangGuard, [&] {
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
                                   PackRunConfigT const& config = PackRunConfigT(), bool failOnNoSpace = false,
                                   PackParamsT const& params = PackParamsT())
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
