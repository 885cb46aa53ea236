/*
 * Finds a compute queue family on a GPU and creates a logical device with one queue of it,
 * timeline semaphores and subgroup-size control enabled. The overloads narrow their input from a
 * list position to a physical device, and the last one does the creation. A record can be filled
 * again, which destroys the device it held, so whatever was built on that device must be gone
 * first.
 */
#include "device/vulkan/logical_device.hpp"

#include "device/vulkan/vulkan_instance.hpp"

#include <stdexcept>
#include <string>

namespace tgrx_core::vulkan
{

LogicalDeviceT::~LogicalDeviceT()
{
    if (device)
        device.destroy();
}

std::optional<std::uint32_t> chooseComputeQueueFamily(std::vector<vk::QueueFamilyProperties> const& families)
{
    auto const count = static_cast<std::uint32_t>(families.size());
    for (std::uint32_t i = 0; i < count; ++i)
        if ((families[i].queueFlags & vk::QueueFlagBits::eCompute) &&
            !(families[i].queueFlags & vk::QueueFlagBits::eGraphics))
            return i;
    // Reached when no compute family is free of graphics: {graphics+compute, compute} gives 1 in
    // the first pass, {transfer, graphics+compute} gives 1 here.
    for (std::uint32_t i = 0; i < count; ++i)
        if (families[i].queueFlags & vk::QueueFlagBits::eCompute)
            return i;
    return std::nullopt;
}

void createLogicalDevice(LogicalDeviceT& logicalDevice, std::int32_t physicalDeviceIndex)
{
    createLogicalDevice(logicalDevice, getInstance(), physicalDeviceIndex);
}

void createLogicalDevice(LogicalDeviceT& logicalDevice, vk::Instance instance,
                         std::int32_t physicalDeviceIndex)
{
    logicalDevice.physicalDevice = nullptr;
    std::vector<vk::PhysicalDevice> const devices = physicalDevices(instance);
    // The index came from the enumeration; a GPU removed since then leaves
    // the list shorter.
    if (physicalDeviceIndex < 0 || static_cast<std::size_t>(physicalDeviceIndex) >= devices.size())
        throw std::runtime_error("Vulkan: no physical device at index " +
                                 std::to_string(physicalDeviceIndex));
    createLogicalDevice(logicalDevice, devices[static_cast<std::size_t>(physicalDeviceIndex)]);
}

void createLogicalDevice(LogicalDeviceT& logicalDevice, vk::PhysicalDevice physicalDevice)
{
    if (logicalDevice.device)
        logicalDevice.device.destroy();
    // Reset before the calls below that can throw, so the destructor cannot destroy the old handle
    // a second time.
    logicalDevice.device = nullptr;
    logicalDevice.queueFamilyIndex = kNoQueueFamily;
    logicalDevice.physicalDevice = physicalDevice;

    std::optional<std::uint32_t> const family =
        chooseComputeQueueFamily(physicalDevice.getQueueFamilyProperties());
    if (!family)
        throw std::runtime_error("ERROR: failed to find suitable compute queue");
    logicalDevice.queueFamilyIndex = *family;

    float const priority = 1.0f;
    vk::DeviceQueueCreateInfo const queueInfo({}, *family, 1, &priority);
    char const* const extension = VK_EXT_SUBGROUP_SIZE_CONTROL_EXTENSION_NAME;

    vk::PhysicalDeviceVulkan12Features features12;
    features12.timelineSemaphore = VK_TRUE;
    vk::PhysicalDeviceSubgroupSizeControlFeaturesEXT sizeControl;
    sizeControl.subgroupSizeControl = VK_TRUE;
    sizeControl.computeFullSubgroups = VK_FALSE;
    // Forms the chain info, features12, sizeControl; these locals must live until createDevice
    // returns. A GPU without a requested feature or the extension makes it throw.
    features12.pNext = &sizeControl;

    vk::DeviceCreateInfo info({}, queueInfo, {}, extension, nullptr);
    info.pNext = &features12;
    logicalDevice.device = physicalDevice.createDevice(info);
}

} // namespace tgrx_core::vulkan
