#pragma once
// Flat arrays of the CUDA device's search: per-candidate results in device
// memory, and their host copies in pinned memory (which asynchronous copies
// need). An array holds `size` elements of `capacity` allocated ones; a
// larger size reallocates exactly that many (contents are not kept: every
// search rewrites what it reads), a smaller one keeps the storage, so the
// arrays only grow. The new storage is obtained before the old is released:
// a failed allocation ("Cuda error") leaves the array as it was.

#include "device/cuda/cuda_runtime.hpp"

#include <cstddef>
#include <utility>

namespace tgrx_core::cuda
{

// Where an array's storage lives.
enum class ArrayMemoryT
{
    Device, // cudaMalloc
    Pinned, // cudaMallocHost
};

template <typename ElementT, ArrayMemoryT Memory> class CudaArrayT
{
public:
    CudaArrayT() = default;
    explicit CudaArrayT(std::size_t size) { resize(size); }
    ~CudaArrayT() { release(m_pData); }
    CudaArrayT(CudaArrayT&& other) noexcept
        : m_pData(std::exchange(other.m_pData, nullptr)), m_Size(std::exchange(other.m_Size, 0)),
          m_Capacity(std::exchange(other.m_Capacity, 0))
    {
    }
    CudaArrayT& operator=(CudaArrayT&& other) noexcept
    {
        CudaArrayT moved(std::move(other));
        std::swap(m_pData, moved.m_pData);
        std::swap(m_Size, moved.m_Size);
        std::swap(m_Capacity, moved.m_Capacity);
        return *this;
    }
    CudaArrayT(CudaArrayT const&) = delete;
    CudaArrayT& operator=(CudaArrayT const&) = delete;

    // Null while nothing was allocated.
    ElementT* data() const { return m_pData; }
    std::size_t size() const { return m_Size; }
    std::size_t capacity() const { return m_Capacity; }
    std::size_t bytes() const { return m_Size * sizeof(ElementT); }

    void resize(std::size_t size)
    {
        if (size > m_Capacity)
        {
            void* storage = nullptr;
            RuntimeT& cuda = runtime();
            std::size_t const bytes = size * sizeof(ElementT);
            checkError(Memory == ArrayMemoryT::Device ? cuda.mallocDevice(&storage, bytes)
                                                      : cuda.mallocHost(&storage, bytes));
            release(std::exchange(m_pData, static_cast<ElementT*>(storage)));
            m_Capacity = size;
        }
        m_Size = size;
    }

private:
    // Runs in destructors: a failing release ends the process, as for the
    // scanline buffers.
    static void release(ElementT* pointer) noexcept
    {
        if (pointer == nullptr)
            return;
        RuntimeT& cuda = runtime();
        checkError(Memory == ArrayMemoryT::Device ? cuda.freeDevice(pointer) : cuda.freeHost(pointer));
    }

    ElementT* m_pData = nullptr;
    std::size_t m_Size = 0;
    std::size_t m_Capacity = 0;
};

template <typename ElementT> using DeviceArrayT = CudaArrayT<ElementT, ArrayMemoryT::Device>;
template <typename ElementT> using PinnedArrayT = CudaArrayT<ElementT, ArrayMemoryT::Pinned>;

} // namespace tgrx_core::cuda
