// The location search of one orientation in one box, without groups: the
// candidate rows bottom up, in each row the x walk to the leftmost position
// where every island row fits, its cost, and the two early stops (a position
// inside the extents; a row whose every position would overflow more than
// the best so far).
//
// The search finds exactly what the plain walk finds (the tests hold it
// against a literal one); these shortcuts only keep it from looking where
// nothing can be found:
// - hopeless x: a position whose overflow and bottom alone reach the best
//   cost so far cannot replace the best or end the search, and neither can
//   any position right of it or in a higher row. The walk of a row ends
//   there; x never passes the row's leftmost fit, so nothing is lost.
// - the order of the work: first the lowest row whose leftmost fit lies
//   inside the extents (up to it the overflow bound is 0, so it is where
//   the sequential walk ends), with every position that overflows hopeless;
//   then only the rows below it, with its cost as ceiling (of equal costs
//   the lower row wins).
// - cores: the spans several island rows have in common must lie in space
//   that is free in all the box rows they cover, the union of those rows
//   (band_cores.hpp, band_index.hpp). Tested first, they show with few jumps
//   where the island as a whole cannot go, also where each island row alone
//   would find room. Every test that fails moves x to the next place where
//   its spans could lie in a gap; a jump thus never passes a fit.
// - full rows: a row where the longest span of a core or of the widest
//   island row has no free stretch long enough, left of the hopeless x, is
//   out. Runs of such rows are passed over in one step, however long, by a
//   tree over the rows' widest gaps and last span ends that is kept as
//   islands are placed (row_gap_tree.hpp): the cost per island no longer
//   grows with the rows below it that are full.
// - blocks: the island rows over a band of 2^m + 2^j - 1 rows lie, wherever
//   in a block of 2^m base rows the island is, over one band of 2^j box
//   rows. Their core's test rules out the whole block, x-coupled with the
//   other tests of the block. Blocks are aligned (y a multiple of 2^m) and
//   looked at largest first: a block ruled out is passed over, else its
//   lower half is looked at, down to single rows, which are walked.
// - left gaps: every island row's left gap at x is at least x plus its
//   first span's offset minus where its box row's last span ends, so the
//   rows' last ends summed over the island's height (row_gap_tree.hpp) bound
//   the cost of every position at x or right of it from below. Beside an
//   island whose notch lets the island fit in many rows, out at the side
//   where the box is empty, the bound is the cost itself: rows whose fit
//   costs more than the ceiling are left at once, not after a test of each
//   island row (which made the cost grow with the square of the rows).
//   The gaps are summed exactly (in units), so the bound is exactly below
//   the cost evaluated.
// - what a block test or walk learnt (the x it reached, left of which no row
//   of it has a fit) is kept per block and row: the rows below the first row
//   inside, and with no row inside all rows, are looked at again with a
//   higher ceiling, and start there.
// With pixel-perfect alignment the snapping depends on the positions the
// walk visits, so there a row the shortcuts cannot rule out is walked from
// 0, testing all rows at every position.

#include "device/plain_row_walk.hpp"

#include "device/location_cost.hpp"
#include "device/row_test.hpp"
#include "island/orientation.hpp"
#include "pack/stage.hpp"
#include "pack/stage_params.hpp"
#include "placement/stage_runner.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

namespace tgrx_core
{

namespace
{

constexpr float kUvPerUnit = ScanlineArrayT::kUvPerUnit;
// The strongest tests kept per block level: more rule out more blocks, but
// each block that holds a fit pays for all of them.
constexpr std::size_t kTestsPerBlockLevel = 4;
// The largest block level for an island of the given rows: blocks of at
// most half its height. Where larger blocks would rule rows out, the row
// skip mostly has already; most of those still reached pass their tests (on
// 10,000 small islands, 95 % of the blocks of 16 rows and 76 % of those of
// 8), which then cost more than they save.
std::int32_t blockLevelsFor(std::int32_t rows)
{
    std::int32_t const halfHeight =
        static_cast<std::int32_t>(std::bit_width(static_cast<std::uint32_t>(rows))) - 2;
    return std::clamp(halfHeight, 0, BandIndexT::kLevels);
}

// The largest block level, up to top, of the blocks that start at row y.
std::int32_t alignedBlockLevel(std::int32_t y, std::int32_t top)
{
    return y == 0 ? top : std::min(top, std::countr_zero(static_cast<std::uint32_t>(y)));
}

// The cost bound of one row's positions: whether no position at x or right
// of it can cost less than the ceiling or end the search. Monotone in x and
// in the row.
struct HopelessTestT
{
    BucketScanlinesT const* m_pBox;
    float m_Width; // the island's, UV
    float m_Ty;    // the row's bottom, UV
    double m_Top;  // the island's top in the row, UV
    double m_Ceiling;
    bool m_FailOnNoSpace;

