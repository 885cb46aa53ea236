#pragma once
// CpuDeviceT: the packing device that is always there. It finds the
// lowest-cost position of an island in a box by walking the candidate rows
// of every orientation and, in each row, the leftmost position where every
// island row fits between the spans already in the box; the cost prefers low
// positions with little free room to the left, inside the box's current
// extents. For stages that pack groups together it runs the grouped search
// instead (grouped_location_search.hpp): positions next to the group being
// placed, costed by how tightly the island fits against it. The work is
// spread over oneTBB workers: without groups, chunks of rows of all
// orientations at once, the chunk where the last island went first, then
// each worker bottom up through chunks of its own (the same from search to
// search, whose rows its cache still holds), then any left (the
// orientations of a chunk one by one, so that at the end a worker left
// without a chunk takes those not yet started of the last ones); with
// groups, one task per orientation, or, when there are more workers than
// orientations need, chunks of rows per orientation (cpu_device.cpp).
//
// The device reads the runner's rasters directly. It keeps absolute-span
// indexes of them, so a row test is a binary search: of each box's occupied
// raster (rebuilt when the box is prepared, updated for the rows an island
// covers when it is placed or a group is committed) and, for grouped
// packing, of each box's swapped group raster and of the runner's group,
// swapped group and frozen rasters (updated when an island joins the group,
// rebuilt before the next search after the runner emptied or froze them).
// Without groups, the span index and band levels of a box's raster take a
// placed island at the start of the next search, while its orientations are
// prepared: the span index takes the rows the raster gained when the island
// is placed, the search's first item gathers its spans and makes room in
// the levels, and the items after it update the levels.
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

#include "device/band_cores.hpp"
#include "device/band_index.hpp"
#include "device/grouped_location_search.hpp"
#include "device/scanline_span_index.hpp"
#include "placement/device.hpp"

