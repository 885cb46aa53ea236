#pragma once
// The logical device a Vulkan packing device works through: one compute
// queue, the subgroup-size control extension, timeline semaphores.

#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace tgrx_core::vulkan
{

inline constexpr std::uint32_t kNoQueueFamily = 0xFFFFFFFF;

// Destroying the record destroys the logical device (no wait for idle:
// everything built on it is gone by then).
struct LogicalDeviceT
{
    vk::PhysicalDevice physicalDevice;
    vk::Device device;
    std::uint32_t queueFamilyIndex = kNoQueueFamily;

    LogicalDeviceT() = default;
    LogicalDeviceT(LogicalDeviceT const&) = delete;
    LogicalDeviceT& operator=(LogicalDeviceT const&) = delete;
    ~LogicalDeviceT();
};

// The compute queue family: the first without graphics (a dedicated compute
// family), else the first with compute; none when no family has compute.
std::optional<std::uint32_t> chooseComputeQueueFamily(std::vector<vk::QueueFamilyProperties> const& families);

// Fills the record for the GPU at this position of the process-wide
// instance's physical-device list. Throws the Vulkan errors of the instance
// creation, the enumeration and the device creation; a runtime error "ERROR:
// failed to find suitable compute queue" when the GPU has no compute queue.
void createLogicalDevice(LogicalDeviceT& logicalDevice, std::int32_t physicalDeviceIndex);

// The same for the GPU at this position of the instance's list. A position
// past the list: std::runtime_error "Vulkan: no physical device at index <i>".
void createLogicalDevice(LogicalDeviceT& logicalDevice, vk::Instance instance,
                         std::int32_t physicalDeviceIndex);

// The same for a given physical device (the form tests use with a device of
// their own instance).
void createLogicalDevice(LogicalDeviceT& logicalDevice, vk::PhysicalDevice physicalDevice);

} // namespace tgrx_core::vulkan
