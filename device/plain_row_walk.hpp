#pragma once
// PlainRowWalkT: the row work of the CPU location search without groups,
// for one orientation in the box of a search context (cpu_search_context.hpp):
// the x walk along a row to its leftmost fit and that fit's cost, the
// shortcuts that pass over rows and blocks of rows where nothing can be
// found, and the two passes over an orientation's rows (the first row with
// a fit inside the extents, then the rows below it). plain_row_walk.cpp
// opens with how the shortcuts keep the result exactly the plain walk's.
//
// Everything here only reads the context and the box's indexes; what a
// walk learns goes into the storage its caller hands it (RowBoundsT,
// WalkScratchT). Several threads walk at once, each its own rows: the task
// search (plain_search.hpp) splits an orientation's rows into chunks. A
// walk along a row asks the operation's cancel flag every so many row tests
// (location_cost.hpp).

#include "device/band_cores.hpp"
#include "device/band_index.hpp"
#include "device/cpu_search_context.hpp"
#include "placement/device.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tgrx_core
{

class OrientationT;
class ScanlineArrayT;
struct RowRangeT;
struct ScanlineRowT;

class PlainRowWalkT
{
public:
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
        // The left gap bound (walkRow): the island rows with spans, and the
        // sum of their first spans' offsets, units.
        std::int64_t m_SpanRows;
        std::int64_t m_FirstRunSum;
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

    // Walks in the context's box, with its settings; the context outlives it.
    explicit PlainRowWalkT(CpuSearchContextT const& context) : m_Context(context) {}

    CpuSearchContextT const& context() const { return m_Context; }

    // x moved up to the next pixel boundary, unless it lies at most 5 units
    // past one; pixelWidth in units.
    static std::int32_t snapToPixel(std::int32_t x, std::int32_t pixelWidth);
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

    // The best position of the orientation in the box, one thread alone:
    // sequential, with both early stops of the sequential walk (a position
    // inside the extents; a row whose every position would overflow more
    // than the best so far), which only the tests hold against the literal
    // walk now; otherwise the task search's rows (every row up to the first
    // with a fit inside the extents), which it runs in chunks.
    LocationSearchResultT searchPlain(OrientationT const& orientation, bool sequential,
                                      WalkScratchT& scratch) const;
    // The x walk along row y alone, into best (tests).
    void searchRow(OrientationT const& orientation, std::int32_t y, std::int32_t& zeroOverflowCount,
                   LocationSearchResultT& best) const;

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
    // The x walk along row y to its leftmost fit, evaluated into best when
    // it costs less (zeroOverflowCount counts a fit without overflow);
    // the row is left as soon as it is clear that no position of it costs
    // less than the ceiling or ends the search. bounds (may be null) gives
    // and takes what is known of the row.
    void walkRow(OrientationWalkT const& walk, std::int32_t y, std::int32_t& zeroOverflowCount,
                 LocationSearchResultT& best, double ceiling, RowBoundsT* bounds) const;
    // The smallest x at which every position of row y and of every row
    // above it is hopeless for the ceiling (see walkRow); INT64_MAX when
    // some position of row y is not, however far right.
    std::int64_t firstHopelessX(OrientationWalkT const& walk, std::int32_t y, double ceiling) const;
    // With fail-on-no-space and no fit inside: the first row of the range
    // below which no position counts (every one lies inside the extents or
    // outside the box); the range's first unless the extents span the box's
    // width.
    std::int32_t firstRowAboveExtents(OrientationWalkT const& walk, RowRangeT const& range) const;
    // The first row of the range whose top lies above the extents' top
    // (past the range's last when none does).
    std::int32_t firstRowOverTop(OrientationWalkT const& walk, RowRangeT const& range) const;

private:
    // searchPlain after its first pass: y and inside, the first row with a
    // fit inside the extents and that fit (INT32_MAX: none).
    LocationSearchResultT finishPlain(OrientationWalkT const& walk, RowRangeT const& range, bool sequential,
                                      std::int32_t y, LocationSearchResultT const& inside,
                                      RowBoundsT& bounds) const;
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

    CpuSearchContextT const& m_Context;
};

} // namespace tgrx_core
