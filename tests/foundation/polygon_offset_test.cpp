// One-polygon offsets (Clipper and buffer), Clipper path conversion, ring
// simplification and the minimum-area rectangle.

#include "foundation/errors.hpp"
#include "foundation/geometry_bg.hpp"
#include "foundation/polygon_array.hpp"
#include "foundation/polygon_offset.hpp"

#include "polygon_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

namespace tgrx_core
{
namespace
{

// Grows from the flipped box, into which each point is joined as a box with two equal corners. A
// ring without points gives the flipped box back.
BoxT ringBox(RingT const& ring)
{
    BoxT b = BoxT::flippedBox();
    for (PointT const& p : ring)
        b.combine(BoxT(p, p));
    return b;
}

// The first check must be fatal, because front() on an empty ring is undefined. It ends only this
// helper; the calling test runs on.
void expectPolygonConventions(PolygonT const& p)
{
    ASSERT_FALSE(p.m_Outer.empty());
    EXPECT_EQ(p.m_Outer.front(), p.m_Outer.back());
    EXPECT_GT(ringArea(p.m_Outer), 0.0);
    for (RingT const& hole : p.m_Inners)
    {
        EXPECT_EQ(hole.front(), hole.back());
        EXPECT_LT(ringArea(hole), 0.0);
    }
}

// One step of the integer grid that Clipper paths use, 2^-24. Results that went through the grid
// are compared with this tolerance.
constexpr double kResolution = 1.0 / 16777216.0;

// ---- Clipper offset ---------------------------------------------------------------------

TEST(OffsetPolygonClipper, TinyDistanceCopiesPointForPoint)
{
    // Coordinates such as 0.1 do not lie on the 2^-24 grid, so a trip through integers would shift
    // them by up to one step. Equality with the source shows that these distances skip the
    // conversion.
    PolygonT const src{{{0.1, 0.2}, {0.1, 0.9}, {0.7, 0.8}, {0.1, 0.2}}, {}};
    for (double const d : {0.0, 1e-5, -1e-5})
    {
        PolygonT out;
        offsetPolygonClipper(src, out, d);
        EXPECT_EQ(out, src) << d;
    }
}

// Both rings move away from the filled area: the outer box 0..4 grows to -0.25..4.25, while the
// hole 1..3 narrows to 1.25..2.75.
TEST(OffsetPolygonClipper, GrowsOuterShrinksHoleAndOrientsRings)
{
    PolygonT const src{box(0, 0, 4, 4), {reversed(box(1, 1, 3, 3))}};
    PolygonT out;
    offsetPolygonClipper(src, out, 0.25);
    expectPolygonConventions(out);
    ASSERT_EQ(out.m_Inners.size(), 1u);
    BoxT const outer = ringBox(out.m_Outer);
    BoxT const hole = ringBox(out.m_Inners[0]);
    EXPECT_NEAR(outer.m_Min.m_X, -0.25, kResolution);
    EXPECT_NEAR(outer.m_Max.m_Y, 4.25, kResolution);
    EXPECT_NEAR(hole.m_Min.m_X, 1.25, kResolution);
    EXPECT_NEAR(hole.m_Max.m_Y, 2.75, kResolution);
}

// The hole is 0.1 wide and loses 0.1 on each side, so nothing of it is left.
TEST(OffsetPolygonClipper, VanishingHoleIsDropped)
{
    PolygonT const src{box(0, 0, 1, 1), {reversed(box(0.45, 0.45, 0.55, 0.55))}};
    PolygonT out;
    offsetPolygonClipper(src, out, 0.1);
    expectPolygonConventions(out);
    EXPECT_TRUE(out.m_Inners.empty());
}

TEST(OffsetPolygonClipper, ResultThatIsNotOnePolygonIsInvalid)
{
    // A dumbbell whose bar vanishes when shrunk: two outer rings.
    PolygonT const dumbbell{{{0, 0}, {0, 1}, {1, 1}, {1, 0.55}, {2, 0.55}, {2, 1}, {3, 1}, {3, 0}, {2, 0},
                             {2, 0.45}, {1, 0.45}, {1, 0}, {0, 0}},
                            {}};
    // The bar is 0.1 high and loses 0.1 from above and below, while the two end squares keep a
    // side of 0.8. One output polygon cannot hold both.
    PolygonT out;
    EXPECT_THROW(offsetPolygonClipper(dumbbell, out, -0.1), InvalidIslandsErrorT);
    // Shrunk to nothing: no outer ring at all.
    PolygonT nothing;
    // A side of 1 minus twice 0.6 is negative, so the whole square disappears.
    EXPECT_THROW(offsetPolygonClipper(PolygonT{box(0, 0, 1, 1), {}}, nothing, -0.6), InvalidIslandsErrorT);
}

TEST(OffsetPolygonClipper, BadInputGivesClearErrors)
{
    PolygonT out;
    // NaN is refused both as distance and as coordinate. The coordinate 1e12 is finite, but times
    // 2^24 it is about 1.7e19, beyond the largest signed 64-bit integer of about 9.2e18.
    EXPECT_THROW(offsetPolygonClipper(PolygonT{box(0, 0, 1, 1), {}}, out, NAN), InputErrorT);
    EXPECT_THROW(offsetPolygonClipper(PolygonT{box(0, 0, NAN, 1), {}}, out, 0.1), InputErrorT);
    EXPECT_THROW(offsetPolygonClipper(PolygonT{box(0, 0, 1e12, 1), {}}, out, 0.1), InputErrorT);
    // A ring without points cannot become a path.
    EXPECT_THROW(offsetPolygonClipper(PolygonT{}, out, 0.1), std::length_error);
}

// ---- buffer offset ------------------------------------------------------------------------

TEST(OffsetPolygonBuffer, NonPositiveDistanceAppendsCopy)
{
    PolygonT const src{box(0, 0, 1, 1), {}};
    // The output starts with an unrelated square to show that results are appended and existing
    // entries are kept.
    std::vector<PolygonT> out{PolygonT{box(5, 5, 6, 6), {}}};
    offsetPolygonBuffer(src, out, 0.0, kOffsetBufferMiterLimit);
    // A negative distance does not shrink here; the polygon is copied as it is.
    offsetPolygonBuffer(src, out, -0.5, kOffsetBufferMiterLimit);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1], src);
    EXPECT_EQ(out[2], src);
}

