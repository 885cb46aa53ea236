/*
 * Checks how closed loops of vertex ids become clockwise polygons, and what replaces loops too
 * thin to have an area. A fixture turns a point list into a repair context, loops name its
 * vertices by index, and the results collect in a polygon array that the helpers below copy out
 * and check. Splitting hands back flat pieces in a separate list, which a second step turns into
 * thin rectangles or tiny squares. That step looks at the polygons already in the output, so the
 * order of calls decides what gets added.
 */
#include "island/topology/topo_loop_polygons.hpp"

#include "foundation/errors.hpp"
#include "foundation/geometry_bg.hpp"
#include "foundation/polygon_array.hpp"
#include "island/topology/topo_loop_predicates.hpp"
#include "island/topology/topo_repair_context.hpp"
#include "island/topology/topo_repair_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

using namespace tgrx_core;
using namespace topo_repair_fixture;

namespace
{

using PointsT = std::vector<std::pair<float, float>>;

// Copies the vector while the handle from polygons() is still alive, so a caller can keep the
// result and go on changing the output.
std::vector<PolygonT> polygonsOf(PolygonArrayT const& output)
{
    auto locked = output.polygons();
    return *locked;
}

// Every polygon is one valid clockwise ring without holes.
void expectValidRings(PolygonArrayT const& output)
{
    for (PolygonT const& polygon : polygonsOf(output))
    {
        EXPECT_TRUE(polygon.m_Inners.empty());
        EXPECT_TRUE(boost::geometry::is_valid(polygon.m_Outer));
        // Clockwise rings have positive area here, so a ring wound the other way fails even if its
        // shape is right.
        EXPECT_GT(ringArea(polygon.m_Outer), 0.0);
    }
}

// Runs clockwise from the lower left corner and repeats it at the end. Tests compare the ring with
// EXPECT_EQ, so the start corner and direction matter as much as the shape.
RingT squareAround(double x, double y, double h)
{
    return {{x - h, y - h}, {x - h, y + h}, {x + h, y + h}, {x + h, y - h}, {x - h, y - h}};
}

// Takes the rings as they are, without closing or turning them: callers pass closed rings, the
// outer one clockwise and holes counterclockwise.
PolygonT polygonOf(RingT outer, std::vector<RingT> holes = {})
{
    PolygonT polygon;
    polygon.m_Outer = std::move(outer);
    polygon.m_Inners = std::move(holes);
    return polygon;
}

// Passes only if the call throws this very type with this exact message. Another exception type is
// not caught here and leaves the helper.
void expectInvalidIslands(auto&& call)
{
    try
    {
        call();
        ADD_FAILURE() << "no InvalidIslandsErrorT";
    }
    catch (InvalidIslandsErrorT const& error)
    {
        EXPECT_EQ(std::string(error.what()), "Invalid islands");
    }
}

PointsT const kUnitSquare = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};

} // namespace

TEST(TopoBuildPolygons, ValidLoopOfEitherWindingIsAddedWithoutSplitting)
{
    for (std::vector<int> const& ids : {std::vector<int>{0, 1, 2, 3, 0}, std::vector<int>{0, 3, 2, 1, 0}})
    {
        RepairFixtureT fixture(kUnitSquare);
        std::vector<TopoLoopT> loops;
        loops.push_back(fixture.loop(ids));
        PolygonArrayT output;
        std::vector<TopoLoopT> degenerate;
        buildPolygons(fixture.context(), loops, output, degenerate);
        ASSERT_EQ(polygonsOf(output).size(), 1u);
        EXPECT_DOUBLE_EQ(ringArea(polygonsOf(output)[0].m_Outer), 1.0);
        // No added vertices means that no crossing point was made, so the loop went through whole.
        EXPECT_TRUE(fixture.context().m_NewVertices.empty());
        EXPECT_TRUE(degenerate.empty());
        expectValidRings(output);
    }
}

// The diagonals cross at (0.5, 0.5), leaving a left and a right triangle of area 0.25 each. They
// wind in opposite directions in the loop, so its signed area is 0; the sum of 0.5 needs both
// turned clockwise.
TEST(TopoBuildPolygons, FigureEightBecomesTwoPolygons)
{
    RepairFixtureT fixture({{0, 0}, {1, 1}, {1, 0}, {0, 1}});
    std::vector<TopoLoopT> loops;
    loops.push_back(fixture.loop({0, 1, 2, 3, 0}));
    PolygonArrayT output;
    std::vector<TopoLoopT> degenerate;
    buildPolygons(fixture.context(), loops, output, degenerate);
    EXPECT_EQ(polygonsOf(output).size(), 2u);
    EXPECT_NEAR(output.area(), 0.5, 1e-12);
    expectValidRings(output);
}

