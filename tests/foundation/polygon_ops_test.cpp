// Union, measures, hull, intersection and containment tests, simplification
// and offset of polygon arrays.

#include "foundation/errors.hpp"
#include "foundation/polygon_array.hpp"
#include "foundation/polygon_offset.hpp"
#include "foundation/polygon_ops.hpp"
#include "foundation/tree_union.hpp"

#include "polygon_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>

namespace tgrx_core
{
namespace
{

// n unit squares in a row, gap apart (gap 0: each touches the next).
std::vector<PolygonT> squaresInRow(int n, double gap, double x = 0.0)
{
    std::vector<PolygonT> squares;
    // The start is advanced by side plus gap: a gap of 0.5 gives 0, 1.5, 3. With gap 0 the starts
    // are whole numbers, which a double holds exactly, so x + 1 of one square equals x of the next
    // and the two share an edge without rounding.
    for (int i = 0; i < n; ++i, x += 1.0 + gap)
        squares.push_back(square(x, 0, x + 1, 1));
    return squares;
}

// ---- union and merge ------------------------------------------------------------------

TEST(UnionPolygons, EmptyAccumulatorAndEmptyOperand)
{
    std::vector<PolygonT> out;
    unionPolygons({}, square(0, 0, 1, 1), out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_DOUBLE_EQ(polygonArea(out[0]), 1.0);

    out.clear();
    // The outer ring is empty but a hole is present, so the polygon is not empty as a whole. The
    // case shows that the missing outer ring alone decides that it is skipped.
    PolygonT const onlyHole{{}, {reversed(box(0, 0, 1, 1))}};
    unionPolygons({square(3, 3, 4, 4)}, onlyHole, out);
    ASSERT_EQ(out.size(), 1u) << "a polygon without outer ring is ignored";
    EXPECT_EQ(out[0], square(3, 3, 4, 4));
}

TEST(UnionPolygons, ZeroAreaPolygonFailsAfterAllRetries)
{
    // Collinear corners: every translated union stays empty.
    PolygonT const flat{{{0, 0}, {0, 1}, {0, 2}, {0, 0}}, {}};
    std::vector<PolygonT> out;
    try
    {
        // A try block instead of EXPECT_THROW, because the message is checked too. Reaching the
        // line after this call means that nothing was thrown.
        unionPolygons({}, flat, out);
        ADD_FAILURE() << "expected a failure";
    }
    catch (std::runtime_error const& e)
    {
        EXPECT_STREQ(e.what(), "unionPolygons failed");
    }
}

TEST(UnionPolygons, RetryOffsetsInTableOrder)
{
    // These are 1e-9, 2e-9, 1e-8 and 2e-8 rounded to float and widened back to double. The
    // comparisons below are exact, so the plain decimal values would not match.
    double const applied[] = {9.999999717180685e-10, 1.999999943436137e-09, 9.99999993922529e-09,
                              1.999999987845058e-08};
    for (std::size_t i = 0; i < kUnionRetryOffsets.size(); ++i)
    {
        // Four entries in a row share a magnitude, and i % 4 picks the signs in the order (+,+),
        // (-,+), (-,-), (+,-). Entry 6, for example, has magnitude applied[1] and signs (-,-).
        // Four magnitudes cover a table of at most 16 entries; a longer one needs more values
        // here.
        double const m = applied[i / 4];
        double const sx[] = {1, -1, -1, 1};
        double const sy[] = {1, 1, -1, -1};
        EXPECT_EQ(double(float(kUnionRetryOffsets[i].m_Dx)), sx[i % 4] * m) << i;
        EXPECT_EQ(double(float(kUnionRetryOffsets[i].m_Dy)), sy[i % 4] * m) << i;
    }
}

TEST(MergeAll, SequentialDropsPolygonWithoutOuterRing)
{
    std::vector<PolygonT> polygons{square(0, 0, 1, 1), PolygonT{{}, {reversed(box(5, 5, 6, 6))}},
                                   square(0.5, 0, 1.5, 1)};
    mergeAll(polygons);
    ASSERT_EQ(polygons.size(), 1u);
    // The two unit squares overlap by 0.5 x 1, so the union has 1 + 1 - 0.5 = 1.5. The polygon
    // consisting of a hole neither survives nor takes anything away.
    EXPECT_DOUBLE_EQ(polygonArea(polygons[0]), 1.5);
}

TEST(MergeAll, ManyApartPolygonsAreKeptExactlyInOrder)
{
    // At 0.5 apart no two squares touch. The comparison below covers order, ring starts and
    // coordinates, so an untouched polygon has to come out exactly as it went in.
    std::vector<PolygonT> const squares = squaresInRow(120, 0.5);
    std::vector<PolygonT> merged = squares;
    mergeAll(merged);
    EXPECT_EQ(merged, squares);
}

TEST(MergeAll, ManyPolygonsUniteOnlyTouchingGroups)
{
    // An isolated square first, a touching chain of 110, an isolated square last.
    std::vector<PolygonT> polygons{square(-10, 0, -9, 1)};
    std::vector<PolygonT> const chain = squaresInRow(110, 0.0);
    // The chain fills indices 1 to 110 and covers u from 0 to 110, far from the squares at -10 and
    // 200. After the merge it has to stand at index 1, between the two that were left alone.
    polygons.insert(polygons.end(), chain.begin(), chain.end());
    polygons.push_back(square(200, 0, 201, 1));
    mergeAll(polygons);
    ASSERT_EQ(polygons.size(), 3u);
    EXPECT_EQ(polygons[0], square(-10, 0, -9, 1));
    EXPECT_NEAR(polygonArea(polygons[1]), 110.0, 1e-9) << "the chain, at the survivor's position";
    EXPECT_TRUE(polygons[1].m_Inners.empty());
    EXPECT_EQ(polygons[2], square(200, 0, 201, 1));
}

// A group of touching squares in scattered order, around holes, with an
// isolated square among them: the group becomes one polygon with its holes,
// at the position of its first square.
TEST(MergeAll, AGroupAroundHolesUnitesWithItsHoles)
{
    std::vector<PolygonT> polygons;
    for (int j = 0; j < 12; ++j)
    {
        for (int i = 0; i < 12; ++i)
        {
            // The holes leave out 3 x 4 = 12 and 3 x 3 = 9 cells of the 144, so 123 squares
            // remain. Both lie inside the grid with at least two cells around them, so they become
            // inner rings and not notches in the outline.
            bool const hole = (i >= 2 && i < 5 && j >= 2 && j < 6) || (i >= 7 && i < 10 && j >= 7 && j < 10);
            if (!hole)
                polygons.push_back(square(i, j, i + 1, j + 1));
        }
    }
    // The seed is fixed, but the order std::shuffle makes of it may differ between standard
    // libraries. The checks below hold for whatever order results.
    std::shuffle(polygons.begin(), polygons.end(), std::mt19937(5));
    // Inserted after the shuffle and at index 3, so a square of the group is sure to be first. The
    // group therefore ends at index 0 and the isolated square at index 1.
    polygons.insert(polygons.begin() + 3, square(20, 0, 21, 1));
    mergeAll(polygons);
    ASSERT_EQ(polygons.size(), 2u);
    EXPECT_NEAR(polygonArea(polygons[0]), 144.0 - 12.0 - 9.0, 1e-9);
    EXPECT_EQ(polygons[0].m_Inners.size(), 2u);
    EXPECT_EQ(polygons[1], square(20, 0, 21, 1));
}

TEST(MergeAll, FailedGroupUnionLeavesPolygonsIntact)
{
    std::vector<PolygonT> polygons = squaresInRow(100, 0.5);
    // Two polygons without area that share the stretch from (-5, 1) to (-5, 2), so they form a
    // group of their own, away from the squares. Uniting that group is what fails.
    polygons.push_back(PolygonT{{{-5, 0}, {-5, 1}, {-5, 2}, {-5, 0}}, {}});
    polygons.push_back(PolygonT{{{-5, 1}, {-5, 2}, {-5, 3}, {-5, 1}}, {}});
    // The copy is taken before the call because mergeAll works in place. When it throws, the
    // caller must still find its full input, including groups that could have been united.
    std::vector<PolygonT> const before = polygons;
    EXPECT_THROW(mergeAll(polygons), std::runtime_error);
    EXPECT_EQ(polygons, before);
}

// The robust union: the region of the non-zero fill, valid by Boost.Geometry,
// for inputs whose Boost.Geometry union is refused or invalid.
TEST(UnionPolygonsRobust, GivesTheRegionAsValidPolygons)
{
    struct CaseT
    {
        char const* m_Name;
        std::vector<PolygonT> m_Polygons;
        double m_Area;
        std::size_t m_Count;
    };
    // A 3 x 3 square with a 1 x 1 hole has area 8. Filling the hole gives 9 in one polygon; an
    // island of 0.5 x 0.5 inside it gives 8.25 in two.
    PolygonT framed = square(0, 0, 3, 3);
    framed.m_Inners.push_back(reversed(box(1, 1, 2, 2)));
    // A hole touching its outer ring at two corners: a disconnected interior.
    PolygonT split = square(0, 0, 2, 2);
    // The diamond reaches the middle of all four sides of the 2 x 2 square. What is left are four
    // corner triangles of 0.5 each, hence area 2 in 4 polygons.
    split.m_Inners.push_back(RingT{{0, 1}, {1, 2}, {2, 1}, {1, 0}, {0, 1}});
    // In the last case the notch (1, 4), (2, 0), (3, 4) takes 4 from the 4 x 4 square and its tip
    // lies on the bottom edge. The remaining 12 hang together at a single point, so they must come
    // out as two polygons.
    CaseT const cases[] = {
        {"overlapping squares", {square(0, 0, 1, 1), square(0.5, 0.5, 1.5, 1.5)}, 1.75, 1},
        {"apart squares", {square(0, 0, 1, 1), square(2, 0, 3, 1)}, 2.0, 2},
        {"a square filling another's hole", {framed, square(1, 1, 2, 2)}, 9.0, 1},
        {"a hole with an island inside", {framed, square(1.25, 1.25, 1.75, 1.75)}, 8.25, 2},
        {"hole touching the outer ring twice", {split}, 2.0, 4},
        {"zero-area polygon", {PolygonT{{{0, 0}, {0, 1}, {0, 2}, {0, 0}}, {}}, square(3, 3, 4, 4)}, 1.0, 1},
        {"a corner touching its own edge",
         {PolygonT{{{0, 0}, {4, 0}, {4, 4}, {3, 4}, {2, 0}, {1, 4}, {0, 4}, {0, 0}}, {}}},
         12.0,
         2},
    };
    for (CaseT const& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        std::vector<PolygonT> const united = unionPolygonsRobust(c.m_Polygons);
        EXPECT_TRUE(isValidMultiPolygon(united));
        EXPECT_EQ(united.size(), c.m_Count);
        double area = 0.0;
        for (PolygonT const& p : united)
            area += polygonArea(p);
        EXPECT_NEAR(area, c.m_Area, 1e-6);
    }
}

TEST(UnionPolygonsRobust, GrowthWidensTheRegion)
{
    // A power of two, about 9.5e-7, which a double holds exactly.
    double const growth = 0x1p-20;
    std::vector<PolygonT> const grown = unionPolygonsRobust({square(0, 0, 1, 1), square(1, 0, 2, 1)}, growth);
    ASSERT_EQ(grown.size(), 1u);
    EXPECT_TRUE(isValidMultiPolygon(grown));
    // The 2 x 1 rectangle grows on all four sides, so both lengths gain twice the growth. That
    // adds about 6 * growth = 5.7e-6 to the area, far more than the tolerance, so a growth that
    // was ignored would show.
    EXPECT_NEAR(polygonArea(grown[0]), (2 + 2 * growth) * (1 + 2 * growth), 1e-12);
    // A coordinate of 1e12 is refused as bad input, not rounded or cut off.
    EXPECT_THROW(unionPolygonsRobust({square(0, 0, 1e12, 1)}), InputErrorT);
}

namespace
{

// A thin quad round each edge of a zigzag of n edges along u, every edge
// spanning the height: faces without width along a seam, as an outline's
// repair leaves them.
std::vector<PolygonT> zigzagAlongU(int n, double height)
{
    std::vector<PolygonT> pieces;
    double const step = 1.0 / n;
    // Half the horizontal width of a quad. For n = 200 the step is 0.005 and half is 0.000625, so
    // a quad is 0.00125 wide, a quarter of a step.
    double const half = step / 8;
    for (int k = 0; k < n; ++k)
    {
        double const x0 = k * step;
        // Even edges run from 0 up to height, odd ones back down. Each edge ends where the next
        // one starts, so neighbouring quads overlap at the bend and the whole zigzag is connected.
        double const y0 = (k % 2) * height;
        double const x1 = x0 + step;
        double const y1 = height - y0;
        pieces.push_back(PolygonT{{{x0 - half, y0}, {x0 + half, y0}, {x1 + half, y1}, {x1 - half, y1}, {x0 - half, y0}}, {}});
        // The corners are listed in one fixed order, which runs counter-clockwise where the edge
        // goes up and clockwise where it goes down. Outer rings here are clockwise, so the rising
        // quads have to be turned round.
        correctPolygon(pieces.back());
    }
    return pieces;
}

// Mirrored in u = v, winding as before.
std::vector<PolygonT> mirrored(std::vector<PolygonT> polygons)
{
    for (PolygonT& polygon : polygons)
    {
        for (PointT& p : polygon.m_Outer)
            std::swap(p.m_X, p.m_Y);
        for (RingT& hole : polygon.m_Inners)
            for (PointT& p : hole)
                std::swap(p.m_X, p.m_Y);
        // Swapping the coordinates is a reflection and reverses the direction of the rings, so the
        // winding has to be restored before the polygons can go into a union or be compared.
        correctPolygon(polygon);
    }
    return polygons;
}

std::vector<PointT> sortedPoints(std::vector<PolygonT> const& polygons)
{
    // Each ring's points once: where a ring starts, and so which point it
    // repeats to close, is no part of the region.
    std::vector<PointT> points;
    // The closing point is left out by stopping one short of the end, so a ring must hold at least
    // one point.
    auto const add = [&](RingT const& ring) { points.insert(points.end(), ring.begin(), ring.end() - 1); };
    for (PolygonT const& polygon : polygons)
    {
        add(polygon.m_Outer);
        for (RingT const& hole : polygon.m_Inners)
            add(hole);
    }
    // Sorting by u and then v gives one order for the same set of points, whatever the order of
    // polygons and rings. Which ring a point belonged to is lost, so callers check count and
    // validity separately.
    std::sort(points.begin(), points.end(),
              [](PointT const& a, PointT const& b) { return a.m_X != b.m_X ? a.m_X < b.m_X : a.m_Y < b.m_Y; });
    return points;
}

SweepCostT sweepCost(std::vector<PolygonT> const& polygons)
{
    SweepCostT cost;
    cost.addPolygons(polygons);
    return cost;
}

} // namespace

// The union runs in the mirror image only where a horizontal sweep meets
// far more edges than a vertical one.
TEST(SweepCost, MirrorsOnlyWhereAHorizontalSweepMeetsFarMoreEdges)
{
    struct CaseT
    {
        char const* m_Name;
        std::vector<PolygonT> m_Polygons;
        bool m_Mirror;
    };
    // The shapes come in mirrored pairs, so that only the direction differs. A horizontal line
    // through the row of 100 squares crosses 200 upright edges, while a vertical line inside one
    // square crosses 2. The single square and the empty input are ties, which must not mirror.
    CaseT const cases[] = {
        {"a zigzag along u", zigzagAlongU(200, 0.05), true},
        {"a zigzag along v", mirrored(zigzagAlongU(200, 0.05)), false},
        {"a square", {square(0, 0, 1, 1)}, false},
        {"a row of squares", squaresInRow(100, 0.0), true},
        {"a column of squares", mirrored(squaresInRow(100, 0.0)), false},
        {"nothing", {}, false},
    };
    for (CaseT const& c : cases)
        EXPECT_EQ(sweepCost(c.m_Polygons).mirrorCheaper(), c.m_Mirror) << c.m_Name;
}

// Run in the mirror image, the union is what the mirrored pieces give
// mirrored back, holes and growth included.
TEST(UnionPolygonsRobust, AZigzagAlongUUnitesAsItsMirrorImage)
{
    std::vector<PolygonT> pieces = zigzagAlongU(300, 0.05);
    PolygonT framed = square(2, 0, 2.03, 0.03);
    framed.m_Inners.push_back(reversed(box(2.01, 0.01, 2.02, 0.02)));
    // The frame starts at u = 2, while the zigzag ends just past 1, so the union has two polygons,
    // one of them with a hole to carry through the mirroring.
    pieces.push_back(framed);
    // These two checks make sure that the calls below take different ways, one through the mirror
    // image and one directly. Otherwise the comparison would set one way against itself.
    ASSERT_TRUE(sweepCost(pieces).mirrorCheaper());
    ASSERT_FALSE(sweepCost(mirrored(pieces)).mirrorCheaper());
    for (double const growth : {0.0, 0x1p-20})
    {
        SCOPED_TRACE(growth);
        std::vector<PolygonT> const united = unionPolygonsRobust(pieces, growth);
        std::vector<PolygonT> const fromMirror = mirrored(unionPolygonsRobust(mirrored(pieces), growth));
        EXPECT_TRUE(isValidMultiPolygon(united));
        ASSERT_EQ(united.size(), 2u);
        EXPECT_EQ(sortedPoints(united), sortedPoints(fromMirror));
        double area = 0.0;
        for (PolygonT const& p : united)
            area += polygonArea(p);
        // The frame alone has 0.0009 - 0.0001 = 0.0008, so the sum must be larger by whatever the
        // zigzag covers.
        EXPECT_GT(area, 0.03 * 0.03 - 0.01 * 0.01);
    }
}

// A cancel reaches the union between its steps.
TEST(UnionPolygonsRobust, ACancelEndsIt)
{
    // It answers true at the first ask. The union has to end with the exception and must not
    // return a partial result.
    std::function<bool()> const cancelled = [] { return true; };
    EXPECT_THROW(unionPolygonsRobust(zigzagAlongU(300, 0.05), 0.0, &cancelled), OpCancelledExceptionT);
}

TEST(MergeAll, ManyPolygonsWithGridOverlapsMatchSequentialArea)
{
    // A 10 x 11 grid of overlapping squares: one region with no holes.
    std::vector<PolygonT> polygons;
    // The pitch of 0.8 is less than the side of 1, so neighbours overlap by 0.2. The 110 squares
    // cover 9 * 0.8 + 1 = 8.2 by 10 * 0.8 + 1 = 9, which gives the expected area of 73.8.
    for (int i = 0; i < 10; ++i)
        for (int j = 0; j < 11; ++j)
            polygons.push_back(square(i * 0.8, j * 0.8, i * 0.8 + 1, j * 0.8 + 1));
    mergeAll(polygons);
    ASSERT_EQ(polygons.size(), 1u);
    EXPECT_NEAR(polygonArea(polygons[0]), (9 * 0.8 + 1) * (10 * 0.8 + 1), 1e-9);
}

// ---- measures -------------------------------------------------------------------------

TEST(PolygonArrayMeasures, AreaAndPerimeterOfTheUnion)
{
    struct Case
    {
        char const* name;
        std::vector<PolygonT> polygons;
        double area;
        double perimeter;
    };
    // The overlapping pair is measured as one 1.5 x 1 rectangle with perimeter 5, not as two
    // squares with 8. The border of a hole counts: 8 outside plus 4 inside makes 12.
    Case const cases[] = {
        {"empty", {}, 0.0, 0.0},
        {"unit square", {square(0, 0, 1, 1)}, 1.0, 4.0},
        {"two overlapping by half", {square(0, 0, 1, 1), square(0.5, 0, 1.5, 1)}, 1.5, 5.0},
        {"square with hole", {PolygonT{box(0, 0, 2, 2), {reversed(box(0.5, 0.5, 1.5, 1.5))}}}, 3.0, 12.0},
    };
    for (Case const& c : cases)
    {
        PolygonArrayT a = arrayOf(c.polygons);
        EXPECT_NEAR(a.area(), c.area, 1e-12) << c.name;
        EXPECT_NEAR(a.perimeter(), c.perimeter, 1e-12) << c.name;
    }
}

TEST(PolygonArrayMeasures, FailedMergeLeavesArrayAsItWas)
{
    PolygonT const flat{{{0, 0}, {0, 1}, {0, 2}, {0, 0}}, {}};
    // The two copies coincide, so area() has to unite them first, and a union without area fails.
    PolygonArrayT a = arrayOf({flat, flat});
    EXPECT_THROW(a.area(), std::runtime_error);
    EXPECT_FALSE(a.cachedValues().m_Merged);
    EXPECT_FALSE(a.isMerged());
    EXPECT_TRUE(a.mutex().try_lock()) << "lock released";
    // Gives back the lock that the successful try_lock took, so that the mutex is free when the
    // array is destroyed.
    a.mutex().unlock();
}

TEST(PolygonArrayMeasures, MergeInPlaceKeepsOtherCaches)
{
    PolygonArrayT a = arrayOf({square(0, 0, 1, 1), square(0.5, 0, 1.5, 1)});
    // Fills the cached box before the merge. Uniting polygons does not change their bounding box,
    // so the value stays right and may be kept.
    a.bbox();
    a.mergeInPlace();
    EXPECT_TRUE(a.isMerged());
    EXPECT_EQ(a.polygons().size(), 1u);
    EXPECT_TRUE(a.cachedValues().m_Bbox);
}

TEST(PolygonArrayMeasures, ConvexHullAndHullArea)
{
    struct Case
    {
        char const* name;
        std::vector<PolygonT> polygons;
        double hullArea;
    };
    // The hull of the L bridges the notch with the edge (1, 2)-(2, 1), which adds 0.5 to its area
    // of 3. For the two squares it closes the gap between them: 3 x 1.
    Case const cases[] = {
        {"no polygon", {}, 0.0},
        {"only empty rings", {PolygonT{}}, 0.0},
        {"L shape", {PolygonT{{{0, 0}, {0, 2}, {1, 2}, {1, 1}, {2, 1}, {2, 0}, {0, 0}}, {}}}, 3.5},
        {"two squares apart", {square(0, 0, 1, 1), square(2, 0, 3, 1)}, 3.0},
    };
    for (Case const& c : cases)
    {
        PolygonArrayT a = arrayOf(c.polygons);
        EXPECT_NEAR(a.hullArea(), c.hullArea, 1e-12) << c.name;
        // The hull is returned by reference and the method does not lock by itself, so the lock is
        // held until the end of the loop body, while the ring is being read.
        auto const l = a.lock();
        RingT const& hull = a.convexHullUnlocked();
        if (c.hullArea > 0)
        {
            EXPECT_EQ(hull.front(), hull.back()) << c.name;
            EXPECT_GT(ringArea(hull), 0.0) << c.name << ": clockwise";
        }
        else
        {
            EXPECT_TRUE(hull.empty()) << c.name;
        }
    }
}

TEST(PolygonArrayMeasures, PrincipalAngle)
{
    struct Case
    {
        char const* name;
        PolygonT polygon;
        double angle;
    };
    double const quarterPi = std::atan(1.0);
    // The box expects pi/2 rounded to float, about 4.4e-8 above the double value, which the
    // tolerance of 1e-15 can tell apart. The sign is opposite to the slope: a base rising to the
    // right gives a negative angle, the falling hypotenuse plus pi/4.
    Case const cases[] = {
        // The hull of an axis-aligned box starts with its vertical left edge.
        {"axis-aligned box", square(0, 0, 2, 1), 1.5707963705062866},
        {"base level within 1e-5", PolygonT{{{0, 0}, {1, 0.5}, {2, 0.000009}, {0, 0}}, {}}, 0.0},
        {"base just above 1e-5", PolygonT{{{0, 0}, {1, 0.5}, {2, 0.000011}, {0, 0}}, {}}, -std::atan(0.000011 / 2)},
        {"hypotenuse (1, 0)-(0, 1)", PolygonT{{{0, 1}, {0.6, 0.6}, {1, 0}, {0, 1}}, {}}, quarterPi},
        // Fault: an empty hull or a single point has no edge; the angle is 0.
        {"no point", PolygonT{}, 0.0},
        {"single point", PolygonT{{{2, 3}}, {}}, 0.0},
    };
    for (Case const& c : cases)
    {
        PolygonArrayT a = arrayOf({c.polygon});
        EXPECT_NEAR(a.principalAngle(), c.angle, 1e-15) << c.name;
    }
}

TEST(PolygonArrayMeasures, PrincipalAngleIsCachedUntilAnEdit)
{
    PolygonArrayT a = arrayOf({square(0, 0, 2, 1)});
    a.principalAngle();
    EXPECT_TRUE(a.cachedValues().m_PrincipalAngle);
    // The new square may change the hull, so the angle derived from it must be dropped and
    // computed again on the next call.
    a.addPolygon(square(5, 5, 6, 6));
    EXPECT_FALSE(a.cachedValues().m_PrincipalAngle);
}

// ---- tests between two arrays -----------------------------------------------------------

TEST(PolygonArrayRelations, Intersects)
{
    struct Case
    {
        char const* name;
        std::vector<PolygonT> a, b;
        bool expected;
    };
    PolygonT const withHole{box(0, 0, 10, 10), {reversed(box(2, 2, 8, 8))}};
    // Touching counts as intersecting. In the last case the first triangle lies where u + v <= 1
    // and the second where u + v >= 1.6, yet their boxes share the area from 0.6 to 1, so a test
    // of the boxes alone would say true.
    Case const cases[] = {
        {"shared edge", {square(0, 0, 1, 1)}, {square(1, 0, 2, 1)}, true},
        {"0.1 apart", {square(0, 0, 1, 1)}, {square(1.1, 0, 2, 1)}, false},
        {"one inside the other", {square(0, 0, 10, 10)}, {square(4, 4, 5, 5)}, true},
        {"inside a hole", {withHole}, {square(4, 4, 5, 5)}, false},
        {"no polygons", {}, {square(0, 0, 1, 1)}, false},
        {"boxes overlap, shapes apart",
         {PolygonT{{{0, 0}, {0, 1}, {1, 0}, {0, 0}}, {}}},
         {PolygonT{{{1, 1}, {1, 0.6}, {0.6, 1}, {1, 1}}, {}}},
         false},
    };
    for (Case const& c : cases)
    {
        PolygonArrayT a = arrayOf(c.a);
        PolygonArrayT b = arrayOf(c.b);
        EXPECT_EQ(a.intersects(b), c.expected) << c.name;
        // The relation is symmetric, so the answer must not depend on which array is asked.
        EXPECT_EQ(b.intersects(a), c.expected) << c.name;
    }
}

TEST(PolygonArrayRelations, Within)
{
    struct Case
    {
        char const* name;
        std::vector<PolygonT> inner, outer;
        bool expected;
    };
    // Shared borders are allowed, and an empty array is within nothing. In the last case the inner
    // square runs from 0.2 to 1.3, but the outer ones end at 1 and start at 0.5: neither holds it
    // alone, so the outer array has to be taken as a union.
    Case const cases[] = {
        {"same square", {square(0, 0, 1, 1)}, {square(0, 0, 1, 1)}, true},
        {"inside larger", {square(1, 1, 2, 2)}, {square(0, 0, 3, 3)}, true},
        {"larger in smaller", {square(0, 0, 3, 3)}, {square(1, 1, 2, 2)}, false},
        {"empty within something", {}, {square(0, 0, 1, 1)}, false},
        {"something within empty", {square(0, 0, 1, 1)}, {}, false},
        {"inside the union only", {square(0.2, 0.2, 1.3, 0.8)}, {square(0, 0, 1, 1), square(0.5, 0, 1.5, 1)}, true},
    };
    for (Case const& c : cases)
    {
        PolygonArrayT a = arrayOf(c.inner);
        PolygonArrayT b = arrayOf(c.outer);
        EXPECT_EQ(a.within(b), c.expected) << c.name;
    }
}

TEST(PolygonArrayRelations, SameObjectIsRefused)
{
    PolygonArrayT a = arrayOf({square(0, 0, 1, 1)});
    PolygonArrayT const& alias = a;
    EXPECT_THROW(a.intersects(alias), OpNotSupportedExceptionT);
    EXPECT_THROW(a.within(alias), OpNotSupportedExceptionT);
    EXPECT_THROW(a.offset(a, 0.5), OpNotSupportedExceptionT);
    // A distance of 0 takes the way that merely copies, and the same object must be refused there
    // as well.
    EXPECT_THROW(a.offset(a, 0.0), OpNotSupportedExceptionT);
    EXPECT_EQ(a.polygons()->front(), square(0, 0, 1, 1));
}

// ---- simplification and offset ------------------------------------------------------------

TEST(PolygonArraySimplify, DropsCollinearOuterVerticesOnly)
{
    // The point (0, 0.5) lies on the left edge and has to go. The hole has such a point too, (0.5,
    // 0.2), which has to stay.
    RingT outer{{0, 0}, {0, 0.5}, {0, 1}, {1, 1}, {1, 0}, {0, 0}};
    RingT hole{{0.2, 0.2}, {0.5, 0.2}, {0.8, 0.2}, {0.8, 0.8}, {0.2, 0.8}, {0.2, 0.2}};
    PolygonArrayT a = arrayOf({PolygonT{outer, {hole}}});
    a.simplify();
    PolygonT const& p = a.polygons()->front();
    EXPECT_EQ(p.m_Outer, box(0, 0, 1, 1));
    EXPECT_EQ(p.m_Inners[0], hole) << "holes run counter-clockwise and are kept";
}

TEST(PolygonArrayOffset, NonPositiveDistanceCopiesWithCaches)
{
    for (double const distance : {0.0, -1.0})
    {
        PolygonArrayT a = arrayOf({square(0, 0, 1, 1), square(0.5, 0, 1.5, 1)});
        // Merges the array and fills the cached area, so that there is a value for the copy to
        // carry over.
        a.area();
        PolygonArrayT out = arrayOf({square(9, 9, 10, 10)});
        a.offset(out, distance);
        auto const cache = out.cachedValues();
        ASSERT_TRUE(cache.m_Area) << distance;
        EXPECT_DOUBLE_EQ(*cache.m_Area, 1.5);
        // The same pointer, not just equal contents: both arrays share one set of polygons after
        // the copy.
        EXPECT_EQ(out.polygons().get(), a.polygons().get());
    }
}

TEST(PolygonArrayOffset, GrowsUnitSquare)
{
    PolygonArrayT a = arrayOf({square(0, 0, 1, 1)});
    PolygonArrayT out;
    // Puts a box into the cache of the still empty array, so that the check after the offset has
    // an old value to find gone.
    out.bbox();
    a.offset(out, 0.1);
    EXPECT_FALSE(out.cachedValues().m_Bbox) << "cached values of out are gone";
    BoxT const b = out.bbox();
    // This is 2^-24, about 6e-8, the error allowed for a coordinate. If each of the four sides of
    // length 1.2 is off by that much, the area is off by about 4 * 1.2 times it, which is the
    // tolerance used for the area.
    double const resolution = 1.0 / 16777216.0;
    EXPECT_NEAR(b.m_Min.m_X, -0.1, resolution);
    EXPECT_NEAR(b.m_Min.m_Y, -0.1, resolution);
    EXPECT_NEAR(b.m_Max.m_X, 1.1, resolution);
    EXPECT_NEAR(b.m_Max.m_Y, 1.1, resolution);
    EXPECT_NEAR(out.area(), 1.44, 4 * 1.2 * resolution);
    EXPECT_GT(ringArea(out.polygons()->front().m_Outer), 0.0);
}

TEST(PolygonArrayOffset, OverlappingGrownPolygonsMergeOnDemand)
{
    PolygonArrayT a = arrayOf({square(0, 0, 1, 1), square(1.1, 0, 2.1, 1)});
    // The squares are 0.1 apart, so both remain, but the array now counts as merged. That must not
    // pass to the result, whose polygons reach from -0.1 to 1.1 and from 1.0 to 2.2 and so
    // overlap.
    a.mergeInPlace();
    ASSERT_EQ(a.polygons().size(), 2u);
    PolygonArrayT out;
    a.offset(out, 0.1);
    EXPECT_FALSE(out.isMerged());
    EXPECT_EQ(out.polygons().size(), 2u);
    // One rectangle of 2.3 x 1.2 = 2.76. Adding up the two grown squares without a merge would
    // give 2 * 1.44 = 2.88.
    EXPECT_NEAR(out.area(), 2.3 * 1.2, 1e-6);
}

TEST(PolygonArrayOffset, ClipperFailureFallsBackToBuffer)
{
    // A hole that cuts through its outer ring: the Clipper offset falls apart
    // into two outer rings, so the buffer's polygons are taken instead.
    PolygonT const cut{box(0, 0, 10, 10), {reversed(box(4, -1, 6, 11))}};
    PolygonT single;
    // Both ways are first called directly: this one to prove that the polygon really fails, the
    // buffer to get the polygons that the array must contain.
    EXPECT_THROW(offsetPolygonClipper(cut, single, 0.1), InvalidIslandsErrorT);
    std::vector<PolygonT> buffered;
    offsetPolygonBuffer(cut, buffered, 0.1, kOffsetBufferMiterLimit);

    // The plain square comes first and gives one polygon, so the buffer's polygons start at index
    // 1. The failure of one polygon must not affect its neighbour.
    PolygonArrayT a = arrayOf({square(20, 20, 21, 21), cut});
    PolygonArrayT out;
    a.offset(out, 0.1);
    auto const view = out.polygons();
    ASSERT_EQ(view.size(), 1 + buffered.size());
    for (std::size_t i = 0; i < buffered.size(); ++i)
        EXPECT_EQ(view->at(1 + i), buffered[i]);
}

TEST(PolygonArrayOffset, BadDistanceIsAnInputError)
{
    PolygonArrayT a = arrayOf({square(0, 0, 1, 1)});
    PolygonArrayT out = arrayOf({square(5, 5, 6, 6)});
    // NaN compares false with everything, so a test for distance <= 0 does not catch it and it
    // needs a check of its own, made before out is changed.
    EXPECT_THROW(a.offset(out, NAN), InputErrorT);
    EXPECT_THROW(a.offset(out, INFINITY), InputErrorT);
    EXPECT_EQ(out.polygons()->front(), square(5, 5, 6, 6)) << "out left as it was";
}

} // namespace
} // namespace tgrx_core
