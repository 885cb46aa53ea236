#include "island/topology/topo_loop_predicates.hpp"

#include "island/topology/topo_repair_context.hpp"
#include "island/topology/topo_repair_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <stdexcept>
#include <vector>

using namespace tgrx_core;
using namespace topo_repair_fixture;

namespace
{

using PointsT = std::vector<std::pair<float, float>>;

} // namespace

// ---- faceIsInvalid ----------------------------------------------------------

struct FaceCase
{
    char const* m_Name;
    PointsT m_Points;
    std::vector<int> m_Ring;
    bool m_Invalid;
};

void PrintTo(FaceCase const& c, std::ostream* os)
{
    *os << c.m_Name;
}

class TopoFaceIsInvalid : public ::testing::TestWithParam<FaceCase>
{
};

TEST_P(TopoFaceIsInvalid, RejectsFoldsCrossingsAndDegenerateTriangles)
{
    FaceCase const& c = GetParam();
    RepairFixtureT fixture(c.m_Points);
    EXPECT_EQ(faceIsInvalid(fixture.context(), ringOf(c.m_Ring)), c.m_Invalid);
    // Without shared edges the candidate test is the same test.
    fixture.context().m_EdgeShared.assign(c.m_Ring.size(), 0);
    EXPECT_EQ(candidateFaceIsInvalid(fixture.context(), ringOf(c.m_Ring)), c.m_Invalid);
}

// Quad (-1, 0), (0, 0), c, (-0.5, 1): the corner at (0, 0) turns back
// towards c; only its edge length or angle decides.
FaceCase shortEdgeQuad(char const* name, float back, bool invalid)
{
    return {name, {{-1.0f, 0.0f}, {0.0f, 0.0f}, {-back, back}, {-0.5f, 1.0f}}, {0, 1, 2, 3, 0}, invalid};
}

// Quad (0, 0), (2, 0), (1, e), (0.5, 1): the path turns back at (2, 0) with
// directions about e apart (the normalised cross product).
FaceCase nearlyCollinearQuad(char const* name, float e, bool invalid)
{
    return {name, {{0.0f, 0.0f}, {2.0f, 0.0f}, {1.0f, e}, {0.5f, 1.0f}}, {0, 1, 2, 3, 0}, invalid};
}

// Triangle (0, 0), (1, 0), (0, h): area h / 2 against 1e-15 as float.
FaceCase thinTriangle(char const* name, float h, bool invalid)
{
    return {name, {{0.0f, 0.0f}, {1.0f, 0.0f}, {0.0f, h}}, {0, 1, 2, 0}, invalid};
}

// Triangle (1, 1), (2, 2), (3, 3 + h): h of one unit in the last place of 3
// is what rounding three points of one line to float can leave them.
FaceCase offLine(char const* name, float h, bool invalid)
{
    return {name, {{1.0f, 1.0f}, {2.0f, 2.0f}, {3.0f, 3.0f + h}}, {0, 1, 2, 0}, invalid};
}

// Four corners on a line turned by 42 degrees, in order: the ring turns back
// at the last corner. In float the corners are collinear only up to rounding,
// which the spike test allows at any angle.
FaceCase turnedLineQuad(char const* name)
{
    std::vector<std::pair<float, float>> points;
    for (int i = 0; i < 4; ++i)
    {
        double const t = 0.2 * i;
        points.emplace_back(static_cast<float>(0.1 + t * std::cos(0.733038)),
                            static_cast<float>(0.1 + t * std::sin(0.733038)));
    }
    return {name, points, {0, 1, 2, 3, 0}, true};
}

