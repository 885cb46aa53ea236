// cudaFindLocationGroups and cudaFindBestRowGroups, run by the CPU emulation.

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

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr double kUnit = 1.0 / 1048576.0;

FoundT findGrouped(SceneT const& scene, RowDataT rowData, std::int32_t pixelStep = 0)
{
    MatricesT m(scene);
    ScanlinesBufferAccessGroupsT const groups{m.m_BoxSwapped.access(),   m.m_IslandSwapped.access(),
                                              m.m_Group.access(),        scene.m_Group.empty(),
                                              m.m_GroupSwapped.access(), m.m_Frozen.access()};
    auto const candidates = static_cast<std::uint32_t>(candidateCount(rowData));
    FoundT found{std::vector<int>(paddedCandidates(candidates), -1),
                 std::vector<float>(paddedCandidates(candidates), -1.0f)};
    emulation::findLocationGroups(findLocationGroupsShape(candidates), rowData, m.m_Box.access(),
                                  m.m_Island.access(), groups, scene.m_Dims, scene.m_Weights,
                                  found.m_X.data(), found.m_Cost.data(), pixelStep);
    return found;
}

// The score of a touching position by its definition, in double precision.
double expectedCost(SceneT const& scene, int x, int y, int contacts, double gapSumUnits)
{
    ScanlineDimensionsT const& d = scene.m_Dims;
    double const rowY = static_cast<double>(d.m_RowHeight) * y;
    double const right = x * kUnit + d.m_IslandWidth;
    double const top = d.m_IslandHeight + rowY;
    double const contactLength = static_cast<double>(d.m_RowHeight) * contacts;
    double const gapArea = static_cast<double>(d.m_RowHeight) * gapSumUnits * kUnit;
    double const score = contactLength * contactLength * scene.m_Weights.m_ContactWeight +
                         scene.m_Weights.m_GapWeight * gapArea + 10.0 * (d.m_IslandHeight + rowY + right);
    return score + 1.0e6 * std::max({right - d.m_ExtentWidth, top - d.m_ExtentHeight, 0.0});
}

TEST(CudaFindLocationGroups, ScoreOfTheCheapestTouchingPosition)
{
    struct CaseT
    {
        char const* m_Name;
        SceneT m_Scene;
        int m_X;
        // Row sides that do not face the group, and the gap sum in units.
        int m_Contacts;
        double m_GapUnits;
    };
    auto const scene = [](std::vector<Runs> box, std::vector<Runs> group, std::vector<Runs> islandSwapped,
                          std::vector<Runs> groupSwapped)
    {
        SceneT s;
        s.m_Island = {{0, 4}};
        s.m_Box = std::move(box);
        s.m_Group = std::move(group);
        s.m_IslandSwapped = std::move(islandSwapped);
        s.m_GroupSwapped = std::move(groupSwapped);
        return s;
    };
    CaseT const cases[] = {
        // Every position touches an empty group: the first free one is
        // scored, and neither of its sides faces a group.
        {"empty group: the first free position", scene({{0, 10}}, {}, {}, {}), 10, 2, 0.0},
        // The group span [20, 25): the island [0, 4) touches nothing at 0,
        // touches on its right at 16 and on its left at 25; 16 is further
        // left, so cheaper. The touching side adds a gap of 0.
        {"the walk keeps the cheaper of two touching positions", scene({}, {{20, 5}}, {}, {}), 16, 1, 0.0},
        // The island's one swapped row (at swapped row 0, v from 0) has a
        // group span 4 units above it and nothing below: one more side
        // without contact and a gap of 4.
        {"swapped rows add the sides below and above", scene({}, {{20, 5}}, {{0, 1}}, {{5, 2}}), 16, 2, 4.0},
    };
    for (CaseT const& c : cases)
    {
        FoundT const found = findGrouped(c.m_Scene, {0, 0, 1});
        EXPECT_EQ(found.m_X[0], c.m_X) << c.m_Name;
        EXPECT_NEAR(found.m_Cost[0], expectedCost(c.m_Scene, c.m_X, 0, c.m_Contacts, c.m_GapUnits), 2e-5)
            << c.m_Name;
    }
}

