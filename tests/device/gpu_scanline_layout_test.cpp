/*
 * Pins down the cell layout that scanline rows take in a flat integer buffer for the GPU. A cell
 * sits at column times stride plus row, where the stride is the row count rounded up to 32; column
 * 0 holds a row's run count and the runs follow from column 1. Tests prefill their buffers with a
 * marker value, call one layout function, then check both the cells it had to write and those it
 * had to leave.
 */
#include "device/gpu_scanline_layout.hpp"

#include "foundation/scanline_fixtures.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace tgrx_core;
using namespace tgrx_core::gpu;

namespace
{

// Runs and counts are never negative, so a cell that still holds this was not written.
constexpr int kStale = -7;

TEST(GpuScanlineLayout, StrideRoundsRowsUpToThirtyTwo)
{
    struct CaseT
    {
        int m_Rows;
        int m_Stride;
    } const cases[] = {{0, 0}, {1, 32}, {32, 32}, {33, 64}, {500, 512}};
    for (CaseT const& c : cases)
        EXPECT_EQ(scanlineStride(c.m_Rows), c.m_Stride) << c.m_Rows << " rows";
    // Five columns at the stride of 3 rows, 32, make 160 cells.
    static_assert(scanlineSize({5, 3}) == 160);
    static_assert(scanlineSize({4, 0}) == 0);
    static_assert(scanlineIndex(2, 5, 64) == 133);
}

TEST(GpuScanlineLayout, RowsGoColumnByColumnAndEmptyRowsKeepTheirCells)
{
    ScanlineArrayT const rows = array({{1, 2}, {}, {3, 4, 5, 6}});
    std::int32_t const columns = scanlineColumnsNeeded(rows);
    ASSERT_EQ(columns, 5);
    // Row 2 has the most runs, 4, and needs one more column for its count, hence 5.
    std::vector<int> cells(static_cast<std::size_t>(scanlineSize({columns, 3})), kStale);
    ScanlineRegionT const region{cells.data(), scanlineStride(3)};
    writeScanlineRows(region, rows, 0, 2, columns);

    EXPECT_EQ(region.at(0, 0), 2);
    EXPECT_EQ(region.at(0, 1), 0);
    EXPECT_EQ(region.at(0, 2), 4);
    EXPECT_EQ(region.at(1, 0), 1);
    EXPECT_EQ(region.at(2, 0), 2);
    EXPECT_EQ(region.at(3, 0), kStale); // past row 0's count
    for (int c = 1; c < 5; ++c)
        EXPECT_EQ(region.at(c, 1), kStale) << "column " << c;
    EXPECT_EQ(region.at(4, 2), 6);
    EXPECT_EQ(region.at(0, 3), kStale); // padding rows are never written

    // With fewer columns than the counts need, only the entries that fit are
    // written; the counts stay true.
    std::vector<int> narrow(static_cast<std::size_t>(scanlineSize({2, 3})), kStale);
    // The first and last row are both inclusive, so this band is row 2 alone.
    writeScanlineRows({narrow.data(), 32}, rows, 2, 2, 2);
    EXPECT_EQ(narrow[2], 4);
    EXPECT_EQ(narrow[32 + 2], 3);
    EXPECT_EQ(narrow[0], kStale); // rows outside the band are left alone
}

TEST(GpuScanlineLayout, ColumnsNeededCountTheBandOnly)
{
    ScanlineArrayT const rows = array({{1, 2, 3, 4, 5, 6}, {1, 2}, {}});
    EXPECT_EQ(scanlineColumnsNeeded(rows), 7);
    EXPECT_EQ(scanlineColumnsNeeded(rows, 1, 2), 3);
    EXPECT_EQ(scanlineColumnsNeeded(rows, 2, 2), 1);
    EXPECT_THROW(scanlineColumnsNeeded(rows, 2, 3), std::out_of_range);
    EXPECT_THROW(scanlineColumnsNeeded(ScanlineArrayT({0.0, 0.0}, 0.25)), std::out_of_range);
}

TEST(GpuScanlineLayout, BandCopyBetweenStrides)
{
    std::vector<int> source(3 * 64);
    for (std::size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<int>(i);
    std::vector<int> target(3 * 32, kStale);
    // Source rows 40 to 44 land in target rows 2 to 6, each column at its own side's stride.
    copyScanlineBand({source.data(), 64}, 40, {target.data(), 32}, 2, 5, 2);
    EXPECT_EQ(target[2], 40);
    EXPECT_EQ(target[6], 44);
    EXPECT_EQ(target[32 + 2], 64 + 40);
    EXPECT_EQ(target[7], kStale);
    EXPECT_EQ(target[64 + 2], kStale); // only two columns travel

    // The end row is exclusive here, unlike in writeScanlineRows: rows 3 and 4 are cleared, row 5
    // keeps its count.
    clearScanlineCounts({target.data(), 32}, 3, 5);
    EXPECT_EQ(target[2], 40);
    EXPECT_EQ(target[3], 0);
    EXPECT_EQ(target[4], 0);
    EXPECT_EQ(target[5], 43);
}

TEST(GpuScanlineLayout, GrowthAtLeastDoublesWhatIsTooSmall)
{
    // Each dimension grows on its own: one that suffices stays, one too small becomes the larger
    // of the need and twice its old value. From 4 columns, a need of 5 gives 8 and a need of 20
    // gives 20.
    struct CaseT
    {
        ScanlineDimsT m_Current;
        ScanlineDimsT m_Needed;
        ScanlineDimsT m_Grown;
    } const cases[] = {
        {{4, 100}, {5, 50}, {8, 100}},
        {{4, 100}, {20, 101}, {20, 200}},
        {{4, 100}, {4, 100}, {4, 100}},
        {{0, 0}, {3, 12}, {3, 12}},
    };
    for (CaseT const& c : cases)
        EXPECT_EQ(grownScanlineDims(c.m_Current, c.m_Needed), c.m_Grown);
}

} // namespace
