#pragma once
// Scanline buffers of the Vulkan packing device: matrices in the GPU scanline
// layout (device/gpu_scanline_layout.hpp) held in host-visible memory, which
// the CPU writes, or in device-local memory, which the shaders read, and the
// pair that keeps a device-local copy of a host-visible buffer up to date.
//
// A pair is updated by a band of rows: the band is written into the host
// buffer and into a small staging pair, whose host half is copied to its
// device half and scattered into place by the CopyScanlines pipeline, so only
// the band travels. When the host buffer had to grow, the whole of it is
// copied instead.
//
// Uploads with async = true record queue work that reads host-visible memory
// when the GPU runs it: a host or staging buffer must not be written again,
// nor a buffer's storage replaced, before the queue has run that work (flushed
// and waited for).

#include "device/gpu_scanline_layout.hpp"
#include "device/vulkan/compute_pipelines.hpp"
#include "device/vulkan/vulkan_memory.hpp"

#include <cstdint>
#include <memory>

namespace tgrx_core::vulkan
{

using gpu::ScanGenericIT;
using gpu::ScanlineDimsT;

// Where a scanline buffer's storage comes from: the device's buffer
// allocator, and the memory manager it belongs to.
class ScanlineStorageSourceT
{
public:
    explicit ScanlineStorageSourceT(VulkanMemoryManagerT& memory)
        : m_pAllocator(&memory.allocator()), m_pMemory(&memory)
    {
    }
    VulkanMemoryManagerT& memoryManager() const { return *m_pMemory; }

protected:
    VulkanBufferAllocatorT* m_pAllocator;
    VulkanMemoryManagerT* m_pMemory;
};

// Memory of host buffers: HOST_VISIBLE | HOST_COHERENT | HOST_CACHED, else
// HOST_VISIBLE | HOST_CACHED, else std::bad_alloc.
template <typename ElementT> class HostAllocatorT : public ScanlineStorageSourceT
{
public:
    using ScanlineStorageSourceT::ScanlineStorageSourceT;
    std::unique_ptr<VkAllocationT> allocate(std::size_t elements) const;
};

// Memory of device buffers: DEVICE_LOCAL; NoSuitableMemoryTypeErrorT when
// there is none.
template <typename ElementT> class DeviceAllocatorT : public ScanlineStorageSourceT
{
public:
    using ScanlineStorageSourceT::ScanlineStorageSourceT;
    std::unique_ptr<VkAllocationT> allocate(std::size_t elements) const;
};

// Shape and storage of a scanline buffer.
class ScanlinesBufferBaseT : public gpu::ScanlineShapeT
{
public:
    ScanlinesBufferBaseT() = default;
    ScanlinesBufferBaseT(ScanlinesBufferBaseT&&) noexcept = default;
    ScanlinesBufferBaseT& operator=(ScanlinesBufferBaseT&&) noexcept = default;

    // Null while the capacity is 0.
    VkAllocationT* allocation() const { return m_Allocation.get(); }
    void setUsedColumns(std::int32_t columns) { m_UsedColumns = columns; }

    // The buffer as a storage binding: the whole capacity.
    StorageBindingT storageBinding() const;

protected:
    std::unique_ptr<VkAllocationT> m_Allocation;
};

template <typename AllocatorT> class ScanlinesBufferT : public ScanlinesBufferBaseT
{
public:
    explicit ScanlinesBufferT(VulkanMemoryManagerT& memory) : m_Allocator(memory) {}
    virtual ~ScanlinesBufferT() = default;
    ScanlinesBufferT(ScanlinesBufferT&&) noexcept = default;
    ScanlinesBufferT& operator=(ScanlinesBufferT&&) noexcept = default;

    // The buffer takes the dims. Same dims: nothing changes. Within the
    // capacity: only the shape changes. Beyond: new storage of exactly the
    // needed size replaces the old. The content is undefined afterwards (and
    // usedColumns 0) unless nothing changed. A failure leaves the buffer as
    // it was.
    void resize(ScanlineDimsT dims);

    VulkanMemoryManagerT& memoryManager() const { return m_Allocator.memoryManager(); }

protected:
    AllocatorT m_Allocator;
};

extern template class ScanlinesBufferT<HostAllocatorT<ScanGenericIT<int>>>;
extern template class ScanlinesBufferT<DeviceAllocatorT<ScanGenericIT<int>>>;

using DeviceScanlinesBufferT = ScanlinesBufferT<DeviceAllocatorT<ScanGenericIT<int>>>;

// A host-visible scanline buffer, written by the CPU.
class HostScanlinesBufferT : public ScanlinesBufferT<HostAllocatorT<ScanGenericIT<int>>>
{
public:
    using ScanlinesBufferT::ScanlinesBufferT;

