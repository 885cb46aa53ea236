#pragma once
// The description of the CPU device: always available, always the first
// entry of the device list.

#include "device/device_list.hpp"
#include "placement/device.hpp"

#include <memory>
#include <string>

namespace tgrx_core
{

class CpuDeviceDescT final : public DeviceDescT
{
public:
    // id "cpu" + suffix, name "Cpu" + suffix; supported, with grouped placement.
    explicit CpuDeviceDescT(std::string const& suffix);

    // A new CpuDeviceT for the runner.
    std::unique_ptr<DeviceT> createDevice(StageRunnerT& runner) const override;
};

// Appends the one CPU description (empty suffix: id "cpu", name "Cpu").
void enumerateCpuDevices(DeviceListT& list);

} // namespace tgrx_core
