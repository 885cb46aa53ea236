/*
 * Turns the GPUs a probe reports into device list entries. Selection checks each GPU's extension,
 * then its properties, and an entry keeps only strings and the GPU's index, from which
 * createDevice later builds the packing device.
 */
#include "device/vulkan/vulkan_device_desc.hpp"

#include "device/vulkan/vulkan_device.hpp"
#include "device/vulkan/vulkan_instance.hpp"

#include <vulkan/vulkan.hpp>

namespace tgrx_core::vulkan
{

VulkanDeviceDescT::VulkanDeviceDescT(std::string id, std::string name, std::uint32_t physicalDeviceIndex)
    : DeviceDescT(std::move(id), std::move(name), true, false), m_PhysicalDeviceIndex(physicalDeviceIndex)
{
}

std::unique_ptr<DeviceT> VulkanDeviceDescT::createDevice(StageRunnerT& runner) const
{
    return std::make_unique<VulkanDeviceT>(runner, m_PhysicalDeviceIndex);
}

bool isUsableDevice(PhysicalDeviceInfoT const& info, SubgroupTableT subgroups)
{
    // The patch number fills the low 12 bits of an encoded version, so a plain integer compare
    // orders versions: 1.1.200 is 0x004010C8, below 0x00402000.
    return info.m_ApiVersion >= kMinApiVersion &&
           (info.m_VendorId == kVendorAmd || info.m_VendorId == kVendorApple) &&
           findSubgroupEntry(subgroups, info.m_SubgroupSize).has_value() &&
           info.m_ComputeRequiresSubgroupSize;
}

std::string makeDeviceId(std::array<std::uint8_t, 16> const& pipelineCacheUuid)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string id = "vulkan_";
    for (std::uint8_t byte : pipelineCacheUuid)
    {
        // Dropping the high zero digit blurs byte borders: the bytes 0x01 0x23 and 0x12 0x03 both
        // give "123".
        if (byte >= 16)
            id += kDigits[byte >> 4];
        id += kDigits[byte & 15];
    }
    return id;
}

std::string makeDeviceName(std::string const& deviceName)
{
    return "VULKAN (" + deviceName + ")";
}

void selectDevices(DeviceListT& list, DeviceProbeT& probe, SubgroupTableT subgroups)
{
    try
    {
        std::uint32_t const count = probe.deviceCount();
        for (std::uint32_t i = 0; i < count; ++i)
        {
            if (!probe.hasSubgroupSizeControl(i))
                continue;
            PhysicalDeviceInfoT const info = probe.readInfo(i);
            if (!isUsableDevice(info, subgroups))
                continue;
            // The index is the probe's, not the list position: if GPU 0 is skipped, the first
            // entry added holds 1.
            list.push_back(std::make_unique<VulkanDeviceDescT>(makeDeviceId(info.m_PipelineCacheUuid),
                                                               makeDeviceName(info.m_DeviceName), i));
        }
    }
    catch (vk::Error const&)
    {
        // No usable Vulkan: the operation goes on with the other devices.
    }
}

void enumerateDevices(DeviceListT& list)
{
    // The probe can end with this call, as the descriptions hold no reference to it.
    InstanceProbeT probe;
    selectDevices(list, probe);
}

} // namespace tgrx_core::vulkan