    // Every row reads as empty (count column 0); usedColumns = 1.
    void reset();
    // At least the needed dims, content kept: a dimension that is too small
    // grows to at least twice its size; new rows read as empty. A failure
    // leaves the buffer as it was.
    void grow(ScanlineDimsT needed);
    // Rows first..last of the array (last = ScanlineArrayT::kLastRow for its
    // last row) into the buffer, which grows when the band needs more columns
    // or the array more rows. Unless it grew, the band is also written into
    // the staging buffer (may be null), at its row 0. An array without rows
    // writes nothing; std::out_of_range for a band outside the array.
    void setScanlines(ScanlineArrayT const& array, std::uint64_t first, std::uint64_t last,
                      HostScanlinesBufferT* staging);
};

// Rows 0..last of the array into a mapped region (last = kLastRow for the
// array's last row): counts in column 0, entries in columns 1 .. columns - 1.
// An array without rows writes nothing.
void fillScanlineColumns(gpu::ScanlineRegionT const& region, ScanlineArrayT const& array,
                         std::int32_t columns, std::uint64_t last = ScanlineArrayT::kLastRow);

// Host access to a scanline buffer for one scope (see MappedMemoryT).
class MappedScanlinesT
{
public:
    explicit MappedScanlinesT(ScanlinesBufferBaseT const& buffer);

    gpu::ScanlineRegionT region() const { return m_Region; }
    std::int32_t rows() const { return m_Rows; }
    ScanGenericIT<int>& at(std::int32_t column, std::int32_t row) const { return m_Region.at(column, row); }

private:
    MappedMemoryT m_Mapping;
    gpu::ScanlineRegionT m_Region;
    std::int32_t m_Rows;
};

// A host-visible buffer and its device-local copy.
class HostDeviceScanlinesBufferT
{
public:
    // The host buffer reset at the dims, the device buffer allocated at them
    // with undefined content.
    HostDeviceScanlinesBufferT(VulkanMemoryManagerT& memory, ScanlineDimsT dims);

    // Rows first..last of the array into the host buffer and, once the queue
    // work has run, into the device buffer: through the staging pair and a
    // CopyScanlines dispatch of copyPipeline, or as a whole copy when the host
    // buffer grew. With async = false the work has completed on return. An
    // array without rows sends nothing.
    void updateScanlines(ScanlineArrayT const& array, std::uint64_t first, std::uint64_t last,
                         HostDeviceScanlinesBufferT& staging, PooledComputePipelineT& copyPipeline,
                         bool async);

    // The whole host buffer into the device buffer (which takes the host
    // buffer's dims first): a box's first upload, or after a reset. With
    // async = false the copy has completed on return.
    void uploadWhole(bool async);

    HostScanlinesBufferT& host() { return m_Host; }
    HostScanlinesBufferT const& host() const { return m_Host; }
    DeviceScanlinesBufferT& deviceBuffer() { return m_DeviceBuffer; }
    DeviceScanlinesBufferT const& deviceBuffer() const { return m_DeviceBuffer; }

    // Workgroups of the CopyScanlines dispatch: one invocation per band row.
    static constexpr std::int32_t kCopyRowsPerWorkgroup = 256;

private:
    VulkanMemoryManagerT* m_pMemory;
    HostScanlinesBufferT m_Host;
    DeviceScanlinesBufferT m_DeviceBuffer;
};

} // namespace tgrx_core::vulkan