INSTANTIATE_TEST_SUITE_P(
    Faces, TopoFaceIsInvalid,
    ::testing::Values(
        FaceCase{"EmptyRing", {}, {}, false}, FaceCase{"OneEntry", {{0, 0}}, {0}, false},
        FaceCase{"TwoVerticesBackAndForth", {{0, 0}, {1, 0}}, {0, 1, 0}, true},
        FaceCase{"CollinearTriangle", {{0, 0}, {1, 1}, {2, 2}}, {0, 1, 2, 0}, true},
        FaceCase{"CollinearTriangleOtherWay", {{0, 0}, {1, 1}, {2, 2}}, {0, 2, 1, 0}, true},
        FaceCase{"TriangleWithDuplicateCorner", {{0, 0}, {1, 0}}, {0, 1, 1, 0}, true},
        FaceCase{"Triangle", {{0, 0}, {1, 0}, {0, 1}}, {0, 1, 2, 0}, false},
        FaceCase{"ConvexQuad", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}, {0, 1, 2, 3, 0}, false},
        FaceCase{"ConvexQuadClockwise", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}, {0, 3, 2, 1, 0}, false},
        FaceCase{"BowTieQuad", {{0, 0}, {1, 1}, {1, 0}, {0, 1}}, {0, 1, 2, 3, 0}, true},
        FaceCase{"QuadFoldingBackOnItsFirstEdge", {{0, 0}, {2, 0}, {2, 1}, {1, 0}}, {0, 1, 2, 3, 0}, true},
        FaceCase{"BowTiePentagon", {{0, 0}, {2, 2}, {2, 0}, {0, 2}, {-1, 1}}, {0, 1, 2, 3, 4, 0}, true},
        FaceCase{"ConvexPentagon", {{0, 0}, {2, 0}, {3, 1}, {1, 2}, {-1, 1}}, {0, 1, 2, 3, 4, 0}, false},
        thinTriangle("TriangleAreaBelow1e-15", 1.9e-15f, true),
        thinTriangle("TriangleAreaAbove1e-15", 2.1e-15f, false),
        offLine("TriangleWithinFloatRounding", 2.4e-7f, true),
        offLine("TriangleBeyondFloatRounding", 1e-4f, false),
        turnedLineQuad("QuadOnATurnedLine"),
        shortEdgeQuad("EdgeShorterThan1e-7TurnsBack", 6.4e-8f, true),
        shortEdgeQuad("EdgeLongerThan1e-7Turns", 7.8e-8f, false),
        nearlyCollinearQuad("DirectionsWithin1e-9", 5e-10f, true),
        nearlyCollinearQuad("DirectionsBeyond1e-9", 5e-9f, false)));

// ---- candidateFaceIsInvalid -----------------------------------------------------

TEST(TopoCandidateFaceIsInvalid, SharedEdgesExemptTheirCornerAndTheirPair)
{
    // Quad (0, 0), (2, 0), (1, 0), (1, -1): it turns back at (2, 0) between
    // edges 0 and 1, and edges 0 and 2 meet ((1, 0) lies on edge 0).
    RepairFixtureT fixture({{0, 0}, {2, 0}, {1, 0}, {1, -1}});
    TopoRepairContextT& ctx = fixture.context();
    ArrayT<int> const ring = ringOf({0, 1, 2, 3, 0});
    struct MarksCase
    {
        std::vector<std::uint8_t> m_Marks;
        bool m_Invalid;
    };
    for (MarksCase const& c : {MarksCase{{0, 0, 0, 0}, true}, MarksCase{{1, 1, 0, 0}, true},
                               MarksCase{{1, 1, 1, 0}, false}, MarksCase{{1, 0, 1, 0}, true}})
    {
        ctx.m_EdgeShared = c.m_Marks;
        EXPECT_EQ(candidateFaceIsInvalid(ctx, ring), c.m_Invalid) << ::testing::PrintToString(c.m_Marks);
    }
    EXPECT_TRUE(faceIsInvalid(ctx, ring));

    ctx.m_EdgeShared = {1, 1, 1};
    EXPECT_THROW(candidateFaceIsInvalid(ctx, ring), std::invalid_argument);
    // Triangles need no marks: only their area counts.
    EXPECT_FALSE(candidateFaceIsInvalid(ctx, ringOf({0, 1, 3, 0})));
}