TEST(CudaFindLocationGroups, TouchCases)
{
    for (TouchCaseT const& c : touchCases())
    {
        SceneT const scene = c.scene();
        FoundT const found = findGrouped(scene, {c.m_Y, c.m_Y, 1});
        if (c.m_X < 0)
        {
            EXPECT_EQ(found.m_Cost[0], kInf) << c.m_Name;
            EXPECT_EQ(found.m_X[0], 0) << c.m_Name;
        }
        else
        {
            EXPECT_EQ(found.m_X[0], c.m_X) << c.m_Name;
            EXPECT_LT(found.m_Cost[0], kInf) << c.m_Name;
        }
    }
}

TEST(CudaFindLocationGroups, IslandRowsAboveTheBoxCollideWithNothing)
{
    SceneT scene;
    scene.m_Box = {{0, 5}};
    scene.m_Island = {{0, 2}, {0, 9}};
    FoundT const found = findGrouped(scene, {0, 0, 1});
    EXPECT_EQ(found.m_X[0], 5);
}

TEST(CudaFindLocationGroups, FailOnNoSpaceAndOverflow)
{
    SceneT scene;
    scene.m_Box = {{0, 10}};
    scene.m_Island = {{0, 4}};
    scene.m_Dims.m_ExtentHeight = 0.5f;
    FoundT found = findGrouped(scene, {0, 0, 1});
    EXPECT_NEAR(found.m_Cost[0], expectedCost(scene, 10, 0, 2, 0.0), 1e-1); // 0.5 UV over: +500000
    scene.m_Dims.m_FailOnNoSpace = 1;
    scene.m_Dims.m_BoxHeight = 0.75f;
    found = findGrouped(scene, {0, 0, 1});
    EXPECT_EQ(found.m_Cost[0], std::numeric_limits<float>::max());
}

TEST(CudaFindLocationGroups, StepOfTheWalkIsAtLeastOne)
{
    struct CaseT
    {
        bool m_Collided;
        int m_Shift;
        int m_Right;
        int m_NextGroupEnd;
        int m_Step;
    } const cases[] = {
        {true, 7, 3, 9, 7},                    // a collision moves past it
        {false, 0, 5, 9, 5},                   // to the nearest group span on the right
        {false, 0, 0, 9, 9},                   // already touching: past the next group span
        {false, 0, kIntMax, kIntMax, kIntMax}, // no group span to the right: the walk ends
        {false, 0, 0, 0, 1},                   // a step of 0 would never end
        {false, 0, 0, -4, 1},
        {true, 0, 3, 9, 1},
    };
    for (CaseT const& c : cases)
        EXPECT_EQ(nextGroupStep(c.m_Collided, c.m_Shift, c.m_Right, c.m_NextGroupEnd), c.m_Step)
            << c.m_Collided << " " << c.m_Shift << " " << c.m_Right << " " << c.m_NextGroupEnd;
}

// Island row k (at x, row y + k) abuts a group span on its row, or the
// island's bottom or top row touches (diagonals included) the group row
// just below or above it.
bool touchesGroup(std::vector<Runs> const& group, std::vector<Runs> const& island, std::int64_t x,
                  std::int64_t y)
{
    auto const touchRows = [](Runs const& a, std::int64_t ax, Runs const& b, std::int64_t bx, bool closed)
    {
        for (auto const& [as, ae] : spansOf(a, ax))
            for (auto const& [bs, be] : spansOf(b, bx))
                if (closed ? (as <= be && ae >= bs) : (ae == bs || as == be))
                    return true;
        return false;
    };
    for (std::size_t k = 0; k < island.size(); ++k)
        if (touchRows(rowOrEmpty(group, y + static_cast<std::int64_t>(k)), 0, island[k], x, false))
            return true;
    auto const rows = static_cast<std::int64_t>(island.size());
    return touchRows(rowOrEmpty(group, y - 1), 0, island.front(), x, true) ||
           touchRows(rowOrEmpty(group, y + rows), 0, island.back(), x, true);
}