TEST(OffsetPolygonBuffer, GrowsSquareWithMiterJoins)
{
    std::vector<PolygonT> out;
    offsetPolygonBuffer(PolygonT{box(0, 0, 1, 1), {}}, out, 0.1, kOffsetBufferMiterLimit);
    ASSERT_EQ(out.size(), 1u);
    expectPolygonConventions(out[0]);
    // Miter joins keep the corners square, so the side becomes 1.2 and the area 1.44. Round
    // corners would give only about 1.431.
    EXPECT_NEAR(polygonArea(out[0]), 1.44, 1e-9);
}

TEST(OffsetPolygonBuffer, PolygonWithoutPointIsInvalid)
{
    std::vector<PolygonT> out;
    EXPECT_THROW(offsetPolygonBuffer(PolygonT{}, out, 0.1, kOffsetBufferMiterLimit), InvalidIslandsErrorT);
    // The failed call must leave no half-made polygon in the output.
    EXPECT_TRUE(out.empty());
}

// ---- Clipper paths ------------------------------------------------------------------------

TEST(ClipperPath, ScalesTruncatesAndDropsClosingPoint)
{
    RingT const ring{{-0.3, 0.3}, {-0.3, 1.0}, {1.0, 1.0}, {-0.3, 0.3}};
    ClipperLib::Path path;
    ringToClipperPath(ring, path, false);
    // Clipper treats a path as closed by itself, so the repeated fourth point is left out.
    ASSERT_EQ(path.size(), 3u);
    // Truncation toward zero: -0.3 and 0.3 give integers of equal magnitude.
    EXPECT_EQ(path[0].X, -path[0].Y);
    // 0.3 * 16777216 is 5033164.8, cut to 5033164. Rounding down would turn the negative
    // coordinate into -5033165 and break the symmetry checked above.
    EXPECT_EQ(path[0].Y, static_cast<ClipperLib::cInt>(0.3 * 16777216.0));
    EXPECT_EQ(path[2].X, 16777216);
    // The ring runs clockwise, which Clipper reports as false, so asking for false leaves the
    // point order as it was.
    EXPECT_FALSE(ClipperLib::Orientation(path));
}

