#pragma once
// PackManagerT: the scheduler between the running pack tasks and the packer
// threads. It exists while an operation packs: its owner (the engine's packer
// object) creates it once the interpreter runs and destroys it after the
// operation. It owns one packer thread per enabled device description, the
// registry of running pack tasks and the work items parked for a device that
// can run them. Its own thread, pass by pass, hands every finished work item
// back to its task, pulls the next work item for every idle packer thread and
// reports the packer threads' progress at most every 100 ms.
//
// Every decision of a task's search policy runs on the manager's thread,
// inside a pass, under the manager's object mutex: asking a task for work,
// delivering finished work and ending a task for lack of a device. No script
// code runs there: a task's real-time result handler runs on the task's own
// thread, so a slow handler holds up no packing.
//
// Lock order: the manager's object mutex, then one packer thread's object
// mutex, then the task's locks. A packer thread never holds its own mutex
// while it takes the manager's; progress mutexes are taken alone.

#include "foundation/threadable.hpp"
#include "pack/pack_manager_interface.hpp"
#include "pack/work_item.hpp"
#include "placement/packer_thread.hpp"

#include <algorithm>
#include <list>
#include <memory>
#include <stdexcept>

namespace tgrx_core
{

class PackManagerOwnerT;
class PackTaskT;

// A registry of entries D (for objects T) kept in lists: the active entries
// in registration order with a cursor for round-robin walks, and the entries
// of removed objects, kept (inactive) until the registry goes because work
// items still point to them. Entries never move.
template <typename T, typename D> class ListRegistryT
{
public:
    using ListT = std::list<D>;
    using IteratorT = typename ListT::iterator;

    // Signals an empty registry to a walk; never leaves the pack manager.
    class NextNotAvailableExceptionT : public std::out_of_range
    {
    public:
        NextNotAvailableExceptionT() : std::out_of_range("ListRegistry: next element not available") {}
    };

    ListRegistryT() : m_Cursor(m_Active.end()) {}
    ListRegistryT(ListRegistryT const&) = delete;
    ListRegistryT& operator=(ListRegistryT const&) = delete;

    // Appends an active entry; the cursor moves onto it when it was at the end.
    template <typename... ArgsT> D& add(ArgsT&&... args)
    {
        m_Active.emplace_back(std::forward<ArgsT>(args)...);
        IteratorT const added = std::prev(m_Active.end());
        if (m_Cursor == m_Active.end())
            m_Cursor = added;
        return *added;
    }

    // Moves the entry to the released list; a cursor on it moves to the
    // entry after it (the first after the last), or to the end when none is
    // left. Returns false for an entry that is not active.
    bool remove(D const* entry)
    {
        auto const found =
            std::find_if(m_Active.begin(), m_Active.end(), [entry](D const& e) { return &e == entry; });
        if (found == m_Active.end())
            return false;
        if (m_Cursor == found)
        {
            m_Cursor = std::next(found);
            if (m_Cursor == m_Active.end())
                m_Cursor = m_Active.begin();
        }
        m_Released.splice(m_Released.end(), m_Active, found);
        if (m_Active.empty())
            m_Cursor = m_Active.end();
        return true;
    }

    bool empty() const { return m_Active.empty(); }
    std::size_t size() const { return m_Active.size(); }
    // The entry at the cursor; NextNotAvailableExceptionT when empty.
    D& current()
    {
        if (m_Active.empty())
            throw NextNotAvailableExceptionT();
        return *m_Cursor;
    }
    // The cursor moves to the next entry, from the last to the first.
    void advance()
    {
        if (m_Active.empty())
            return;
        if (++m_Cursor == m_Active.end())
            m_Cursor = m_Active.begin();
    }

    ListT& activeEntries() { return m_Active; }
    ListT& releasedEntries() { return m_Released; }

private:
    ListT m_Active;
    ListT m_Released;
    IteratorT m_Cursor;
};

class PackManagerT : public PackManagerInterfaceT, public ThreadableT
{
public:
    using RegistryT = ListRegistryT<PackTaskT, PackTaskRegistryEntryDataT>;

    // Constructs one packer thread per enabled description of the owner's
    // device list, in list order (each starts its thread), then starts the
    // manager's thread.
    explicit PackManagerT(PackManagerOwnerT& owner);
    // Stops and joins the manager's thread (which stops and joins the packer
    // threads), then destroys the packer threads, the parked work items and
    // the registry.
    ~PackManagerT() override;
    PackManagerT(PackManagerT const&) = delete;
    PackManagerT& operator=(PackManagerT const&) = delete;

    // Task threads. OpFailedExceptionT with NO_SIUTABLE_DEVICE without packer
    // threads.
    void addTask(PackTaskT& task, PackTaskRegistryHandleT& handle) override;
    void removeTask(PackTaskRegistryHandleT& handle) override;

    // Manager thread, inside a pass: the next work item for the thread, or
    // none: parked items it can run first, then tasks without a result, then
    // any task, in turn from the registry cursor.
    std::unique_ptr<SubtaskWorkItemT> nextWorkItem(PackerThreadT& thread);
    // Sends the changed progress records as one Benchmark message.
    void flushProgress();
    bool canAnyThreadRun(SubtaskWorkItemT const& item) const;
    void giveWorkItem(PackerThreadT& thread, std::unique_ptr<SubtaskWorkItemT> item);

    // Wakes the manager's thread (broadcast under its object mutex).
    void wake();

    PackManagerOwnerT& getOwner() const { return *m_pOwner; }
    std::list<PackerThreadT>& getPackerThreads() { return m_PackerThreads; }
    std::size_t getParkedCount() const { return m_ParkedItems.size(); }

protected:
    void threadMain() override;
    // Asks every packer thread to stop, without waiting.
    void onStop() override;
    // Stops and joins every packer thread.
    void onJoin() override;

private:
    // One walk over the tasks from the cursor; with withoutResultOnly, only
    // tasks that have no result yet are asked.
    std::unique_ptr<SubtaskWorkItemT> sweep(PackerThreadT& thread, bool withoutResultOnly);
    // One pass over the packer threads: take back, deliver, hand out.
    void servePackerThreads();
    void stopPackerThreads();
    // After the manager's own failure (a packer thread's included): the
    // reason is reported to the host, and every registered task ends with
    // FATAL_ERROR, not as cancelled by the end of the operation that follows.
    void failTasks(char const* reason) noexcept;

    PackManagerOwnerT* m_pOwner;
    RegistryT m_Registry;
    std::list<std::unique_ptr<SubtaskWorkItemT>> m_ParkedItems;
    SteadyTimeT m_LastFlushTime;
    std::list<PackerThreadT> m_PackerThreads;
};

} // namespace tgrx_core