#include <oneapi/tbb/task_group.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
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
    // Rows per chunk of the chunked search and chunks per batch.
    static constexpr std::int32_t kChunkRows = 10;
    static constexpr std::size_t kBatchChunks = 100;
    // Rows (at step 1) per chunk of the first pass of the task search
    // without groups: a multiple of the largest block, and four of them, as
    // below the islands' frontier most chunks are passed over whole and
    // their claims cost more than their work; and each thread walks the same
    // rows from search to search (its own chunks), so that larger chunks
    // keep more of them in its cache.
    static constexpr std::int32_t kFirstPassChunk = 64;
    // Chunks looked at, from the highest that can matter down, by a thread
    // that found every chunk taken: the last ones in work.
    static constexpr std::size_t kStealScan = 4;
    // How long the calling thread works alone before it wakes workers.
    static constexpr std::chrono::microseconds kSoloTime{15};
    // When runs of a kind took longer than this of late, the next wakes the
    // workers at once.
    static constexpr std::chrono::microseconds kLongRun{30};
    // How long a worker that helped in shared work waits, awake, for the
    // next: longer than the runner takes between two searches, so that the
    // next search's helpers need no wake-up (which takes longer than a
    // search's first items).
    static constexpr std::chrono::microseconds kLinger{60};
    // Shared work is judged over windows of at least this long: when the
    // woken workers ran less than kMinHelpedShare of the items they would
    // have run were they as fast as the calling thread, they did not get
    // CPUs (a machine busy with other work), and waking them costs the
    // calling thread more than they save: waits for workers the system
    // stopped. It then works alone, for kFirstSolo, or for twice as long as
    // it did last (halved by every good window), at most kMaxSolo, and
    // tries the workers again after it.
    static constexpr std::chrono::milliseconds kHelpWindow{20};
    static constexpr double kMinHelpedShare = 0.4;
    static constexpr std::chrono::milliseconds kFirstSolo{50};
    static constexpr std::chrono::milliseconds kMaxSolo{1000};

    // One row test of the x walk: island runs (a row, or a core of several
    // rows, band_cores.hpp) against box row y + m_Row of band level m_Level
    // (0: the box's own rows; band_index.hpp), for base row (or block) y.
    struct TestRowT
    {
        ScanlineRowT const* m_pRuns;
        std::int32_t m_Row;
        std::int32_t m_Level;
    };

    // What a search learnt of a group of kBoundGroupRows rows (the largest
    // block; RowBoundsT), every block level's entries together, so that the
    // worker that runs a chunk reads and writes only lines of its own
    // groups. The stamp tells whether this search set any of them.
    static constexpr std::int32_t kBoundGroupRows = std::int32_t(1) << BandIndexT::kLevels;
    struct RowBoundGroupT
    {
        std::uint64_t m_Stamp = 0;
        std::uint32_t m_Set = 0;    // per entry: set by this search
        std::uint32_t m_Passes = 0; // per entry: its tests all pass at its x
        std::array<std::int64_t, 2 * kBoundGroupRows - 1> m_X{};
    };

    // Storage of one orientation's search, reused from search to search.
    struct WalkScratchT
    {
        // The row walk's tests.
        std::vector<TestRowT> m_Tests;
        // The block tests of every block level, one level after the other.
        std::vector<TestRowT> m_BlockTests;
        BandCoresT m_Cores;
        // What the search learnt of its rows, and the stamp of the last search.
        std::vector<RowBoundGroupT> m_Bounds;
        std::uint64_t m_BoundStamp = 0;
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
        // The tests and bounds of the orientation's search.
        WalkScratchT m_Walk;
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
    // The span index of a prepared box, with any staged island; null for a
    // box never prepared.
    ScanlineSpanIndexT const* boxIndex(BucketScanlinesT const& box);

private:
    // One span of a row test that must lie in free space of box row y +
    // m_Row of band level m_Level, m_Offset units right of x, for base row y.
    struct SkipTestT
    {
        std::int32_t m_Row;
        std::int32_t m_Level;
        std::int32_t m_Length;
        std::int32_t m_Offset;
    };
    static constexpr std::size_t kSkipTests = 5;
    // What the row walks of one orientation share.
    struct OrientationWalkT
    {
        OrientationT const* m_pOrientation;
        ScanlineArrayT const* m_pShape;
        float m_Width;  // UV
        float m_Height; // UV
        std::int32_t m_Rows;
        // The x walk's row tests: the widest island row, the cores of
        // several rows (strongest first), then the other island rows spread
        // over the height; storage of the caller.
        TestRowT const* m_pTests;
        std::size_t m_TestCount;
        // The tests of blocks of 2^m base rows (m = 1..kLevels): those of
        // level m from m_BlockBegin[m] to m_BlockBegin[m + 1] in
        // m_pBlockTests; storage of the caller. m_BlockLevels: the highest
        // level with tests (0: none).
        TestRowT const* m_pBlockTests;
        std::array<std::uint32_t, BandIndexT::kLevels + 2> m_BlockBegin;
        std::int32_t m_BlockLevels;
        // firstHopelessX for a ceiling of 0 in the rows whose top does not
        // overflow: the island's width alone sets it there.
        std::int64_t m_InsideHopelessX;
        // The row skip's tests: the longest run of the widest island row
        // and of the strongest cores (firstRowWithRoom).
        std::array<SkipTestT, kSkipTests> m_Skips;
        std::size_t m_SkipCount;
    };

    // What the block tests and walks of one orientation's search learnt: for
    // each aligned block of 2^m rows whose tests ran (block (y, m), y a
    // multiple of 2^m) and each row walked (m = 0), an x left of which no row
    // of it has a fit, and for a block whether its tests all pass there;
    // nothing learnt: 0. Valid whatever the cost ceiling, so a later pass
    // with a higher ceiling starts there instead of at 0. Blocks of one
    // search are disjoint or nested, and a worker writes only the blocks it
    // tests.
    class RowBoundsT
    {
    public:
        using GroupT = RowBoundGroupT;

        // For rows up to last (blocks may end past it); storage reused.
        // stamp: the storage's, counted on; levels: the highest block level.
        void reset(std::vector<GroupT>& storage, std::uint64_t& stamp, std::int32_t last,
                   std::int32_t levels);
        // What is known for block (y, m): its own entry and those of the
        // blocks that hold it.
        std::int64_t at(std::int32_t y, std::int32_t m) const;
        // Whether the block's own tests all pass at x.
        bool passesAt(std::int32_t y, std::int32_t m, std::int64_t x) const;
        // The block's (or row's) walk reached x; passes: its tests all pass there.
        void raise(std::int32_t y, std::int32_t m, std::int64_t x, bool passes);
        // No row from first to end - 1 has a fit left of x: kept in the
        // largest aligned blocks that cover them.
        void raiseRows(std::int32_t first, std::int32_t end, std::int64_t x);

    private:
        // The group of row y when this search set entries of it, else null.
        GroupT const* current(std::int32_t y) const;
        // The group of row y for this search to set entries of (those of an
        // earlier search cleared); null past the last group.
        GroupT* own(std::int32_t y);
        // Entry bit of the group takes x unless it holds more; set and
        // passMask: the group's masks, which the caller writes back.
        static void raiseEntry(GroupT& group, std::uint32_t bit, std::int64_t x, bool passes,
                               std::uint32_t& set, std::uint32_t& passMask);

        GroupT* m_pGroups = nullptr;
        std::uint32_t m_Count = 0;
        std::int32_t m_Levels = 0;
        std::uint64_t m_Stamp = 0;
    };

    // One chunk of rows of one orientation in the task search without
    // groups, written by the worker that runs it. First pass: the fit of the
    // first row with a fit inside the extents it found, and the lowest-cost
    // fit outside the extents below that row that costs less than the
    // search's outside ceiling; the rest: its best position below the cap.
    struct PlainChunkT
    {
        LocationSearchResultT m_Inside;
        LocationSearchResultT m_Outside;
        LocationSearchResultT m_Below;
    };

    // One orientation of the task search without groups.
    struct PlainOrientT
    {
        OrientationWalkT m_Walk;
        RowBoundsT m_Bounds;
        // 0: not prepared; 1: being prepared; 2: m_Walk and m_Bounds ready.
        std::atomic<int> m_State{0};
        // The lowest row with a fit inside found so far: chunks above it
        // need not run.
        std::atomic<std::int32_t> m_StopRow{INT32_MAX};
        std::vector<PlainChunkT> m_Chunks;
        // The first row with a fit inside and that fit, after the first pass.
        std::int32_t m_Row = INT32_MAX;
        LocationSearchResultT m_Inside;
        // The outside fits the first pass gathered: where their walk may
        // stop (firstHopelessX for the outside ceiling at the box's first
        // row), and after it the lowest-cost one below m_Row.
        std::int64_t m_OutsideHopelessX = 0;
        LocationSearchResultT m_Outside;
        // The rest: rows from m_First up to m_Last, positions that cost less
        // than m_Cap.
        std::int32_t m_First = 0;
        std::int32_t m_Last = -1;
        double m_Cap = 0.0;
        std::int64_t m_CapHopelessX = INT64_MIN;
        LocationSearchResultT m_Result;
    };

    using IslandSearchT = LocationSearchResultT (CpuDeviceT::*)(BucketIslandT const&);

    // The current box and the settings of one search, for its duration.
    class SearchScopeT
    {
    public:
        // deferBands: the search applies the staged band update itself.
        SearchScopeT(CpuDeviceT& device, BucketScanlinesT const& box, bool deferBands = false);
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
    // The cost of a position in row y without left gaps and overflow: no
    // position of the row or a higher one costs less.
    double rowCostFloor(std::int32_t y) const;
    // The last row of the range (not on its step) whose cost floor is at
    // most cost; range.m_First - 1 when there is none.
    std::int32_t lastRowCostingAtMost(RowRangeT const& range, double cost) const;
    // The smallest overflow cost any position of row y can have.
    double overflowBound(OrientationT const& orientation, std::int32_t y) const;
    // One parallel loop over the orientations, each walking its rows.
    template <bool Groups> LocationSearchResultT findLocationForIsland(BucketIslandT const& island);
    // One task per orientation, each searching its rows in chunks.
    template <bool Groups> LocationSearchResultT findLocationForIslandTasks(BucketIslandT const& island);
    template <bool Groups>
    LocationSearchResultT findBestLocationForOrientationTasks(OrientationT const& orientation,
                                                              OrientDataT& slot);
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
    // Lowers a cost that several walks share to cost when it is lower.
    static void lowerCost(std::atomic<double>& shared, double cost)
    {
        double known = shared.load(std::memory_order_relaxed);
        while (cost < known && !shared.compare_exchange_weak(known, cost, std::memory_order_relaxed))
        {
        }
    }
    // scratch: storage for the walk's tests, valid while the walk is used.
    OrientationWalkT prepareWalk(OrientationT const& orientation, WalkScratchT& scratch) const;
    // The best position of the orientation in the current box without
    // groups: sequential, the island search's stop rules; otherwise the task
    // search's (every row up to the first with a fit inside the extents).
    LocationSearchResultT searchPlain(OrientationT const& orientation, bool sequential,
                                      WalkScratchT& scratch) const;
    // searchPlain after its first pass: y and inside, the first row with a
    // fit inside the extents and that fit (INT32_MAX: none).
    // cap: with no row inside, the task search's rows count only where they
    // cost less (another orientation's result).
    LocationSearchResultT finishPlain(OrientationWalkT const& walk, RowRangeT const& range, bool sequential,
                                      std::int32_t y, LocationSearchResultT const& inside, double cap,
                                      RowBoundsT& bounds) const;
    // The task search without groups: the first passes of all orientations
    // in chunks of rows on the workers, the last island's chunk first, then
    // each worker's own chunks bottom up; then the rest of each, in the same
    // chunks.
    LocationSearchResultT plainTaskSearch(BucketIslandT const& island);
    // With fail-on-no-space, when no position lies inside the box: the
    // first fit outside it (cost DBL_MAX) of the task search's orientations.
    LocationSearchResultT firstFitOutsideBox(RowRangeT const& range);
    // A cost no less than the best position's, known before the walks of
    // a search without fits inside the extents (infinity when none is).
    double seedCost(RowRangeT const& range);
    // With fail-on-no-space and no fit inside: the first row of the range
    // below which no position counts (every one lies inside the extents or
    // outside the box); the range's first unless the extents span the box's
    // width.
    std::int32_t firstRowAboveExtents(OrientationWalkT const& walk, RowRangeT const& range) const;
    // The first row of the range whose top lies above the extents' top
    // (past the range's last when none does).
    std::int32_t firstRowOverTop(OrientationWalkT const& walk, RowRangeT const& range) const;
    // Runs item(c) for c from next up to items, on the calling thread and,
    // once ready() holds, on up to items + tailItems - 1 workers more, each
    // taking the next item left; each thread then runs tail(), which may
    // take parts of items still in work, or tailItems work of its own, and
    // returns how many pieces of work it ran. recent: how long runs of this
    // kind took of late, updated.
    template <class ItemT, class ReadyT, class TailT>
    void runShared(std::atomic<std::size_t>& next, std::size_t items, ItemT const& item, ReadyT const& ready,
                   TailT const& tail, std::size_t tailItems,
                   std::chrono::duration<float, std::micro>& recent);
    // Who has taken which orientations of a chunk of rows: the pass's
    // stamp in the high 32 bits, the orientations taken in the low ones.
    // One cache line each: the worker of a chunk takes its orientations
    // without disturbing the others.
    struct alignas(64) ChunkClaimT
    {
        std::atomic<std::uint64_t> m_Word{0};

        // Takes the next of count orientations in the search of the stamp:
        // its slot, or count when all are taken.
        std::size_t take(std::uint32_t stamp, std::size_t count);
    };
    // Claims for the chunks of a new search.
    ChunkClaimT* chunkClaims(std::size_t chunks);
    // The seats runShared offers to helpers: the calling thread publishes a
    // job (invoke(loop) runs the shared loop) with some seats, helpers take
    // them one each, and closeSeats waits for those that did. Helpers are
    // tasks of m_pHelperGroup that wait kLinger for the next job before they
    // end; at most m_WorkerCount - 1 live.
    void offerSeats(std::size_t seats, void (*invoke)(void const*), void const* loop);
    // Closes the job's seats and waits for the helpers that took one to be
    // done with it; how many did. Rethrows what one of them threw.
    std::size_t closeSeats();
    // A helper task's body: takes seats, and waits for more, until none
    // come within kLinger.
    void helpShared();
    // Takes a seat of the current job and runs it; whether there was one.
    bool takeSeat();
    // Counts a run of runShared that woke workers (helpers of them; items in
    // all, items and tail pieces alike, helped of them run by the workers)
    // and, at the end of a window, decides whether the next runs wake any
    // (see kHelpWindow).
    void judgeHelp(std::chrono::steady_clock::time_point start, std::size_t items, std::size_t helpers,
                   std::size_t helped);
    // The smallest x at which every position of row y and of every row
    // above it is hopeless for the ceiling (see walkRow); INT64_MAX when
    // some position of row y is not, however far right.
    std::int64_t firstHopelessX(OrientationWalkT const& walk, std::int32_t y, double ceiling) const;
    // Whether every position of row y, and so of every row above, is hopeless.
    bool wholeRowHopeless(OrientationWalkT const& walk, std::int32_t y, double ceiling) const;
    // The first row of the range at or after y (on its step) that the row
    // skip and the block tests cannot rule out for positions left of hopelessX; past
    // range.m_Last when there is none. Every row passed over would be left
    // at once by walkRow.
    std::int32_t nextCandidateRow(OrientationWalkT const& walk, std::int32_t y, RowRangeT const& range,
                                  std::int64_t hopelessX, RowBoundsT& bounds) const;
    // The first row at or after y (past last: none up to last) where every
    // skip test's span has room left of hopelessX plus its offset in its
    // row; no row passed over has a fit left of hopelessX.
    std::int32_t firstRowWithRoom(OrientationWalkT const& walk, std::int32_t y, std::int32_t last,
                                  std::int64_t hopelessX) const;
    // Where the block tests of block (y, m) leave x, from x on: at or past
    // hopelessX when they rule the block out, else the first position where
    // they all pass.
    std::int64_t blockWalk(OrientationWalkT const& walk, std::int32_t y, std::int32_t m, std::int64_t x,
                           std::int64_t hopelessX) const;
    // The first row of the range whose leftmost fit lies inside the extents
    // (evaluated into inside); INT32_MAX when there is none. Rows are walked
    // up to the ceiling's hopeless x (hopelessX: firstHopelessX for ceiling
    // at a row at or below the range's first; for a ceiling of 0, the one of
    // the rows whose top does not overflow). outside (may be null): on the
    // way, of the rows below that one, the lowest-cost leftmost fit (the
    // lowest row of equal ones) goes there when it costs less than it does;
    // every such fit that costs less than ceiling is looked at. stopRow
    // (may be null): the walk gives up, returning INT32_MAX, once it is past
    // that row (another walk found a lower row with a fit inside).
    std::int32_t firstRowInside(OrientationWalkT const& walk, RowRangeT const& range,
                                LocationSearchResultT& inside, RowBoundsT& bounds, double ceiling,
                                std::int64_t hopelessX, LocationSearchResultT* outside = nullptr,
                                std::atomic<std::int32_t> const* stopRow = nullptr) const;
    // A cost that no fit inside the extents of the island's orientations
    // reaches: the first passes gather the fits outside that cost less, so
    // that the rest of the search need not walk the rows again (0: none).
    double outsideCeiling(BucketIslandT const& island) const;
    // The rows of the range into best, every position that costs cap or
    // more treated as hopeless; the range holds no row with a fit inside.
    // found (may be null): the lowest cost found elsewhere (other rows, or
    // other orientations, whose results the result must beat or tie);
    // positions that cost more are hopeless too, and best goes there.
    // capHopelessX: firstHopelessX for cap at a row at or below the range's
    // first (INT64_MIN: not known); it serves every row of the range.
    void walkRowsBelow(OrientationWalkT const& walk, RowRangeT const& range, double cap,
                       LocationSearchResultT& best, RowBoundsT& bounds, std::atomic<double>* found = nullptr,
                       std::int64_t capHopelessX = INT64_MIN) const;
    // findLocationInRow, leaving the row as soon as it is clear that no
    // position of it costs less than the ceiling or ends the search; bounds
    // (may be null) gives and takes what is known of the row.
    void walkRow(OrientationWalkT const& walk, std::int32_t y, std::int32_t& zeroOverflowCount,
                 LocationSearchResultT& best, double ceiling, RowBoundsT* bounds) const;
    // The defaults of a search: no orientation, costs +infinity, row height 1/N.
    LocationSearchResultT emptyResult() const;
    bool skipped(std::size_t orientation) const;
    // The span indexes of one box record.
    struct BoxIndexT
    {
        ScanlineSpanIndexT m_Scanlines;
        ScanlineSpanIndexT m_GroupShapes; // groups together only
        BandIndexT m_Bands;                // without groups only
    };
    BoxIndexT* findBoxIndex(BucketScanlinesT const& box);
    // Brings the span index and band levels of the last placed island's box
    // up to date.
    void applyStagedBands();
    // Rebuilds the indexes of the runner's group rasters when they are stale.
    void refreshGroupIndexes();

    IslandSearchT m_IslandSearch;
    IslandSearchT m_TaskSearch;
    // Positions (or chunk results) with overflow 0 after which the search
    // of one orientation stops; -1 never.
    std::int32_t m_ZeroOverflowStopCount;
    std::size_t m_WorkerCount;
    std::vector<OrientDataT> m_OrientData;
    // The task search without groups: one record per orientation index, and
    // the orientations of the island being searched.
    std::vector<std::unique_ptr<PlainOrientT>> m_PlainOrients;
    std::vector<std::size_t> m_Active;
    std::vector<std::size_t> m_Finishing;
    std::unique_ptr<ChunkClaimT[]> m_pClaims;
    std::size_t m_ClaimCount = 0;
    std::uint32_t m_ClaimStamp = 0;
    // How much the workers helped in runShared (see kHelpWindow).
    struct HelpT
    {
        std::chrono::steady_clock::time_point m_WindowStart{};
        std::size_t m_Items = 0;
        double m_Fair = 0.0;
        std::size_t m_Helped = 0;
        std::chrono::steady_clock::time_point m_SoloUntil{};
        std::chrono::milliseconds m_Solo{0};
    };
    HelpT m_Help;
    // How long the first passes, and the passes over the rows below the
    // first fits, took of late (runShared): a search's two kinds of shared
    // work differ in length.
    std::chrono::duration<float, std::micro> m_FirstPassTime{0};
    std::chrono::duration<float, std::micro> m_FinishTime{0};
    // The row of the last island placed without groups.
    std::int32_t m_LastPlacedRow = INT32_MAX;
    std::unique_ptr<oneapi::tbb::task_group> m_pTaskGroup = std::make_unique<oneapi::tbb::task_group>();
    // Shared work's job and seats (offerSeats), on cache lines of their
    // own: waiting helpers read them all the time.
    struct alignas(64) SeatsT
    {
        // The job's generation in the high 32 bits, its seats left in the
        // low ones.
        std::atomic<std::uint64_t> m_Word{0};
        std::uint32_t m_Generation = 0;
        std::size_t m_Offered = 0;
        void (*m_pInvoke)(void const*) = nullptr;
        void const* m_pJob = nullptr;
        std::atomic<std::size_t> m_Done{0};
        std::atomic<bool> m_Failed{false};
        std::exception_ptr m_Error;
        // Helper tasks alive (queued, in a job or waiting for one), and
        // whether they are to end.
        std::atomic<std::size_t> m_Helpers{0};
        std::atomic<bool> m_Stop{false};
        // Helper tasks started, for their ids (tSeatId).
        std::atomic<std::size_t> m_NextId{0};
    };
    SeatsT m_Seats;
    std::unique_ptr<oneapi::tbb::task_group> m_pHelperGroup = std::make_unique<oneapi::tbb::task_group>();
    // Set for the duration of findLocation.
    BucketScanlinesT const* m_pCurrentBox = nullptr;
    // The current box's rows by band level (0: its own rows, also with
    // groups; the band levels without groups only).
    std::array<ScanlineSpanIndexT const*, BandIndexT::kLevels + 1> m_LevelRows{};
    // Their gap trees, without groups.
    std::array<RowGapTreeT const*, BandIndexT::kLevels + 1> m_GapTrees{};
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
    // The next search of that box stages it and updates the levels while its
    // orientations are being prepared; anything else that needs the indexes
    // first does all of it.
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
