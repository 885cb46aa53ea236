// cudaFindLocation and cudaFindBestRow, run by the CPU emulation.

#include "device/cuda/kernel_emulation.hpp"
#include "kernel_fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

using namespace tgrx_core;
using namespace tgrx_core::cuda;
using namespace tgrx_core::cuda::testing;

namespace
{

constexpr float kUnit = kUvPerScanUnit;

struct FoundT
{
    std::vector<int> m_X;
    std::vector<float> m_Measure;
};

// Every candidate of rowData through cudaFindLocation with its launch shape.
FoundT findLocations(MatrixT& target, MatrixT& island, RowDataT rowData, std::int32_t pixelStep = 0)
{
    auto const candidates = static_cast<std::uint32_t>(candidateCount(rowData));
    FoundT found{std::vector<int>(paddedCandidates(candidates), -1),
                 std::vector<float>(paddedCandidates(candidates), -1.0f)};
    emulation::findLocation(findLocationShape(candidates), rowData, target.access(), island.access(),
                            found.m_X.data(), found.m_Measure.data(), pixelStep);
    return found;
}

TEST(CudaFindLocation, RowCases)
{
    struct CaseT
    {
        char const* m_Name;
        std::vector<Runs> m_Target;
        std::vector<Runs> m_Island;
        int m_Y;
        int m_X;
        // In units; the kernel reports UV.
        int m_MeasureUnits;
    } const cases[] = {
        {"empty target: x 0, measure the island's own first gap", {{}}, {{7, 3}}, 0, 0, 7},
        {"a span ending exactly at the island's start is no collision", {{0, 10}}, {{10, 5}}, 0, 0, 0},
        {"a span starting exactly at the island's end is no collision", {{15, 5}}, {{0, 15}}, 0, 0, 0},
        {"the measure runs to the nearest span end on the left", {{0, 4, 2, 4}}, {{13, 2}}, 0, 0, 3},
        {"a collision moves the island past the span", {{2, 6}}, {{0, 4}}, 0, 8, 0},
        // Gap 5 after [0, 10) cannot hold a span of 10, gap 20 after [15, 25) can.
        {"gaps too short for the colliding span are jumped", {{0, 10, 5, 10, 20, 5}}, {{0, 10}}, 0, 25, 0},
        {"island rows above the target's rows collide with nothing", {{0, 5}}, {{2, 1}, {1, 2}}, 1, 0, 2 + 1},
        {"rows of the target below y play no part", {{0, 50}, {}}, {{0, 3}}, 1, 0, 0},
        {"the widest row decides, then every row is tested again",
         {{0, 2}, {0, 20}},
         {{0, 4}, {0, 4}},
         0,
         20,
         18},
        {"a later island span collides too", {{20, 4}}, {{0, 2, 18, 2}}, 0, 4, 4},
    };
    for (CaseT const& c : cases)
    {
        MatrixT target(c.m_Target);
        MatrixT island(c.m_Island);
        FoundT const found = findLocations(target, island, {c.m_Y, c.m_Y, 1});
        EXPECT_EQ(found.m_X[0], c.m_X) << c.m_Name;
        EXPECT_FLOAT_EQ(found.m_Measure[0], static_cast<float>(c.m_MeasureUnits) * kUnit) << c.m_Name;
    }
}

TEST(CudaFindLocation, RestartCoversRowsOfEveryChunk)
{
    // 70 island rows, three chunks of lanes: only row 65 meets a span, which
    // moves the island; the pass must then test rows of all chunks again.
    std::vector<Runs> island(70, Runs{0, 4});
    std::vector<Runs> target(70, Runs{});
    target[65] = {0, 9};
    target[3] = {12, 30};
    MatrixT targetMatrix(target);
    MatrixT islandMatrix(island);
    FoundT const found = findLocations(targetMatrix, islandMatrix, {0, 0, 1});
    EXPECT_EQ(found.m_X[0], 42); // row 65 pushes to 9, row 3 then to 42
    std::vector<std::vector<Runs> const*> const walls{&target};
    EXPECT_EQ(found.m_X[0], leftmostFreeX(walls, island, 0));
}

TEST(CudaFindLocation, LeftmostFreeXOfEveryCandidateRowMatchesBruteForce)
{
    std::mt19937 random(1234);
    for (int trial = 0; trial < 40; ++trial)
    {
        int const targetRows = std::uniform_int_distribution<int>(1, 70)(random);
        int const islandRows = std::uniform_int_distribution<int>(1, 40)(random);
        std::vector<Runs> const target = randomRows(random, targetRows, 4, 40, 0.3);
        std::vector<Runs> island = randomRows(random, islandRows, 3, 12, 0.2);
        island[0] = randomRow(random, 3, 12, 0.0); // an island has spans
        MatrixT targetMatrix(target);
        MatrixT islandMatrix(island);
        int const step = std::uniform_int_distribution<int>(1, 3)(random);
        RowDataT const rows = nonGroupedRowData(targetRows, step);
        FoundT const found = findLocations(targetMatrix, islandMatrix, rows);
        std::vector<std::vector<Runs> const*> const walls{&target};
        for (int i = 0; i < candidateCount(rows); ++i)
        {
            int const y = candidateRow(rows, i);
            std::int64_t const x = leftmostFreeX(walls, island, y);
            ASSERT_EQ(found.m_X[static_cast<std::size_t>(i)], x) << "trial " << trial << " row " << y;

            // The measure: per island row with spans, from its first span to
            // the nearest target span end on its left.
            double measure = 0.0;
            for (std::size_t k = 0; k < island.size(); ++k)
            {
                auto const spans = spansOf(island[k], x);
                if (spans.empty())
                    continue;
                std::int64_t const a = spans.front().first;
                std::int64_t left = 0;
                for (auto const& [ws, we] : spansOf(rowOrEmpty(target, y + static_cast<std::int64_t>(k)), 0))
                    if (we <= a)
                        left = we;
                measure += static_cast<double>(a - left) * kUnit;
            }
            EXPECT_NEAR(found.m_Measure[static_cast<std::size_t>(i)], measure, 1e-5 * (1.0 + measure))
                << "trial " << trial << " row " << y;
        }
    }
}

TEST(CudaFindLocation, SnappingFormKeepsXOnThePixelGrid)
{
    for (SnapCaseT const& c : kSnapCases)
    {
        MatrixT target({{0, c.m_SpanEnd}});
        MatrixT island({{0, 10}});
        EXPECT_EQ(findLocations(target, island, {0, 0, 1}, kSnapPixelStep).m_X[0], c.m_X) << c.m_SpanEnd;
    }
}

TEST(CudaFindLocation, CandidatesAboveTheLastRowAreNotWritten)
{
    MatrixT target({{0, 5}, {0, 5}, {0, 5}, {0, 5}});
    MatrixT island({{0, 1}});
    // Rows 0, 3 (step 3, last 4): two candidates, one block of eight warps.
    RowDataT const rows{0, 4, 3};
    std::vector<int> x(16, -1);
    std::vector<float> measure(16, -1.0f);
    emulation::findLocation(findLocationShape(2), rows, target.access(), island.access(), x.data(),
                            measure.data(), 0);
    EXPECT_EQ(x[0], 5);
    EXPECT_EQ(x[1], 5);
    for (std::size_t i = 2; i < x.size(); ++i)
        EXPECT_EQ(x[i], -1) << i;
}

// -- cudaFindBestRow ---------------------------------------------------------

ScanlineDimensionsT unitDims()
{
    // Island 1 x 1 UV, extents and box far away, rows of 1 UV.
    return {1.0f, 1.0f, 1.0e6f, 1.0e6f, 1.0f, 0, 1.0e6f, 1.0e6f};
}

std::vector<RowCostInfoT> bestRows(RowDataT rowData, std::vector<int> const& x,
                                   std::vector<float> const& measure, ScanlineDimensionsT const& dims)
{
    auto const candidates = static_cast<std::uint32_t>(candidateCount(rowData));
    std::vector<RowCostInfoT> out(bestRowBlocks(candidates), RowCostInfoT{-1, -1, -1.0f});
    emulation::findBestRow(findBestRowShape(candidates), rowData, x.data(), measure.data(), dims, out.data());
    return out;
}

TEST(CudaFindBestRow, EqualCostsGoToTheSmallerLaneFirst)
{
    // Cost = 10 y + 10 measure: rows 5 and 33 cost 50, every other row more.
    std::vector<int> x(512, 0);
    std::vector<float> measure(512, 100.0f);
    measure[5] = 0.0f;
    measure[33] = -28.0f;
    x[33] = 77;
    std::vector<RowCostInfoT> const out = bestRows({0, 511, 1}, x, measure, unitDims());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].m_Row, 33); // lane 1 comes before lane 5
    EXPECT_EQ(out[0].m_X, 77);
    EXPECT_EQ(out[0].m_Cost, 50.0f);
}

