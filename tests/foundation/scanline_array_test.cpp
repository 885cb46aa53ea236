/*
 * Pins down a raster kept as rows of run lengths, working up from operations on one row to
 * subtract, add and cut on whole arrays, then the two caches for derived values. A row alternates
 * gap and span lengths, starting with a gap, and m_End is the sum of its runs: {5, 10} covers
 * units 5 to 14 and ends at 15. Tables spell out the edge cases, while random rows are compared
 * with a plain bit-per-unit model. Several array tests read a measure before changing the array,
 * so that a stale cached value would show up afterwards.
 */
#include "foundation/atomic_value_cache.hpp"
#include "foundation/errors.hpp"
#include "foundation/locked_optional.hpp"
#include "foundation/scanline_array.hpp"

#include "scanline_fixtures.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace tgrx_core;

namespace
{

using S = ScanlineArrayT;

// Copies the runs into plain lists so that a whole array compares with a literal in one assertion.
// Neither m_End nor the array's width is part of that comparison, so tests check those separately.
std::vector<Runs> runsOf(ScanlineArrayT const& a)
{
    std::vector<Runs> out;
    for (ScanlineRowT const& r : a.rows())
        out.push_back(r.m_Runs.toVector());
    return out;
}

// Reference model: the covered positions of a row as a bit per unit.
std::vector<bool> cells(ScanlineRowT const& r, std::int64_t offset, std::size_t size)
{
    std::vector<bool> out(size, false);
    // Signed, because a negative offset may start the row left of cell 0. Runs {2, 3} at offset -3
    // cover -1, 0 and 1, and the range test below keeps cells 0 and 1.
    std::int64_t pos = offset;
    // Takes a gap and a span per step. Writing the bound as i + 1 keeps the unsigned arithmetic
    // from wrapping on an empty row, where size() - 1 would be huge.
    for (std::size_t i = 0; i + 1 < r.m_Runs.size(); i += 2)
    {
        pos += r.m_Runs[i];
        for (std::uint32_t k = 0; k < r.m_Runs[i + 1]; ++k, ++pos)
            if (pos >= 0 && pos < static_cast<std::int64_t>(size))
                out[static_cast<std::size_t>(pos)] = true;
    }
    return out;
}

// Builds a row in canonical form: spans are at least 1 long and gaps after the first at least 1,
// so neighbouring spans never touch. A draw of zero spans gives the empty row.
ScanlineRowT randomRow(std::mt19937& rng, int maxSpans)
{
    std::uniform_int_distribution<int> spans(0, maxSpans);
    std::uniform_int_distribution<std::uint32_t> len(1, 6);
    std::uniform_int_distribution<std::uint32_t> firstGap(0, 5);
    Runs runs;
    int const n = spans(rng);
    for (int i = 0; i < n; ++i)
    {
        // Only the leading gap may be 0, which puts the first span at position 0.
        runs.push_back(i == 0 ? firstGap(rng) : len(rng));
        runs.push_back(len(rng));
    }
    return row(runs);
}

} // namespace

// ---------------------------------------------------------------------------
// Row operations

TEST(ScanlineRowOps, Measures)
{
    struct Case
    {
        Runs runs;
        // For {3, 1, 1, 7, 2, 4} the spans add up to 1 + 7 + 4 = 12 and the longest is 7. The
        // extent runs from the first span's start to the last span's end, inner gaps included: 18
        // - 3 = 15.
        std::uint32_t firstRun, spanSum, maxSpan;
        std::int32_t extent;
    } const cases[] = {
        {{}, 0, 0, 0, 0},
        {{5, 10}, 5, 10, 10, 10},
        {{0, 2, 6, 2}, 0, 4, 2, 10},
        {{3, 1, 1, 7, 2, 4}, 3, 12, 7, 15},
    };
    for (auto const& c : cases)
    {
        ScanlineRowT const r = row(c.runs);
        EXPECT_EQ(S::firstRun(r), c.firstRun);
        EXPECT_EQ(S::rowSpanSum(r), c.spanSum);
        EXPECT_EQ(S::rowMaxSpan(r), c.maxSpan);
        EXPECT_EQ(S::rowExtent(r), c.extent);
        EXPECT_EQ(S::rowEnd(r), r.m_End);
    }
}

