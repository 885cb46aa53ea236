#pragma once
// DoubleLockT: the two object locks of an operation on two objects of one
// kind. The same object twice is refused before anything is locked; the
// object at the lower address is locked first unless the caller names the
// first one (islands: the descendant first, IslandT::locksBefore); the second
// lock is released first.

#include "foundation/errors.hpp"
#include "foundation/lockable.hpp"

#include <functional>

namespace tgrx_core
{

class DoubleLockT
{
public:
    // Objects whose mutex the caller can reach: a.getMutex(), b.getMutex().
    template <typename ObjT>
    DoubleLockT(ObjT const& a, ObjT const& b) : DoubleLockT(&a, a.getMutex(), &b, b.getMutex())
    {
    }

    // The objects' addresses decide the order; each comes with its mutex.
    DoubleLockT(void const* a, boost::mutex& mutexA, void const* b, boost::mutex& mutexB)
        : DoubleLockT(a, mutexA, b, mutexB, [a, b] { return std::less<void const*>()(a, b); })
    {
    }

    // aFirst() decides the order; it is asked only for two different objects.
    template <typename FirstT>
    DoubleLockT(void const* a, boost::mutex& mutexA, void const* b, boost::mutex& mutexB, FirstT aFirst)
    {
        if (a == b)
            throw OpNotSupportedExceptionT(kOperandsMustDiffer);
        bool const first = aFirst();
        m_First = ObjectLockT(first ? mutexA : mutexB);
        m_Second = ObjectLockT(first ? mutexB : mutexA);
    }
    DoubleLockT(DoubleLockT const&) = delete;
    DoubleLockT& operator=(DoubleLockT const&) = delete;

    ~DoubleLockT()
    {
        if (m_Second.owns_lock())
            m_Second.unlock();
        if (m_First.owns_lock())
            m_First.unlock();
    }

private:
    ObjectLockT m_First;
    ObjectLockT m_Second;
};

} // namespace tgrx_core
