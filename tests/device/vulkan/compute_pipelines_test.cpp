/*
 * Exercises the compute pipeline wrappers on a Lavapipe device, from shader file to dispatch and
 * descriptor sets. One test runs a small shader end to end: it fills host buffers, binds them,
 * records a dispatch, waits and reads the results back. Others check which file a pipeline loads
 * and the exact error text when that file is absent or is not SPIR-V. The last two count how
 * descriptor pools grow and are reused, and check that moving a pool record hands over its
 * handles.
 */
#include "device/vulkan/compute_pipelines.hpp"

#include "device/gpu_scanline_layout.hpp"
#include "device/vulkan/shader_paths.hpp"
#include "lavapipe_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

using namespace tgrx_core;
using namespace tgrx_core::vulkan;
using tgrx_core::vulkan::testing::kLavapipeSubgroup;
using tgrx_core::vulkan::testing::LavapipeTest;

namespace
{

using PipelineTest = LavapipeTest;

// The tests' own shader: values[i] = values[i] * factor + variant, and
// strides[i] = the GPU scanline stride of i rows, computed by the header the
// shaders share with the C++ code.
struct ScalePushT
{
    // Copied to the shader as raw bytes, so the order and size of the fields must match the
    // shader's push constant block.
    std::int32_t m_Factor;
    std::int32_t m_Count;
};

TEST_F(PipelineTest, TestShaderRunsInEachVariant)
{
    VulkanQueueT& queue = makeQueue();
    DescriptorPoolSetT pools(device());
    constexpr std::int32_t kCount = 100; // two workgroups of 64
    for (std::uint32_t variant : {0u, 8u})
    {
        ComputePipelineT const pipeline(device(), subgroupSize(), "TestScaleValues", "CSMainTestScaleValues",
                                        variant, storageBufferBindings(2), sizeof(ScalePushT));
        auto const values = hostWords(kCount);
        auto const strides = hostWords(kCount);
        std::vector<std::int32_t> input(kCount);
        // Inputs run from -50 to 49, so negative values are covered as well.
        for (std::int32_t i = 0; i < kCount; ++i)
            input[static_cast<std::size_t>(i)] = i - 50;
        writeWords(*values, input);

        vk::DescriptorSet const set = pools.allocate(pipeline.descriptorSetLayout());
        vk::DescriptorBufferInfo const valuesInfo(values->buffer(), 0, VK_WHOLE_SIZE);
        vk::DescriptorBufferInfo const stridesInfo(strides->buffer(), 0, VK_WHOLE_SIZE);
        // Binding 0 is the buffer scaled in place, binding 1 receives the strides; swapping them
        // would break both checks below.
        device().updateDescriptorSets(
            {vk::WriteDescriptorSet(set, 0, 0, vk::DescriptorType::eStorageBuffer, {}, valuesInfo),
             vk::WriteDescriptorSet(set, 1, 0, vk::DescriptorType::eStorageBuffer, {}, stridesInfo)},
            {});
        ScalePushT const push{3, kCount};
        // The lambda captures push, pipeline and set by reference; all of them live until after
        // waitIdle.
        queue.enqueue(
            [&](vk::CommandBuffer& commandBuffer)
            {
                commandBuffer.pushConstants(pipeline.pipelineLayout(), vk::ShaderStageFlagBits::eCompute, 0,
                                            sizeof(push), &push);
                commandBuffer.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline.pipeline());
                commandBuffer.bindDescriptorSets(vk::PipelineBindPoint::eCompute, pipeline.pipelineLayout(),
                                                 0, set, {});
                commandBuffer.dispatch(2, 1, 1);
            });
        // The wait must come before the read back, and before the pipeline and buffers of this
        // round are destroyed at the end of the loop body.
        queue.flush();
        queue.waitIdle();

        std::vector<std::int32_t> const scaled = readWords(*values, kCount);
        std::vector<std::int32_t> const gpuStrides = readWords(*strides, kCount);
        for (std::int32_t i = 0; i < kCount; ++i)
        {
            // For i = 0 in variant 8 this is -50 * 3 + 8 = -142.
            ASSERT_EQ(scaled[static_cast<std::size_t>(i)], (i - 50) * 3 + static_cast<std::int32_t>(variant));
            ASSERT_EQ(gpuStrides[static_cast<std::size_t>(i)], gpu::scanlineStride(i)) << i << " rows";
        }
    }
}