TEST(CudaFindLocationGroups, RandomScenesGiveFreeTouchingPositions)
{
    std::mt19937 random(77);
    int scoredRows = 0;
    for (int trial = 0; trial < 60; ++trial)
    {
        SceneT scene;
        int const rows = std::uniform_int_distribution<int>(4, 45)(random);
        scene.m_Box = randomRows(random, rows, 3, 40, 0.4);
        scene.m_Frozen = randomRows(random, rows, 2, 40, 0.7);
        bool const emptyGroup = trial % 4 == 0;
        if (!emptyGroup)
            scene.m_Group = randomRows(random, rows, 3, 30, 0.3);
        scene.m_Island = randomRows(random, std::uniform_int_distribution<int>(1, 36)(random), 3, 10, 0.1);
        scene.m_Island.front() = randomRow(random, 2, 10, 0.0);
        scene.m_Island.back() = randomRow(random, 2, 10, 0.0);
        scene.m_IslandSwapped = randomRows(random, 5, 2, 10, 0.2);
        scene.m_GroupSwapped = randomRows(random, 20, 2, 10, 0.5);
        scene.m_BoxSwapped = randomRows(random, 20, 2, 10, 0.5);

        RowDataT const rowData{0, rows, 1};
        FoundT const found = findGrouped(scene, rowData);
        std::vector<std::vector<Runs> const*> const walls{&scene.m_Box, &scene.m_Group, &scene.m_Frozen};
        int scored = 0;
        for (int i = 0; i < candidateCount(rowData); ++i)
        {
            int const y = candidateRow(rowData, i);
            int const x = found.m_X[static_cast<std::size_t>(i)];
            float const cost = found.m_Cost[static_cast<std::size_t>(i)];
            if (emptyGroup)
            {
                EXPECT_EQ(x, leftmostFreeX(walls, scene.m_Island, y)) << "trial " << trial << " row " << y;
                EXPECT_LT(cost, kInf);
                continue;
            }
            if (cost == kInf)
                continue;
            ++scored;
            EXPECT_FALSE(collides(walls, scene.m_Island, x, y))
                << "trial " << trial << " row " << y << " x " << x;
            EXPECT_TRUE(touchesGroup(scene.m_Group, scene.m_Island, x, y))
                << "trial " << trial << " row " << y << " x " << x;
        }
        scoredRows += scored;
    }
    // The walk need not find a touching position in every scene, but the
    // checks above must have had positions to look at.
    EXPECT_GT(scoredRows, 200) << scoredRows;
}

// -- cudaFindBestRowGroups ---------------------------------------------------

std::vector<RowCostInfoT> bestRowsGrouped(RowDataT rowData, std::vector<int> const& x,
                                          std::vector<float> const& cost)
{
    auto const candidates = static_cast<std::uint32_t>(candidateCount(rowData));
    std::vector<RowCostInfoT> out(bestRowBlocks(candidates), RowCostInfoT{-1, -1, -1.0f});
    emulation::findBestRowGroups(findBestRowShape(candidates), rowData, x.data(), cost.data(), {},
                                 out.data());
    return out;
}

TEST(CudaFindBestRowGroups, TiesRelativeRowsAndEmptyBlocks)
{
    // 600 candidates from row 10 on, step 2: block 0 has equal costs at
    // candidates 5 and 33, block 1 no position at all.
    int const candidates = 600;
    RowDataT const rows{10, 10 + 2 * (candidates - 1), 2};
    std::vector<int> x(candidates, 9);
    std::vector<float> cost(candidates, kInf);
    for (int i = 0; i < 512; ++i)
        cost[static_cast<std::size_t>(i)] = 2.0f;
    cost[5] = cost[33] = 1.0f;
    x[33] = 123;
    std::vector<RowCostInfoT> const out = bestRowsGrouped(rows, x, cost);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].m_Row, 66); // candidate 33, relative to row 10
    EXPECT_EQ(out[0].m_X, 123);
    EXPECT_EQ(out[0].m_Cost, 1.0f);
    EXPECT_EQ(out[1].m_Row, 0);
    EXPECT_EQ(out[1].m_X, 0);
    EXPECT_EQ(out[1].m_Cost, kInf);
}

TEST(CudaFindBestRowGroups, RowsWithoutTouchingPositionReportInfinity)
{
    // The group lies only in row 6: no candidate row of 0..2 with an island
    // of one row touches it.
    SceneT scene;
    scene.m_Island = {{0, 3}};
    scene.m_Group = {{}, {}, {}, {}, {}, {}, {0, 9}};
    RowDataT const rows{0, 2, 1};
    FoundT const found = findGrouped(scene, rows);
    std::vector<RowCostInfoT> const out = bestRowsGrouped(rows, found.m_X, found.m_Cost);
    EXPECT_EQ(out[0].m_Cost, kInf);
    EXPECT_EQ(out[0].m_Row, 0);
}

} // namespace
