// The FindLocation and FindBestRow compute shaders on lavapipe (subgroups of
// 8) against the CUDA kernels' emulation: the same x, measure, row and cost
// to the bit, ties included.

#include "device/cuda/kernel_emulation.hpp"
#include "device/cuda/kernel_fixtures.hpp"
#include "search_shader_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

using namespace tgrx_core;
using namespace tgrx_core::cuda;
using namespace tgrx_core::cuda::testing;
using namespace tgrx_core::vulkan;
using namespace tgrx_core::vulkan::testing;

namespace
{

// Checks the search for an island's position in each row, and the choice of the best row from
// those positions, by running both on the GPU and in the CPU emulation. The search fills one x and
// one measure per candidate; the reduction turns these, together with the scene dimensions, into
// one record per block. Some tests chain the two stages, others feed hand-made or random positions
// straight into the reduction to force ties, overflow and failures. Output arrays start with
// markers, so unwritten slots can be told from results.
constexpr int kUnwritten = -7;

// Slot i belongs to row m_First + i * m_Step of the searched range. The vectors have equal length
// and run past the last candidate into the padding.
struct FoundT
{
    std::vector<int> m_X;
    std::vector<float> m_Measure;
};

class FindLocationShaderTest : public SearchShaderTest
{
protected:
    // Every candidate through the shader; slots past the candidates (the
    // padding of the last workgroup) keep kUnwritten.
    FoundT gpuFindLocation(MatrixT& target, MatrixT& island, RowDataT rows, std::int32_t pixelStep)
    {
        int const candidates = candidateCount(rows);
        // The 8 slots past the padded count belong to no candidate, so a write just past the
        // padding stays inside the buffer and shows as a changed marker.
        std::size_t const slots = paddedCandidates(static_cast<std::uint32_t>(candidates)) + 8;
        auto const targetBuffer = upload(target.cells());
        auto const islandBuffer = upload(island.cells());
        auto const xBuffer = upload(std::vector<int>(slots, kUnwritten));
        auto const measureBuffer = upload(std::vector<float>(slots, static_cast<float>(kUnwritten)));
        // Filled by position: the row range, then rows and stride of the target, then those of the
        // island. The order must match FindLocationPushT, as a swap of two integers would still
        // compile.
        FindLocationPushT const push{rows.m_First,    rows.m_Last,   rows.m_Step,     target.rows(),
                                     target.stride(), island.rows(), island.stride(), pixelStep};
        // Each candidate takes 32 invocations, one per lane, so a workgroup handles
        // kSearchWorkgroupSize / 32 candidates.
        dispatch(kFindLocationPipeline,
                 {targetBuffer.get(), islandBuffer.get(), xBuffer.get(), measureBuffer.get()}, push,
                 workgroupsFor(candidates, kSearchWorkgroupSize / 32));
        return {download<int>(*xBuffer, slots), download<float>(*measureBuffer, slots)};
    }

    // Uses the slot count and marker values of gpuFindLocation, so slots that neither side writes
    // compare equal.
    static FoundT emulatedFindLocation(MatrixT& target, MatrixT& island, RowDataT rows,
                                       std::int32_t pixelStep)
    {
        auto const candidates = static_cast<std::uint32_t>(candidateCount(rows));
        std::size_t const slots = paddedCandidates(candidates) + 8;
        FoundT found{std::vector<int>(slots, kUnwritten),
                     std::vector<float>(slots, static_cast<float>(kUnwritten))};
        emulation::findLocation(findLocationShape(candidates), rows, target.access(), island.access(),
                                found.m_X.data(), found.m_Measure.data(), pixelStep);
        return found;
    }

