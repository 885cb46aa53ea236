#pragma once
// CpuDeviceT: the packing device that is always there. It finds the
// lowest-cost position of an island in a box by walking the candidate rows
// of every orientation and, in each row, the leftmost position where every
// island row fits between the spans already in the box; the cost prefers low
// positions with little free room to the left, inside the box's current
// extents. For stages that pack groups together it runs the grouped search
// instead (grouped_location_search.hpp): positions next to the group being
// placed, costed by how tightly the island fits against it. The work is
// spread over oneTBB workers: one task per orientation, or, when there are
// more workers than orientations need, one task per orientation that cuts
// its rows into chunks (cpu_device.cpp).
//
// The device reads the runner's rasters directly. It keeps absolute-span
// indexes of them, so a row test is a binary search: of each box's occupied
// raster (rebuilt when the box is prepared, updated for the rows an island
// covers when it is placed or a group is committed) and, for grouped
// packing, of each box's swapped group raster and of the runner's group,
// swapped group and frozen rasters (updated when an island joins the group,
// rebuilt before the next search after the runner emptied or froze them).
// It belongs to one packer thread; its searches run on workers while that
// thread waits, and nothing changes the rasters, entries or skip mask
// meanwhile.
//
// Ties: orientations are merged so that of equal costs the lower orientation
// index wins, and rows and chunks so that the lower row wins; chunks above
// the lowest row that ended a chunked search are not merged. The result of a
// search therefore does not depend on which worker finishes first. With
// groups the chunked search also finds what the sequential walk finds (its
// merge replays the walk's overflow bound), so which of the two the worker
// count chooses does not change a grouped layout either.

#include "device/free_row_index.hpp"
#include "device/grouped_location_search.hpp"
#include "device/scanline_span_index.hpp"
#include "placement/device.hpp"

