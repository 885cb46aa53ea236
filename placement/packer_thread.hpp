#pragma once
// PackerThreadT: the worker bound to one enabled packing device. The pack
// manager creates one per enabled device description, hands it one work item
// at a time and takes the item back once it is packed. The thread packs with
// the stage runner of the item's stage; it keeps one runner per stage (each
// with its own device) and the random sources those runners draw from, and
// the progress record that the manager reports to the host.
//
// States: 0 idle -> 1 given a work item (manager) -> 2 packed (thread) -> 0
// taken back (manager). While the state is 1 the manager does not touch the
// item. After an error or a cancellation inside packing the thread ends in
// state 1 with the item held; it is destroyed with the thread.
//
// Locks: the object mutex guards the state and the work-item slot; the
// manager takes it inside its own, the thread only to wait for work and to
// set state 2, never together with the manager's. The progress mutex is
// always taken alone. Runners, devices and random sources are used by this
// thread only.

#include "foundation/threadable.hpp"
#include "pack/work_item.hpp"
#include "placement/benchmark_entry.hpp"
#include "placement/device.hpp"

#include <boost/thread/mutex.hpp>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>

namespace tgrx_core
{

class PackManagerT;
class StageRunnerT;
class StageT;
class TaskT;

// The thread's progress as the Benchmark message carries it.
struct PackerProgressT
{
    boost::mutex m_Mutex;
    // Set by the thread's runners on every change; cleared by the manager's flush.
    bool m_Changed = false;
    BenchmarkEntryT m_Entry;
};

// Uniform doubles in [0, 1) from the minimal-standard generator
// (x' = 16807 x mod 2147483647).
class RealRandomT
{
public:
    explicit RealRandomT(std::uint32_t seed);
    double operator()() { return m_Distribution(m_Engine); }

private:
    std::minstd_rand0 m_Engine;
    std::uniform_real_distribution<double> m_Distribution{0.0, 1.0};
};

class PackerThreadT : public ThreadableT
{
public:
    static constexpr std::int32_t kStateIdle = 0;
    static constexpr std::int32_t kStatePacking = 1;
    static constexpr std::int32_t kStatePacked = 2;

    // Sets up the fields and starts the thread as its last step. The
    // description must outlive the thread.
    PackerThreadT(PackManagerT& manager, DeviceDescT const& desc);
    // Stops and joins the thread, then destroys the runners (each releases
    // its device first), then the held work item.
    ~PackerThreadT() override;

    // The object mutex, for the manager's hand-over.
    ObjectLockT lockObject() const { return ObjectLockT(getMutex()); }

    // Callers hold the object mutex.
    std::int32_t getState() const { return m_State; }
    // Takes the item (a held one is destroyed), state 1, wakes the thread.
    void giveWorkItem(std::unique_ptr<SubtaskWorkItemT> item);
    // State 0; the caller moves the item out of the slot.
    std::unique_ptr<SubtaskWorkItemT>& takeWorkItem();

    // The description's answer for the item's stage.
    bool canRun(SubtaskWorkItemT const& item) const;
    // A device for a runner under construction.
    std::unique_ptr<DeviceT> createDevice(StageRunnerT& runner) const;

    PackManagerT& getManager() const { return *m_pManager; }
    DeviceDescT const& getDeviceDesc() const { return *m_pDeviceDesc; }
    PackerProgressT& getProgress() { return m_Progress; }
    RealRandomT& getRealRandom() { return m_RealRandom; }
    std::mt19937& getRandomEngine() { return m_RandomEngine; }
    // Number of stage runners the thread keeps (thread only).
    std::size_t getRunnerCount() const { return m_Runners.size(); }
    // Why the thread failed ("out of memory", an exception's text); empty
    // while it has not. Callers hold the object mutex.
    std::string const& getFailure() const { return m_Failure; }

protected:
    void threadMain() override;

private:
    // A runner and the task its stage belongs to: a runner whose task has
    // gone is never reused, even when a new stage takes its address.
    struct RunnerSlotT
    {
        std::weak_ptr<TaskT> m_Task;
        bool m_HasTask = false;
        std::unique_ptr<StageRunnerT> m_pRunner;
    };

    StageRunnerT& runnerFor(StageT const& stage);
    // Keeps the reason, then reports the error.
    void fail(char const* reason) noexcept;

    std::unique_ptr<SubtaskWorkItemT> m_WorkItem;
    std::int32_t m_State = kStateIdle;
    PackManagerT* m_pManager;
    DeviceDescT const* m_pDeviceDesc;
    std::unordered_map<StageT const*, RunnerSlotT> m_Runners;
    std::mt19937 m_RandomEngine;
    RealRandomT m_RealRandom;
    PackerProgressT m_Progress;
    std::string m_Failure;
};

} // namespace tgrx_core
