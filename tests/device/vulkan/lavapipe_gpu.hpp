#pragma once
// Mesa's software Vulkan driver (lavapipe), reached through an instance of the
// test's own: created without the engine's loader variables, which would hide
// the driver. Lavapipe's subgroups are 8 wide, so tests use a subgroup table
// of their own. Packing devices on it come from a description of their own,
// which tests and the whole-pack benchmark put into a device list.

#include "device/vulkan/subgroup_table.hpp"
#include "device/vulkan/vulkan_device.hpp"
#include "device/vulkan/vulkan_instance.hpp"
#include "placement/device.hpp"

#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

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

// One instance for the whole process: devices of every test are built on it.
inline TestInstanceT& sharedTestInstance()
{
    static TestInstanceT instance;
    return instance;
}

// Where the devices of a lavapipe description are built.
inline VulkanGpuT lavapipeGpu(SubgroupTableT subgroups = kTestSubgroupTable)
{
    VulkanGpuT gpu;
    gpu.m_PhysicalDevice = sharedTestInstance().lavapipe();
    gpu.m_Subgroups = subgroups;
    return gpu;
}

// A Vulkan packing device description on lavapipe; groups as the test says.
class LavapipeDeviceDescT : public DeviceDescT
{
public:
    explicit LavapipeDeviceDescT(VulkanGpuT gpu = lavapipeGpu(), bool supportsGroups = false)
        : DeviceDescT("vulkan_lavapipe", "VULKAN (llvmpipe)", true, supportsGroups), m_Gpu(gpu)
    {
    }
    std::unique_ptr<DeviceT> createDevice(StageRunnerT& runner) const override
    {
        return std::make_unique<VulkanDeviceT>(runner, m_Gpu);
    }

private:
    VulkanGpuT m_Gpu;
};

// A device list that packs on lavapipe alone.
inline void lavapipeOnly(DeviceListT& list)
{
    list.clear();
    list.push_back(std::make_unique<LavapipeDeviceDescT>());
}

// The same, with stages that pack groups together let onto lavapipe too
// (the engine's Vulkan descriptions keep them away).
inline void lavapipeWithGroups(DeviceListT& list)
{
    list.clear();
    list.push_back(std::make_unique<LavapipeDeviceDescT>(lavapipeGpu(), true));
}

} // namespace tgrx_core::vulkan::testing
