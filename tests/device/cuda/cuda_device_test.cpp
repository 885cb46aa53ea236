// The CUDA device on the emulated runtime (device memory in host memory,
// kernels run by their CPU emulation): its life, its GPU copies of boxes,
// islands and group arrays, its launches, and its searches against the CPU
// device.

#include "device/gpu_device_fixtures.hpp"
#include "device/grouped_layout_fixtures.hpp"
#include "device/scripted_group_edges.hpp"
#include "placement/generated_islands.hpp"
#include "placement/layout_check.hpp"
#include "placement/placement_fixtures.hpp"

#include "device/cpu_device.hpp"
#include "device/cuda/cuda_device.hpp"
#include "device/cuda/cuda_device_desc.hpp"
#include "device/cuda/emulated_runtime.hpp"
#include "device/include/deviceCudaCommon/launch_shapes.hpp"
#include "island/orientation.hpp"
#include "pack/pack_params.hpp"
#include "pack/stage_params.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <vector>

using namespace gpu_device_fixtures;
using namespace grouped_layout_fixtures;
using namespace tgrx_core::cuda;

namespace
{

constexpr double kInf = std::numeric_limits<double>::infinity();

// A machine with one GPU, emulated, for the test's lifetime; installed
// before and removed after every CUDA object.
struct EmulatedGpuT
{
    EmulatedRuntimeT m_Runtime;
    ScopedRuntimeT m_Scope{m_Runtime};
};

// The device list of such a machine without the CPU device: every work item
// packs on a GPU.
void cudaOnly(DeviceListT& list)
{
    list.erase(std::remove_if(list.begin(), list.end(),
                              [](auto const& desc)
                              { return dynamic_cast<CudaDeviceDescT*>(desc.get()) == nullptr; }),
               list.end());
    ASSERT_FALSE(list.empty());
}

// A runner of a one-island stage on the emulated GPU.
class CudaRigT : public EmulatedGpuT, public DeviceRigT
{
public:
    explicit CudaRigT(StageOptionsT const& options = {}) : DeviceRigT(cudaOnly, options) {}

    CudaDeviceT& device() { return dynamic_cast<CudaDeviceT&>(runner().getDevice()); }
};

// Every row of the array reads the same from the set's GPU copy (count and
// entries); the copy's further rows read as empty.
void expectMirrors(ScanlinesBufferSetT const& set, ScanlineArrayT const& array, char const* what)
{
    ScanlinesBufferAccessT const gpu = set.m_Full.m_Device.access();
    ASSERT_GE(gpu.m_Rows, array.rowCount()) << what;
    RunListT const none;
    for (int r = 0; r < gpu.m_Rows; ++r)
    {
        RunListT const& runs = r < array.rowCount() ? array.row(std::size_t(r)).m_Runs : none;
        ASSERT_EQ(gpu.count(r), int(runs.size())) << what << " row " << r;
        for (std::size_t k = 0; k < runs.size(); ++k)
            ASSERT_EQ(gpu.entry(int(k), r), int(runs[k])) << what << " row " << r << " entry " << k;
    }
}

std::vector<KernelLaunchRecordT> launchesOf(EmulatedRuntimeT const& runtime, KernelIdT kernel)
{
    std::vector<KernelLaunchRecordT> found;
    for (KernelLaunchRecordT const& launch : runtime.stats().m_Launches)
    {
        if (launch.m_Kernel == kernel)
            found.push_back(launch);
    }
    return found;
}

void expectShape(KernelLaunchRecordT const& launch, LaunchShapeT const& shape, StreamT stream)
{
    EXPECT_EQ(launch.m_Launch.m_Grid, shape.m_Grid);
    EXPECT_EQ(launch.m_Launch.m_Block, shape.m_Block);
    EXPECT_EQ(launch.m_Launch.m_SharedBytes, shape.m_SharedBytes);
    EXPECT_EQ(launch.m_Launch.m_Stream, stream);
}

} // namespace

