#pragma once
// VulkanDeviceT: the packing device that searches island locations on one
// Vulkan GPU with compute shaders. Every stage runner builds its own, so a
// packer thread that runs several stages holds several logical devices on
// one GPU, each with its own queue, buffers and pipelines.
//
// It keeps GPU copies of everything a search reads, in the GPU scanline
// layout, and updates them band by band as the stage runner reports changes:
//   - the scanlines of every island orientation, one slice after another in
//     one shared storage buffer (each slice starts at an offset the GPU
//     accepts for a storage binding, so a search binds it as a range);
//   - per target box (VulkanBoxDataT): its occupied scanlines and, for stages
//     that pack groups together, its swapped occupied scanlines;
//   - for grouped stages: the runner's group, swapped group and frozen
//     scanlines.
//
// Work: every upload and search is recorded on the device's one queue, in
// call order. Uploads do not wait; a search records its dispatches behind
// them, submits once and waits once before it reads its results. A staging
// pair carries one band at a time: a second band through the same pair
// before a wait waits for the first. Storage that recorded work may still
// read is never replaced before the queue is idle.
//
// The device belongs to one stage runner and is used only on that runner's
// packer thread; nothing is locked here apart from the queue's own lock.

#include "device/gpu_search.hpp"
#include "device/vulkan/compute_pipelines.hpp"
#include "device/vulkan/growable_buffer.hpp"
#include "device/vulkan/logical_device.hpp"
#include "device/vulkan/scanline_buffers.hpp"
#include "device/vulkan/search_layout.hpp"
#include "device/vulkan/shader_interface.hpp"
#include "device/vulkan/subgroup_table.hpp"
#include "device/vulkan/vulkan_memory.hpp"
#include "device/vulkan/vulkan_queue.hpp"
#include "placement/device.hpp"
#include "placement/stage_runner.hpp"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace tgrx_core
{
class GroupEdgeSearchT;
}

namespace tgrx_core::vulkan
{

class VulkanDeviceT;

// The GPU a device is built on: the engine names it by its position in the
// process-wide instance's physical-device list; a test hands in a physical
// device of an instance of its own, with a subgroup table and memory
// properties of its own.
struct VulkanGpuT
{
    std::int32_t m_PhysicalDeviceIndex = 0;
    // Used instead of the index when not null.
    vk::PhysicalDevice m_PhysicalDevice;
    SubgroupTableT m_Subgroups = kSubgroupTable;
    // The memory types the buffers may use; the GPU's own when absent.
    std::optional<vk::PhysicalDeviceMemoryProperties> m_MemoryProperties;
};

// Where one orientation's scanlines lie in the device's island data.
struct OrientationSliceT
{
    VulkanDeviceT* m_pDevice = nullptr;
    // First 32-bit word of the slice in the island staging and data buffers.
    std::uint64_t m_WordOffset = 0;
    OrientationT const* m_pOrientation = nullptr;
    // The largest entry count of the orientation's rows, plus 1.
    std::uint32_t m_Columns = 0;
    std::uint32_t m_Rows = 0;
    // Words per column: the rows rounded up to a multiple of 32.
    std::uint32_t m_Stride = 0;
    // m_Columns * m_Stride.
    std::uint32_t m_Words = 0;
};

// The device's data of one island entry: a slice per orientation, in the
// order of the entry's orientation list. A slice is valid from the
// islandsPrepared that follows its init until the next beginIslands.
class VulkanDeviceIslandDataT final : public DeviceIslandDataT
{
public:
    explicit VulkanDeviceIslandDataT(VulkanDeviceT& device) : m_pDevice(&device) {}

    // Lays the entry's orientations out behind the slices laid out so far.
    // std::runtime_error "Vulkan: could not align for storage buffer offset"
    // when a slice cannot start at an aligned whole word.
    void init(BucketIslandT const& island) override;

    std::vector<OrientationSliceT> const& orientations() const { return m_Orientations; }

private:
    VulkanDeviceT* m_pDevice;
    std::vector<OrientationSliceT> m_Orientations;
};

// A scanline buffer pair and the staging pair through which bands of rows
// reach it.
struct ScanlinesPairT
{
    ScanlinesPairT(VulkanMemoryManagerT& memory);

    HostDeviceScanlinesBufferT m_Main;
    HostDeviceScanlinesBufferT m_Staging;
    // The queue value of the last band sent through the pair: until the
    // queue has reached it, that band's copies still read the staging pair.
    std::uint64_t m_LastBand = 0;
};

// The device's record of one target box of its runner.
class VulkanBoxDataT
{
public:
    // The occupied pair and, for a stage that packs groups together, the
    // swapped occupied pair, at the starting sizes.
    VulkanBoxDataT(VulkanDeviceT& device, BucketScanlinesT const& box, bool hasSwapped);

