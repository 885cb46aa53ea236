#include "island/topology/topo_loop_split.hpp"

#include "island/topology/outline_extraction.hpp"
#include "island/topology/topo_loop_predicates.hpp"
#include "island/topology/topo_repair_context.hpp"
#include "island/topology/topo_repair_fixture.hpp"
#include "foundation/errors.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <vector>

using namespace tgrx_core;
using namespace topo_repair_fixture;

namespace
{

using PointsT = std::vector<std::pair<float, float>>;

struct SplitResultT
{
    std::vector<PointsT> m_Parts;
    std::vector<PointsT> m_Degenerate;
    std::vector<std::pair<float, float>> m_NewVertices;

    bool operator==(SplitResultT const&) const = default;
};

SplitResultT resultOf(TopoRepairContextT const& ctx, std::vector<TopoLoopT> const& parts,
                      std::vector<TopoLoopT> const& degenerate)
{
    SplitResultT result;
    for (TopoLoopT const& loop : parts)
        result.m_Parts.push_back(positionsOf(loop));
    for (TopoLoopT const& loop : degenerate)
        result.m_Degenerate.push_back(positionsOf(loop));
    for (UvCoordT const& uv : ctx.m_NewVertices)
        result.m_NewVertices.emplace_back(uv.m_U, uv.m_V);
    return result;
}

SplitResultT split(RepairFixtureT& fixture, std::vector<int> const& ids)
{
    TopoLoopT loop = fixture.loop(ids);
    std::vector<TopoLoopT> parts, degenerate;
    splitLoop(fixture.context(), loop, parts, degenerate);
    EXPECT_TRUE(loop.empty());
    return resultOf(fixture.context(), parts, degenerate);
}

// splitLoop with one kind of pass for every loop, whatever its length.
enum class PassT
{
    PAIRWISE,
    TREE
};

void splitWith(PassT pass, TopoRepairContextT& ctx, TopoLoopT& loop, std::vector<TopoLoopT>& parts,
               std::vector<TopoLoopT>& degenerate, DynamicAabbTreeT& tree)
{
    if (loop.size() != 4)
    {
        std::vector<TopoLoopT> pieces;
        if (pass == PassT::PAIRWISE)
            splitLoopPairwise(ctx, loop, pieces);
        else
            splitLoopWithTree(ctx, loop, pieces, tree);
        for (TopoLoopT& piece : pieces)
            splitWith(pass, ctx, piece, parts, degenerate, tree);
    }
    if (loop.size() == 4 && isDegenerateLoop(loop))
        degenerate.push_back(std::move(loop));
    else
        parts.push_back(std::move(loop));
}

SplitResultT splitAllWith(PassT pass, PointsT const& points, std::vector<int> const& ids)
{
    RepairFixtureT fixture(points);
    TopoLoopT loop = fixture.loop(ids);
    std::vector<TopoLoopT> parts, degenerate;
    DynamicAabbTreeT tree(&fixture.context().treeStorage());
    splitWith(pass, fixture.context(), loop, parts, degenerate, tree);
    tree.validate();
    return resultOf(fixture.context(), parts, degenerate);
}

// (0, 0) -> (1, 1) -> (1, 0) -> (0, 1): one crossing at (0.5, 0.5).
PointsT const kFigureEight = {{0, 0}, {1, 1}, {1, 0}, {0, 1}};

} // namespace

TEST(TopoSplitLoop, FigureEightGivesTheCutOffPieceThenTheRest)
{
    RepairFixtureT fixture(kFigureEight);
    SplitResultT const result = split(fixture, {0, 1, 2, 3, 0});
    ASSERT_EQ(result.m_NewVertices, (PointsT{{0.5f, 0.5f}}));
    EXPECT_EQ(result.m_Parts, (std::vector<PointsT>{{{1, 1}, {1, 0}, {0.5f, 0.5f}, {1, 1}},
                                                    {{0, 0}, {0.5f, 0.5f}, {0, 1}, {0, 0}}}));
    EXPECT_TRUE(result.m_Degenerate.empty());
}