TEST(TopoBuildPolygons, LongSelfCrossingLoopSplitsIntoValidPieces)
{
    // A zigzag between y = -1 and y = 1, closed by a bar along y = 0 that
    // crosses every zigzag edge: 14 edges, so the tree pass cuts it.
    PointsT points;
    for (int k = 0; k < 12; ++k)
        points.emplace_back(float(k), k % 2 == 0 ? -1.0f : 1.0f);
    points.emplace_back(12.0f, 0.0f);
    points.emplace_back(-1.0f, 0.0f);
    RepairFixtureT fixture(points);
    std::vector<TopoLoopT> loops;
    loops.push_back(fixture.loop(closedIds(14)));
    PolygonArrayT output;
    std::vector<TopoLoopT> degenerate;
    buildPolygons(fixture.context(), loops, output, degenerate);
    // Triangles above and below the bar: 0.75 at each end, 0.5 for each of
    // the ten apexes between.
    EXPECT_EQ(polygonsOf(output).size(), 12u);
    // The bar crosses the eleven zigzag edges at x = 0.5, 1.5, ..., 10.5, which gives twelve
    // pieces. The end ones have a base of 1.5 and height 1, so the sum is 2 * 0.75 + 10 * 0.5 =
    // 6.5.
    EXPECT_NEAR(output.area(), 6.5, 1e-9);
    expectValidRings(output);
}

TEST(TopoBuildPolygons, HairOutOfASquareBecomesSquareRectangleAndTinySquare)
{
    // (0, 0), (1, 0), (1, 1), (2, 2), (1, 1), (0, 1): a unit square with a
    // hair out to (2, 2) and back; cut twice at (1, 1).
    RepairFixtureT fixture({{0, 0}, {1, 0}, {1, 1}, {2, 2}, {0, 1}});
    std::vector<TopoLoopT> loops;
    loops.push_back(fixture.loop({0, 1, 2, 3, 2, 4, 0}));
    PolygonArrayT output;
    std::vector<TopoLoopT> degenerate;
    buildPolygons(fixture.context(), loops, output, degenerate);
    ASSERT_EQ(polygonsOf(output).size(), 1u);
    EXPECT_DOUBLE_EQ(ringArea(polygonsOf(output)[0].m_Outer), 1.0);
    // The flat pieces are only listed at this point; the output holds nothing but the square until
    // the next call.
    ASSERT_EQ(degenerate.size(), 2u);

    addDegenerateLoops(fixture.context(), output, degenerate);
    std::vector<PolygonT> const polygons = polygonsOf(output);
    ASSERT_EQ(polygons.size(), 3u);
    // The hair is sqrt(2) long and its rectangle 1e-4 wide. The point (1, 1) is a corner of the
    // unit square and the middle of this rectangle's end side, so it is strictly inside neither
    // and still gets its own square of 1e-4 by 1e-4.
    EXPECT_NEAR(ringArea(polygons[1].m_Outer), std::sqrt(2.0) * 1e-4, 1e-12); // along the hair
    EXPECT_NEAR(ringArea(polygons[2].m_Outer), 1e-8, 1e-16);                  // around (1, 1)
    EXPECT_EQ(polygons[2].m_Outer, squareAround(1.0, 1.0, 5e-5));
    expectValidRings(output);
}

TEST(TopoBuildPolygons, UnsplittablePieceMakesTheIslandInvalid)
{
    RepairFixtureT fixture(kUnitSquare);
    std::vector<TopoLoopT> loops;
    loops.push_back(fixture.loop({0, 1, 0})); // two distinct vertices
    PolygonArrayT output;
    std::vector<TopoLoopT> degenerate;
    expectInvalidIslands([&] { buildPolygons(fixture.context(), loops, output, degenerate); });
    EXPECT_TRUE(output.isEmpty());
}

TEST(TopoBuildPolygons, NonFiniteVertexMakesTheIslandInvalid)
{
    // Long enough for the tree pass, whose boxes refuse NaN.
    PointsT points;
    for (int k = 0; k < 12; ++k)
        points.emplace_back(float(k), k % 2 == 0 ? -1.0f : 1.0f);
    // Stands where the zigzag of the long loop test has (12, 0), so both the last slanted edge and
    // the bar have a NaN end.
    points.emplace_back(std::numeric_limits<float>::quiet_NaN(), 0.0f);
    points.emplace_back(-1.0f, 0.0f);
    RepairFixtureT fixture(points);
    std::vector<TopoLoopT> loops;
    loops.push_back(fixture.loop(closedIds(14)));
    PolygonArrayT output;
    std::vector<TopoLoopT> degenerate;
    expectInvalidIslands([&] { buildPolygons(fixture.context(), loops, output, degenerate); });
}

