#pragma once
// CpuDeviceT: the packing device that is always there. It finds the
// lowest-cost position of an island in a box by walking the candidate rows
// of every orientation and, in each row, the leftmost position where every
// island row fits between the spans already in the box; the cost prefers low
// positions with little free room to the left, inside the box's current
// extents. For stages that pack groups together it runs the grouped search
// instead (grouped_location_search.hpp): positions next to the group being
// placed, costed by how tightly the island fits against it.
//
// Four parts:
// - the device hooks (this class): the box indexes, kept in step with the
//   runner's rasters, and the per-search context (cpu_search_context.hpp);
// - the search without groups (plain_search.hpp, its row work in
//   plain_row_walk.hpp): all orientations at once in chunks of rows;
// - the grouped search (cpu_grouped_search.cpp): one task per orientation,
//   or, when there are more workers than orientations need, chunks of rows
//   per orientation, run as tasks of parallel loops (which allocate a
//   task before they count it, so that a failed allocation throws instead
//   of leaving a wait blocked); the first error of any task stops the
//   search's every task at once;
// - the threads that share a search without groups: a work team of the
//   operation's thread count (foundation/work_team.hpp), its helpers
//   oneTBB tasks in an arena of the device's own.
//
// The device reads the runner's rasters directly. It keeps absolute-span
// indexes of them, so a row test is a binary search: of each box's occupied
// raster (rebuilt when the box is prepared, updated for the rows an island
// covers when it is placed or a group is committed) and, for grouped
// packing, of each box's swapped group raster and of the runner's group,
// swapped group and frozen rasters (updated when an island joins the group,
// rebuilt before the next search after the runner emptied or froze them).
// Without groups, a placed island reaches the box's indexes in two steps:
// the span index takes the rows the raster gained when the island is
// placed (islandPlaced); the next search's first items then take its spans
// into the span index and the band levels, and the runner's raster union
// of it (uniteBeside), while the other threads prepare the orientations.
// Any other call that needs the indexes or the raster does all of it
// first. A search that fails drops the box's indexes, rebuilt from the
// raster when they are next needed.
// The device belongs to one packer thread; its searches share their work
// with helper threads while that thread takes part, and nothing changes the
// rasters, entries or skip mask meanwhile.
//
// Ties: orientations are merged so that of equal costs the lower orientation
// index wins, and rows and chunks so that the lower row wins; chunks above
// the lowest row that ended a chunked search are not merged. The result of a
// search therefore does not depend on which thread finishes first. With
// groups the chunked search also finds what the sequential walk finds (its
// merge replays the walk's overflow bound), so which of the two the worker
// count chooses does not change a grouped layout either.

