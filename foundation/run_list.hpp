#pragma once
// The run lengths of one raster row. An island's row holds one or two spans
// (two to four runs) and islands have hundreds of thousands of rows, so that
// many runs live inside the row itself: no allocation, and a raster's rows
// lie in one block that a search walks without chasing pointers. Longer rows
// (boxes, targets) keep their runs on the heap. The interface is the part of
// std::vector that rows use.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <vector>

namespace tgrx_core
{

class RunListT
{
public:
    using value_type = std::uint32_t;
    using size_type = std::size_t;
    using iterator = std::uint32_t*;
    using const_iterator = std::uint32_t const*;

    // Runs held inside the list: the common island row of two spans.
    static constexpr std::uint32_t kInline = 4;

    RunListT() noexcept {}
    RunListT(std::initializer_list<std::uint32_t> runs) { assign(runs.begin(), runs.end()); }
    RunListT(std::vector<std::uint32_t> const& runs) { assign(runs.data(), runs.data() + runs.size()); }
    RunListT(RunListT const& other) { assign(other.begin(), other.end()); }
    RunListT(RunListT&& other) noexcept { take(other); }
    RunListT& operator=(RunListT const& other)
    {
        if (this != &other)
            assign(other.begin(), other.end());
        return *this;
    }
    RunListT& operator=(RunListT&& other) noexcept
    {
        if (this != &other)
        {
            release();
            take(other);
        }
        return *this;
    }
    RunListT& operator=(std::initializer_list<std::uint32_t> runs)
    {
        assign(runs.begin(), runs.end());
        return *this;
    }
    ~RunListT() { release(); }

    std::size_t size() const { return m_Size; }
    bool empty() const { return m_Size == 0; }
    std::size_t capacity() const { return m_Capacity; }
    std::uint32_t* data() { return onHeap() ? m_pHeap : m_Inline; }
    std::uint32_t const* data() const { return onHeap() ? m_pHeap : m_Inline; }
    std::uint32_t* begin() { return data(); }
    std::uint32_t* end() { return data() + m_Size; }
    std::uint32_t const* begin() const { return data(); }
    std::uint32_t const* end() const { return data() + m_Size; }
    std::uint32_t& operator[](std::size_t i) { return data()[i]; }
    std::uint32_t operator[](std::size_t i) const { return data()[i]; }
    std::uint32_t& back() { return data()[m_Size - 1]; }
    std::uint32_t back() const { return data()[m_Size - 1]; }

    void clear() { m_Size = 0; }
    void reserve(std::size_t capacity)
    {
        if (capacity > m_Capacity)
            grow(capacity);
    }
    void push_back(std::uint32_t run)
    {
        if (m_Size == m_Capacity)
            grow(std::size_t(m_Capacity) * 2);
        data()[m_Size++] = run;
    }
    void pop_back() { --m_Size; }
    void resize(std::size_t size, std::uint32_t run = 0)
    {
        reserve(size);
        if (size > m_Size)
            std::fill(data() + m_Size, data() + size, run);
        m_Size = static_cast<std::uint32_t>(size);
    }
    template <class IteratorT> void assign(IteratorT first, IteratorT last)
    {
        std::size_t const size = static_cast<std::size_t>(std::distance(first, last));
        m_Size = 0;
        reserve(size);
        std::copy(first, last, data());
        m_Size = static_cast<std::uint32_t>(size);
    }
    // count copies of run before pos; returns where they start.
    std::uint32_t* insert(std::uint32_t const* pos, std::size_t count, std::uint32_t run)
    {
        std::size_t const at = static_cast<std::size_t>(pos - data());
        if (m_Size + count > m_Capacity)
            grow(std::max<std::size_t>(m_Size + count, std::size_t(m_Capacity) * 2));
        std::uint32_t* const base = data();
        std::memmove(base + at + count, base + at, (m_Size - at) * sizeof(std::uint32_t));
        std::fill(base + at, base + at + count, run);
        m_Size += static_cast<std::uint32_t>(count);
        return base + at;
    }
    std::uint32_t* erase(std::uint32_t const* first, std::uint32_t const* last)
    {
        std::uint32_t* const base = data();
        std::size_t const from = static_cast<std::size_t>(first - base);
        std::size_t const to = static_cast<std::size_t>(last - base);
        std::memmove(base + from, base + to, (m_Size - to) * sizeof(std::uint32_t));
        m_Size -= static_cast<std::uint32_t>(to - from);
        return base + from;
    }

    std::vector<std::uint32_t> toVector() const { return {begin(), end()}; }

    friend bool operator==(RunListT const& a, RunListT const& b)
    {
        return a.m_Size == b.m_Size && std::equal(a.begin(), a.end(), b.begin());
    }
    friend bool operator==(RunListT const& a, std::vector<std::uint32_t> const& b)
    {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }

private:
    bool onHeap() const { return m_Capacity > kInline; }

    void grow(std::size_t capacity)
    {
        auto* const runs = static_cast<std::uint32_t*>(::operator new(capacity * sizeof(std::uint32_t)));
        std::memcpy(runs, data(), m_Size * sizeof(std::uint32_t));
        release();
        m_pHeap = runs;
        m_Capacity = static_cast<std::uint32_t>(capacity);
    }
    void release() noexcept
    {
        if (onHeap())
            ::operator delete(m_pHeap);
        m_Capacity = kInline;
    }
    // Takes other's runs and leaves it empty; this list holds none.
    void take(RunListT& other) noexcept
    {
        m_Size = other.m_Size;
        m_Capacity = other.m_Capacity;
        if (other.onHeap())
            m_pHeap = other.m_pHeap;
        else
            std::memcpy(m_Inline, other.m_Inline, sizeof(m_Inline));
        other.m_Size = 0;
        other.m_Capacity = kInline;
    }

    union
    {
        std::uint32_t m_Inline[kInline] = {};
        std::uint32_t* m_pHeap;
    };
    std::uint32_t m_Size = 0;
    std::uint32_t m_Capacity = kInline;
};

} // namespace tgrx_core
