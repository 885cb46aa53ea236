// The free-row index against a cell-by-cell model of its rows: where each
// row first has a free stretch of each width class, the first row with room
// left of a position, and the runs of wholly free cells; built whole and
// kept up to date row by row as rows change, are gained and are lost.

#include "device/free_row_index.hpp"
#include "device/location_search_reference.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <vector>

using namespace location_search_reference;

namespace
{

// Absolute spans of a row.
std::vector<std::pair<std::int64_t, std::int64_t>> spansOf(ScanlineRowT const& row)
{
    std::vector<std::pair<std::int64_t, std::int64_t>> spans;
    std::int64_t position = 0;
    for (std::size_t k = 0; k + 1 < row.m_Runs.size(); k += 2)
    {
        position += row.m_Runs[k];
        spans.emplace_back(position, position + row.m_Runs[k + 1]);
        position += row.m_Runs[k + 1];
    }
    return spans;
}

// Where the first free stretch at least width long starts.
std::int64_t firstStretch(ScanlineRowT const& row, std::int64_t width)
{
    std::int64_t end = 0;
    for (auto const& [start, stop] : spansOf(row))
    {
        if (start - end >= width)
            return end;
        end = stop;
    }
    return end;
}

bool cellFree(ScanlineRowT const& row, std::int64_t cell)
{
    std::int64_t const a = cell * FreeRowIndexT::kCellUnits;
    std::int64_t const b = a + FreeRowIndexT::kCellUnits;
    for (auto const& [start, stop] : spansOf(row))
    {
        if (start < b && a < stop)
            return false;
    }
    return true;
}

// Every answer of the index over the rows, against the model.
void expectMatchesModel(FreeRowIndexT const& index, std::vector<ScanlineRowT> const& rows, std::mt19937& random)
{
    std::int32_t const n = static_cast<std::int32_t>(rows.size());
    ASSERT_EQ(index.rowCount(), n);
    auto const rowAt = [&](std::int32_t j) -> ScanlineRowT const* { return j < n ? &rows[std::size_t(j)] : nullptr; };
    std::uniform_int_distribution<std::int64_t> position(-5, 80000);
    std::uniform_int_distribution<std::int32_t> cls(0, 14);
    std::uniform_int_distribution<std::int32_t> row(0, n + 3);
    std::uniform_int_distribution<std::int32_t> run(1, 64);
    std::uniform_int_distribution<std::int64_t> cell(0, 90);
    for (int probe = 0; probe < 200; ++probe)
    {
        std::int32_t const c = cls(random);
        std::int64_t const s = position(random);
        std::int32_t const j = row(random);
        auto const room = [&](std::int32_t k)
        { return s > 0 && (rowAt(k) == nullptr || firstStretch(*rowAt(k), FreeRowIndexT::classWidth(c)) < s); };
        EXPECT_EQ(index.roomBefore(j, c, s), room(j)) << j << " " << c << " " << s;
        std::int32_t expected = INT32_MAX;
        if (s > 0)
        {
            expected = j;
            while (!room(expected))
                ++expected;
        }
        EXPECT_EQ(index.nextRoomBefore(j, c, s), expected) << j << " " << c << " " << s;

        std::int32_t const length = run(random);
        std::int64_t const first = cell(random);
        std::uint64_t expectedRuns = 0;
        for (int i = 0; i < 64; ++i)
        {
            bool free = true;
            for (std::int32_t t = 0; t < length && free; ++t)
                free = rowAt(j) == nullptr || cellFree(*rowAt(j), first + i + t);
            expectedRuns |= std::uint64_t(free) << i;
        }
        EXPECT_EQ(index.freeRuns(j, first, length), expectedRuns) << j << " " << first << " " << length;
    }
}

} // namespace

// Lengths go to the largest class not longer than them.
TEST(FreeRowIndex, ClassesRiseAndHoldTheirWidths)
{
    for (std::int32_t c = 0; c < FreeRowIndexT::kClassCount; ++c)
    {
        std::int32_t const w = FreeRowIndexT::classWidth(c);
        EXPECT_EQ(FreeRowIndexT::classOf(w), c);
        if (c > 0)
        {
            EXPECT_GT(w, FreeRowIndexT::classWidth(c - 1));
            EXPECT_EQ(FreeRowIndexT::classOf(w - 1), c - 1);
        }
    }
    EXPECT_EQ(FreeRowIndexT::classOf(1), 0);
    EXPECT_EQ(FreeRowIndexT::classOf(INT32_MAX), FreeRowIndexT::kClassCount - 1);
}

TEST(FreeRowIndex, AgreesWithTheCellModelWhileRowsChange)
{
    std::mt19937 random(5);
    std::uniform_int_distribution<int> spanCount(0, 10);
    std::uniform_int_distribution<std::uint32_t> maxRun(1, 9000);
    auto const randomRows = [&](int n)
    {
        std::vector<ScanlineRowT> rs;
        for (int r = 0; r < n; ++r)
            rs.push_back(randomRow(random, spanCount(random), maxRun(random)));
        return rs;
    };
    for (int trial = 0; trial < 10; ++trial)
    {
        std::vector<ScanlineRowT> model = randomRows(std::uniform_int_distribution<int>(0, 90)(random));
        FreeRowIndexT index;
        {
            ScanlineArrayT const array = rows(model);
            ScanlineSpanIndexT const spans = indexOf(array);
            index.rebuild(spans);
            expectMatchesModel(index, model, random);
        }
        // Rows change, the array grows (past the index's first capacity and
        // to the right of its cells) and shrinks.
        for (int step = 0; step < 12; ++step)
        {
            std::int32_t const first = std::uniform_int_distribution<std::int32_t>(0, 100)(random);
            std::int32_t const count = std::uniform_int_distribution<std::int32_t>(1, 30)(random);
            std::int32_t const size = std::uniform_int_distribution<std::int32_t>(0, 140)(random);
            model.resize(std::size_t(size));
            for (std::int32_t j = first; j < std::min(first + count, size); ++j)
                model[std::size_t(j)] =
                    randomRow(random, spanCount(random), step % 4 == 3 ? 200000 : maxRun(random));
            ScanlineArrayT const array = rows(model);
            ScanlineSpanIndexT const spans = indexOf(array);
            index.update(spans, first, count);
            expectMatchesModel(index, model, random);
            if (::testing::Test::HasFailure())
                FAIL() << "trial " << trial << " step " << step;
        }
    }
}