TEST_F(PipelineTest, CopyScanlinesPipelineComesFromTheFileWithoutSuffix)
{
    EXPECT_TRUE(std::filesystem::is_regular_file(getShaderPath(kCopyScanlinesPipeline.m_Name, 0)));
    PooledComputePipelineT const pipeline(device(), subgroupSize());
    EXPECT_TRUE(pipeline.pipeline().pipeline());
    EXPECT_EQ(pipeline.poolCount(), 0u); // the first dispatch creates the first pool
}

TEST_F(PipelineTest, MissingShaderFileNamesTheFullPath)
{
    // A search pipeline whose file is not there: a device of any subgroup
    // size looks for the variant-32 file.
    PipelineDescT missing = kFindBestRowPipeline;
    // Only the name changes, so the pipeline takes the same path to its file as the real search
    // pipeline.
    missing.m_Name = "CSVulkanNotBuilt";
    // Goes through the whole table instead of using the device's own entry, so sizes this device
    // does not have are covered too. The constructor throws on the file before any pipeline
    // exists.
    for (SubgroupEntryT const subgroup : kSubgroupTable)
    {
        try
        {
            ComputePipelineT const pipeline(device(), subgroup, missing);
            // Without this, a constructor that does not throw would let the test pass.
            ADD_FAILURE() << "built from a missing file";
        }
        catch (std::runtime_error const& e)
        {
            EXPECT_EQ(std::string(e.what()),
                      "Failed to open file: " + (getSpirvDir() / "CSVulkanNotBuilt_32.spv").string());
        }
    }
}

TEST_F(PipelineTest, FileThatIsNotSpirvIsRefused)
{
    std::filesystem::path const path = std::filesystem::temp_directory_path() / "tgrx_not_spirv.spv";
    // "12345" is not a whole number of 32-bit words; "abcdefgh" is two whole words, but the first
    // is not the SPIR-V magic number.
    for (char const* content : {"", "12345", "abcdefgh"})
    {
        // The temporary stream closes at the end of the statement, so the content is on disk
        // before the load; each round truncates the file first.
        std::ofstream(path, std::ios::binary) << content;
        try
        {
            loadShaderModule(device(), path.string());
            ADD_FAILURE() << "loaded \"" << content << "\"";
        }
        catch (std::runtime_error const& e)
        {
            EXPECT_EQ(std::string(e.what()), "Invalid SPIR-V file: " + path.string());
        }
    }
    std::filesystem::remove(path);
}

TEST_F(PipelineTest, DescriptorSetsComeFromPoolsOfAHundred)
{
    PooledComputePipelineT pipeline(device(), subgroupSize());
    // One more than a pool holds, which forces a second pool.
    for (int i = 0; i < 101; ++i)
        pipeline.acquireDescriptorSet();
    EXPECT_EQ(pipeline.poolCount(), 2u);
    EXPECT_EQ(pipeline.setsInUse(), 101u);

    // Recycling keeps the pools and makes their sets available again. The next 200 requests are
    // 101 reused sets and 99 new ones, exactly two full pools, so only the 201st opens a third.
    pipeline.recycleDescriptorSets();
    EXPECT_EQ(pipeline.setsInUse(), 0u);
    for (int i = 0; i < 200; ++i) // the 101 recycled sets, then the second pool fills up
        pipeline.acquireDescriptorSet();
    EXPECT_EQ(pipeline.poolCount(), 2u);
    pipeline.acquireDescriptorSet();
    EXPECT_EQ(pipeline.poolCount(), 3u);
}

TEST_F(PipelineTest, OrientationPoolHoldsTwoSetsAndMovesOut)
{
    // Serves only to lend its descriptor set layout to the pools below.
    PooledComputePipelineT const copy(device(), subgroupSize());
    std::vector<OrientationDescriptorPoolT> pools;
    pools.emplace_back(device());
    OrientationDescriptorPoolT& pool = pools.back();
    // The accessors return references, so the allocated sets are stored in the record itself and
    // travel with it when it moves.
    pool.findLocationSet() = pool.allocateSet(copy.pipeline().descriptorSetLayout());
    pool.findBestRowSet() = pool.allocateSet(copy.pipeline().descriptorSetLayout());
    EXPECT_TRUE(pool.findLocationSet());

    // The source element stays in the vector with null handles, which leaves the moved record as
    // the only owner; otherwise both destructors would destroy the same pool.
    OrientationDescriptorPoolT moved(std::move(pools.back()));
    EXPECT_FALSE(pools.back().pool());
    EXPECT_FALSE(pools.back().findLocationSet());
    EXPECT_FALSE(pools.back().findBestRowSet());
    EXPECT_TRUE(moved.pool());
    EXPECT_TRUE(moved.findBestRowSet());
    pools.emplace_back(device()); // the vector grows: records move, pools stay valid
    pools.emplace_back(device());
}

} // namespace
