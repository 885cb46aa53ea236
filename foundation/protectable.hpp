#pragma once
// ProtectableT: a one-way frozen state. A protected object refuses every
// modification and, since it cannot change any more, is read without locking.

#include "foundation/lockable.hpp"

#include <atomic>
#include <functional>

namespace tgrx_core
{

class ProtectableT : protected virtual LockableT<true, false>
{
public:
    ProtectableT() = default;

    // The held object mutex, for every modifying operation. A protected object
    // throws std::runtime_error "Trying to modify a protected object" with its
    // mutex released.
    ObjectLockT modifyLock();

    // The held object mutex while the object is unprotected; an empty lock
    // (owning nothing) once it is protected. For every reading operation.
    ObjectLockT accessLock() const;

    // Marks the object protected and then runs the callback, both under the
    // object mutex; an object that is already protected stays as it is and the
    // callback does not run. The callback cascades protection to parts.
    void protect(std::function<void()> const& callback = {});
    // The same for a caller that already holds the object mutex.
    void protectUnlocked(std::function<void()> const& callback = {});

    // Read without locking; once true it stays true.
    bool isProtected() const { return m_Protected.load(std::memory_order_acquire); }

private:
    // Written under the object mutex, read without it by isProtected: release
    // on protection makes everything written before it visible to such reads.
    std::atomic<bool> m_Protected{false};
};

} // namespace tgrx_core
