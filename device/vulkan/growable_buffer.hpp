#pragma once
// A storage buffer of a Vulkan packing device that only grows: when more
// elements are needed than its storage holds, new storage of exactly that
// many replaces the old one (the content is not kept). Nothing may use the old
// storage then: the device grows a buffer only while its queue holds no work
// that reads or writes it.

#include "device/vulkan/vulkan_memory.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tgrx_core::vulkan
{

// Where a growable buffer's memory lies.
enum class BufferMemoryT
{
    // Read and written by the shaders and copies only.
    DeviceLocal,
    // Mapped by the host (createHostBuffer's properties).
    HostVisible,
};

template <typename ElementT> class GrowableBufferT
{
public:
    GrowableBufferT(VulkanBufferAllocatorT& allocator, BufferMemoryT memory)
        : m_pAllocator(&allocator), m_Memory(memory)
    {
    }

    // Room for at least count elements, new storage of exactly count when
    // there is less; the size becomes count. A failure leaves the buffer as
    // it was.
    void resize(std::size_t count)
    {
        if (count > m_Capacity)
        {
            vk::DeviceSize const bytes = count * sizeof(ElementT);
            m_Allocation = m_Memory == BufferMemoryT::HostVisible
                               ? m_pAllocator->createHostBuffer(bytes)
                               : m_pAllocator->createBuffer(bytes, kStorageBufferUsage,
                                                            vk::MemoryPropertyFlagBits::eDeviceLocal);
            m_Capacity = count;
        }
        m_Size = count;
    }

    std::size_t size() const { return m_Size; }
    std::size_t capacity() const { return m_Capacity; }
    vk::DeviceSize bytes() const { return m_Size * sizeof(ElementT); }
    // Null while the capacity is 0.
    VkAllocationT const* allocation() const { return m_Allocation.get(); }
    vk::Buffer buffer() const { return m_Allocation ? m_Allocation->buffer() : vk::Buffer(); }
    // Elements first .. first + count - 1 as one storage binding.
    vk::DescriptorBufferInfo range(std::size_t first, std::size_t count) const
    {
        return {buffer(), first * sizeof(ElementT), count * sizeof(ElementT)};
    }
    // The whole storage as one storage binding.
    vk::DescriptorBufferInfo whole() const { return range(0, m_Capacity); }

private:
    VulkanBufferAllocatorT* m_pAllocator;
    BufferMemoryT m_Memory;
    std::unique_ptr<VkAllocationT> m_Allocation;
    std::size_t m_Size = 0;
    std::size_t m_Capacity = 0;
};

} // namespace tgrx_core::vulkan
