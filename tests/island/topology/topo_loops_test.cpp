#include "island/topology/topo_loops.hpp"

#include "island/topology/topo_repair_context.hpp"
#include "island/topology/topo_repair_fixture.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <ostream>
#include <stdexcept>
#include <vector>

using namespace tgrx_core;
using namespace topo_repair_fixture;

namespace
{

// Four corners of the unit square and a few points around it.
std::vector<std::pair<float, float>> const kPoints = {
    {0.0f, 0.0f}, // 0 a
    {1.0f, 0.0f}, // 1 b
    {1.0f, 1.0f}, // 2 c
    {0.0f, 1.0f}, // 3 d
    {2.0f, 0.5f}, // 4 e: beyond edge b-c
    {0.5f, 2.0f}, // 5 f: beyond edge c-d
    {0.5f, -1.f}, // 6 g: below edge a-b
    {2.0f, 2.0f}, // 7 h: beyond corner c
};

// Equal up to where the closed loop starts.
bool sameCycle(std::vector<int> const& loopIds, std::vector<int> const& expected)
{
    if (loopIds.size() != expected.size() + 1 || expected.empty() || loopIds.front() != loopIds.back())
        return false;
    std::size_t const n = expected.size();
    for (std::size_t shift = 0; shift < n; ++shift)
    {
        bool same = true;
        for (std::size_t k = 0; k < n && same; ++k)
            same = loopIds[(k + shift) % n] == expected[k];
        if (same)
            return true;
    }
    return false;
}

} // namespace

TEST(TopoRepairContext, NewVertexIdsFollowTheChunkVertices)
{
    std::vector<std::pair<float, float>> points(100, {0.0f, 0.0f});
    RepairFixtureT fixture(points);
    TopoRepairContextT& ctx = fixture.context();
    EXPECT_EQ(ctx.addVertex(0.25, 0.5), 100);
    EXPECT_EQ(ctx.addVertex(1.0, 2.0), 101);
    EXPECT_EQ(ctx.addVertex(0.1, 1.0 / 3.0), 102);
    // Stored in single precision.
    EXPECT_EQ(ctx.vertexPos(102).m_U, 0.1f);
    EXPECT_EQ(ctx.vertexPos(102).m_V, static_cast<float>(1.0 / 3.0));
    EXPECT_EQ(ctx.vertexPoint(101), PointT(1.0, 2.0));
    EXPECT_THROW(ctx.vertexPos(103), std::out_of_range);
    EXPECT_THROW(ctx.vertexPos(-1), std::out_of_range);
}

TEST(TopoRepairContext, ErasedNodesAreReusedFirstInFirstOut)
{
    RepairFixtureT fixture(kPoints);
    TopoRepairContextT& ctx = fixture.context();
    TopoLoopT loop = fixture.loop({0, 1, 2, 3, 0});
    auto second = std::next(loop.begin());
    auto third = std::next(second);
    TopoPolyNodeT const* firstReleased = &*second;
    TopoPolyNodeT const* secondReleased = &*third;
    second->m_ProxyId = 7;
    second->m_Stamp = 3;
    second->m_Self = second;
    loop.erase(second);
    loop.erase(third);
    ASSERT_EQ(ctx.m_NodePool.size(), 2u);
    EXPECT_EQ(idsOf(loop), (std::vector<int>{0, 3, 0}));

    auto reused = loop.insert(std::next(loop.begin()), 5);
    EXPECT_EQ(&*reused, firstReleased);
    EXPECT_EQ(reused->m_VertexId, 5);
    EXPECT_EQ(reused->m_ProxyId, -1);
    EXPECT_EQ(reused->m_Stamp, 0);
    EXPECT_FALSE(reused->m_Self.has_value());
    EXPECT_EQ(&*loop.pushBack(6), secondReleased);
    EXPECT_TRUE(ctx.m_NodePool.empty());
    EXPECT_EQ(idsOf(loop), (std::vector<int>{0, 5, 3, 0, 6}));
    // An empty pool allocates.
    loop.pushBack(7);
    EXPECT_EQ(loop.size(), 6u);
}

TEST(TopoLoop, LoopFromARingKeepsTheClosingEntry)
{
    RepairFixtureT fixture(kPoints);
    TopoLoopT loop = fixture.loop({0, 1, 2, 0});
    EXPECT_EQ(idsOf(loop), (std::vector<int>{0, 1, 2, 0}));
    for (TopoPolyNodeT const& node : loop.nodes())
    {
        EXPECT_EQ(node.m_ProxyId, -1);
        EXPECT_EQ(node.m_Stamp, 0);
    }
    EXPECT_EQ(&loop.context(), &fixture.context());
}

struct MergeCase
{
    char const* m_Name;
    std::vector<int> m_Loop;
    int m_P; // position of p in the loop
    std::vector<int> m_Ring;
    int m_Q;
    int m_C;
    std::vector<int> m_Expected; // up to rotation
};

void PrintTo(MergeCase const& c, std::ostream* os)
{
    *os << c.m_Name;
}

class TopoLoopMerge : public ::testing::TestWithParam<MergeCase>
{
};

TEST_P(TopoLoopMerge, ReplacesTheSharedRunByTheFaceRest)
{
    MergeCase const& c = GetParam();
    RepairFixtureT fixture(kPoints);
    TopoLoopT loop = fixture.loop(c.m_Loop);
    loop.mergeFace(ringOf(c.m_Ring), std::next(loop.begin(), c.m_P), c.m_Q, c.m_C);
    std::vector<int> const ids = idsOf(loop);
    EXPECT_TRUE(sameCycle(ids, c.m_Expected)) << ::testing::PrintToString(ids);
    EXPECT_EQ(ids.front(), ids.back());
}

