#pragma once
// ConditionableT: a condition variable that is waited on with the object mutex.

#include "foundation/lockable.hpp"

#include <boost/chrono/system_clocks.hpp>
#include <boost/thread/condition_variable.hpp>

namespace tgrx_core
{

class ConditionableT : public virtual LockableT<true, false>
{
public:
    ConditionableT() = default;

    // Broadcast without taking the object mutex (callers may hold it).
    void notifyAll() { m_Condition.notify_all(); }
    void notifyAll() const { m_Condition.notify_all(); }

    // Broadcast under the object mutex, so that a waiter that tested its flag
    // under that mutex cannot miss the change made just before.
    void notifyAllLocked();
    void notifyAllLocked() const;

    // Waits with a held lock of this object's mutex, released while waiting.
    // A thread-interruption point. Spurious wake-ups happen: loop on the flag.
    void wait(ObjectLockT& lock) const;

    // As wait, up to an absolute system-clock deadline; false once it passed.
    bool waitFor(ObjectLockT& lock, boost::chrono::system_clock::time_point deadline) const;

private:
    void requireObjectLock(ObjectLockT const& lock) const;

    // Waiting and notifying do not change the object's value.
    mutable boost::condition_variable m_Condition;
};

} // namespace tgrx_core