// ---- life ---------------------------------------------------------------------------------

// The device list creates the device on the description's GPU; it starts
// with its search arrays, without streams and, for a stage without groups,
// without group buffers; everything it allocated is released with it.
TEST(CudaDevice, CreatedOnItsGpuAndReleasedWhole)
{
    EmulatedGpuT gpu;
    DevicePropertiesT second;
    second.m_Name = "Second";
    second.m_Uuid[0] = 7;
    second.m_Major = 7;
    second.m_Minor = 5;
    DevicePropertiesT first = second;
    first.m_Name = "First";
    first.m_Uuid[0] = 3;
    gpu.m_Runtime.setDevices({first, second});
    {
        island_fixtures::HostIslandsT host;
        RunnerRigT rig(cudaOnly);
        PackTaskT& task = rig.task(
            {stageOf({IslandSetT::create({host.island({rect(0, 0, 0.1f, 0.1f)})})}, {BoxT(0, 0, 1, 1)})});
        std::unique_ptr<StageRunnerT> runner = rig.runner(RunnerRigT::stage(task));
        auto& device = dynamic_cast<CudaDeviceT&>(runner->getDevice());
        EXPECT_EQ(device.cudaDeviceIndex(), 0);
        EXPECT_EQ(gpu.m_Runtime.currentDevice(), 0);
        EXPECT_EQ(device.runner(), runner.get());
        EXPECT_EQ(device.rowElementCapacity(), 1024u);
        EXPECT_EQ(device.rowCostCapacity(), 50u);
        EXPECT_EQ(device.streamCount(), 0u);
        EXPECT_EQ(device.groupBuffers(), nullptr);
        EXPECT_EQ(device.frozenBuffers(), nullptr);
        EXPECT_NE(dynamic_cast<CudaDeviceIslandDataT*>(device.createIslandData().get()), nullptr);
        for (DeviceHookT hook :
             {DEVICE_HOOK_SCANLINES_RESET, DEVICE_HOOK_TARGET_SCANLINES_UPDATED, DEVICE_HOOK_BOX_FINISHED})
            EXPECT_TRUE(device.overrides(hook));
        EXPECT_FALSE(device.overrides(DEVICE_HOOK_BEGIN_ISLANDS));
        EXPECT_FALSE(device.overrides(DEVICE_HOOK_RELEASE));

        DeviceListT const& list = rig.owner().devices();
        ASSERT_EQ(list.size(), 2u);
        std::unique_ptr<DeviceT> other = createDeviceById(list, list[1]->id(), *runner);
        EXPECT_EQ(dynamic_cast<CudaDeviceT&>(*other).cudaDeviceIndex(), 1);
        EXPECT_EQ(gpu.m_Runtime.currentDevice(), 1);
    }
    EmulatedRuntimeStatsT const stats = gpu.m_Runtime.stats();
    EXPECT_EQ(stats.m_LiveDeviceAllocations, 0u);
    EXPECT_EQ(stats.m_LivePinnedAllocations, 0u);
    EXPECT_EQ(stats.m_LiveStreams, 0u);
}

