#pragma once
// Discovery of the Vulkan GPUs the engine can pack on, and their entries in
// the device list. Without Vulkan headers, so the device list includes it.
//
// A GPU qualifies when it offers VK_EXT_subgroup_size_control, speaks Vulkan
// 1.2 or later, comes from AMD (0x1002) or Apple (0x106B), reports a subgroup
// size of the subgroup table and lets compute pipelines require a subgroup
// size. A description holds no Vulkan object, only the GPU's position in the
// instance's physical-device list.

#include "device/device_list.hpp"
#include "device/vulkan/subgroup_table.hpp"
#include "placement/device.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace tgrx_core::vulkan
{

class VulkanDeviceDescT final : public DeviceDescT
{
public:
    // Supported, without grouped placement: stages that pack groups together
    // never reach a Vulkan device.
    VulkanDeviceDescT(std::string id, std::string name, std::uint32_t physicalDeviceIndex);

    // A VulkanDeviceT on this GPU for the runner; the construction's
    // exceptions reach the caller.
    std::unique_ptr<DeviceT> createDevice(StageRunnerT& runner) const override;

    // Position in the instance's physical-device list, counting skipped GPUs.
    std::uint32_t physicalDeviceIndex() const { return m_PhysicalDeviceIndex; }

private:
    std::uint32_t m_PhysicalDeviceIndex;
};

// What the device filter reads of one GPU's properties.
struct PhysicalDeviceInfoT
{
    std::uint32_t m_ApiVersion = 0;
    std::uint32_t m_VendorId = 0;
    std::uint32_t m_SubgroupSize = 0;
    // The compute stage is among the stages that may require a subgroup size.
    bool m_ComputeRequiresSubgroupSize = false;
    std::array<std::uint8_t, 16> m_PipelineCacheUuid{};
    std::string m_DeviceName;
};

inline constexpr std::uint32_t kVendorAmd = 0x1002;
inline constexpr std::uint32_t kVendorApple = 0x106B;
// Vulkan 1.2.0, encoded as the API reports versions.
inline constexpr std::uint32_t kMinApiVersion = 0x00402000;

// The property tests of the filter, in their order (the extension test comes
// before, from the extension list).
bool isUsableDevice(PhysicalDeviceInfoT const& info, SubgroupTableT subgroups = kSubgroupTable);

// "vulkan_" followed by every UUID byte in lower-case hexadecimal without
// leading zeros or separators (0x00 -> "0", 0x0a -> "a"). Two UUIDs can give
// one id; the device list keeps both descriptions.
std::string makeDeviceId(std::array<std::uint8_t, 16> const& pipelineCacheUuid);
// "VULKAN (" + the driver's device name + ")".
std::string makeDeviceName(std::string const& deviceName);

// The queries the selection makes of the GPUs, in its order. Each may throw
// a Vulkan error, which ends the selection.
class DeviceProbeT
{
public:
    virtual ~DeviceProbeT() = default;
    virtual std::uint32_t deviceCount() = 0;
    virtual bool hasSubgroupSizeControl(std::uint32_t index) = 0;
    virtual PhysicalDeviceInfoT readInfo(std::uint32_t index) = 0;
};

// Appends one description per qualifying GPU of the probe, in the probe's
// order. A Vulkan error ends it at once, silently: descriptions appended
// before stay, later GPUs are not looked at. Other exceptions pass.
void selectDevices(DeviceListT& list, DeviceProbeT& probe, SubgroupTableT subgroups = kSubgroupTable);

// The GPUs of the process-wide instance (created on first use), through the
// engine's filter. Never lets a Vulkan error escape.
void enumerateDevices(DeviceListT& list);

} // namespace tgrx_core::vulkan
