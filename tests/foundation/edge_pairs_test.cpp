// The pairs of edges of closed rings whose grown boxes overlap, against a
// scan of every pair, and the cancel asked as they go by.

#include "foundation/edge_pairs.hpp"
#include "foundation/errors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <random>
#include <utility>
#include <vector>

namespace tgrx_core
{
namespace
{

using PairsT = std::vector<std::pair<std::size_t, std::size_t>>;

struct RingsT
{
    std::vector<PointT> m_Points;
    std::vector<std::size_t> m_Ends;

    void add(std::vector<PointT> ring)
    {
        ring.push_back(ring.front());
        m_Points.insert(m_Points.end(), ring.begin(), ring.end());
        m_Ends.push_back(m_Points.size());
    }
    EdgeRingsT view() const { return {m_Points, m_Ends}; }
};

// Every pair of edges i < j of the rings whose boxes, grown by margin,
// overlap, but neighbours on one ring: the plain definition.
PairsT everyPair(RingsT const& rings, double margin)
{
    struct EdgeT
    {
        std::size_t m_Index;
        std::size_t m_Ring;
        std::size_t m_First;
        std::size_t m_Last;
    };
    std::vector<EdgeT> edges;
    std::size_t start = 0;
    for (std::size_t r = 0; r < rings.m_Ends.size(); ++r)
    {
        std::size_t const end = rings.m_Ends[r];
        for (std::size_t i = start; i + 1 < end; ++i)
            edges.push_back({i, r, start, end - 2});
        start = end;
    }
    auto const overlap = [&](std::size_t i, std::size_t j)
    {
        auto const lo = [&](std::size_t k, auto coordinate)
        { return std::min(coordinate(rings.m_Points[k]), coordinate(rings.m_Points[k + 1])) - margin; };
        auto const hi = [&](std::size_t k, auto coordinate)
        { return std::max(coordinate(rings.m_Points[k]), coordinate(rings.m_Points[k + 1])) + margin; };
        auto const x = [](PointT const& p) { return p.m_X; };
        auto const y = [](PointT const& p) { return p.m_Y; };
        return lo(i, x) <= hi(j, x) && lo(j, x) <= hi(i, x) && lo(i, y) <= hi(j, y) && lo(j, y) <= hi(i, y);
    };
    PairsT pairs;
    for (EdgeT const& a : edges)
        for (EdgeT const& b : edges)
        {
            if (b.m_Index <= a.m_Index)
                continue;
            bool const neighbours = a.m_Ring == b.m_Ring && (b.m_Index == a.m_Index + 1 ||
                                                             (a.m_Index == a.m_First && b.m_Index == a.m_Last));
            if (!neighbours && overlap(a.m_Index, b.m_Index))
                pairs.emplace_back(a.m_Index, b.m_Index);
        }
    return pairs;
}

PairsT pairsFound(RingsT const& rings, double margin)
{
    PairsT pairs;
    EXPECT_FALSE(anyNearEdgePair(rings.view(), margin,
                                 [&](std::size_t i, std::size_t j)
                                 {
                                     pairs.emplace_back(i, j);
                                     return false;
                                 }));
    return pairs;
}

std::vector<PointT> randomRing(std::mt19937& random, int corners, double cx, double cy, double size)
{
    std::uniform_real_distribution<double> step(-size, size);
    std::vector<PointT> ring;
    double x = cx;
    double y = cy;
    for (int k = 0; k < corners; ++k)
    {
        x += step(random) * 0.2;
        y += step(random) * 0.2;
        ring.emplace_back(x, y);
    }
    return ring;
}

// Each pair once, in order, the neighbours on each ring left out (also the
// first and last edge of each ring), rings of 1 to 3 points and repeated
// points included; and a search that stops at the first pair it is told to.
TEST(EdgePairs, AreThePairsWhoseGrownBoxesOverlap)
{
    std::mt19937 random(5u);
    std::vector<RingsT> cases(4);
    cases[0].add(randomRing(random, 300, 0, 0, 1));
    for (int r = 0; r < 6; ++r)
        cases[1].add(randomRing(random, 20 + 37 * r, r * 0.5, 0, 1));
    cases[2].add({{0, 0}});
    cases[2].add({{0, 0}, {1, 1}});
    cases[2].add({{0, 0}, {1, 0}, {1, 0}, {0, 1}});
    cases[2].add(randomRing(random, 40, 0.5, 0.5, 1));
    cases[3].add({{0, 0}, {1, 0}, {1, 1}});
    for (RingsT const& rings : cases)
        for (double const margin : {0.0, 0.01, 0.3})
        {
            PairsT const expected = everyPair(rings, margin);
            EXPECT_EQ(pairsFound(rings, margin), expected) << rings.m_Points.size() << " points, margin " << margin;
            if (expected.empty())
                continue;
            std::pair<std::size_t, std::size_t> const stop = expected[expected.size() / 2];
            std::size_t calls = 0;
            EXPECT_TRUE(anyNearEdgePair(rings.view(), margin,
                                        [&](std::size_t i, std::size_t j)
                                        {
                                            ++calls;
                                            return std::make_pair(i, j) == stop;
                                        }));
            EXPECT_EQ(calls, expected.size() / 2 + 1);
        }
}

// A star of thin spikes: every edge's box meets those of a quarter of the
// others, the square of the edges in pairs. The cancel is asked as they go
// by: a cancel answering at its first, a middle or its last ask ends it.
TEST(EdgePairs, ACancelIsAskedAsThePairsGoBy)
{
    RingsT star;
    std::vector<PointT> ring;
    int const corners = 2000;
    for (int k = 0; k < corners; ++k)
    {
        double const angle = 2.0 * std::acos(-1.0) * k / corners;
        double const radius = k % 2 == 0 ? 1.0 : 0.1;
        ring.emplace_back(radius * std::cos(angle), radius * std::sin(angle));
    }
    star.add(ring);
    int asks = 0;
    std::function<bool()> const never = [&asks]
    {
        ++asks;
        return false;
    };
    std::size_t pairs = 0;
    auto const count = [&pairs](std::size_t, std::size_t)
    {
        ++pairs;
        return false;
    };
    EXPECT_FALSE(anyNearEdgePair(star.view(), 0.0, count, &never));
    ASSERT_GT(pairs, std::size_t(corners) * corners / 16);
    ASSERT_GT(asks, 4);
    for (int const answeredFalse : {0, asks / 2, asks - 1})
    {
        int count = 0;
        std::function<bool()> const cancelled = [&count, answeredFalse] { return count++ >= answeredFalse; };
        EXPECT_THROW(anyNearEdgePair(star.view(), 0.0, [](std::size_t, std::size_t) { return false; }, &cancelled),
                     OpCancelledExceptionT)
            << answeredFalse;
    }
}

TEST(EdgePairs, RingEndsMustRiseToTheLastPoint)
{
    std::vector<PointT> const points = {{0, 0}, {1, 0}, {0, 1}, {0, 0}};
    auto const never = [](std::size_t, std::size_t) { return false; };
    for (std::vector<std::size_t> const& ends :
         {std::vector<std::size_t>{}, std::vector<std::size_t>{3}, std::vector<std::size_t>{2, 2, 4},
          std::vector<std::size_t>{5}})
        EXPECT_THROW(anyNearEdgePair({points, ends}, 0.0, never), std::invalid_argument);
}

} // namespace
} // namespace tgrx_core
