/*
 * Checks cdtTriangulate on closed outlines. Valid rings must come back as triangles that cover
 * them, collinear or too short ones as an empty list, and duplicate, crossing, non-finite or
 * wrongly indexed input as an exception. Small helpers turn a ring into vertices and outline
 * edges, so most tests state only the corners. The output is a flat list with three vertex indices
 * per triangle.
 */
#include "island/topology/cdt_triangulator.hpp"

#include "island/topology/ring_fixtures.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace tgrx_core;
using namespace ring_fixtures;

namespace
{

// Keeps the order of the ring, so an index in the output is also the position of that corner in
// the ring.
std::vector<CdtVertexT> verticesOf(Ring const& ring)
{
    return std::vector<CdtVertexT>(ring.begin(), ring.end());
}

// Closes the loop through the modulo and puts the smaller index first: n = 4 gives {0,1}, {1,2},
// {2,3}, {0,3}. Very short rings give degenerate lists: one corner yields {0,0}, two corners yield
// {0,1} twice.
std::vector<CdtEdgeT> outlineOf(std::size_t n)
{
    std::vector<CdtEdgeT> edges;
    for (std::uint32_t k = 0; k < n; ++k)
    {
        std::uint32_t const next = static_cast<std::uint32_t>((k + 1) % n);
        edges.push_back({std::min(k, next), std::max(k, next)});
    }
    return edges;
}

std::vector<std::uint32_t> triangulate(Ring const& ring)
{
    std::vector<std::uint32_t> out;
    cdtTriangulate(verticesOf(ring), outlineOf(ring.size()), out);
    return out;
}

class CdtSimpleRing : public testing::TestWithParam<NamedRing>
{
};

} // namespace

TEST_P(CdtSimpleRing, GivesNMinusTwoTrianglesInside)
{
    Ring const& ring = GetParam().m_Ring;
    std::vector<std::uint32_t> const out = triangulate(ring);
    // A simple polygon with n corners splits into n - 2 triangles when no points are added, each
    // taking three indices.
    EXPECT_EQ(out.size(), 3 * (ring.size() - 2));
    expectCoversRing(ring, out);
}

INSTANTIATE_TEST_SUITE_P(Outlines, CdtSimpleRing, testing::ValuesIn(simpleRings()),
                         [](auto const& info) { return info.param.m_Name; });

TEST(CdtTriangulate, StraightCornerIsKept)
{
    // A corner in the middle of a straight edge still appears in the output.
    Ring const ring{{0, 0}, {1, 0}, {2, 0}, {2, 2}, {0, 2}};
    std::vector<std::uint32_t> const out = triangulate(ring);
    // Five corners give three triangles, hence 9 indices. Dropping the straight corner would leave
    // a quad with 6.
    EXPECT_EQ(out.size(), 9u);
    EXPECT_NE(std::find(out.begin(), out.end(), 1u), out.end());
    expectCoversRing(ring, out);
}

TEST(CdtTriangulate, CornerTouchingAnEdgeIsAccepted)
{
    // A notch from the top reaches down onto the bottom edge: two lobes that
    // meet at corner 4 without crossing. No triangle may fill the notch.
    Ring const ring{{0, 0}, {6, 0}, {6, 6}, {4, 6}, {3, 0}, {2, 6}, {0, 6}};
    std::vector<std::uint32_t> out;
    ASSERT_NO_THROW(cdtTriangulate(verticesOf(ring), outlineOf(ring.size()), out));
    // Corner 4 lies on the edge from 0 to 1 and splits the shape into the quads 0, 4, 5, 6 and 1,
    // 2, 3, 4. Two triangles each make 12 indices, not the 15 that n - 2 would give for seven
    // corners.
    EXPECT_EQ(out.size(), 12u);
    expectCoversRing(ring, out);
}