TEST(ScanlineRowOps, ExtentAtAndIntervalOverlap)
{
    // The interval holds start, end and length. The row's leading gap is added to the offset, so
    // the start is 3 + 5 = 8 and the end 8 + 10 = 18.
    EXPECT_EQ(S::rowExtentAt(row({5, 10}), 3), (ScanlineIntervalT{8, 18, 10}));
    EXPECT_EQ(S::rowExtentAt(row({}), 7), (ScanlineIntervalT{7, 7, 0})); // empty interval at the offset
    EXPECT_EQ(S::rowExtentAt(row({5, 10}), -20), (ScanlineIntervalT{-15, -5, 10}));

    struct Case
    {
        ScanlineIntervalT a, b;
        // The overlap is the smaller end minus the larger start, held at 0. For -10..-2 and -5..0
        // that is -2 - (-5) = 3.
        std::int32_t overlap;
    } const cases[] = {
        {{0, 10, 10}, {5, 20, 15}, 5}, {{0, 10, 10}, {10, 20, 10}, 0}, // touching
        {{0, 10, 10}, {15, 20, 5}, 0},                                 // apart: never negative
        {{-10, -2, 8}, {-5, 0, 5}, 3},                                 // signed positions
        {{0, 10, 10}, {2, 4, 2}, 2},
    };
    for (auto const& c : cases)
    {
        EXPECT_EQ(S::intervalOverlap(c.a, c.b), c.overlap);
        EXPECT_EQ(S::intervalOverlap(c.b, c.a), c.overlap);
    }
}

// The cut keeps the half-open range from lo to hi and measures the result from lo. With {2, 3, 4,
// 5, 1, 2} the spans are 2..5, 9..14 and 15..17; cutting 6 to 16 leaves 9..14 and 15..16, which
// become 3..8 and 9..10, hence {3, 5, 1, 1} with end 10.
TEST(ScanlineRowOps, CutRow)
{
    struct Case
    {
        Runs in;
        std::int32_t lo, hi;
        Runs out;
        std::uint32_t end;
    } const cases[] = {
        {{5, 10}, 0, 100, {5, 10}, 15}, // whole row: a copy
        {{5, 10}, 8, 100, {0, 7}, 7},   // lo inside a span
        {{5, 10}, 0, 12, {5, 7}, 12},   // hi inside a span
        {{5, 10}, 15, 100, {}, 0},      // lo at the end
        {{5, 10}, 2, 5, {}, 0},         // span starting at hi is shortened to nothing
        {{5, 10}, 7, 9, {0, 2}, 2},     // both edges inside one span
        {{2, 3, 4, 5, 1, 2}, 6, 16, {3, 5, 1, 1}, 10},
        {{2, 3, 4, 5, 1, 2}, 1, 12, {1, 3, 4, 3}, 11},
        {{5, 10}, 9, 6, {}, 0}, // inverted range: nothing inside
        {{}, 0, 10, {}, 0},
    };
    for (auto const& c : cases)
    {
        ScanlineRowT const out = S::cutRow(row(c.in), c.lo, c.hi);
        EXPECT_EQ(out.m_Runs, c.out) << "lo " << c.lo << " hi " << c.hi;
        EXPECT_EQ(out.m_End, c.end) << "lo " << c.lo << " hi " << c.hi;
        // Matters where an edge falls in a gap or on a span's border: no trailing gap or
        // zero-length span may be left behind.
        EXPECT_TRUE(S::rowIsValid(out));
    }
}

// The first row is changed in place and keeps its own coordinates, while the other is shifted by
// the offset, which may be negative. In the -5 case, span 3..7 lands on -2..2, so 0..10 loses its
// first two units and becomes {2, 8}.
TEST(ScanlineRowOps, SubtractRow)
{
    struct Case
    {
        Runs row, other;
        std::int32_t offset;
        Runs out;
        std::uint32_t end;
    } const cases[] = {
        {{0, 10}, {3, 4}, 0, {0, 3, 4, 3}, 10},
        {{0, 10}, {3, 4}, 10, {0, 10}, 10},          // other starts at the row's end
        {{0, 10}, {3, 4}, -5, {2, 8}, 10},           // the part left of 0 removes nothing
        {{0, 10}, {0, 10}, 0, {}, 0},                // everything removed
        {{0, 10}, {3, 4}, -7, {0, 10}, 10},          // other ends at 0
        {{2, 3, 2, 3}, {4, 2}, 0, {2, 2, 3, 3}, 10}, // the end of the first span removed
        {{0, 4, 2, 4}, {3, 4}, 0, {0, 3, 4, 3}, 10},
        {{0, 10}, {1, 1, 1, 1, 1, 1}, 0, {0, 1, 1, 1, 1, 1, 1, 4}, 10},
        {{0, 10}, {}, 0, {0, 10}, 10},
        {{}, {0, 10}, 0, {}, 0},
    };
    for (auto const& c : cases)
    {
        ScanlineRowT r = row(c.row);
        S::subtractRow(r, row(c.other), c.offset);
        EXPECT_EQ(r.m_Runs, c.out) << "offset " << c.offset;
        // The end has to follow the runs: it drops to 0 once nothing is left, yet stays at 10 when
        // just inner units go.
        EXPECT_EQ(r.m_End, c.end) << "offset " << c.offset;
        EXPECT_TRUE(S::rowIsValid(r));
    }
}