TEST(TopoSplitLoop, ShortLoopsAreNotCut)
{
    RepairFixtureT fixture({{0, 0}, {1, 0}, {2, 0}, {0, 1}});
    // Two distinct vertices: neither cut nor degenerate.
    EXPECT_EQ(split(fixture, {0, 1, 0}).m_Parts, (std::vector<PointsT>{{{0, 0}, {1, 0}, {0, 0}}}));
    // A triangle is never split: collinear to degenerate, any other to parts.
    SplitResultT const collinear = split(fixture, {0, 1, 2, 0});
    EXPECT_TRUE(collinear.m_Parts.empty());
    EXPECT_EQ(collinear.m_Degenerate.size(), 1u);
    SplitResultT const triangle = split(fixture, {0, 1, 3, 0});
    EXPECT_EQ(triangle.m_Parts.size(), 1u);
    EXPECT_TRUE(triangle.m_Degenerate.empty());
    EXPECT_TRUE(fixture.context().m_NewVertices.empty());
}

TEST(TopoSplitLoop, TouchingEdgesAreCutAtTheTouchingPoint)
{
    // Edge (2, 2) -> (1, 0) ends on edge (0, 0) -> (2, 0) without sharing a
    // vertex id: cut there, then again where the next edge leaves that point.
    RepairFixtureT fixture({{0, 0}, {2, 0}, {2, 2}, {1, 0}, {0, 2}});
    SplitResultT const result = split(fixture, {0, 1, 2, 3, 4, 0});
    EXPECT_EQ(result.m_NewVertices, (PointsT{{1, 0}, {1, 0}}));
    EXPECT_EQ(result.m_Parts,
              (std::vector<PointsT>{{{2, 0}, {2, 2}, {1, 0}, {2, 0}}, {{0, 0}, {1, 0}, {0, 2}, {0, 0}}}));
    EXPECT_EQ(result.m_Degenerate, (std::vector<PointsT>{{{1, 0}, {1, 0}, {1, 0}, {1, 0}}}));
}

TEST(TopoSplitLoop, CollinearOverlapIsCutAtTheFirstReportedPoint)
{
    // Edge (5, 0) -> (2, 0) runs back over edge (0, 0) -> (3, 0) on [2, 3].
    PointsT const points = {{0, 0}, {3, 0}, {3, 1}, {5, 1}, {5, 0}, {2, 0}, {2, -1}, {0, -1}};
    RepairFixtureT fixture(points);
    TopoLoopT probe = fixture.loop(closedIds(8));
    std::vector<PointT> overlap;
    intersectionPoints(fixture.context(), probe.begin(), std::next(probe.begin(), 4), overlap);
    ASSERT_EQ(overlap.size(), 2u);
    EXPECT_NE(overlap[0], overlap[1]);

    SplitResultT const result = split(fixture, closedIds(8));
    ASSERT_FALSE(result.m_NewVertices.empty());
    EXPECT_EQ(result.m_NewVertices.front(),
              (std::pair<float, float>{float(overlap[0].m_X), float(overlap[0].m_Y)}));
}

TEST(TopoSplitLoop, IntersectionPointsOfEdges)
{
    RepairFixtureT fixture({{0, 0}, {2, 2}, {2, 0}, {0, 2}, {5, 5}});
    TopoLoopT loop = fixture.loop({0, 1, 2, 3, 4, 0});
    auto const e0 = loop.begin();
    std::vector<PointT> points;
    intersectionPoints(fixture.context(), e0, std::next(e0, 2), points); // crossing
    EXPECT_EQ(points, (std::vector<PointT>{{1, 1}}));
    points.clear();
    intersectionPoints(fixture.context(), e0, std::next(e0, 3), points); // (0, 2)-(5, 5) misses
    EXPECT_TRUE(points.empty());
}