#include "device/band_index.hpp"
#include "device/cpu_search_context.hpp"
#include "device/grouped_location_search.hpp"
#include "device/plain_row_walk.hpp"
#include "device/plain_search.hpp"
#include "device/scanline_span_index.hpp"
#include "foundation/arena_team.hpp"
#include "placement/device.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace tgrx_core
{

class OrientationContainerT;
class OrientationT;
class ScanlineArrayT;
class StageParamsT;
struct RowRangeT;

class CpuDeviceT final : public DeviceT
{
public:
    // Rows per chunk of the grouped chunked search and chunks per batch.
    static constexpr std::int32_t kChunkRows = 10;
    static constexpr std::size_t kBatchChunks = 100;

    // One chunk of candidate rows of the grouped chunked search.
    struct ChunkT
    {
        std::int32_t m_FirstRow = 0;
        std::int32_t m_LastRow = -1;
        LocationSearchResultT m_Best;
        bool m_EdgeBelow = false;
        bool m_EdgeAbove = false;
        // The chunk's best after each walk that lowered it, bottom up, so
        // that the merge stops where the overflow bound stops the
        // sequential walk. One entry per walk at most: a chunk walks each of
        // its rows once, except a one-row chunk that is both edge rows.
        std::array<LocationSearchResultT, kChunkRows + 1> m_Improvements{};
        std::int32_t m_ImprovementCount = 0;
    };

    // Scratch of one orientation index of the grouped search: its chunk
    // records, allocated on first use and reused by every later search.
    struct OrientDataT
    {
        std::vector<ChunkT> m_Chunks;
        // Each chunk's best cost so far, for the chunks above it: a row that
        // cannot beat a cost found lower down is left early.
        std::unique_ptr<std::atomic<double>[]> m_pPublished;
    };

    // Reads the worker count (the operation's thread count) and the stage's
    // groups_together once: it chooses the searches and the hooks.
    explicit CpuDeviceT(StageRunnerT& runner);
    ~CpuDeviceT() override;

    LocationSearchResultT findLocation(BucketScanlinesT const& box, BucketIslandT const& island) override;
    // The CPU keeps no data per island.
    std::unique_ptr<DeviceIslandDataT> createIslandData() override { return nullptr; }
    // Without groups the union is left to the next search, which runs it
    // as one of its first items; with groups it runs at once.
    void uniteBeside(ScanlineArrayT& raster, BucketIslandT const& island,
                     LocationSearchResultT const& location) override;
    void settleUnion() override;
    // Updates the indexes of the rows the island covers: the box's (left to
    // the next search), or with groups the group's and the swapped group's.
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

    // ---- tests ------------------------------------------------------------------------
    // The best position of one orientation in the box, on the calling
    // thread: its rows walked one after the other with the sequential
    // walk's early stops, or all rows up to the first with a fit inside
    // (what the task search finds, chunked); the grouped search for a
    // grouped stage, sequential or in chunks.
    LocationSearchResultT searchOrientation(BucketScanlinesT const& box, OrientationT const& orientation,
                                            bool chunked);
    // The x walk along row y of the box, into best.
    void searchRow(BucketScanlinesT const& box, OrientationT const& orientation, std::int32_t y,
                   std::int32_t& zeroOverflowCount, LocationSearchResultT& best);
    // x moved up to the next pixel boundary, unless it lies at most 5 units
    // past one; pixelWidth in units.
    static std::int32_t snapToPixel(std::int32_t x, std::int32_t pixelWidth)
    {
        return PlainRowWalkT::snapToPixel(x, pixelWidth);
    }
    // The span index of a prepared box, with any staged island; null for a
    // box never prepared.
    ScanlineSpanIndexT const* boxIndex(BucketScanlinesT const& box);
    // What of the box's indexes (its span indexes, band levels and gap
    // trees, and with groups those of the group rasters) disagrees with the
    // rasters, after the carried work was done; empty when all agree.
    std::string validateIndexes(BucketScanlinesT const& box);
    // Every search ends with validateIndexes of its box, and fails with a
    // std::logic_error when it finds a fault.
    void setValidateEachSearch(bool validate) { m_ValidateEachSearch = validate; }
    // Searches without groups share their work with helpers from the first
    // item, and never work alone for a while (WorkTeamT::setAlwaysShare).
    void setAlwaysShare(bool always) { m_Team.team().setAlwaysShare(always); }
    // The walks of searches without groups add the island rows they test
    // against box rows to counter (null: none), a measure of their work.
    void countRowTests(std::atomic<std::int64_t>* counter) { m_pRowTests = counter; }
    // Called at every step of a search without groups (PlainSearchT::setFault).
    void setSearchFault(std::function<void(PlainSearchT::StepT)> fault)
    {
        m_PlainSearch.setFault(std::move(fault));
    }
    // Whether the shared pass of the search without groups in progress has
    // failed (WorkTeamT::failed).
    bool searchFailed() { return m_Team.team().failed(); }
    // The grouped task search's tasks, for the test seam (setGroupedFault):
    // the start of an orientation's task and of a chunk's task.
    enum class GroupedStepT
    {
        OrientationTask,
        ChunkTask,
    };
    // Called at each of those, on the thread that runs the task; what it
    // throws is the task's error.
    void setGroupedFault(std::function<void(GroupedStepT)> fault) { m_GroupedFault = std::move(fault); }

private:
    // The span indexes of one box record.
    struct BoxIndexT
    {
        ScanlineSpanIndexT m_Scanlines;
        ScanlineSpanIndexT m_GroupShapes; // groups together only
        BandIndexT m_Bands;               // without groups only
    };
    BoxIndexT* findBoxIndex(BucketScanlinesT const& box);
    // The search context of the box, its index made if missing. carried:
    // the staged island is left to the search (without groups, when it went
    // into this box); otherwise it is applied first.
    void prepareContext(CpuSearchContextT& context, BucketScanlinesT const& box, bool carried);
    // The search without groups, with the placed island's carried work.
    LocationSearchResultT plainSearch(CpuSearchContextT const& context, BucketScanlinesT const& box,
                                      BucketIslandT const& island);
    // Brings the span index and band levels of the last placed island's box
    // up to date.
    void applyStagedBands();
    // Rebuilds the indexes of the runner's group rasters when they are stale.
    void refreshGroupIndexes();

    // ---- the grouped search (cpu_grouped_search.cpp)
    // The tasks of one grouped search in chunks and its first error.
    class GroupedTasksT;
    // One parallel loop over the orientations, each walking its rows.
    LocationSearchResultT groupedIslandSearch(CpuSearchContextT const& context, BucketIslandT const& island);
    // One task per orientation, each searching its rows in chunks.
    LocationSearchResultT groupedTaskSearch(CpuSearchContextT const& context, BucketIslandT const& island);
    // One orientation, its rows one after the other.
    LocationSearchResultT groupedOrientationSearch(CpuSearchContextT const& context,
                                                   OrientationT const& orientation) const;
    // One orientation, its rows in chunks run as tasks: alone, or as a
    // part of the search of the tasks.
    LocationSearchResultT groupedChunkedSearch(CpuSearchContextT const& context,
                                               OrientationT const& orientation, OrientDataT& slot);
    LocationSearchResultT groupedChunkedSearch(CpuSearchContextT const& context,
                                               OrientationT const& orientation, OrientDataT& slot,
                                               GroupedTasksT& tasks);
    // The grouped chunk: its edge rows and the rows between, into its best,
    // up to the first row that the sequential walk surely does not reach.
    void searchGroupChunk(CpuSearchContextT const& context, OrientationT const& orientation,
                          RowRangeT const& range, OrientDataT& slot, std::size_t chunkIndex,
                          double below) const;
    // Merges the grouped chunks of a batch into best as the sequential walk
    // would have found them, row by row with the overflow bound; returns
    // whether the bound ended the walk.
    bool mergeGroupChunks(CpuSearchContextT const& context, OrientationT const& orientation,
                          RowRangeT const& range, OrientDataT const& slot, LocationSearchResultT& best) const;
    // The lowest cost published by the chunks before chunkIndex, the
    // chunk's own and below: what a row of the chunk must beat.
    static double chunkCeiling(OrientDataT const& slot, std::size_t chunkIndex, double below);
    void groupedStep(GroupedStepT step) const
    {
        if (m_GroupedFault)
            m_GroupedFault(step);
    }

    std::size_t m_WorkerCount;
    bool m_GroupsTogether = false;
    StageParamsT const* m_pParams;

    // The search without groups and the threads that share it. The team is
    // declared first: it goes last, after its helpers ended.
    ArenaTeamT m_Team;
    PlainSearchT m_PlainSearch;
    // The row of the last island placed without groups.
    std::int32_t m_LastPlacedRow = INT32_MAX;

    // The grouped search's scratch, per orientation index.
    std::vector<OrientDataT> m_OrientData;
    std::function<void(GroupedStepT)> m_GroupedFault;

    std::unordered_map<BucketScanlinesT const*, BoxIndexT> m_BoxIndex;
    // The island placed last, until it is staged (its rows, which read the
    // box's raster, were taken when it was placed): its box (compared only: the
    // record may be gone), the box's index, its raster (its orientations
    // held, as the runner may let them go meanwhile) and where it went
    // (null index: none).
    struct PendingStageT
    {
        BucketScanlinesT const* m_pBox = nullptr;
        BoxIndexT* m_pIndex = nullptr;
        std::shared_ptr<OrientationContainerT const> m_pHeld;
        ScanlineArrayT const* m_pShape = nullptr;
        std::int32_t m_X = 0;
        std::int32_t m_Y = 0;
    };
    // The next search of that box stages it and updates the levels among
    // its first items; anything else that needs the indexes first does all
    // of it.
    PendingStageT m_Pending;
    // The runner's raster union of the island placed last (uniteBeside),
    // until the next search or settleUnion runs it (null raster: none).
    struct PendingUnionT
    {
        ScanlineArrayT* m_pRaster = nullptr;
        std::shared_ptr<OrientationContainerT const> m_pHeld;
        ScanlineArrayT const* m_pShape = nullptr;
        ScanlineLocationT m_At;
    };
    PendingUnionT m_PendingUnion;
    // Indexes of the runner's group, swapped group and frozen rasters.
    ScanlineSpanIndexT m_GroupIndex;
    ScanlineSpanIndexT m_GroupShapeIndex;
    ScanlineSpanIndexT m_FrozenIndex;
    bool m_GroupIndexesStale = true;
    bool m_ValidateEachSearch = false;
    std::atomic<std::int64_t>* m_pRowTests = nullptr;
};

} // namespace tgrx_core