// A stage with groups together gets the group, swapped group and frozen
// buffer sets; a failing allocation ends the construction with "Cuda error"
// and leaves nothing allocated.
TEST(CudaDevice, GroupedStagesGetGroupBuffersAndFailedAllocationsLeakNothing)
{
    {
        CudaRigT rig({.m_Grouped = true});
        ASSERT_NE(rig.device().groupBuffers(), nullptr);
        ASSERT_NE(rig.device().swappedGroupBuffers(), nullptr);
        ASSERT_NE(rig.device().frozenBuffers(), nullptr);
        EXPECT_EQ(rig.device().groupBuffers()->m_Full.m_Host.dims(), kFullSetDims);
        EXPECT_EQ(rig.device().frozenBuffers()->m_Staging.m_Device.dims(), kStagingSetDims);
        EXPECT_TRUE(rig.device().groupBuffers()->m_Full.m_Host.pinned());
    }
    for (std::size_t successes : {0u, 3u, 9u})
    {
        EmulatedGpuT gpu;
        island_fixtures::HostIslandsT host;
        RunnerRigT rig(cudaOnly);
        auto params = std::make_shared<StageParamsT>();
        params->setGroupsTogether(true);
        PackTaskT& task = rig.task({stageOf({IslandSetT::create({host.island({rect(0, 0, 0.1f, 0.1f)})})},
                                            {BoxT(0, 0, 1, 1)}, params)});
        gpu.m_Runtime.failAllocationsAfter(successes);
        try
        {
            rig.runner(RunnerRigT::stage(task));
            ADD_FAILURE() << "the failed allocation went unreported";
        }
        catch (std::runtime_error const& e)
        {
            EXPECT_STREQ(e.what(), "Cuda error");
        }
        EXPECT_EQ(gpu.m_Runtime.stats().m_LiveDeviceAllocations, 0u) << successes;
        EXPECT_EQ(gpu.m_Runtime.stats().m_LivePinnedAllocations, 0u) << successes;
    }
}

// ---- GPU copies ---------------------------------------------------------------------------

// Placed islands reach the box's GPU copy band by band, also when the box
// grows past the starting rows and columns of its buffers (the whole buffer
// goes up then); a new preparation replaces it.
TEST(CudaDevice, BoxCopyFollowsPlacedIslands)
{
    CudaRigT rig;
    auto box = rig.box({row({10, 20}), row({}), row({0, 5, 5, 5})}, 1.0, 1.0);
    CudaBoxDataT const* record = rig.device().boxData(*box);
    ASSERT_NE(record, nullptr);
    expectMirrors(record->occupied(), box->m_Scanlines, "prepared");

    std::mt19937 random(5);
    std::vector<IslandHandleT> islands;
    std::vector<std::unique_ptr<BucketIslandT>> entries;
    std::vector<OrientationContainerT> containers;
    containers.reserve(100);
    for (int i = 0; i < 100; ++i)
    {
        // A comb along rows 40..: more runs in a row than the buffer's
        // starting columns; then islands high above its starting rows.
        float const x =
            i < 60 ? 0.012f * float(i) : std::uniform_real_distribution<float>(0.0f, 0.8f)(random);
        std::int32_t const y = i < 60 ? 40 : std::uniform_int_distribution<std::int32_t>(0, 800)(random);
        islands.push_back(rig.host().island({rect(0, 0, 0.005f, 0.02f)}));
        containers.push_back(containerOf({&rig.shape(islands.back())}));
        entries.push_back(rig.entry(containers.back()));
        LocationSearchResultT at;
        at.m_pOrientation = &containers.back()[0];
        at.m_RowHeight = rig.rowHeight();
        at.m_X = static_cast<std::int32_t>(x * ScanlineArrayT::kUnitsPerUv);
        at.m_Y = y;
        box->placeIsland(*entries.back(), at);
        rig.device().islandPlaced(*box, *entries.back(), at);
        expectMirrors(record->occupied(), box->m_Scanlines, "placed");
        if (::testing::Test::HasFatalFailure())
            FAIL() << "island " << i;
    }
    EXPECT_GT(record->occupied().m_Full.m_Host.columns(), kFullSetDims.m_Columns);
    EXPECT_GT(record->occupied().m_Full.m_Host.rows(), kFullSetDims.m_Rows);

    box->m_Scanlines = ScanlineArrayT::fromRows(box->m_FrameBox.m_Min, rig.rowHeight(), {row({1, 2})});
    rig.device().boxPrepared(*box);
    EXPECT_EQ(rig.device().boxData(*box), record);
    expectMirrors(record->occupied(), box->m_Scanlines, "prepared again");
    box->m_Scanlines.clear();
    rig.device().boxPrepared(*box);
    expectMirrors(record->occupied(), box->m_Scanlines, "emptied");
}

