#include "foundation/protectable.hpp"

#include <stdexcept>

namespace tgrx_core
{

ObjectLockT ProtectableT::modifyLock()
{
    ObjectLockT held(getMutex());
    if (m_Protected.load(std::memory_order_relaxed))
    {
        held.unlock();
        throw std::runtime_error("Trying to modify a protected object");
    }
    return held;
}

ObjectLockT ProtectableT::accessLock() const
{
    // Taking the mutex first waits out a protection (and its cascade) that is
    // in progress on another thread.
    ObjectLockT held(getMutex());
    if (m_Protected.load(std::memory_order_relaxed))
        return ObjectLockT();
    return held;
}

void ProtectableT::protect(std::function<void()> const& callback)
{
    ObjectLockT held(getMutex());
    protectUnlocked(callback);
}

void ProtectableT::protectUnlocked(std::function<void()> const& callback)
{
    if (m_Protected.load(std::memory_order_relaxed))
        return;
    m_Protected.store(true, std::memory_order_release);
    if (callback)
        callback();
}

} // namespace tgrx_core
