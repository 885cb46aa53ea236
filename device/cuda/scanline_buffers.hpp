#pragma once
// Scanline buffers of the CUDA device: matrices in the GPU scanline layout
// (device/gpu_scanline_layout.hpp) in host memory (pageable or pinned), which
// the CPU fills from scanline arrays, and in device memory, which the kernels
// read; a host/device pair; and a buffer set, which adds a small staging pair
// so that a band of changed rows reaches the device without re-sending the
// whole array.
//
// Growth: full host buffers double (grow), staging buffers take the exact
// band size, device buffers the exact host size; nothing shrinks. A failed
// allocation leaves a buffer as it was.
//
// Every runtime status is checked (cuda::checkError: "Cuda error"); a
// failing release while a buffer is destroyed ends the process, since no
// exception may leave a destructor. Uploads, resets and band copies run on
// the default stream, so they are ordered among themselves and before later
// work on the device's (blocking) streams.

#include "device/cuda/cuda_runtime.hpp"
#include "device/gpu_scanline_layout.hpp"

#include <cstddef>
#include <cstdint>

namespace tgrx_core
{
class ScanlineArrayT;
}

namespace tgrx_core::cuda
{

using gpu::ScanlineDimsT;

// Starting sizes of the device's buffer sets (columns, rows).
inline constexpr ScanlineDimsT kFullSetDims{64, 500};
inline constexpr ScanlineDimsT kStagingSetDims{32, 256};

// Host memory: cudaMallocHost when pinned (fails with "Cuda error"), malloc
// otherwise (fails with std::bad_alloc).
template <typename ElementT> class HostAllocatorT
{
public:
    explicit HostAllocatorT(bool pinned) : m_Pinned(pinned) {}
    ElementT* allocate(std::size_t elements) const;
    // Fatal when the release fails.
    void deallocate(ElementT* pointer) const noexcept;
    bool pinned() const { return m_Pinned; }

private:
    bool m_Pinned;
};

// Device memory: cudaMalloc and cudaFree.
template <typename ElementT> class DeviceAllocatorT
{
public:
    ElementT* allocate(std::size_t elements) const;
    // Fatal when the release fails.
    void deallocate(ElementT* pointer) const noexcept;
};

// Shape and storage of a scanline buffer.
class ScanlinesBufferBaseT : public gpu::ScanlineShapeT
{
public:
    // Null while the capacity is 0.
    ScanGenericIT<int>* data() const { return m_pData; }

    // The kernels' view: {data, stride, rows}.
    ScanlinesBufferAccessT access() const { return {m_pData, m_Stride, m_Rows}; }
    // Element access for host buffers.
    gpu::ScanlineRegionT region() const { return {m_pData, m_Stride}; }

protected:
    ScanlinesBufferBaseT() = default;
    void swapShape(ScanlinesBufferBaseT& other) noexcept;

    ScanGenericIT<int>* m_pData = nullptr;
};

template <typename AllocatorT> class ScanlinesBufferT : public ScanlinesBufferBaseT
{
public:
    explicit ScanlinesBufferT(AllocatorT allocator) : m_Allocator(allocator) {}
    virtual ~ScanlinesBufferT();
    ScanlinesBufferT(ScanlinesBufferT&& other) noexcept;
    ScanlinesBufferT& operator=(ScanlinesBufferT&& other) noexcept;
    ScanlinesBufferT(ScanlinesBufferT const&) = delete;
    ScanlinesBufferT& operator=(ScanlinesBufferT const&) = delete;

    // The buffer takes the dims. Same dims: nothing changes. Within the
    // capacity: only the shape changes, the storage and its content stay.
    // Beyond: new storage replaces the old, its content undefined; with a
    // growth factor g > 1 it holds stride(int(rows * g)) * int(g * columns)
    // elements (single precision), else exactly the needed ones. usedColumns
    // is 0 afterwards unless nothing changed. A failed allocation leaves the
    // buffer as it was.
    void resize(ScanlineDimsT dims, float growth = 1.0f);

protected:
    void swap(ScanlinesBufferT& other) noexcept;

    AllocatorT m_Allocator;
};

using HostScanlinesBufferBaseT = ScanlinesBufferT<HostAllocatorT<ScanGenericIT<int>>>;
using DeviceScanlinesBufferBaseT = ScanlinesBufferT<DeviceAllocatorT<ScanGenericIT<int>>>;
extern template class ScanlinesBufferT<HostAllocatorT<ScanGenericIT<int>>>;
extern template class ScanlinesBufferT<DeviceAllocatorT<ScanGenericIT<int>>>;

// A scanline buffer in host memory, written by the CPU.
class HostScanlinesBufferT : public HostScanlinesBufferBaseT
{
public:
    // Empty: no storage, all counts 0.
    explicit HostScanlinesBufferT(bool pinned);
    // Resized to dims, every row empty, usedColumns 1.
    HostScanlinesBufferT(ScanlineDimsT dims, bool pinned);
    // Filled from the array (setScanlines with growth factor 1).
    HostScanlinesBufferT(ScanlineArrayT const& array, bool pinned);

