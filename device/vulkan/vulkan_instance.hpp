#pragma once
// The process-wide Vulkan instance, which the discovery and every device
// construction share. Before it creates the instance, the engine narrows the
// loader to the drivers of the GPUs it packs on, through the loader's
// environment variables; those stay set for the rest of the process.

#include "device/vulkan/vulkan_device_desc.hpp"

#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <vector>

namespace tgrx_core::vulkan
{

// The loader variables and the values the engine gives them, in the order
// they are set. VK_LOADER_DEBUG is set, with an empty value.
struct LoaderVariableT
{
    char const* m_Name;
    char const* m_Value;
};
inline constexpr LoaderVariableT kLoaderVariables[] = {
    {"VK_LOADER_DRIVERS_DISABLE", "*"},
    {"VK_LOADER_DRIVERS_SELECT", "*moltenvk*,*amd*,*radeon*"},
    {"VK_LOADER_LAYERS_DISABLE", "*"},
    {"VK_LOADER_DEBUG", ""},
};

// Sets the loader variables (overwriting), then creates a Vulkan 1.2
// instance ("Tangrix4", no layers, no extensions). A failure throws the
// Vulkan error of "vk::createInstance"; the variables are set all the same.
vk::Instance createInstance();

// The process-wide instance, created on first use and destroyed at process
// exit. A failed creation throws and leaves nothing: the next call tries
// again. Thread-safe.
vk::Instance getInstance();

// The filter's view of one GPU. The device must offer the subgroup-size
// control extension (the properties are read with its structure chained).
PhysicalDeviceInfoT readDeviceInfo(vk::PhysicalDevice device);

// Whether the device offers VK_EXT_subgroup_size_control.
bool hasSubgroupSizeControl(vk::PhysicalDevice device);

// The physical devices of an instance, re-asked while the driver answers
// that the list is incomplete.
std::vector<vk::PhysicalDevice> physicalDevices(vk::Instance instance);

// The probe over an instance's physical devices. Without an instance it uses
// the process-wide one, fetched when the devices are first counted, so that
// a failed creation ends the selection like any other Vulkan error.
class InstanceProbeT final : public DeviceProbeT
{
public:
    InstanceProbeT() = default;
    explicit InstanceProbeT(vk::Instance instance) : m_Instance(instance) {}

    std::uint32_t deviceCount() override;
    bool hasSubgroupSizeControl(std::uint32_t index) override;
    PhysicalDeviceInfoT readInfo(std::uint32_t index) override;

private:
    vk::Instance m_Instance;
    std::vector<vk::PhysicalDevice> m_Devices;
};

} // namespace tgrx_core::vulkan
