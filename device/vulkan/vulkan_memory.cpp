/*
 * Creates Vulkan buffers that each own their device memory, maps them for scoped host access and
 * queues copies between them. An allocation keeps a pointer to its allocator, which mapping,
 * flushing and unmapping go through, so the allocator must outlive it and stay at its address. The
 * coherence flag stored at allocation decides whether a mapping has to invalidate and flush.
 * Copies are recorded on a shared queue, and their results can be relied on only after
 * synchronize.
 */
#include "device/vulkan/vulkan_memory.hpp"

#include <new>

namespace tgrx_core::vulkan
{

std::optional<std::uint32_t> findMemoryType(vk::PhysicalDeviceMemoryProperties const& properties,
                                            std::uint32_t typeBits, vk::MemoryPropertyFlags required)
{
    // The lowest index that passes both tests wins. With typeBits 0b0110, type 0 is ruled out by
    // its bit; if type 1 lacks a required flag and type 2 has them all, the result is 2. The bound
    // of 32 keeps the shift within the width of the mask.
    for (std::uint32_t i = 0; i < properties.memoryTypeCount && i < 32; ++i)
        if ((typeBits & (1u << i)) && (properties.memoryTypes[i].propertyFlags & required) == required)
            return i;
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Allocations

void VkAllocationT::invalidate() const
{
    // The memory must be mapped at this point. Covering the allocation from offset 0 to its end
    // meets Vulkan's atom-size rule without any rounding.
    m_pAllocator->device().invalidateMappedMemoryRanges(vk::MappedMemoryRange(*m_Memory, 0, m_Size));
}

void VkAllocationT::flush() const
{
    m_pAllocator->device().flushMappedMemoryRanges(vk::MappedMemoryRange(*m_Memory, 0, m_Size));
}

VulkanBufferAllocatorT::VulkanBufferAllocatorT(LogicalDeviceT const& logicalDevice)
    : VulkanBufferAllocatorT(logicalDevice, logicalDevice.physicalDevice.getMemoryProperties())
{
}

VulkanBufferAllocatorT::VulkanBufferAllocatorT(LogicalDeviceT const& logicalDevice,
                                               vk::PhysicalDeviceMemoryProperties properties)
    : m_pLogicalDevice(&logicalDevice), m_MemoryProperties(properties)
{
}

VkAllocationT VulkanBufferAllocatorT::allocate(vk::DeviceSize size, vk::BufferUsageFlags usage,
                                               vk::MemoryPropertyFlags properties)
{
    vk::Device const& dev = device();
    // The unique handles release the buffer, and later the memory, if a following step throws.
    vk::UniqueBuffer buffer =
        dev.createBufferUnique(vk::BufferCreateInfo({}, size, usage, vk::SharingMode::eExclusive));
    vk::MemoryRequirements const requirements = dev.getBufferMemoryRequirements(*buffer);
    std::optional<std::uint32_t> const type =
        findMemoryType(m_MemoryProperties, requirements.memoryTypeBits, properties);
    if (!type)
        throw NoSuitableMemoryTypeErrorT();
    vk::UniqueDeviceMemory memory =
        dev.allocateMemoryUnique(vk::MemoryAllocateInfo(requirements.size, *type));
    dev.bindBufferMemory(*buffer, *memory, 0);
    // Coherence is judged by the requested flags, not by those of the type found. A coherent type
    // that was not asked for as such is still flushed and invalidated, which costs time but does
    // no harm.
    bool const coherent = static_cast<bool>(properties & vk::MemoryPropertyFlagBits::eHostCoherent);
    // The size passed on is the driver's requirement, which can be larger than the requested size.
    return VkAllocationT(this, std::move(buffer), std::move(memory), coherent, requirements.size);
}

std::unique_ptr<VkAllocationT> VulkanBufferAllocatorT::createBuffer(vk::DeviceSize size,
                                                                    vk::BufferUsageFlags usage,
                                                                    vk::MemoryPropertyFlags properties)
{
    return std::make_unique<VkAllocationT>(allocate(size, usage, properties));
}

std::unique_ptr<VkAllocationT> VulkanBufferAllocatorT::createHostBuffer(vk::DeviceSize size)
{
    using Flags = vk::MemoryPropertyFlagBits;
    vk::MemoryPropertyFlags const preferred = Flags::eHostVisible | Flags::eHostCoherent | Flags::eHostCached;
    vk::MemoryPropertyFlags const fallback = Flags::eHostVisible | Flags::eHostCached;
    // Both attempts insist on cached memory; the second gives up coherence, so its mappings need
    // the explicit invalidate and flush. Only a missing memory type or exhausted host memory leads
    // to the next attempt, while other Vulkan errors leave the loop at once.
    for (vk::MemoryPropertyFlags const properties : {preferred, fallback})
    {
        try
        {
            return createBuffer(size, kStorageBufferUsage, properties);
        }
        catch (NoSuitableMemoryTypeErrorT const&)
        {
        }
        catch (vk::OutOfHostMemoryError const&)
        {
        }
    }
    throw std::bad_alloc();
}

void* VulkanBufferAllocatorT::map(VkAllocationT const& allocation)
{
    // Vulkan allows one mapping of a memory object at a time, so two scoped mappings of the same
    // allocation must not overlap.
    return device().mapMemory(allocation.memory(), 0, allocation.size(), {});
}

void VulkanBufferAllocatorT::unmap(VkAllocationT const& allocation)
{
    device().unmapMemory(allocation.memory());
}

// ---------------------------------------------------------------------------
// Scoped mapping

MappedMemoryT::MappedMemoryT(VkAllocationT const* allocation) : m_pAllocation(allocation)
{
    if (m_pAllocation == nullptr)
        return;
    m_pData = m_pAllocation->allocator()->map(*m_pAllocation);
    // Without coherence, the host could read stale cached data in place of what the GPU wrote.
    if (!m_pAllocation->coherent())
    {
        try
        {
            m_pAllocation->invalidate();
        }
        catch (...)
        {
            // A constructor that throws gets no destructor call, so the mapping has to be undone
            // here.
            m_pAllocation->allocator()->unmap(*m_pAllocation);
            throw;
        }
    }
}

MappedMemoryT::~MappedMemoryT()
{
    if (m_pAllocation == nullptr)
        return;
    // Host writes are flushed before the unmap, because a flush is valid only on mapped memory.
    if (!m_pAllocation->coherent())
    {
        try
        {
            m_pAllocation->flush();
        }
        catch (...)
        {
            // Only an out-of-memory result is possible; the writes are lost
            // to the GPU either way, and a destructor must not throw.
        }
    }
    m_pAllocation->allocator()->unmap(*m_pAllocation);
}

// ---------------------------------------------------------------------------
// Memory manager

VulkanMemoryManagerT::VulkanMemoryManagerT(LogicalDeviceT const& logicalDevice,
                                           std::optional<VulkanQueueT>& queue)
    : m_pQueue(&queue), m_Allocator(logicalDevice)
{
}

VulkanMemoryManagerT::VulkanMemoryManagerT(LogicalDeviceT const& logicalDevice,
                                           std::optional<VulkanQueueT>& queue,
                                           vk::PhysicalDeviceMemoryProperties properties)
    : m_pQueue(&queue), m_Allocator(logicalDevice, properties)
{
}

void VulkanMemoryManagerT::CopyAsync(VkAllocationT const& destination, VkAllocationT const& source,
                                     std::uint64_t byteCount)
{
    vk::Buffer const to = destination.buffer();
    vk::Buffer const from = source.buffer();
    VulkanQueueT& q = queue();
    // The buffer handles are captured by value, but the buffers themselves must stay alive until
    // the copy has finished on the GPU.
    q.enqueue([to, from, byteCount](vk::CommandBuffer& commandBuffer)
              { commandBuffer.copyBuffer(from, to, vk::BufferCopy(0, 0, byteCount)); },
              true);
    // The test is strict, so a batch is submitted once its count exceeds kCopiesPerBatch; waiting
    // is left to synchronize.
    if (q.queuedCopyCount() > kCopiesPerBatch)
        q.flush();
}

void VulkanMemoryManagerT::synchronize()
{
    VulkanQueueT& q = queue();
    // Flushing comes first because waiting for idle covers only submitted work, not commands that
    // are merely recorded.
    q.flush();
    q.waitIdle();
}

} // namespace tgrx_core::vulkan
