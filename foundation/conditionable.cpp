/*
 * Ties a condition variable to the object mutex: waits first check the caller's lock, and the
 * locked broadcasts take that mutex themselves, so their caller must not hold it.
 */
#include "foundation/conditionable.hpp"

#include <stdexcept>

namespace tgrx_core
{

void ConditionableT::notifyAllLocked()
{
    ObjectLockT held(getMutex());
    m_Condition.notify_all();
}

void ConditionableT::notifyAllLocked() const
{
    ObjectLockT held(getMutex());
    m_Condition.notify_all();
}

void ConditionableT::requireObjectLock(ObjectLockT const& lock) const
{
    // Waiting with another mutex, or none, would lose wake-ups or deadlock.
    if (!lock.owns_lock() || lock.mutex() != &getMutex())
        throw std::logic_error("Condition wait needs a held lock of the object mutex");
}

void ConditionableT::wait(ObjectLockT& lock) const
{
    requireObjectLock(lock);
    m_Condition.wait(lock);
}

bool ConditionableT::waitFor(ObjectLockT& lock, boost::chrono::system_clock::time_point deadline) const
{
    requireObjectLock(lock);
    // True means only that the deadline had not passed: a spurious wake-up returns true too.
    return m_Condition.wait_until(lock, deadline) == boost::cv_status::no_timeout;
}

} // namespace tgrx_core
