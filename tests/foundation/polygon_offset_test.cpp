// One-polygon offsets (Clipper and buffer), Clipper path conversion, ring
// simplification and the minimum-area rectangle.

#include "foundation/errors.hpp"
#include "foundation/polygon_array.hpp"
#include "foundation/polygon_offset.hpp"

#include "polygon_fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace tgrx_core
{
namespace
{

BoxT ringBox(RingT const& ring)
{
    BoxT b = BoxT::flippedBox();
    for (PointT const& p : ring)
        b.combine(BoxT(p, p));
    return b;
}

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

constexpr double kResolution = 1.0 / 16777216.0;

// ---- Clipper offset ---------------------------------------------------------------------

TEST(OffsetPolygonClipper, TinyDistanceCopiesPointForPoint)
{
    PolygonT const src{{{0.1, 0.2}, {0.1, 0.9}, {0.7, 0.8}, {0.1, 0.2}}, {}};
    for (double const d : {0.0, 1e-5, -1e-5})
    {
        PolygonT out;
        offsetPolygonClipper(src, out, d);
        EXPECT_EQ(out, src) << d;
    }
}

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
    PolygonT out;
    EXPECT_THROW(offsetPolygonClipper(dumbbell, out, -0.1), InvalidIslandsErrorT);
    // Shrunk to nothing: no outer ring at all.
    PolygonT nothing;
    EXPECT_THROW(offsetPolygonClipper(PolygonT{box(0, 0, 1, 1), {}}, nothing, -0.6), InvalidIslandsErrorT);
}

TEST(OffsetPolygonClipper, BadInputGivesClearErrors)
{
    PolygonT out;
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
    std::vector<PolygonT> out{PolygonT{box(5, 5, 6, 6), {}}};
    offsetPolygonBuffer(src, out, 0.0, kOffsetBufferMiterLimit);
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
    EXPECT_NEAR(polygonArea(out[0]), 1.44, 1e-9);
}

TEST(OffsetPolygonBuffer, PolygonWithoutPointIsInvalid)
{
    std::vector<PolygonT> out;
    EXPECT_THROW(offsetPolygonBuffer(PolygonT{}, out, 0.1, kOffsetBufferMiterLimit), InvalidIslandsErrorT);
    EXPECT_TRUE(out.empty());
}

// ---- Clipper paths ------------------------------------------------------------------------

TEST(ClipperPath, ScalesTruncatesAndDropsClosingPoint)
{
    RingT const ring{{-0.3, 0.3}, {-0.3, 1.0}, {1.0, 1.0}, {-0.3, 0.3}};
    ClipperLib::Path path;
    ringToClipperPath(ring, path, false);
    ASSERT_EQ(path.size(), 3u);
    // Truncation toward zero: -0.3 and 0.3 give integers of equal magnitude.
    EXPECT_EQ(path[0].X, -path[0].Y);
    EXPECT_EQ(path[0].Y, static_cast<ClipperLib::cInt>(0.3 * 16777216.0));
    EXPECT_EQ(path[2].X, 16777216);
    EXPECT_FALSE(ClipperLib::Orientation(path));
}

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
    RingT const ccwWithCollinear = reversed(RingT{{0, 0}, {0, 0.5}, {0, 1}, {1, 1}, {1, 0}, {0, 0}});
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
    return std::min(hi - lo, lo - (hi - 6.2831854820251465));
}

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

TEST(SimplifyRing, FirstPointTurnOfExactlyTheToleranceIsKept)
{
    RingT const ring{{0.5, -0.01}, {0, 0}, {0, 1}, {1, 1}, {1, 0}, {0.5, -0.01}};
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
    RingT r = bowtie;
    simplifyRing(r, kSimplifyTolerance);
    EXPECT_EQ(r, bowtie);
}

TEST(SimplifyRing, ToleranceConstant)
{
    EXPECT_EQ(kSimplifyTolerance, 0.0034906586011250814);
}

// ---- minimum-area rectangle --------------------------------------------------------------

TEST(MinAreaRect, ChoosesEdgeOfLeastArea)
{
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

} // namespace
} // namespace tgrx_core