    VulkanDeviceT* m_pDevice;
    BucketScanlinesT const* m_pBucket;
    ScanlinesPairT m_Occupied;
    std::optional<ScanlinesPairT> m_OccupiedSwapped;
    bool m_HasSwapped;
};

class VulkanDeviceT : public DeviceT
{
public:
    // Starting sizes: full scanline buffers, staging buffers, the search
    // buffers without groups (words, records).
    static constexpr ScanlineDimsT kMainDims{64, 500};
    static constexpr ScanlineDimsT kStagingDims{32, 256};
    static constexpr std::size_t kInitialRowWords = 1024;
    static constexpr std::size_t kInitialBestRows = 50;

    // Builds, in this order, the logical device on the GPU, the memory
    // manager, the subgroup choice, the buffers and pipelines of the stage's
    // mode, the CopyScanlines pipeline and last the queue. Throws when a step
    // fails; what was built is released again. A subgroup size outside the
    // table: std::runtime_error "Vulkan: unsupported subgroup size".
    VulkanDeviceT(StageRunnerT& runner, std::uint32_t physicalDeviceIndex);
    VulkanDeviceT(StageRunnerT& runner, VulkanGpuT const& gpu);
    // The queue goes first (its pending work completes), the logical device last.
    ~VulkanDeviceT() override;

    // The grouped search when the stage packs groups together, else the
    // search without groups.
    LocationSearchResultT findLocation(BucketScanlinesT const& box, BucketIslandT const& island) override;
    std::unique_ptr<DeviceIslandDataT> createIslandData() override;
    // The rows the placed island changed: the box's without groups, the
    // runner's group and swapped group scanlines with them.
    void islandPlaced(BucketScanlinesT const& box, BucketIslandT const& island,
                      LocationSearchResultT const& location) override;
    // The whole box goes up.
    void boxPrepared(BucketScanlinesT const& box) override;
    // The island data is laid out anew from word 0.
    void beginIslands() override;
    // Uploads every entry's slices in one copy; one descriptor pool per
    // orientation index of the largest island.
    void islandsPrepared() override;
    // Every recorded upload has completed on return.
    void release() override;
    // The upload of islandsPrepared for the given entries (the runner's, or
    // entries a test holds): their slices, laid out since the last
    // beginIslands, into the island data in one copy.
    void uploadIslandData(std::span<BucketIslandT const* const> entries);
    // Grouped stages: the three grouped pairs read as empty.
    void scanlinesReset() override;
    // Grouped stages: the frozen rows the partial group covered go up, and
    // the group pairs read as empty.
    void targetScanlinesUpdated() override;
    // Grouped stages: the box rows the committed group covers go up.
    void boxFinished(BucketScanlinesT const& box) override;

    // The lowest-cost location without groups: per orientation the leftmost
    // collision-free x of every candidate row and its cost on the GPU, then
    // the cheapest block record (the lower orientation, then the lower block
    // wins ties).
    LocationSearchResultT findLocationForIslandNonGrouped(BucketScanlinesT const& box,
                                                          BucketIslandT const& island);
    // The lowest-cost location touching the current group: the GPU sweeps
    // the rows between the group's edge rows, `edges` walks the edge rows on
    // the CPU while the GPU works; of equal costs the edge position stays.
    // Cost +infinity when nothing was found.
    LocationSearchResultT findLocationForIslandGrouped(BucketScanlinesT const& box,
                                                       BucketIslandT const& island,
                                                       GroupEdgeSearchT const& edges);

    // One compute dispatch of a search, as recorded (tests and benchmarks).
    enum class DispatchKindT
    {
        FindLocation,
        FindBestRow,
        FindLocationGroups,
        FindBestRowGroups,
    };
    struct DispatchT
    {
        DispatchKindT m_Kind;
        std::uint32_t m_Orientation;
        std::uint32_t m_Workgroups;
        // The first workgroup's index (vkCmdDispatchBase); 0 for the whole range.
        std::uint32_t m_FirstWorkgroup = 0;

        bool operator==(DispatchT const&) const = default;
    };
    // The dispatches of the last search, in recording order.
    std::vector<DispatchT> const& lastSearchDispatches() const { return m_Dispatches; }
    // The sizes of the last search without groups.
    SearchLayoutT const& lastSearchLayout() const { return m_LastLayout; }
    // Candidate rows per chunk of a search without groups
    // (gpu::kSearchChunkCandidates); tests take smaller chunks, in whole
    // best-row blocks (std::invalid_argument otherwise).
    void setSearchChunkCandidates(std::uint32_t candidates);

