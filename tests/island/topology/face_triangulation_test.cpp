/*
 * Checks how the corner rings of a chunk's faces become triangle records. The usual path builds a
 * chunk from UV outlines and asks its data for the list, which is kept until it is dropped. The
 * lower-level functions are called directly with a work object: one tries the constrained
 * triangulation first, the other clips ears, and both return positions in the ring, not vertex
 * indices. The degeneracy and area tests at the end need no chunk.
 */
#include "island/topology/face_triangulation.hpp"

#include "island/topology/ring_fixtures.hpp"
#include "island/topology/topology_chunk.hpp"
#include "island/topology/triangle_chunk_fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace tgrx_core;
using namespace ring_fixtures;
using namespace triangle_chunk_fixtures;

namespace
{

// Corner positions of every record, in order (valid for chunks built from a
// single face of fresh vertices, where local index = corner position).
std::vector<std::uint32_t> flatCorners(std::vector<TopoTriangleT> const& triangles)
{
    std::vector<std::uint32_t> out;
    for (TopoTriangleT const& t : triangles)
        for (std::int32_t c : t.m_Corners)
            out.push_back(static_cast<std::uint32_t>(c));
    return out;
}

// Closes a non-empty list of corners by repeating its first one: 0, 1, 5 becomes 0, 1, 5, 0. An
// empty list has no front() to repeat.
ArrayT<int> closedRing(std::vector<int> const& corners)
{
    ArrayT<int> ring;
    for (int c : corners)
        ring.pushBack(c);
    ring.pushBack(corners.front());
    return ring;
}

class SingleFaceTriangles : public testing::TestWithParam<NamedRing>
{
};

} // namespace

TEST_P(SingleFaceTriangles, GiveNMinusTwoRecordsInsideTheFace)
{
    Ring const& ring = GetParam().m_Ring;
    ChunkBuilder builder;
    builder.addUvFace(ring);
    auto chunk = builder.build();
    std::vector<TopoTriangleT> const& triangles = chunk->data().getTriangles();
    // Cutting a simple outline of n corners between its corners gives n - 2 triangles; the ring
    // here is the open outline, so its size is n.
    EXPECT_EQ(triangles.size(), ring.size() - 2);
    expectCoversRing(ring, flatCorners(triangles));
    // A new record carries no cached results: nothing may be set in its spaces before someone asks
    // for a value.
    for (TopoTriangleT const& t : triangles)
        for (TopoTriangleSpaceT const& s : t.m_Spaces)
            EXPECT_TRUE(!s.m_Normal && !s.m_Area3d && !s.m_FrameInverse && !s.m_TriMatrix && !s.m_Invalid);
}

INSTANTIATE_TEST_SUITE_P(Outlines, SingleFaceTriangles, testing::ValuesIn(simpleRings()),
                         [](auto const& info) { return info.param.m_Name; });

TEST(FaceTriangulation, TriangleFaceKeepsItsCornerOrder)
{
    // Clockwise on purpose: a triangulated face would come back counter-clockwise.
    ChunkBuilder builder;
    builder.addUvFace({{0, 0}, {0, 1}, {1, 0}});
    auto chunk = builder.build();
    std::vector<TopoTriangleT> const& triangles = chunk->data().getTriangles();
    ASSERT_EQ(triangles.size(), 1u);
    EXPECT_EQ(triangles[0].m_Corners, (std::array<std::int32_t, 3>{0, 1, 2}));
}