TEST(ScanlineRowOps, UniteRow)
{
    struct Case
    {
        Runs dest, source;
        std::int32_t offset;
        Runs out;
        std::uint32_t end;
    } const cases[] = {
        {{}, {2, 3}, 4, {6, 3}, 9},           // empty destination: shifted copy
        {{2, 3}, {}, 4, {2, 3}, 5},           // empty source: unchanged
        {{0, 5}, {0, 3}, 5, {0, 8}, 8},       // touching spans merge
        {{0, 5}, {0, 3}, 2, {0, 5}, 5},       // inside
        {{0, 5}, {0, 3}, 4, {0, 7}, 7},       // overlapping
        {{4, 2}, {0, 2}, 0, {0, 2, 2, 2}, 6}, // source first
        {{0, 2, 10, 2}, {3, 2, 1, 2}, 0, {0, 2, 1, 2, 1, 2, 4, 2}, 14},
        {{0, 2}, {1, 2, 3, 4, 5, 6}, 0, {0, 3, 3, 4, 5, 6}, 21}, // tail of the source kept as is
        {{0, 8}, {1, 2, 3, 4, 5, 6}, 0, {0, 10, 5, 6}, 21},      // tail after the first span that extends
        {{0, 30}, {1, 2, 3, 4, 5, 6}, 0, {0, 30}, 30},           // source inside
        {{0, 2, 1, 2, 1, 2}, {0, 1}, 10, {0, 2, 1, 2, 1, 2, 2, 1}, 11},
        {{0, 1}, {0, 1}, 0, {0, 1}, 1},
    };
    for (auto const& c : cases)
    {
        ScanlineRowT r = row(c.dest);
        S::uniteRow(r, row(c.source), c.offset);
        EXPECT_EQ(r.m_Runs, c.out) << "offset " << c.offset;
        EXPECT_EQ(r.m_End, c.end) << "offset " << c.offset;
        EXPECT_TRUE(S::rowIsValid(r));
    }
    ScanlineRowT r = row({0, 1});
    // Unlike subtractRow, a union would have to store the units left of 0, and unsigned gaps
    // cannot express them, so a negative offset is refused.
    EXPECT_THROW(S::uniteRow(r, row({0, 1}), -1), std::invalid_argument);
}

// Union and difference against a bit-per-unit model on many small random
// rows, some long enough that the other row lands in their middle.
TEST(ScanlineRowOps, UniteAndSubtractMatchCellModel)
{
    // The fixed seed makes a failing iteration number reproducible.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> offsets(-12, 100);
    // Wide enough that nothing is clipped on the right: a 16-span row ends at 5 + 15 * 6 + 16 * 6
    // = 191 at most, and a 5-span row at offset 100 ends at 159 at most. Raise it together with
    // the ranges in randomRow or the offsets.
    constexpr std::size_t kCells = 256;
    for (int iteration = 0; iteration < 6000; ++iteration)
    {
        ScanlineRowT const a = randomRow(rng, iteration % 2 == 0 ? 5 : 16);
        ScanlineRowT const b = randomRow(rng, 5);
        std::int32_t const offset = offsets(rng);
        std::vector<bool> const ca = cells(a, 0, kCells);
        std::vector<bool> const cb = cells(b, offset, kCells);

        ScanlineRowT difference = a;
        S::subtractRow(difference, b, offset);
        // The cell model cannot see the form of the runs: {0, 2, 0, 2} and {0, 4} cover the same
        // cells. Validity therefore needs its own check.
        ASSERT_TRUE(S::rowIsValid(difference));
        std::vector<bool> expected(kCells);
        for (std::size_t i = 0; i < kCells; ++i)
            expected[i] = ca[i] && !cb[i];
        ASSERT_EQ(cells(difference, 0, kCells), expected) << "iteration " << iteration;

        // uniteRow throws on a negative offset, so these iterations test the difference alone.
        if (offset < 0)
            continue;
        ScanlineRowT united = a;
        S::uniteRow(united, b, offset);
        ASSERT_TRUE(S::rowIsValid(united)) << "iteration " << iteration;
        for (std::size_t i = 0; i < kCells; ++i)
            expected[i] = ca[i] || cb[i];
        ASSERT_EQ(cells(united, 0, kCells), expected) << "iteration " << iteration;
        // An empty source covers nothing and must not push the end out to the offset, hence the 0.
        std::uint32_t const sourceEnd = b.m_Runs.empty() ? 0 : b.m_End + static_cast<std::uint32_t>(offset);
        // cells() never reads m_End, so a wrong end would pass the comparison above.
        ASSERT_EQ(united.m_End, std::max(a.m_End, sourceEnd));
    }
}

// ---------------------------------------------------------------------------
// The array