TEST(CudaFindBestRow, CostOfHeightMeasureAndOverflow)
{
    ScanlineDimensionsT dims{0.5f, 0.25f, 2.0f, 1.0f, 0.125f, 0, 4.0f, 4.0f};
    // The one candidate, row 4: y = 0.5 UV, measure 0.5: 10 * 0.5 +
    // 0.125 * 5 / 0.25 = 7.5; x = 1.75 UV: right 2.25, 0.25 beyond the
    // extent: 250000 more.
    std::vector<int> x{static_cast<int>(1.75f * 1048576.0f)};
    std::vector<float> measure{0.5f};
    std::vector<RowCostInfoT> out = bestRows({4, 4, 1}, x, measure, dims);
    EXPECT_EQ(out[0].m_Row, 4);
    EXPECT_FLOAT_EQ(out[0].m_Cost, 250000.0f + 7.5f);

    // Fail on no space: the island pokes out of the box only above it.
    dims.m_FailOnNoSpace = 1;
    dims.m_BoxHeight = 0.6f;
    out = bestRows({4, 4, 1}, x, measure, dims);
    EXPECT_EQ(out[0].m_Cost, std::numeric_limits<float>::max());
}

TEST(CudaFindBestRow, BlocksOf512CandidatesWithAStep)
{
    // 600 candidates of step 2: the second block holds 88; the cheapest of
    // each block is its lowest row.
    int const candidates = 600;
    RowDataT const rows{0, 2 * (candidates - 1), 2};
    std::vector<int> x(candidates);
    for (int i = 0; i < candidates; ++i)
        x[static_cast<std::size_t>(i)] = 1000 + i;
    std::vector<float> const measure(candidates, 0.0f);
    std::vector<RowCostInfoT> const out = bestRows(rows, x, measure, unitDims());
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].m_Row, 0);
    EXPECT_EQ(out[1].m_Row, 1024);
    EXPECT_EQ(out[1].m_X, 1512);
    EXPECT_EQ(out[1].m_Cost, 10240.0f);
}

TEST(CudaFindBestRow, ABlockWithoutAFiniteCostReadsNoX)
{
    // An overflow too large for a float makes every cost +infinity: the block
    // reports none instead of a row picked from an index of -1.
    ScanlineDimensionsT dims = unitDims();
    dims.m_ExtentWidth = -3.0e38f;
    std::vector<int> const x(3, 5);
    std::vector<float> const measure(3, 0.0f);
    std::vector<RowCostInfoT> const out = bestRows({0, 2, 1}, x, measure, dims);
    EXPECT_EQ(out[0].m_Row, 0);
    EXPECT_EQ(out[0].m_X, 0);
    EXPECT_EQ(out[0].m_Cost, std::numeric_limits<float>::infinity());
}

} // namespace