    // Costs are worked out in the shader from x, measure and the dimensions, and each workgroup
    // keeps its cheapest candidate as one record.
    std::vector<BestRowRecordT> gpuBestRows(RowDataT rows, std::vector<int> const& x,
                                            std::vector<float> const& measure,
                                            ScanlineDimensionsT const& dims)
    {
        int const candidates = candidateCount(rows);
        std::uint32_t const groups = workgroupsFor(candidates, kBestRowCandidatesPerWorkgroup);
        auto const xBuffer = upload(x);
        auto const measureBuffer = upload(measure);
        // Candidate rows start at 0 or above, and a block without a finite cost reports row 0, so
        // a record still at -1 was not written.
        auto const records = upload(std::vector<BestRowRecordT>(groups, BestRowRecordT{-1, -1, -1.0f, 0}));
        // Here the dimensions come before the row range, the reverse of this helper's parameters;
        // the fields are filled by position.
        FindBestRowPushT const push{dims.m_IslandWidth,  dims.m_IslandHeight, dims.m_ExtentWidth,
                                    dims.m_ExtentHeight, dims.m_RowHeight,    dims.m_FailOnNoSpace,
                                    dims.m_BoxWidth,     dims.m_BoxHeight,    rows.m_First,
                                    rows.m_Last,         rows.m_Step};
        dispatch(kFindBestRowPipeline, {xBuffer.get(), measureBuffer.get(), records.get()}, push, groups);
        return download<BestRowRecordT>(*records, groups);
    }

    static std::vector<RowCostInfoT> emulatedBestRows(RowDataT rows, std::vector<int> const& x,
                                                      std::vector<float> const& measure,
                                                      ScanlineDimensionsT const& dims)
    {
        auto const candidates = static_cast<std::uint32_t>(candidateCount(rows));
        // The number of blocks has to equal the shader's number of workgroups, or
        // expectSameRecords stops at the size check before comparing a record.
        std::vector<RowCostInfoT> out(bestRowBlocks(candidates), RowCostInfoT{-1, -1, -1.0f});
        emulation::findBestRow(findBestRowShape(candidates), rows, x.data(), measure.data(), dims,
                               out.data());
        return out;
    }

    // The shader's x and measure equal the emulation's in every slot.
    static void expectSameLocations(FoundT const& gpu, FoundT const& emulated, char const* what)
    {
        // Guards the loop, which indexes both results by the GPU's size. A failed ASSERT leaves
        // only this helper and the calling test goes on.
        ASSERT_EQ(gpu.m_X.size(), emulated.m_X.size());
        for (std::size_t i = 0; i < gpu.m_X.size(); ++i)
        {
            ASSERT_EQ(gpu.m_X[i], emulated.m_X[i]) << what << ", candidate " << i;
            // Bits are compared because == on floats would accept 0.0 for -0.0.
            ASSERT_EQ(floatBits(gpu.m_Measure[i]), floatBits(emulated.m_Measure[i]))
                << what << ", candidate " << i << ": " << gpu.m_Measure[i] << " vs " << emulated.m_Measure[i];
        }
    }

