// The Vulkan packing device on lavapipe: its construction for each stage
// mode, its GPU copies of boxes, islands and group arrays, its searches
// against the CPU device, and whole pack tasks packed on it.

#include "device/gpu_device_fixtures.hpp"
#include "device/grouped_layout_fixtures.hpp"
#include "device/scripted_group_edges.hpp"
#include "device/vulkan/lavapipe_gpu.hpp"
#include "placement/generated_islands.hpp"

#include "device/cpu_device.hpp"
#include "device/vulkan/search_layout.hpp"
#include "device/vulkan/shader_paths.hpp"
#include "device/vulkan/vulkan_device.hpp"
#include "foundation/errors.hpp"
#include "island/orientation.hpp"
#include "pack/stage_params.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace gpu_device_fixtures;
using namespace grouped_layout_fixtures;
using namespace tgrx_core::vulkan;
using namespace tgrx_core::vulkan::testing;
using group_edge_fixtures::ScriptedEdgesT;

namespace
{

constexpr double kInf = std::numeric_limits<double>::infinity();
using DispatchT = VulkanDeviceT::DispatchT;
using KindT = VulkanDeviceT::DispatchKindT;

// A runner of a one-island stage on lavapipe.
class VulkanRigT : public DeviceRigT
{
public:
    explicit VulkanRigT(StageOptionsT const& options = {}, VulkanGpuT const& gpu = lavapipeGpu())
        : DeviceRigT(
              [gpu](DeviceListT& list)
              {
                  list.clear();
                  list.push_back(std::make_unique<LavapipeDeviceDescT>(gpu));
              },
              options)
    {
    }

    VulkanDeviceT& device() { return dynamic_cast<VulkanDeviceT&>(runner().getDevice()); }

    // An island entry with the given orientations, laid out and uploaded
    // alone: the island data of entries made before is gone.
    std::unique_ptr<BucketIslandT> entry(OrientationContainerT const& orientations)
    {
        device().beginIslands();
        std::unique_ptr<BucketIslandT> island = DeviceRigT::entry(orientations);
        BucketIslandT const* const entries[] = {island.get()};
        device().uploadIslandData(entries);
        return island;
    }
};

// The first `words` words of a device buffer, copied to the host through
// the device's queue once everything recorded before has run.
std::vector<std::int32_t> readBack(VulkanDeviceT& device, vk::Buffer buffer, std::size_t words)
{
    std::vector<std::int32_t> values(words);
    if (words == 0)
        return values;
    std::unique_ptr<VkAllocationT> host = device.memoryManager().allocator().createHostBuffer(words * 4);
    vk::Buffer const target = host->buffer();
    device.queue().enqueue(
        [&](vk::CommandBuffer& commandBuffer)
        {
            vk::MemoryBarrier const written(vk::AccessFlagBits::eShaderWrite |
                                                vk::AccessFlagBits::eTransferWrite,
                                            vk::AccessFlagBits::eTransferRead);
            commandBuffer.pipelineBarrier(vk::PipelineStageFlagBits::eComputeShader |
                                              vk::PipelineStageFlagBits::eTransfer,
                                          vk::PipelineStageFlagBits::eTransfer, {}, written, {}, {});
            commandBuffer.copyBuffer(buffer, target, vk::BufferCopy(0, 0, words * 4));
        });
    device.release();
    MappedMemoryT const mapped(host.get());
    std::memcpy(values.data(), mapped.data(), words * 4);
    return values;
}

// Every row of the array reads the same from the pair's device buffer
// (count and entries); its further rows read as empty.
void expectMirrors(VulkanDeviceT& device, ScanlinesPairT const& pair, ScanlineArrayT const& array,
                   char const* what)
{
    DeviceScanlinesBufferT const& buffer = pair.m_Main.deviceBuffer();
    ASSERT_GE(buffer.rows(), array.rowCount()) << what;
    std::vector<std::int32_t> const cells =
        readBack(device, buffer.allocation()->buffer(), static_cast<std::size_t>(buffer.size()));
    RunListT const none;
    for (int r = 0; r < buffer.rows(); ++r)
    {
        RunListT const& runs = r < array.rowCount() ? array.row(std::size_t(r)).m_Runs : none;
        ASSERT_EQ(cells[std::size_t(r)], int(runs.size())) << what << " row " << r;
        for (std::size_t k = 0; k < runs.size(); ++k)
        {
            ASSERT_EQ(cells[std::size_t(gpu::scanlineIndex(int(k) + 1, r, buffer.stride()))], int(runs[k]))
                << what << " row " << r << " entry " << k;
        }
    }
}

std::vector<DispatchT> dispatchesOf(VulkanDeviceT const& device, KindT kind)
{
    std::vector<DispatchT> found;
    for (DispatchT const& dispatch : device.lastSearchDispatches())
    {
        if (dispatch.m_Kind == kind)
            found.push_back(dispatch);
    }
    return found;
}

// The device's construction with a subgroup table of the test's choosing;
// what it throws, or "" when it succeeds.
std::string constructionError(SubgroupTableT subgroups, bool grouped)
{
    auto params = std::make_shared<StageParamsT>();
    params->setGroupsTogether(grouped);
    island_fixtures::HostIslandsT host;
    RunnerRigT rig(
        [&](DeviceListT& list)
        {
            list.clear();
            list.push_back(std::make_unique<LavapipeDeviceDescT>(lavapipeGpu(subgroups)));
        });
    PackTaskT& task = rig.task(
        {stageOf({IslandSetT::create({host.island({rect(0, 0, 0.1f, 0.1f)})})}, {BoxT(0, 0, 1, 1)}, params)});
    try
    {
        rig.runner(RunnerRigT::stage(task));
    }
    catch (std::exception const& e)
    {
        return e.what();
    }
    return "";
}

} // namespace