    bool operator()(std::int64_t x) const
    {
        if (x > INT32_MAX)
            return true; // no position of the row lies there
        BucketScanlinesT const& box = *m_pBox;
        double const right = static_cast<double>(m_Width + static_cast<float>(x) * kUvPerUnit);
        if (m_FailOnNoSpace && (right > box.m_Width || m_Top > box.m_Height))
            return m_Ceiling <= DBL_MAX; // outside the box: DBL_MAX at best
        double const overflow = overflowCost(m_Top, right, box);
        return overflow > 0.0 && static_cast<double>(kPositionWeight * m_Ty) + overflow >= m_Ceiling;
    }
};

// The cost of a position of a shape of the given height (UV) and rows of
// rowHeight (UV), with its bottom at ty and left gaps of gapUnits: how
// walkRow evaluates a fit, and its gap bound. Monotone in the gaps.
double positionCost(std::int64_t gapUnits, float rowHeight, float height, float ty, double overflow)
{
    float const leftGaps = static_cast<float>(static_cast<double>(gapUnits) * kUvPerUnit) * rowHeight;
    return static_cast<double>(kPositionWeight * leftGaps / height + kPositionWeight * ty) + overflow;
}

// Adds the row tests of one walk to the context's count (tests), if any.
struct RowTestTallyT
{
    std::atomic<std::int64_t>* m_pTotal;
    std::int64_t m_Tests = 0;