    static void expectSameRecords(std::vector<BestRowRecordT> const& gpu,
                                  std::vector<RowCostInfoT> const& emulated, char const* what)
    {
        ASSERT_EQ(gpu.size(), emulated.size()) << what;
        for (std::size_t k = 0; k < gpu.size(); ++k)
        {
            // EXPECT, unlike the ASSERT above, lets the remaining fields and blocks report their
            // differences too.
            EXPECT_EQ(gpu[k].m_Row, emulated[k].m_Row) << what << ", block " << k;
            EXPECT_EQ(gpu[k].m_X, emulated[k].m_X) << what << ", block " << k;
            EXPECT_EQ(floatBits(gpu[k].m_Cost), floatBits(emulated[k].m_Cost))
                << what << ", block " << k << ": " << gpu[k].m_Cost << " vs " << emulated[k].m_Cost;
        }
    }
};

TEST_F(FindLocationShaderTest, RowCasesOfTheKernel)
{
    struct CaseT
    {
        char const* m_Name;
        // Each inner list is one row of alternating gap and span lengths, starting with a gap: {0,
        // 10, 5, 10, 20, 5} has spans at 0 to 10, 15 to 25 and 45 to 50.
        std::vector<Runs> m_Target;
        std::vector<Runs> m_Island;
        // The target row on which the island's row 0 lies. With m_Y 1 and a target of one row,
        // both island rows lie past the target and meet no span.
        int m_Y;
        // The expected shift of the island. With a target span at 20 to 24 and island spans at 0
        // to 2 and 20 to 22, the second span collides until the shift is 4.
        int m_X;
        // The free units to the left of each island row's first span, summed over the rows. In the
        // two-row case at x 20, row 0 has 20 - 2 = 18 free and row 1 has 20 - 20 = 0, so 18.
        int m_MeasureUnits;
    } const cases[] = {
        {"empty target: x 0, measure the island's own first gap", {{}}, {{7, 3}}, 0, 0, 7},
        {"a span ending exactly at the island's start is no collision", {{0, 10}}, {{10, 5}}, 0, 0, 0},
        {"a span starting exactly at the island's end is no collision", {{15, 5}}, {{0, 15}}, 0, 0, 0},
        {"gaps too short for the colliding span are jumped", {{0, 10, 5, 10, 20, 5}}, {{0, 10}}, 0, 25, 0},
        {"island rows above the target's rows collide with nothing", {{0, 5}}, {{2, 1}, {1, 2}}, 1, 0, 2 + 1},
        {"the widest row decides, then every row is tested again",
         {{0, 2}, {0, 20}},
         {{0, 4}, {0, 4}},
         0,
         20,
         18},
        {"a later island span collides too", {{20, 4}}, {{0, 2, 18, 2}}, 0, 4, 4},
    };
    // The expected values are written by hand and the emulation takes no part. In the case of the
    // short gaps, a span of 10 does not fit between 10 and 15, so it moves on to 25, where 20
    // units are free.
    for (CaseT const& c : cases)
    {
        MatrixT target(c.m_Target);
        MatrixT island(c.m_Island);
        RowDataT const rows{c.m_Y, c.m_Y, 1};
        FoundT const gpu = gpuFindLocation(target, island, rows, 0);
        EXPECT_EQ(gpu.m_X[0], c.m_X) << c.m_Name;
        // The table counts in scan units while the shader reports UV, hence the factor.
        EXPECT_EQ(gpu.m_Measure[0], static_cast<float>(c.m_MeasureUnits) * kUvPerScanUnit) << c.m_Name;
        EXPECT_EQ(gpu.m_X[1], kUnwritten) << c.m_Name;
    }
}

TEST_F(FindLocationShaderTest, PixelSnapOfTheKernel)
{
    for (SnapCaseT const& c : kSnapCases)
    {
        // The target's only span starts at 0, so without snapping the island would come to rest at
        // m_SpanEnd; a different m_X is the work of the pixel step.
        MatrixT target({{0, c.m_SpanEnd}});
        MatrixT island({{0, 10}});
        EXPECT_EQ(gpuFindLocation(target, island, {0, 0, 1}, kSnapPixelStep).m_X[0], c.m_X) << c.m_SpanEnd;
    }
}

TEST_F(FindLocationShaderTest, RandomScanlinesMatchTheKernel)
{
    // Islands of up to 80 rows take up to three chunks of lanes; the target
    // rows are full of spans; the top row (the island above the box) is a
    // candidate; some searches snap to a pixel grid. The best rows then come
    // from the measured positions with random dimensions.
    std::mt19937 random(4711);
    for (int trial = 0; trial < 16; ++trial)
    {
        int const targetRows = std::uniform_int_distribution<int>(1, 120)(random);
        int const islandRows = std::uniform_int_distribution<int>(1, 80)(random);
        std::vector<Runs> const target = randomRows(random, targetRows, 6, 400, 0.25);
        std::vector<Runs> island = randomRows(random, islandRows, 3, 150, 0.2);
        // The first island row is drawn again with 0.0 in place of 0.2 as the last argument.
        island[0] = randomRow(random, 3, 150, 0.0);
        MatrixT targetMatrix(target);
        MatrixT islandMatrix(island);
        RowDataT const rows = nonGroupedRowData(targetRows, std::uniform_int_distribution<int>(1, 3)(random));
        // Step 0 turns snapping off, so trials 0, 3, 6 and so on snap and the others keep the
        // unsnapped position.
        std::int32_t const pixelStep = trial % 3 == 0 ? std::uniform_int_distribution<int>(7, 90)(random) : 0;
        SCOPED_TRACE(::testing::Message() << "trial " << trial << ", pixel step " << pixelStep);

        FoundT const gpu = gpuFindLocation(targetMatrix, islandMatrix, rows, pixelStep);
        FoundT const emulated = emulatedFindLocation(targetMatrix, islandMatrix, rows, pixelStep);
        expectSameLocations(gpu, emulated, "FindLocation");

        std::uniform_real_distribution<float> size(0.01f, 1.5f);
        // Braces evaluate from left to right, which fixes the field each draw goes to. Island,
        // extent and box sizes share one range, so an island can be larger than its box, and odd
        // trials then fail on no space.
        ScanlineDimensionsT dims{size(random),
                                 size(random),
                                 size(random),
                                 size(random),
                                 1.0f /
                                     static_cast<float>(std::uniform_int_distribution<int>(50, 4000)(random)),
                                 static_cast<std::uint8_t>(trial % 2),
                                 size(random),
                                 size(random)};
        // Each side reduces its own positions. The arrays include padding, so the candidate count
        // has to come from rows and not from their length.
        expectSameRecords(gpuBestRows(rows, gpu.m_X, gpu.m_Measure, dims),
                          emulatedBestRows(rows, emulated.m_X, emulated.m_Measure, dims), "FindBestRow");
    }
}

TEST_F(FindLocationShaderTest, BestRowTiesGoToTheSmallerLaneFirst)
{
    // Costs 10 y + 10 measure on rows of 1 UV: rows 5 and 33 cost 50, every
    // other row more; lane 1 (row 33) comes before lane 5.
    ScanlineDimensionsT const dims{1.0f, 1.0f, 1.0e6f, 1.0e6f, 1.0f, 0, 1.0e6f, 1.0e6f};
    std::vector<int> x(512, 0);
    std::vector<float> measure(512, 100.0f);
    measure[5] = 0.0f;
    // Row 33 costs 330 - 280 = 50 and row 5 costs 50 + 0. The other rows carry 10 * 100 for the
    // measure alone, so they cost at least 1000.
    measure[33] = -28.0f;
    // The other candidates have x 0, so 77 in the record shows that x was taken from the winner.
    // By index row 5 would have won; its lane is 5, while 33 modulo 32 is 1.
    x[33] = 77;
    std::vector<BestRowRecordT> const records = gpuBestRows({0, 511, 1}, x, measure, dims);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].m_Row, 33);
    EXPECT_EQ(records[0].m_X, 77);
    EXPECT_EQ(records[0].m_Cost, 50.0f);
}