// ---- isDegenerateLoop ----------------------------------------------------------

TEST(TopoIsDegenerateLoop, TriangleOfTheFirstThreeNodes)
{
    RepairFixtureT fixture({{0, 0}, {1, 0}, {2, 0}, {0, 1}, {0, 1.9e-15f}, {0, 2.1e-15f}});
    EXPECT_TRUE(isDegenerateLoop(fixture.loop({0, 1, 2, 0})));
    EXPECT_TRUE(isDegenerateLoop(fixture.loop({0, 2, 1, 0})));
    EXPECT_FALSE(isDegenerateLoop(fixture.loop({0, 1, 3, 0})));
    EXPECT_TRUE(isDegenerateLoop(fixture.loop({0, 1, 4, 0})));
    EXPECT_FALSE(isDegenerateLoop(fixture.loop({0, 1, 5, 0})));
    // (0.1, 0.1), (0.4, 0.35), (0.7, 0.6) lie on one line; in float they do
    // not quite, which counts as none.
    RepairFixtureT turned({{0.1f, 0.1f}, {0.4f, 0.35f}, {0.7f, 0.6f}});
    EXPECT_TRUE(isDegenerateLoop(turned.loop({0, 1, 2, 0})));
    EXPECT_TRUE(isDegenerateLoop(fixture.loop({0, 1})));
}

TEST(TopoLiesOnOneLine, EveryNodeOnTheLineOfTheFirstAndTheFarthest)
{
    FaceCase const turned = turnedLineQuad("turned");
    std::vector<std::pair<float, float>> points = turned.m_Points;
    points.insert(points.end(), {{0, 0}, {1, 0}, {1, 1}, {0.5f, 0}});
    RepairFixtureT fixture(points);
    // Any order of the turned line's corners, the first one inside the line too.
    EXPECT_TRUE(liesOnOneLine(fixture.loop({0, 1, 2, 3, 0})));
    EXPECT_TRUE(liesOnOneLine(fixture.loop({1, 3, 0, 2, 1})));
    EXPECT_TRUE(liesOnOneLine(fixture.loop({4, 7, 5, 4})));
    EXPECT_FALSE(liesOnOneLine(fixture.loop({4, 5, 6, 4})));
    EXPECT_FALSE(liesOnOneLine(fixture.loop({0, 1, 2, 6, 0})));
    EXPECT_TRUE(liesOnOneLine(fixture.loop({4, 5})));
}

// ---- ringContainsVertex ----------------------------------------------------------

TEST(TopoRingContainsVertex, CrossingNumberWithVerticesOfTheRingInside)
{
    // 8 sits on corner 2 of the square under another id.
    RepairFixtureT fixture({{0, 0}, {2, 0}, {2, 2}, {0, 2}, {1, 1}, {3, 1}, {-1, 1}, {1, 2}, {2, 2}});
    TopoRepairContextT& ctx = fixture.context();
    ArrayT<int> const square = ringOf({0, 1, 2, 3, 0});
    ArrayT<int> const others = ringOf({4, 5, 6, 7, 2, 8, 4});
    EXPECT_TRUE(ringContainsVertex(ctx, square, others, 0));  // (1, 1) inside
    EXPECT_FALSE(ringContainsVertex(ctx, square, others, 1)); // (3, 1) right of it
    EXPECT_FALSE(ringContainsVertex(ctx, square, others, 2)); // (-1, 1) left of it
    EXPECT_FALSE(ringContainsVertex(ctx, square, others, 3)); // (1, 2) on the top edge: half-open test
    // The top right corner is outside for the crossing test (nothing lies
    // strictly above it) but inside as a vertex of the ring.
    EXPECT_TRUE(ringContainsVertex(ctx, square, others, 4));
    EXPECT_FALSE(ringContainsVertex(ctx, square, others, 5));
    EXPECT_THROW(ringContainsVertex(ctx, square, others, 7), std::out_of_range);
}

