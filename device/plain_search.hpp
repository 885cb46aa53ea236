#pragma once
// PlainSearchT: the CPU device's location search of one island without
// groups, over all its orientations at once, its work shared by the
// device's work team (foundation/work_team.hpp): the calling packer thread
// is the owner of each shared pass, and the helpers are oneTBB workers in
// an arena of the device's own (foundation/arena_team.hpp). The row work
// is PlainRowWalkT's (plain_row_walk.hpp); this is the order of it.
//
// Phases of a search:
// - first pass (shared): every orientation's rows in chunks of
//   kFirstPassChunk rows, up to its first row with a fit inside the
//   extents, and on the way the fits outside them that cost less than the
//   outside ceiling. Its items come first (below): the island the runner
//   placed last goes into the box's band index (stage, then one item per
//   band level) and the runner's raster (the union), and every orientation
//   is prepared; the chunk where the last island went is run once per
//   orientation. Then each thread runs chunks of its own bottom up (every
//   members-th from its id, the same rows from search to search, still in
//   its cache), then any chunk not yet taken, then orientations not yet
//   started of the last chunks in work (steal).
// - gather: the lowest row with a fit inside of each orientation and the
//   best fits below it. When the best of these costs less than the outside
//   ceiling, it is the result.
// - finishing pass (shared): the rows below each orientation's first row
//   inside, positions that cost less than the best fit inside; then the
//   orientations without a fit inside, capped by the best so far.
// - seed (shared, only when no orientation has a fit inside): a cost no
//   less than the result's, from a few rows each orientation walks first,
//   so that the finishing pass starts with a cap.
// - with fail-on-no-space and no position inside the box: the first fit
//   outside it, on the calling thread.
//
// The first pass's items, in the order the threads take them (one shared
// counter):
//   Stage    0 or 1       the island placed last into the band index's
//                         table and its new rows (no chunk reads the box's
//                         rows before it: it makes room in them)
//   Prepare  one each     an orientation's walk (threads woken meanwhile
//                         take these: they read no rows)
//   Level    0 or levels  one band level (0: the span index) takes the
//                         staged island
//   Hot      one each     the chunk where the last island went, once per
//                         orientation, so that each runs on a thread of
//                         its own (the other chunks come in the tail)
//   Union    0 or 1       the runner's raster takes the island placed
//                         last (nothing of the search reads its rows, and
//                         nothing waits for it)
//
// Chunks are claimed one orientation at a time (ChunkClaimT), so that every
// orientation of a chunk runs once, whoever takes it. A chunk above the
// lowest row with a fit inside found so far in its orientation does not
// run: which chunks ran changes nothing found, as every chunk below the
// lowest such row runs whole. Ties: the lower orientation index wins of
// equal costs, the lower row within one; the result does not depend on
// which thread finishes first.
//
// Waits inside the first pass, and why they cannot deadlock: a Level item
// and every chunk wait for the Stage; a chunk that reads rows the staged
// island changes waits for every Level (running orientations of its
// thread's own chunks meanwhile); a chunk's orientation that another
// thread is preparing waits for that preparation. Stage and Prepare wait
// for nothing, and a Level only for the Stage, so the waits form no cycle.
// And what a wait waits for was taken already by a thread that is running
// it: the Stage comes first in the item order and the Levels before every
// chunk, so a thread that holds a Level or a chunk finds them taken; a
// preparation is taken by the thread that marked it, which runs it to the
// end. No wait is for a helper that has not come (oneTBB may send none):
// the owner alone runs every item and chunk no helper took, and its close
// (the one wait of the other passes) waits only for seats taken. Waits go
// through the team: they spin briefly, then sleep until the change they
// wait for wakes them. Each is a change of one of the team's types, whose
// store wakes the waits in the same call: the Stage sets a flag
// (WorkTeamT::FlagT), each Level counts the levels down
// (WorkTeamT::CountDownT), a preparation sets its orientation's flag.
//
// Errors: every step of a search starts with the team's look at the run
// (WorkTeamT::checkRun); a step that throws, or the operation's cancel,
// fails the run, so that every other thread leaves at its next step or
// wait, and the search ends with that error on every thread.