TEST_F(FindLocationShaderTest, RandomBestRowsWithTiesMatchTheKernel)
{
    // Several blocks of candidates with a first row other than 0. Plain
    // trials let the measure term (a division) decide; in the others every
    // candidate ties: an overflow so large that the rest of the cost
    // vanishes below its ulp, or a box that every position leaves with
    // fail-on-no-space (the largest float). Ties go by lane, then by index.
    enum class KindT
    {
        // The trial number modulo 3 is cast to this type, so the enumerators must stay three in
        // number and count up from 0.
        Plain,
        Overflow,
        FailEverywhere
    };
    std::mt19937 random(99);
    std::uniform_real_distribution<float> size(0.01f, 1.5f);
    for (int trial = 0; trial < 12; ++trial)
    {
        KindT const kind = static_cast<KindT>(trial % 3);
        int const candidates = std::uniform_int_distribution<int>(1, 2500)(random);
        int const step = std::uniform_int_distribution<int>(1, 4)(random);
        // The parity of the trial is independent of its remainder by 3, so in 12 trials each kind
        // runs twice from row 0 and twice from a later row.
        int const first = trial % 2 == 0 ? 0 : std::uniform_int_distribution<int>(1, 50)(random);
        // The last row is inclusive; first 10, step 4 and 3 candidates give 10, 14 and 18.
        RowDataT const rows{first, first + step * (candidates - 1), step};
        std::vector<int> x(static_cast<std::size_t>(candidates));
        std::vector<float> measure(static_cast<std::size_t>(candidates));
        for (int i = 0; i < candidates; ++i)
        {
            // Shifting by 19 makes half UVs of 1048576 units each: 0, 0.5, 1 or 1.5. With so few
            // values many candidates share an x.
            x[static_cast<std::size_t>(i)] = std::uniform_int_distribution<int>(0, 3)(random) << 19;
            measure[static_cast<std::size_t>(i)] =
                std::uniform_real_distribution<float>(0.0f, 100.0f)(random);
        }
        ScanlineDimensionsT dims{
            size(random),
            size(random),
            1.0e6f,
            1.0e6f,
            1.0f / static_cast<float>(std::uniform_int_distribution<int>(2000, 9000)(random)),
            0,
            1.0e6f,
            1.0e6f};
        // Floats near 1e25 lie about 1.2e18 apart. The highest possible row, 50 + 4 * 2499 =
        // 10046, at a height of at most 1/2000 is only about 5 UV, so it cannot change the sum.
        if (kind == KindT::Overflow)
            dims.m_ExtentWidth = -1.0e25f;
        // With a box half as wide as the island, the island sticks out even at x 0, so no
        // candidate can escape the failure.
        if (kind == KindT::FailEverywhere)
        {
            dims.m_FailOnNoSpace = 1;
            dims.m_BoxWidth = dims.m_IslandWidth * 0.5f;
        }
        SCOPED_TRACE(::testing::Message() << "trial " << trial << ", " << candidates << " candidates");
        expectSameRecords(gpuBestRows(rows, x, measure, dims), emulatedBestRows(rows, x, measure, dims),
                          "FindBestRow");
    }
}