TEST(ScanlineArray, EmptyArrayAndMeasures)
{
    ScanlineArrayT const e(PointT(1.5, -2.0), 0.1);
    EXPECT_TRUE(e.empty());
    EXPECT_EQ(e.origin(), PointT(1.5, -2.0));
    EXPECT_EQ(e.rowHeight(), 0.1f);
    EXPECT_EQ(e.width(), 0.0f);
    EXPECT_EQ(e.height(), 0.0f);
    EXPECT_EQ(e.area(), 0.0f);
    EXPECT_EQ(e.maxSpan(), 0);
    // Row searches report -1 when no row has a span, both here and for the array of blank rows
    // below.
    EXPECT_EQ(e.firstNonEmptyRow(), -1);
    EXPECT_EQ(e.firstNonEmptyRowCached(), -1);
    // With no rows there is no valid row range, so this throws, whereas a range of existing but
    // empty rows gives 0.
    EXPECT_THROW(e.maxRunCount(), std::out_of_range);

    // Here 1048576 units make a length of 1.0. The widest row ends at 524288 + 524288 units, so
    // the width is 1.0; the spans add up to 524288 + 2 * 262144 units, so the covered length is
    // 1.0 and the area 1.0 * 0.25. Empty first and last rows still count towards the height, 4 *
    // 0.25.
    ScanlineArrayT const a = array({{}, {524288, 524288}, {0, 262144, 262144, 262144}, {}}, {1.0, 2.0}, 0.25);
    EXPECT_FALSE(a.empty());
    EXPECT_TRUE(a.isValid());
    EXPECT_EQ(a.widthUnits(), 1048576);
    EXPECT_EQ(a.rowCount(), 4);
    EXPECT_EQ(a.width(), 1.0f);
    EXPECT_EQ(a.height(), 1.0f);
    EXPECT_EQ(a.box(), BoxT(1.0, 2.0, 2.0, 3.0));
    EXPECT_EQ(a.coveredLength(), 1.0f);
    EXPECT_EQ(a.area(), 0.25f);
    EXPECT_EQ(a.maxSpan(), 524288);
    EXPECT_EQ(a.firstNonEmptyRow(), 1);
    EXPECT_EQ(a.firstNonEmptyRowCached(), 1);
    EXPECT_EQ(a.lastNonEmptyRow(), 2);
    EXPECT_EQ(a.maxRunCount(), 4u);
    // Both row indices are inclusive, and gaps count as runs as well as spans. Row 1 has one gap
    // and one span, hence 2; a last index of 4 is already out of range for four rows.
    EXPECT_EQ(a.maxRunCount(0, 1), 2u);
    EXPECT_EQ(a.maxRunCount(3, 3), 0u);
    EXPECT_THROW(a.maxRunCount(2, 1), std::out_of_range);
    EXPECT_THROW(a.maxRunCount(0, 4), std::out_of_range);

    ScanlineArrayT const blank = array({{}, {}});
    EXPECT_EQ(blank.firstNonEmptyRow(), -1);
    EXPECT_EQ(blank.lastNonEmptyRow(), -1);
    EXPECT_EQ(array({{0, 3}, {2, 5}}).maxRunCount(), 2u);
}

TEST(ScanlineArray, FromRowsRefusesBrokenRows)
{
    // In turn: a gap without a span, a zero-length span, a zero gap between two spans, and a
    // trailing gap.
    for (Runs const& bad : std::vector<Runs>{{0}, {1, 0}, {0, 2, 0, 2}, {1, 2, 3}})
        EXPECT_THROW(array({bad}), std::invalid_argument);
    ScanlineRowT wrongEnd = row({0, 2});
    // The runs are fine but add up to 2, so the stored end disagrees with them.
    wrongEnd.m_End = 3;
    EXPECT_THROW(S::fromRows({}, 1.0, {wrongEnd}), std::invalid_argument);
}

TEST(ScanlineArray, ClearDropsCachedValues)
{
    ScanlineArrayT a = array({{0, 4}, {1, 2}});
    // These reads fill the cached values; without them the checks after clear() could not reveal a
    // value that survived it.
    EXPECT_GT(a.area(), 0.0f);
    EXPECT_EQ(a.maxSpan(), 4);
    EXPECT_EQ(a.firstNonEmptyRowCached(), 0);
    a.clear();
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(a.widthUnits(), 0);
    EXPECT_EQ(a.rowCount(), 0);
    EXPECT_EQ(a.area(), 0.0f);
    EXPECT_EQ(a.maxSpan(), 0);
    EXPECT_EQ(a.firstNonEmptyRowCached(), -1);

    ScanlineArrayT b = array({{0, 4}});
    EXPECT_GT(b.area(), 0.0f);
    // reset() empties the array and takes a new origin but keeps the row height.
    b.reset(PointT(5.0, 6.0));
    EXPECT_EQ(b.origin(), PointT(5.0, 6.0));
    EXPECT_EQ(b.rowHeight(), 0.25f);
    EXPECT_EQ(b.area(), 0.0f);
}