INSTANTIATE_TEST_SUITE_P(
    Runs, TopoLoopMerge,
    ::testing::Values(
        // Triangle a, b, c and the triangle c, b, e across edge (b, c): e comes between b and c.
        MergeCase{"TriangleAcrossOneEdge", {0, 1, 2, 0}, 1, {2, 1, 4, 2}, 0, 1, {0, 1, 4, 2}},
        // A quad across one edge adds its two free corners in ring order.
        MergeCase{"QuadAcrossOneEdge", {0, 1, 2, 3, 0}, 2, {3, 2, 7, 5, 3}, 0, 1, {0, 1, 2, 7, 5, 3}},
        // Across two edges (b, c), (c, d): c disappears, the quad's one free corner takes its place.
        MergeCase{"QuadAcrossTwoEdges", {0, 1, 2, 3, 0}, 1, {3, 2, 1, 7, 3}, 1, 2, {0, 1, 7, 3}},
        // The run across the closing edge (d, a) wraps to the loop's start.
        MergeCase{"RunAcrossTheClosingEdge", {0, 1, 2, 3, 0}, 3, {0, 3, 5, 0}, 0, 1, {0, 1, 2, 3, 5}},
        // A run over (d, a), (a, b) removes the loop's first vertex.
        MergeCase{"RunWrappingPastTheFirstNode", {0, 1, 2, 3, 0}, 3, {1, 0, 3, 6, 1}, 1, 2, {1, 2, 3, 6}},
        // The ring position may sit anywhere in the ring: q + 1 wraps to entry 0.
        MergeCase{"RingRunAtTheRingEnd", {0, 1, 2, 0}, 1, {1, 4, 2, 1}, 2, 1, {0, 1, 4, 2}}));

struct MergeErrorCase
{
    char const* m_Name;
    std::vector<int> m_Loop;
    int m_P;
    std::vector<int> m_Ring;
    int m_Q;
    int m_C;
};

void PrintTo(MergeErrorCase const& c, std::ostream* os)
{
    *os << c.m_Name;
}

class TopoLoopMergeError : public ::testing::TestWithParam<MergeErrorCase>
{
};

TEST_P(TopoLoopMergeError, RefusesAndLeavesTheLoopAsItWas)
{
    MergeErrorCase const& c = GetParam();
    RepairFixtureT fixture(kPoints);
    TopoLoopT loop = fixture.loop(c.m_Loop);
    EXPECT_THROW(loop.mergeFace(ringOf(c.m_Ring), std::next(loop.begin(), c.m_P), c.m_Q, c.m_C),
                 std::invalid_argument);
    EXPECT_EQ(idsOf(loop), c.m_Loop);
}

INSTANTIATE_TEST_SUITE_P(
    Refused, TopoLoopMergeError,
    ::testing::Values(MergeErrorCase{"RingRunsTheEdgeTheSameWay", {0, 1, 2, 0}, 1, {1, 2, 4, 1}, 0, 1},
                      MergeErrorCase{"ZeroEdgeRun", {0, 1, 2, 0}, 1, {2, 1, 4, 2}, 0, 0},
                      MergeErrorCase{"RunSwallowsTheLoop", {0, 1, 2, 0}, 1, {2, 1, 0, 2}, 0, 3},
                      MergeErrorCase{"RunUsesEveryFaceEdge", {0, 1, 2, 3, 0}, 1, {3, 2, 1, 3}, 1, 3},
                      MergeErrorCase{"RingPositionOutsideTheFace", {0, 1, 2, 0}, 1, {2, 1, 4, 2}, 3, 1},
                      MergeErrorCase{"RunStartsAtTheClosingNode", {0, 1, 2, 0}, 3, {1, 0, 4, 1}, 0, 1},
                      MergeErrorCase{"OpenLoop", {0, 1, 2}, 1, {2, 1, 4, 2}, 0, 1},
                      MergeErrorCase{"OpenRing", {0, 1, 2, 0}, 1, {2, 1, 4}, 0, 1}));

TEST(TopoLoop, EdgeBoxSpansTheEdgeInFloats)
{
    RepairFixtureT fixture({{0.5f, 2.0f}, {-1.0f, 0.25f}});
    TopoLoopT loop = fixture.loop({0, 1, 0});
    AabbTreeBoxT const box = edgeBox(loop, loop.begin());
    EXPECT_EQ(box, (AabbTreeBoxT{-1.0f, 0.25f, 0.5f, 2.0f}));
    EXPECT_THROW(edgeBox(loop, std::prev(loop.end())), std::invalid_argument);
}

TEST(TopoLoop, LoopToRingRunsBackwardsAndStaysClosed)
{
    RepairFixtureT fixture(kPoints);
    TopoLoopT loop = fixture.loop({0, 1, 2, 0});
    RingT const ring = loopToRing(loop);
    EXPECT_EQ(ring, (RingT{{0, 0}, {1, 1}, {1, 0}, {0, 0}}));
    EXPECT_TRUE(loopToRing(TopoLoopT(fixture.context())).empty());
}

TEST(TopoLoop, AdvanceRingCursorSkipsTheClosingEntry)
{
    ArrayT<int> const ring = ringOf({4, 5, 6, 4});
    EXPECT_EQ(advanceRingCursor(ring, 0), 1u);
    EXPECT_EQ(advanceRingCursor(ring, 1), 2u);
    EXPECT_EQ(advanceRingCursor(ring, 2), 0u);
}