TEST(FaceTriangulation, RecordsOfSeveralFacesUseTheirOwnVertices)
{
    ChunkBuilder builder;
    builder.addUvFace({{0, 0}, {1, 0}, {0, 1}});
    builder.addUvFace({{2, 0}, {3, 0}, {3, 1}, {2, 1}});
    builder.addUvFace({{5, 0}, {8, 0}, {8, 3}, {7, 3}, {7, 1}, {6, 1}, {6, 3}, {5, 3}});
    auto chunk = builder.build();
    TopoChunkDataT& data = chunk->data();
    std::vector<TopoTriangleT> const& triangles = data.getTriangles();
    EXPECT_EQ(triangles.size(), 1u + 2u + 6u);

    // Every record lies within one face's vertex set (faces do not share
    // vertices here: 0-2, 3-6, 7-14), and the UV areas add up per chunk.
    double area = 0.0;
    for (TopoTriangleT const& t : triangles)
    {
        auto const group = [](int v) { return v < 3 ? 0 : v < 7 ? 1 : 2; };
        EXPECT_EQ(group(t.m_Corners[0]), group(t.m_Corners[1]));
        EXPECT_EQ(group(t.m_Corners[0]), group(t.m_Corners[2]));
        UvCoordT const& a = data.m_Vertices[t.m_Corners[0]].m_Uv;
        UvCoordT const& b = data.m_Vertices[t.m_Corners[1]].m_Uv;
        UvCoordT const& c = data.m_Vertices[t.m_Corners[2]].m_Uv;
        // The absolute value is needed because a triangle face keeps its corner order and so may
        // be clockwise; signed areas could cancel.
        area += 0.5 * std::fabs((b.m_U - a.m_U) * (c.m_V - a.m_V) - (b.m_V - a.m_V) * (c.m_U - a.m_U));
    }
    // The U-shaped face is a 3 by 3 square less a notch 1 wide and 2 high, which leaves 7.
    EXPECT_DOUBLE_EQ(area, 0.5 + 1.0 + 7.0);
}

TEST(FaceTriangulation, ListIsKeptUntilTheChunkDropsIt)
{
    ChunkBuilder builder;
    builder.addUvFace({{0, 0}, {2, 0}, {2, 1}, {0, 1}});
    auto chunk = builder.build();
    TopoChunkDataT& data = chunk->data();
    std::vector<TopoTriangleT>& first = data.getTriangles();
    // A marker value: finding 42 again below shows that the stored list was returned and not a new
    // one with the field unset.
    first[0].m_Spaces[0].m_Area3d = 42.0f;
    EXPECT_EQ(&data.getTriangles(), &first);
    EXPECT_EQ(data.getTriangles()[0].m_Spaces[0].m_Area3d, 42.0f);

    // From here on the reference first points into a dropped list and must not be used again; the
    // next getTriangles() builds two new records without the marker.
    data.dropDerived();
    EXPECT_FALSE(data.m_Triangles.has_value());
    EXPECT_EQ(data.getTriangles().size(), 2u);
    EXPECT_FALSE(data.getTriangles()[0].m_Spaces[0].m_Area3d.has_value());
}

TEST(FaceTriangulation, ChunkWithoutFacesStoresAnEmptyList)
{
    ChunkBuilder builder;
    auto chunk = builder.build();
    EXPECT_TRUE(chunk->data().getTriangles().empty());
    // An empty list counts as built, so it can be told from a list that was dropped.
    EXPECT_TRUE(chunk->data().m_Triangles.has_value());
}

TEST(FaceTriangulation, FacesWithFewerThanThreeCornersGiveNoRecord)
{
    // One- and two-corner faces make cornerCount - 2 x faceCount negative;
    // building the list must neither throw nor reserve absurdly.
    ChunkBuilder builder;
    // Three corners on two faces give 3 - 2 x 2 = -1, which would be a huge count in an unsigned
    // type.
    builder.addUvFace({{0, 0}});
    builder.addUvFace({{1, 0}, {2, 0}});
    auto chunk = builder.build();
    EXPECT_TRUE(chunk->data().getTriangles().empty());
}