TEST(CdtTriangulate, TooFewOrCollinearVerticesGiveNothing)
{
    for (Ring const& ring : {Ring{}, Ring{{0, 0}}, Ring{{0, 0}, {1, 1}}, Ring{{0, 0}, {1, 0}, {2, 0}}})
    {
        // Filled beforehand, so the test also shows that old content is cleared when there is
        // nothing to triangulate.
        std::vector<std::uint32_t> out{7, 7, 7};
        cdtTriangulate(verticesOf(ring), outlineOf(ring.size()), out);
        EXPECT_TRUE(out.empty()) << ring.size() << " vertices";
    }
}

TEST(CdtTriangulate, EdgeToAMissingVertexIsRefused)
{
    std::vector<std::uint32_t> out;
    // Three vertices allow indices 0 to 2, so 3 is the first one out of range.
    EXPECT_THROW(cdtTriangulate({{0, 0}, {1, 0}, {0, 1}}, {{0, 3}}, out), std::out_of_range);
}

TEST(CdtTriangulate, DuplicateCornersAreReportedWithBothPositions)
{
    struct Case
    {
        char const* m_Name;
        Ring m_Ring;
        // Positions in the vertex list, the smaller one first. In the pinch case (1,1) stands at 2
        // and again at 6.
        std::uint32_t m_First;
        std::uint32_t m_Second;
    };
    Case const cases[] = {
        // Neighbours on the outline: a zero-length edge.
        {"Adjacent", {{0, 0}, {1, 0}, {1, 0}, {1, 1}, {0, 1}}, 1, 2},
        {"FirstAndLast", {{0, 0}, {1, 0}, {1, 1}, {0, 0}}, 0, 3},
        // Two squares that meet at one corner (a pinch).
        {"NonAdjacentPinch", {{0, 0}, {1, 0}, {1, 1}, {2, 1}, {2, 2}, {1, 2}, {1, 1}, {0, 1}}, 2, 6},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        std::vector<std::uint32_t> out;
        try
        {
            cdtTriangulate(verticesOf(c.m_Ring), outlineOf(c.m_Ring.size()), out);
            ADD_FAILURE() << "no error";
        }
        catch (CdtDuplicateVertexErrorT const& e)
        {
            EXPECT_EQ(e.first(), c.m_First);
            EXPECT_EQ(e.second(), c.m_Second);
        }
    }
}

TEST(CdtTriangulate, CrossingOutlinesAreRefused)
{
    // The bow tie's diagonals cross at (1,1). In the pentagon corner 3 dips below the bottom edge,
    // so its two sides cross that edge at x = 1.75 and x = 0.75.
    Ring const bowTie{{0, 0}, {2, 2}, {2, 0}, {0, 2}};
    Ring const crossedPentagon{{0, 0}, {4, 0}, {4, 3}, {1, -1}, {0, 3}};
    for (Ring const& ring : {bowTie, crossedPentagon})
    {
        std::vector<std::uint32_t> out;
        EXPECT_THROW(cdtTriangulate(verticesOf(ring), outlineOf(ring.size()), out),
                     CdtIntersectingConstraintsErrorT);
    }
}

TEST(CdtTriangulate, NonFiniteVertexIsRefused)
{
    double const nan = std::numeric_limits<double>::quiet_NaN();
    double const inf = std::numeric_limits<double>::infinity();
    // One ring has the bad value in x and the other in y, so both coordinates have to be examined.
    for (Ring const& ring : {Ring{{0, 0}, {nan, 0}, {0, 1}}, Ring{{0, 0}, {1, 0}, {0, inf}}})
    {
        std::vector<std::uint32_t> out;
        EXPECT_THROW(cdtTriangulate(verticesOf(ring), outlineOf(ring.size()), out), CdtNonFiniteVertexErrorT);
    }
}

TEST(CdtTriangulate, ErrorsShareOneBase)
{
    // The face triangulation falls back on the base type alone.
    std::vector<std::uint32_t> out;
    // A repeated corner here and a bow tie in the next call: two different errors, both caught
    // through the base type.
    EXPECT_THROW(cdtTriangulate({{0, 0}, {0, 0}, {1, 1}}, outlineOf(3), out), CdtErrorT);
    EXPECT_THROW(cdtTriangulate({{0, 0}, {2, 2}, {2, 0}, {0, 2}}, outlineOf(4), out), CdtErrorT);
}
