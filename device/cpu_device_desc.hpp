#pragma once
// The description of the CPU device: always available, always the first
// entry of the device list.

#include "device/device.hpp"
#include "device/device_list.hpp"

#include <memory>
#include <string>

namespace tgrx_core
{

class CpuDeviceDescT final : public DeviceDescT
{
public:
    // id "cpu" + suffix, name "Cpu" + suffix; supported, with grouped placement.
    explicit CpuDeviceDescT(std::string const& suffix);

    // The CPU device is not part of this build yet: no device is created, and
    // the stage runner reports "Device creation failed".
    std::unique_ptr<DeviceT> createDevice(StageRunnerT& runner) const override;
};

// Appends the one CPU description (empty suffix: id "cpu", name "Cpu").
void enumerateCpuDevices(DeviceListT& list);

} // namespace tgrx_core
