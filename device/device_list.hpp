#pragma once
// Building and reading the device list (DeviceListT, placement/device.hpp).

#include "placement/device.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tgrx_core
{

// Appends the CPU description, then the CUDA descriptions, then, only when
// withVulkan is set, the Vulkan descriptions.
void enumerateDevices(DeviceListT& list, bool withVulkan);

// The first description with exactly this id, or null.
DeviceDescT* findDeviceDesc(DeviceListT& list, std::string const& id);
DeviceDescT const* findDeviceDesc(DeviceListT const& list, std::string const& id);

// A new device of the description with this id for the runner: null when no
// description has the id; std::runtime_error "Unsupported packing device
// requested" when that description is not supported.
std::unique_ptr<DeviceT> createDeviceById(DeviceListT const& list, std::string const& id,
                                          StageRunnerT& runner);

} // namespace tgrx_core
