// The Vulkan device's construction, its box records, island data and the
// runner's notifications. The searches are in vulkan_location_search.cpp
// and vulkan_grouped_search.cpp.

#include "device/vulkan/vulkan_device.hpp"

#include "device/group_edge_search.hpp"
#include "device/vulkan/search_layout.hpp"
#include "island/orientation.hpp"
#include "island/orientation_container.hpp"
#include "pack/stage_params.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tgrx_core::vulkan
{

namespace
{

constexpr std::uint32_t kAllHooks = DEVICE_HOOK_BEGIN_ISLANDS | DEVICE_HOOK_RELEASE |
                                    DEVICE_HOOK_SCANLINES_RESET | DEVICE_HOOK_TARGET_SCANLINES_UPDATED |
                                    DEVICE_HOOK_BOX_FINISHED;

// Scanline units per UV unit, as a float factor (2^-20 is exact).
constexpr float kUvPerScanUnit = 1.0f / static_cast<float>(gpu::kScanIntegerResolution);

// Returns its argument so that the constructor's initializer list can create the logical device
// and build the memory manager from it in one expression. The memory manager needs a finished
// device, and the list has no room for a separate statement.
LogicalDeviceT& createdOn(LogicalDeviceT& logicalDevice, VulkanGpuT const& gpu)
{
    if (gpu.m_PhysicalDevice)
        createLogicalDevice(logicalDevice, gpu.m_PhysicalDevice);
    else
        createLogicalDevice(logicalDevice, gpu.m_PhysicalDeviceIndex);
    return logicalDevice;
}

VulkanGpuT gpuAt(std::uint32_t physicalDeviceIndex)
{
    VulkanGpuT gpu;
    gpu.m_PhysicalDeviceIndex = static_cast<std::int32_t>(physicalDeviceIndex);
    return gpu;
}

// The queue comes as a reference to the optional because it does not exist yet: the device's
// constructor emplaces it as its last step.
VulkanMemoryManagerT memoryManagerOf(LogicalDeviceT const& logicalDevice, std::optional<VulkanQueueT>& queue,
                                     VulkanGpuT const& gpu)
{
    if (gpu.m_MemoryProperties)
        return VulkanMemoryManagerT(logicalDevice, queue, *gpu.m_MemoryProperties);
    return VulkanMemoryManagerT(logicalDevice, queue);
}

} // namespace

// ---- pairs, box records and island data -------------------------------------------------

ScanlinesPairT::ScanlinesPairT(VulkanMemoryManagerT& memory)
    : m_Main(memory, VulkanDeviceT::kMainDims), m_Staging(memory, VulkanDeviceT::kStagingDims)
{
}

// The record keeps the address of the box, which is also its key in m_BoxData, so it must go once
// the runner drops the box. Nothing is uploaded here; boxRecord does that right after the
// construction.
VulkanBoxDataT::VulkanBoxDataT(VulkanDeviceT& device, BucketScanlinesT const& box, bool hasSwapped)
    : m_pDevice(&device), m_pBucket(&box), m_Occupied(device.memoryManager()), m_HasSwapped(hasSwapped)
{
    if (hasSwapped)
        m_OccupiedSwapped.emplace(device.memoryManager());
}

// Only reserves room: each orientation gets its offset in the island data, and uploadIslandData
// writes the content later. It therefore has to run after beginIslands and before islandsPrepared.
// The slices point into the orientation container, whose elements must stay where they are until
// that upload has read them.
void VulkanDeviceIslandDataT::init(BucketIslandT const& island)
{
    OrientationContainerT const* const orientations = island.orientations();
    std::size_t const count = orientations != nullptr ? orientations->size() : 0;
    m_Orientations.resize(count);
    for (std::size_t i = 0; i < count; ++i)
    {
        OrientationT const& orientation = (*orientations)[i];
        ScanlineArrayT const& scanlines = orientation.getScanlines();
        OrientationSliceT& slice = m_Orientations[i];
        slice.m_pDevice = m_pDevice;
        slice.m_pOrientation = &orientation;
        slice.m_Rows = static_cast<std::uint32_t>(scanlines.rowCount());
        // Column 0 holds the run counts, so an orientation with at most 5 runs in a row needs 6
        // columns. An empty one keeps the count column alone.
        slice.m_Columns = scanlines.empty() ? 1u : static_cast<std::uint32_t>(scanlines.maxRunCount() + 1);
        slice.m_Stride = static_cast<std::uint32_t>(gpu::scanlineStride(scanlines.rowCount()));
        slice.m_Words = slice.m_Columns * slice.m_Stride;
        slice.m_WordOffset = m_pDevice->layOutSlice(slice.m_Words);
    }
}

// ---- construction ---------------------------------------------------------------------

VulkanDeviceT::VulkanDeviceT(StageRunnerT& runner, std::uint32_t physicalDeviceIndex)
    : VulkanDeviceT(runner, gpuAt(physicalDeviceIndex))
{
}

// The initializers depend on each other: createdOn fills m_LogicalDevice before the memory manager
// is made from it, and the buffers take the memory manager's allocator. The body then settles the
// subgroup size and shader variant, which the pipelines need, and builds the resources of one mode
// only, grouped or not.
VulkanDeviceT::VulkanDeviceT(StageRunnerT& runner, VulkanGpuT const& gpu)
    : DeviceT(runner, kAllHooks), m_LogicalDevice(),
      m_MemoryManager(memoryManagerOf(createdOn(m_LogicalDevice, gpu), m_Queue, gpu)),
      m_IslandDataBuffer(m_MemoryManager.allocator(), BufferMemoryT::DeviceLocal),
      m_IslandStagingBuffer(m_MemoryManager.allocator(), BufferMemoryT::HostVisible), m_BoxData(1),
      m_GroupsTogether(runner.getParams().getGroupsTogether())
{
    auto const properties =
        m_LogicalDevice.physicalDevice
            .getProperties2<vk::PhysicalDeviceProperties2, vk::PhysicalDeviceSubgroupProperties>();
    m_MinStorageBufferOffsetAlignment =
        properties.get<vk::PhysicalDeviceProperties2>().properties.limits.minStorageBufferOffsetAlignment;
    std::optional<SubgroupEntryT> const subgroup = findSubgroupEntry(
        gpu.m_Subgroups, properties.get<vk::PhysicalDeviceSubgroupProperties>().subgroupSize);
    // Variant 0 is refused together with unknown sizes because it is the divisor of
    // m_RowsPerWorkgroup below. With variant 32 a workgroup covers 256 / 32 = 8 candidate rows.
    if (!subgroup || subgroup->m_ShaderVariant == 0)
        throw std::runtime_error("Vulkan: unsupported subgroup size");
    m_SubgroupSize = subgroup->m_SubgroupSize;
    m_ShaderVariant = subgroup->m_ShaderVariant;
    // Every search shader runs 32-lane warps, one candidate row per warp.
    m_RowsPerWorkgroup = static_cast<std::uint32_t>(kSearchWorkgroupSize) / m_ShaderVariant;
    m_BoxData.max_load_factor(1.0f);

    vk::Device const& dev = m_LogicalDevice.device;
    SubgroupEntryT const entry{m_SubgroupSize, m_ShaderVariant};
    // The mode is fixed for the device's life. Code that uses the group pairs or the ungrouped
    // search buffers has to check m_GroupsTogether or the optional first, as the other mode leaves
    // them empty.
    if (m_GroupsTogether)
    {
        m_GroupScanlines.emplace(m_MemoryManager);
        m_FrozenScanlines.emplace(m_MemoryManager);
        m_SwappedGroupScanlines.emplace(m_MemoryManager);
        m_FindLocationGroupsPipeline =
            std::make_unique<ComputePipelineT>(dev, entry, kFindLocationGroupsPipeline);
        m_FindBestRowGroupsPipeline =
            std::make_unique<ComputePipelineT>(dev, entry, kFindBestRowGroupsPipeline);
    }
    else
    {
        VulkanBufferAllocatorT& allocator = m_MemoryManager.allocator();
        m_LocationBuffer.emplace(allocator, BufferMemoryT::DeviceLocal);
        m_LocationBuffer->resize(kInitialRowWords);
        m_CostBuffer.emplace(allocator, BufferMemoryT::DeviceLocal);
        m_CostBuffer->resize(kInitialRowWords);
        m_BestRowBuffer.emplace(allocator, BufferMemoryT::DeviceLocal);
        m_BestRowBuffer->resize(kInitialBestRows);
        // The best-row records are written to device-local memory, which the CPU cannot count on
        // mapping, hence a host-visible buffer of the same size beside it.
        m_BestRowReadback.emplace(allocator, BufferMemoryT::HostVisible);
        m_BestRowReadback->resize(kInitialBestRows);
        m_FindLocationPipeline = std::make_unique<ComputePipelineT>(dev, entry, kFindLocationPipeline);
        m_FindBestRowPipeline = std::make_unique<ComputePipelineT>(dev, entry, kFindBestRowPipeline);
    }
    m_CopyScanlinesPipeline = std::make_unique<PooledComputePipelineT>(dev, m_SubgroupSize);
    // Until here m_Queue is empty, so the steps above must do without queue work.
    m_Queue.emplace(dev, m_LogicalDevice.queueFamilyIndex, 0, false);
}

// Members go in the reverse order of their declaration: the queue first (its
// destructor submits what is left and waits for it), the logical device last.
VulkanDeviceT::~VulkanDeviceT() = default;

std::unique_ptr<DeviceIslandDataT> VulkanDeviceT::createIslandData()
{
    return std::make_unique<VulkanDeviceIslandDataT>(*this);
}

// The branch has to follow the flag read in the constructor, since only the pipelines of that mode
// were created.
LocationSearchResultT VulkanDeviceT::findLocation(BucketScanlinesT const& box, BucketIslandT const& island)
{
    if (!m_GroupsTogether)
        return findLocationForIslandNonGrouped(box, island);
    return findLocationForIslandGrouped(box, island, RunnerGroupEdgesT(*this));
}

// ---- queue ---------------------------------------------------------------------------

void VulkanDeviceT::synchronize()
{
    m_MemoryManager.synchronize();
}

// The semaphore value tells how far the GPU has come. With a last job of 7 and a semaphore at 5
// this waits; with both at 7 it returns without touching the queue.
void VulkanDeviceT::synchronizeIfBusy()
{
    VulkanQueueT& q = *m_Queue;
    if (q.lastJobValue() > q.semaphoreValue())
        synchronize();
}

// Waits for the queued work but frees nothing: box records, buffers and pipelines stay for further
// use.
void VulkanDeviceT::release()
{
    synchronize();
}

// ---- boxes ------------------------------------------------------------------------------

VulkanBoxDataT& VulkanDeviceT::boxRecord(BucketScanlinesT const& box)
{
    // A known record is returned as it is, without a fresh upload; boxPrepared and the band
    // updates keep its content current.
    auto found = m_BoxData.find(&box);
    if (found != m_BoxData.end())
        return found->second;
    // Records of boxes the runner has dropped go first: their GPU memory
    // would otherwise stay for the device's life, and their addresses may
    // come back for other boxes. Queued uploads may still use them.
    StageRunnerT const& owner = *runner();
    // The search for dropped boxes runs only when a new box arrives, and the wait below is paid
    // only if there is one to drop.
    bool const dropped = std::any_of(m_BoxData.begin(), m_BoxData.end(),
                                     [&](auto const& entry) { return !owner.isBoxRecord(entry.first); });
    if (dropped)
    {
        synchronize();
        for (auto it = m_BoxData.begin(); it != m_BoxData.end();)
            it = owner.isBoxRecord(it->first) ? std::next(it) : m_BoxData.erase(it);
    }
    // Built in place in the map, with a swapped pair only in grouped mode.
    VulkanBoxDataT& record = m_BoxData.try_emplace(&box, *this, box, m_GroupsTogether).first->second;
    try
    {
        // A record is never searched before it holds its box.
        uploadBox(record);
    }
    catch (...)
    {
        // Without this, the next call would find the record and return it as if its upload had
        // succeeded. Once erased, the box is created and uploaded anew.
        m_BoxData.erase(&box);
        throw;
    }
    return record;
}

// Looks up without creating or uploading: null means that no record has been made for this box.
VulkanBoxDataT const* VulkanDeviceT::boxData(BucketScanlinesT const& box) const
{
    auto const found = m_BoxData.find(&box);
    return found == m_BoxData.end() ? nullptr : &found->second;
}

// Replaces the record's whole content from the box's arrays, unlike sendBand, which sends a range
// of rows. The copies are only queued on return.
void VulkanDeviceT::uploadBox(VulkanBoxDataT& record)
{
    auto const whole = [](ScanlinesPairT& pair, ScanlineArrayT const& array)
    {
        HostScanlinesBufferT& host = pair.m_Main.host();
        // The reset comes first because setScanlines writes just the rows the array has; rows left
        // from earlier content would otherwise still read as occupied. For an empty array the
        // reset alone gives the right content.
        host.reset();
        if (!array.empty())
            host.setScanlines(array, 0, ScanlineArrayT::kLastRow, nullptr);
        pair.m_Main.uploadWhole(true);
    };
    whole(record.m_Occupied, record.m_pBucket->m_Scanlines);
    if (record.m_OccupiedSwapped)
        whole(*record.m_OccupiedSwapped, record.m_pBucket->m_GroupShapeScanlines);
}

void VulkanDeviceT::boxPrepared(BucketScanlinesT const& box)
{
    // Has to be asked before boxRecord, which adds an unknown box and uploads it. The answer keeps
    // a new box from being uploaded twice and makes sure a known one is uploaded again.
    bool const known = m_BoxData.count(&box) != 0;
    // The upload may replace the record's storage, which uploads of the
    // last work item may still use.
    synchronizeIfBusy();
    VulkanBoxDataT& record = boxRecord(box);
    if (known)
        uploadBox(record);
}

// Sends rows first to last of the array, clipped at the array's end: with 10 rows, a band of 7 to
// 12 becomes 7 to 9. A band whose first row lies outside the array is dropped as a whole.
void VulkanDeviceT::sendBand(ScanlinesPairT& pair, ScanlineArrayT const& array, std::int32_t first,
                             std::int32_t last)
{
    if (array.empty() || first < 0 || first >= array.rowCount())
        return;
    last = std::min(last, array.rowCount() - 1);
    // An island without rows gives last = first - 1 and ends here.
    if (last < first)
        return;
    // The band is written into the staging pair, and a growing buffer
    // replaces storage: both are still read by the previous band's copies
    // until they have run. A search between two bands has waited already.
    if (pair.m_LastBand > m_Queue->semaphoreValue())
        synchronize();
    pair.m_Main.updateScanlines(array, static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(last),
                                pair.m_Staging, *m_CopyScanlinesPipeline, true);
    // Remembered for the check above: if this band's work ends at job 12, the next band on the
    // pair waits while the semaphore is still at 11. Bands on different pairs do not wait for each
    // other, as each pair has its own staging buffers.
    pair.m_LastBand = m_Queue->lastJobValue();
}

// Sends rows of array, while covered only tells which ones: from its first non-empty row to its
// end. If covered has 40 rows and the first non-empty one is 12, rows 12 to 39 are sent, including
// empty rows between them.
void VulkanDeviceT::sendCoveredRows(ScanlinesPairT& pair, ScanlineArrayT const& array,
                                    ScanlineArrayT const& covered)
{
    if (covered.empty())
        return;
    std::int32_t const first = covered.firstNonEmptyRowCached();
    // A negative row means that covered has rows but no runs, so nothing changed.
    if (first < 0)
        return;
    sendBand(pair, array, first, covered.rowCount() - 1);
}

// The rows are read from the runner's arrays, so the island must already have been added to them
// when this is called. Without groups the band goes straight into the box's record; with groups
// only the two group pairs change, and the box's record follows in boxFinished.
void VulkanDeviceT::islandPlaced(BucketScanlinesT const& box, BucketIslandT const& /*island*/,
                                 LocationSearchResultT const& location)
{
    // A result without an orientation placed nothing.
    if (location.m_pOrientation == nullptr)
        return;
    // In grouped mode too, this gives a box that has no record yet its record and first upload.
    VulkanBoxDataT& record = boxRecord(box);
    OrientationT const& orientation = *location.m_pOrientation;
    std::int32_t const rows = orientation.getScanlines().rowCount();
    if (!m_GroupsTogether)
    {
        sendBand(record.m_Occupied, box.m_Scanlines, location.m_Y, location.m_Y + rows - 1);
        return;
    }
    // The island went into the runner's group arrays; in the swapped array
    // its rows start at its x counted in rows.
    StageRunnerT const& owner = *runner();
    sendBand(*m_GroupScanlines, owner.getGroupScanlines(), location.m_Y, location.m_Y + rows - 1);
    // An x of 524288 units is 0.5 UV; with a row height of 1/256 that is row 128, and a swapped
    // shape of 10 rows then covers rows 128 to 137. Rounding, not truncating, keeps a quotient
    // that falls just below a whole row from landing one row too low.
    auto const swappedRow = static_cast<std::int32_t>(
        std::roundf(static_cast<float>(location.m_X) * kUvPerScanUnit / location.m_RowHeight));
    sendBand(*m_SwappedGroupScanlines, owner.getGroupShapeScanlines(), swappedRow,
             swappedRow + orientation.getSwappedScanlines().rowCount() - 1);
}

// ---- groups -----------------------------------------------------------------------------

void VulkanDeviceT::clearPair(ScanlinesPairT& pair)
{
    // The reset changes the host half only, so the whole buffer has to travel before shaders see
    // the rows as empty.
    pair.m_Main.host().reset();
    pair.m_Main.uploadWhole(true);
}

void VulkanDeviceT::scanlinesReset()
{
    // Without groups all three optionals are empty and the loop does nothing. Box records are not
    // touched here.
    for (std::optional<ScanlinesPairT>* pair :
         {&m_GroupScanlines, &m_SwappedGroupScanlines, &m_FrozenScanlines})
    {
        if (*pair)
            clearPair(**pair);
    }
}

// The runner must still hold the partial group when it calls this, since those scanlines tell
// which frozen rows to send. Only the device's copies of the group are cleared here, not the
// runner's arrays.
void VulkanDeviceT::targetScanlinesUpdated()
{
    if (!m_GroupsTogether)
        return;
    StageRunnerT const& owner = *runner();
    // The partial group was added into the frozen scanlines: the rows it covers changed there.
    sendCoveredRows(*m_FrozenScanlines, owner.getFrozenScanlines(), owner.getGroupScanlines());
    clearPair(*m_GroupScanlines);
    clearPair(*m_SwappedGroupScanlines);
}

// Without groups islandPlaced has sent each island's rows already. With groups the box's record
// has not seen them yet, so the rows covered by the finished group are sent now, in both the plain
// and the swapped shape.
void VulkanDeviceT::boxFinished(BucketScanlinesT const& box)
{
    if (!m_GroupsTogether)
        return;
    VulkanBoxDataT& record = boxRecord(box);
    StageRunnerT const& owner = *runner();
    sendCoveredRows(record.m_Occupied, box.m_Scanlines, owner.getGroupScanlines());
    if (record.m_OccupiedSwapped)
        sendCoveredRows(*record.m_OccupiedSwapped, box.m_GroupShapeScanlines, owner.getGroupShapeScanlines());
}

// ---- islands ----------------------------------------------------------------------------

void VulkanDeviceT::beginIslands()
{
    // Restarts the layout at word 0. Offsets handed out before no longer fit the data, so islands
    // have to be laid out again before the next upload.
    m_IslandDataWords = 0;
}

// Hands out consecutive ranges, and because each span is a multiple of the alignment, each offset
// can be bound. With an alignment of 64 bytes, a first slice of 20 words takes 80 bytes, rounded
// up to 128, so it lies at word 0 and the next at word 32.
std::uint64_t VulkanDeviceT::layOutSlice(std::uint32_t words)
{
    std::uint64_t const offset = m_IslandDataWords;
    m_IslandDataWords += sliceSpan(words, m_MinStorageBufferOffsetAlignment);
    return offset;
}

VulkanDeviceIslandDataT const& VulkanDeviceT::islandData(BucketIslandT const& island) const
{
    // The cast gives null both for an entry without data and for data made by another kind of
    // device.
    auto const* data = dynamic_cast<VulkanDeviceIslandDataT const*>(island.m_pDeviceData.get());
    if (data == nullptr)
        throw std::logic_error("An island entry without the Vulkan device's data");
    std::size_t const count = island.orientations() != nullptr ? island.orientations()->size() : 0;
    // Fewer slices than orientations means that orientations were added after init laid the island
    // out, and a search would index past the slices. Surplus slices are accepted.
    if (data->orientations().size() < count)
        throw std::logic_error("Island data older than the island's orientations");
    return *data;
}

void VulkanDeviceT::islandsPrepared()
{
    std::vector<BucketIslandT> const& entries = runner()->getIslandEntries();
    // m_Entries points into the runner's vector and is rebuilt at each preparation, as the
    // pointers last only while that vector stays unchanged.
    m_Entries.clear();
    m_Entries.reserve(entries.size());
    for (BucketIslandT const& entry : entries)
        m_Entries.push_back(&entry);
    uploadIslandData(m_Entries);
    ensureOrientationPools(*maxOrientationCount());
}

// Writes the slices at their offsets into the staging buffer and queues one copy of it to the
// device buffer. Both use the same word offsets, so a slice's m_WordOffset holds for the shaders
// too.
void VulkanDeviceT::uploadIslandData(std::span<BucketIslandT const* const> entries)
{
    std::uint64_t const words = m_IslandDataWords;
    if (words == 0)
        return;
    // The staging buffer is written, and both buffers may be replaced,
    // while the copy of the last preparation may still be queued.
    synchronizeIfBusy();
    m_IslandStagingBuffer.resize(words);
    {
        // The mapping lives in its own scope and ends before the copy is recorded.
        MappedMemoryT const mapped(m_IslandStagingBuffer.allocation());
        auto* const base = static_cast<ScanGenericIT<int>*>(mapped.data());
        for (BucketIslandT const* entry : entries)
        {
            for (OrientationSliceT const& slice : islandData(*entry).orientations())
            {
                // Slices laid out before the last beginIslands lie beyond the data.
                if (slice.m_WordOffset + slice.m_Words > words)
                    throw std::logic_error("Island data laid out before the islands were begun");
                gpu::ScanlineRegionT const region{base + slice.m_WordOffset,
                                                  static_cast<std::int32_t>(slice.m_Stride)};
                fillScanlineColumns(region, slice.m_pOrientation->getScanlines(),
                                    static_cast<std::int32_t>(slice.m_Columns));
            }
        }
    }
    m_IslandDataBuffer.resize(words);
    m_MemoryManager.CopyAsync(*m_IslandDataBuffer.allocation(), *m_IslandStagingBuffer.allocation(),
                              words * sizeof(std::int32_t));
    // Submits the copy without waiting for it; the next preparation waits at its start if it is
    // still running.
    m_Queue->flush();
}

void VulkanDeviceT::ensureOrientationPools(std::size_t count)
{
    // The pools only grow in number, so those made for an earlier, larger preparation are kept and
    // reused.
    if (m_OrientationPools.size() >= count)
        return;
    std::uint32_t const descriptors = m_GroupsTogether ? OrientationDescriptorPoolT::kGroupedDescriptorCount
                                                       : OrientationDescriptorPoolT::kDescriptorCount;
    m_OrientationPools.reserve(count);
    while (m_OrientationPools.size() < count)
        m_OrientationPools.emplace_back(m_LogicalDevice.device, descriptors);
}

} // namespace tgrx_core::vulkan
