#pragma once
// A logical device on Mesa's software Vulkan driver (lavapipe), reached
// through an instance of the test's own: created without the engine's loader
// variables, which would hide the driver. Lavapipe's subgroups are 8 wide, so
// the tests use a subgroup table of their own.

#include "device/vulkan/logical_device.hpp"
#include "device/vulkan/subgroup_table.hpp"
#include "device/vulkan/vulkan_instance.hpp"
#include "device/vulkan/vulkan_memory.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

namespace tgrx_core::vulkan::testing
{

// Accepts lavapipe's subgroup size, with the engine's shader variant.
inline constexpr SubgroupEntryT kLavapipeSubgroup{8, 32};
inline constexpr SubgroupEntryT kTestSubgroupTable[] = {kLavapipeSubgroup};

// An instance that sees every installed driver.
inline vk::Instance createTestInstance()
{
    for (LoaderVariableT const& variable : kLoaderVariables)
        ::unsetenv(variable.m_Name);
    vk::ApplicationInfo const application("tgrx tests", 1, nullptr, 0, VK_MAKE_API_VERSION(0, 1, 2, 0));
    return vk::createInstance(vk::InstanceCreateInfo({}, &application));
}

class TestInstanceT
{
public:
    TestInstanceT() : m_Instance(createTestInstance()) {}
    ~TestInstanceT() { m_Instance.destroy(); }
    TestInstanceT(TestInstanceT const&) = delete;
    TestInstanceT& operator=(TestInstanceT const&) = delete;
    vk::Instance get() const { return m_Instance; }

    // The software driver's physical device.
    vk::PhysicalDevice lavapipe() const
    {
        for (vk::PhysicalDevice device : m_Instance.enumeratePhysicalDevices())
            if (std::strstr(device.getProperties().deviceName.data(), "llvmpipe") != nullptr)
                return device;
        throw std::runtime_error("lavapipe (mesa-vulkan-drivers) is not installed");
    }

private:
    vk::Instance m_Instance;
};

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