// ---- construction -----------------------------------------------------------------

// A device takes lavapipe's compute queue family and its subgroup entry
// (8 wide, the engine's shader variant 32, 8 rows per workgroup), and holds
// exactly the members of its stage's mode at their starting sizes.
TEST(VulkanDevice, BuiltForItsStageMode)
{
    for (bool grouped : {false, true})
    {
        VulkanRigT rig({.m_Grouped = grouped});
        VulkanDeviceT& device = rig.device();
        EXPECT_EQ(device.runner(), &rig.runner());
        EXPECT_EQ(device.logicalDevice().queueFamilyIndex,
                  chooseComputeQueueFamily(device.logicalDevice().physicalDevice.getQueueFamilyProperties()));
        EXPECT_EQ(device.subgroupSize(), 8u);
        EXPECT_EQ(device.shaderVariant(), 32u);
        EXPECT_EQ(device.rowsPerWorkgroup(), 8u);
        EXPECT_EQ(device.islandDataWords(), 0u);
        EXPECT_GE(device.minStorageBufferOffsetAlignment(), 1u);
        EXPECT_EQ(device.groupsTogether(), grouped);
        for (DeviceHookT hook : {DEVICE_HOOK_BEGIN_ISLANDS, DEVICE_HOOK_RELEASE, DEVICE_HOOK_SCANLINES_RESET,
                                 DEVICE_HOOK_TARGET_SCANLINES_UPDATED, DEVICE_HOOK_BOX_FINISHED})
            EXPECT_TRUE(device.overrides(hook));
        EXPECT_NE(dynamic_cast<VulkanDeviceIslandDataT*>(device.createIslandData().get()), nullptr);

        EXPECT_EQ(device.findLocationPipeline() != nullptr, !grouped);
        EXPECT_EQ(device.findBestRowPipeline() != nullptr, !grouped);
        EXPECT_EQ(device.findLocationGroupsPipeline() != nullptr, grouped);
        EXPECT_EQ(device.findBestRowGroupsPipeline() != nullptr, grouped);
        if (grouped)
        {
            EXPECT_EQ(device.locationBuffer(), nullptr);
            EXPECT_EQ(device.bestRowReadback(), nullptr);
            for (ScanlinesPairT const* pair :
                 {device.groupScanlines(), device.swappedGroupScanlines(), device.frozenScanlines()})
            {
                ASSERT_NE(pair, nullptr);
                EXPECT_EQ(pair->m_Main.host().dims(), VulkanDeviceT::kMainDims);
                EXPECT_EQ(pair->m_Main.deviceBuffer().dims(), VulkanDeviceT::kMainDims);
                EXPECT_EQ(pair->m_Staging.host().dims(), VulkanDeviceT::kStagingDims);
            }
        }
        else
        {
            EXPECT_EQ(device.groupScanlines(), nullptr);
            EXPECT_EQ(device.frozenScanlines(), nullptr);
            ASSERT_NE(device.locationBuffer(), nullptr);
            EXPECT_EQ(device.locationBuffer()->capacity(), 1024u);
            EXPECT_EQ(device.costBuffer()->capacity(), 1024u);
            EXPECT_EQ(device.bestRowBuffer()->capacity(), 50u);
            EXPECT_EQ(device.bestRowReadback()->capacity(), 50u);
        }
    }
}

// A subgroup size outside the table ends the construction; so does a shader
// file that is not there (a variant without files), named with its full
// path: the first pipeline of the stage's mode.
TEST(VulkanDevice, ConstructionFailures)
{
    SubgroupEntryT const only32[] = {{32, 32}};
    EXPECT_EQ(constructionError(only32, false), "Vulkan: unsupported subgroup size");
    SubgroupEntryT const variant16[] = {{8, 16}};
    EXPECT_EQ(constructionError(variant16, false),
              "Failed to open file: " + getShaderPath("CSVulkanFindLocation", 16));
    EXPECT_EQ(constructionError(variant16, true),
              "Failed to open file: " + getShaderPath("CSVulkanFindLocationGroups", 16));
    EXPECT_NE(getShaderPath("CSVulkanFindLocation", 16).find("/vulkan/spirv/CSVulkanFindLocation_16.spv"),
              std::string::npos);
    EXPECT_EQ(constructionError(kTestSubgroupTable, false), "");
}

// Without host-coherent memory the search's readback lives in host-visible,
// cached memory, and searches still read it right.
TEST(VulkanDevice, ReadbackWithoutCoherentMemory)
{
    VulkanGpuT gpu = lavapipeGpu();
    vk::PhysicalDeviceMemoryProperties properties = gpu.m_PhysicalDevice.getMemoryProperties();
    for (std::uint32_t i = 0; i < properties.memoryTypeCount; ++i)
        properties.memoryTypes[i].propertyFlags &= ~vk::MemoryPropertyFlagBits::eHostCoherent;
    gpu.m_MemoryProperties = properties;
    VulkanRigT rig({}, gpu);
    VulkanDeviceT& device = rig.device();
    EXPECT_FALSE(device.bestRowReadback()->allocation()->coherent());
    auto box = rig.box({row({0, 3000})}, 1.0, 1.0);
    IslandHandleT const island = rig.host().island({rect(0, 0, 0.02f, 0.002f)});
    OrientationContainerT const one = containerOf({&rig.shape(island)});
    auto entry = rig.entry(one);
    LocationSearchResultT const result = device.findLocation(*box, *entry);
    EXPECT_EQ(result.m_pOrientation, &one[0]);
    EXPECT_EQ(result.m_X, 3000);
    EXPECT_EQ(result.m_Y, 0);
}

