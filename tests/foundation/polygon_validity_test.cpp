// The validity test of rings and polygons: Boost.Geometry's verdict, reached
// without its pairing of every edge of a comb, and the cancel it hears.

#include "foundation/errors.hpp"
#include "foundation/geometry_bg.hpp"
#include "foundation/polygon_ops.hpp"

#include "polygon_fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace tgrx_core
{
namespace
{

namespace bg = boost::geometry;

double const kPi = std::acos(-1.0);

// A comb of thin teeth of height 1 on a base, clockwise (y up): along the
// base's bottom from right to left, then tooth by tooth to the right.
// lean moves the top of tooth `leaning` by that much to the right.
RingT comb(int teeth, int leaning = -1, double lean = 0.0)
{
    double const width = 1.0 / (2.0 * teeth);
    RingT ring = {{1, -0.05}, {0, -0.05}};
    for (int t = 0; t < teeth; ++t)
    {
        double const left = 2.0 * t * width;
        double const top = t == leaning ? lean : 0.0;
        ring.push_back({left, 0});
        ring.push_back({left + top, 1});
        ring.push_back({left + width + top, 1});
        ring.push_back({left + width, 0});
    }
    ring.push_back(ring.front());
    return ring;
}

// Corners alternating between radius 1 and `inner`, clockwise.
RingT star(int corners, double inner, double cx = 0.0, double cy = 0.0)
{
    RingT ring;
    for (int k = 0; k < corners; ++k)
    {
        double const angle = -2.0 * kPi * k / corners;
        double const radius = k % 2 == 0 ? 1.0 : inner;
        ring.push_back({cx + radius * std::cos(angle), cy + radius * std::sin(angle)});
    }
    ring.push_back(ring.front());
    return ring;
}

RingT shifted(RingT ring, double dx, double dy)
{
    for (PointT& p : ring)
        p = {p.m_X + dx, p.m_Y + dy};
    return ring;
}

RingT scaled(RingT ring, double factor)
{
    for (PointT& p : ring)
        p = {p.m_X * factor, p.m_Y * factor};
    return ring;
}

// Boost.Geometry's answer, or "throws".
template <typename GeometryT> std::string boostVerdict(GeometryT const& geometry)
{
    try
    {
        return bg::is_valid(geometry) ? "valid" : "invalid";
    }
    catch (std::exception const&)
    {
        return "throws";
    }
}

template <typename GeometryT> std::string ourVerdict(GeometryT const& geometry)
{
    try
    {
        if constexpr (std::is_same_v<GeometryT, RingT>)
            return isValidRing(geometry) ? "valid" : "invalid";
        else
            return isValidPolygon(geometry) ? "valid" : "invalid";
    }
    catch (std::exception const&)
    {
        return "throws";
    }
}

// Boost.Geometry's is_valid, then correct and is_valid again where the
// orientation alone is wrong.
template <typename GeometryT> std::string boostOnceOriented(GeometryT& geometry)
{
    try
    {
        bg::validity_failure_type failure = bg::no_failure;
        if (bg::is_valid(geometry, failure))
            return "valid";
        if (failure != bg::failure_wrong_orientation)
            return "invalid";
        bg::correct(geometry);
        return bg::is_valid(geometry) ? "valid" : "invalid";
    }
    catch (std::exception const&)
    {
        return "throws";
    }
}

template <typename GeometryT> std::string oursOnceOriented(GeometryT& geometry)
{
    try
    {
        return validOnceOriented(geometry) ? "valid" : "invalid";
    }
    catch (std::exception const&)
    {
        return "throws";
    }
}

template <typename GeometryT> void expectBoostsVerdicts(GeometryT const& geometry, std::string const& name)
{
    EXPECT_EQ(ourVerdict(geometry), boostVerdict(geometry)) << name;
    GeometryT ours = geometry;
    GeometryT theirs = geometry;
    std::string const verdict = boostOnceOriented(theirs);
    EXPECT_EQ(oursOnceOriented(ours), verdict) << name;
    if (verdict == "valid")
    {
        EXPECT_TRUE(ours == theirs) << name << ": corrected alike";
    }
}

// Combs and stars of many long edges, good and with one fault each, and
// the faults Boost.Geometry finds in a ring alone or in where the holes
// lie: every verdict is Boost.Geometry's own, also where edges come within
// a hair of each other (where its whole test decides), and a correction of
// the orientation changes the same rings.
TEST(PolygonValidity, TheVerdictIsBoostGeometrys)
{
    double const nan = std::numeric_limits<double>::quiet_NaN();
    RingT withSpike = box(0, 0, 1, 1);
    withSpike.insert(withSpike.begin() + 2, {{0.5, 1}, {0.5, 2}, {0.5, 1}});
    RingT repeated = comb(50);
    repeated.insert(repeated.begin() + 7, repeated[7]);
    RingT bow = {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {0, 0}};
    RingT pinched = {{0, 0}, {0, 2}, {1, 1}, {2, 2}, {2, 0}, {1, 1}, {0, 0}};
    RingT notANumber = box(0, 0, 1, 1);
    notANumber[2].m_X = nan;
    RingT open = box(0, 0, 1, 1);
    open.pop_back();
    struct RingCaseT
    {
        char const* m_Name;
        RingT m_Ring;
    };
    std::vector<RingCaseT> const rings = {
        {"a comb of 1,000 teeth", comb(1000)},
        {"the comb counter-clockwise", reversed(comb(1000))},
        {"a tooth touching the next", comb(1000, 300, 1.0 / 2000)},
        {"a tooth crossing the next", comb(1000, 300, 1.5 / 2000)},
        {"a tooth a hair from the next", comb(1000, 300, 1.0 / 2000 - 1e-13)},
        {"a tooth a rescaled step from the next", comb(1000, 300, 1.0 / 2000 - 2e-7)},
        {"a tooth 1e-6 from the next", comb(1000, 300, 1.0 / 2000 - 1e-6)},
        {"a dense star", star(2000, 0.1)},
        {"a dense star counter-clockwise", reversed(star(2000, 0.1))},
        {"a dense star at 1e5", shifted(star(2000, 0.1), 1e5, -1e5)},
        {"a spike", withSpike},
        {"a repeated corner", repeated},
        {"a bow tie", bow},
        {"a ring touching itself at a corner", pinched},
        {"a corner not a number", notANumber},
        {"an open ring", open},
        {"three points", {{0, 0}, {0, 1}, {0, 0}}},
        {"a box 1e38 across", box(-5e37, 0, 5e37, 1)},
        {"a box 1e-13 across", box(0, 0, 1e-13, 1e-13)},
        {"a comb 1e-13 across", scaled(comb(10), 1e-13)},
        {"a box 1e-17 across", box(0, 0, 1e-17, 1e-17)},
    };
    for (RingCaseT const& c : rings)
    {
        expectBoostsVerdicts(c.m_Ring, c.m_Name);
        expectBoostsVerdicts(PolygonT{c.m_Ring, {}}, std::string(c.m_Name) + " as a polygon");
    }

    RingT const outer = box(0, 0, 10, 10);
    struct PolygonCaseT
    {
        char const* m_Name;
        std::vector<RingT> m_Holes;
    };
    std::vector<PolygonCaseT> const polygons = {
        {"a dense star as a hole", {reversed(star(2000, 0.1, 5, 5))}},
        {"a hole wound as the outer ring", {star(2000, 0.1, 5, 5)}},
        {"holes apart", {reversed(box(1, 1, 2, 2)), reversed(box(3, 3, 4, 4))}},
        {"a hole outside", {reversed(box(11, 1, 12, 2))}},
        {"a hole in a hole", {reversed(box(1, 1, 5, 5)), reversed(box(2, 2, 3, 3))}},
        {"a hole touching the outer ring", {reversed(box(0, 1, 2, 2))}},
        {"a hole touching it at a corner", {{{0, 5}, {1, 6}, {2, 5}, {1, 4}, {0, 5}}}},
        {"holes touching at a corner", {reversed(box(1, 1, 2, 2)), reversed(box(2, 2, 3, 3))}},
        {"holes sharing an edge", {reversed(box(1, 1, 2, 2)), reversed(box(2, 1, 3, 2))}},
        {"a hole 1e12 away", {reversed(box(1e12, 1, 1e12 + 1, 2))}},
        {"a hole 1e19 away", {reversed(box(1e19, 1, 2e19, 2))}},
        {"holes cutting the inside in two",
         {{{0, 5}, {5, 10}, {5, 9}, {1, 5}, {5, 1}, {5, 0}, {0, 5}},
          {{5, 0}, {5, 1}, {9, 5}, {5, 9}, {5, 10}, {10, 5}, {5, 0}}}},
    };
    for (PolygonCaseT const& c : polygons)
        expectBoostsVerdicts(PolygonT{outer, c.m_Holes}, c.m_Name);
}

// A comb of 30,000 corners: Boost.Geometry's own test pairs every edge
// with every other in one call of seconds that nothing interrupts. Here
// the cancel is asked as the pairs go by: answering at the first, a middle
// or the last ask, it ends the test.
TEST(PolygonValidity, ACombOfManyTeethHearsTheCancel)
{
    PolygonT const polygon{comb(7500), {}};
    int asks = 0;
    std::function<bool()> const never = [&asks]
    {
        ++asks;
        return false;
    };
    EXPECT_TRUE(isValidPolygon(polygon, &never));
    ASSERT_GT(asks, 4);
    for (int const answeredFalse : {0, asks / 2, asks - 1})
    {
        int count = 0;
        std::function<bool()> const cancelled = [&count, answeredFalse] { return count++ >= answeredFalse; };
        EXPECT_THROW(isValidPolygon(polygon, &cancelled), OpCancelledExceptionT) << answeredFalse;
        count = 0;
        RingT ring = polygon.m_Outer;
        EXPECT_THROW(validOnceOriented(ring, &cancelled), OpCancelledExceptionT) << answeredFalse;
    }
}

} // namespace
} // namespace tgrx_core