// Records of boxes that are not the runner's (any more) go when a new record
// is made: their GPU memory does not pile up over the work items.
TEST(CudaDevice, RecordsOfDroppedBoxesAreReleased)
{
    CudaRigT rig;
    auto first = rig.box({row({0, 4})}, 1.0, 1.0);
    EXPECT_EQ(rig.device().boxRecordCount(), 1u);
    std::size_t const allocations = rig.m_Runtime.stats().m_LiveDeviceAllocations;
    first.reset();
    auto second = rig.box({row({0, 4})}, 1.0, 1.0);
    EXPECT_EQ(rig.device().boxRecordCount(), 1u);
    EXPECT_NE(rig.device().boxData(*second), nullptr);
    EXPECT_EQ(rig.m_Runtime.stats().m_LiveDeviceAllocations, allocations);
}

// Each orientation's scanlines (and, with groups, its swapped scanlines) are
// on the GPU once the entry has its orientations; the records only grow.
TEST(CudaDevice, IslandDataHoldsEveryOrientation)
{
    for (bool grouped : {false, true})
    {
        CudaRigT rig({.m_Grouped = grouped});
        IslandHandleT const l = rig.host().island(lShape(0, 0, 0.05f));
        IslandHandleT const ring = rig.host().island(ringShape(0, 0, 0.04f));
        OrientationContainerT const two = containerOf({&rig.shape(l), &rig.shape(ring)});
        OrientationContainerT const one = containerOf({&rig.shape(ring)});
        auto entry = rig.entry(two);
        auto const& data = dynamic_cast<CudaDeviceIslandDataT const&>(*entry->m_pDeviceData);
        ASSERT_EQ(data.orientations().size(), 2u);
        for (std::size_t i = 0; i < 2; ++i)
        {
            auto const& buffers = data.orientations()[i];
            ScanlineArrayT const& shape = two[i].getScanlines();
            ScanlinesBufferAccessT const gpu = buffers.m_Scanlines.m_Device.access();
            ASSERT_EQ(gpu.m_Rows, shape.rowCount());
            for (int r = 0; r < gpu.m_Rows; ++r)
                ASSERT_EQ(gpu.count(r), int(shape.row(std::size_t(r)).m_Runs.size()));
            ASSERT_EQ(buffers.m_Swapped.has_value(), grouped);
            if (grouped)
            {
                EXPECT_EQ(buffers.m_Swapped->m_Device.rows(), two[i].getSwappedScanlines().rowCount());
            }
        }
        entry->setOrientations(borrowed(one));
        EXPECT_EQ(data.orientations().size(), 2u);
        EXPECT_EQ(data.orientations()[0].m_Scanlines.m_Device.rows(), one[0].getScanlines().rowCount());
    }
}

