/*
 * Builds Vulkan compute pipelines from SPIR-V files and manages the descriptor sets they are run
 * with. A pipeline object owns its module, layouts, cache and pipeline, and frees them together,
 * also when construction fails halfway. Descriptor sets come either from a list of pools that
 * grows on demand or from one fixed pool that can be moved. The pooled copy pipeline joins both:
 * dispatch takes a set, fills it and records the work, and recycleDescriptorSets makes the used
 * sets available again. Objects keep a pointer to the device, so it must outlive them and stay at
 * its address.
 */
#include "device/vulkan/compute_pipelines.hpp"

#include "device/vulkan/shader_paths.hpp"

#include <array>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace tgrx_core::vulkan
{

namespace
{

// Compared as a word in host byte order, so a module stored in the opposite order is refused as
// well.
constexpr std::uint32_t kSpirvMagic = 0x07230203;

// descriptorCount is the total for the pool, not per set. Without the flag for freeing single
// sets, they are given back by resetting or destroying the pool.
vk::DescriptorPool createStoragePool(vk::Device const& device, std::uint32_t maxSets,
                                     std::uint32_t descriptorCount)
{
    vk::DescriptorPoolSize const size(vk::DescriptorType::eStorageBuffer, descriptorCount);
    return device.createDescriptorPool(vk::DescriptorPoolCreateInfo({}, maxSets, size));
}

// One layout yields one set, so front() is valid; failure arrives as an exception, which
// DescriptorPoolSetT::allocate uses to notice a full pool.
vk::DescriptorSet allocateOneSet(vk::Device const& device, vk::DescriptorPool pool,
                                 vk::DescriptorSetLayout layout)
{
    return device.allocateDescriptorSets(vk::DescriptorSetAllocateInfo(pool, layout)).front();
}

} // namespace

// Binding numbers run from 0 without holes: count 3 gives bindings 0, 1 and 2, with one buffer
// apiece. The shader's own numbering has to match.
std::vector<vk::DescriptorSetLayoutBinding> storageBufferBindings(std::uint32_t count)
{
    std::vector<vk::DescriptorSetLayoutBinding> bindings;
    bindings.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i)
        bindings.emplace_back(i, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute);
    return bindings;
}

vk::ShaderModule loadShaderModule(vk::Device const& device, std::string const& path)
{
    // Opening at the end makes tellg return the file size; a failed tellg gives -1, which the size
    // check rejects.
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file.is_open())
        throw std::runtime_error("Failed to open file: " + path);
    std::streamoff const size = file.tellg();
    // The driver reads the code as whole 32-bit words: anything else is not
    // SPIR-V and must not reach it.
    if (size <= 0 || size % 4 != 0)
        throw std::runtime_error("Invalid SPIR-V file: " + path);
    // A vector of words gives the alignment Vulkan asks of the code. A file of 1024 bytes fills
    // 256 words, and as size is above 0 here, front() exists.
    std::vector<std::uint32_t> code(static_cast<std::size_t>(size) / 4);
    file.seekg(0);
    if (!file.read(reinterpret_cast<char*>(code.data()), size) || code.front() != kSpirvMagic)
        throw std::runtime_error("Invalid SPIR-V file: " + path);
    return device.createShaderModule(
        vk::ShaderModuleCreateInfo({}, static_cast<std::size_t>(size), code.data()));
}

// ---------------------------------------------------------------------------
// Pipelines

ComputePipelineT::ComputePipelineT(vk::Device const& device, std::uint32_t requiredSubgroupSize,
                                   char const* name, char const* entryPoint, std::uint32_t variant,
                                   std::vector<vk::DescriptorSetLayoutBinding> const& bindings,
                                   std::uint32_t pushConstantBytes)
    : m_pDevice(&device)
{
    // A constructor that throws does not get its destructor run, so the catch block frees what was
    // made so far. Handles not yet created are null, and destroy skips them.
    try
    {
        m_ShaderModule = loadShaderModule(device, getShaderPath(name, variant));
        m_DescriptorSetLayout =
            device.createDescriptorSetLayout(vk::DescriptorSetLayoutCreateInfo({}, bindings));
        // The layout always declares this range, so pushConstantBytes must be a non-zero multiple
        // of 4, as Vulkan requires.
        vk::PushConstantRange const pushRange(vk::ShaderStageFlagBits::eCompute, 0, pushConstantBytes);
        m_PipelineLayout =
            device.createPipelineLayout(vk::PipelineLayoutCreateInfo({}, m_DescriptorSetLayout, pushRange));
        // The cache starts empty, as no initial data is given, and goes away with the pipeline.
        m_PipelineCache = device.createPipelineCache(vk::PipelineCacheCreateInfo());

        // The stage info links to this struct by address, so it has to stay alive until
        // createComputePipeline has returned.
        vk::PipelineShaderStageRequiredSubgroupSizeCreateInfoEXT requiredSize(requiredSubgroupSize);
        vk::PipelineShaderStageCreateInfo const stage({}, vk::ShaderStageFlagBits::eCompute, m_ShaderModule,
                                                      entryPoint, nullptr, &requiredSize);
        // Searches dispatch their rows in chunks, each with its first workgroup (vkCmdDispatchBase).
        vk::ComputePipelineCreateInfo const info(vk::PipelineCreateFlagBits::eDispatchBase, stage,
                                                 m_PipelineLayout);
        vk::ResultValue<vk::Pipeline> const created = device.createComputePipeline(m_PipelineCache, info);
        m_Pipeline = created.value;
    }
    catch (...)
    {
        destroy();
        throw;
    }
}