TEST(ScanlineArray, TrimTrailingEmptyRows)
{
    // A row's index is its vertical position, so the empty row at the front must stay while the
    // two at the back can go.
    ScanlineArrayT a = array({{}, {0, 1}, {}, {}});
    a.trimTrailingEmptyRows();
    EXPECT_EQ(a.rowCount(), 2);
    EXPECT_EQ(runsOf(a), (std::vector<Runs>{{}, {0, 1}}));
    ScanlineArrayT b = array({{}, {}});
    b.trimTrailingEmptyRows();
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.rowCount(), 0);
}

TEST(ScanlineArray, MoveLeavesAConsistentEmptySource)
{
    ScanlineArrayT a = array({{0, 4}, {1, 2}}, {3.0, 4.0}, 0.5);
    // Spans of 4 and 2 units make the 6. Reading the area now caches it, so the zero expected from
    // the moved-from array later also proves that its cache was emptied.
    EXPECT_EQ(a.area(), 0.5f * 6.0f * S::kUvPerUnit);
    ScanlineArrayT b(std::move(a));
    EXPECT_EQ(b.rowCount(), 2);
    EXPECT_EQ(b.widthUnits(), 4);
    EXPECT_EQ(b.origin(), PointT(3.0, 4.0));
    EXPECT_EQ(b.area(), 0.5f * 6.0f * S::kUvPerUnit);
    EXPECT_TRUE(a.empty()); // NOLINT(bugprone-use-after-move): the moved-from state is defined
    EXPECT_EQ(a.rowCount(), 0);
    EXPECT_EQ(a.widthUnits(), 0);
    EXPECT_TRUE(a.isValid());
    EXPECT_EQ(a.area(), 0.0f); // the cache moved with the rows

    ScanlineArrayT c = array({{0, 1}});
    c = std::move(b);
    EXPECT_EQ(c.rowCount(), 2);
    EXPECT_EQ(c.firstNonEmptyRowCached(), 0);
    EXPECT_TRUE(b.empty()); // NOLINT(bugprone-use-after-move)
    ScanlineArrayT& self = c;
    // self names the same object, so this is a self-move. It must leave the rows in place, whereas
    // LockedOptionalT throws in the same situation.
    c = std::move(self); // never corrupts the array
    EXPECT_EQ(c.rowCount(), 2);
}

// ---------------------------------------------------------------------------
// subtract

TEST(ScanlineArraySubtract, PlacedArrays)
{
    // x counts units and y counts rows, and either may be negative. At x -6, y 1 the span 0..10
    // lands on -6..4 of row 1 and cuts 2..8 down to 4..8, giving {4, 4}. At y -1 the other array's
    // second row meets row 0, and its first row falls outside.
    struct Case
    {
        char const* name;
        std::vector<Runs> other;
        std::int32_t x, y;
        std::vector<Runs> expected;
        std::int32_t width;
    } const cases[] = {
        {"identical at origin", {{0, 10}, {2, 6}, {0, 10}}, 0, 0, {}, 0},
        {"negative x still overlapping", {{0, 10}}, -6, 1, {{0, 10}, {4, 4}, {0, 10}}, 10},
        {"one row up", {{0, 10}, {0, 10}}, 0, 1, {{0, 10}}, 10},
        {"negative y", {{0, 3}, {0, 3}}, 5, -1, {{0, 5, 3, 2}, {2, 6}, {0, 10}}, 10},
        {"right of the width", {{0, 10}}, 10, 0, {{0, 10}, {2, 6}, {0, 10}}, 10},
        {"left of 0", {{0, 5}}, -5, 0, {{0, 10}, {2, 6}, {0, 10}}, 10},
        {"above the rows", {{0, 10}}, 0, 3, {{0, 10}, {2, 6}, {0, 10}}, 10},
        {"below the rows", {{0, 10}}, 0, -1, {{0, 10}, {2, 6}, {0, 10}}, 10},
        {"trims the top and narrows", {{8, 2}, {0, 10}}, 0, 1, {{0, 10}, {2, 6}}, 10},
        {"narrows", {{5, 5}, {0, 10}, {0, 10}}, 0, 0, {{0, 5}}, 5},
    };
    for (auto const& c : cases)
    {
        ScanlineArrayT a = array({{0, 10}, {2, 6}, {0, 10}});
        EXPECT_EQ(a.area(), 0.25f * (26.0f * S::kUvPerUnit)) << c.name; // fill the cache first
        ScanlineArrayT const other = array(c.other);
        a.subtract(other, ScanlineLocationT{0.25f, c.x, c.y});
        EXPECT_EQ(runsOf(a), c.expected) << c.name;
        // The width shrinks to the furthest remaining end. In the last case row 0 keeps 0..5 and
        // the other two rows vanish, so it drops from 10 to 5.
        EXPECT_EQ(a.widthUnits(), c.width) << c.name;
        EXPECT_TRUE(a.isValid()) << c.name;
        float covered = 0.0f;
        for (ScanlineRowT const& r : a.rows())
            covered += static_cast<float>(S::rowSpanSum(r)) * S::kUvPerUnit;
        EXPECT_EQ(a.coveredLength(), covered) << c.name; // caches follow the change
    }
}

