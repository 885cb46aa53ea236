#pragma once
// LockableT: the object mutex. Every shared engine object owns exactly one
// non-recursive mutex; classes that combine several lockable bases inherit it
// virtually so that they still have one.

#include <boost/core/noncopyable.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/mutex.hpp>

namespace tgrx_core
{

// A held (or empty) lock of an object mutex.
using ObjectLockT = boost::unique_lock<boost::mutex>;

// Enabled: the object has a mutex (only true exists). Copyable: whether copies
// of the owning object are allowed; a copy never shares or copies the mutex.
template <bool Enabled, bool Copyable> class LockableT;

// The object mutex of engine objects, held as a virtual base.
template <> class LockableT<true, false> : private boost::noncopyable
{
public:
    LockableT() = default;

    // The plain lock: always taken, also on protected objects (for caches).
    ObjectLockT lock() const { return ObjectLockT(m_Mutex); }
    boost::mutex& getMutex() const { return m_Mutex; }

private:
    // Locking does not change the object's value, so const objects lock too.
    mutable boost::mutex m_Mutex;
};

// For values that are copied while their mutex may be held elsewhere
// (exception objects carrying shared data): each copy gets a fresh mutex.
template <> class LockableT<true, true>
{
public:
    LockableT() = default;
    LockableT(LockableT const&) : m_Mutex() {}
    // Assignment keeps this object's own mutex.
    LockableT& operator=(LockableT const&) { return *this; }

    ObjectLockT lock() const { return ObjectLockT(m_Mutex); }
    boost::mutex& getMutex() const { return m_Mutex; }

private:
    mutable boost::mutex m_Mutex;
};

} // namespace tgrx_core