// Clockwise rings are false to Clipper and counter-clockwise ones true, so the first and last rows
// need a reversal while the middle two pass through unchanged.
TEST(ClipperPath, ReversedToTheWantedOrientation)
{
    struct Case
    {
        RingT ring;
        bool orientation;
    };
    Case const cases[] = {
        {box(0, 0, 1, 1), true},
        {box(0, 0, 1, 1), false},
        {reversed(box(0, 0, 1, 1)), true},
        {reversed(box(0, 0, 1, 1)), false},
    };
    for (Case const& c : cases)
    {
        ClipperLib::Path path;
        ringToClipperPath(c.ring, path, c.orientation);
        EXPECT_EQ(ClipperLib::Orientation(path), c.orientation);
    }
}

// Fault: a ring without points used to be converted with an out-of-range
// loop; it is now refused with a clear error before anything is read.
TEST(ClipperPath, EmptyRingIsRefused)
{
    ClipperLib::Path path;
    EXPECT_THROW(ringToClipperPath(RingT{}, path, true), std::length_error);
    EXPECT_TRUE(path.empty());
}

// Each coordinate is divided by 2^24, so -8388608 becomes -0.5, and the first point is repeated at
// the end: three points in, four out. An empty path has no first point to repeat and must give an
// empty ring.
TEST(ClipperPath, BackToClosedRing)
{
    ClipperLib::Path const path{{0, 0}, {16777216, 0}, {0, -8388608}};
    RingT ring;
    clipperPathToRing(path, ring);
    RingT const expected{{0, 0}, {1, 0}, {0, -0.5}, {0, 0}};
    EXPECT_EQ(ring, expected);

    RingT none;
    clipperPathToRing(ClipperLib::Path{}, none);
    EXPECT_TRUE(none.empty());
}

// ---- ring simplification --------------------------------------------------------------------

TEST(SimplifyRing, Cases)
{
    struct Case
    {
        char const* name;
        RingT ring;
        RingT expected;
    };
    RingT const unit = box(0, 0, 1, 1);
    RingT const triangle{{0, 0}, {0.5, 1}, {1, 0}, {0, 0}};
    // Its vertex (0, 0.5) is collinear too, so the ring coming back untouched is due to its
    // orientation and not to a lack of points to drop.
    RingT const ccwWithCollinear = reversed(RingT{{0, 0}, {0, 0.5}, {0, 1}, {1, 1}, {1, 0}, {0, 0}});
    // When the first point goes, the ring is closed anew on the last one kept, so the second case
    // starts and ends at (1, 0). In the last case the direction changes by about 0.0001 radians at
    // (0, 1), well below the tolerance of about 0.0035.
    Case const cases[] = {
        {"extra point mid-edge", {{0, 0}, {0, 0.5}, {0, 1}, {1, 1}, {1, 0}, {0, 0}}, unit},
        {"first point mid-edge",
         {{0.5, 0}, {0, 0}, {0, 1}, {1, 1}, {1, 0}, {0.5, 0}},
         {{1, 0}, {0, 0}, {0, 1}, {1, 1}, {1, 0}}},
        {"triangle", triangle, triangle},
        {"counter-clockwise ring unchanged", ccwWithCollinear, ccwWithCollinear},
        {"fewer than four points", {{0, 0}, {0, 1}, {0, 0}}, {{0, 0}, {0, 1}, {0, 0}}},
        {"slight turn below tolerance",
         {{0, 0}, {0, 1}, {0.0001, 2}, {1, 2}, {1, 0}, {0, 0}},
         {{0, 0}, {0.0001, 2}, {1, 2}, {1, 0}, {0, 0}}},
    };
    for (Case const& c : cases)
    {
        RingT ring = c.ring;
        simplifyRing(ring, kSimplifyTolerance);
        EXPECT_EQ(ring, c.expected) << c.name;
    }
}

// Turn between two directions, the short way round (2 pi in single precision).
double turn(PointT a, PointT b, PointT c)
{
    double const d1 = std::atan2(b.m_Y - a.m_Y, b.m_X - a.m_X);
    double const d2 = std::atan2(c.m_Y - b.m_Y, c.m_X - b.m_X);
    double const lo = std::min(d1, d2);
    double const hi = std::max(d1, d2);
    // Directions of 3 and -3 differ by 6 directly but only by about 0.283 across the seam at pi.
    // The tests below use the result as a tolerance and shift it by a single double step, so its
    // rounding has to agree with simplifyRing; reordering the arithmetic can break them.
    return std::min(hi - lo, lo - (hi - 6.2831854820251465));
}