// The tree pass must cut exactly where the pairwise pass cuts: same points,
// same pieces, same order, at every depth.
TEST(TopoSplitLoop, TreePassCutsLikeThePairwisePass)
{
    std::mt19937 random(20240611u);
    int cutLoops = 0;
    for (int trial = 0; trial < 300; ++trial)
    {
        // Grid points give many touching and collinear edges; free points
        // give plain crossings.
        bool const onGrid = trial % 2 == 0;
        int const vertexCount = 4 + trial % 13;
        std::uniform_int_distribution<int> grid(0, 4);
        std::uniform_real_distribution<float> free(-1.0f, 1.0f);
        PointsT points;
        for (int k = 0; k < vertexCount; ++k)
            points.emplace_back(onGrid ? float(grid(random)) : free(random), onGrid ? float(grid(random)) : free(random));
        int const loopLength = 4 + trial % 37;
        std::uniform_int_distribution<int> pick(0, vertexCount - 1);
        std::vector<int> ids;
        for (int k = 0; k < loopLength; ++k)
            ids.push_back(pick(random));
        ids.push_back(ids.front());

        SplitResultT const pairwise = splitAllWith(PassT::PAIRWISE, points, ids);
        SplitResultT const tree = splitAllWith(PassT::TREE, points, ids);
        ASSERT_EQ(pairwise, tree) << "trial " << trial;
        // splitLoop picks the pass by length and must agree with both.
        RepairFixtureT fixture(points);
        ASSERT_EQ(split(fixture, ids), pairwise) << "trial " << trial;
        cutLoops += pairwise.m_NewVertices.empty() ? 0 : 1;
    }
    EXPECT_GT(cutLoops, 200); // the trials do exercise the cuts
}

TEST(TopoSplitLoop, ProxyIdsLeftFromAnEarlierTreeAreIgnored)
{
    // A zigzag crossing a horizontal bar, long enough for the tree pass.
    PointsT points;
    for (int k = 0; k < 12; ++k)
        points.emplace_back(float(k), k % 2 == 0 ? -1.0f : 1.0f);
    points.emplace_back(12.0f, 0.0f);
    points.emplace_back(-1.0f, 0.0f);
    std::vector<int> const ids = closedIds(14);
    ASSERT_GT(ids.size(), kPairwiseSplitMaxNodes);

    RepairFixtureT cleanFixture(points);
    SplitResultT const clean = split(cleanFixture, ids);
    ASSERT_GT(clean.m_Parts.size(), 3u);

    RepairFixtureT fixture(points);
    TopoLoopT loop = fixture.loop(ids);
    int stale = 0;
    for (TopoPolyNodeT& node : loop.nodes())
        node.m_ProxyId = stale++;
    std::vector<TopoLoopT> parts, degenerate;
    splitLoop(fixture.context(), loop, parts, degenerate);
    EXPECT_EQ(resultOf(fixture.context(), parts, degenerate), clean);
}

TEST(TopoSplitLoop, PiecesNoLongerCrossThemselves)
{
    // A star of 9 points visited every fourth point: every edge crosses others.
    PointsT points;
    for (int k = 0; k < 9; ++k)
    {
        double const angle = 2.0 * 3.14159265358979 * k / 9.0;
        points.emplace_back(float(std::cos(angle)), float(std::sin(angle)));
    }
    std::vector<int> ids;
    for (int k = 0; k <= 9; ++k)
        ids.push_back((4 * k) % 9);
    RepairFixtureT fixture(points);
    TopoLoopT loop = fixture.loop(ids);
    std::vector<TopoLoopT> parts, degenerate;
    splitLoop(fixture.context(), loop, parts, degenerate);
    ASSERT_GT(parts.size(), 1u);
    for (TopoLoopT& part : parts)
    {
        std::vector<TopoLoopT> again, againDegenerate;
        std::size_t const newVertices = fixture.context().m_NewVertices.size();
        splitLoop(fixture.context(), part, again, againDegenerate);
        EXPECT_EQ(fixture.context().m_NewVertices.size(), newVertices) << "a piece was cut again";
    }
}