// With groups together: placed islands reach the group and swapped group
// copies; freezing a partial group sends the frozen rows it covered and
// empties the group copies; a committed group reaches the box's copies; a
// reset empties all three sets. A group without a non-empty row sends
// nothing when it is frozen or committed.
TEST(CudaDevice, GroupCopiesFollowTheRunnersGroupLoop)
{
    CudaRigT rig({.m_Grouped = true});
    CudaDeviceT& device = rig.device();
    StageRunnerT& runner = rig.runner();
    // The runner's group loop, played by hand.
    auto& group = const_cast<ScanlineArrayT&>(runner.getGroupScanlines());
    auto& groupShape = const_cast<ScanlineArrayT&>(runner.getGroupShapeScanlines());
    auto& frozen = const_cast<ScanlineArrayT&>(runner.getFrozenScanlines());
    auto box = rig.box({row({0, 100})}, 1.0, 1.0);
    // A new group: the runner empties its arrays and tells the device.
    device.scanlinesReset();
    CudaBoxDataT const* record = device.boxData(*box);
    ASSERT_NE(record, nullptr);
    ASSERT_NE(record->occupiedSwapped(), nullptr);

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
    expectMirrors(*device.groupBuffers(), group, "group");
    expectMirrors(*device.swappedGroupBuffers(), groupShape, "swapped group");
    expectMirrors(record->occupied(), box->m_Scanlines, "box untouched");

    // A partial group frozen.
    frozen.add(group, ScanlineLocationT{rig.rowHeight(), 0, 0});
    device.targetScanlinesUpdated();
    expectMirrors(*device.frozenBuffers(), frozen, "frozen");
    group.clear();
    groupShape.clear();
    expectMirrors(*device.groupBuffers(), group, "group emptied");
    expectMirrors(*device.swappedGroupBuffers(), groupShape, "swapped group emptied");

    // Nothing placed since: nothing of the frozen rows travels.
    rig.m_Runtime.clearLaunches();
    std::uint64_t const sent = rig.m_Runtime.stats().m_BytesToDevice;
    device.targetScanlinesUpdated();
    device.boxFinished(*box);
    EXPECT_EQ(rig.m_Runtime.stats().m_BytesToDevice, sent);
    EXPECT_TRUE(launchesOf(rig.m_Runtime, KernelIdT::CopyScanlines).empty());
    expectMirrors(*device.frozenBuffers(), frozen, "frozen kept");

    // The whole group committed.
    place(0.4f, 60);
    place(0.45f, 61);
    box->commitGroup();
    device.boxFinished(*box);
    expectMirrors(record->occupied(), box->m_Scanlines, "box with the group");
    expectMirrors(*record->occupiedSwapped(), box->m_GroupShapeScanlines, "swapped box with the group");

    group.clear();
    groupShape.clear();
    frozen.clear();
    device.scanlinesReset();
    for (ScanlinesBufferSetT const* set :
         {device.groupBuffers(), device.swappedGroupBuffers(), device.frozenBuffers()})
    {
        expectMirrors(*set, group, "reset");
        EXPECT_EQ(set->m_Full.m_Host.usedColumns(), 1);
    }
}

// ---- search without groups ------------------------------------------------------------------