// Faces the constrained triangulation refuses: the records come from the ear
// clipper, and still cover the face where it does not cross itself.
TEST(FaceTriangulation, RefusedFacesAreEarClipped)
{
    struct Case
    {
        char const* m_Name;
        std::vector<Corner> m_Vertices; // fresh mesh vertices
        std::vector<int> m_Face;        // mesh vertex indices, corner order
        bool m_Covers;                  // the records cover the outline exactly
    };
    auto c = [](float u, float v) { return Corner{u, v, {u, v, 0}, {u, v, 0}}; };
    // The two pinch cases have the same outline. In one, two mesh vertices, 2 and 6, lie at (1,
    // 1); in the other the face names vertex 2 twice. The bow-tie crosses itself, so it has no
    // exact cover to compare with.
    Case const cases[] = {
        {"AdjacentCornersAtOnePosition",
         {c(0, 0), c(1, 0), c(1, 0), c(1, 1), c(0, 1)},
         {0, 1, 2, 3, 4},
         true},
        {"PinchAtTwoVertices",
         {c(0, 0), c(1, 0), c(1, 1), c(2, 1), c(2, 2), c(1, 2), c(1, 1), c(0, 1)},
         {0, 1, 2, 3, 4, 5, 6, 7},
         true},
        {"PinchAtOneVertex",
         {c(0, 0), c(1, 0), c(1, 1), c(2, 1), c(2, 2), c(1, 2), c(0, 1)},
         {0, 1, 2, 3, 4, 5, 2, 6},
         true},
        {"BowTie", {c(0, 0), c(2, 2), c(2, 0), c(0, 2)}, {0, 1, 2, 3}, false},
    };
    for (Case const& tc : cases)
    {
        SCOPED_TRACE(tc.m_Name);
        ChunkBuilder builder;
        for (Corner const& v : tc.m_Vertices)
            builder.addVertex(v);
        builder.addFaceOf(tc.m_Face);
        auto chunk = builder.build();
        TopoChunkDataT& data = chunk->data();
        ArrayT<int> const& ring = data.m_Faces.begin()->second;

        // Separate work objects, so that the second result cannot depend on what the first call
        // left behind.
        FaceTriangulatorT work;
        FaceTriangulatorT fallbackWork;
        std::vector<std::uint32_t> const viaCdt = triangulateFace(work, data.m_Vertices, ring);
        std::vector<std::uint32_t> const viaEarcut = earcutFace(fallbackWork, data.m_Vertices, ring);
        ASSERT_FALSE(viaEarcut.empty());
        EXPECT_EQ(viaCdt, viaEarcut);

        std::vector<TopoTriangleT> const& triangles = data.getTriangles();
        ASSERT_EQ(triangles.size() * 3, viaEarcut.size());
        // The returned numbers are positions in the ring and go through ring[] to reach vertices.
        // In PinchAtOneVertex positions 2 and 6 name the same vertex, so positions and vertex
        // indices cannot be used for each other.
        for (std::size_t t = 0; t < triangles.size(); ++t)
            for (int k = 0; k < 3; ++k)
                EXPECT_EQ(triangles[t].m_Corners[k], ring[viaEarcut[3 * t + k]]);

        if (tc.m_Covers)
        {
            Ring outline;
            for (std::size_t k = 0; k + 1 < ring.size(); ++k)
            {
                UvCoordT const& uv = data.m_Vertices[ring[k]].m_Uv;
                outline.push_back({uv.m_U, uv.m_V});
            }
            expectCoversRing(outline, viaCdt);
        }
    }
}

TEST(FaceTriangulation, WorkObjectIsReusedAcrossFaces)
{
    ChunkBuilder builder;
    builder.addUvFace(uShape());
    builder.addUvFace({{0, 0}, {2, 2}, {2, 0}, {0, 2}}); // refused: ear-clipped
    builder.addUvFace(comb());
    auto chunk = builder.build();
    TopoChunkDataT& data = chunk->data();
    // Carried from face to face, also through one that the constrained triangulation refuses, so
    // state left over from an earlier ring would show as a difference from the fresh object.
    FaceTriangulatorT shared;
    for (auto const& [id, ring] : data.m_Faces)
    {
        std::vector<std::uint32_t> const reused = triangulateFace(shared, data.m_Vertices, ring);
        FaceTriangulatorT fresh;
        EXPECT_EQ(reused, triangulateFace(fresh, data.m_Vertices, ring)) << "face " << id;
    }
}

TEST(FaceTriangulation, RingNamingAMissingVertexIsRefused)
{
    // Three vertices allow the indices 0 to 2, so 5 lies above the range and -1 below it.
    std::vector<TopoVertT> vertices(3);
    FaceTriangulatorT work;
    EXPECT_THROW(triangulateFace(work, vertices, closedRing({0, 1, 5})), std::out_of_range);
    EXPECT_THROW(triangulateFace(work, vertices, closedRing({0, -1, 2})), std::out_of_range);
    EXPECT_THROW(earcutFace(work, vertices, closedRing({0, 1, 5})), std::out_of_range);
}