// Corner k of n at (k / n, (k mod 2) x 0.01): the closing edge runs back
// across every other edge, so each piece is cut from the one before and the
// pieces nest as deep as the corners go.
PointsT zigzag(int n)
{
    PointsT points;
    for (int k = 0; k < n; ++k)
        points.emplace_back(float(double(k) / n), k % 2 == 0 ? 0.0f : 0.01f);
    return points;
}

PointsT randomPoints(int n, std::uint32_t seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    PointsT points;
    for (int k = 0; k < n; ++k)
    {
        float const u = unit(random);
        points.emplace_back(u, unit(random));
    }
    return points;
}

// Long loops keep the numbers their pieces' edges had in the pass that cut
// them instead of numbering each piece afresh: the pieces must still be those
// of the passes that number every piece.
TEST(TopoSplitLoop, LongLoopsAreCutAsByNumberingEveryPiece)
{
    struct CaseT
    {
        char const* m_Name;
        PointsT m_Points;
    };
    std::vector<CaseT> const cases = {{"zigzag, even", zigzag(2000)},
                                      {"zigzag, odd: the closing edge runs through corners", zigzag(2001)},
                                      {"random corners", randomPoints(1500, 5u)},
                                      {"random corners", randomPoints(1501, 6u)}};
    for (CaseT const& c : cases)
    {
        std::vector<int> const ids = closedIds(int(c.m_Points.size()));
        SplitResultT const reference = splitAllWith(PassT::TREE, c.m_Points, ids);
        RepairFixtureT fixture(c.m_Points);
        SplitResultT const result = split(fixture, ids);
        EXPECT_GT(result.m_Parts.size(), c.m_Points.size() / 4) << c.m_Name;
        EXPECT_EQ(result.m_NewVertices, reference.m_NewVertices) << c.m_Name;
        EXPECT_TRUE(result == reference) << c.m_Name;
    }
}

// Loops that no outline could be made of in reasonable time are refused as
// invalid, at once and without a crash: before, the split's recursion went as
// deep as a zigzag's corners (its pieces nest) and overflowed the stack.
TEST(TopoSplitLoop, LoopsBeyondTheBoundsAreRefused)
{
    struct CaseT
    {
        char const* m_Name;
        PointsT m_Points;
    };
    std::vector<CaseT> const cases = {
        {"a zigzag of 100,000 corners: more pieces than the bound", zigzag(100000)},
        {"20,000 corners at random: edges meeting most others' boxes", randomPoints(20000, 7u)}};
    for (CaseT const& c : cases)
    {
        RepairFixtureT fixture(c.m_Points);
        TopoLoopT loop = fixture.loop(closedIds(int(c.m_Points.size())));
        std::vector<TopoLoopT> parts, degenerate;
        EXPECT_THROW(splitLoop(fixture.context(), loop, parts, degenerate), InvalidIslandsErrorT) << c.m_Name;
    }
}

TEST(TopoSplitLoop, ACancelReachesTheSplitBetweenItsPasses)
{
    RepairFixtureT fixture(zigzag(2000));
    TopoParserHelperT helper;
    int asked = 0;
    std::function<bool()> const cancelled = [&asked] { return ++asked > 100; };
    helper.m_pCancelled = &cancelled;
    fixture.context().m_pParserHelper = &helper;
    TopoLoopT loop = fixture.loop(closedIds(2000));
    std::vector<TopoLoopT> parts, degenerate;
    EXPECT_THROW(splitLoop(fixture.context(), loop, parts, degenerate), OpCancelledExceptionT);
    EXPECT_EQ(asked, 101);
}