// The engine names its GPU by its position in the instance's list; a
// position past the list is refused with an error naming it.
TEST(VulkanDevice, PhysicalDeviceIndexPastTheList)
{
    vk::Instance const instance = sharedTestInstance().get();
    std::vector<vk::PhysicalDevice> const devices = instance.enumeratePhysicalDevices();
    auto const lavapipe = std::int32_t(
        std::find(devices.begin(), devices.end(), sharedTestInstance().lavapipe()) - devices.begin());
    for (std::int32_t index : {std::int32_t(devices.size()), 1000, -1})
    {
        LogicalDeviceT logicalDevice;
        try
        {
            createLogicalDevice(logicalDevice, instance, index);
            ADD_FAILURE() << "a device past the list was accepted";
        }
        catch (std::runtime_error const& e)
        {
            EXPECT_EQ(std::string(e.what()), "Vulkan: no physical device at index " + std::to_string(index));
        }
        EXPECT_FALSE(logicalDevice.device);
    }
    LogicalDeviceT logicalDevice;
    createLogicalDevice(logicalDevice, instance, lavapipe);
    EXPECT_EQ(logicalDevice.physicalDevice, sharedTestInstance().lavapipe());
    EXPECT_TRUE(logicalDevice.device);
}

// Each stage runner of a packer thread builds its own device on the GPU:
// two runners hold two logical devices, and each searches its own boxes.
TEST(VulkanDevice, TwoRunnersOnOnePackerThread)
{
    island_fixtures::HostIslandsT host;
    RunnerRigT rig(lavapipeOnly);
    PackTaskT& task = rig.task(
        {stageOf({IslandSetT::create({host.island({rect(0, 0, 0.1f, 0.1f)})})}, {BoxT(0, 0, 1, 1)}),
         stageOf({IslandSetT::create({host.island({rect(0, 0, 0.1f, 0.1f)})})}, {BoxT(0, 0, 1, 1)})});
    auto first = rig.runner(RunnerRigT::stage(task, 0));
    auto second = rig.runner(RunnerRigT::stage(task, 1));
    auto& a = dynamic_cast<VulkanDeviceT&>(first->getDevice());
    auto& b = dynamic_cast<VulkanDeviceT&>(second->getDevice());
    EXPECT_NE(&a, &b);
    EXPECT_NE(a.device(), b.device());
    EXPECT_EQ(a.logicalDevice().physicalDevice, b.logicalDevice().physicalDevice);

    IslandHandleT const island = host.island({rect(0, 0, 0.02f, 0.02f)});
    OrientationT const& shape = island->getShape(ShapeBaseKeyT{0.0, 1.0, 1.0, first->getRowHeight()});
    OrientationContainerT const one = containerOf({&shape});
    for (StageRunnerT* runner : {first.get(), second.get()})
    {
        std::int32_t const blocked = runner == first.get() ? 1000 : 5000;
        BucketScanlinesT box(*runner, BoxT(0, 0, 1, 1));
        box.m_Scanlines =
            ScanlineArrayT::fromRows(box.m_FrameBox.m_Min, runner->getRowHeight(),
                                     std::vector<ScanlineRowT>(20, row({0, std::uint32_t(blocked)})));
        box.setExtents({1.0, 1.0});
        runner->getDevice().boxPrepared(box);
        BucketIslandT entry(*runner, host.island({rect(0, 0, 0.1f, 0.1f)}));
        runner->getDevice().beginIslands();
        entry.setOrientations(borrowed(one));
        BucketIslandT const* const entries[] = {&entry};
        dynamic_cast<VulkanDeviceT&>(runner->getDevice()).uploadIslandData(entries);
        LocationSearchResultT const result = runner->getDevice().findLocation(box, entry);
        EXPECT_EQ(result.m_X, blocked);
        EXPECT_EQ(result.m_Y, 0);
    }
}

// ---- layout of the search buffers ----------------------------------------------------------

// Slices of 96, 320 and 896 words at an alignment of 256 bytes take 128,
// 320 and 896 words (1344 in all); an alignment that cannot be met in whole
// words is refused.
TEST(VulkanSearchLayout, SlicesAndStridesFollowTheAlignment)
{
    EXPECT_EQ(sliceSpan(96, 256), 128u);
    EXPECT_EQ(sliceSpan(320, 256), 320u);
    EXPECT_EQ(sliceSpan(896, 256), 896u);
    EXPECT_EQ(sliceSpan(96, 256) + sliceSpan(320, 256) + sliceSpan(896, 256), 1344u);
    EXPECT_EQ(sliceSpan(96, 4), 96u);
    EXPECT_EQ(sliceSpan(0, 16), 4u);
    EXPECT_THROW(alignedElements(4, 4, 6), std::runtime_error);
    EXPECT_EQ(alignedElements(16, 16, 48), 3u);

    struct CaseT
    {
        RowRangeT m_Rows;
        std::uint64_t m_Alignment;
        SearchLayoutT m_Layout; // R, W, C, G, S
    } const cases[] = {
        {{0, 100, 1}, 16, {101, 128, 1, 13, 1}}, {{0, 100, 1}, 256, {101, 128, 1, 13, 16}},
        {{0, 102, 3}, 16, {35, 64, 1, 5, 1}},    {{0, 1000, 1}, 64, {1001, 1024, 2, 126, 4}},
        {{0, 599, 1}, 16, {600, 608, 2, 75, 2}},
    };
    for (CaseT const& c : cases)
    {
        SearchLayoutT const layout = searchLayout(c.m_Rows, 8, c.m_Alignment);
        EXPECT_EQ(layout.m_Candidates, c.m_Layout.m_Candidates) << c.m_Rows.m_Last;
        EXPECT_EQ(layout.m_RowWords, c.m_Layout.m_RowWords) << c.m_Rows.m_Last;
        EXPECT_EQ(layout.m_Blocks, c.m_Layout.m_Blocks) << c.m_Rows.m_Last;
        EXPECT_EQ(layout.m_Workgroups, c.m_Layout.m_Workgroups) << c.m_Rows.m_Last;
        EXPECT_EQ(layout.m_RecordStride, c.m_Layout.m_RecordStride) << c.m_Rows.m_Last;
    }
    EXPECT_EQ(candidateRows({5, 4, 1}), 0u);
}