// For points after the first the comparison includes equality: a turn of about 0.01 at (0, 1) is
// dropped when the tolerance equals it and kept when the tolerance is the next smaller double.
TEST(SimplifyRing, InteriorTurnOfExactlyTheToleranceIsDropped)
{
    RingT const ring{{0, 0}, {0, 1}, {0.01, 2}, {1, 2}, {1, 0}, {0, 0}};
    double const t = turn(ring[0], ring[1], ring[2]);
    RingT r = ring;
    simplifyRing(r, t);
    EXPECT_EQ(r, (RingT{{0, 0}, {0.01, 2}, {1, 2}, {1, 0}, {0, 0}}));
    r = ring;
    simplifyRing(r, std::nextafter(t, 0.0));
    EXPECT_EQ(r, ring);
}

// The first point follows a strict comparison instead: a turn equal to the tolerance is kept, and
// only the next larger double drops it.
TEST(SimplifyRing, FirstPointTurnOfExactlyTheToleranceIsKept)
{
    RingT const ring{{0.5, -0.01}, {0, 0}, {0, 1}, {1, 1}, {1, 0}, {0.5, -0.01}};
    // The neighbour before the first point is ring[4], since ring[5] only repeats ring[0]. The two
    // directions lie near -pi and pi, so the short way across the seam gives about 0.04 where the
    // plain difference is about 6.24.
    double const t = turn(ring[4], ring[0], ring[1]);
    RingT r = ring;
    simplifyRing(r, t);
    EXPECT_EQ(r, ring);
    r = ring;
    simplifyRing(r, std::nextafter(t, 1.0));
    EXPECT_EQ(r, (RingT{{1, 0}, {0, 0}, {0, 1}, {1, 1}, {1, 0}}));
}

TEST(SimplifyRing, InvalidResultKeepsRing)
{
    // A self-crossing ring keeps even its collinear vertex (0, 0.5).
    RingT const bowtie{{0, 0}, {0, 0.5}, {0, 1}, {1, 0}, {1, 1}, {0, 0}};
    // The edges from (0, 1) to (1, 0) and from (1, 1) to (0, 0) cross at (0.5, 0.5), and dropping
    // a collinear vertex does not cure that.
    RingT r = bowtie;
    simplifyRing(r, kSimplifyTolerance);
    EXPECT_EQ(r, bowtie);
}

TEST(SimplifyRing, ToleranceConstant)
{
    // Compared exactly, because this value decides which vertices survive.
    EXPECT_EQ(kSimplifyTolerance, 0.0034906586011250814);
}

// ---- minimum-area rectangle --------------------------------------------------------------

TEST(MinAreaRect, ChoosesEdgeOfLeastArea)
{
    // The result is the start and end of a hull edge, not the rectangle's corners. All edges of
    // the 2 by 1 box give area 2, so the first wins. The triangle's base gives 2 * 0.5 = 1, its
    // slanted edges about 1.6. Without a usable edge both points are the first hull point, or the
    // default point for an empty hull.
    struct Case
    {
        char const* name;
        RingT hull;
        PointT start, end;
    };
    Case const cases[] = {
        {"axis-aligned: first edge wins ties", box(0, 0, 2, 1), {0, 0}, {0, 1}},
        {"flat triangle: its base", {{0, 0}, {1, 0.5}, {2, 0}, {0, 0}}, {2, 0}, {0, 0}},
        // Fault: no edge of positive length used to have no defined result.
        {"empty hull", {}, {0, 0}, {0, 0}},
        {"single point", {{2, 3}, {2, 3}, {2, 3}, {2, 3}}, {2, 3}, {2, 3}},
        {"one point, unclosed", {{2, 3}}, {2, 3}, {2, 3}},
    };
    for (Case const& c : cases)
    {
        auto const [start, end] = minAreaRect(c.hull);
        EXPECT_EQ(start, c.start) << c.name;
        EXPECT_EQ(end, c.end) << c.name;
    }
}