TEST_F(FindLocationShaderTest, BestRowFailOnNoSpaceAndBlocksWithoutFiniteCost)
{
    // The island pokes out of the box above it: the largest finite float.
    ScanlineDimensionsT dims{0.5f, 0.25f, 2.0f, 1.0f, 0.125f, 1, 4.0f, 0.6f};
    // The island spans 1.75 to 2.25 UV in a box 4 wide, so the width fits. Its top decides: row 4
    // at 0.125 each is 0.5, plus 0.25 makes 0.75, above the box height of 0.6.
    std::vector<int> const x{static_cast<int>(1.75f * 1048576.0f)};
    std::vector<float> const measure{0.5f};
    std::vector<BestRowRecordT> records = gpuBestRows({4, 4, 1}, x, measure, dims);
    // The row is reported as it is, not as an offset from the first row, which would be 0 here.
    EXPECT_EQ(records[0].m_Row, 4);
    // A failed position still has a finite cost, so it beats a candidate at +infinity and its row
    // is kept.
    EXPECT_EQ(records[0].m_Cost, std::numeric_limits<float>::max());

    // An overflow too large for a float: +infinity everywhere, no x read.
    dims = {1.0f, 1.0f, -3.0e38f, 1.0e6f, 1.0f, 0, 1.0e6f, 1.0e6f};
    // An extent of -3.0e38 is itself still a float, below the largest of about 3.4e38; it is the
    // cost computed from it that becomes infinite.
    records = gpuBestRows({0, 2, 1}, {5, 5, 5}, {0.0f, 0.0f, 0.0f}, dims);
    EXPECT_EQ(records[0].m_Row, 0);
    // The candidates all have x 5, so 0 shows that none of them was taken; an infinite cost never
    // wins the block.
    EXPECT_EQ(records[0].m_X, 0);
    EXPECT_EQ(records[0].m_Cost, std::numeric_limits<float>::infinity());
}

} // namespace