// ---- island data ------------------------------------------------------------------------

// Every orientation's scanlines lie in the island data in the GPU layout, at
// aligned offsets one after another; beginIslands starts again at word 0,
// and a smaller second preparation keeps the larger buffers.
TEST(VulkanDevice, IslandDataHoldsEveryOrientation)
{
    VulkanRigT rig;
    VulkanDeviceT& device = rig.device();
    IslandHandleT const l = rig.host().island(lShape(0, 0, 0.05f));
    IslandHandleT const ring = rig.host().island(ringShape(0, 0, 0.04f));
    OrientationContainerT const two = containerOf({&rig.shape(l), &rig.shape(ring)});
    OrientationContainerT const one = containerOf({&rig.shape(ring)});
    device.beginIslands();
    auto first = rig.DeviceRigT::entry(two);
    auto second = rig.DeviceRigT::entry(one);
    auto const& data = dynamic_cast<VulkanDeviceIslandDataT const&>(*first->m_pDeviceData);
    ASSERT_EQ(data.orientations().size(), 2u);

    std::uint64_t const alignment = device.minStorageBufferOffsetAlignment();
    std::uint64_t expectedOffset = 0;
    std::vector<OrientationSliceT> slices = data.orientations();
    slices.push_back(dynamic_cast<VulkanDeviceIslandDataT const&>(*second->m_pDeviceData).orientations()[0]);
    for (OrientationSliceT const& slice : slices)
    {
        ScanlineArrayT const& scanlines = slice.m_pOrientation->getScanlines();
        EXPECT_EQ(slice.m_pDevice, &device);
        EXPECT_EQ(slice.m_WordOffset, expectedOffset);
        EXPECT_EQ(slice.m_WordOffset * 4 % alignment, 0u);
        EXPECT_EQ(slice.m_Rows, std::uint32_t(scanlines.rowCount()));
        EXPECT_EQ(slice.m_Columns, scanlines.maxRunCount() + 1);
        EXPECT_EQ(slice.m_Stride, std::uint32_t(gpu::scanlineStride(scanlines.rowCount())));
        EXPECT_EQ(slice.m_Words, slice.m_Columns * slice.m_Stride);
        expectedOffset += sliceSpan(slice.m_Words, alignment);
    }
    EXPECT_EQ(device.islandDataWords(), expectedOffset);

    BucketIslandT const* const entries[] = {first.get(), second.get()};
    device.uploadIslandData(entries);
    std::vector<std::int32_t> const words =
        readBack(device, device.islandDataBuffer().buffer(), device.islandDataBuffer().size());
    ASSERT_EQ(words.size(), device.islandDataWords());
    for (OrientationSliceT const& slice : slices)
    {
        ScanlineArrayT const& scanlines = slice.m_pOrientation->getScanlines();
        for (std::int32_t r = 0; r < scanlines.rowCount(); ++r)
        {
            RunListT const& runs = scanlines.row(std::size_t(r)).m_Runs;
            ASSERT_EQ(words[slice.m_WordOffset + std::size_t(r)], int(runs.size()));
            for (std::size_t k = 0; k < runs.size(); ++k)
            {
                ASSERT_EQ(words[slice.m_WordOffset +
                                std::size_t(gpu::scanlineIndex(int(k) + 1, r, int(slice.m_Stride)))],
                          int(runs[k]));
            }
        }
    }

    std::size_t const capacity = device.islandDataBuffer().capacity();
    device.beginIslands();
    EXPECT_EQ(device.islandDataWords(), 0u);
    first->setOrientations(borrowed(one));
    EXPECT_EQ(data.orientations().size(), 1u);
    EXPECT_EQ(data.orientations()[0].m_WordOffset, 0u);
    BucketIslandT const* const again[] = {first.get()};
    device.uploadIslandData(again);
    EXPECT_EQ(device.islandDataBuffer().capacity(), capacity);
    EXPECT_EQ(device.islandDataBuffer().size(), device.islandDataWords());
    EXPECT_LT(device.islandDataWords(), words.size());
}

// Re-preparing the islands rewrites the staging buffer and may replace both
// buffers: the copy of the last preparation has completed first.
TEST(VulkanDevice, IslandsPreparedWaitsForTheLastCopy)
{
    VulkanRigT rig;
    VulkanDeviceT& device = rig.device();
    IslandHandleT const l = rig.host().island(lShape(0, 0, 0.05f));
    OrientationContainerT const one = containerOf({&rig.shape(l)});
    auto entry = rig.entry(one);
    std::uint64_t const firstCopy = device.queue().lastJobValue();
    std::vector<IslandHandleT> islands;
    std::vector<OrientationT const*> many;
    for (int i = 0; i < 40; ++i)
    {
        islands.push_back(rig.host().island(ringShape(0, 0, 0.02f + 0.002f * float(i))));
        many.push_back(&rig.shape(islands.back()));
    }
    OrientationContainerT const forty = containerOf(many);
    device.beginIslands();
    entry->setOrientations(borrowed(forty));
    BucketIslandT const* const entries[] = {entry.get()};
    device.uploadIslandData(entries);
    EXPECT_GE(device.queue().semaphoreValue(), firstCopy);
    EXPECT_EQ(device.islandDataBuffer().size(), device.islandDataWords());
    device.release();
    EXPECT_EQ(device.queue().semaphoreValue(), device.queue().lastJobValue());
}