// A shader without variants loads variant 0 whatever the subgroup, but the required subgroup size
// still applies to it.
ComputePipelineT::ComputePipelineT(vk::Device const& device, SubgroupEntryT subgroup,
                                   PipelineDescT const& desc)
    : ComputePipelineT(device, subgroup.m_SubgroupSize, desc.m_Name, desc.m_EntryPoint,
                       desc.m_UsesShaderVariant ? subgroup.m_ShaderVariant : 0,
                       storageBufferBindings(desc.m_Bindings), desc.m_PushConstantBytes)
{
}

ComputePipelineT::~ComputePipelineT()
{
    destroy();
}

// Goes in reverse order of creation. Each handle is set to null as it is destroyed, so a second
// call does nothing. The GPU must be done with the pipeline by then.
void ComputePipelineT::destroy() noexcept
{
    vk::Device const& device = *m_pDevice;
    if (m_Pipeline)
        device.destroyPipeline(std::exchange(m_Pipeline, nullptr));
    if (m_PipelineCache)
        device.destroyPipelineCache(std::exchange(m_PipelineCache, nullptr));
    if (m_PipelineLayout)
        device.destroyPipelineLayout(std::exchange(m_PipelineLayout, nullptr));
    if (m_DescriptorSetLayout)
        device.destroyDescriptorSetLayout(std::exchange(m_DescriptorSetLayout, nullptr));
    if (m_ShaderModule)
        device.destroyShaderModule(std::exchange(m_ShaderModule, nullptr));
}

// ---------------------------------------------------------------------------
// Descriptor pools

DescriptorPoolSetT::DescriptorPoolSetT(vk::Device const& device, std::uint32_t maxSets,
                                       std::uint32_t descriptorCount)
    : m_pDevice(&device), m_MaxSets(maxSets), m_DescriptorCount(descriptorCount)
{
}

// Sets handed out by allocate end with their pools, so no pending command buffer may still use
// them.
DescriptorPoolSetT::~DescriptorPoolSetT()
{
    for (vk::DescriptorPool pool : m_Pools)
    {
        m_pDevice->resetDescriptorPool(pool);
        m_pDevice->destroyDescriptorPool(pool);
    }
}

// Space is reserved before the pool is created, so push_back cannot throw and lose the new handle.
// If creation throws, the list and the set count stay as they were.
void DescriptorPoolSetT::addPool()
{
    m_Pools.reserve(m_Pools.size() + 1);
    m_Pools.push_back(createStoragePool(*m_pDevice, m_MaxSets, m_DescriptorCount));
    m_SetsInNewestPool = 0;
}

// Sets come from the newest pool alone; older ones are not tried again. With m_MaxSets 8, the
// ninth call adds a second pool.
vk::DescriptorSet DescriptorPoolSetT::allocate(vk::DescriptorSetLayout layout)
{
    // Drivers need not report a pool past its set count as exhausted, so the
    // sets are counted here as well.
    bool added = false;
    if (m_Pools.empty() || m_SetsInNewestPool >= m_MaxSets)
    {
        addPool();
        added = true;
    }
    for (;;)
    {
        try
        {
            vk::DescriptorSet const set = allocateOneSet(*m_pDevice, m_Pools.back(), layout);
            ++m_SetsInNewestPool;
            return set;
        }
        catch (vk::OutOfPoolMemoryError const&)
        {
            // A fresh pool that cannot hold one set would fail the same way every time. Throwing
            // here ends the loop after at most one new pool per call.
            if (added)
                throw std::runtime_error("Pool memory too low");
        }
        addPool();
        added = true;
    }
}

// No descriptor pool exists yet after construction; the first dispatch creates it through
// allocate.
PooledComputePipelineT::PooledComputePipelineT(vk::Device const& device, std::uint32_t requiredSubgroupSize)
    : m_pDevice(&device), m_Pipeline(device, SubgroupEntryT{requiredSubgroupSize, 0}, kCopyScanlinesPipeline),
      m_Pools(device)
{
}

