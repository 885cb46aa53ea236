#pragma once
// Compute pipelines of the Vulkan packing device, built from SPIR-V files next
// to the executable, and the descriptor sets their dispatches bind. Every
// binding is a storage buffer of set 0; every pipeline requires the device's
// subgroup size. Everything runs on the packer thread that owns the device.

#include "device/vulkan/shader_interface.hpp"
#include "device/vulkan/subgroup_table.hpp"

#include <vulkan/vulkan.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tgrx_core::vulkan
{

// What a pipeline is built from. A pipeline that uses the shader variant
// loads <name>_<variant>.spv with the device's variant, else <name>.spv.
struct PipelineDescT
{
    char const* m_Name;
    char const* m_EntryPoint;
    bool m_UsesShaderVariant;
    std::uint32_t m_Bindings;
    std::uint32_t m_PushConstantBytes;
};

// The engine's pipelines. The grouped FindBestRow takes other bindings and
// push constants than the plain one, so it is a program of its own (same
// entry point name, its own file).
inline constexpr PipelineDescT kCopyScanlinesPipeline{"CSVulkanCopyScanlines", "CSMainVulkanCopyScanlines",
                                                      false, 2, 24};
inline constexpr PipelineDescT kFindLocationPipeline{"CSVulkanFindLocation", "CSMainVulkanFindLocation", true,
                                                     4, 32};
inline constexpr PipelineDescT kFindBestRowPipeline{"CSVulkanFindBestRow", "CSMainVulkanFindBestRow", true, 3,
                                                    44};
inline constexpr PipelineDescT kFindLocationGroupsPipeline{"CSVulkanFindLocationGroups",
                                                           "CSMainVulkanFindLocationGroups", true, 9, 116};
inline constexpr PipelineDescT kFindBestRowGroupsPipeline{"CSVulkanFindBestRowGroups",
                                                          "CSMainVulkanFindBestRow", true, 3, 12};

static_assert(sizeof(CopyScanlinesPushT) == kCopyScanlinesPipeline.m_PushConstantBytes);
static_assert(sizeof(FindLocationPushT) == kFindLocationPipeline.m_PushConstantBytes);
static_assert(sizeof(FindBestRowPushT) == kFindBestRowPipeline.m_PushConstantBytes);
static_assert(sizeof(FindLocationGroupsPushT) == kFindLocationGroupsPipeline.m_PushConstantBytes);
static_assert(sizeof(FindBestRowGroupsPushT) == kFindBestRowGroupsPipeline.m_PushConstantBytes);

// Bindings 0 .. count - 1, each one storage buffer of the compute stage.
std::vector<vk::DescriptorSetLayoutBinding> storageBufferBindings(std::uint32_t count);

// A shader module holding the file's bytes. std::runtime_error "Failed to
// open file: <path>" when the file cannot be opened, "Invalid SPIR-V file:
// <path>" when it does not hold SPIR-V words; the Vulkan error of
// "vk::Device::createShaderModule".
vk::ShaderModule loadShaderModule(vk::Device const& device, std::string const& path);

class ComputePipelineT
{
public:
    // Builds the pipeline from vulkan/spirv/<name>[_<variant>].spv with the
    // entry point; the handles made before a failure are released again.
    ComputePipelineT(vk::Device const& device, std::uint32_t requiredSubgroupSize, char const* name,
                     char const* entryPoint, std::uint32_t variant,
                     std::vector<vk::DescriptorSetLayoutBinding> const& bindings,
                     std::uint32_t pushConstantBytes);
    // From a description, for a device of this subgroup size and variant.
    ComputePipelineT(vk::Device const& device, SubgroupEntryT subgroup, PipelineDescT const& desc);
    ~ComputePipelineT();
    ComputePipelineT(ComputePipelineT const&) = delete;
    ComputePipelineT& operator=(ComputePipelineT const&) = delete;

    vk::DescriptorSetLayout descriptorSetLayout() const { return m_DescriptorSetLayout; }
    vk::PipelineLayout pipelineLayout() const { return m_PipelineLayout; }
    vk::Pipeline pipeline() const { return m_Pipeline; }

private:
    void destroy() noexcept;

    vk::Device const* m_pDevice;
    vk::ShaderModule m_ShaderModule;
    vk::DescriptorSetLayout m_DescriptorSetLayout;
    vk::PipelineLayout m_PipelineLayout;
    vk::PipelineCache m_PipelineCache;
    vk::Pipeline m_Pipeline;
};

// Descriptor pools of one kind, added as the newest runs out. Sets are never
// freed back: their owner recycles them.
class DescriptorPoolSetT
{
public:
    static constexpr std::uint32_t kMaxSets = 100;
    static constexpr std::uint32_t kDescriptorCount = 200;

    explicit DescriptorPoolSetT(vk::Device const& device, std::uint32_t maxSets = kMaxSets,
                                std::uint32_t descriptorCount = kDescriptorCount);
    // Resets and destroys every pool.
    ~DescriptorPoolSetT();
    DescriptorPoolSetT(DescriptorPoolSetT const&) = delete;
    DescriptorPoolSetT& operator=(DescriptorPoolSetT const&) = delete;

    // A new set from the newest pool; a pool is added when it holds maxSets
    // sets or the driver reports it exhausted. std::runtime_error "Pool
    // memory too low" when even a fresh pool cannot give one.
    vk::DescriptorSet allocate(vk::DescriptorSetLayout layout);

    std::size_t poolCount() const { return m_Pools.size(); }

private:
    void addPool();

    vk::Device const* m_pDevice;
    std::uint32_t m_MaxSets;
    std::uint32_t m_DescriptorCount;
    std::vector<vk::DescriptorPool> m_Pools;
    // Sets handed out by the newest pool.
    std::uint32_t m_SetsInNewestPool = 0;
};

// A buffer as one storage binding: bound at offset 0 with this range.
struct StorageBindingT
{
    vk::Buffer m_Buffer;
    vk::DeviceSize m_Range = 0;
};

// The CopyScanlines pipeline with the descriptor sets its dispatches use.
// A set handed out stays in use until recycleDescriptorSets, which may only
// be called while the queue is idle.
class PooledComputePipelineT
{
public:
    PooledComputePipelineT(vk::Device const& device, std::uint32_t requiredSubgroupSize);

    vk::DescriptorSet acquireDescriptorSet();
    // Every set handed out becomes available again.
    void recycleDescriptorSets();
    // Records the scatter: binding 0 = source, 1 = destination.
    void dispatch(std::uint32_t workgroups, vk::CommandBuffer& commandBuffer,
                  StorageBindingT const& destination, StorageBindingT const& source,
                  CopyScanlinesPushT const& push);

    ComputePipelineT const& pipeline() const { return m_Pipeline; }
    std::size_t poolCount() const { return m_Pools.poolCount(); }
    std::size_t setsInUse() const { return m_UsedSets.size(); }

private:
    vk::Device const* m_pDevice;
    ComputePipelineT m_Pipeline;
    std::vector<vk::DescriptorSet> m_FreeSets;
    std::vector<vk::DescriptorSet> m_UsedSets;
    DescriptorPoolSetT m_Pools;
};

// The descriptor pool of one orientation slot: room for the two search sets
// (FindLocation and FindBestRow, or their grouped forms) of the orientation,
// allocated when first needed.
class OrientationDescriptorPoolT
{
public:
    static constexpr std::uint32_t kMaxSets = 2;
    // Storage descriptors of the two sets of the search without groups...
    static constexpr std::uint32_t kDescriptorCount = 8;
    // ... and of the grouped search, whose sets bind 9 + 3 buffers.
    static constexpr std::uint32_t kGroupedDescriptorCount =
        kFindLocationGroupsPipeline.m_Bindings + kFindBestRowGroupsPipeline.m_Bindings;

    explicit OrientationDescriptorPoolT(vk::Device const& device,
                                        std::uint32_t descriptorCount = kDescriptorCount);
    // Resets and destroys the pool (the sets go with it).
    ~OrientationDescriptorPoolT();
    // Leaves the source without pool and sets.
    OrientationDescriptorPoolT(OrientationDescriptorPoolT&& other) noexcept;
    OrientationDescriptorPoolT& operator=(OrientationDescriptorPoolT&& other) noexcept;

    // A set of the layout from this pool ("vk::Device::allocateDescriptorSets").
    vk::DescriptorSet allocateSet(vk::DescriptorSetLayout layout);

    vk::DescriptorPool pool() const { return m_Pool; }
    vk::DescriptorSet& findLocationSet() { return m_FindLocationSet; }
    vk::DescriptorSet& findBestRowSet() { return m_FindBestRowSet; }

private:
    void release() noexcept;

    vk::Device const* m_pDevice;
    vk::DescriptorPool m_Pool;
    vk::DescriptorSet m_FindLocationSet;
    vk::DescriptorSet m_FindBestRowSet;
};

static_assert(OrientationDescriptorPoolT::kDescriptorCount >=
              kFindLocationPipeline.m_Bindings + kFindBestRowPipeline.m_Bindings);

} // namespace tgrx_core::vulkan
