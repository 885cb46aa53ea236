#pragma once
// Outline fixtures and a triangulation checker shared by the triangulator
// tests. Rings are open (no repeated first corner), coordinates exact in float.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace ring_fixtures
{

using Ring = std::vector<std::array<double, 2>>;

struct NamedRing
{
    std::string m_Name;
    Ring m_Ring;
};

// Test names print the fixture's name, not its bytes.
inline void PrintTo(NamedRing const& ring, std::ostream* os)
{
    *os << ring.m_Name;
}

inline Ring reversed(Ring ring)
{
    return Ring(ring.rbegin(), ring.rend());
}

// Twice the signed area, positive counter-clockwise with v up.
inline double signedArea2(Ring const& ring)
{
    double sum = 0.0;
    for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++)
        sum += ring[j][0] * ring[i][1] - ring[i][0] * ring[j][1];
    return sum;
}

// Strictly inside: a point on an edge counts as outside (the centroid of a
// triangle that lies inside the outline is never on its border).
inline bool strictlyInside(Ring const& ring, double x, double y)
{
    for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++)
    {
        auto const& a = ring[i];
        auto const& b = ring[j];
        double const turn = (b[0] - a[0]) * (y - a[1]) - (b[1] - a[1]) * (x - a[0]);
        if (turn == 0.0 && x >= std::min(a[0], b[0]) && x <= std::max(a[0], b[0]) &&
            y >= std::min(a[1], b[1]) && y <= std::max(a[1], b[1]))
            return false;
    }
    bool inside = false;
    for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++)
    {
        auto const& a = ring[i];
        auto const& b = ring[j];
        if ((a[1] > y) != (b[1] > y) && x < (b[0] - a[0]) * (y - a[1]) / (b[1] - a[1]) + a[0])
            inside = !inside;
    }
    return inside;
}

// U with 8 corners: a 3x3 square with a 1-wide notch from the top.
inline Ring uShape()
{
    return {{0, 0}, {3, 0}, {3, 3}, {2, 3}, {2, 1}, {1, 1}, {1, 3}, {0, 3}};
}

// Comb with four teeth pointing up: 18 corners, 8 reflex.
inline Ring comb()
{
    Ring r{{0, 0}, {9, 0}, {9, 4}};
    for (int t = 4; t >= 1; --t)
        for (auto const& p : std::array<std::array<double, 2>, 4>{
                 {{2.0 * t, 4}, {2.0 * t, 1}, {2.0 * t - 1, 1}, {2.0 * t - 1, 4}}})
            r.push_back(p);
    r.push_back({0, 4});
    return r;
}

// Star with alternating radii: 2 * points corners, every second one reflex.
inline Ring star(int points)
{
    Ring r;
    for (int k = 0; k < 2 * points; ++k)
    {
        double const angle = k * 3.14159265358979 / points;
        double const radius = (k % 2) ? 0.375 : 1.0;
        r.push_back(
            {static_cast<float>(radius * std::cos(angle)), static_cast<float>(radius * std::sin(angle))});
    }
    return r;
}

// Simple outlines, each with its triangulation count n - 2 (no straight corners).
inline std::vector<NamedRing> simpleRings()
{
    return {
        {"Triangle", {{0, 0}, {1, 0}, {0, 1}}},
        {"ConvexQuad", {{0, 0}, {2, 0}, {2, 1}, {0, 1}}},
        {"UShape", uShape()},
        {"UShapeClockwise", reversed(uShape())},
        {"ArrowConcaveQuad", {{0, 0}, {2, 1}, {0, 2}, {0.5, 1}}},
        {"Comb", comb()},
        {"CombClockwise", reversed(comb())},
        {"Star40", star(20)},
    };
}

// Checks a triangulation of `ring`: indices in range, every triangle
// counter-clockwise with positive area and inside the outline, and the
// triangles' areas adding up to the outline's.
inline void expectCoversRing(Ring const& ring, std::vector<std::uint32_t> const& indices)
{
    ASSERT_EQ(indices.size() % 3, 0u);
    double total = 0.0;
    for (std::size_t t = 0; t < indices.size(); t += 3)
    {
        ASSERT_LT(indices[t], ring.size());
        ASSERT_LT(indices[t + 1], ring.size());
        ASSERT_LT(indices[t + 2], ring.size());
        auto const& a = ring[indices[t]];
        auto const& b = ring[indices[t + 1]];
        auto const& c = ring[indices[t + 2]];
        double const area2 = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
        EXPECT_GT(area2, 0.0) << "triangle " << t / 3 << " is not counter-clockwise";
        EXPECT_TRUE(strictlyInside(ring, (a[0] + b[0] + c[0]) / 3.0, (a[1] + b[1] + c[1]) / 3.0))
            << "triangle " << t / 3 << " lies outside the outline";
        total += area2;
    }
    double const expected = std::fabs(signedArea2(ring));
    EXPECT_NEAR(total, expected, 1e-9 * std::max(1.0, expected));
}

} // namespace ring_fixtures