// Reuses a free set before allocating a new one. The used list is enlarged before the set leaves
// the free list, so a failed allocation cannot drop it from both.
vk::DescriptorSet PooledComputePipelineT::acquireDescriptorSet()
{
    if (m_FreeSets.empty())
        m_FreeSets.push_back(m_Pools.allocate(m_Pipeline.descriptorSetLayout()));
    m_UsedSets.reserve(m_UsedSets.size() + 1);
    vk::DescriptorSet const set = m_FreeSets.back();
    m_FreeSets.pop_back();
    m_UsedSets.push_back(set);
    return set;
}

// Call this once the GPU has finished the command buffers recorded since the last call: the next
// dispatch rewrites these sets, which must not happen while they are in use.
void PooledComputePipelineT::recycleDescriptorSets()
{
    m_FreeSets.insert(m_FreeSets.end(), m_UsedSets.begin(), m_UsedSets.end());
    m_UsedSets.clear();
}

// Takes its own set for every call, because rewriting one already bound in this command buffer
// would invalidate the recording. No barrier is recorded, so ordering against other work on the
// buffers is up to the caller.
void PooledComputePipelineT::dispatch(std::uint32_t workgroups, vk::CommandBuffer& commandBuffer,
                                      StorageBindingT const& destination, StorageBindingT const& source,
                                      CopyScanlinesPushT const& push)
{
    vk::DescriptorSet const set = acquireDescriptorSet();
    // Both infos are named locals because the writes point to them until updateDescriptorSets
    // returns. Source is binding 0 and destination binding 1, the reverse of the parameter order.
    vk::DescriptorBufferInfo const sourceInfo(source.m_Buffer, 0, source.m_Range);
    vk::DescriptorBufferInfo const destinationInfo(destination.m_Buffer, 0, destination.m_Range);
    std::array<vk::WriteDescriptorSet, 2> const writes{
        vk::WriteDescriptorSet(set, 0, 0, vk::DescriptorType::eStorageBuffer, {}, sourceInfo),
        vk::WriteDescriptorSet(set, 1, 0, vk::DescriptorType::eStorageBuffer, {}, destinationInfo),
    };
    m_pDevice->updateDescriptorSets(writes, {});

    vk::PipelineLayout const layout = m_Pipeline.pipelineLayout();
    // The size of push must not exceed the push constant range declared in the pipeline's layout.
    commandBuffer.pushConstants(layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(push), &push);
    commandBuffer.bindPipeline(vk::PipelineBindPoint::eCompute, m_Pipeline.pipeline());
    commandBuffer.bindDescriptorSets(vk::PipelineBindPoint::eCompute, layout, 0, set, {});
    commandBuffer.dispatch(workgroups, 1, 1);
}

OrientationDescriptorPoolT::OrientationDescriptorPoolT(vk::Device const& device,
                                                       std::uint32_t descriptorCount)
    : m_pDevice(&device), m_Pool(createStoragePool(device, kMaxSets, descriptorCount))
{
}

OrientationDescriptorPoolT::~OrientationDescriptorPoolT()
{
    release();
}

// The sets belong to the pool and move with it. The source keeps a null pool, so its destructor
// frees nothing.
OrientationDescriptorPoolT::OrientationDescriptorPoolT(OrientationDescriptorPoolT&& other) noexcept
    : m_pDevice(other.m_pDevice), m_Pool(std::exchange(other.m_Pool, nullptr)),
      m_FindLocationSet(std::exchange(other.m_FindLocationSet, nullptr)),
      m_FindBestRowSet(std::exchange(other.m_FindBestRowSet, nullptr))
{
}

// The old pool is released before m_pDevice changes, since it must be destroyed by the device that
// made it. Without the self check, assigning an object to itself would destroy its own pool.
OrientationDescriptorPoolT& OrientationDescriptorPoolT::operator=(OrientationDescriptorPoolT&& other) noexcept
{
    if (this != &other)
    {
        release();
        m_pDevice = other.m_pDevice;
        m_Pool = std::exchange(other.m_Pool, nullptr);
        m_FindLocationSet = std::exchange(other.m_FindLocationSet, nullptr);
        m_FindBestRowSet = std::exchange(other.m_FindBestRowSet, nullptr);
    }
    return *this;
}

// There is no second pool to fall back on: when this one is full, the exception goes to the
// caller. A moved-from object has no pool to allocate from.
vk::DescriptorSet OrientationDescriptorPoolT::allocateSet(vk::DescriptorSetLayout layout)
{
    return allocateOneSet(*m_pDevice, m_Pool, layout);
}

// Destroying the pool ends its sets, so their handles are cleared too and cannot be bound
// afterwards. With a null pool this is harmless to repeat.
void OrientationDescriptorPoolT::release() noexcept
{
    if (m_Pool)
    {
        m_pDevice->resetDescriptorPool(m_Pool);
        m_pDevice->destroyDescriptorPool(std::exchange(m_Pool, nullptr));
    }
    m_FindLocationSet = nullptr;
    m_FindBestRowSet = nullptr;
}

} // namespace tgrx_core::vulkan