    bool pinned() const { return m_Allocator.pinned(); }

    // Every row reads as empty (count column 0); usedColumns = 1.
    void reset();
    // At least the needed dims, content kept: a dimension that is too small
    // grows to at least twice its size, with exactly the storage it needs;
    // new rows read as empty.
    void grow(ScanlineDimsT needed);
    // The whole array: columns = its largest run count + 1, resized with the
    // growth factor; an array without rows leaves a buffer of 0 x 0.
    void setScanlines(ScanlineArrayT const& array, float growth);
    // Rows from..to of the array into a buffer that already covers dims
    // (dims.columns = the band's largest run count + 1): counts in column 0,
    // entries in columns 1 .. dims.columns - 1. With a staging buffer, that
    // is resized to the band (dims.columns x band rows) and receives the
    // band's cells of those columns at its row 0, stale cells included.
    void setRows(ScanlineArrayT const& array, ScanlineDimsT dims, std::size_t from, std::size_t to,
                 HostScanlinesBufferT* staging);
};

// A scanline buffer in device memory, read by the kernels.
class DeviceScanlinesBufferT : public DeviceScanlinesBufferBaseT
{
public:
    DeviceScanlinesBufferT();

    // Makes this buffer an exact copy of the host buffer: takes its dims
    // (exact storage when it must grow) and copies the whole padded matrix,
    // on the default stream when async. usedColumns follows the host's.
    void upload(HostScanlinesBufferT const& host, bool async);
};

// A host buffer and its device copy.
struct ScanlinesBufferPairT
{
    // Host buffer resized to dims with every row empty (usedColumns 1); device
    // buffer of the same dims with exactly the storage they need, content
    // undefined (usedColumns 0).
    ScanlinesBufferPairT(ScanlineDimsT dims, bool pinned);

    HostScanlinesBufferT m_Host;
    DeviceScanlinesBufferT m_Device;
    // An asynchronous upload may still be reading the host buffer: it must
    // not be rewritten or reallocated before the device has caught up.
    bool m_HostReadPending = false;
};

// The full pair mirrors a whole scanline array; the staging pair carries a
// band of rows on its way into the full device buffer.
struct ScanlinesBufferSetT
{
    ScanlinesBufferSetT(ScanlineDimsT fullDims, ScanlineDimsT stagingDims, bool pinned);

    ScanlinesBufferPairT m_Full;
    ScanlinesBufferPairT m_Staging;
};

// Zeroes the count column of the device buffer on the GPU (cudaResetScanlines
// on the default stream); waits for the device unless async. usedColumns is
// not changed. A buffer without rows needs no launch.
void resetScanlines(DeviceScanlinesBufferT& buffer, bool async);

// Sends rows from..to of the array (to = ScanlineArrayT::kLastRow: its last
// row) into the full pair:
//   - with reset, the full host buffer's rows are all emptied first (and on
//     the device too, when the band can travel alone);
//   - the band is written into the full host buffer, which grows when the
//     band needs more columns or the array more rows;
//   - when the device buffer still has the host buffer's shape, only the
//     band travels: through the staging pair and cudaCopyScanlines into
//     place; otherwise the whole host buffer is uploaded.
// An array without rows, or an empty band (from above to), sends no band,
// only the reset. Waits for the device unless async; an earlier asynchronous
// upload from either pair is waited for before their host buffers change.
// std::out_of_range for a band that reaches past the array.
void updateScanlines(ScanlinesBufferPairT& full, ScanlineArrayT const& array, std::size_t from,
                     std::size_t to, ScanlinesBufferPairT& staging, bool async, bool reset);

} // namespace tgrx_core::cuda
