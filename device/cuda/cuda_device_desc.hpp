#pragma once
// Discovery of the NVIDIA GPUs the engine can pack on, and their entries in
// the device list. A GPU qualifies from compute capability 7.5 on (the
// oldest architecture the kernels are built for: CUDA 13 builds nothing
// older, and a listed GPU without kernels would fail its first launch);
// nothing else about it is looked at. Without a CUDA driver (or without the CUDA
// backend in the build) no GPU is listed and nothing is reported.

#include "device/device_list.hpp"
#include "placement/device.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace tgrx_core::cuda
{

struct DevicePropertiesT;

class CudaDeviceDescT final : public DeviceDescT
{
public:
    // Supported, with grouped placement.
    CudaDeviceDescT(std::string id, std::string name, std::int32_t cudaDeviceIndex);

    // A CudaDeviceT on this GPU for the runner.
    std::unique_ptr<DeviceT> createDevice(StageRunnerT& runner) const override;

    // The CUDA runtime's ordinal of the GPU.
    std::int32_t cudaDeviceIndex() const { return m_CudaDeviceIndex; }

private:
    std::int32_t m_CudaDeviceIndex;
};

// Compute capability 7.5 or newer.
bool hasRequiredComputeCapability(int major, int minor);

// "cuda" followed by every UUID byte taken as a signed byte, widened to 32
// bits and written in lower-case hexadecimal without padding: 0x0a gives
// "a", 0x9c gives "ffffff9c".
std::string makeDeviceId(std::array<std::uint8_t, 16> const& uuid);
// "CUDA (" + the device's name + ")".
std::string makeDeviceName(std::string const& deviceName);

// Appends one description per qualifying GPU of the active CUDA runtime, in
// ordinal order. A failing device count (no driver) adds nothing, silently;
// a failing property query throws "Cuda error", and the descriptions
// appended before stay.
void enumerateDevices(DeviceListT& list);

} // namespace tgrx_core::cuda