// The launch sizes: 100 box rows give 101 candidate rows, 128 per
// orientation in the x and measure arrays, one best-row block and 13
// find-location blocks; with pixel-perfect alignment at 3 rows per pixel
// the rows are 0, 3, ..., 102 (35 candidates) and x snaps to the pixel.
TEST(CudaDevice, LaunchSizesOfTheSearch)
{
    {
        CudaRigT rig;
        auto box = rig.box(std::vector<ScanlineRowT>(100), 1.0, 1.0);
        IslandHandleT const island = rig.host().island({rect(0, 0, 0.02f, 0.02f)});
        OrientationContainerT const one = containerOf({&rig.shape(island)});
        auto entry = rig.entry(one);
        rig.m_Runtime.clearLaunches();
        LocationSearchResultT const result = rig.device().findLocation(*box, *entry);
        EXPECT_EQ(result.m_pOrientation, &one[0]);
        ASSERT_EQ(rig.device().streamCount(), 1u);
        std::vector<KernelLaunchRecordT> const find = launchesOf(rig.m_Runtime, KernelIdT::FindLocation);
        std::vector<KernelLaunchRecordT> const best = launchesOf(rig.m_Runtime, KernelIdT::FindBestRow);
        ASSERT_EQ(find.size(), 1u);
        ASSERT_EQ(best.size(), 1u);
        expectShape(find[0], {13, 256, 4160}, rig.device().stream(0));
        EXPECT_EQ(find[0].m_PixelStep, 0);
        expectShape(best[0], {1, 512, 2312}, rig.device().stream(0));
        EXPECT_EQ(paddedCandidates(101), 128u);
        EXPECT_EQ(rig.m_Runtime.stats().m_Launches.size(), 2u);
    }
    {
        // 500 rows per UV at 200 pixels: 3 rows per pixel.
        CudaRigT rig({.m_PixelPerfect = true, .m_Precision = 500, .m_TexSize = 200});
        ASSERT_EQ(rig.runner().getParams().getPixelPrecisionFactor(), 3);
        auto box = rig.box(std::vector<ScanlineRowT>(100), 1.0, 1.0);
        EXPECT_EQ(box->boxRowRange().m_Last, 102);
        IslandHandleT const island = rig.host().island({rect(0, 0, 0.02f, 0.02f)});
        OrientationContainerT const one = containerOf({&rig.shape(island)});
        auto entry = rig.entry(one);
        rig.m_Runtime.clearLaunches();
        rig.device().findLocation(*box, *entry);
        std::vector<KernelLaunchRecordT> const find = launchesOf(rig.m_Runtime, KernelIdT::FindLocation);
        ASSERT_EQ(find.size(), 1u);
        expectShape(find[0], findLocationShape(35), rig.device().stream(0));
        EXPECT_EQ(find[0].m_Launch.m_Grid, 5u);
        EXPECT_EQ(find[0].m_PixelStep, rig.runner().getParams().getInvTexSizeFixed());
    }
    {
        // Eight orientations in a box of 3100 rows: 3101 candidates, 3104
        // per orientation, seven best-row blocks each; the arrays grow to
        // hold them all.
        CudaRigT rig;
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
        rig.m_Runtime.clearLaunches();
        rig.device().findLocation(*box, *entry);
        EXPECT_EQ(rig.device().rowElementCapacity(), 8u * 3104u);
        EXPECT_EQ(rig.device().rowCostCapacity(), 8u * 7u);
        std::vector<KernelLaunchRecordT> const best = launchesOf(rig.m_Runtime, KernelIdT::FindBestRow);
        ASSERT_EQ(best.size(), 8u);
        std::set<StreamT> streams;
        for (std::size_t i = 0; i < 8; ++i)
        {
            expectShape(best[i], {7, 512, 2312}, rig.device().stream(i));
            streams.insert(best[i].m_Launch.m_Stream);
        }
        EXPECT_EQ(streams.size(), 8u);
        EXPECT_EQ(streams.count(nullptr), 0u);
    }
}

TEST(CudaDevice, TiesAndPositionsOutsideTheBox)
{
    expectTiesAndPositionsOutsideTheBox<CudaRigT>();
}

TEST(CudaDevice, AgreesWithTheCpuOnRandomBoxes)
{
    expectAgreementWithTheCpu<CudaRigT>(40);
}

TEST(CudaDevice, SearchesInChunksAgreeWithTheCpuAndStopWhenCancelled)
{
    expectSearchesInChunks<CudaRigT>(
        [](CudaRigT& rig)
        {
            std::size_t const launched = launchesOf(rig.m_Runtime, KernelIdT::FindLocation).size();
            rig.m_Runtime.clearLaunches();
            return launched;
        });
}

// ---- whole pack tasks ---------------------------------------------------------------------

namespace
{

// A CUDA device that checks at every search that it launched exactly the
// orientations the runner did not skip, each on its own stream.
class SkipCheckingDeviceT : public CudaDeviceT
{
public:
    SkipCheckingDeviceT(StageRunnerT& runner, EmulatedRuntimeT& runtime, std::size_t& skipped)
        : CudaDeviceT(runner, 0), m_pRuntime(&runtime), m_pSkipped(&skipped)
    {
    }

