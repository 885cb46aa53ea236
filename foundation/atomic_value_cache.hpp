#pragma once
// A small derived value (32 bits) computed on first use and kept until
// reset, in one atomic word: no mutex, so an object that carries several
// stays small. Threads that ask at the same time may each compute it; the
// compute function must give every one of them the same value (a pure
// function of data nobody changes meanwhile), so whichever stores last
// stores what the others read.
//
// Rasters carry three of these, and a pack keeps rasters of every
// orientation of every island.

#include <atomic>
#include <bit>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace tgrx_core
{

template <typename T> class AtomicValueCacheT
{
    static_assert(sizeof(T) == sizeof(std::uint32_t) && std::is_trivially_copyable_v<T>,
                  "a 32-bit value that copies as bits");

public:
    AtomicValueCacheT() = default;
    // Takes the source's value; the source ends empty.
    AtomicValueCacheT(AtomicValueCacheT&& other) noexcept : m_Word(other.take()) {}
    AtomicValueCacheT& operator=(AtomicValueCacheT&& other) noexcept
    {
        if (&other != this)
            m_Word.store(other.take(), std::memory_order_release);
        return *this;
    }
    AtomicValueCacheT(AtomicValueCacheT const&) = delete;
    AtomicValueCacheT& operator=(AtomicValueCacheT const&) = delete;

    // The kept value, or compute()'s, which is kept. When compute throws,
    // nothing is kept and the exception passes on.
    template <typename ComputeT> T get(ComputeT&& compute) const
    {
        std::uint64_t const word = m_Word.load(std::memory_order_acquire);
        if (word & kPresent)
            return std::bit_cast<T>(static_cast<std::uint32_t>(word));
        T const value = std::forward<ComputeT>(compute)();
        m_Word.store(kPresent | std::bit_cast<std::uint32_t>(value), std::memory_order_release);
        return value;
    }

    void reset() { m_Word.store(0, std::memory_order_release); }
    bool hasValue() const { return (m_Word.load(std::memory_order_acquire) & kPresent) != 0; }

private:
    static constexpr std::uint64_t kPresent = std::uint64_t(1) << 32;

    std::uint64_t take() { return m_Word.exchange(0, std::memory_order_acq_rel); }

    // Bit 32: a value is kept; bits 0 to 31: the value's bits.
    mutable std::atomic<std::uint64_t> m_Word{0};
};

} // namespace tgrx_core
