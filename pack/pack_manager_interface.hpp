#pragma once
// What pack tasks need of the pack manager, the scheduler that hands their
// work items to the packer threads: registration and its book entry. The
// pack manager (a higher layer) implements PackManagerInterfaceT; the engine
// object that runs tasks hands it out through PackManagerHostT.
//
// Threads: addTask and removeTask come from the task's own thread and take
// the manager's object mutex. Everything else here is read and written on
// the manager's thread, inside its pass (under that mutex), except the done
// flag, which the task's thread also reads while it waits.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tgrx_core
{

class PackTaskT;

using SteadyClockT = std::chrono::steady_clock;
using SteadyTimeT = SteadyClockT::time_point;

// A registered task's entry in the pack manager's registry. The manager keeps
// every entry, also of removed tasks, until it is destroyed: work items that
// are parked or being packed point to their task's entry.
struct PackTaskRegistryEntryDataT
{
    PackTaskRegistryEntryDataT(PackTaskT* task, SteadyTimeT registered)
        : m_pTask(task), m_LastResultTime(registered)
    {
    }
    PackTaskRegistryEntryDataT(PackTaskRegistryEntryDataT const&) = delete;
    PackTaskRegistryEntryDataT& operator=(PackTaskRegistryEntryDataT const&) = delete;

    PackTaskT* m_pTask;
    // In the registry's active list; cleared by removeTask.
    std::atomic<bool> m_Active{true};
    // The task has finished; written only by PackTaskT::finish.
    std::atomic<bool> m_Done{false};
    // Work items of the task that wait in the manager for a packer thread
    // whose device can run them (SubtaskWorkItemT::setParked keeps it).
    std::int32_t m_ParkedCount = 0;
    // The registration time, then the time of every result the task stored.
    SteadyTimeT m_LastResultTime;
};

// A task's handle on its entry: the entry while registered, and the flag.
// Work items copy it; the entry stays valid after the task unregistered.
struct PackTaskRegistryHandleT
{
    PackTaskRegistryEntryDataT* m_pEntry = nullptr;
    bool m_Registered = false;
};

class PackManagerInterfaceT
{
public:
    virtual ~PackManagerInterfaceT() = default;

    // Registers the running task: appends an entry {task, active, not done,
    // no parked items, last result time = now}, wakes the manager's thread
    // and sets the handle to {entry, true}. Throws OpFailedExceptionT with
    // NO_SIUTABLE_DEVICE when the manager has no packer thread (nothing
    // registered then). From then on the manager's thread asks the task for
    // work items (PackTaskT::getNextSubtask, PackTaskT::hasResult), delivers
    // finished ones (SubtaskWorkItemT::deliverResult) and may end it
    // (PackTaskT::finishWithRetCode with NO_SIUTABLE_DEVICE).
    virtual void addTask(PackTaskT& task, PackTaskRegistryHandleT& handle) = 0;
    // Unregisters: the entry leaves the active list (kept, inactive, until the
    // manager goes) and the handle becomes {null, false}. Called by the task's
    // thread with the task's own mutex released, only while registered.
    virtual void removeTask(PackTaskRegistryHandleT& handle) = 0;
};

// The engine object of a packing operation, as a running task sees it.
class PackManagerHostT
{
public:
    virtual ~PackManagerHostT() = default;
    // The operation's pack manager; std::runtime_error "Packing requested
    // during a non-packing operation" when it has none.
    virtual PackManagerInterfaceT& getPackManager() = 0;
};

} // namespace tgrx_core
