// The FindLocationGroups and grouped FindBestRow compute shaders on lavapipe
// (subgroups of 8) against the CUDA kernels' emulation: the same x, cost,
// row and block bests to the bit, ties included.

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

// Runs the location search and the block reduction twice, once on the GPU and once in the CPU
// emulation, and compares the results slot by slot. gpuFindGrouped turns a scene into buffers and
// push constants, emulatedFindGrouped takes the same scene and rows, and the x and cost arrays of
// either side can then be reduced to one best row per block of candidates. Output arrays start
// with the same marker values on both sides, so a slot that only one side writes shows up as a
// difference. Hand-made cases also check fixed values, since agreement alone would not reveal an
// error that both sides share.
constexpr float kInf = std::numeric_limits<float>::infinity();
// A search that finds no position reports x 0, so -7 in the x array means that the slot was left
// alone. The cost array holds the same marker as -7.0f.
constexpr int kUnwritten = -7;

// Both sides size their arrays with this, because expectSame requires equal lengths. The 8 slots
// past the padded count belong to no candidate, so a write just past the padding still lands
// inside the buffer and shows as a lost marker.
std::size_t slotsFor(RowDataT rows)
{
    return paddedCandidates(static_cast<std::uint32_t>(candidateCount(rows))) + 8;
}

class FindLocationGroupsShaderTest : public SearchShaderTest
{
protected:
    // Searches every candidate of rows in one dispatch and returns all slots, padding included.
    // Only the cells of each matrix are uploaded; row counts and strides travel in the push
    // constants, since a plain buffer does not carry its own shape.
    FoundT gpuFindGrouped(SceneT const& scene, RowDataT rows)
    {
        MatricesT m(scene);
        std::size_t const slots = slotsFor(rows);
        auto const box = upload(m.m_Box.cells());
        auto const island = upload(m.m_Island.cells());
        auto const boxSwapped = upload(m.m_BoxSwapped.cells());
        auto const islandSwapped = upload(m.m_IslandSwapped.cells());
        auto const group = upload(m.m_Group.cells());
        auto const groupSwapped = upload(m.m_GroupSwapped.cells());
        auto const frozen = upload(m.m_Frozen.cells());
        auto const xBuffer = upload(std::vector<int>(slots, kUnwritten));
        auto const costBuffer = upload(std::vector<float>(slots, static_cast<float>(kUnwritten)));
        ScanlineDimensionsT const& d = scene.m_Dims;
        // The fields are filled by position, so their order must be that of
        // FindLocationGroupsPushT. Swapping two neighbours of one type, such as a row count and a
        // stride, would still compile and make the shader read other cells.
        FindLocationGroupsPushT const push{rows.m_First,
                                           rows.m_Last,
                                           rows.m_Step,
                                           m.m_Box.rows(),
                                           m.m_Box.stride(),
                                           m.m_Island.rows(),
                                           m.m_Island.stride(),
                                           d.m_IslandWidth,
                                           d.m_IslandHeight,
                                           d.m_ExtentWidth,
                                           d.m_ExtentHeight,
                                           d.m_RowHeight,
                                           d.m_FailOnNoSpace,
                                           d.m_BoxWidth,
                                           d.m_BoxHeight,
                                           m.m_BoxSwapped.rows(),
                                           m.m_BoxSwapped.stride(),
                                           m.m_IslandSwapped.rows(),
                                           m.m_IslandSwapped.stride(),
                                           m.m_Group.rows(),
                                           m.m_Group.stride(),
                                           scene.m_Group.empty() ? 1 : 0,
                                           m.m_GroupSwapped.rows(),
                                           m.m_GroupSwapped.stride(),
                                           m.m_Frozen.rows(),
                                           m.m_Frozen.stride(),
                                           scene.m_Weights.m_GapWeight,
                                           scene.m_Weights.m_ContactWeight,
                                           scene.m_Weights.m_GroupFactor};
        // Buffers are bound by their place in this list: the seven inputs first, then x and cost.
        // A candidate takes 32 invocations, hence kSearchWorkgroupSize / 32 candidates per
        // workgroup.
        dispatch(kFindLocationGroupsPipeline,
                 {box.get(), island.get(), boxSwapped.get(), islandSwapped.get(), group.get(),
                  groupSwapped.get(), frozen.get(), xBuffer.get(), costBuffer.get()},
                 push, workgroupsFor(candidateCount(rows), kSearchWorkgroupSize / 32));
        return {download<int>(*xBuffer, slots), download<float>(*costBuffer, slots)};
    }