// ---- box and group copies -----------------------------------------------------------------

// Placed islands reach the box's GPU copy band by band, also when the box
// grows past the starting rows and columns of its buffers (the whole buffer
// goes up then); a new preparation replaces it, an empty box reads as empty.
TEST(VulkanDevice, BoxCopyFollowsPlacedIslands)
{
    VulkanRigT rig;
    VulkanDeviceT& device = rig.device();
    auto box = rig.box({row({10, 20}), row({}), row({0, 5, 5, 5})}, 1.0, 1.0);
    VulkanBoxDataT const* record = device.boxData(*box);
    ASSERT_NE(record, nullptr);
    EXPECT_FALSE(record->m_OccupiedSwapped.has_value());
    expectMirrors(device, record->m_Occupied, box->m_Scanlines, "prepared");

    std::mt19937 random(5);
    std::vector<IslandHandleT> islands;
    std::vector<std::unique_ptr<BucketIslandT>> entries;
    std::vector<OrientationContainerT> containers;
    containers.reserve(80);
    for (int i = 0; i < 80; ++i)
    {
        // A comb along row 40: more runs in a row than the buffer's
        // starting columns; then islands high above its starting rows.
        float const x = i < 40 ? 0.02f * float(i) : std::uniform_real_distribution<float>(0.0f, 0.8f)(random);
        std::int32_t const y = i < 40 ? 40 : std::uniform_int_distribution<std::int32_t>(0, 800)(random);
        islands.push_back(rig.host().island({rect(0, 0, 0.005f, 0.02f)}));
        containers.push_back(containerOf({&rig.shape(islands.back())}));
        entries.push_back(rig.entry(containers.back()));
        LocationSearchResultT at;
        at.m_pOrientation = &containers.back()[0];
        at.m_RowHeight = rig.rowHeight();
        at.m_X = static_cast<std::int32_t>(x * ScanlineArrayT::kUnitsPerUv);
        at.m_Y = y;
        box->placeIsland(*entries.back(), at);
        device.islandPlaced(*box, *entries.back(), at);
        if (i % 8 == 7 || i == 40)
            expectMirrors(device, record->m_Occupied, box->m_Scanlines, "placed");
        if (::testing::Test::HasFatalFailure())
            FAIL() << "island " << i;
    }
    expectMirrors(device, record->m_Occupied, box->m_Scanlines, "placed");
    EXPECT_GT(record->m_Occupied.m_Main.host().columns(), VulkanDeviceT::kMainDims.m_Columns);
    EXPECT_GT(record->m_Occupied.m_Main.host().rows(), VulkanDeviceT::kMainDims.m_Rows);

    box->m_Scanlines = ScanlineArrayT::fromRows(box->m_FrameBox.m_Min, rig.rowHeight(), {row({1, 2})});
    device.boxPrepared(*box);
    EXPECT_EQ(device.boxData(*box), record);
    expectMirrors(device, record->m_Occupied, box->m_Scanlines, "prepared again");
    box->m_Scanlines.clear();
    device.boxPrepared(*box);
    expectMirrors(device, record->m_Occupied, box->m_Scanlines, "emptied");
}

// Records of boxes that are not the runner's (any more) go when a new record
// is made.
TEST(VulkanDevice, RecordsOfDroppedBoxesAreReleased)
{
    VulkanRigT rig;
    auto first = rig.box({row({0, 4})}, 1.0, 1.0);
    EXPECT_EQ(rig.device().boxRecordCount(), 1u);
    first.reset();
    auto second = rig.box({row({0, 4})}, 1.0, 1.0);
    EXPECT_EQ(rig.device().boxRecordCount(), 1u);
    EXPECT_NE(rig.device().boxData(*second), nullptr);
}

