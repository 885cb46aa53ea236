#include "island/topology/ear_clipping.hpp"

#include "island/topology/ring_fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

using namespace tgrx_core;
using namespace ring_fixtures;

namespace
{

std::vector<UvPairFT> floatsOf(Ring const& ring)
{
    std::vector<UvPairFT> out;
    for (auto const& p : ring)
        out.push_back({static_cast<float>(p[0]), static_cast<float>(p[1])});
    return out;
}

class EarClipSimpleRing : public testing::TestWithParam<NamedRing>
{
};

} // namespace

TEST_P(EarClipSimpleRing, GivesNMinusTwoTrianglesInside)
{
    Ring const& ring = GetParam().m_Ring;
    EarClipperT clipper;
    std::vector<std::uint32_t> const out = clipper.triangulate(floatsOf(ring));
    EXPECT_EQ(out.size(), 3 * (ring.size() - 2));
    expectCoversRing(ring, out);
}

INSTANTIATE_TEST_SUITE_P(Outlines, EarClipSimpleRing, testing::ValuesIn(simpleRings()),
                         [](auto const& info) { return info.param.m_Name; });

// Outlines the constrained triangulation refuses; the clipper must still
// cover them exactly (they do not cross themselves).
TEST(EarClipper, CoversTouchingOutlines)
{
    struct Case
    {
        char const* m_Name;
        Ring m_Ring;
    };
    Case const cases[] = {
        {"AdjacentDuplicate", {{0, 0}, {1, 0}, {1, 0}, {1, 1}, {0, 1}}},
        {"FirstEqualsLast", {{0, 0}, {3, 0}, {3, 3}, {0, 3}, {0, 0}}},
        {"PinchedSquares", {{0, 0}, {1, 0}, {1, 1}, {2, 1}, {2, 2}, {1, 2}, {1, 1}, {0, 1}}},
        {"CornerOnEdge", {{0, 0}, {6, 0}, {6, 6}, {4, 6}, {3, 0}, {2, 6}, {0, 6}}},
        {"StraightCorner", {{0, 0}, {1, 0}, {2, 0}, {2, 2}, {0, 2}}},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        EarClipperT clipper;
        std::vector<std::uint32_t> const out = clipper.triangulate(floatsOf(c.m_Ring));
        EXPECT_FALSE(out.empty());
        expectCoversRing(c.m_Ring, out);
    }
}

TEST(EarClipper, SelfCrossingOutlineGivesValidTriangles)
{
    // No exact answer for a bow-tie; every triangle must still be a real,
    // counter-clockwise triangle over the ring's corners.
    Ring const bowTie{{0, 0}, {2, 2}, {2, 0}, {0, 2}};
    EarClipperT clipper;
    std::vector<std::uint32_t> const out = clipper.triangulate(floatsOf(bowTie));
    ASSERT_FALSE(out.empty());
    ASSERT_EQ(out.size() % 3, 0u);
    for (std::size_t t = 0; t < out.size(); t += 3)
    {
        auto const& a = bowTie.at(out[t]);
        auto const& b = bowTie.at(out[t + 1]);
        auto const& c = bowTie.at(out[t + 2]);
        EXPECT_GT((b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]), 0.0);
    }
}

TEST(EarClipper, UnsplittableRingsGiveNothing)
{
    float const nan = std::numeric_limits<float>::quiet_NaN();
    float const inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        char const* m_Name;
        std::vector<UvPairFT> m_Ring;
    };
    Case const cases[] = {
        {"Empty", {}},
        {"TwoCorners", {{0, 0}, {1, 1}}},
        {"Collinear", {{0, 0}, {1, 0}, {2, 0}, {3, 0}}},
        {"OnePointRepeated", {{1, 1}, {1, 1}, {1, 1}, {1, 1}}},
        {"ZeroWidthSpike", {{0, 0}, {2, 0}, {1, 0}}},
        {"NaN", {{0, 0}, {nan, 0}, {0, 1}}},
        {"Infinity", {{0, 0}, {1, 0}, {inf, 1}}},
    };
    EarClipperT clipper;
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        EXPECT_TRUE(clipper.triangulate(c.m_Ring).empty());
        EXPECT_TRUE(clipper.indices().empty());
    }
}

TEST(EarClipper, ReuseGivesTheSameResult)
{
    EarClipperT clipper;
    std::vector<UvPairFT> const u = floatsOf(uShape());
    std::vector<std::uint32_t> const first = clipper.triangulate(u);
    clipper.triangulate(floatsOf(comb()));
    EXPECT_EQ(clipper.triangulate(u), first);
}

// Rings of many corners find the corners near an ear through their z-order;
// the triangles are the same as those of the walk over the whole ring, for
// simple, pinched, self-crossing and degenerate rings alike.
TEST(EarClipper, ZOrderGivesTheSameTrianglesAsTheWalkOverTheRing)
{
    std::mt19937 random(54);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    auto starRing = [&](int n, float spread)
    {
        std::vector<UvPairFT> ring;
        for (int k = 0; k < n; ++k)
        {
            float const a = 6.2831853f * static_cast<float>(k) / static_cast<float>(n);
            float const r = 1.0f - spread * unit(random);
            ring.push_back({r * std::cos(a), r * std::sin(a)});
        }
        return ring;
    };
    std::vector<std::vector<UvPairFT>> rings;
    for (int n : {90, 200, 600})
    {
        rings.push_back(starRing(n, 0.8f));
        // Two corners swapped: the ring crosses itself.
        std::vector<UvPairFT> crossed = starRing(n, 0.3f);
        std::swap(crossed[5], crossed[n / 2]);
        rings.push_back(crossed);
        // Corners on a grid, many of them at one position or on one line.
        std::vector<UvPairFT> grid;
        for (int k = 0; k < n; ++k)
            grid.push_back({std::round(8.0f * unit(random)), std::round(8.0f * unit(random))});
        rings.push_back(grid);
    }
    // Two stars in one ring, the second entered and left at one corner of
    // the first: the ring pinches there.
    std::vector<UvPairFT> pinched = starRing(150, 0.2f);
    std::vector<UvPairFT> other = starRing(150, 0.2f);
    UvPairFT const joint = pinched[75];
    for (UvPairFT& p : other)
        p = {p[0] + 2.0f * joint[0], p[1] + 2.0f * joint[1]};
    other.push_back(joint);
    pinched.insert(pinched.begin() + 76, other.begin(), other.end());
    rings.push_back(pinched);

    for (std::size_t i = 0; i < rings.size(); ++i)
    {
        SCOPED_TRACE(i);
        EarClipperT walk(std::numeric_limits<std::size_t>::max());
        EarClipperT ordered(0);
        std::vector<std::uint32_t> const expected = walk.triangulate(rings[i]);
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(ordered.triangulate(rings[i]), expected);
        EXPECT_EQ(EarClipperT().triangulate(rings[i]), expected);
    }
}