TEST(TopoBuildPolygonsStrict, InvalidLoopThrowsAndAbandonsTheRest)
{
    RepairFixtureT fixture({{0, 0}, {1, 0}, {1, 1}, {0, 1}, {2, 0}, {2, 1}});
    std::vector<TopoLoopT> loops;
    loops.push_back(fixture.loop({0, 1, 2, 3, 0}));
    loops.push_back(fixture.loop({0, 2, 1, 3, 0})); // bow-tie, not split here
    // Valid by itself, so it would raise the count to 2 if work went on after the bow-tie.
    loops.push_back(fixture.loop({1, 4, 5, 2, 1}));
    PolygonArrayT output;
    expectInvalidIslands([&] { buildPolygonsStrict(fixture.context(), loops, output); });
    // The square added before the throw stays: there is no rollback, and a caller that catches the
    // error holds a partly filled output.
    EXPECT_EQ(polygonsOf(output).size(), 1u);
}

TEST(TopoAddDegenerateLoop, SliverTriangleBecomesARectangleAlongItsLongestSide)
{
    RepairFixtureT fixture({{0, 0}, {1, 0}, {0.5f, 0}});
    TopoLoopT const sliver = fixture.loop({0, 1, 2, 0});
    PolygonArrayT output;
    addDegenerateLoop(fixture.context(), output, sliver);
    ASSERT_EQ(polygonsOf(output).size(), 1u);
    // The longest side runs from (0, 0) to (1, 0). The rectangle reaches 5e-5 to each side of it
    // but not beyond its ends.
    EXPECT_EQ(polygonsOf(output)[0].m_Outer, (RingT{{0, 5e-5}, {1, 5e-5}, {1, -5e-5}, {0, -5e-5}, {0, 5e-5}}));

    // A segment on a polygon's boundary does not lie within it.
    PolygonArrayT bordered;
    bordered.addPolygon(polygonOf({{0, 0}, {0, 1}, {1, 1}, {1, 0}, {0, 0}}));
    addDegenerateLoop(fixture.context(), bordered, sliver);
    EXPECT_EQ(polygonsOf(bordered).size(), 2u);

    // Inside a polygon nothing is added.
    PolygonArrayT covered;
    covered.addPolygon(polygonOf({{-1, -1}, {-1, 1}, {2, 1}, {2, -1}, {-1, -1}}));
    addDegenerateLoop(fixture.context(), covered, sliver);
    EXPECT_EQ(polygonsOf(covered).size(), 1u);
}

TEST(TopoAddDegenerateLoop, TinyTriangleBecomesASquareAtItsFarthestPair)
{
    // The farthest pair is (b, c): the square goes around b.
    PointsT const points = {{0.5f, 0.5f}, {0.500002f, 0.5f}, {0.499999f, 0.500001f}};
    RepairFixtureT fixture(points);
    TopoLoopT const tiny = fixture.loop({0, 1, 2, 0});
    // Read back from the float, because 0.500002f widened to double is not 0.500002 and the ring
    // is compared exactly.
    double const bx = points[1].first, by = points[1].second;
    PolygonArrayT output;
    addDegenerateLoop(fixture.context(), output, tiny);
    ASSERT_EQ(polygonsOf(output).size(), 1u);
    // The sides measure about 2e-6 (a, b), 1.4e-6 (a, c) and 3.2e-6 (b, c), all far shorter than
    // the square's side of 1e-4.
    EXPECT_EQ(polygonsOf(output)[0].m_Outer, squareAround(bx, by, 5e-5));

    // Not when b lies strictly inside a polygon already there.
    addDegenerateLoop(fixture.context(), output, tiny);
    EXPECT_EQ(polygonsOf(output).size(), 1u);

    // A loop without nodes has no farthest pair and is refused instead of being skipped.
    EXPECT_THROW(addDegenerateLoop(fixture.context(), output, TopoLoopT(fixture.context())), std::invalid_argument);
}

