#pragma once
// A derived value computed on first use and kept until invalidated, guarded by
// a mutex of its own so that readers on several threads compute it once.

#include "foundation/errors.hpp"

#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

#include <functional>
#include <optional>
#include <utility>

namespace tgrx_core
{

template <typename T> class LockedOptionalT
{
public:
    LockedOptionalT() = default;

    // Takes the source's value under the source's mutex; the source ends empty.
    // A mutex failure here ends the process (noexcept).
    LockedOptionalT(LockedOptionalT&& other) noexcept
    {
        boost::unique_lock<boost::mutex> sourceLock(other.m_Mutex);
        m_Value = std::move(other.m_Value);
        other.m_Value.reset();
    }

    // Both mutexes are held, lower address first. The same object is refused.
    LockedOptionalT& operator=(LockedOptionalT&& other)
    {
        if (&other == this)
            throw OpNotSupportedExceptionT(kOperandsMustDiffer);
        boost::mutex& first = std::less<LockedOptionalT*>()(this, &other) ? m_Mutex : other.m_Mutex;
        boost::mutex& second = &first == &m_Mutex ? other.m_Mutex : m_Mutex;
        boost::unique_lock<boost::mutex> firstLock(first);
        boost::unique_lock<boost::mutex> secondLock(second);
        m_Value = std::move(other.m_Value);
        other.m_Value.reset();
        return *this;
    }

    LockedOptionalT(LockedOptionalT const&) = delete;
    LockedOptionalT& operator=(LockedOptionalT const&) = delete;

    // The kept value, computed by compute() under the mutex when absent. When
    // compute throws, the value stays absent and the exception passes on.
    // The reference stays valid until the value is invalidated.
    template <typename ComputeT> T& get(ComputeT&& compute)
    {
        boost::unique_lock<boost::mutex> lock(m_Mutex);
        if (!m_Value)
            m_Value.emplace(std::forward<ComputeT>(compute)());
        return *m_Value;
    }

    void invalidate()
    {
        boost::unique_lock<boost::mutex> lock(m_Mutex);
        m_Value.reset();
    }

    bool hasValue()
    {
        boost::unique_lock<boost::mutex> lock(m_Mutex);
        return m_Value.has_value();
    }

private:
    boost::mutex m_Mutex;
    std::optional<T> m_Value;
};

} // namespace tgrx_core