// With groups together: placed islands reach the group and swapped group
// copies (the swapped rows from x counted in rows); freezing a partial group
// sends the frozen rows it covered and empties the group copies; a committed
// group reaches the box's copies; a reset empties all three pairs. A group
// without a non-empty row records nothing when it is frozen or committed.
TEST(VulkanDevice, GroupCopiesFollowTheRunnersGroupLoop)
{
    VulkanRigT rig({.m_Grouped = true});
    VulkanDeviceT& device = rig.device();
    StageRunnerT& runner = rig.runner();
    // The runner's group loop, played by hand.
    auto& group = const_cast<ScanlineArrayT&>(runner.getGroupScanlines());
    auto& groupShape = const_cast<ScanlineArrayT&>(runner.getGroupShapeScanlines());
    auto& frozen = const_cast<ScanlineArrayT&>(runner.getFrozenScanlines());
    auto box = rig.box({row({0, 100})}, 1.0, 1.0);
    device.scanlinesReset();
    VulkanBoxDataT const* record = device.boxData(*box);
    ASSERT_NE(record, nullptr);
    ASSERT_TRUE(record->m_OccupiedSwapped.has_value());

    std::vector<IslandHandleT> islands;
    std::vector<OrientationContainerT> containers;
    std::vector<std::unique_ptr<BucketIslandT>> entries;
    containers.reserve(8);
    auto place = [&](float x, std::int32_t y)
    {
        islands.push_back(rig.host().island(lShape(0, 0, 0.03f)));
        containers.push_back(containerOf({&rig.shape(islands.back())}));
        entries.push_back(rig.entry(containers.back()));
        LocationSearchResultT at;
        at.m_pOrientation = &containers.back()[0];
        at.m_RowHeight = rig.rowHeight();
        at.m_X = static_cast<std::int32_t>(x * ScanlineArrayT::kUnitsPerUv);
        at.m_Y = y;
        box->placeIsland(*entries.back(), at);
        device.islandPlaced(*box, *entries.back(), at);
    };
    place(0.1f, 20);
    place(0.13f, 25);
    expectMirrors(device, *device.groupScanlines(), group, "group");
    expectMirrors(device, *device.swappedGroupScanlines(), groupShape, "swapped group");
    expectMirrors(device, record->m_Occupied, box->m_Scanlines, "box untouched");

    // A partial group frozen.
    frozen.add(group, ScanlineLocationT{rig.rowHeight(), 0, 0});
    device.targetScanlinesUpdated();
    expectMirrors(device, *device.frozenScanlines(), frozen, "frozen");
    group.clear();
    groupShape.clear();
    expectMirrors(device, *device.groupScanlines(), group, "group emptied");
    expectMirrors(device, *device.swappedGroupScanlines(), groupShape, "swapped group emptied");

    // Nothing placed since: freezing and committing record nothing.
    std::uint64_t const jobs = device.queue().lastJobValue();
    device.targetScanlinesUpdated();
    std::uint64_t const afterFreeze = device.queue().lastJobValue();
    device.boxFinished(*box);
    EXPECT_EQ(device.queue().lastJobValue(), afterFreeze);
    // (the freeze still empties the two group pairs: two whole copies)
    EXPECT_EQ(afterFreeze, jobs + 2);
    expectMirrors(device, *device.frozenScanlines(), frozen, "frozen kept");

    // The whole group committed.
    place(0.4f, 60);
    place(0.45f, 61);
    box->commitGroup();
    device.boxFinished(*box);
    expectMirrors(device, record->m_Occupied, box->m_Scanlines, "box with the group");
    expectMirrors(device, *record->m_OccupiedSwapped, box->m_GroupShapeScanlines,
                  "swapped box with the group");

    group.clear();
    groupShape.clear();
    frozen.clear();
    device.scanlinesReset();
    for (ScanlinesPairT const* pair :
         {device.groupScanlines(), device.swappedGroupScanlines(), device.frozenScanlines()})
    {
        expectMirrors(device, *pair, group, "reset");
        EXPECT_EQ(pair->m_Main.host().usedColumns(), 1);
        EXPECT_EQ(pair->m_Main.deviceBuffer().usedColumns(), 1);
    }
}

// ---- search without groups ----------------------------------------------------------------

// The dispatch sizes: 100 box rows give 101 candidate rows, 13 FindLocation
// and 1 FindBestRow workgroups; with pixel-perfect alignment at 3 rows per
// pixel the rows are 0, 3, ..., 102 (35 candidates, 5 workgroups); eight
// orientations in a box of 3100 rows dispatch 8 + 8 times with 7 blocks
// each, and the buffers grow to hold them all. A second, smaller search
// keeps them.
TEST(VulkanSearch, DispatchSizes)
{
    {
        VulkanRigT rig;
        auto box = rig.box(std::vector<ScanlineRowT>(100), 1.0, 1.0);
        IslandHandleT const island = rig.host().island({rect(0, 0, 0.02f, 0.02f)});
        OrientationContainerT const one = containerOf({&rig.shape(island)});
        auto entry = rig.entry(one);
        LocationSearchResultT const result = rig.device().findLocation(*box, *entry);
        EXPECT_EQ(result.m_pOrientation, &one[0]);
        EXPECT_EQ(result.m_Y, 0);
        std::vector<DispatchT> const expected{{KindT::FindLocation, 0, 13}, {KindT::FindBestRow, 0, 1}};
        EXPECT_EQ(rig.device().lastSearchDispatches(), expected);
        EXPECT_EQ(rig.device().lastSearchLayout().m_Candidates, 101u);
    }
    {
        // 500 rows per UV at 200 pixels: 3 rows per pixel.
        VulkanRigT rig({.m_PixelPerfect = true, .m_Precision = 500, .m_TexSize = 200});
        ASSERT_EQ(rig.runner().getParams().getPixelPrecisionFactor(), 3);
        auto box = rig.box(std::vector<ScanlineRowT>(100), 1.0, 1.0);
        IslandHandleT const island = rig.host().island({rect(0, 0, 0.02f, 0.02f)});
        OrientationContainerT const one = containerOf({&rig.shape(island)});
        auto entry = rig.entry(one);
        rig.device().findLocation(*box, *entry);
        EXPECT_EQ(rig.device().lastSearchLayout().m_Candidates, 35u);
        std::vector<DispatchT> const expected{{KindT::FindLocation, 0, 5}, {KindT::FindBestRow, 0, 1}};
        EXPECT_EQ(rig.device().lastSearchDispatches(), expected);
    }
    {
        VulkanRigT rig;
        VulkanDeviceT& device = rig.device();
        auto box = rig.box(std::vector<ScanlineRowT>(3100), 1.0, 1.0);
        std::vector<IslandHandleT> islands;
        std::vector<OrientationT const*> shapes;
        for (int i = 0; i < 8; ++i)
        {
            islands.push_back(rig.host().island({rect(0, 0, 0.02f + 0.001f * float(i), 0.02f)}));
            shapes.push_back(&rig.shape(islands.back()));
        }
        OrientationContainerT const eight = containerOf(shapes);
        auto entry = rig.entry(eight);
        device.findLocation(*box, *entry);
        SearchLayoutT const layout = device.lastSearchLayout();
        EXPECT_EQ(layout.m_Candidates, 3101u);
        EXPECT_EQ(layout.m_Blocks, 7u);
        EXPECT_EQ(device.locationBuffer()->size(), 8u * layout.m_RowWords);
        EXPECT_EQ(device.costBuffer()->size(), 8u * layout.m_RowWords);
        EXPECT_EQ(device.bestRowBuffer()->size(), 8u * layout.m_RecordStride);
        EXPECT_EQ(device.bestRowReadback()->size(), device.bestRowBuffer()->size());
        EXPECT_GE(device.orientationPoolCount(), 8u);
        ASSERT_EQ(dispatchesOf(device, KindT::FindBestRow).size(), 8u);
        for (std::uint32_t o = 0; o < 8; ++o)
            EXPECT_EQ(dispatchesOf(device, KindT::FindBestRow)[o], (DispatchT{KindT::FindBestRow, o, 7}));

        std::size_t const capacity = device.locationBuffer()->capacity();
        std::size_t const records = device.bestRowBuffer()->size();
        OrientationContainerT const one = containerOf({shapes[0]});
        auto small = rig.entry(one);
        auto smallBox = rig.box(std::vector<ScanlineRowT>(10), 1.0, 1.0);
        EXPECT_EQ(device.findLocation(*smallBox, *small).m_pOrientation, &one[0]);
        EXPECT_EQ(device.locationBuffer()->capacity(), capacity);
        EXPECT_EQ(device.bestRowBuffer()->size(), records);
        EXPECT_EQ(device.lastSearchDispatches().size(), 2u);
    }
}

