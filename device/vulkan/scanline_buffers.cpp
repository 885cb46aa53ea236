/*
 * Keeps scanlines in host-visible buffers and brings them to device-local ones for the shaders. An
 * update first writes the rows into the host buffer. If that leaves the host and device dimensions
 * different, the whole buffer is copied; otherwise the changed rows alone go through a staging
 * pair, and a compute dispatch scatters them into the device buffer. Copies and dispatches go
 * through the memory manager's queue, and a call that is not async ends by synchronizing it.
 * Changing a buffer's dimensions drops its used-column count, so whoever refills it sets the count
 * again.
 */
#include "device/vulkan/scanline_buffers.hpp"

#include <algorithm>
#include <limits>
#include <new>

namespace tgrx_core::vulkan
{

namespace
{

vk::DeviceSize byteSize(std::size_t elements)
{
    return static_cast<vk::DeviceSize>(elements) * sizeof(ScanGenericIT<int>);
}

} // namespace

template <typename ElementT>
std::unique_ptr<VkAllocationT> HostAllocatorT<ElementT>::allocate(std::size_t elements) const
{
    return m_pAllocator->createHostBuffer(elements * sizeof(ElementT));
}

template <typename ElementT>
std::unique_ptr<VkAllocationT> DeviceAllocatorT<ElementT>::allocate(std::size_t elements) const
{
    return m_pAllocator->createBuffer(elements * sizeof(ElementT), kStorageBufferUsage,
                                      vk::MemoryPropertyFlagBits::eDeviceLocal);
}

// The range is the full capacity, not the current size, so it still covers the whole storage after
// a resize to smaller dimensions.
StorageBindingT ScanlinesBufferBaseT::storageBinding() const
{
    return {m_Allocation ? m_Allocation->buffer() : vk::Buffer(),
            byteSize(static_cast<std::size_t>(m_Capacity))};
}

// Equal dimensions return early and keep content and used columns. Other dimensions reuse the
// storage if it is large enough: at stride 64, 10 columns need 640 elements, which fit a capacity
// of 1000. The content then counts as lost, since the stride may differ.
template <typename AllocatorT> void ScanlinesBufferT<AllocatorT>::resize(ScanlineDimsT dims)
{
    if (dims == this->dims())
        return;
    std::int32_t const stride = gpu::scanlineStride(dims.m_Rows);
    // Computed in 64 bits so the limit check sees the true product: 70000 columns at stride 40000
    // need 2.8 billion elements, which ends in bad_alloc instead of wrapping. The signs are tested
    // separately because two negative factors could give a positive product.
    std::int64_t const needed = static_cast<std::int64_t>(dims.m_Columns) * stride;
    if (dims.m_Columns < 0 || dims.m_Rows < 0 || needed > std::numeric_limits<std::int32_t>::max())
        throw std::bad_alloc();
    if (needed > m_Capacity)
    {
        // Allocated before anything changes, so a failure leaves the buffer as it was.
        m_Allocation = m_Allocator.allocate(static_cast<std::size_t>(needed));
        m_Capacity = static_cast<std::int32_t>(needed);
    }
    m_Columns = dims.m_Columns;
    m_Rows = dims.m_Rows;
    m_Stride = stride;
    m_Size = static_cast<std::int32_t>(needed);
    m_UsedColumns = 0;
}

// The member templates are defined in this source file, so other sources can link against these
// instantiations only.
template class HostAllocatorT<ScanGenericIT<int>>;
template class DeviceAllocatorT<ScanGenericIT<int>>;
template class ScanlinesBufferT<HostAllocatorT<ScanGenericIT<int>>>;
template class ScanlinesBufferT<DeviceAllocatorT<ScanGenericIT<int>>>;

// ---------------------------------------------------------------------------
// Host buffers

MappedScanlinesT::MappedScanlinesT(ScanlinesBufferBaseT const& buffer)
    : m_Mapping(buffer.allocation()), m_Region{static_cast<ScanGenericIT<int>*>(m_Mapping.data()),
                                               buffer.stride()},
      m_Rows(buffer.rows())
{
}

void HostScanlinesBufferT::reset()
{
    MappedScanlinesT const mapped(*this);
    gpu::clearScanlineCounts(mapped.region(), 0, m_Rows);
    // One column counts as used even without scanlines, so the copy in grow still takes a column
    // along.
    m_UsedColumns = 1;
}

void HostScanlinesBufferT::grow(ScanlineDimsT needed)
{
    ScanlineDimsT const grown = gpu::grownScanlineDims(dims(), needed);
    if (grown == dims())
        return;
    // The new storage is filled beside the old one and only then takes its
    // place: a failed allocation loses nothing.
    HostScanlinesBufferT fresh(m_Allocator.memoryManager());
    fresh.resize(grown);
    {
        // The block ends both mappings before the move below replaces the storage that "from"
        // maps.
        MappedScanlinesT const from(*this);
        MappedScanlinesT const to(fresh);
        gpu::copyScanlineBand(from.region(), 0, to.region(), 0, m_Rows, m_UsedColumns);
        // Growing from 100 to 150 rows copies rows 0 to 99 above and clears the counts of rows 100
        // to 149 here.
        gpu::clearScanlineCounts(to.region(), m_Rows, grown.m_Rows);
    }
    // The resize of the new buffer set this to 0.
    fresh.m_UsedColumns = m_UsedColumns;
    *this = std::move(fresh);
}

// Writes rows first to last, both inclusive, and leaves a copy of them in staging when one is
// given and the buffer did not have to grow. After growth staging is untouched; updateScanlines
// notices that case by comparing dimensions.
void HostScanlinesBufferT::setScanlines(ScanlineArrayT const& array, std::uint64_t first, std::uint64_t last,
                                        HostScanlinesBufferT* staging)
{
    if (array.empty())
        return;
    if (last == ScanlineArrayT::kLastRow)
        last = static_cast<std::uint64_t>(array.rowCount()) - 1;
    std::int32_t const columns = gpu::scanlineColumnsNeeded(array, first, last);
    ScanlineDimsT const needed{columns, array.rowCount()};
    if (m_Columns < needed.m_Columns || m_Rows < needed.m_Rows)
    {
        grow(needed);
        staging = nullptr; // the whole buffer travels
    }
    auto const bandRows = static_cast<std::int32_t>(last - first + 1);
    if (staging != nullptr)
    {
        // Sized to exactly the band, because updateScanlines reads the band's row count from these
        // dimensions. Rows 10 to 13 make a band of 4. This comes before the write, so a failed
        // allocation leaves the rows here unchanged.
        staging->resize({columns, bandRows});
        staging->m_UsedColumns = columns;
    }

    MappedScanlinesT const target(*this);
    // Never lowered, since rows outside the band may still need the wider extent: 7 used columns
    // stay 7 after a band that needs 5.
    m_UsedColumns = std::max(m_UsedColumns, columns);
    gpu::writeScanlineRows(target.region(), array, first, last, columns);
    if (staging != nullptr)
    {
        MappedScanlinesT const band(*staging);
        gpu::copyScanlineBand(target.region(), static_cast<std::int32_t>(first), band.region(), 0, bandRows,
                              columns);
    }
}

void fillScanlineColumns(gpu::ScanlineRegionT const& region, ScanlineArrayT const& array,
                         std::int32_t columns, std::uint64_t last)
{
    if (array.empty())
        return;
    if (last == ScanlineArrayT::kLastRow)
        last = static_cast<std::uint64_t>(array.rowCount()) - 1;
    // The region is the caller's and its room is not checked here; it must hold the given columns
    // for rows 0 to last.
    gpu::writeScanlineRows(region, array, 0, last, columns);
}

// ---------------------------------------------------------------------------
// Host/device pairs

HostDeviceScanlinesBufferT::HostDeviceScanlinesBufferT(VulkanMemoryManagerT& memory, ScanlineDimsT dims)
    : m_pMemory(&memory), m_Host(memory), m_DeviceBuffer(memory)
{
    m_Host.resize(dims);
    m_Host.reset();
    // Sized only: the cleared counts reach the device with uploadWhole.
    m_DeviceBuffer.resize(dims);
}

void HostDeviceScanlinesBufferT::uploadWhole(bool async)
{
    // Equal dimensions mean equal strides, so a flat byte copy puts each element in its place.
    if (m_DeviceBuffer.dims() != m_Host.dims())
        m_DeviceBuffer.resize(m_Host.dims());
    // Empty dimensions may have no allocation to dereference, and Vulkan does not allow a copy
    // region of size 0.
    if (m_DeviceBuffer.size() > 0)
    {
        m_pMemory->CopyAsync(*m_DeviceBuffer.allocation(), *m_Host.allocation(),
                             byteSize(static_cast<std::size_t>(m_DeviceBuffer.size())));
        if (!async)
            m_pMemory->synchronize();
    }
    m_DeviceBuffer.setUsedColumns(m_Host.usedColumns());
}

void HostDeviceScanlinesBufferT::updateScanlines(ScanlineArrayT const& array, std::uint64_t first,
                                                 std::uint64_t last, HostDeviceScanlinesBufferT& staging,
                                                 PooledComputePipelineT& copyPipeline, bool async)
{
    // Without rows the host buffer is unchanged, and the staging pair still
    // holds an earlier band: there is nothing to send.
    if (array.empty())
        return;
    m_Host.setScanlines(array, first, last, &staging.m_Host);

    if (m_Host.dims() != m_DeviceBuffer.dims())
    {
        // The host buffer grew: the whole of it travels.
        uploadWhole(async);
        return;
    }

    DeviceScanlinesBufferT& band = staging.m_DeviceBuffer;
    if (band.dims() != staging.m_Host.dims())
        band.resize(staging.m_Host.dims());
    m_pMemory->CopyAsync(*band.allocation(), *staging.m_Host.allocation(),
                         byteSize(static_cast<std::size_t>(band.size())));
    // Set by hand because a resize zeroes it and the push constants below read it.
    band.setUsedColumns(staging.m_Host.usedColumns());

    CopyScanlinesPushT const push{band.rows(),
                                  band.stride(),
                                  m_DeviceBuffer.rows(),
                                  m_DeviceBuffer.stride(),
                                  static_cast<std::int32_t>(first),
                                  band.usedColumns()};
    // Rounds up so that a partly filled last workgroup is dispatched too: with 64 rows per
    // workgroup, 65 rows give (65 + 63) / 64 = 2.
    auto const workgroups =
        static_cast<std::uint32_t>((band.rows() + kCopyRowsPerWorkgroup - 1) / kCopyRowsPerWorkgroup);
    StorageBindingT const source = band.storageBinding();
    StorageBindingT const destination = m_DeviceBuffer.storageBinding();
    // The lambda captures by value, which for the reference would mean copying the pipeline
    // object; the pointer avoids that. The pipeline must outlive the recording of this work.
    PooledComputePipelineT* const pipeline = &copyPipeline;
    m_pMemory->queue().enqueue(
        [=](vk::CommandBuffer& commandBuffer)
        {
            // The staging copy must land before the scatter reads it.
            vk::BufferMemoryBarrier const barrier(vk::AccessFlagBits::eTransferWrite,
                                                  vk::AccessFlagBits::eShaderRead, VK_QUEUE_FAMILY_IGNORED,
                                                  VK_QUEUE_FAMILY_IGNORED, source.m_Buffer, 0, VK_WHOLE_SIZE);
            commandBuffer.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer,
                                          vk::PipelineStageFlagBits::eComputeShader, {}, {}, barrier, {});
            pipeline->dispatch(workgroups, commandBuffer, destination, source, push);
        });
    // With async the work may still be pending on return, so the staging pair must not take
    // another band until the queue has finished it.
    if (!async)
        m_pMemory->synchronize();
}

} // namespace tgrx_core::vulkan