// A face of many corners on one turned line (float rounding puts them
// slightly off it), in no order, each end corner twice: the rectangle runs
// along the first pair of the loop that lies farthest apart, the same as for
// a loop of that pair alone.
TEST(TopoAddDegenerateLoop, ManyNodesOnOneLineGiveTheRectangleOfTheirFarthestPair)
{
    std::mt19937 random(54);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    PointsT points;
    auto onLine = [](double t)
    {
        return std::pair{static_cast<float>(0.1 + t * std::cos(0.3)),
                         static_cast<float>(0.2 + t * std::sin(0.3))};
    };
    // These corners keep t between 0.05 and 0.95, so none is more than 0.95 from an end, while the
    // two ends are 1 apart. The farthest pair therefore consists of end corners.
    for (int k = 0; k < 300; ++k)
        points.push_back(onLine(0.05 + 0.9 * unit(random)));
    // The ends come twice under separate ids, 300 and 302 at t = 0, 301 and 303 at t = 1, so four
    // pairs tie for the longest distance.
    points.push_back(onLine(0.0));
    points.push_back(onLine(1.0));
    points.push_back(onLine(0.0));
    points.push_back(onLine(1.0));
    std::vector<int> ids(points.size());
    std::iota(ids.begin(), ids.end(), 0);
    std::shuffle(ids.begin(), ids.end(), random);
    RepairFixtureT fixture(points);

    // The pair a scan of every pair finds first.
    int p = ids[0];
    int q = ids[0];
    double longest = -1.0;
    for (std::size_t a = 0; a < ids.size(); ++a)
        for (std::size_t b = a + 1; b < ids.size(); ++b)
        {
            PointT const pa = fixture.context().vertexPoint(ids[a]);
            PointT const pb = fixture.context().vertexPoint(ids[b]);
            double const d =
                std::sqrt((pb.m_X - pa.m_X) * (pb.m_X - pa.m_X) + (pb.m_Y - pa.m_Y) * (pb.m_Y - pa.m_Y));
            // Strictly greater, so the first of the tied pairs in loop order wins. Accepting equal
            // distances could swap which end comes first and with it the start corner of the
            // rectangle.
            if (d > longest)
            {
                longest = d;
                p = ids[a];
                q = ids[b];
            }
        }

    std::vector<int> ring = ids;
    ring.push_back(ids.front());
    TopoLoopT const line = fixture.loop(ring);
    // Guards the premise: the shuffled, rounded corners must still count as lying on one line, or
    // the comparison below would test something else.
    ASSERT_TRUE(liesOnOneLine(line));
    PolygonArrayT output;
    addDegenerateLoop(fixture.context(), output, line);
    PolygonArrayT expected;
    addDegenerateLoop(fixture.context(), expected, fixture.loop({p, q, p}));
    ASSERT_EQ(polygonsOf(output).size(), 1u);
    EXPECT_EQ(polygonsOf(output)[0].m_Outer, polygonsOf(expected)[0].m_Outer);
}

TEST(TopoAddTinySquare, OnlyStrictlyInsideAPolygonCovers)
{
    RepairFixtureT fixture(kUnitSquare);
    TopoRepairContextT& ctx = fixture.context();
    // A square (0, 0)-(4, 4) with a hole (1, 1)-(2, 2).
    PolygonArrayT output;
    output.addPolygon(polygonOf({{0, 0}, {0, 4}, {4, 4}, {4, 0}, {0, 0}}, {{{1, 1}, {2, 1}, {2, 2}, {1, 2}, {1, 1}}}));
    struct CentreCase
    {
        char const* m_Name;
        double m_X, m_Y;
        bool m_Added;
    };
    // The cases share one output and their order matters: the last needs the square that "Outside"
    // leaves around (5, 5), whose half side of 5e-5 takes in a centre 1e-5 away.
    for (CentreCase const& c : {CentreCase{"StrictlyInside", 3.0, 3.0, false},
                                CentreCase{"OnTheOutline", 0.0, 2.0, true},
                                CentreCase{"OnACorner", 4.0, 4.0, true},
                                CentreCase{"InsideTheHole", 1.5, 1.5, true},
                                CentreCase{"OnTheHoleBoundary", 2.0, 1.5, true},
                                CentreCase{"Outside", 5.0, 5.0, true},
                                // Strictly inside the square just added outside.
                                CentreCase{"InsideAnEarlierSquare", 5.00001, 5.0, false}})
    {
        // Counted anew for each case because the output grows from 1 polygon to 6 over the loop.
        std::size_t const before = polygonsOf(output).size();
        addTinySquare(ctx, output, c.m_X, c.m_Y);
        std::vector<PolygonT> const polygons = polygonsOf(output);
        ASSERT_EQ(polygons.size(), before + (c.m_Added ? 1 : 0)) << c.m_Name;
        if (c.m_Added)
        {
            EXPECT_EQ(polygons.back().m_Outer, squareAround(c.m_X, c.m_Y, 5e-5)) << c.m_Name;
        }
    }
}