// ---- edge conflicts -------------------------------------------------------------

struct ConflictCase
{
    char const* m_Name;
    std::vector<int> m_Edge; // a, b
    bool m_WithRing, m_AtFirst, m_AtSecond;
};

void PrintTo(ConflictCase const& c, std::ostream* os)
{
    *os << c.m_Name;
}

class TopoEdgeConflicts : public ::testing::TestWithParam<ConflictCase>
{
};

// The ring is the square 0 (0, 0), 1 (2, 0), 2 (2, 2), 3 (0, 2).
PointsT const kConflictPoints = {{0, 0}, {2, 0}, {2, 2}, {0, 2}, {3, -1}, {1, -1}, {1, 1}, {3, 1}, {2, 1}, {1, 0}};

TEST_P(TopoEdgeConflicts, SpikeAtASharedVertexElseIntersection)
{
    ConflictCase const& c = GetParam();
    RepairFixtureT fixture(kConflictPoints);
    TopoRepairContextT& ctx = fixture.context();
    ArrayT<int> const square = ringOf({0, 1, 2, 3, 0});
    ArrayT<int> const edge = ringOf(c.m_Edge);
    EXPECT_EQ(edgeConflictsWithRing(ctx, edge, 0, square), c.m_WithRing);
    EXPECT_EQ(edgeConflictsAtFirst(ctx, edge, 0, square), c.m_AtFirst);
    EXPECT_EQ(edgeConflictsAtSecond(ctx, edge, 0, square), c.m_AtSecond);
}

INSTANTIATE_TEST_SUITE_P(
    Edges, TopoEdgeConflicts,
    ::testing::Values(
        // (2, 0) -> (3, -1): leaves the shared corner outwards; no spike.
        ConflictCase{"LeavesASharedCornerOutwards", {1, 4}, false, false, true},
        // (3, -1) -> (2, 0): the same edge reversed; at-first sees only a touch.
        ConflictCase{"ArrivesAtASharedCornerFromOutside", {4, 1}, false, true, false},
        // (2, 0) -> (1, 0): runs back along edge (0, 1) from its end: a spike.
        ConflictCase{"RunsBackAlongARingEdge", {1, 9}, true, true, true},
        ConflictCase{"EqualsARingEdge", {0, 1}, true, true, true},
        ConflictCase{"EqualsARingEdgeReversed", {1, 0}, true, true, true},
        // (1, -1) -> (1, 1): crosses edge (0, 1) away from any vertex.
        ConflictCase{"CrossesAnEdge", {5, 6}, true, true, true},
        // (3, -1) -> (3, 1): misses the square.
        ConflictCase{"MissesTheRing", {4, 7}, false, false, false},
        // (3, 1) -> (2, 1): ends on edge (1, 2) without sharing an id.
        ConflictCase{"TouchesAnEdgeWithoutSharingAVertex", {7, 8}, true, true, true}));

TEST(TopoSegmentsIntersect, TouchingEndsCountWithoutSharedIds)
{
    RepairFixtureT fixture({{0, 0}, {1, 0}, {1, 0}, {1, 1}, {0, 1}, {1, 2}});
    TopoRepairContextT& ctx = fixture.context();
    ArrayT<int> const first = ringOf({0, 1, 0});
    ArrayT<int> const second = ringOf({2, 3, 4, 5, 2});
    EXPECT_TRUE(segmentsIntersect(ctx, first, 0, second, 0));  // touch at (1, 0)
    EXPECT_FALSE(segmentsIntersect(ctx, first, 0, second, 1)); // (1, 1)-(0, 1) misses
    EXPECT_THROW(segmentsIntersect(ctx, first, 2, second, 0), std::out_of_range);
    EXPECT_THROW(edgeConflictsWithRing(ctx, first, 2, second), std::out_of_range);
}
