#pragma once
// The device list: the descriptions of the devices one operation may pack
// on, in enumeration order (CPU first, then CUDA, then Vulkan). Built once at
// the start of the operation and never reordered, grown or shrunk afterwards,
// so packer threads keep pointers to its elements.

#include "device/device.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tgrx_core
{

class ThreadableT;

using DeviceListT = std::vector<std::unique_ptr<DeviceDescT>>;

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

// Receives a description's thread hint when its packer thread starts; does nothing.
void emptyHook(ThreadableT& thread, std::int32_t value);

} // namespace tgrx_core
