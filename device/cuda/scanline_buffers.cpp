/*
 * Keeps scanline matrices in host memory and mirrors them on the device, sending just the changed
 * rows when it can. Array rows are written into the full host buffer first; from there a band goes
 * through the staging pair and a copy kernel into place, or the whole matrix is uploaded when the
 * shapes differ. Column 0 holds each row's count, so emptying a row clears one cell and leaves
 * stale entries behind it. An asynchronous upload marks its host buffer as still being read, and
 * updateScanlines synchronizes before writing there again.
 */
#include "device/cuda/scanline_buffers.hpp"

#include "device/cuda/kernels.hpp"
#include "foundation/scanline_array.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

namespace tgrx_core::cuda
{

namespace
{

std::size_t byteSize(std::int32_t elements)
{
    return static_cast<std::size_t>(elements) * sizeof(ScanGenericIT<int>);
}

} // namespace

// ---------------------------------------------------------------------------
// Allocators

template <typename ElementT> ElementT* HostAllocatorT<ElementT>::allocate(std::size_t elements) const
{
    std::size_t const bytes = elements * sizeof(ElementT);
    void* storage = nullptr;
    if (m_Pinned)
    {
        checkError(runtime().mallocHost(&storage, bytes));
    }
    else
    {
        storage = std::malloc(bytes);
        if (storage == nullptr)
            throw std::bad_alloc();
    }
    return static_cast<ElementT*>(storage);
}

// Releases run in destructors, where a failure cannot be reported: the
// exception of a failed release leaves a noexcept function and ends the
// process.
template <typename ElementT> void HostAllocatorT<ElementT>::deallocate(ElementT* pointer) const noexcept
{
    freeHostBuffer(m_Pinned, pointer);
}

template <typename ElementT> ElementT* DeviceAllocatorT<ElementT>::allocate(std::size_t elements) const
{
    void* storage = nullptr;
    checkError(runtime().mallocDevice(&storage, elements * sizeof(ElementT)));
    return static_cast<ElementT*>(storage);
}

template <typename ElementT> void DeviceAllocatorT<ElementT>::deallocate(ElementT* pointer) const noexcept
{
    if (pointer != nullptr)
        checkError(runtime().freeDevice(pointer));
}

template class HostAllocatorT<ScanGenericIT<int>>;
template class DeviceAllocatorT<ScanGenericIT<int>>;

// ---------------------------------------------------------------------------
// Buffers

void ScanlinesBufferBaseT::swapShape(ScanlinesBufferBaseT& other) noexcept
{
    std::swap(m_pData, other.m_pData);
    std::swap(static_cast<gpu::ScanlineShapeT&>(*this), static_cast<gpu::ScanlineShapeT&>(other));
}

template <typename AllocatorT> ScanlinesBufferT<AllocatorT>::~ScanlinesBufferT()
{
    m_Allocator.deallocate(m_pData);
}

template <typename AllocatorT>
ScanlinesBufferT<AllocatorT>::ScanlinesBufferT(ScanlinesBufferT&& other) noexcept
    : m_Allocator(other.m_Allocator)
{
    // The data pointer starts out null here, so the swap leaves other with nothing to free. The
    // allocator is copied, not swapped, so other can still allocate the same kind of memory.
    swapShape(other);
}

template <typename AllocatorT>
ScanlinesBufferT<AllocatorT>& ScanlinesBufferT<AllocatorT>::operator=(ScanlinesBufferT&& other) noexcept
{
    if (this != &other)
    {
        // The temporary empties other, then takes this buffer's old storage together with the
        // allocator that obtained it, and frees it at the end of the block. Pinned and malloc
        // memory need different release calls, so storage and allocator must move as one.
        ScanlinesBufferT released(std::move(other));
        swap(released);
    }
    return *this;
}

template <typename AllocatorT> void ScanlinesBufferT<AllocatorT>::swap(ScanlinesBufferT& other) noexcept
{
    swapShape(other);
    std::swap(m_Allocator, other.m_Allocator);
}

template <typename AllocatorT> void ScanlinesBufferT<AllocatorT>::resize(ScanlineDimsT dims, float growth)
{
    if (dims == this->dims())
        return;
    if (dims.m_Columns < 0 || dims.m_Rows < 0)
        throw std::invalid_argument("Negative scanline buffer dimensions");
    std::int64_t const stride = gpu::scanlineStride(dims.m_Rows);
    // The stride is 64-bit, so the product is too: 100,000 columns at a stride of 50,000 give
    // 5,000,000,000 elements, refused below because size and capacity are stored as int32.
    std::int64_t const needed = dims.m_Columns * stride;
    if (needed > std::numeric_limits<std::int32_t>::max())
        throw std::bad_alloc();
    if (needed > m_Capacity)
    {
        std::int64_t capacity = needed;
        if (growth > 1.0f)
        {
            auto const grownRows = static_cast<std::int32_t>(static_cast<float>(dims.m_Rows) * growth);
            auto const grownColumns = static_cast<std::int64_t>(growth * static_cast<float>(dims.m_Columns));
            std::int64_t const grown = gpu::scanlineStride(grownRows) * grownColumns;
            // The exact size stands when the grown one exceeds int32 or when float rounding takes
            // it below the need. With growth 1.5, 100 rows and 10 columns ask for stride(150) * 15
            // elements.
            if (grown >= needed && grown <= std::numeric_limits<std::int32_t>::max())
                capacity = grown;
        }
        // Obtained before anything changes: a failure leaves the buffer as it was.
        ScanGenericIT<int>* const storage = m_Allocator.allocate(static_cast<std::size_t>(capacity));
        m_Allocator.deallocate(m_pData);
        m_pData = storage;
        m_Capacity = static_cast<std::int32_t>(capacity);
    }
    m_Columns = dims.m_Columns;
    m_Rows = dims.m_Rows;
    m_Stride = static_cast<std::int32_t>(stride);
    m_Size = static_cast<std::int32_t>(needed);
    m_UsedColumns = 0;
}

template class ScanlinesBufferT<HostAllocatorT<ScanGenericIT<int>>>;
template class ScanlinesBufferT<DeviceAllocatorT<ScanGenericIT<int>>>;

// ---------------------------------------------------------------------------
// Host buffers

HostScanlinesBufferT::HostScanlinesBufferT(bool pinned)
    : ScanlinesBufferT(HostAllocatorT<ScanGenericIT<int>>(pinned))
{
}

HostScanlinesBufferT::HostScanlinesBufferT(ScanlineDimsT dims, bool pinned) : HostScanlinesBufferT(pinned)
{
    resize(dims);
    reset();
}

HostScanlinesBufferT::HostScanlinesBufferT(ScanlineArrayT const& array, bool pinned)
    : HostScanlinesBufferT(pinned)
{
    setScanlines(array, 1.0f);
}

void HostScanlinesBufferT::reset()
{
    gpu::clearScanlineCounts(region(), 0, m_Rows);
    m_UsedColumns = 1;
}

void HostScanlinesBufferT::grow(ScanlineDimsT needed)
{
    ScanlineDimsT const grown = gpu::grownScanlineDims(dims(), needed);
    if (grown == dims())
        return;
    // Filled beside the old storage, which it then replaces: a failed
    // allocation loses nothing.
    HostScanlinesBufferT fresh(pinned());
    fresh.resize(grown);
    // Only the columns in use are carried over. The added rows have never been written, so their
    // counts are cleared next; after the swap, fresh holds the old storage and frees it on return.
    gpu::copyScanlineBand(region(), 0, fresh.region(), 0, m_Rows, m_UsedColumns);
    gpu::clearScanlineCounts(fresh.region(), m_Rows, grown.m_Rows);
    fresh.m_UsedColumns = m_UsedColumns;
    swap(fresh);
}

void HostScanlinesBufferT::setScanlines(ScanlineArrayT const& array, float growth)
{
    if (array.empty())
    {
        resize({0, 0});
        return;
    }
    std::int32_t const columns = gpu::scanlineColumnsNeeded(array);
    resize({columns, array.rowCount()}, growth);
    m_UsedColumns = std::max(m_UsedColumns, columns);
    gpu::writeScanlineRows(region(), array, 0, static_cast<std::size_t>(array.rowCount()) - 1, columns);
}

void HostScanlinesBufferT::setRows(ScanlineArrayT const& array, ScanlineDimsT dims, std::size_t from,
                                   std::size_t to, HostScanlinesBufferT* staging)
{
    auto const bandRows = static_cast<std::int32_t>(to - from + 1);
    if (staging != nullptr)
    {
        // Resized before this buffer is written, so a failed staging allocation leaves its rows
        // untouched. resize either zeroes the used columns or keeps an older band's count, so they
        // are set in both cases.
        staging->resize({dims.m_Columns, bandRows});
        staging->m_UsedColumns = dims.m_Columns;
    }
    // Rows outside the band may use more columns than it does, so the count must not drop.
    m_UsedColumns = std::max(m_UsedColumns, dims.m_Columns);
    gpu::writeScanlineRows(region(), array, from, to, dims.m_Columns);
    if (staging != nullptr)
        gpu::copyScanlineBand(region(), static_cast<std::int32_t>(from), staging->region(), 0, bandRows,
                              dims.m_Columns);
}

// ---------------------------------------------------------------------------
// Device buffers, pairs and sets

DeviceScanlinesBufferT::DeviceScanlinesBufferT() : ScanlinesBufferT(DeviceAllocatorT<ScanGenericIT<int>>()) {}

void DeviceScanlinesBufferT::upload(HostScanlinesBufferT const& host, bool async)
{
    resize(host.dims());
    // The dims now match and with them the stride, so one flat copy puts every cell in its place.
    if (m_Size > 0)
    {
        RuntimeT& cuda = runtime();
        checkError(async ? cuda.memcpyAsync(m_pData, host.data(), byteSize(m_Size), MemcpyKindT::HostToDevice,
                                            nullptr)
                         : cuda.memcpy(m_pData, host.data(), byteSize(m_Size), MemcpyKindT::HostToDevice));
    }
    m_UsedColumns = host.usedColumns();
}

ScanlinesBufferPairT::ScanlinesBufferPairT(ScanlineDimsT dims, bool pinned) : m_Host(dims, pinned)
{
    // Nothing is uploaded, so the device's counts are undefined until a reset or a whole upload.
    // The dims already match, so a first updateScanlines without reset can take the band path and
    // define the band's rows alone.
    m_Device.resize(dims);
}

ScanlinesBufferSetT::ScanlinesBufferSetT(ScanlineDimsT fullDims, ScanlineDimsT stagingDims, bool pinned)
    : m_Full(fullDims, pinned), m_Staging(stagingDims, pinned)
{
}

void resetScanlines(DeviceScanlinesBufferT& buffer, bool async)
{
    if (buffer.rows() > 0)
    {
        launchResetScanlinesKernel(launchOn(scanlineRowsShape(static_cast<std::uint32_t>(buffer.rows()))),
                                   buffer.access());
    }
    if (!async)
        checkError(runtime().deviceSynchronize());
}

void updateScanlines(ScanlinesBufferPairT& full, ScanlineArrayT const& array, std::size_t from,
                     std::size_t to, ScanlinesBufferPairT& staging, bool async, bool reset)
{
    // An earlier upload may still be reading either host buffer, and the steps below can overwrite
    // or free both. One device-wide wait settles the two flags.
    if (full.m_HostReadPending || staging.m_HostReadPending)
    {
        checkError(runtime().deviceSynchronize());
        full.m_HostReadPending = false;
        staging.m_HostReadPending = false;
    }
    if (reset)
        full.m_Host.reset();

    bool band = false;
    bool stagingUsed = false;
    if (!array.empty())
    {
        if (to == ScanlineArrayT::kLastRow)
            to = static_cast<std::size_t>(array.rowCount()) - 1;
        band = from <= to;
    }
    if (band)
    {
        // Columns come from the band alone, rows from the whole array. For rows 10 to 12 with at
        // most 4 runs each, 5 columns are needed and staging becomes 5 x 3.
        ScanlineDimsT const needed{gpu::scanlineColumnsNeeded(array, from, to), array.rowCount()};
        HostScanlinesBufferT& host = full.m_Host;
        if (host.columns() < needed.m_Columns || host.rows() < needed.m_Rows)
            host.grow(needed);
        else
            stagingUsed = true;
        host.setRows(array, needed, from, to, stagingUsed ? &staging.m_Host : nullptr);
    }

    // The dims also differ when an earlier call grew the host buffer but could not get the device
    // memory; the comparison then sends the whole buffer rather than a band into a matrix of the
    // old shape.
    if (full.m_Device.dims() == full.m_Host.dims())
    {
        // Has to precede the band copy, which writes counts into the same column; in the other
        // order the reset would empty the rows just sent.
        if (reset)
            resetScanlines(full.m_Device, async);
        if (stagingUsed)
        {
            DeviceScanlinesBufferT& bandOnDevice = staging.m_Device;
            bandOnDevice.upload(staging.m_Host, async);
            staging.m_HostReadPending = async;
            launchCopyScanlinesKernel(
                launchOn(scanlineRowsShape(static_cast<std::uint32_t>(bandOnDevice.rows()))),
                full.m_Device.access(), bandOnDevice.access(), static_cast<std::int32_t>(from),
                bandOnDevice.usedColumns());
        }
    }
    else
    {
        full.m_Device.upload(full.m_Host, async);
        full.m_HostReadPending = async;
    }
    if (!async)
        checkError(runtime().deviceSynchronize());
}

} // namespace tgrx_core::cuda
