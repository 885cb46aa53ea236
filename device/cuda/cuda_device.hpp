#pragma once
// CudaDeviceT: the packing device that searches island locations on one
// NVIDIA GPU. It keeps GPU copies of everything a search reads, in the GPU
// scanline layout, and updates them band by band as the stage runner reports
// changes:
//   - per target box (CudaBoxDataT): the box's occupied scanlines and, for
//     stages that pack groups together, its swapped occupied scanlines;
//   - per island entry (CudaDeviceIslandDataT): every orientation's
//     scanlines and, for grouped stages, their swapped form;
//   - for grouped stages: the runner's group, swapped group and frozen
//     scanlines.
// A search launches two kernels per orientation, each orientation on its own
// stream so that all of them are in flight at once, copies the per-block
// bests back in one copy after one device-wide synchronisation and reduces
// them on the host.
//
// Every runtime status is checked ("Cuda error"). Uploads, resets and band
// copies run on the default stream; the orientation streams are blocking
// streams, so both are ordered against each other. The device belongs to one
// stage runner and is used only on that runner's packer thread; nothing is
// locked here.

#include "device/cuda/cuda_runtime.hpp"
#include "device/cuda/device_arrays.hpp"
#include "device/cuda/scanline_buffers.hpp"
#include "device/gpu_search.hpp"
#include "placement/device.hpp"
#include "placement/stage_runner.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tgrx_core
{
class GroupEdgeSearchT;
}

namespace tgrx_core::cuda
{

class CudaDeviceT;

// The device's record of one target box of its runner.
class CudaBoxDataT
{
public:
    // Both sets at the standard sizes, pinned; the swapped one only for
    // stages that pack groups together.
    CudaBoxDataT(CudaDeviceT& device, BucketScanlinesT const& box, bool groupsTogether);

    // The whole box (occupied and, with groups, swapped occupied scanlines)
    // replaces what the GPU holds.
    void prepare();
    // The rows the placed island changed: the box's without groups, the
    // runner's group and swapped group scanlines with them.
    void islandPlaced(LocationSearchResultT const& location);
    // After a group was committed into the box: the box rows the group covers.
    void groupCommitted();

    ScanlinesBufferSetT const& occupied() const { return m_Occupied; }
    ScanlinesBufferSetT const* occupiedSwapped() const
    {
        return m_OccupiedSwapped ? &*m_OccupiedSwapped : nullptr;
    }

private:
    CudaDeviceT* m_pDevice;
    BucketScanlinesT const* m_pBox;
    ScanlinesBufferSetT m_Occupied;
    std::optional<ScanlinesBufferSetT> m_OccupiedSwapped;
};

// A pinned host buffer and its device copy, of one orientation's scanlines.
struct IslandScanlinesPairT
{
    HostScanlinesBufferT m_Host{true};
    DeviceScanlinesBufferT m_Device;

    // The scanlines into the host buffer (growth factor 1.2) and on to the
    // device, asynchronously on the default stream.
    void send(ScanlineArrayT const& scanlines);
};

// The device's data of one island entry: the GPU scanlines of each of its
// orientations, by orientation index.
class CudaDeviceIslandDataT final : public DeviceIslandDataT
{
public:
    struct OrientationBuffersT
    {
        IslandScanlinesPairT m_Scanlines;
        // The swapped scanlines; grouped stages only.
        std::optional<IslandScanlinesPairT> m_Swapped;
    };

    // Records grow to the orientation count and never shrink; records
    // beyond the current count are left as they are.
    void init(BucketIslandT const& island) override;

    std::vector<OrientationBuffersT> const& orientations() const { return m_Orientations; }

private:
    std::vector<OrientationBuffersT> m_Orientations;
};

class CudaDeviceT : public DeviceT
{
public:
    using RowCostInfoT = cuda::RowCostInfoT;

    // Starting sizes of the non-grouped search's arrays.
    static constexpr std::size_t kInitialRowElements = 1024;
    static constexpr std::size_t kInitialRowCostRecords = 50;

    // Selects the GPU and allocates the search arrays; with a grouped stage
    // also the group, swapped group and frozen buffer sets.
    CudaDeviceT(StageRunnerT& runner, std::int32_t cudaDeviceIndex);
    // Waits for the GPU first; the resources go afterwards.
    ~CudaDeviceT() override;

    // The grouped search when the stage packs groups together, else the
    // non-grouped one.
    LocationSearchResultT findLocation(BucketScanlinesT const& box, BucketIslandT const& island) override;
    std::unique_ptr<DeviceIslandDataT> createIslandData() override;
    void islandPlaced(BucketScanlinesT const& box, BucketIslandT const& island,
                      LocationSearchResultT const& location) override;
    void boxPrepared(BucketScanlinesT const& box) override;
    // One stream per orientation index of the largest island.
    void islandsPrepared() override;
    // Grouped stages: the group arrays on the GPU are emptied.
    void scanlinesReset() override;
    // Grouped stages: the band of the frozen scanlines that the partial group
    // covered goes up, and the group arrays are emptied.
    void targetScanlinesUpdated() override;
    // Grouped stages: the box rows the committed group covers go up.
    void boxFinished(BucketScanlinesT const& box) override;