#include "device/plain_row_walk.hpp"
#include "foundation/scanline_array.hpp"
#include "foundation/work_team.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace tgrx_core
{

class BandIndexT;
class OrientationContainerT;
class ScanlineSpanIndexT;

class PlainSearchT
{
public:
    // Rows (at step 1) per chunk of the first pass: a multiple of the
    // largest block, and four of them, as below the islands' frontier most
    // chunks are passed over whole and their claims cost more than their
    // work; and each thread walks the same rows from search to search (its
    // own chunks), so that larger chunks keep more of them in its cache.
    static constexpr std::int32_t kFirstPassChunk = 64;
    // Chunks looked at, from the highest that can matter down, by a thread
    // that found every chunk taken: the last ones in work.
    static constexpr std::size_t kStealScan = 4;

    // The placement before the search left it work (CpuDeviceT): the band
    // index's stage of the island placed last, and the runner's raster
    // union of it. The search runs both among its first items.
    struct CarriedT
    {
        // Stage: the island's spans at (m_StageX, m_StageY) go into the
        // box's span index and band levels (null bands: none).
        BandIndexT* m_pBands = nullptr;
        ScanlineSpanIndexT* m_pRows = nullptr;
        ScanlineArrayT const* m_pStageShape = nullptr;
        std::int32_t m_StageX = 0;
        std::int32_t m_StageY = 0;
        // Union: the shape into the raster at m_At (null raster: none).
        ScanlineArrayT* m_pRaster = nullptr;
        ScanlineArrayT const* m_pUnionShape = nullptr;
        ScanlineLocationT m_At;
    };

    // The steps of a search, for the test seam (setFault).
    enum class StepT
    {
        Stage,
        Prepare,
        Level,
        FirstChunk,
        Union,
        FinishChunk,
        Seed,
    };

    explicit PlainSearchT(WorkTeamT& team);
    ~PlainSearchT();
    PlainSearchT(PlainSearchT const&) = delete;
    PlainSearchT& operator=(PlainSearchT const&) = delete;

    // The best location of the island's orientations in the context's box.
    // carried: run by the search; unionRan tells, also when the search
    // throws, whether the union was taken up (a union not taken is still
    // to do). lastRow: the row where the last island went.
    LocationSearchResultT search(CpuSearchContextT const& context, OrientationContainerT const& orientations,
                                 CarriedT const& carried, std::int32_t lastRow, bool& unionRan);

    // Tests: called at the start of every step of every search, on the
    // thread that runs it; what it throws is the step's error.
    void setFault(std::function<void(StepT)> fault) { m_Fault = std::move(fault); }

private:
    class RunT;

    // One chunk of rows of one orientation, written by the thread that runs
    // it. First pass: the fit of the first row with a fit inside the
    // extents it found, and the lowest-cost fit outside the extents below
    // that row that costs less than the outside ceiling; finishing pass:
    // its best position below the cap.
    struct ChunkT
    {
        LocationSearchResultT m_Inside;
        LocationSearchResultT m_Outside;
        LocationSearchResultT m_Below;
    };

    // One orientation of the search, reused from search to search.
    struct OrientT
    {
        explicit OrientT(WorkTeamT& team) : m_Prepared(team) {}

        PlainRowWalkT::WalkScratchT m_Scratch;
        PlainRowWalkT::OrientationWalkT m_Walk{};
        PlainRowWalkT::RowBoundsT m_Bounds;
        // Whether a thread took its preparation, and whether m_Walk and
        // m_Bounds are ready.
        std::atomic<bool> m_PrepareTaken{false};
        WorkTeamT::FlagT m_Prepared;
        // The lowest row with a fit inside found so far: chunks above it
        // need not run.
        std::atomic<std::int32_t> m_StopRow{INT32_MAX};
        std::vector<ChunkT> m_Chunks;
        // The first row with a fit inside and that fit, after the first pass.
        std::int32_t m_Row = INT32_MAX;
        LocationSearchResultT m_Inside;
        // The outside fits the first pass gathered: where their walk may
        // stop (firstHopelessX for the outside ceiling at the box's first
        // row), and after it the lowest-cost one below m_Row.
        std::int64_t m_OutsideHopelessX = 0;
        LocationSearchResultT m_Outside;
        // The finishing pass: rows from m_First up to m_Last, positions
        // that cost less than m_Cap.
        std::int32_t m_First = 0;
        std::int32_t m_Last = -1;
        double m_Cap = 0.0;
        std::int64_t m_CapHopelessX = INT64_MIN;
        LocationSearchResultT m_Result;
    };

    // Who has taken which orientations of a chunk of rows: the pass's stamp
    // in the high 32 bits, the orientations taken in the low ones. One
    // cache line each: the thread of a chunk takes its orientations without
    // disturbing the others.
    struct alignas(64) ChunkClaimT
    {
        std::atomic<std::uint64_t> m_Word{0};

        // Takes the next of count orientations in the pass of the stamp:
        // its slot, or count when all are taken.
        std::size_t take(std::uint32_t stamp, std::size_t count);
    };
    // Claims for the chunks of a new pass, and its stamp.
    ChunkClaimT* chunkClaims(std::size_t chunks, std::uint32_t& stamp);

    WorkTeamT& m_Team;
    std::vector<std::unique_ptr<OrientT>> m_Orients;
    // The orientations of the island being searched, and those of a
    // finishing pass.
    std::vector<std::size_t> m_Active;
    std::vector<std::size_t> m_Finishing;
    std::unique_ptr<ChunkClaimT[]> m_pClaims;
    std::size_t m_ClaimCount = 0;
    std::uint32_t m_ClaimStamp = 0;
    // How long the first passes, and the finishing passes, took of late: a
    // search's two kinds of shared work differ in length.
    WorkTeamT::RecentT m_FirstPassTime{0};
    WorkTeamT::RecentT m_FinishTime{0};
    std::function<void(StepT)> m_Fault;
};

} // namespace tgrx_core