// The definition: every hull edge against every point, the earliest edge
// of least area.
std::pair<PointT, PointT> minAreaRectReference(RingT const& hull)
{
    double bestArea = DBL_MAX;
    // An index past the end stands for no edge found so far.
    std::size_t best = hull.size();
    // Written as k + 1 < size so that an empty hull does not underflow. The closing point supplies
    // the last edge, so none is added for an unclosed ring.
    for (std::size_t k = 0; k + 1 < hull.size(); ++k)
    {
        double const dx = hull[k + 1].m_X - hull[k].m_X;
        double const dy = hull[k + 1].m_Y - hull[k].m_Y;
        double const length = std::sqrt(dx * dx + dy * dy);
        // The negated form skips repeated points and also a NaN length, either of which would
        // spoil the division below.
        if (!(length > 0.0))
            continue;
        double const ex = dx / length, ey = dy / length;
        double minU = DBL_MAX, maxU = -DBL_MAX, minV = DBL_MAX, maxV = -DBL_MAX;
        for (PointT const& q : hull)
        {
            double const qx = q.m_X - hull[k].m_X, qy = q.m_Y - hull[k].m_Y;
            // U is the distance along the edge and v the distance across it, both measured from
            // the edge's start; their ranges are the sides of the rectangle.
            minU = std::min(minU, ex * qx + ey * qy);
            maxU = std::max(maxU, ex * qx + ey * qy);
            minV = std::min(minV, -ey * qx + ex * qy);
            maxV = std::max(maxV, -ey * qx + ex * qy);
        }
        double const area = (maxU - minU) * (maxV - minV);
        // Strictly less, so among edges with equal area the earliest stays chosen.
        if (area < bestArea)
        {
            bestArea = area;
            best = k;
        }
    }
    if (best == hull.size())
        return {hull.empty() ? PointT() : hull[0], hull.empty() ? PointT() : hull[0]};
    return {hull[best], hull[best + 1]};
}

// Hulls of many points as islands give them: regular polygons (whose edges
// tie, so the rounding of each area decides), circles of up to thousands of
// points far from the origin and tiny, hulls of random points and of grid
// points (collinear corners), both ways round. The edge chosen is the
// definition's to the last bit.
TEST(MinAreaRect, LargeHullsChooseTheEdgeTheDefinitionChooses)
{
    // The fixed seed makes runs repeat with a given standard library. All cases draw from this one
    // generator, so adding or reordering draws changes every later hull.
    std::mt19937 random(8128u);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<RingT> hulls;
    for (int n : {33, 40, 64, 99, 100, 257, 1000, 4096})
        for (double scale : {1e-4, 1.0, 300.0})
            for (double offset : {0.0, 1e5})
            {
                // With a radius of 1e-4 around 1e5 neighbouring doubles are about 1.5e-11 apart,
                // so these points are visibly rounded and areas that should tie differ slightly.
                RingT ring;
                double const turn = unit(random);
                for (int k = 0; k < n; ++k)
                {
                    double const a = turn + 2.0 * M_PI * k / n;
                    ring.push_back({offset + scale * std::cos(a), offset + scale * std::sin(a)});
                }
                ring.push_back(ring.front());
                hulls.push_back(ring);
            }
    for (int run = 0; run < 200; ++run)
    {
        RingT points;
        // Gives 40 to 3039 points, as the distribution stays below 1.
        int const count = 40 + static_cast<int>(unit(random) * 3000);
        bool const grid = run % 3 == 0;
        for (int i = 0; i < count; ++i)
        {
            double x = unit(random), y = unit(random);
            if (grid)
            {
                // Leaves at most 20 values per axis, so large sets contain many repeated points as
                // well.
                x = std::floor(x * 20.0) / 20.0; // collinear corners along the hull
                y = std::floor(y * 20.0) / 20.0;
            }
            // Stretches x by 1 to 5, depending on the run, so that hulls are not all about as wide
            // as high.
            points.push_back({x * (run % 5 + 1), y});
        }
        RingT hull;
        boost::geometry::convex_hull(points, hull);
        hulls.push_back(hull);
    }
    // Taken by value, because the inner loop reverses the hull in place.
    for (RingT hull : hulls)
    {
        // The second pass walks the same hull backwards, which swaps each edge's start and end and
        // changes which of several tied edges comes first.
        for (int way = 0; way < 2; ++way)
        {
            SCOPED_TRACE(::testing::Message() << hull.size() << " points, way " << way);
            auto const [start, end] = minAreaRect(hull);
            auto const [expectedStart, expectedEnd] = minAreaRectReference(hull);
            ASSERT_EQ(start, expectedStart);
            ASSERT_EQ(end, expectedEnd);
            std::reverse(hull.begin(), hull.end());
        }
    }
}

} // namespace
} // namespace tgrx_core