TEST(VulkanSearch, TiesAndPositionsOutsideTheBox)
{
    expectTiesAndPositionsOutsideTheBox<VulkanRigT>();
}

TEST(VulkanSearch, AgreesWithTheCpuOnRandomBoxes)
{
    expectAgreementWithTheCpu<VulkanRigT>(24);
}

// Each chunk dispatches its own workgroups, numbered as in a search in one
// piece: the FindLocation dispatches of a search of four chunks start at
// their chunk's first workgroup.
TEST(VulkanSearch, SearchesInChunksAgreeWithTheCpuAndStopWhenCancelled)
{
    expectSearchesInChunks<VulkanRigT>([](VulkanRigT& rig)
                                       { return dispatchesOf(rig.device(), KindT::FindLocation).size(); });
    VulkanRigT rig;
    rig.device().setSearchChunkCandidates(512);
    auto box = rig.box(std::vector<ScanlineRowT>(1700), 1.0, 1.0);
    IslandHandleT const island = rig.host().island({rect(0, 0, 0.02f, 0.02f)});
    OrientationContainerT const one = containerOf({&rig.shape(island)});
    auto entry = rig.entry(one);
    rig.device().findLocation(*box, *entry);
    std::uint32_t const perChunk = 512 / rig.device().rowsPerWorkgroup();
    std::uint32_t const workgroups = rig.device().lastSearchLayout().m_Workgroups;
    std::vector<DispatchT> const expected{{KindT::FindLocation, 0, perChunk, 0},
                                          {KindT::FindBestRow, 0, 1, 0},
                                          {KindT::FindLocation, 0, perChunk, perChunk},
                                          {KindT::FindBestRow, 0, 1, 1},
                                          {KindT::FindLocation, 0, perChunk, 2 * perChunk},
                                          {KindT::FindBestRow, 0, 1, 2},
                                          {KindT::FindLocation, 0, workgroups - 3 * perChunk, 3 * perChunk},
                                          {KindT::FindBestRow, 0, 1, 3}};
    EXPECT_EQ(rig.device().lastSearchDispatches(), expected);
}

// ---- whole pack tasks -------------------------------------------------------------------

namespace
{

// A Vulkan device that checks at every search that it dispatched exactly
// the orientations the runner did not skip, and that its island data and
// pools cover the work item.
class SkipCheckingDeviceT : public VulkanDeviceT
{
public:
    SkipCheckingDeviceT(StageRunnerT& runner, std::size_t& skipped)
        : VulkanDeviceT(runner, lavapipeGpu()), m_pSkipped(&skipped)
    {
    }

    LocationSearchResultT findLocation(BucketScanlinesT const& box, BucketIslandT const& island) override
    {
        LocationSearchResultT const result = VulkanDeviceT::findLocation(box, island);
        EXPECT_GE(orientationPoolCount(), orientationBlock().m_MaxOrientations);
        std::set<std::size_t> searched;
        for (DispatchT const& dispatch : dispatchesOf(*this, KindT::FindLocation))
            searched.insert(dispatch.m_Orientation);
        EXPECT_EQ(dispatchesOf(*this, KindT::FindBestRow).size(), searched.size());
        expectUnskippedSearched(*this, island, result, searched, *m_pSkipped);
        return result;
    }

private:
    std::size_t* m_pSkipped;
};

class SkipCheckingDescT : public DeviceDescT
{
public:
    explicit SkipCheckingDescT(std::size_t& skipped)
        : DeviceDescT("vulkan-checking", "VULKAN (checking)", true, false), m_pSkipped(&skipped)
    {
    }
    std::unique_ptr<DeviceT> createDevice(StageRunnerT& runner) const override
    {
        return std::make_unique<SkipCheckingDeviceT>(runner, *m_pSkipped);
    }

private:
    std::size_t* m_pSkipped;
};

} // namespace

// Generated concave islands packed through the pack manager on lavapipe:
// valid layouts with and without fail-on-no-space; in a box too small the
// islands that found no place are reported.
TEST(VulkanDevice, PacksValidLayoutsThroughThePackManager)
{
    expectValidPackedLayouts(lavapipeOnly);
}

// A work item with orientation skipping: skipped orientations are neither
// dispatched nor read, and the layout is still whole.
TEST(VulkanDevice, SkippedOrientationsAreNeitherDispatchedNorRead)
{
    std::size_t skipped = 0;
    island_fixtures::HostIslandsT host;
    RunnerRigT rig(
        [&](DeviceListT& list)
        {
            list.clear();
            list.push_back(std::make_unique<SkipCheckingDescT>(skipped));
        });
    std::unique_ptr<StageRunnerT> runner = runWithOrientationSkipping(rig, host, 16);
    EXPECT_GT(skipped, 0u);
    EXPECT_EQ(dynamic_cast<VulkanDeviceT&>(runner->getDevice()).orientationPoolCount(), 8u);
}