    LocationSearchResultT findLocation(BucketScanlinesT const& box, BucketIslandT const& island) override
    {
        m_pRuntime->clearLaunches();
        LocationSearchResultT const result = CudaDeviceT::findLocation(box, island);
        std::set<StreamT> launched;
        for (KernelLaunchRecordT const& launch : launchesOf(*m_pRuntime, KernelIdT::FindLocation))
            launched.insert(launch.m_Launch.m_Stream);
        std::set<std::size_t> searched;
        for (std::size_t i = 0; i < island.orientations()->size(); ++i)
        {
            if (launched.count(stream(i)) != 0)
                searched.insert(i);
        }
        EXPECT_EQ(launched.size(), searched.size());
        EXPECT_EQ(launchesOf(*m_pRuntime, KernelIdT::FindBestRow).size(), searched.size());
        expectUnskippedSearched(*this, island, result, searched, *m_pSkipped);
        return result;
    }

private:
    EmulatedRuntimeT* m_pRuntime;
    std::size_t* m_pSkipped;
};

class SkipCheckingDescT : public DeviceDescT
{
public:
    SkipCheckingDescT(EmulatedRuntimeT& runtime, std::size_t& skipped)
        : DeviceDescT("cuda-checking", "CUDA (checking)", true, true), m_pRuntime(&runtime),
          m_pSkipped(&skipped)
    {
    }
    std::unique_ptr<DeviceT> createDevice(StageRunnerT& runner) const override
    {
        return std::make_unique<SkipCheckingDeviceT>(runner, *m_pRuntime, *m_pSkipped);
    }

private:
    EmulatedRuntimeT* m_pRuntime;
    std::size_t* m_pSkipped;
};

} // namespace

// Generated concave islands packed through the pack manager on the emulated
// GPU: valid layouts with and without fail-on-no-space; in a box too small
// the islands that found no place are reported.
TEST(CudaDevice, PacksValidLayoutsThroughThePackManager)
{
    EmulatedGpuT gpu;
    expectValidPackedLayouts(cudaOnly);
    EXPECT_FALSE(launchesOf(gpu.m_Runtime, KernelIdT::FindLocation).empty());
    EXPECT_EQ(gpu.m_Runtime.stats().m_LiveDeviceAllocations, 0u);
    EXPECT_EQ(gpu.m_Runtime.stats().m_LiveStreams, 0u);
}

// A work item with orientation skipping: skipped orientations are neither
// launched nor read, the others each run on their own stream, and the layout
// is still whole.
TEST(CudaDevice, SkippedOrientationsAreNeitherLaunchedNorRead)
{
    EmulatedGpuT gpu;
    std::size_t skipped = 0;
    island_fixtures::HostIslandsT host;
    RunnerRigT rig(
        [&](DeviceListT& list)
        {
            list.clear();
            list.push_back(std::make_unique<SkipCheckingDescT>(gpu.m_Runtime, skipped));
        });
    std::unique_ptr<StageRunnerT> runner = runWithOrientationSkipping(rig, host, 24);
    EXPECT_GT(skipped, 0u);
    EXPECT_EQ(dynamic_cast<CudaDeviceT&>(runner->getDevice()).streamCount(), 8u);
}

// ---- the grouped search's GPU part ----------------------------------------------------------

namespace
{

using group_edge_fixtures::ScriptedEdgesT;

using GroupedSceneT = group_edge_fixtures::GroupedSceneT<CudaRigT>;

bool noSweep(CudaRigT& rig)
{
    return launchesOf(rig.m_Runtime, KernelIdT::FindLocationGroups).empty();
}

} // namespace

// With an empty group every collision-free position touches it: in an empty
// box each row scores x 0 and the lowest row of the range wins, reported in
// box rows (the kernels count from the range's first row). The launches:
// ceil(C / 8) sweep blocks with 7232 bytes, ceil(C / 512) best-row blocks,
// on the orientation's stream; no edge walk.
TEST(CudaGroupedSearch, EmptyGroupSweepsTheRangeOnTheGpu)
{
    GroupedSceneT scene;
    ScriptedEdgesT edges;
    edges.m_Range = {5, 20, 1, false, false};
    scene.m_Rig.m_Runtime.clearLaunches();
    LocationSearchResultT const result = scene.search(edges);
    EXPECT_EQ(result.m_pOrientation, &scene.m_One[0]);
    EXPECT_EQ(result.m_Y, 5);
    EXPECT_EQ(result.m_X, 0);
    EXPECT_LT(result.m_Cost, DBL_MAX);
    EXPECT_EQ(result.m_Overflow, 0.0);
    EXPECT_EQ(result.m_RowHeight, scene.m_Rig.rowHeight());
    EXPECT_TRUE(edges.m_Calls.empty());
    StreamT const stream = scene.m_Rig.device().stream(0);
    std::vector<KernelLaunchRecordT> const sweep =
        launchesOf(scene.m_Rig.m_Runtime, KernelIdT::FindLocationGroups);
    std::vector<KernelLaunchRecordT> const best =
        launchesOf(scene.m_Rig.m_Runtime, KernelIdT::FindBestRowGroups);
    ASSERT_EQ(sweep.size(), 1u);
    ASSERT_EQ(best.size(), 1u);
    expectShape(sweep[0], {2, 256, 7232}, stream);
    expectShape(best[0], {1, 512, 2312}, stream);
}

