/*
 * Turns the GPUs reported by the active CUDA runtime into device-list entries. Enumeration filters
 * by compute capability, builds an id and a display name, and stores the runtime's ordinal in each
 * entry. That ordinal is later handed to the device the entry creates.
 */
#include "device/cuda/cuda_device_desc.hpp"

#include "device/cuda/cuda_device.hpp"
#include "device/cuda/cuda_runtime.hpp"

#include <sstream>

namespace tgrx_core::cuda
{

CudaDeviceDescT::CudaDeviceDescT(std::string id, std::string name, std::int32_t cudaDeviceIndex)
    : DeviceDescT(std::move(id), std::move(name), true, true), m_CudaDeviceIndex(cudaDeviceIndex)
{
}

std::unique_ptr<DeviceT> CudaDeviceDescT::createDevice(StageRunnerT& runner) const
{
    return std::make_unique<CudaDeviceT>(runner, m_CudaDeviceIndex);
}

bool hasRequiredComputeCapability(int major, int minor)
{
    // The minor version counts only within major 7: 7.4 fails, 7.5 passes, and 8.0 passes although
    // its minor is 0.
    return major > 7 || (major == 7 && minor >= 5);
}

std::string makeDeviceId(std::array<std::uint8_t, 16> const& uuid)
{
    std::ostringstream id;
    id << "cuda" << std::hex;
    // The 32-bit cast makes the stream print a number, not a character; hex output of a negative
    // value shows its two's complement bits.
    for (std::uint8_t const byte : uuid)
        id << static_cast<std::int32_t>(static_cast<std::int8_t>(byte));
    return id.str();
}

std::string makeDeviceName(std::string const& deviceName)
{
    return "CUDA (" + deviceName + ")";
}

void enumerateDevices(DeviceListT& list)
{
    RuntimeT& cuda = runtime();
    int count = 0;
    // No driver (or no usable one): the machine has no CUDA device.
    if (cuda.getDeviceCount(count) != kCudaSuccess)
        return;
    for (int ordinal = 0; ordinal < count; ++ordinal)
    {
        DevicePropertiesT properties;
        checkError(cuda.getDeviceProperties(properties, ordinal));
        if (!hasRequiredComputeCapability(properties.m_Major, properties.m_Minor))
            continue;
        // The ordinal is the runtime's, not the list position: if GPU 0 is too old and GPU 1
        // qualifies, the first entry appended carries 1.
        list.push_back(std::make_unique<CudaDeviceDescT>(makeDeviceId(properties.m_Uuid),
                                                         makeDeviceName(properties.m_Name), ordinal));
    }
}

} // namespace tgrx_core::cuda