// ---- the grouped search ----------------------------------------------------------------------

namespace
{

using GroupedSceneT = group_edge_fixtures::GroupedSceneT<VulkanRigT>;

bool noSearchDispatch(VulkanRigT& rig)
{
    return rig.device().lastSearchDispatches().empty();
}

} // namespace

// With an empty group every collision-free position touches it: in an empty
// box each row scores x 0 and the lowest row of the range wins, reported in
// box rows (the shaders count from the range's first row); no edge walk.
// The dispatches: ceil(C / 8) sweep workgroups, ceil(C / 256) best-row
// workgroups: 600 candidates give 75 and 3, and 3 block records.
TEST(VulkanGroupedSearch, EmptyGroupSweepsTheRangeOnTheGpu)
{
    struct CaseT
    {
        RowRangeT m_Range;
        std::int32_t m_Y;
        std::uint32_t m_Sweep;
        std::uint32_t m_Best;
    } const cases[] = {{{5, 20, 1, false, false}, 5, 2, 1}, {{0, 599, 1, false, false}, 0, 75, 3}};
    GroupedSceneT scene;
    for (CaseT const& c : cases)
    {
        ScriptedEdgesT edges;
        edges.m_Range = c.m_Range;
        LocationSearchResultT const result = scene.search(edges);
        EXPECT_EQ(result.m_pOrientation, &scene.m_One[0]);
        EXPECT_EQ(result.m_Y, c.m_Y);
        EXPECT_EQ(result.m_X, 0);
        EXPECT_LT(result.m_Cost, DBL_MAX);
        EXPECT_EQ(result.m_Overflow, 0.0);
        EXPECT_EQ(result.m_RowHeight, scene.m_Rig.rowHeight());
        EXPECT_TRUE(edges.m_Calls.empty());
        std::vector<DispatchT> const expected{{KindT::FindLocationGroups, 0, c.m_Sweep},
                                              {KindT::FindBestRowGroups, 0, c.m_Best}};
        EXPECT_EQ(scene.m_Rig.device().lastSearchDispatches(), expected);
    }
}

// A GPU best record at row 5 of rows starting at 40 is row 45 of the box:
// rows 40 to 44 are taken whole.
TEST(VulkanGroupedSearch, RecordRowsCountFromTheFirstRow)
{
    std::vector<ScanlineRowT> rows(40);
    for (int r = 0; r < 5; ++r)
        rows.push_back(row({0, 1u << 22}));
    GroupedSceneT scene({.m_Grouped = true}, BoxT(0, 0, 1, 1), rows);
    ScriptedEdgesT edges;
    edges.m_Range = {40, 80, 1, false, false};
    LocationSearchResultT const result = scene.search(edges);
    EXPECT_EQ(result.m_Y, 45);
    EXPECT_EQ(result.m_X, 0);
}

TEST(VulkanGroupedSearch, EdgeRowsAreWalkedOnTheCpu)
{
    group_edge_fixtures::expectEdgeRowsWalkedOnTheCpu<VulkanRigT>(noSearchDispatch);
}

TEST(VulkanGroupedSearch, EdgePositionKeepsTiesWithTheGpu)
{
    group_edge_fixtures::expectEdgePositionKeepsTies<VulkanRigT>();
}

TEST(VulkanGroupedSearch, PositionsOutsideTheBoxCostTheLargestDouble)
{
    group_edge_fixtures::expectGroupedPositionsOutsideTheBox<VulkanRigT>();
}

// A stage that packs groups together, on the Vulkan device (the edge rows
// walked by the CPU's grouped search) and on the CPU device: the same
// groups, with and without fail-on-no-space, give layouts without overlap,
// inside the box, each group in one piece.
TEST(VulkanGroupedSearch, PacksValidGroupedLayoutsLikeTheCpu)
{
    expectGroupedLayoutsLikeTheCpu(lavapipeWithGroups, "Vulkan");
}

// Bands sent one after another, with no search (and so no wait) between
// them, all reach the box's GPU copy: each one's copies read the staging
// pair the next one writes.
TEST(VulkanDevice, BandsWithoutAWaitBetweenThemAllArrive)
{
    VulkanRigT rig;
    VulkanDeviceT& device = rig.device();
    auto box = rig.box({row({10, 20}), row({}), row({0, 5, 5, 5})}, 1.0, 1.0);
    VulkanBoxDataT const* record = device.boxData(*box);
    ASSERT_NE(record, nullptr);
    std::vector<IslandHandleT> islands;
    std::vector<OrientationContainerT> containers;
    std::vector<std::unique_ptr<BucketIslandT>> entries;
    containers.reserve(3);
    for (int i = 0; i < 3; ++i)
    {
        islands.push_back(rig.host().island({rect(0, 0, 0.005f, 0.02f + 0.05f * float(i))}));
        containers.push_back(containerOf({&rig.shape(islands.back())}));
        entries.push_back(rig.entry(containers.back()));
    }
    // Creating the entries waited on the queue; the placements below do not.
    device.release();
    std::int32_t const rows[] = {10, 100, 200};
    for (int i = 0; i < 3; ++i)
    {
        LocationSearchResultT at;
        at.m_pOrientation = &containers[std::size_t(i)][0];
        at.m_RowHeight = rig.rowHeight();
        at.m_X = static_cast<std::int32_t>(0.1f * float(i + 1) * ScanlineArrayT::kUnitsPerUv);
        at.m_Y = rows[i];
        box->placeIsland(*entries[std::size_t(i)], at);
        device.islandPlaced(*box, *entries[std::size_t(i)], at);
    }
    expectMirrors(device, record->m_Occupied, box->m_Scanlines, "bands");
}