    // Takes the same scene and rows as gpuFindGrouped but builds its own matrices, so nothing from
    // the GPU run can reach this result.
    static FoundT emulatedFindGrouped(SceneT const& scene, RowDataT rows)
    {
        MatricesT m(scene);
        // Whether the group is empty is read from the scene and not from its matrix, just as for
        // the push constants, so both sides get the same flag.
        ScanlinesBufferAccessGroupsT const groups{m.m_BoxSwapped.access(),   m.m_IslandSwapped.access(),
                                                  m.m_Group.access(),        scene.m_Group.empty(),
                                                  m.m_GroupSwapped.access(), m.m_Frozen.access()};
        std::size_t const slots = slotsFor(rows);
        FoundT found{std::vector<int>(slots, kUnwritten),
                     std::vector<float>(slots, static_cast<float>(kUnwritten))};
        emulation::findLocationGroups(
            findLocationGroupsShape(static_cast<std::uint32_t>(candidateCount(rows))), rows, m.m_Box.access(),
            m.m_Island.access(), groups, scene.m_Dims, scene.m_Weights, found.m_X.data(), found.m_Cost.data(),
            0);
        return found;
    }

    // Reduces the candidates of each workgroup to one record. The costs are read as they are, so
    // the push constants need only the row range and no scene dimensions.
    std::vector<BestRowRecordT> gpuBestRowsGrouped(RowDataT rows, std::vector<int> const& x,
                                                   std::vector<float> const& cost)
    {
        std::uint32_t const groups =
            workgroupsFor(candidateCount(rows), kBestRowGroupsCandidatesPerWorkgroup);
        auto const xBuffer = upload(x);
        auto const costBuffer = upload(cost);
        // A reduced block reports row 0 or above, even when none of its candidates has a position,
        // so a record that still holds -1 was not written by its workgroup.
        auto const records = upload(std::vector<BestRowRecordT>(groups, BestRowRecordT{-1, -1, -1.0f, 0}));
        FindBestRowGroupsPushT const push{rows.m_First, rows.m_Last, rows.m_Step};
        dispatch(kFindBestRowGroupsPipeline, {xBuffer.get(), costBuffer.get(), records.get()}, push, groups);
        return download<BestRowRecordT>(*records, groups);
    }

    // The kernel's reduction over the shader's blocks of 256 candidates.
    static std::vector<RowCostInfoT> emulatedBestRowsGrouped(RowDataT rows, std::vector<int> const& x,
                                                             std::vector<float> const& cost)
    {
        auto const candidates = static_cast<std::uint32_t>(candidateCount(rows));
        auto const block = static_cast<std::uint32_t>(kBestRowGroupsCandidatesPerWorkgroup);
        // The shape is put together by hand so that block k covers the same candidates as
        // workgroup k of the shader: 600 candidates give ceilDiv(600, 256) = 3 blocks, of 256, 256
        // and 88.
        LaunchShapeT const shape{ceilDiv(candidates, block), block, bestRowSharedBytes(block)};
        std::vector<RowCostInfoT> out(shape.m_Grid, RowCostInfoT{-1, -1, -1.0f});
        emulation::findBestRowGroups(shape, rows, x.data(), cost.data(), {}, out.data());
        return out;
    }

    // Compares the padding slots as well as the candidates and stops at the first difference.
    // ASSERT leaves only this helper, so the calling test still goes on to its next check.
    static void expectSame(FoundT const& gpu, FoundT const& emulated)
    {
        ASSERT_EQ(gpu.m_X.size(), emulated.m_X.size());
        for (std::size_t i = 0; i < gpu.m_X.size(); ++i)
        {
            ASSERT_EQ(gpu.m_X[i], emulated.m_X[i]) << "candidate " << i;
            // Comparing bits tells 0.0 from -0.0, which == on floats would accept as equal.
            ASSERT_EQ(floatBits(gpu.m_Cost[i]), floatBits(emulated.m_Cost[i]))
                << "candidate " << i << ": " << gpu.m_Cost[i] << " vs " << emulated.m_Cost[i];
        }
    }

