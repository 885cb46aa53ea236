#pragma once
// ArrayT<E>: the engine's own growable array, for wire records, message
// payloads and the integer lists of the topology code.
//
// Unlike std::vector, every slot of the storage is a constructed element at
// all times: shrinking (clear, popBack, resize down) only lowers the size,
// and the next pushBack assigns into the already constructed slot. A cleared
// array keeps its storage, so a reused buffer does not allocate again.
// Growth: floor(max(size, 10) * 1.5), i.e. 0, 15, 22, 33, 49, ...

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace tgrx_core
{

template <typename E> class ArrayT
{
public:
    ArrayT() = default;

    explicit ArrayT(std::size_t n) : m_Data(n ? new E[n] : nullptr), m_Size(n), m_Capacity(n) {}

    ~ArrayT() { delete[] m_Data; }

    ArrayT(ArrayT const& other)
    {
        if (other.m_Size == 0)
            return;
        m_Data = new E[other.m_Size];
        copyElements(m_Data, other.m_Data, other.m_Size);
        m_Size = m_Capacity = other.m_Size;
    }

    ArrayT(ArrayT&& other) noexcept { swap(other); }

    // Copy-and-swap: the parameter is copy- or move-constructed.
    ArrayT& operator=(ArrayT other) noexcept
    {
        swap(other);
        return *this;
    }

    E& at(std::size_t i) { return m_Data[i]; }
    E const& at(std::size_t i) const { return m_Data[i]; }
    E& operator[](std::size_t i) { return m_Data[i]; }
    E const& operator[](std::size_t i) const { return m_Data[i]; }

    std::size_t size() const { return m_Size; }
    std::size_t capacity() const { return m_Capacity; }
    bool isEmpty() const { return m_Size == 0; }

    E* data() { return m_Data; }
    E const* data() const { return m_Data; }

    E& first() { return m_Data[0]; }
    E const& first() const { return m_Data[0]; }
    E& last() { return m_Data[m_Size - 1]; }
    E const& last() const { return m_Data[m_Size - 1]; }

    E* begin() { return m_Data; }
    E* end() { return m_Data + m_Size; }
    E const* begin() const { return m_Data; }
    E const* end() const { return m_Data + m_Size; }
    E const* cbegin() const { return m_Data; }
    E const* cend() const { return m_Data + m_Size; }

    // New storage of exactly n elements when n exceeds the capacity; never shrinks.
    void reserve(std::size_t n)
    {
        if (n <= m_Capacity)
            return;
        E* fresh = new E[n];
        moveElements(fresh, m_Data, m_Size);
        delete[] m_Data;
        m_Data = fresh;
        m_Capacity = n;
    }

    void resize(std::size_t n)
    {
        if (n == m_Size)
            return;
        if (n > m_Capacity)
            reserve(n);
        m_Size = n;
    }

    // The removed element stays constructed in its slot.
    void popBack()
    {
        if (m_Size == 0)
            throw std::out_of_range("popBack on an empty array");
        --m_Size;
    }

    void clear() { m_Size = 0; }

    void swap(ArrayT& other) noexcept
    {
        std::swap(m_Data, other.m_Data);
        std::swap(m_Size, other.m_Size);
        std::swap(m_Capacity, other.m_Capacity);
    }

    void growIfFull()
    {
        if (m_Size == m_Capacity)
            reserve(static_cast<std::size_t>(static_cast<double>(std::max<std::size_t>(m_Size, 10)) * 1.5));
    }

    void pushBack(E const& value)
    {
        if (m_Size == m_Capacity)
        {
            // The value may live in this array: copy it before the storage moves.
            E copy(value);
            growIfFull();
            m_Data[m_Size] = std::move(copy);
        }
        else
        {
            m_Data[m_Size] = value;
        }
        ++m_Size;
    }

    void pushBack(E&& value)
    {
        if (m_Size == m_Capacity)
        {
            E moved(std::move(value));
            growIfFull();
            m_Data[m_Size] = std::move(moved);
        }
        else
        {
            m_Data[m_Size] = std::move(value);
        }
        ++m_Size;
    }

private:
    static void copyElements(E* to, E const* from, std::size_t n)
    {
        if constexpr (std::is_trivially_copyable_v<E>)
        {
            if (n)
                std::memcpy(static_cast<void*>(to), static_cast<void const*>(from), n * sizeof(E));
        }
        else
        {
            std::copy(from, from + n, to);
        }
    }

    static void moveElements(E* to, E* from, std::size_t n)
    {
        if constexpr (std::is_trivially_copyable_v<E>)
        {
            if (n)
                std::memcpy(static_cast<void*>(to), static_cast<void const*>(from), n * sizeof(E));
        }
        else
        {
            std::move(from, from + n, to);
        }
    }

    E* m_Data = nullptr;
    std::size_t m_Size = 0;
    std::size_t m_Capacity = 0;
};

} // namespace tgrx_core
