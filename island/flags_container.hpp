#pragma once
// A flags word that any thread may set or clear without taking a lock.

#include <atomic>
#include <type_traits>

namespace tgrx_core
{

template <typename T> class FlagsContainerT
{
    static_assert(std::is_integral_v<T>, "flags are an integer word");

public:
    explicit FlagsContainerT(T flags = T(0)) : m_Flags(flags) {}
    // Copies the value as it is at the moment of the copy.
    FlagsContainerT(FlagsContainerT const& other) : m_Flags(other.getFlags()) {}
    FlagsContainerT& operator=(FlagsContainerT const& other)
    {
        m_Flags.store(other.getFlags());
        return *this;
    }

    // The script and the stage runner write flags from different threads
    // while others read them; atomic read-modify-write keeps every bit that
    // another thread changed meanwhile. Protection does not apply to flags.
    void setFlags(T mask) { m_Flags.fetch_or(mask); }
    void clearFlags(T mask) { m_Flags.fetch_and(static_cast<T>(~mask)); }
    T getFlags() const { return m_Flags.load(); }
    bool hasFlags(T mask) const { return (getFlags() & mask) == mask; }

protected:
    ~FlagsContainerT() = default;

private:
    std::atomic<T> m_Flags;
};

} // namespace tgrx_core