    // A size mismatch stops here, since the loop indexes both vectors by the GPU's size. Within
    // the loop EXPECT lets each block report its own difference.
    static void expectSame(std::vector<BestRowRecordT> const& gpu, std::vector<RowCostInfoT> const& emulated)
    {
        ASSERT_EQ(gpu.size(), emulated.size());
        for (std::size_t k = 0; k < gpu.size(); ++k)
        {
            EXPECT_EQ(gpu[k].m_Row, emulated[k].m_Row) << "block " << k;
            EXPECT_EQ(gpu[k].m_X, emulated[k].m_X) << "block " << k;
            EXPECT_EQ(floatBits(gpu[k].m_Cost), floatBits(emulated[k].m_Cost))
                << "block " << k << ": " << gpu[k].m_Cost << " vs " << emulated[k].m_Cost;
        }
    }
};

TEST_F(FindLocationGroupsShaderTest, TouchCasesOfTheKernel)
{
    for (TouchCaseT const& c : touchCases())
    {
        SceneT const scene = c.scene();
        RowDataT const rows{c.m_Y, c.m_Y, 1};
        FoundT const gpu = gpuFindGrouped(scene, rows);
        // A negative m_X in the table stands for no position, which the shader reports as cost
        // +infinity with x 0.
        if (c.m_X < 0)
        {
            EXPECT_EQ(gpu.m_Cost[0], kInf) << c.m_Name;
            EXPECT_EQ(gpu.m_X[0], 0) << c.m_Name;
        }
        else
        {
            // Only x is fixed by the table here; the cost is left to the comparison with the
            // emulation below.
            EXPECT_EQ(gpu.m_X[0], c.m_X) << c.m_Name;
        }
        // One row means one candidate, so slot 1 is already padding and must keep its marker.
        EXPECT_EQ(gpu.m_X[1], kUnwritten) << c.m_Name;
        SCOPED_TRACE(c.m_Name);
        expectSame(gpu, emulatedFindGrouped(scene, rows));
    }
}

