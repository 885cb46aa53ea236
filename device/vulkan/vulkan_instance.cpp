/*
 * Narrows the Vulkan loader to chosen drivers, creates the instance and reads from a GPU the
 * properties its caller selects by. The process-wide handle is created lazily behind a mutex,
 * while createInstance itself hands out a new instance that its caller must destroy. In the probe,
 * deviceCount has to run first, because it fills the list that the index-based queries look up.
 */
#include "device/vulkan/vulkan_instance.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace tgrx_core::vulkan
{

namespace
{

// Owns the process-wide instance; its destruction at process exit destroys
// the instance.
class InstanceHolderT
{
public:
    InstanceHolderT() = default;
    InstanceHolderT(InstanceHolderT const&) = delete;
    InstanceHolderT& operator=(InstanceHolderT const&) = delete;
    ~InstanceHolderT()
    {
        // The handle is still null when no creation succeeded, and then there is nothing to
        // destroy.
        if (m_Instance)
            m_Instance.destroy();
    }

    vk::Instance get()
    {
        // The lock spans both the check and the creation, so threads racing on the first call
        // share one instance. If createInstance throws, the assignment never happens and
        // m_Instance stays null for the next attempt.
        std::lock_guard<std::mutex> guard(m_Mutex);
        if (!m_Instance)
            m_Instance = createInstance();
        return m_Instance;
    }

private:
    std::mutex m_Mutex;
    vk::Instance m_Instance;
};

void setLoaderVariables()
{
    for (LoaderVariableT const& variable : kLoaderVariables)
        if (::setenv(variable.m_Name, variable.m_Value, 1) != 0)
            throw std::system_error(errno, std::generic_category(), "setenv");
}

} // namespace

vk::Instance createInstance()
{
    // This has to come first, since the loader reads its environment while the instance is being
    // created.
    setLoaderVariables();
    vk::ApplicationInfo const application("Tangrix4", 1, nullptr, 0, VK_MAKE_API_VERSION(0, 1, 2, 0));
    vk::InstanceCreateInfo const info({}, &application);
    return vk::createInstance(info);
}

vk::Instance getInstance()
{
    static InstanceHolderT holder;
    return holder.get();
}

std::vector<vk::PhysicalDevice> physicalDevices(vk::Instance instance)
{
    return instance.enumeratePhysicalDevices();
}

bool hasSubgroupSizeControl(vk::PhysicalDevice device)
{
    std::vector<vk::ExtensionProperties> const extensions = device.enumerateDeviceExtensionProperties();
    return std::any_of(
        extensions.begin(), extensions.end(),
        [](vk::ExtensionProperties const& e)
        { return std::strcmp(e.extensionName.data(), VK_EXT_SUBGROUP_SIZE_CONTROL_EXTENSION_NAME) == 0; });
}

PhysicalDeviceInfoT readDeviceInfo(vk::PhysicalDevice device)
{
    // One query fills all three structures, which the chain links through their pNext pointers.
    auto const chain =
        device.getProperties2<vk::PhysicalDeviceProperties2, vk::PhysicalDeviceSubgroupProperties,
                              vk::PhysicalDeviceSubgroupSizeControlPropertiesEXT>();
    vk::PhysicalDeviceProperties const& properties = chain.get<vk::PhysicalDeviceProperties2>().properties;
    auto const& sizeControl = chain.get<vk::PhysicalDeviceSubgroupSizeControlPropertiesEXT>();

    PhysicalDeviceInfoT info;
    info.m_ApiVersion = properties.apiVersion;
    info.m_VendorId = properties.vendorID;
    info.m_SubgroupSize = chain.get<vk::PhysicalDeviceSubgroupProperties>().subgroupSize;
    info.m_ComputeRequiresSubgroupSize =
        static_cast<bool>(sizeControl.requiredSubgroupSizeStages & vk::ShaderStageFlagBits::eCompute);
    std::copy(properties.pipelineCacheUUID.begin(), properties.pipelineCacheUUID.end(),
              info.m_PipelineCacheUuid.begin());
    info.m_DeviceName = properties.deviceName.data();
    return info;
}

std::uint32_t InstanceProbeT::deviceCount()
{
    if (!m_Instance)
        m_Instance = getInstance();
    // The list is replaced on every count, so an index belongs to the latest call.
    m_Devices = physicalDevices(m_Instance);
    return static_cast<std::uint32_t>(m_Devices.size());
}

bool InstanceProbeT::hasSubgroupSizeControl(std::uint32_t index)
{
    // The namespace qualifier reaches the free function, which this method's name would otherwise
    // hide. An index past the counted devices throws std::out_of_range.
    return vulkan::hasSubgroupSizeControl(m_Devices.at(index));
}

PhysicalDeviceInfoT InstanceProbeT::readInfo(std::uint32_t index)
{
    return readDeviceInfo(m_Devices.at(index));
}

} // namespace tgrx_core::vulkan
