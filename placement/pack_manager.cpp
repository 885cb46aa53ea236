/*
 * Feeds work from the registered pack tasks to the packer threads in a loop on the manager's own
 * thread. Each pass holds the object mutex, which also guards the registry and the parked items,
 * and visits the packer threads in list order: a packed item goes back to its task, then the freed
 * thread gets its next one. The list of packer threads is read without that mutex, because it
 * stays as the constructor built it until the destructor. When the loop ends, the packer threads
 * stop first, then a failure is passed to the tasks, and the last progress goes out.
 */
#include "placement/pack_manager.hpp"

#include "foundation/error_stream.hpp"
#include "foundation/errors.hpp"
#include "pack/pack_task.hpp"
#include "pack/stage.hpp"
#include "placement/pack_manager_owner.hpp"

#include <boost/chrono/duration.hpp>
#include <boost/chrono/system_clocks.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/lock_guard.hpp>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace tgrx_core
{

namespace
{

// The manager's thread wakes at least this often when nothing wakes it.
constexpr boost::chrono::microseconds kPassInterval(50000);
// Progress goes to the host at most this often, in milliseconds.
constexpr double kFlushIntervalMs = 100.0;

} // namespace

PackManagerT::PackManagerT(PackManagerOwnerT& owner) : m_pOwner(&owner), m_LastFlushTime(SteadyClockT::now())
{
    for (auto const& desc : owner.devices())
    {
        if (desc->isEnabled())
            m_PackerThreads.emplace_back(*this, *desc);
    }
    // Started last, because the manager's thread walks m_PackerThreads without a lock and must
    // find it complete.
    start();
}

PackManagerT::~PackManagerT()
{
    stop();
    m_PackerThreads.clear();
    m_ParkedItems.clear();
}

void PackManagerT::addTask(PackTaskT& task, PackTaskRegistryHandleT& handle)
{
    // The packer threads are fixed at construction: no lock needed to see
    // that there are none.
    if (m_PackerThreads.empty())
        throw OpFailedExceptionT(NO_SIUTABLE_DEVICE);
    ObjectLockT held(getMutex());
    // Notifying before the entry exists is harmless: the mutex is held until return, so a pass
    // cannot start before the task is registered.
    notifyAll();
    PackTaskRegistryEntryDataT& entry = m_Registry.add(&task, SteadyClockT::now());
    handle = {&entry, true};
}

void PackManagerT::removeTask(PackTaskRegistryHandleT& handle)
{
    ObjectLockT held(getMutex());
    // An empty handle, or an entry already removed, changes nothing. The removed entry moves to
    // the released list and keeps its address, so its flag can still be written here.
    if (handle.m_pEntry != nullptr && m_Registry.remove(handle.m_pEntry))
        handle.m_pEntry->m_Active.store(false);
    handle = {};
}

void PackManagerT::wake()
{
    notifyAllLocked();
}

bool PackManagerT::canAnyThreadRun(SubtaskWorkItemT const& item) const
{
    // Threads busy packing count too: canRun() looks at the device description, not at the state.
    for (PackerThreadT const& thread : m_PackerThreads)
    {
        if (thread.canRun(item))
            return true;
    }
    return false;
}

void PackManagerT::giveWorkItem(PackerThreadT& thread, std::unique_ptr<SubtaskWorkItemT> item)
{
    thread.giveWorkItem(std::move(item));
}

std::unique_ptr<SubtaskWorkItemT> PackManagerT::sweep(PackerThreadT& thread, bool withoutResultOnly)
{
    if (m_Registry.empty())
        return nullptr;
    PackTaskRegistryEntryDataT* const first = &m_Registry.current();
    PackTaskRegistryEntryDataT* entry = first;
    while (entry != nullptr)
    {
        // The cursor moves on before the task is asked, so the next sweep starts behind the task
        // that gave work. With tasks A, B, C and the cursor on A, if A has nothing and B gives an
        // item, the cursor is left on C. A walk that finds nothing ends when the cursor is back on
        // the first task.
        m_Registry.advance();
        PackTaskRegistryEntryDataT* next = nullptr;
        if (!m_Registry.empty() && &m_Registry.current() != first)
            next = &m_Registry.current();

        PackTaskT& task = *entry->m_pTask;
        if (!withoutResultOnly || !task.hasResult())
        {
            std::unique_ptr<SubtaskWorkItemT> item = task.getNextSubtask();
            if (item)
            {
                if (thread.canRun(*item))
                    return item;
                if (canAnyThreadRun(*item))
                {
                    item->setParked(true);
                    m_ParkedItems.push_back(std::move(item));
                }
                else
                {
                    item.reset();
                    // The set of threads is fixed, so waiting could never find a device for this
                    // stage.
                    task.finishWithRetCode(NO_SIUTABLE_DEVICE);
                }
            }
        }
        entry = next;
    }
    return nullptr;
}

std::unique_ptr<SubtaskWorkItemT> PackManagerT::nextWorkItem(PackerThreadT& thread)
{
    for (auto it = m_ParkedItems.begin(); it != m_ParkedItems.end();)
    {
        SubtaskWorkItemT& item = **it;
        if (item.isTaskFinished())
        {
            item.setParked(false);
            it = m_ParkedItems.erase(it);
            continue;
        }
        if (thread.canRun(item))
        {
            // Moved out before the erase, which would otherwise destroy the item with its list
            // node.
            std::unique_ptr<SubtaskWorkItemT> taken = std::move(*it);
            m_ParkedItems.erase(it);
            taken->setParked(false);
            return taken;
        }
        ++it;
    }
    try
    {
        if (std::unique_ptr<SubtaskWorkItemT> item = sweep(thread, true))
            return item;
        // The first sweep went full circle without an item, so this one starts from the same task.
        return sweep(thread, false);
    }
    catch (RegistryT::NextNotAvailableExceptionT const&)
    {
        return nullptr;
    }
}

void PackManagerT::flushProgress()
{
    ArrayT<BenchmarkEntryT> entries;
    for (PackerThreadT& thread : m_PackerThreads)
    {
        PackerProgressT& progress = thread.getProgress();
        boost::lock_guard<boost::mutex> guard(progress.m_Mutex);
        if (progress.m_Changed)
        {
            entries.pushBack(progress.m_Entry);
            // Cleared under the same lock as the copy, so a change made after it is kept for the
            // next flush.
            progress.m_Changed = false;
        }
    }
    // The flush time stays as it was, so once the interval has passed, the next change goes out on
    // the first loop round that sees it.
    if (entries.isEmpty())
        return;
    m_pOwner->sendBenchmark(std::move(entries));
    m_LastFlushTime = SteadyClockT::now();
}

void PackManagerT::servePackerThreads()
{
    for (PackerThreadT& thread : m_PackerThreads)
    {
        ObjectLockT held = thread.lockObject();
        // Must come before the state check: a thread that failed while packing stays in
        // kStatePacking and would be skipped on every pass.
        if (thread.isErrorReported())
            throw std::runtime_error("device " + thread.getDeviceDesc().id() + ": " + thread.getFailure());
        std::int32_t const state = thread.getState();
        if (state == PackerThreadT::kStatePacking)
            continue;
        if (state == PackerThreadT::kStatePacked)
        {
            std::unique_ptr<SubtaskWorkItemT> done = std::move(thread.takeWorkItem());
            // Delivered before the search below, so the task has this result when it is asked for
            // more work.
            done->deliverResult();
        }
        if (std::unique_ptr<SubtaskWorkItemT> item = nextWorkItem(thread))
            giveWorkItem(thread, std::move(item));
    }
}

void PackManagerT::threadMain()
{
    // The reason of a failure, kept without allocating: the failure may be
    // the lack of memory.
    char reason[128] = {};
    bool failed = false;
    auto const keepReason = [&reason, &failed](char const* text)
    {
        // Copies at most 127 characters; the last byte stays 0 from the initialiser, so a longer
        // text is cut but still terminated.
        std::strncpy(reason, text, sizeof reason - 1);
        failed = true;
    };
    try
    {
        for (;;)
        {
            double const sinceFlushMs =
                static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClockT::now() -
                                                                                         m_LastFlushTime)
                                        .count()) /
                1000000.0;
            // Runs before the object mutex is taken, so sending to the host does not hold up
            // addTask() or wake().
            if (sinceFlushMs > kFlushIntervalMs)
                flushProgress();

            ObjectLockT held(getMutex());
            servePackerThreads();
            if (m_pOwner->isCancelled())
                break;
            // addTask() and wake() notify under this mutex, so a notice cannot slip in between the
            // pass and the wait.
            waitFor(held, boost::chrono::system_clock::now() + kPassInterval);
        }
    }
    catch (boost::thread_interrupted const&)
    {
        // Stopped by the owner.
    }
    catch (std::exception const& e)
    {
        ErrorStreamT(*this) << "Exception caught in the pack manager thread: " << e.what();
        keepReason(failureText(e));
    }
    catch (...)
    {
        ErrorStreamT(*this) << "Exception caught in the pack manager thread";
        keepReason("unknown error");
    }
    // A cancelled or failed manager leaves no packer thread running. They
    // stop before the tasks fail: what they hold is freed then, so that the
    // tasks' failure can still be recorded when the memory ran out.
    boost::this_thread::disable_interruption noInterruption;
    // The object mutex must not be held here: a packer thread may be waiting for it in wake(), and
    // joining that thread would then never end.
    stopPackerThreads();
    if (failed)
        failTasks(reason);
    flushProgress();
}

void PackManagerT::failTasks(char const* reason) noexcept
{
    m_pOwner->reportPackingFailure(reason);
    try
    {
        ObjectLockT held(getMutex());
        // removeTask() on a task's thread waits for the mutex held here, so it cannot change the
        // list during the walk.
        for (PackTaskRegistryEntryDataT& entry : m_Registry.activeEntries())
        {
            try
            {
                entry.m_pTask->finishWithRetCode(FATAL_ERROR);
            }
            catch (...)
            {
                // Without its result the task ends CANCELLED with the operation.
            }
        }
    }
    catch (...)
    {
    }
}

void PackManagerT::stopPackerThreads()
{
    for (PackerThreadT& thread : m_PackerThreads)
        thread.stop();
}

void PackManagerT::onStop()
{
    // All threads are asked before any is joined, so they wind down side by side.
    for (PackerThreadT& thread : m_PackerThreads)
        thread.requestStop();
}

void PackManagerT::onJoin()
{
    stopPackerThreads();
}

} // namespace tgrx_core
