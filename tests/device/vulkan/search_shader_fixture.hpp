#pragma once
// Runs the engine's search shaders on lavapipe over host-visible buffers, so
// that a test can compare what they write with the CUDA kernels' emulation,
// the reference of the GPU search.

#include "device/vulkan/compute_pipelines.hpp"
#include "lavapipe_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tgrx_core::vulkan::testing
{

// The bits of a float: costs must agree to the bit, and +infinity with it.
inline std::uint32_t floatBits(float value)
{
    return std::bit_cast<std::uint32_t>(value);
}

// Workgroups that cover the candidates, perWorkgroup each.
inline std::uint32_t workgroupsFor(int candidates, int perWorkgroup)
{
    return static_cast<std::uint32_t>((candidates + perWorkgroup - 1) / perWorkgroup);
}

class SearchShaderTest : public LavapipeTest
{
protected:
    void SetUp() override
    {
        LavapipeTest::SetUp();
        makeQueue();
        m_Pools = std::make_unique<DescriptorPoolSetT>(device());
    }
    void TearDown() override
    {
        m_Queue.reset();
        m_Pipelines.clear();
        m_Pools.reset();
        LavapipeTest::TearDown();
    }

    // A host-visible buffer holding the values (at least one word: a Vulkan
    // buffer is never empty).
    template <typename WordT> std::unique_ptr<VkAllocationT> upload(std::vector<WordT> const& values)
    {
        static_assert(sizeof(WordT) % 4 == 0);
        std::size_t const bytes = values.size() * sizeof(WordT);
        auto buffer = hostWords(std::max<std::size_t>(bytes / 4, 1));
        if (bytes != 0)
        {
            MappedMemoryT const mapped(buffer.get());
            std::memcpy(mapped.data(), values.data(), bytes);
        }
        return buffer;
    }

    template <typename WordT>
    static std::vector<WordT> download(VkAllocationT const& buffer, std::size_t count)
    {
        std::vector<WordT> values(count);
        MappedMemoryT const mapped(&buffer);
        std::memcpy(values.data(), mapped.data(), count * sizeof(WordT));
        return values;
    }

    // The pipeline of the description, built on first use, for lavapipe's
    // subgroups with the engine's shader variant.
    ComputePipelineT const& pipeline(PipelineDescT const& desc)
    {
        std::unique_ptr<ComputePipelineT>& slot = m_Pipelines[desc.m_Name];
        if (!slot)
            slot = std::make_unique<ComputePipelineT>(device(), kLavapipeSubgroup, desc);
        return *slot;
    }

    // One dispatch of the pipeline over the buffers (binding i = buffer i,
    // whole), submitted and waited for.
    template <typename PushT>
    void dispatch(PipelineDescT const& desc, std::vector<VkAllocationT const*> const& buffers,
                  PushT const& push, std::uint32_t workgroups)
    {
        ASSERT_EQ(buffers.size(), desc.m_Bindings);
        ASSERT_EQ(sizeof(PushT), desc.m_PushConstantBytes);
        ComputePipelineT const& compute = pipeline(desc);
        vk::DescriptorSet const set = m_Pools->allocate(compute.descriptorSetLayout());
        std::vector<vk::DescriptorBufferInfo> infos;
        for (VkAllocationT const* buffer : buffers)
            infos.emplace_back(buffer->buffer(), 0, VK_WHOLE_SIZE);
        std::vector<vk::WriteDescriptorSet> writes;
        for (std::uint32_t binding = 0; binding < infos.size(); ++binding)
            writes.emplace_back(set, binding, 0, vk::DescriptorType::eStorageBuffer, nullptr, infos[binding]);
        device().updateDescriptorSets(writes, {});
        m_Queue->enqueue(
            [&](vk::CommandBuffer& commandBuffer)
            {
                commandBuffer.pushConstants(compute.pipelineLayout(), vk::ShaderStageFlagBits::eCompute, 0,
                                            sizeof(push), &push);
                commandBuffer.bindPipeline(vk::PipelineBindPoint::eCompute, compute.pipeline());
                commandBuffer.bindDescriptorSets(vk::PipelineBindPoint::eCompute, compute.pipelineLayout(), 0,
                                                 set, {});
                commandBuffer.dispatch(workgroups, 1, 1);
            });
        m_Queue->flush();
        m_Queue->waitIdle();
    }

private:
    std::unique_ptr<DescriptorPoolSetT> m_Pools;
    std::map<std::string, std::unique_ptr<ComputePipelineT>> m_Pipelines;
};

} // namespace tgrx_core::vulkan::testing