TEST_F(FindLocationGroupsShaderTest, RandomScenesMatchTheKernel)
{
    // Scenes at the scale of real ones: rows of a few units (N around 10^5
    // rows per UV), so the swapped rows the score reads vary with x and y;
    // sizes, extents and box near the scene's, so some positions overflow
    // or fail on no space; contact weights of any compactness. Every fourth
    // scene has an empty group.
    std::mt19937 random(77);
    for (int trial = 0; trial < 24; ++trial)
    {
        SceneT scene;
        int const rows = std::uniform_int_distribution<int>(4, 60)(random);
        scene.m_Box = randomRows(random, rows, 3, 60, 0.4);
        scene.m_Frozen = randomRows(random, rows, 2, 60, 0.7);
        if (trial % 4 != 0)
            scene.m_Group = randomRows(random, rows, 3, 40, 0.3);
        scene.m_Island = randomRows(random, std::uniform_int_distribution<int>(1, 70)(random), 3, 12, 0.1);
        // The first and last rows are drawn again with 0.0 in place of 0.1 as the last argument.
        // An island of one row has the same row at both ends, and the second draw stays.
        scene.m_Island.front() = randomRow(random, 2, 12, 0.0);
        scene.m_Island.back() = randomRow(random, 2, 12, 0.0);
        scene.m_IslandSwapped =
            randomRows(random, std::uniform_int_distribution<int>(1, 40)(random), 2, 10, 0.2);
        scene.m_GroupSwapped = randomRows(random, 80, 3, 10, 0.4);
        scene.m_BoxSwapped = randomRows(random, 80, 3, 10, 0.4);

        // One scan unit in UV. The row heights below, 1/300000 to 1/60000 UV, are about 3.5 to
        // 17.5 of these units, against extents of 100 to 600.
        float const uv = 1.0f / 1048576.0f;
        std::uniform_real_distribution<float> extent(100.0f * uv, 600.0f * uv);
        float const rowHeight =
            1.0f / static_cast<float>(std::uniform_int_distribution<int>(60000, 300000)(random));
        // Braces evaluate their entries from left to right, so the draws reach the fields in a
        // fixed order. The box gets 150 to 900 units and the island 100 to 600, so the island can
        // be larger than the box.
        scene.m_Dims = {extent(random),
                        extent(random),
                        extent(random),
                        extent(random),
                        rowHeight,
                        static_cast<std::uint8_t>(trial % 3 == 0),
                        extent(random) * 1.5f,
                        extent(random) * 1.5f};
        float const compactness = std::uniform_real_distribution<float>(0.0f, 1.0f)(random);
        scene.m_Weights = {100.0f, 1.0f + 3999999.0f * compactness, 1.0f};

        int const step = std::uniform_int_distribution<int>(1, 2)(random);
        int const first = std::uniform_int_distribution<int>(0, 3)(random);
        // The last row is inclusive, so the row just past the box's own rows can be a candidate:
        // first 2, rows 6 and step 2 give 2, 4 and 6. With first at most 3 and rows at least 4
        // there is always a candidate.
        RowDataT const rowData{first, rows, step};
        SCOPED_TRACE(::testing::Message() << "trial " << trial);
        FoundT const gpu = gpuFindGrouped(scene, rowData);
        FoundT const emulated = emulatedFindGrouped(scene, rowData);
        expectSame(gpu, emulated);

        std::vector<float> const cost(gpu.m_Cost.begin(), gpu.m_Cost.end());
        // Each side reduces its own positions. The arrays are longer than the candidate count, so
        // the reductions must stop where rowData ends; a read into the padding would meet cost
        // -7.0f, which beats +infinity.
        expectSame(gpuBestRowsGrouped(rowData, gpu.m_X, cost),
                   emulatedBestRowsGrouped(rowData, emulated.m_X, emulated.m_Cost));
    }
}

TEST_F(FindLocationGroupsShaderTest, BestRowsRelativeToTheFirstRowWithTiesAndEmptyBlocks)
{
    // 600 candidates from row 10 on, step 2: the first block of 256 has
    // equal costs at candidates 5 and 33 (lane 1 first), the other two no
    // position at all.
    int const candidates = 600;
    // The last row is inclusive: 10 + 2 * 599 = 1208 gives exactly 600 candidates.
    RowDataT const rows{10, 10 + 2 * (candidates - 1), 2};
    std::vector<int> x(candidates, 9);
    std::vector<float> cost(candidates, kInf);
    for (int i = 0; i < 256; ++i)
        cost[static_cast<std::size_t>(i)] = 2.0f;
    // A candidate's lane is its index modulo 32, so 33 is in lane 1 and 5 in lane 5. By index
    // alone 5 would win, so this tie tells the two orders apart.
    cost[5] = cost[33] = 1.0f;
    x[33] = 123;
    std::vector<BestRowRecordT> const records = gpuBestRowsGrouped(rows, x, cost);
    ASSERT_EQ(records.size(), 3u);
    // The row is 33 * 2 = 66, an offset from the first row; the row itself would be 10 + 66 = 76.
    EXPECT_EQ(records[0].m_Row, 66); // candidate 33, counted from row 10
    EXPECT_EQ(records[0].m_X, 123);
    EXPECT_EQ(records[0].m_Cost, 1.0f);
    // x holds 9 throughout these blocks, yet the records must give 0: a block without a finite
    // cost takes no candidate's x.
    for (std::size_t k = 1; k < records.size(); ++k)
    {
        EXPECT_EQ(records[k].m_Row, 0);
        EXPECT_EQ(records[k].m_X, 0);
        EXPECT_EQ(records[k].m_Cost, kInf);
    }
    expectSame(records, emulatedBestRowsGrouped(rows, x, cost));
}

} // namespace