TEST(ScanlineArraySubtract, RefusesItself)
{
    ScanlineArrayT a = array({{0, 10}, {0, 10}});
    // With one array on both sides, shifted by a row, the rows being read would also be the rows
    // being changed.
    EXPECT_THROW(a.subtract(a, ScanlineLocationT{0.25f, 0, 1}), OpNotSupportedExceptionT);
    EXPECT_EQ(a.rowCount(), 2);
}

// ---------------------------------------------------------------------------
// add

TEST(ScanlineArrayAdd, UnitesPlacedArrays)
{
    // The result spans from 0 to the far edge of both arrays: the width is the larger of the base
    // width and x plus the other's width, and rows follow the same rule. Even an empty array
    // counts through its location: at x 9, y 3 it stretches a one-row base to three rows and width
    // 9.
    struct Case
    {
        char const* name;
        std::vector<Runs> base, other;
        std::int32_t x, y;
        std::vector<Runs> expected;
        std::int32_t width;
    } const cases[] = {
        {"into an empty array", {}, {{0, 4}, {1, 2}}, 3, 2, {{}, {}, {3, 4}, {4, 2}}, 7},
        {"touching spans merge", {{0, 5}}, {{0, 3}}, 5, 0, {{0, 8}}, 8},
        {"overlap and new rows", {{0, 5}}, {{0, 2}, {0, 2}}, 4, 0, {{0, 6}, {4, 2}}, 6},
        {"gap rows kept",
         {{0, 1}, {0, 1}, {0, 1}, {0, 1}},
         {{0, 1}, {0, 1}, {0, 1}},
         0,
         10,
         {{0, 1}, {0, 1}, {0, 1}, {0, 1}, {}, {}, {}, {}, {}, {}, {0, 1}, {0, 1}, {0, 1}},
         1},
        {"empty other below the rows", {{0, 2}}, {}, 0, 0, {{0, 2}}, 2},
        {"empty other extends rows and width", {{0, 2}}, {}, 9, 3, {{0, 2}, {}, {}}, 9},
    };
    for (auto const& c : cases)
    {
        ScanlineArrayT a = array(c.base);
        // Caches the area of the base, so a value kept by mistake would differ from the grown
        // raster's; a union can never cover less than before.
        float const before = a.area();
        ScanlineArrayT const other = array(c.other);
        a.add(other, ScanlineLocationT{0.25f, c.x, c.y});
        EXPECT_EQ(runsOf(a), c.expected) << c.name;
        EXPECT_EQ(a.widthUnits(), c.width) << c.name;
        EXPECT_EQ(a.rowCount(), static_cast<std::int32_t>(c.expected.size())) << c.name;
        EXPECT_TRUE(a.isValid()) << c.name;
        EXPECT_GE(a.area(), before) << c.name;
        // The cached row index must match a fresh search, since adding to an empty array changes
        // it from -1 to a real row.
        EXPECT_EQ(a.firstNonEmptyRowCached(), a.firstNonEmptyRow()) << c.name;

        // In two steps: the rows and width are final after the first, and
        // the result is the same.
        ScanlineArrayT b = array(c.base);
        b.growForAdd(other, ScanlineLocationT{0.25f, c.x, c.y});
        EXPECT_EQ(b.rowCount(), a.rowCount()) << c.name;
        EXPECT_EQ(b.widthUnits(), c.width) << c.name;
        // Needs the same array and location that growForAdd was given, because it refuses to write
        // outside the prepared rows and width.
        b.uniteGrown(other, ScanlineLocationT{0.25f, c.x, c.y});
        EXPECT_EQ(runsOf(b), c.expected) << c.name;
        EXPECT_EQ(b.firstNonEmptyRowCached(), b.firstNonEmptyRow()) << c.name;
    }
}

// The second step alone, on rows not grown for it (or on itself), is
// refused and changes nothing.
TEST(ScanlineArrayAdd, UniteGrownRefusesRowsNotGrown)
{
    ScanlineArrayT a = array({{0, 10}});
    std::vector<Runs> const before = runsOf(a);
    ScanlineArrayT const two = array({{0, 4}, {0, 4}});
    // Two rows do not fit into one. The next two calls fail on width instead: 8 + 4 = 12 exceeds
    // 10, and x -1 starts left of the raster.
    EXPECT_THROW(a.uniteGrown(two, ScanlineLocationT{0.25f, 0, 0}), std::logic_error);
    EXPECT_THROW(a.uniteGrown(array({{0, 4}}), ScanlineLocationT{0.25f, 8, 0}), std::logic_error);
    EXPECT_THROW(a.uniteGrown(array({{0, 4}}), ScanlineLocationT{0.25f, -1, 0}), std::logic_error);
    EXPECT_THROW(a.uniteGrown(a, ScanlineLocationT{0.25f, 0, 0}), OpNotSupportedExceptionT);
    EXPECT_EQ(runsOf(a), before);
}