    explicit RowTestTallyT(std::atomic<std::int64_t>* total) : m_pTotal(total) {}
    RowTestTallyT(RowTestTallyT const&) = delete;
    RowTestTallyT& operator=(RowTestTallyT const&) = delete;
    ~RowTestTallyT()
    {
        if (m_pTotal != nullptr)
            m_pTotal->fetch_add(m_Tests, std::memory_order_relaxed);
    }
};

// The test for row y (from its bottom) of a shape width by height (UV).
HopelessTestT hopelessTest(float width, float height, std::int32_t y, double ceiling,
                           BucketScanlinesT const* box, float rowHeight, bool failOnNoSpace)
{
    float const ty = static_cast<float>(y) * rowHeight;
    return {box, width, ty, static_cast<double>(height + ty), ceiling, failOnNoSpace};
}

} // namespace

std::int32_t PlainRowWalkT::snapToPixel(std::int32_t x, std::int32_t pixelWidth)
{
    return tgrx_core::snapToPixel(x, pixelWidth);
}

// ---- what a search learns of its rows ------------------------------------------------

namespace
{

// Entry (y, m) of a group: level m's entries follow those of the levels
// below it (kBoundGroupRows >> k of level k).
constexpr std::int32_t kGroupRows = PlainRowWalkT::kBoundGroupRows;
constexpr std::uint32_t boundBit(std::int32_t y, std::int32_t m)
{
    std::int32_t const levelStart = 2 * kGroupRows - (2 * kGroupRows >> m);
    return static_cast<std::uint32_t>(levelStart + ((y & (kGroupRows - 1)) >> m));
}
static_assert(boundBit(kGroupRows - 1, BandIndexT::kLevels) < 32, "a group's entries fit the masks");

} // namespace

void PlainRowWalkT::RowBoundsT::reset(std::vector<GroupT>& storage, std::uint64_t& stamp, std::int32_t last,
                                      std::int32_t levels)
{
    m_Levels = levels;
    std::size_t const groups = static_cast<std::size_t>(std::max(last, 0) / kGroupRows) + 1;
    // Groups left by earlier searches carry older stamps and read as unset,
    // so the storage is only grown: a search of a small island in a tall
    // box does not pay for all its rows.
    if (storage.size() < groups)
        storage.resize(groups);
    m_Stamp = ++stamp;
    m_pGroups = storage.data();
    m_Count = static_cast<std::uint32_t>(groups);
}

PlainRowWalkT::RowBoundsT::GroupT const* PlainRowWalkT::RowBoundsT::current(std::int32_t y) const
{
    std::uint32_t const g = static_cast<std::uint32_t>(y) / kGroupRows;
    if (g >= m_Count || m_pGroups[g].m_Stamp != m_Stamp)
        return nullptr;
    return &m_pGroups[g];
}

std::int64_t PlainRowWalkT::RowBoundsT::at(std::int32_t y, std::int32_t m) const
{
    GroupT const* const group = current(y);
    if (group == nullptr)
        return 0;
    std::int64_t bound = 0;
    std::uint32_t const set = group->m_Set;
    for (std::int32_t level = m; level <= m_Levels; ++level)
    {
        std::uint32_t const bit = boundBit(y, level);
        if ((set >> bit & 1u) != 0)
            bound = std::max(bound, group->m_X[bit]);
    }
    return bound;
}

bool PlainRowWalkT::RowBoundsT::passesAt(std::int32_t y, std::int32_t m, std::int64_t x) const
{
    GroupT const* const group = current(y);
    std::uint32_t const bit = boundBit(y, m);
    return group != nullptr && (group->m_Set & group->m_Passes) >> bit & 1u && group->m_X[bit] == x;
}

PlainRowWalkT::RowBoundsT::GroupT* PlainRowWalkT::RowBoundsT::own(std::int32_t y)
{
    std::uint32_t const g = static_cast<std::uint32_t>(y) / kGroupRows;
    if (g >= m_Count)
        return nullptr;
    GroupT& group = m_pGroups[g];
    if (group.m_Stamp != m_Stamp)
    {
        group.m_Stamp = m_Stamp;
        group.m_Set = 0;
    }
    return &group;
}

void PlainRowWalkT::RowBoundsT::raiseEntry(GroupT& group, std::uint32_t bit, std::int64_t x, bool passes,
                                           std::uint32_t& set, std::uint32_t& passMask)
{
    std::uint32_t const mask = std::uint32_t(1) << bit;
    if ((set & mask) == 0 || x >= group.m_X[bit])
    {
        group.m_X[bit] = x;
        set |= mask;
        passMask = passes ? passMask | mask : passMask & ~mask;
    }
}

void PlainRowWalkT::RowBoundsT::raise(std::int32_t y, std::int32_t m, std::int64_t x, bool passes)
{
    GroupT* const group = own(y);
    if (group == nullptr)
        return;
    std::uint32_t set = group->m_Set;
    std::uint32_t passMask = group->m_Passes;
    raiseEntry(*group, boundBit(y, m), x, passes, set, passMask);
    group->m_Set = set;
    group->m_Passes = passMask;
}

void PlainRowWalkT::RowBoundsT::raiseRows(std::int32_t first, std::int32_t end, std::int64_t x)
{
    for (std::int32_t a = first; a < end;)
    {
        GroupT* const group = own(a);
        if (group == nullptr)
            return;
        std::uint32_t set = group->m_Set;
        std::uint32_t passMask = group->m_Passes;
        std::int32_t const groupEnd = std::min(end, (a / kGroupRows + 1) * kGroupRows);
        // Rows only (a short island): no block to choose.
        for (; m_Levels == 0 && a < groupEnd; ++a)
            raiseEntry(*group, boundBit(a, 0), x, false, set, passMask);
        for (; a < groupEnd;)
        {
            // The largest aligned block from a that ends by groupEnd.
            std::int32_t const m = std::min(
                alignedBlockLevel(a, m_Levels),
                static_cast<std::int32_t>(std::bit_width(static_cast<std::uint32_t>(groupEnd - a))) - 1);
            raiseEntry(*group, boundBit(a, m), x, false, set, passMask);
            a += std::int32_t(1) << m;
        }
        group->m_Set = set;
        group->m_Passes = passMask;
    }
}

// ---- the walk's tests ------------------------------------------------------------

PlainRowWalkT::OrientationWalkT PlainRowWalkT::prepareWalk(OrientationT const& orientation,
                                                           WalkScratchT& scratch) const
{
    ScanlineArrayT const& shape = orientation.getScanlines();
    OrientationWalkT walk{};
    walk.m_pOrientation = &orientation;
    walk.m_pShape = &shape;
    walk.m_Width = shape.width();
    walk.m_Height = shape.height();
    walk.m_Rows = shape.rowCount();
    BandCoresT& cores = scratch.m_Cores;
    cores.build(shape, blockLevelsFor(shape.rowCount()), kTestsPerBlockLevel);

    // The row walk: the widest island row first, then the strongest cores
    // (where the island as a whole has no room they fail first, and their
    // jumps are the longest), then the other island rows.
    std::uint32_t widest = 0;
    std::int32_t widestRow = 0;
    for (std::int32_t r = 0; r < walk.m_Rows; ++r)
    {
        RunListT const& runs = shape.row(static_cast<std::size_t>(r)).m_Runs;
        for (std::size_t k = 1; k < runs.size(); k += 2)
        {
            if (runs[k] > widest)
            {
                widest = runs[k];
                widestRow = r;
            }
        }
    }
    std::vector<TestRowT>& tests = scratch.m_Tests;
    tests.clear();
    auto const rows = static_cast<std::size_t>(walk.m_Rows);
    if (rows > 0)
        tests.push_back({&shape.row(static_cast<std::size_t>(widestRow)), widestRow, 0});
    for (BandCoresT::TestT const* test = cores.begin(0); test != cores.end(0); ++test)
        tests.push_back({test->m_pRuns, test->m_Row, test->m_Level});
    std::size_t const strongTests = tests.size();
    // The others spread over the island's height, each far from the last
    // (a stride near the golden section): rows next to each other mostly
    // meet the same obstacles, so a row far off is likelier to fail.
    std::size_t stride = std::max<std::size_t>(1, rows * 618 / 1000);
    while (std::gcd(stride, rows) > 1)
        ++stride;
    for (std::size_t i = 1, r = static_cast<std::size_t>(widestRow); i < rows; ++i)
    {
        r = (r + stride) % rows;
        tests.push_back({&shape.row(r), static_cast<std::int32_t>(r), 0});
    }
    walk.m_pTests = tests.data();
    walk.m_TestCount = tests.size();
    walk.m_SpanRows = 0;
    walk.m_FirstRunSum = 0;
    for (std::int32_t r = 0; r < walk.m_Rows; ++r)
    {
        RunListT const& runs = shape.row(static_cast<std::size_t>(r)).m_Runs;
        if (runs.size() >= 2)
        {
            ++walk.m_SpanRows;
            walk.m_FirstRunSum += runs[0];
        }
    }

    // The row skip: of the widest row and each core, the longest run (the
    // leftmost of equal ones) needs the widest free stretch.
    walk.m_SkipCount = 0;
    for (std::size_t k = 0; k < strongTests && walk.m_SkipCount < kSkipTests; ++k)
    {
        RunListT const& runs = tests[k].m_pRuns->m_Runs;
        SkipTestT skip{tests[k].m_Row, tests[k].m_Level, 0, 0};
        std::uint32_t offset = 0;
        for (std::size_t q = 0; q + 1 < runs.size(); q += 2)
        {
            offset += runs[q];
            if (runs[q + 1] > static_cast<std::uint32_t>(skip.m_Length))
            {
                skip.m_Length = static_cast<std::int32_t>(runs[q + 1]);
                skip.m_Offset = static_cast<std::int32_t>(offset);
            }
            offset += runs[q + 1];
        }
        if (skip.m_Length > 0)
            walk.m_Skips[walk.m_SkipCount++] = skip;
    }

    std::vector<TestRowT>& blockTests = scratch.m_BlockTests;
    blockTests.clear();
    for (std::int32_t m = 1; m <= BandIndexT::kLevels; ++m)
    {
        walk.m_BlockBegin[static_cast<std::size_t>(m)] = static_cast<std::uint32_t>(blockTests.size());
        for (BandCoresT::TestT const* test = cores.begin(m); test != cores.end(m); ++test)
            blockTests.push_back({test->m_pRuns, test->m_Row, test->m_Level});
    }
    walk.m_BlockBegin[BandIndexT::kLevels + 1] = static_cast<std::uint32_t>(blockTests.size());
    walk.m_pBlockTests = blockTests.data();
    walk.m_BlockLevels = cores.topLevel();
    // Where row 0's top overflows, so does every row's: the value is then
    // never read.
    walk.m_InsideHopelessX = firstHopelessX(walk, 0, 0.0);
    return walk;
}

void PlainRowWalkT::searchRow(OrientationT const& orientation, std::int32_t y,
                              std::int32_t& zeroOverflowCount, LocationSearchResultT& best) const
{
    WalkScratchT scratch;
    walkRow(prepareWalk(orientation, scratch), y, zeroOverflowCount, best, best.m_Cost, nullptr);
}

bool PlainRowWalkT::wholeRowHopeless(OrientationWalkT const& walk, std::int32_t y, double ceiling) const
{
    // Hopeless is monotone in the row too: so are all rows above.
    return hopelessTest(walk.m_Width, walk.m_Height, y, ceiling, m_Context.m_pBox, m_Context.m_RowHeight,
                        m_Context.m_FailOnNoSpace)(0);
}

std::int64_t PlainRowWalkT::firstHopelessX(OrientationWalkT const& walk, std::int32_t y, double ceiling) const
{
    HopelessTestT const hopeless = hopelessTest(walk.m_Width, walk.m_Height, y, ceiling, m_Context.m_pBox,
                                                m_Context.m_RowHeight, m_Context.m_FailOnNoSpace);
    if (!hopeless(INT32_MAX))
        return INT64_MAX;
    // Hopeless is monotone in x: bisect for the first x where it holds.
    std::int64_t lo = -1; // not hopeless (or before 0)
    std::int64_t hi = INT32_MAX;
    while (hi - lo > 1)
    {
        std::int64_t const mid = lo + (hi - lo) / 2;
        (mid >= 0 && hopeless(mid) ? hi : lo) = mid;
    }
    return hi;
}

// ---- blocks of rows ----------------------------------------------------------------

std::int32_t PlainRowWalkT::firstRowWithRoom(OrientationWalkT const& walk, std::int32_t y, std::int32_t last,
                                             std::int64_t hopelessX) const
{
    // Round robin from the test that moved y last, until all have room at y.
    std::size_t const count = walk.m_SkipCount;
    std::size_t k = 0;
    for (std::size_t passes = 0; passes < count && y <= last;)
    {
        SkipTestT const& test = walk.m_Skips[k];
        std::int32_t const t = m_Context.m_GapTrees[static_cast<std::size_t>(test.m_Level)]->firstRowWithRoom(
            y + test.m_Row, test.m_Length, hopelessX + test.m_Offset);
        if (t - test.m_Row > y)
        {
            y = t - test.m_Row;
            passes = 1;
        }
        else
        {
            ++passes;
        }
        k = k + 1 == count ? 0 : k + 1;
    }
    return y;
}

namespace
{
// After a row test's jump, its one span lies in a gap wide enough for it:
// the test passes at the new x and the round robin goes on with the next.
void passedByJump(ScanlineRowT const& runs, std::size_t& passes, std::size_t& t, std::size_t count)
{
    if (runs.m_Runs.size() == 2)
    {
        passes = 1;
        t = t + 1 == count ? 0 : t + 1;
    }
}
// A walk's first search of a box row starts from where its last test of a
// row of the same level ended: rows near each other are alike.
struct SpanGuessesT
{
    std::array<std::uint32_t, BandIndexT::kLevels + 1> m_Last;
    SpanGuessesT() { m_Last.fill(kNoSpanHint); }
    std::int32_t rowJump(ScanlineRowT const& islandRow, IndexedRowT const* boxRow, std::int32_t x,
                         std::uint32_t& hint, std::int32_t level)
    {
        std::uint32_t& last = m_Last[static_cast<std::size_t>(level)];
        std::int32_t const jump = tgrx_core::rowJump(islandRow, boxRow, x, hint, last);
        last = hint;
        return jump;
    }
};
} // namespace

std::int64_t PlainRowWalkT::blockWalk(OrientationWalkT const& walk, std::int32_t y, std::int32_t m,
                                      std::int64_t x, std::int64_t hopelessX) const
{
    TestRowT const* const tests = walk.m_pBlockTests + walk.m_BlockBegin[static_cast<std::size_t>(m)];
    std::size_t const count =
        walk.m_BlockBegin[static_cast<std::size_t>(m) + 1] - walk.m_BlockBegin[static_cast<std::size_t>(m)];
    if (count == 0)
        return x;
    std::array<std::uint32_t, kTestsPerBlockLevel> hints;
    hints.fill(kNoSpanHint);
    SpanGuessesT guesses;
    // Round robin from the test that failed last, until all pass at x.
    std::size_t t = 0;
    for (std::size_t passes = 0; passes < count;)
    {
        if (x >= hopelessX)
            return x;
        TestRowT const& test = tests[t];
        std::int32_t const jump = guesses.rowJump(
            *test.m_pRuns, m_Context.m_LevelRows[static_cast<std::size_t>(test.m_Level)]->row(y + test.m_Row),
            static_cast<std::int32_t>(x), hints[t], test.m_Level);
        if (jump == 0)
        {
            ++passes;
            t = t + 1 == count ? 0 : t + 1;
            continue;
        }
        x += jump;
        passes = 0;
        passedByJump(*test.m_pRuns, passes, t, count);
    }
    return x;
}

std::int32_t PlainRowWalkT::nextCandidateRow(OrientationWalkT const& walk, std::int32_t y,
                                             RowRangeT const& range, std::int64_t hopelessX,
                                             RowBoundsT& bounds) const
{
    if (hopelessX <= 0)
        return INT32_MAX; // every position of every row from y on is hopeless
    if (hopelessX == INT64_MAX)
        return y;
    for (;;)
    {
        // Rows where some span of the island finds no room at all are
        // passed over first, as many as there are at once.
        std::int32_t const from = y;
        y = firstRowWithRoom(walk, y, range.m_Last, hopelessX);
        // What was learnt of the rows passed over is kept, for a later pass
        // with a higher ceiling, in the largest aligned blocks that cover
        // them (only those of the range: others may be another's).
        bounds.raiseRows(from, std::min(y, range.m_Last + 1), hopelessX);
        if (y > range.m_Last)
            return y;
        // Aligned blocks from y on, the largest first: a block ruled out is
        // passed over, else its lower half is looked at. Where the skip
        // left y inside blocks, those that hold it are looked at instead
        // (their rows below y are known to be out), so that the largest
        // blocks still serve.
        std::int32_t m = y != from ? walk.m_BlockLevels : alignedBlockLevel(y, walk.m_BlockLevels);
        std::int32_t block = y;
        for (; m > 0; --m)
        {
            block = y & ~((std::int32_t(1) << m) - 1);
            std::int64_t const known = bounds.at(block, m);
            if (known >= hopelessX)
                break;
            // The block's tests pass at known: its lower half is next.
            if (bounds.passesAt(block, m, known))
                continue;
            std::int64_t const x = blockWalk(walk, block, m, known, hopelessX);
            bounds.raise(block, m, x, x < hopelessX);
            if (x >= hopelessX)
                break;
        }
        if (m > 0)
        {
            y = block + (std::int32_t(1) << m);
            if (y > range.m_Last)
                return y;
            continue;
        }
        if (y > range.m_Last || bounds.at(y, 0) < hopelessX)
        {
            // Up to the range's step; the blocks are looked at again from there.
            std::int32_t const steps = (y - range.m_First + range.m_Step - 1) / range.m_Step;
            std::int32_t const onStep = range.m_First + steps * range.m_Step;
            if (onStep == y || y > range.m_Last)
                return y;
            y = onStep;
            continue;
        }
        ++y; // the row's walk already reached the hopeless x
        if (y > range.m_Last)
            return y;
    }
}

// ---- one row -------------------------------------------------------------------------

void PlainRowWalkT::walkRow(OrientationWalkT const& walk, std::int32_t y, std::int32_t& zeroOverflowCount,
                            LocationSearchResultT& best, double ceiling, RowBoundsT* bounds) const
{
    BucketScanlinesT const& box = *m_Context.m_pBox;
    ScanlineSpanIndexT const& index = *m_Context.m_LevelRows[0];
    ScanlineArrayT const& shape = *walk.m_pShape;
    float const ty = static_cast<float>(y) * m_Context.m_RowHeight;
    double const top = static_cast<double>(walk.m_Height + ty);
    std::int32_t const rows = walk.m_Rows;
    std::size_t const tests = walk.m_TestCount;

    checkLocationRow(y);
    RowTestTallyT tally(m_Context.m_pRowTests);

    // Whether no position at x or right of it can cost less than the
    // ceiling or end the search: x never passes the leftmost fitting
    // position, so such a row is left at once. Besides the bottom and the
    // overflow, the left gaps' bound counts (the file's opening comment);
    // like the overflow it grows with x, and a position inside is never
    // hopeless.
    HopelessTestT const overflowHopeless{&box, walk.m_Width, ty, top, ceiling, m_Context.m_FailOnNoSpace};
    std::int64_t const endSum = m_Context.m_GapTrees[0]->endSum(y, y + rows);
    auto const hopeless = [&](std::int64_t at)
    {
        if (overflowHopeless(at))
            return true;
        double const right = static_cast<double>(walk.m_Width + static_cast<float>(at) * kUvPerUnit);
        if (m_Context.m_FailOnNoSpace && (right > box.m_Width || top > box.m_Height))
            return false;
        double const overflow = overflowCost(top, right, box);
        std::int64_t const gaps =
            std::max<std::int64_t>(0, walk.m_SpanRows * at + walk.m_FirstRunSum - endSum);
        return overflow > 0.0 &&
               positionCost(gaps, shape.rowHeight(), walk.m_Height, ty, overflow) >= ceiling;
    };
    // The row's leftmost fit lies at or right of x.
    std::int64_t x = bounds != nullptr ? bounds->at(y, 0) : 0;
    auto const leave = [&]
    {
        if (bounds != nullptr)
            bounds->raise(y, 0, x, false);
    };
    if (hopeless(x))
        return leave();
    // A snapped walk goes through the positions from 0 on; what is known of
    // the row only showed that it would find nothing.
    if (m_Context.m_PixelSnapping)
        x = 0;
    std::size_t t = 0; // the test that failed last
    // The cancel is asked every kRowTestsPerCancelCheck of the tests the
    // tally counts.
    std::int64_t nextCancelCheck = kRowTestsPerCancelCheck;
    auto const askCancel = [&]
    {
        if (tally.m_Tests < nextCancelCheck)
            return;
        nextCancelCheck = tally.m_Tests + kRowTestsPerCancelCheck;
        m_Context.checkCancelled();
    };
    for (;;)
    {
        checkLocationX(static_cast<std::int32_t>(x));
        ScanTargetStatsT stats;
        bool fits = true;
        if (!m_Context.m_PixelSnapping)
        {
            // Any jump that passes no fitting position finds the same
            // leftmost one: the tests (cores and rows) are tried one at a
            // time, round robin from the one that failed last, until all of
            // them pass at x.
            static thread_local std::vector<std::uint32_t> hints;
            hints.assign(tests, kNoSpanHint);
            SpanGuessesT guesses;
            for (std::size_t passes = 0; passes < tests; ++tally.m_Tests)
            {
                TestRowT const& test = walk.m_pTests[t];
                std::int32_t const jump = guesses.rowJump(
                    *test.m_pRuns,
                    m_Context.m_LevelRows[static_cast<std::size_t>(test.m_Level)]->row(y + test.m_Row),
                    static_cast<std::int32_t>(x), hints[t], test.m_Level);
                askCancel();
                if (jump == 0)
                {
                    ++passes;
                    t = t + 1 == tests ? 0 : t + 1;
                    continue;
                }
                x += jump;
                passes = 0;
                if (hopeless(x))
                    return leave();
                passedByJump(*test.m_pRuns, passes, t, tests);
            }
        }
        tally.m_Tests += rows;
        // Every row is tested, also after a failure: the jump is the
        // largest over the rows.
        for (std::int32_t r = 0; r < rows; ++r)
            fits = testRowAgainstBox(shape.row(static_cast<std::size_t>(r)), index, y + r,
                                     static_cast<std::int32_t>(x), stats) &&
                   fits;
        askCancel();
        if (fits)
        {
            LocationSearchResultT candidate;
            candidate.m_pOrientation = walk.m_pOrientation;
            double const right = static_cast<double>(walk.m_Width + static_cast<float>(x) * kUvPerUnit);
            if (m_Context.m_FailOnNoSpace && (right > box.m_Width || top > box.m_Height))
            {
                candidate.m_Cost = DBL_MAX;
                candidate.m_Overflow = DBL_MAX;
            }
            else
            {
                candidate.m_Overflow = overflowCost(top, right, box);
                candidate.m_Cost = positionCost(stats.m_LeftGapUnits, shape.rowHeight(), walk.m_Height, ty,
                                                candidate.m_Overflow);
                if (candidate.m_Overflow == 0.0)
                    ++zeroOverflowCount;
            }
            candidate.m_X = static_cast<std::int32_t>(x);
            candidate.m_Y = y;
            if (candidate.m_Cost < best.m_Cost)
                best.take(candidate);
            return;
        }
        x += stats.m_Jump;
        if (m_Context.m_PixelSnapping)
            x = snapToPixel(static_cast<std::int32_t>(x), m_Context.m_PixelWidth);
        if (hopeless(x))
            return m_Context.m_PixelSnapping ? void() : leave();
    }
}

// ---- the passes ----------------------------------------------------------------------

std::int32_t PlainRowWalkT::firstRowInside(OrientationWalkT const& walk, RowRangeT const& range,
                                           LocationSearchResultT& inside, RowBoundsT& bounds, double ceiling,
                                           std::int64_t hopelessX, LocationSearchResultT* outside,
                                           std::atomic<std::int32_t> const* stopRow) const
{
    // A position inside is never hopeless, whatever the ceiling: a row's
    // leftmost fit is the same, only looked for up to the ceiling's hopeless
    // x, so the first row with one inside is too.
    for (std::int32_t row = range.m_First; row <= range.m_Last; row += range.m_Step)
    {
        // Hopelessness grows with the row: no row from here on has a
        // position inside or one that costs less than the ceiling.
        if (wholeRowHopeless(walk, row, ceiling))
            return INT32_MAX;
        row = nextCandidateRow(walk, row, range, hopelessX, bounds);
        if (row > range.m_Last || (stopRow != nullptr && row > stopRow->load(std::memory_order_relaxed)))
            return INT32_MAX;
        LocationSearchResultT fit = m_Context.emptyResult();
        std::int32_t zeroOverflowCount = 0;
        walkRow(walk, row, zeroOverflowCount, fit, ceiling, &bounds);
        if (zeroOverflowCount > 0)
        {
            inside.take(fit);
            return row;
        }
        if (outside != nullptr && fit.m_Cost < outside->m_Cost)
            outside->take(fit);
    }
    return INT32_MAX;
}

void PlainRowWalkT::walkRowsBelow(OrientationWalkT const& walk, RowRangeT const& range, double cap,
                                  LocationSearchResultT& best, RowBoundsT& bounds, std::atomic<double>* found,
                                  std::int64_t capHopelessX) const
{
    double const infinity = std::numeric_limits<double>::infinity();
    // A hopeless x found for a lower row holds for higher ones too.
    bool const known = capHopelessX != INT64_MIN;
    double hopelessFor = known ? cap : std::numeric_limits<double>::quiet_NaN();
    std::int64_t hopelessX = known ? capHopelessX : INT64_MAX;
    for (std::int32_t row = range.m_First; row <= range.m_Last; row += range.m_Step)
    {
        double ceiling = std::min(best.m_Cost, cap);
        // Of equal costs the lower row wins, which may be another's.
        if (found != nullptr)
            ceiling = std::min(ceiling, std::nextafter(found->load(std::memory_order_relaxed), infinity));
        if (ceiling != hopelessFor)
        {
            hopelessX = firstHopelessX(walk, row, ceiling);
            hopelessFor = ceiling;
        }
        // No position of this row or a higher one costs less than its
        // bottom, or than its bottom and the overflow of its top.
        if (m_Context.rowCostFloor(row) >= ceiling || wholeRowHopeless(walk, row, ceiling))
            return;
        row = nextCandidateRow(walk, row, range, hopelessX, bounds);
        if (row > range.m_Last || m_Context.rowCostFloor(row) >= ceiling)
            return;
        std::int32_t zeroOverflowCount = 0;
        double const before = best.m_Cost;
        walkRow(walk, row, zeroOverflowCount, best, ceiling, &bounds);
        if (found != nullptr && best.m_Cost < before)
            lowerCost(*found, best.m_Cost);
    }
}

LocationSearchResultT PlainRowWalkT::searchPlain(OrientationT const& orientation, bool sequential,
                                                 WalkScratchT& scratch) const
{
    RowRangeT const range = m_Context.m_pBox->boxRowRange();
    LocationSearchResultT best = m_Context.emptyResult();
    if (range.m_First > range.m_Last)
        return best;
    OrientationWalkT const walk = prepareWalk(orientation, scratch);
    RowBoundsT bounds;
    bounds.reset(scratch.m_Bounds, scratch.m_BoundStamp, range.m_Last, walk.m_BlockLevels);

    // The walk ends at the first row whose leftmost fit lies inside the
    // extents, and the overflow bound cannot end it before: up to that row
    // the bound is 0. So that row is looked for first, where only positions
    // inside count (finishPlain has the rest).
    LocationSearchResultT inside = m_Context.emptyResult();
    // A ceiling of 0 makes every position with overflow hopeless: in a row
    // whose top overflows all of them, in every other row those right of one
    // x, which the island's width alone sets.
    std::int32_t const y = firstRowInside(walk, range, inside, bounds, 0.0, walk.m_InsideHopelessX);
    return finishPlain(walk, range, sequential, y, inside, bounds);
}

LocationSearchResultT PlainRowWalkT::finishPlain(OrientationWalkT const& walk, RowRangeT const& range,
                                                 bool sequential, std::int32_t y,
                                                 LocationSearchResultT const& inside,
                                                 RowBoundsT& bounds) const
{
    LocationSearchResultT best = m_Context.emptyResult();
    // The rows below the first row inside, where only positions that cost
    // no more than it count (of equal costs the lower row wins). The task
    // search takes the same rows.
    if (y != INT32_MAX)
    {
        RowRangeT below = range;
        below.m_Last = y - range.m_Step;
        walkRowsBelow(walk, below, std::nextafter(inside.m_Cost, std::numeric_limits<double>::infinity()),
                      best, bounds);
        return best.m_Cost <= inside.m_Cost ? best : inside;
    }
    // No row has a fit inside: the task search takes every row, ...
    if (!sequential)
    {
        walkRowsBelow(walk, range, std::numeric_limits<double>::infinity(), best, bounds);
        return best;
    }
    // ... the sequential walk (tests) walks them in order until no higher
    // row can overflow less than the best so far.
    OrientationT const& orientation = *walk.m_pOrientation;
    double hopelessFor = std::numeric_limits<double>::quiet_NaN();
    std::int64_t hopelessX = INT64_MAX;
    std::int32_t row = range.m_First;
    std::int32_t zeroOverflowCount = 0;
    for (;;)
    {
        if (best.m_Cost != hopelessFor)
        {
            hopelessX = firstHopelessX(walk, row, best.m_Cost);
            hopelessFor = best.m_Cost;
        }
        if (wholeRowHopeless(walk, row, best.m_Cost))
            return best;
        std::int32_t const next = nextCandidateRow(walk, row, range, hopelessX, bounds);
        if (next != row)
        {
            // The rows passed over change nothing; the search ends where it
            // would have ended among them.
            if (next > range.m_Last || m_Context.overflowBound(orientation, next) > best.m_Overflow)
                return best;
            row = next;
        }
        walkRow(walk, row, zeroOverflowCount, best, best.m_Cost, &bounds);
        if (zeroOverflowCount == m_Context.m_ZeroOverflowStopCount)
            return best;
        row += range.m_Step;
        if (m_Context.overflowBound(orientation, row) > best.m_Overflow)
            return best;
        if (row > range.m_Last)
            return best;
    }
}

std::int32_t PlainRowWalkT::firstRowAboveExtents(OrientationWalkT const& walk, RowRangeT const& range) const
{
    // A row whose top lies inside the extents, which span the box's width,
    // has positions inside them, of which none fits, or outside the box.
    if (m_Context.m_pBox->m_ExtentW < static_cast<double>(m_Context.m_pBox->m_Width))
        return range.m_First;
    return firstRowOverTop(walk, range);
}

std::int32_t PlainRowWalkT::firstRowOverTop(OrientationWalkT const& walk, RowRangeT const& range) const
{
    BucketScanlinesT const& box = *m_Context.m_pBox;
    // The top as walkRow computes it.
    auto const topInside = [&walk, &box, this](std::int32_t y)
    {
        return static_cast<double>(walk.m_Height + static_cast<float>(y) * m_Context.m_RowHeight) <=
               box.m_ExtentH;
    };
    double const estimate =
        (box.m_ExtentH - static_cast<double>(walk.m_Height)) / static_cast<double>(m_Context.m_RowHeight);
    std::int64_t steps = std::clamp<std::int64_t>(
        static_cast<std::int64_t>(std::floor((estimate - range.m_First) / range.m_Step)) - 2, 0,
        (static_cast<std::int64_t>(range.m_Last) - range.m_First) / range.m_Step + 1);
    while (steps > 0 && !topInside(static_cast<std::int32_t>(range.m_First + (steps - 1) * range.m_Step)))
        --steps;
    std::int64_t y = range.m_First + steps * range.m_Step;
    while (y <= range.m_Last && topInside(static_cast<std::int32_t>(y)))
        y += range.m_Step;
    return static_cast<std::int32_t>(std::min<std::int64_t>(y, range.m_Last + 1));
}

} // namespace tgrx_core