// A grouped search in chunks (of one best-row block) finds what it finds in
// one piece, in box rows, also when the winner lies in a later chunk; one
// whose operation is cancelled ends after its first chunk.
TEST(CudaGroupedSearch, SearchesInChunksFindWhatOnePieceFinds)
{
    // The lower 900 rows taken across the box: the island goes above them.
    std::vector<ScanlineRowT> rows(900, row({0, 1u << 20}));
    rows.resize(1500);
    // Positions outside the box are worth nothing.
    GroupedSceneT scene({.m_FailOnNoSpace = true, .m_Grouped = true}, BoxT(0, 0, 1, 4), rows);
    ScriptedEdgesT edges;
    edges.m_Range = {3, 1400, 1, false, false};
    LocationSearchResultT const whole = scene.search(edges);
    ASSERT_GE(whole.m_Y, 900);
    scene.m_Rig.device().setSearchChunkCandidates(512);
    scene.m_Rig.m_Runtime.clearLaunches();
    LocationSearchResultT const chunked = scene.search(edges);
    EXPECT_EQ(launchesOf(scene.m_Rig.m_Runtime, KernelIdT::FindLocationGroups).size(), 3u);
    EXPECT_EQ(chunked.m_pOrientation, whole.m_pOrientation);
    EXPECT_EQ(chunked.m_X, whole.m_X);
    EXPECT_EQ(chunked.m_Y, whole.m_Y);
    EXPECT_EQ(chunked.m_Cost, whole.m_Cost);

    scene.m_Rig.rig().owner().m_Cancelled.store(true);
    scene.m_Rig.m_Runtime.clearLaunches();
    EXPECT_THROW(scene.search(edges), OpCancelledExceptionT);
    EXPECT_EQ(launchesOf(scene.m_Rig.m_Runtime, KernelIdT::FindLocationGroups).size(), 1u);
}

TEST(CudaGroupedSearch, EdgeRowsAreWalkedOnTheCpu)
{
    group_edge_fixtures::expectEdgeRowsWalkedOnTheCpu<CudaRigT>(noSweep);
}

TEST(CudaGroupedSearch, EdgePositionKeepsTiesWithTheGpu)
{
    group_edge_fixtures::expectEdgePositionKeepsTies<CudaRigT>();
}

TEST(CudaGroupedSearch, PositionsOutsideTheBoxCostTheLargestDouble)
{
    group_edge_fixtures::expectGroupedPositionsOutsideTheBox<CudaRigT>();
}

// A stage that packs groups together, on the emulated GPU (the edge rows
// walked by the CPU's grouped search) and on the CPU device: the same
// groups, with and without fail-on-no-space, give layouts without overlap,
// inside the box, each group in one piece.
TEST(CudaGroupedSearch, PacksValidGroupedLayoutsLikeTheCpu)
{
    EmulatedGpuT gpu;
    expectGroupedLayoutsLikeTheCpu(cudaOnly, "CUDA");
    EXPECT_FALSE(launchesOf(gpu.m_Runtime, KernelIdT::FindLocationGroups).empty());
}