    // ---- what the members and tests read -------------------------------------------
    LogicalDeviceT const& logicalDevice() const { return m_LogicalDevice; }
    vk::Device const& device() const { return m_LogicalDevice.device; }
    VulkanMemoryManagerT& memoryManager() { return m_MemoryManager; }
    VulkanQueueT& queue() { return *m_Queue; }
    std::uint64_t minStorageBufferOffsetAlignment() const { return m_MinStorageBufferOffsetAlignment; }
    std::uint32_t rowsPerWorkgroup() const { return m_RowsPerWorkgroup; }
    std::uint64_t islandDataWords() const { return m_IslandDataWords; }
    std::uint32_t subgroupSize() const { return m_SubgroupSize; }
    std::uint32_t shaderVariant() const { return m_ShaderVariant; }
    bool groupsTogether() const { return m_GroupsTogether; }

    GrowableBufferT<std::int32_t> const& islandDataBuffer() const { return m_IslandDataBuffer; }
    GrowableBufferT<std::int32_t> const& islandStagingBuffer() const { return m_IslandStagingBuffer; }
    std::size_t orientationPoolCount() const { return m_OrientationPools.size(); }
    // Null unless the device was built for the matching mode.
    ComputePipelineT const* findLocationPipeline() const { return m_FindLocationPipeline.get(); }
    ComputePipelineT const* findBestRowPipeline() const { return m_FindBestRowPipeline.get(); }
    ComputePipelineT const* findLocationGroupsPipeline() const { return m_FindLocationGroupsPipeline.get(); }
    ComputePipelineT const* findBestRowGroupsPipeline() const { return m_FindBestRowGroupsPipeline.get(); }
    PooledComputePipelineT& copyScanlinesPipeline() { return *m_CopyScanlinesPipeline; }
    GrowableBufferT<std::int32_t> const* locationBuffer() const { return ptr(m_LocationBuffer); }
    GrowableBufferT<float> const* costBuffer() const { return ptr(m_CostBuffer); }
    GrowableBufferT<BestRowRecordT> const* bestRowBuffer() const { return ptr(m_BestRowBuffer); }
    GrowableBufferT<BestRowRecordT> const* bestRowReadback() const { return ptr(m_BestRowReadback); }
    ScanlinesPairT const* groupScanlines() const { return ptr(m_GroupScanlines); }
    ScanlinesPairT const* swappedGroupScanlines() const { return ptr(m_SwappedGroupScanlines); }
    ScanlinesPairT const* frozenScanlines() const { return ptr(m_FrozenScanlines); }
    // The record of a box; null when the device has none.
    VulkanBoxDataT const* boxData(BucketScanlinesT const& box) const;
    std::size_t boxRecordCount() const { return m_BoxData.size(); }

    // ---- what the island data asks of its device ------------------------------------
    // Lays out a slice of `words` words behind the slices laid out so far
    // and returns its first word; the slice's bytes are rounded up to the
    // storage-offset alignment.
    std::uint64_t layOutSlice(std::uint32_t words);

private:
    // The grouped search's workspace of one orientation index.
    struct GroupedOrientationT
    {
        explicit GroupedOrientationT(VulkanDeviceT& device);

        bool m_Active = false;
        // searchRowRange's rows with their edge flags.
        RowRangeT m_Range;
        // The rows the GPU sweeps: the range without its edge rows.
        RowRangeT m_RowData;
        // Candidate rows of m_RowData; none for a skipped orientation.
        std::uint32_t sweptCandidates() const { return m_Active ? candidateRows(m_RowData) : 0; }
        GrowableBufferT<std::int32_t> m_BestX;
        GrowableBufferT<float> m_RowCost;
        // Per block of 256 candidates, its best row (relative to the first).
        GrowableBufferT<BestRowRecordT> m_BlockBest;
        GrowableBufferT<BestRowRecordT> m_BlockBestReadback;
    };

    struct PointerHashT
    {
        std::size_t operator()(BucketScanlinesT const* box) const noexcept
        {
            return reinterpret_cast<std::uintptr_t>(box);
        }
    };

    template <typename T> static T const* ptr(std::optional<T> const& member)
    {
        return member ? &*member : nullptr;
    }

