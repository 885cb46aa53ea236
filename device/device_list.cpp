/*
 * Gathers the descriptions of all backends into one list and creates devices from it by id. Lookup
 * takes the first match, so the order of enumeration decides between equal ids: CPU before CUDA
 * before Vulkan. An unknown id gives null, an unsupported one throws, so callers can tell the two
 * apart.
 */
#include "device/device_list.hpp"

#include "device/cpu_device_desc.hpp"
#include "device/cuda/cuda_device_desc.hpp"
#include "device/vulkan/vulkan_device_desc.hpp"

#include <algorithm>
#include <stdexcept>

namespace tgrx_core
{

void enumerateDevices(DeviceListT& list, bool withVulkan)
{
    enumerateCpuDevices(list);
    cuda::enumerateDevices(list);
    if (withVulkan)
        vulkan::enumerateDevices(list);
}

namespace
{

// One template serves the const and the mutable list. front() stands only inside decltype, which
// evaluates nothing, so an empty list is fine.
template <typename ListT> auto findIn(ListT& list, std::string const& id) -> decltype(list.front().get())
{
    auto const found =
        std::find_if(list.begin(), list.end(), [&id](auto const& desc) { return desc->id() == id; });
    return found == list.end() ? nullptr : found->get();
}

} // namespace

DeviceDescT* findDeviceDesc(DeviceListT& list, std::string const& id)
{
    return findIn(list, id);
}

DeviceDescT const* findDeviceDesc(DeviceListT const& list, std::string const& id)
{
    return findIn(list, id);
}

std::unique_ptr<DeviceT> createDeviceById(DeviceListT const& list, std::string const& id,
                                          StageRunnerT& runner)
{
    DeviceDescT const* desc = findDeviceDesc(list, id);
    if (desc == nullptr)
        return nullptr;
    if (!desc->isSupported())
        throw std::runtime_error("Unsupported packing device requested");
    return desc->createDevice(runner);
}

} // namespace tgrx_core