    // The lowest-cost location without groups: per orientation the leftmost
    // collision-free x of every candidate row and its cost, then the cheapest
    // record over the orientations (the lower index wins ties).
    LocationSearchResultT findLocationForIslandNonGrouped(BucketScanlinesT const& box,
                                                          BucketIslandT const& island);
    // The lowest-cost location touching the current group: the GPU sweeps
    // the rows between the group's edge rows, the edge rows themselves are
    // walked on the CPU by `edges` while the GPU works. Cost +infinity when
    // nothing was found.
    LocationSearchResultT findLocationForIslandGrouped(BucketScanlinesT const& box,
                                                       BucketIslandT const& island,
                                                       GroupEdgeSearchT const& edges);

    // ---- what tests look at ------------------------------------------------------
    std::int32_t cudaDeviceIndex() const { return m_CudaDeviceIndex; }
    std::size_t streamCount() const { return m_Streams.size(); }
    StreamT stream(std::size_t orientation) const { return m_Streams[orientation]; }
    // The record of a box; null when the device has none.
    CudaBoxDataT const* boxData(BucketScanlinesT const& box) const;
    std::size_t boxRecordCount() const { return m_Boxes.size(); }
    // Null unless the stage packs groups together.
    ScanlinesBufferSetT const* groupBuffers() const { return m_GroupBuffers ? &*m_GroupBuffers : nullptr; }
    ScanlinesBufferSetT const* swappedGroupBuffers() const
    {
        return m_SwappedGroupBuffers ? &*m_SwappedGroupBuffers : nullptr;
    }
    ScanlinesBufferSetT const* frozenBuffers() const { return m_FrozenBuffers ? &*m_FrozenBuffers : nullptr; }
    std::size_t rowElementCapacity() const { return m_RowBestX.capacity(); }
    std::size_t rowCostCapacity() const { return m_RowCosts.capacity(); }
    // Candidate rows per chunk of a search (gpu::kSearchChunkCandidates);
    // tests take smaller chunks, in whole best-row blocks (std::invalid_argument
    // otherwise).
    void setSearchChunkCandidates(std::uint32_t candidates);

private:
    friend class CudaBoxDataT;

    // The grouped search's workspace of one orientation index.
    struct GroupSearchRecordT
    {
        // Searched on the GPU in the current call.
        bool m_Active = false;
        RowRangeT m_Range;
        // The range without its edge rows.
        RowDataT m_RowData{0, -1, 1};
        DeviceArrayT<ScanGenericIT<int>> m_BestX;
        DeviceArrayT<float> m_RowCost;
        // Per block of 512 candidates, its best row (relative to the first).
        DeviceArrayT<RowCostInfoT> m_BlockBest;
        PinnedArrayT<RowCostInfoT> m_BlockBestHost;
    };

    // Destroys its streams with the device; failures there are not reported.
    class StreamsT
    {
    public:
        StreamsT() = default;
        ~StreamsT();
        StreamsT(StreamsT const&) = delete;
        StreamsT& operator=(StreamsT const&) = delete;

        std::size_t size() const { return m_Streams.size(); }
        StreamT operator[](std::size_t i) const { return m_Streams[i]; }
        // At least count streams: when there are fewer, all are made anew.
        void ensure(std::size_t count);

    private:
        std::vector<StreamT> m_Streams;
    };

    struct PointerHashT
    {
        std::size_t operator()(BucketScanlinesT const* box) const noexcept
        {
            return reinterpret_cast<std::uintptr_t>(box);
        }
    };

    // The record of the box, created and filled with the whole box when new.
    CudaBoxDataT& boxRecord(BucketScanlinesT const& box);
    // What a search needs of its island: the orientation's data record.
    CudaDeviceIslandDataT const& islandData(BucketIslandT const& island) const;
    // The sizes of the costs: the orientation's, the box's extents and size.
    ScanlineDimensionsT dimensions(BucketScanlinesT const& box, OrientationT const& orientation,
                                   float rowHeight) const;
    // The pixel size (UV) of the snapping kernels; 0 without pixel-perfect alignment.
    float pixelSize() const;
    // Empties a set on both sides: every row of the GPU copy and of its
    // host buffer reads as empty.
    static void clearSet(ScanlinesBufferSetT& set);

    std::int32_t m_CudaDeviceIndex;
    bool m_GroupsTogether;
    DeviceArrayT<ScanGenericIT<int>> m_RowBestX;
    DeviceArrayT<float> m_RowMeasure;
    DeviceArrayT<RowCostInfoT> m_RowCosts;
    PinnedArrayT<RowCostInfoT> m_RowCostsHost;
    StreamsT m_Streams;
    std::optional<ScanlinesBufferSetT> m_GroupBuffers;
    std::optional<ScanlinesBufferSetT> m_SwappedGroupBuffers;
    std::optional<ScanlinesBufferSetT> m_FrozenBuffers;
    std::unordered_map<BucketScanlinesT const*, CudaBoxDataT, PointerHashT> m_Boxes;
    std::vector<GroupSearchRecordT> m_GroupSearchRecords;
    std::uint32_t m_ChunkCandidates = gpu::kSearchChunkCandidates;
};

} // namespace tgrx_core::cuda
