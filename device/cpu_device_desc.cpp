/*
 * Puts the CPU into the device list as a description, which builds the actual device only when
 * asked.
 */
#include "device/cpu_device_desc.hpp"

#include "device/cpu_device.hpp"

namespace tgrx_core
{

CpuDeviceDescT::CpuDeviceDescT(std::string const& suffix)
    : DeviceDescT("cpu" + suffix, "Cpu" + suffix, true, true)
{
}

std::unique_ptr<DeviceT> CpuDeviceDescT::createDevice(StageRunnerT& runner) const
{
    return std::make_unique<CpuDeviceT>(runner);
}

void enumerateCpuDevices(DeviceListT& list)
{
    // Not idempotent: a second call appends another "cpu" entry.
    list.push_back(std::make_unique<CpuDeviceDescT>(std::string()));
}

} // namespace tgrx_core