#include <oneapi/tbb/task_group.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace tgrx_core
{

class OrientationT;
class ScanlineArrayT;
class StageParamsT;
struct RowRangeT;

class CpuDeviceT final : public DeviceT
{
public:
    // Rows per chunk of the chunked search and chunks per batch.
    static constexpr std::int32_t kChunkRows = 10;
    static constexpr std::size_t kBatchChunks = 100;

    // One island row as the free-row index sees it: its longest span's
    // width class and offset from the island's x.
    // With it, the cells it covers whole wherever in a cell the island's x
    // lies: m_Cells (0: none, at most 64) from m_CellShift cells right of
    // that x cell.
    struct RowProbeT
    {
        std::int32_t m_Row;
        std::int32_t m_Class;
        std::int32_t m_Offset;
        std::int32_t m_CellShift;
        std::int32_t m_Cells;
    };

    // One chunk of candidate rows of the chunked search.
    struct ChunkT
    {
        std::int32_t m_FirstRow = 0;
        std::int32_t m_LastRow = -1;
        LocationSearchResultT m_Best;
        bool m_EdgeBelow = false;
        bool m_EdgeAbove = false;
        // Grouped: the chunk's best after each walk that lowered it, bottom
        // up, so that the merge stops where the overflow bound stops the
        // sequential walk. One entry per walk at most: a chunk walks each of
        // its rows once, except a one-row chunk that is both edge rows.
        std::array<LocationSearchResultT, kChunkRows + 1> m_Improvements{};
        std::int32_t m_ImprovementCount = 0;
    };

    // Scratch of one orientation index: its chunk tasks and chunk records,
    // allocated on first use and reused by every later search.
    struct OrientDataT
    {
        // Behind a pointer: a task group's destructor may throw, which the
        // device's must not.
        std::unique_ptr<oneapi::tbb::task_group> m_pTaskGroup = std::make_unique<oneapi::tbb::task_group>();
        std::vector<ChunkT> m_Chunks;
        // Each chunk's best cost so far, for the chunks above it: a row that
        // cannot beat a cost found lower down is left early.
        std::unique_ptr<std::atomic<double>[]> m_pPublished;
        // The row probes of the orientation's walk.
        std::vector<RowProbeT> m_Probes;
    };

    // Reads the worker count (the operation's thread count) and the stage's
    // groups_together once: it chooses the searches and the hooks.
    explicit CpuDeviceT(StageRunnerT& runner);
    ~CpuDeviceT() override;

    LocationSearchResultT findLocation(BucketScanlinesT const& box, BucketIslandT const& island) override;
    // The CPU keeps no data per island.
    std::unique_ptr<DeviceIslandDataT> createIslandData() override { return nullptr; }
    // Updates the indexes of the rows the island covers: the box's, or with
    // groups the group's and the swapped group's.
    void islandPlaced(BucketScanlinesT const& box, BucketIslandT const& island,
                      LocationSearchResultT const& location) override;
    // Indexes the box's rasters.
    void boxPrepared(BucketScanlinesT const& box) override;
    // Grows the orientation slots to the runner's largest orientation count.
    void islandsPrepared() override;
    // Grouped packing: the runner emptied its group rasters (and froze a
    // partial group): their indexes are rebuilt before the next search.
    void scanlinesReset() override;
    void targetScanlinesUpdated() override;
    // Grouped packing: the group went into the box's rasters; the box's
    // indexes follow for the group's rows.
    void boxFinished(BucketScanlinesT const& box) override;

    std::size_t getWorkerCount() const { return m_WorkerCount; }

    // ---- one orientation alone (tests) ----------------------------------------------
    // The best position of the orientation in the box: its rows walked one
    // after the other (the island search's way) or in chunks (the task
    // search's way); the grouped search for a grouped stage.
    LocationSearchResultT searchOrientation(BucketScanlinesT const& box, OrientationT const& orientation,
                                            bool chunked);
    // The x walk along row y of the box, into best.
    void searchRow(BucketScanlinesT const& box, OrientationT const& orientation, std::int32_t y,
                   std::int32_t& zeroOverflowCount, LocationSearchResultT& best);
    // x moved up to the next pixel boundary, unless it lies at most 5 units
    // past one; pixelWidth in units.
    static std::int32_t snapToPixel(std::int32_t x, std::int32_t pixelWidth);
    // The span index of a prepared box; null for a box never prepared.
    ScanlineSpanIndexT const* boxIndex(BucketScanlinesT const& box) const;

private:
    // What the row walks of one orientation share.
    struct OrientationWalkT
    {
        OrientationT const* m_pOrientation;
        ScanlineArrayT const* m_pShape;
        float m_Width;  // UV
        float m_Height; // UV
        std::int32_t m_Rows;
        // The island row with the longest span: the first to ask whether a
        // box row can still hold the island left of some x.
        std::int32_t m_WidestRow;
        // Every island row with spans, the widest first; storage of the caller.
        RowProbeT const* m_pProbes;
        std::size_t m_ProbeCount;
        // Whether some probe covers a cell whole.
        bool m_CellProbes;
    };

    using IslandSearchT = LocationSearchResultT (CpuDeviceT::*)(BucketIslandT const&);

    // The current box and the settings of one search, for its duration.
    class SearchScopeT
    {
    public:
        SearchScopeT(CpuDeviceT& device, BucketScanlinesT const& box);
        ~SearchScopeT();
        SearchScopeT(SearchScopeT const&) = delete;
        SearchScopeT& operator=(SearchScopeT const&) = delete;

    private:
        CpuDeviceT* m_pDevice;
    };

    // The best position of the orientation in the current box, rows walked
    // one after the other.
    template <bool Groups>
    LocationSearchResultT findBestLocationForOrientation(OrientationT const& orientation) const;
    // Walks x along row y and keeps a position in best when it costs less;
    // counts zero overflow costs. Without groups only the leftmost fitting
    // position is evaluated.
    template <bool Groups>
    void findLocationInRow(OrientationT const& orientation, std::int32_t y, std::int32_t& zeroOverflowCount,
                           LocationSearchResultT& best) const;
    // The smallest overflow cost any position of row y can have.
    double overflowBound(OrientationT const& orientation, std::int32_t y) const;
    // One parallel loop over the orientations, each walking its rows.
    template <bool Groups> LocationSearchResultT findLocationForIsland(BucketIslandT const& island);
    // One task per orientation, each searching its rows in chunks.
    template <bool Groups> LocationSearchResultT findLocationForIslandTasks(BucketIslandT const& island);
    template <bool Groups>
    LocationSearchResultT findBestLocationForOrientationTasks(OrientationT const& orientation,
                                                              OrientDataT& slot);
    // The chunk's rows (every step-th), into its best, up to the first zero
    // overflow cost or the shared stop row.
    // below: the best cost merged from earlier batches (rows below the chunk).
    void searchChunk(OrientationWalkT const& walk, std::int32_t step, OrientDataT& slot,
                     std::size_t chunkIndex, std::atomic<std::uint64_t>& stopRow, double below) const;
    // The grouped chunk: its edge rows and the rows between, into its best,
    // up to the first row that the sequential walk surely does not reach.
    void searchGroupChunk(OrientationT const& orientation, RowRangeT const& range, OrientDataT& slot,
                          std::size_t chunkIndex, double below) const;
    // Merges the grouped chunks of a batch into best as the sequential walk
    // would have found them, row by row with the overflow bound; returns
    // whether the bound ended the walk.
    bool mergeGroupChunks(OrientationT const& orientation, RowRangeT const& range, OrientDataT const& slot,
                          LocationSearchResultT& best) const;
    // The lowest cost published by the chunks before chunkIndex, the
    // chunk's own and below: what a row of the chunk must beat.
    static double chunkCeiling(OrientDataT const& slot, std::size_t chunkIndex, double below);
    // probes: storage for the walk's row probes, valid while the walk is used.
    OrientationWalkT prepareWalk(OrientationT const& orientation, std::vector<RowProbeT>& probes) const;
    // The smallest x at which every position of row y and of every row
    // above it is hopeless for the ceiling (see walkRow); INT64_MAX when
    // some position of row y is not, however far right.
    std::int64_t firstHopelessX(OrientationWalkT const& walk, std::int32_t y, double ceiling) const;
    // The first row of the range at or after y (on its step) that the
    // free-row index cannot rule out for positions left of hopelessX; past
    // range.m_Last when there is none. Every row passed over would be left
    // at once by walkRow.
    std::int32_t nextCandidateRow(OrientationWalkT const& walk, std::int32_t y, RowRangeT const& range,
                                  std::int64_t hopelessX) const;
    // The first row of the range whose leftmost fit lies inside the extents
    // (evaluated into inside); INT32_MAX when there is none.
    std::int32_t firstRowInside(OrientationWalkT const& walk, RowRangeT const& range,
                                LocationSearchResultT& inside) const;
    // The rows of the range into best, every position that costs cap or
    // more treated as hopeless; the range holds no row with a fit inside.
    void walkRowsBelow(OrientationWalkT const& walk, RowRangeT const& range, double cap,
                       LocationSearchResultT& best) const;
    // The first row at or after y, up to last, where every probe row has room
    // left of hopelessX plus its offset; past last when none.
    std::int32_t nextRoomyRow(OrientationWalkT const& walk, std::int32_t y, std::int32_t last,
                              std::int64_t hopelessX) const;
    // findLocationInRow, leaving the row as soon as it is clear that no
    // position of it costs less than the ceiling or ends the search.
    void walkRow(OrientationWalkT const& walk, std::int32_t y, std::int32_t& zeroOverflowCount,
                 LocationSearchResultT& best, double ceiling) const;
    // The defaults of a search: no orientation, costs +infinity, row height 1/N.
    LocationSearchResultT emptyResult() const;
    bool skipped(std::size_t orientation) const;
    // The span indexes of one box record.
    struct BoxIndexT
    {
        ScanlineSpanIndexT m_Scanlines;
        ScanlineSpanIndexT m_GroupShapes; // groups together only
        FreeRowIndexT m_FreeRows;          // without groups only
    };
    BoxIndexT* findBoxIndex(BucketScanlinesT const& box);
    // Rebuilds the indexes of the runner's group rasters when they are stale.
    void refreshGroupIndexes();

    IslandSearchT m_IslandSearch;
    IslandSearchT m_TaskSearch;
    // Positions (or chunk results) with overflow 0 after which the search
    // of one orientation stops; -1 never.
    std::int32_t m_ZeroOverflowStopCount;
    std::size_t m_WorkerCount;
    std::vector<OrientDataT> m_OrientData;
    std::unique_ptr<oneapi::tbb::task_group> m_pTaskGroup = std::make_unique<oneapi::tbb::task_group>();
    // Set for the duration of findLocation.
    BucketScanlinesT const* m_pCurrentBox = nullptr;
    ScanlineSpanIndexT const* m_pCurrentIndex = nullptr;
    FreeRowIndexT const* m_pCurrentFreeRows = nullptr;
    std::unordered_map<BucketScanlinesT const*, BoxIndexT> m_BoxIndex;
    bool m_GroupsTogether = false;
    // Indexes of the runner's group, swapped group and frozen rasters.
    ScanlineSpanIndexT m_GroupIndex;
    ScanlineSpanIndexT m_GroupShapeIndex;
    ScanlineSpanIndexT m_FrozenIndex;
    bool m_GroupIndexesStale = true;
    // Set for the duration of a grouped findLocation.
    GroupSpanIndexesT m_GroupIndexes;
    GroupSearchContextT m_GroupContext;
    StageParamsT const* m_pParams;
    bool m_FailOnNoSpace = false;
    bool m_AdvancedHeuristic = false;
    bool m_PixelSnapping = false;
    std::int32_t m_PixelWidth = 0;
    float m_RowHeight = 0.0f;
};

// The row work without groups (cpu_location_search.cpp) and with groups
// (cpu_grouped_search.cpp).
template <>
LocationSearchResultT
CpuDeviceT::findBestLocationForOrientation<false>(OrientationT const& orientation) const;
template <>
LocationSearchResultT CpuDeviceT::findBestLocationForOrientation<true>(OrientationT const& orientation) const;
template <>
void CpuDeviceT::findLocationInRow<false>(OrientationT const& orientation, std::int32_t y,
                                          std::int32_t& zeroOverflowCount, LocationSearchResultT& best) const;
template <>
void CpuDeviceT::findLocationInRow<true>(OrientationT const& orientation, std::int32_t y,
                                         std::int32_t& zeroOverflowCount, LocationSearchResultT& best) const;

} // namespace tgrx_core
