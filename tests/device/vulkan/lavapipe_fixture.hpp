#pragma once
// A logical device on Mesa's software Vulkan driver (lavapipe) with its
// queue and memory manager, for the tests of the Vulkan device's parts.

#include "device/vulkan/lavapipe_gpu.hpp"
#include "device/vulkan/logical_device.hpp"
#include "device/vulkan/vulkan_memory.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace tgrx_core::vulkan::testing
{

// Instance, logical device, queue slot and memory manager, in the order a
// packing device builds them; torn down in reverse.
class LavapipeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        createLogicalDevice(m_LogicalDevice, m_Instance.lavapipe());
        m_Memory.emplace(m_LogicalDevice, m_Queue);
    }
    void TearDown() override
    {
        m_Queue.reset();
        m_Memory.reset();
    }

    vk::Device const& device() const { return m_LogicalDevice.device; }
    VulkanQueueT& makeQueue(bool threaded = false)
    {
        return m_Queue.emplace(m_LogicalDevice.device, m_LogicalDevice.queueFamilyIndex, 0, threaded);
    }
    std::uint32_t subgroupSize() const { return kLavapipeSubgroup.m_SubgroupSize; }

    // A host-visible buffer of `words` 32-bit words.
    std::unique_ptr<VkAllocationT> hostWords(std::size_t words)
    {
        return m_Memory->allocator().createBuffer(words * 4, kStorageBufferUsage,
                                                  vk::MemoryPropertyFlagBits::eHostVisible |
                                                      vk::MemoryPropertyFlagBits::eHostCoherent);
    }
    static std::vector<std::int32_t> readWords(VkAllocationT const& allocation, std::size_t words)
    {
        MappedMemoryT const mapped(&allocation);
        auto const* data = static_cast<std::int32_t const*>(mapped.data());
        return std::vector<std::int32_t>(data, data + words);
    }
    static void writeWords(VkAllocationT const& allocation, std::vector<std::int32_t> const& words)
    {
        MappedMemoryT const mapped(&allocation);
        std::memcpy(mapped.data(), words.data(), words.size() * 4);
    }

    TestInstanceT m_Instance;
    LogicalDeviceT m_LogicalDevice;
    std::optional<VulkanQueueT> m_Queue;
    std::optional<VulkanMemoryManagerT> m_Memory;
};

} // namespace tgrx_core::vulkan::testing
