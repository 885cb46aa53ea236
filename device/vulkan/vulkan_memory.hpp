#pragma once
// Memory of a Vulkan packing device: buffers bound to memory of their own,
// mapping of host-visible memory, and buffer-to-buffer copies recorded on the
// device's queue. Everything runs on the packer thread that owns the device.

#include "device/vulkan/logical_device.hpp"
#include "device/vulkan/vulkan_queue.hpp"

#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>

namespace tgrx_core::vulkan
{

class VulkanBufferAllocatorT;

// No memory type of the GPU has the requested properties.
class NoSuitableMemoryTypeErrorT : public std::runtime_error
{
public:
    NoSuitableMemoryTypeErrorT() : std::runtime_error("ERROR: failed to find suitable memory type!") {}
};

// The usage of every buffer of the packing device: copy source and
// destination, storage buffer.
inline constexpr vk::BufferUsageFlags kStorageBufferUsage = vk::BufferUsageFlagBits::eTransferSrc |
                                                            vk::BufferUsageFlagBits::eTransferDst |
                                                            vk::BufferUsageFlagBits::eStorageBuffer;

// The lowest memory type index allowed by typeBits whose flags contain all of
// required.
std::optional<std::uint32_t> findMemoryType(vk::PhysicalDeviceMemoryProperties const& properties,
                                            std::uint32_t typeBits, vk::MemoryPropertyFlags required);

// One buffer with its own memory. Destruction frees the memory, then
// destroys the buffer.
class VkAllocationT
{
public:
    VkAllocationT(VulkanBufferAllocatorT* allocator, vk::UniqueBuffer buffer, vk::UniqueDeviceMemory memory,
                  bool coherent, vk::DeviceSize size)
        : m_pAllocator(allocator), m_Buffer(std::move(buffer)), m_Memory(std::move(memory)),
          m_Coherent(coherent), m_Size(size)
    {
    }
    VkAllocationT(VkAllocationT&&) noexcept = default;
    VkAllocationT& operator=(VkAllocationT&&) noexcept = default;

    vk::Buffer buffer() const { return *m_Buffer; }
    vk::DeviceMemory memory() const { return *m_Memory; }
    bool coherent() const { return m_Coherent; }
    // The memory requirement's size: that of the memory object and of every
    // mapping, flush and invalidation.
    vk::DeviceSize size() const { return m_Size; }
    VulkanBufferAllocatorT* allocator() const { return m_pAllocator; }

    // Over the whole memory; only needed for memory that is not coherent.
    void invalidate() const;
    void flush() const;

private:
    VulkanBufferAllocatorT* m_pAllocator;
    vk::UniqueBuffer m_Buffer;
    vk::UniqueDeviceMemory m_Memory;
    bool m_Coherent;
    vk::DeviceSize m_Size;
};

class VulkanBufferAllocatorT
{
public:
    // Reads the GPU's memory properties.
    explicit VulkanBufferAllocatorT(LogicalDeviceT const& logicalDevice);
    // With memory properties given by the caller (a test narrowing what the
    // GPU offers); the memory type indices must be the GPU's.
    VulkanBufferAllocatorT(LogicalDeviceT const& logicalDevice,
                           vk::PhysicalDeviceMemoryProperties properties);

    // A buffer bound at offset 0 to memory of the lowest type that has all
    // the properties. NoSuitableMemoryTypeErrorT when there is none; the
    // Vulkan errors of "vk::Device::createBufferUnique",
    // "vk::Device::allocateMemoryUnique" and "vk::Device::bindBufferMemory".
    VkAllocationT allocate(vk::DeviceSize size, vk::BufferUsageFlags usage,
                           vk::MemoryPropertyFlags properties);
    std::unique_ptr<VkAllocationT> createBuffer(vk::DeviceSize size, vk::BufferUsageFlags usage,
                                                vk::MemoryPropertyFlags properties);
    // A storage buffer the host reads and writes: HOST_VISIBLE | HOST_COHERENT
    // | HOST_CACHED, else HOST_VISIBLE | HOST_CACHED; std::bad_alloc when
    // neither has a memory type or the host is out of memory.
    std::unique_ptr<VkAllocationT> createHostBuffer(vk::DeviceSize size);
    // The host address of the whole memory ("vk::Device::mapMemory").
    void* map(VkAllocationT const& allocation);
    void unmap(VkAllocationT const& allocation);

    vk::Device const& device() const { return m_pLogicalDevice->device; }
    vk::PhysicalDeviceMemoryProperties const& memoryProperties() const { return m_MemoryProperties; }

private:
    LogicalDeviceT const* m_pLogicalDevice;
    vk::PhysicalDeviceMemoryProperties m_MemoryProperties;
};

// Host access to an allocation for one scope: maps the whole memory and, when
// it is not coherent, invalidates it first and flushes it at the end.
class MappedMemoryT
{
public:
    // A null allocation maps nothing (data() is null).
    explicit MappedMemoryT(VkAllocationT const* allocation);
    ~MappedMemoryT();
    MappedMemoryT(MappedMemoryT const&) = delete;
    MappedMemoryT& operator=(MappedMemoryT const&) = delete;

    void* data() const { return m_pData; }

private:
    VkAllocationT const* m_pAllocation;
    void* m_pData = nullptr;
};

// The device's memory manager: its buffer allocator and copies on its queue.
class VulkanMemoryManagerT
{
public:
    // The queue is referred to by its slot, which the device fills last.
    VulkanMemoryManagerT(LogicalDeviceT const& logicalDevice, std::optional<VulkanQueueT>& queue);
    // With the allocator's memory properties narrowed (tests).
    VulkanMemoryManagerT(LogicalDeviceT const& logicalDevice, std::optional<VulkanQueueT>& queue,
                         vk::PhysicalDeviceMemoryProperties properties);

    // Enqueues, as a copy job, a copy of the first byteCount bytes of source
    // to destination; it runs when the queue is next flushed. More than
    // kCopiesPerBatch copies since the last submission flush the queue.
    void CopyAsync(VkAllocationT const& destination, VkAllocationT const& source, std::uint64_t byteCount);

    // Flushes the queue and waits for it: every copy and dispatch enqueued
    // before has completed.
    void synchronize();

    VulkanBufferAllocatorT& allocator() { return m_Allocator; }
    VulkanQueueT& queue() { return **m_pQueue; }

    // Copies that may accumulate in one batch before the copy flushes.
    static constexpr std::uint64_t kCopiesPerBatch = 50;

private:
    std::optional<VulkanQueueT>* m_pQueue;
    VulkanBufferAllocatorT m_Allocator;
};

} // namespace tgrx_core::vulkan