TEST(FaceTriangulation, DegenerateTriangleTest)
{
    struct Case
    {
        char const* m_Name;
        Float2T m_A, m_B, m_C;
        bool m_Degenerate;
    };
    // The limit depends on where the points lie. Near the origin an area of 5e-15 still counts as
    // a triangle, while TurnedLine, with coordinates up to about 0.85, has 1e-9 and does not.
    // ThinSliver has 0.5 x 0.8 x 1e-5 = 4e-6, well above the rounding there. At 1000 neighbouring
    // floats are about 6e-5 apart, so rounding can move the FarCollinear points off their line.
    // ClockwiseUnit shows that the sign of the area does not matter.
    Case const cases[] = {
        {"Collinear", {0, 0}, {1, 0}, {2, 0}, true},
        {"Area5e-15", {0, 0}, {1e-7f, 0}, {0, 1e-7f}, false},
        {"Area5e-17", {0, 0}, {1e-8f, 0}, {0, 1e-8f}, true},
        {"TwoCoincidentCorners", {3, 4}, {3, 4}, {5, 6}, true},
        {"ClockwiseUnit", {0, 0}, {0, 1}, {1, 0}, false},
        // Three points of a line turned by 42 degrees, rounded to float: an
        // area of 1e-9, no more than the rounding gives.
        {"TurnedLine",
         {0.1f, 0.1f},
         {0.1f + 0.5f * 0.743144825f, 0.1f + 0.5f * 0.669130606f},
         {0.1f + 0.743144825f, 0.1f + 0.669130606f},
         true},
        // A sliver 1e-5 high at the same place is a face.
        {"ThinSliver", {0.1f, 0.1f}, {0.5f, 0.10001f}, {0.9f, 0.1f}, false},
        {"FarCollinear", {1000.0f, 1000.0f}, {1000.3f, 1000.1f}, {1000.6f, 1000.2f}, true},
    };
    for (Case const& c : cases)
        EXPECT_EQ(isDegenerateTriangle(c.m_A, c.m_B, c.m_C), c.m_Degenerate) << c.m_Name;
}

TEST(FaceTriangulation, DegenerateTriangleTestReadsTheContextsPoints)
{
    // Indices from 3 on name extra points of the work context.
    struct Context
    {
        std::vector<UvCoordT> m_Points{{0, 0}, {1, 0}, {2, 0}, {0, 1e-7f}, {1e-7f, 0}};
        UvCoordT indexUv(int k) const { return m_Points.at(k); }
    } const context;
    EXPECT_TRUE(isDegenerateTriangle(context, closedRing({0, 1, 2})));
    EXPECT_FALSE(isDegenerateTriangle(context, closedRing({0, 4, 3})));
    ArrayT<int> tooShort;
    tooShort.pushBack(0);
    tooShort.pushBack(0);
    // Two entries are one corner and its repeat: there is no triangle, so the answer is degenerate
    // rather than a read of missing corners.
    EXPECT_TRUE(isDegenerateTriangle(context, tooShort));
}

TEST(FaceTriangulation, TriangleArea3d)
{
    struct Case
    {
        char const* m_Name;
        Float3T m_P0, m_P1, m_P2;
        double m_Area;
    };
    // ThreeFourInXZ has edges (3, 0, 0) and (0, 0, 4) from its first point; their cross product is
    // 12 long, and half of that is 6.
    Case const cases[] = {
        {"UnitRightTriangle", {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, 0.5},
        {"Collinear", {0, 0, 0}, {1, 1, 1}, {2, 2, 2}, 0.0},
        {"ThreeFourInXZ", {1, 1, 1}, {4, 1, 1}, {1, 1, 5}, 6.0},
        {"Coincident", {2, 3, 4}, {2, 3, 4}, {2, 3, 4}, 0.0},
    };
    for (Case const& c : cases)
        EXPECT_DOUBLE_EQ(triangleArea3d(c.m_P0, c.m_P1, c.m_P2), c.m_Area) << c.m_Name;
}