    // The record of the box, created when new.
    VulkanBoxDataT& boxRecord(BucketScanlinesT const& box);
    // The island's data, laid out for at least its current orientations.
    VulkanDeviceIslandDataT const& islandData(BucketIslandT const& island) const;
    // Flushes the queue and waits until it is idle.
    void synchronize();
    // The same when work was enqueued since the queue was last idle.
    void synchronizeIfBusy();
    // Every row of the pair reads as empty, on both sides.
    void clearPair(ScanlinesPairT& pair);
    // Rows first..last (clamped to the array's last row) of the array into
    // the pair, asynchronously; when the pair's previous band may still be
    // queued, the queue is waited for first. A band that starts past the
    // array, or an array without rows, sends nothing.
    void sendBand(ScanlinesPairT& pair, ScanlineArrayT const& array, std::int32_t first, std::int32_t last);
    // The rows from the first non-empty row of `covered` to its last row: what
    // a group (or its swapped form) changed in `array`. A group without a
    // non-empty row changed nothing, and nothing is sent.
    void sendCoveredRows(ScanlinesPairT& pair, ScanlineArrayT const& array, ScanlineArrayT const& covered);
    // The box's whole scanlines into its record.
    void uploadBox(VulkanBoxDataT& record);
    // At least count orientation descriptor pools, sized for the mode's sets.
    void ensureOrientationPools(std::size_t count);
    // The island slice as a storage binding.
    vk::DescriptorBufferInfo sliceBinding(OrientationSliceT const& slice) const;
    // A pair's device buffer, whole, as a storage binding.
    static vk::DescriptorBufferInfo occupiedBinding(ScanlinesPairT const& pair);
    // Binds the buffers to bindings 0, 1, ... of a search set of an
    // orientation pool (slot), which is allocated on first use.
    void writeSearchSet(vk::DescriptorSet& slot, OrientationDescriptorPoolT& pool,
                        ComputePipelineT const& pipeline,
                        std::initializer_list<vk::DescriptorBufferInfo> buffers) const;
    // The barrier that opens every search's recording.
    static void recordSearchStart(vk::CommandBuffer& commandBuffer);
    // Push constants, pipeline, set and dispatch; noted in the dispatch list.
    void recordDispatch(vk::CommandBuffer& commandBuffer, ComputePipelineT const& pipeline,
                        vk::DescriptorSet set, void const* push, std::uint32_t pushBytes,
                        DispatchT const& dispatch);
    // The sizes FindBestRow and the grouped costs read, for the box and orientation.
    FindBestRowPushT bestRowPush(BucketScanlinesT const& box, OrientationT const& orientation,
                                 float rowHeight, RowRangeT const& rows) const;
    // Pixel step of the x walks in 2^-20 UV, 0 without pixel-perfect alignment.
    std::int32_t pixelStep() const;

    // ---- members, in the order they are built ----------------------------------------
    LogicalDeviceT m_LogicalDevice;
    VulkanMemoryManagerT m_MemoryManager;
    GrowableBufferT<std::int32_t> m_IslandDataBuffer;
    GrowableBufferT<std::int32_t> m_IslandStagingBuffer;
    std::vector<OrientationDescriptorPoolT> m_OrientationPools;
    std::unique_ptr<ComputePipelineT> m_FindLocationPipeline;
    std::unique_ptr<ComputePipelineT> m_FindBestRowPipeline;
    std::unique_ptr<ComputePipelineT> m_FindLocationGroupsPipeline;
    std::unique_ptr<ComputePipelineT> m_FindBestRowGroupsPipeline;
    std::unique_ptr<PooledComputePipelineT> m_CopyScanlinesPipeline;
    std::optional<GrowableBufferT<std::int32_t>> m_LocationBuffer;
    std::optional<GrowableBufferT<float>> m_CostBuffer;
    std::optional<GrowableBufferT<BestRowRecordT>> m_BestRowBuffer;
    std::optional<GrowableBufferT<BestRowRecordT>> m_BestRowReadback;
    std::optional<ScanlinesPairT> m_GroupScanlines;
    std::optional<ScanlinesPairT> m_SwappedGroupScanlines;
    std::optional<ScanlinesPairT> m_FrozenScanlines;
    std::unordered_map<BucketScanlinesT const*, VulkanBoxDataT, PointerHashT> m_BoxData;
    std::vector<GroupedOrientationT> m_GroupedOrientations;
    std::optional<VulkanQueueT> m_Queue;
    std::uint64_t m_MinStorageBufferOffsetAlignment = 1;
    std::uint32_t m_RowsPerWorkgroup = 0;
    std::uint64_t m_IslandDataWords = 0;
    std::uint32_t m_SubgroupSize = 0;
    std::uint32_t m_ShaderVariant = 0;
    bool m_GroupsTogether;
    std::vector<DispatchT> m_Dispatches;
    // The runner's entries of the last preparation (reused storage).
    std::vector<BucketIslandT const*> m_Entries;
    SearchLayoutT m_LastLayout;
    std::uint32_t m_ChunkCandidates = gpu::kSearchChunkCandidates;
};

} // namespace tgrx_core::vulkan
