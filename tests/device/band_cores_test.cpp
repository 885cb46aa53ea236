// The island cores of the band tests: wherever in its block of base rows the
// island lies, every box row of a test's band is covered by an island row,
// and the test's spans lie in each of those island rows; so a test that
// fails rules out no position where the island fits. Checked at every block
// level for islands of many shapes, and where tests must exist.

#include "device/band_cores.hpp"
#include "device/location_search_reference.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace location_search_reference;

namespace
{

// Whether every span of runs lies inside a span of row.
bool coveredBy(ScanlineRowT const& runs, ScanlineRowT const& row)
{
    std::vector<std::pair<std::int64_t, std::int64_t>> spans;
    std::int64_t position = 0;
    for (std::size_t k = 0; k + 1 < row.m_Runs.size(); k += 2)
    {
        position += row.m_Runs[k];
        spans.emplace_back(position, position + row.m_Runs[k + 1]);
        position += row.m_Runs[k + 1];
    }
    position = 0;
    for (std::size_t k = 0; k + 1 < runs.m_Runs.size(); k += 2)
    {
        position += runs.m_Runs[k];
        std::int64_t const end = position + runs.m_Runs[k + 1];
        bool inside = false;
        for (auto const& [start, stop] : spans)
            inside = inside || (start <= position && end <= stop);
        if (!inside)
            return false;
        position = end;
    }
    return true;
}

// Every test of every block level up to levels, against the island rows it
// claims to cover; at most perLevel tests a level.
void expectTestsHold(ScanlineArrayT const& shape, std::int32_t levels, std::size_t perLevel)
{
    BandCoresT cores;
    cores.build(shape, levels, perLevel);
    std::int32_t const rows = shape.rowCount();
    std::int32_t top = 0;
    for (std::int32_t m = 0; m <= BandCoresT::kMaxLevel; ++m)
    {
        std::size_t const count = static_cast<std::size_t>(cores.end(m) - cores.begin(m));
        if (m > levels)
        {
            EXPECT_EQ(count, 0u) << "level " << m;
            continue;
        }
        EXPECT_LE(count, perLevel) << "level " << m;
        if (m > 0 && count > 0)
            top = m;
        for (BandCoresT::TestT const* test = cores.begin(m); test != cores.end(m); ++test)
        {
            ASSERT_GE(test->m_Level, m == 0 ? 1 : 0);
            ASSERT_LE(test->m_Level, BandCoresT::kMaxLevel);
            ASSERT_FALSE(test->m_pRuns->m_Runs.empty());
            // Base row Y + o (o in the block), band rows Y + m_Row + i: island row m_Row + i - o.
            for (std::int32_t o = 0; o < (1 << m); ++o)
            {
                for (std::int32_t i = 0; i < (1 << test->m_Level); ++i)
                {
                    std::int32_t const r = test->m_Row + i - o;
                    ASSERT_TRUE(r >= 0 && r < rows) << "level " << m << " row " << test->m_Row << " offset " << o;
                    ASSERT_TRUE(coveredBy(*test->m_pRuns, shape.row(static_cast<std::size_t>(r))))
                        << "level " << m << " test row " << test->m_Row << " band " << test->m_Level
                        << " island row " << r;
                }
            }
        }
    }
    EXPECT_EQ(cores.topLevel(), top);
}

ScanlineRowT solid(std::uint32_t start, std::uint32_t length)
{
    return row({start, length});
}

} // namespace

TEST(BandCores, EveryTestLiesInTheIslandRowsItCovers)
{
    std::mt19937 random(21);
    struct KindT
    {
        char const* m_Name;
        int m_MinRows;
        int m_MaxRows;
        int m_MaxSpans;
    };
    KindT const kinds[] = {
        {"one row", 1, 1, 3},
        {"far smaller than a band", 2, 5, 2},
        {"with holes", 6, 40, 4},
        {"tall", 60, 140, 2},
    };
    for (KindT const& kind : kinds)
    {
        for (int trial = 0; trial < 6; ++trial)
        {
            int const height = std::uniform_int_distribution<int>(kind.m_MinRows, kind.m_MaxRows)(random);
            std::vector<ScanlineRowT> islandRows;
            // Rows that share a spine, so that cores are not empty, with
            // random spans (holes) around it.
            std::uint32_t const spine = std::uniform_int_distribution<std::uint32_t>(100, 4000)(random);
            for (int r = 0; r < height; ++r)
            {
                ScanlineRowT row = randomRow(random, std::uniform_int_distribution<int>(0, kind.m_MaxSpans)(random), 3000);
                ScanlineArrayT::uniteRow(row, solid(0, spine), 2000);
                islandRows.push_back(std::move(row));
            }
            ScanlineArrayT const shape = rows(islandRows);
            for (std::int32_t levels = 0; levels <= BandCoresT::kMaxLevel; ++levels)
            {
                for (std::size_t perLevel : {std::size_t(1), std::size_t(4), std::size_t(1000)})
                    expectTestsHold(shape, levels, perLevel);
            }
            if (::testing::Test::HasFailure())
                FAIL() << kind.m_Name << " trial " << trial;
        }
    }
}

// A solid rectangle has a core at every block level whose block and band
// fit in its rows, and none beyond.
TEST(BandCores, SolidIslandsHaveTestsWhereverTheirRowsReach)
{
    for (std::int32_t height : {1, 2, 3, 4, 9, 16, 17, 31, 32, 100})
    {
        ScanlineArrayT const shape = rows(std::vector<ScanlineRowT>(std::size_t(height), solid(10, 500)));
        BandCoresT cores;
        cores.build(shape, BandCoresT::kMaxLevel, 4);
        std::int32_t expectedTop = 0;
        for (std::int32_t m = 0; m <= BandCoresT::kMaxLevel; ++m)
        {
            // Block 2^m and a band of at least one row (two for m = 0).
            bool const reaches = (1 << m) + (m == 0 ? 1 : 0) <= height;
            EXPECT_EQ(cores.begin(m) != cores.end(m), reaches) << "height " << height << " level " << m;
            if (m > 0 && reaches)
                expectedTop = m;
        }
        EXPECT_EQ(cores.topLevel(), expectedTop) << "height " << height;
        expectTestsHold(shape, BandCoresT::kMaxLevel, 4);
    }
}