TEST(ScanlineArrayAdd, RefusesBadLocations)
{
    struct Case
    {
        std::int32_t x, y;
        char const* message;
    } const cases[] = {
        {0, -1, "Scanlines add: location.y cannot be less than 0"},
        {-1, -1, "Scanlines add: location.y cannot be less than 0"}, // y is tested first
        {-1, 0, "Scanlines add: location.x cannot be less than 0"},
        {std::numeric_limits<std::int32_t>::max() - 5, 0,
         "Scanlines add: the united raster exceeds the 32-bit row format"},
        {0, std::numeric_limits<std::int32_t>::max() - 1,
         "Scanlines add: the united raster exceeds the 32-bit row format"},
    };
    for (auto const& c : cases)
    {
        ScanlineArrayT a = array({{0, 10}});
        // The size matters for the limit cases: x at the maximum minus 5 plus 10 units, and y at
        // the maximum minus 1 plus 2 rows, both pass the largest 32-bit value. The check has to
        // come before growing, or the last case would first ask for about two billion rows.
        ScanlineArrayT const other = array({{0, 10}, {0, 10}});
        try
        {
            a.add(other, ScanlineLocationT{0.25f, c.x, c.y});
            ADD_FAILURE() << "no error for x " << c.x << " y " << c.y;
        }
        catch (std::runtime_error const& e)
        {
            // The text is compared because it tells which check fired; the exception type alone
            // would not show that y is tested before x.
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(runsOf(a), (std::vector<Runs>{{0, 10}})); // nothing changed
    }
    ScanlineArrayT a = array({{0, 10}});
    EXPECT_THROW(a.add(a, ScanlineLocationT{0.25f, 0, 1}), OpNotSupportedExceptionT);
}

// ---------------------------------------------------------------------------
// cut

TEST(ScanlineArrayCut, Boxes)
{
    // Four rows of height 0.25 from (1, 1); rows 1 and 2 are empty at the right.
    auto source = [] {
        // The source covers x 1 to 2 and y 1 to 2, with rows 1 and 2 reaching x 1.5.
        return array({{0, 1048576}, {0, 524288}, {0, 524288}, {0, 1048576}}, {1.0, 1.0}, 0.25);
    };
    struct Case
    {
        char const* name;
        BoxT box;
        // The origin moves down to the unit and row boundary at or before the box corner. From x
        // 1.1 + 1e-7, the offset is about 104857.7 units, so the cut starts at 104857; the right
        // edge at about 209715.1 rounds up to 209716. Left of or below the source, the origin
        // stays at the source's own; beyond it, an empty cut keeps the box corner.
        PointT origin;
        std::vector<Runs> rows;
    } const cases[] = {
        {"on row boundaries: the rows inside", BoxT(1.0, 1.25, 3.0, 1.75), {1.0, 1.25}, {{0, 524288}, {0, 524288}}},
        {"between row boundaries: every row reached",
         BoxT(0.5, 1.3, 3.0, 1.6),
         {1.0, 1.25},
         {{0, 524288}, {0, 524288}}},
        {"between units: every unit reached",
         BoxT(1.1 + 1e-7, 1.0, 1.2 - 1e-7, 1.25),
         {1.0 + 104857.0 / 1048576.0, 1.0},
         {{0, 209716 - 104857}}},
        {"whole",
         BoxT(0.0, 0.0, 5.0, 5.0),
         {1.0, 1.0},
         {{0, 1048576}, {0, 524288}, {0, 524288}, {0, 1048576}}},
        {"right half: trailing empty rows trimmed", BoxT(1.5, 0.0, 5.0, 1.6), {1.5, 1.0}, {{0, 524288}}},
        {"right half keeps inner empty rows",
         BoxT(1.5, 0.0, 5.0, 5.0),
         {1.5, 1.0},
         {{0, 524288}, {}, {}, {0, 524288}}},
        {"left of the source", BoxT(-3.0, 1.0, 0.5, 2.0), {1.0, 1.0}, {}},
        {"right of the source", BoxT(2.5, 1.0, 3.0, 2.0), {2.5, 1.0}, {}},
        {"above the source", BoxT(1.0, 2.5, 2.0, 3.0), {1.0, 2.5}, {}},
        {"a sliver keeps the unit it touches", BoxT(1.5, 1.0, 1.5 + 4e-7, 2.0), {1.5, 1.0}, {{0, 1}, {}, {}, {0, 1}}},
        {"inverted x range", BoxT(1.75, 1.0, 1.25, 2.0), {1.75, 1.0}, {}},
        {"beyond every limit",
         BoxT(-std::numeric_limits<double>::infinity(), -1e300, 1e300,
              std::numeric_limits<double>::infinity()),
         {1.0, 1.0},
         {{0, 1048576}, {0, 524288}, {0, 524288}, {0, 1048576}}},
    };
    for (auto const& c : cases)
    {
        ScanlineArrayT const s = source();
        ScanlineArrayT const cut = S::cut(s, c.box);
        EXPECT_EQ(cut.origin(), c.origin) << c.name;
        EXPECT_EQ(cut.rowHeight(), 0.25f) << c.name;
        EXPECT_EQ(runsOf(cut), c.rows) << c.name;
        EXPECT_TRUE(cut.isValid()) << c.name;
        // The member form must agree with the static one. The source is const, so both calls
        // return a new array.
        EXPECT_EQ(runsOf(s.cut(c.box)), c.rows) << c.name;
    }
    // NaN compares false with everything, so it cannot be clamped to the source as the infinite
    // edges are.
    EXPECT_THROW(S::cut(source(), BoxT(std::nan(""), 0.0, 1.0, 1.0)), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// AtomicValueCacheT: the rasters' derived values

TEST(AtomicValueCache, KeepsTheValueBitForBitUntilReset)
{
    AtomicValueCacheT<float> cache;
    int computed = 0;
    auto const negativeZero = [&]
    {
        ++computed;
        return -0.0f;
    };
    // -0.0f == 0.0f holds, so an equality check would miss a lost sign; signbit does not. The next
    // call passes a function that throws, which shows that the stored value is returned without
    // computing again.
    EXPECT_TRUE(std::signbit(cache.get(negativeZero)));
    EXPECT_TRUE(std::signbit(cache.get([]() -> float { throw std::runtime_error("not asked again"); })));
    EXPECT_EQ(computed, 1);

    AtomicValueCacheT<float> moved(std::move(cache));
    EXPECT_FALSE(cache.hasValue()); // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(moved.hasValue());
    moved.reset();
    // The exception passes through to the caller and nothing is stored, so the next get() computes
    // afresh.
    EXPECT_THROW(moved.get([]() -> float { throw std::runtime_error("no"); }), std::runtime_error);
    EXPECT_FALSE(moved.hasValue());
    EXPECT_EQ(moved.get([] { return 2.5f; }), 2.5f);
}

// ---------------------------------------------------------------------------
// LockedOptionalT

TEST(LockedOptional, ComputesOnceAcrossThreads)
{
    LockedOptionalT<int> cache;
    std::atomic<int> computed{0};
    std::vector<std::thread> threads;
    // Sized before the threads start: each thread writes its own element, and no reallocation can
    // move them.
    std::vector<int const*> seen(8);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back(
            [&, t]
            {
                seen[t] = &cache.get(
                    [&]
                    {
                        ++computed;
                        // Keeps the first computation running while other threads arrive, so they
                        // ask for a value that is still in the making.
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                        return 42;
                    });
            });
    // Joining first makes the plain pointers in seen readable here without a race.
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(computed.load(), 1);
    // Equal addresses show that get() returns a reference to the one stored object, not to a copy
    // for the calling thread.
    for (int const* p : seen)
        EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(*seen[0], 42);
}

TEST(LockedOptional, ThrowingComputeLeavesItEmpty)
{
    LockedOptionalT<int> cache;
    EXPECT_THROW(cache.get([]() -> int { throw std::runtime_error("no"); }), std::runtime_error);
    EXPECT_FALSE(cache.hasValue());
    EXPECT_EQ(cache.get([] { return 7; }), 7); // the mutex was released
    cache.invalidate();
    EXPECT_FALSE(cache.hasValue());
}

TEST(LockedOptional, MovesTakeTheValue)
{
    LockedOptionalT<int> a;
    // The later get() calls pass a function returning 0, so a result of 3 can only come from the
    // value that was moved along.
    a.get([] { return 3; });
    LockedOptionalT<int> b(std::move(a));
    EXPECT_FALSE(a.hasValue()); // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(b.get([] { return 0; }), 3);

    LockedOptionalT<int> c;
    c.get([] { return 9; });
    // a gave its value to b above, so c must lose its 9 here instead of keeping it.
    c = std::move(a); // an empty source empties the target
    EXPECT_FALSE(c.hasValue());
    c = std::move(b);
    EXPECT_EQ(c.get([] { return 0; }), 3);
    EXPECT_FALSE(b.hasValue()); // NOLINT(bugprone-use-after-move)

    // A self-move must throw before touching anything: c still has its value at the end.
    LockedOptionalT<int>& self = c;
    try
    {
        c = std::move(self);
        ADD_FAILURE() << "self move assignment accepted";
    }
    catch (OpNotSupportedExceptionT const& e)
    {
        EXPECT_STREQ(e.what(), "Operation not supported: Operands must be different objects");
    }
    EXPECT_TRUE(c.hasValue());
}
