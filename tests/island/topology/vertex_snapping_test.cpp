/*
 * Snaps the UVs of a chunk's vertices to a texel grid and checks where they land, which vertices
 * each mode picks, and which grids are refused. The grid starts at the lower corner of the box
 * passed in, and one step on both axes is the box height divided by the texture size. Which
 * vertices count as corners or sides depends on the chunk's own UV box instead. Most mode tests
 * use an island lying off the grid, so that a snapped vertex shows up as a changed UV against the
 * untouched input mesh.
 */
#include "island/topology/vertex_snapping.hpp"

#include "island/topology/mesh_fixtures.hpp"
#include "island/topology/topology_chunk.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>

using namespace tgrx_core;
using mesh_fixtures::TestMeshT;

using ModeT = TGRX_PIXEL_PERFECT_VERT_ALIGN_MODE;
using TargetT = TGRX_PIXEL_PERFECT_ALIGN_TARGET;

// One vertex, one grid and the UV expected after snapping. The texture size counts the steps along
// the height of the box.
struct SnapCase
{
    char const* m_Name;
    BoxT m_Box;
    int m_TextureSize;
    TargetT m_Target;
    float m_U, m_V;
    float m_ExpectedU, m_ExpectedV;
};

// GoogleTest finds this overload through the argument's namespace, so it has to stay beside the
// struct. Failures then show the case name instead of raw bytes.
void PrintTo(SnapCase const& c, std::ostream* os)
{
    *os << c.m_Name;
}

class VertexSnapGrid : public ::testing::TestWithParam<SnapCase>
{
};

TEST_P(VertexSnapGrid, AllModeLandsOnTheGrid)
{
    SnapCase const& c = GetParam();
    TestMeshT m;
    m.vert(c.m_U, c.m_V);
    // A face with a single corner makes a chunk of one vertex, which is therefore local index 0.
    m.face({0});
    TopoIslandChunkT chunk = m.chunk();
    chunk.pixelPerfectVertAlign(c.m_Box, c.m_TextureSize, ModeT::ALL, c.m_Target);
    EXPECT_FLOAT_EQ(chunk.vertexUv(0).m_U, c.m_ExpectedU);
    EXPECT_FLOAT_EQ(chunk.vertexUv(0).m_V, c.m_ExpectedV);
}

// With step 0.25, corner mode rounds the step count: 0.26 is 1.04 steps, giving 0.25. Centre mode
// rounds after taking off half a step and adds it back: 0.49 is 1.96 steps, 1.46 rounds to 1, and
// 1.5 steps are 0.375. In the box of width 2, 0.3 goes to 0.25; a step taken from the width would
// give 0.5. With the box starting at 0.1, 0.3 is 0.8 steps in and lands on 0.1 + 0.25.
INSTANTIATE_TEST_SUITE_P(
    Grid, VertexSnapGrid,
    ::testing::Values(
        SnapCase{"Corner", BoxT(0, 0, 1, 1), 4, TargetT::CORNER, 0.26f, 0.49f, 0.25f, 0.5f},
        SnapCase{"Center", BoxT(0, 0, 1, 1), 4, TargetT::CENTER, 0.26f, 0.49f, 0.375f, 0.375f},
        SnapCase{"BoxHeightSetsBothSteps", BoxT(0, 0, 2, 1), 4, TargetT::CORNER, 0.3f, 0.1f, 0.25f, 0.0f},
        SnapCase{"CenterOfTexelStays", BoxT(0, 0, 1, 1), 4, TargetT::CENTER, 0.125f, 0.125f, 0.125f, 0.125f},
        SnapCase{"HalfStepRoundsAwayFromZero", BoxT(0, 0, 1, 1), 4, TargetT::CORNER, 0.125f, 0.125f, 0.25f,
                 0.25f},
        SnapCase{"NegativeHalfStepRoundsAwayFromZero", BoxT(0, 0, 1, 1), 4, TargetT::CORNER, -0.125f, -0.375f,
                 -0.25f, -0.5f},
        SnapCase{"GridStartsAtTheBoxCorner", BoxT(0.1, 0.2, 1.1, 1.2), 4, TargetT::CORNER, 0.3f, 0.5f, 0.35f,
                 0.45f},
        SnapCase{"UnknownTargetActsAsCorner", BoxT(0, 0, 1, 1), 4, static_cast<TargetT>(5), 0.26f, 0.49f,
                 0.25f, 0.5f}),
    [](auto const& info) { return std::string(info.param.m_Name); });

namespace
{

// A unit square island split into a 3 x 3 grid of quads: 16 vertices, the
// middle four inside, eight on the sides (not corners) and four corners.
TestMeshT squareIsland()
{
    TestMeshT m;
    // Vertex index is 4 * y + x. The offsets 0.01 and 0.02 keep each coordinate off the grids of 2
    // and 8 steps used below; a vertex already on the grid would look unmoved even when snapped.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            m.vert(0.01f + float(x) / 3.0f, 0.02f + float(y) / 3.0f);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x)
        {
            int const a = 4 * y + x;
            // Corners run around the quad: for a = 5 they are 5, 6, 10, 9.
            m.face({a, a + 1, a + 5, a + 4});
        }
    return m;
}

// Per input vertex: whether its UV in the chunk differs from the mesh's.
std::vector<bool> movedVertices(TopoIslandChunkT& chunk, TestMeshT const& m)
{
    std::vector<bool> moved(m.m_Verts.size(), false);
    for (std::size_t i = 0; i < chunk.vertCount(); ++i)
    {
        // Local indices follow the faces, not the mesh, so results are filed under the input
        // index. The exact comparison works because an unsnapped vertex keeps its UV bit for bit.
        auto const input = static_cast<std::size_t>(chunk.data().m_Vertices[i].m_InputIndex);
        UvVertT const& src = m.m_Verts[input];
        moved[input] = chunk.vertexUv(i).m_U != src.m_U || chunk.vertexUv(i).m_V != src.m_V;
    }
    return moved;
}

bool isCorner(int x, int y)
{
    return (x == 0 || x == 3) && (y == 0 || y == 3);
}

// Includes the four corners, which lie on two sides each and move in side mode as well.
bool isOnSide(int x, int y)
{
    return x == 0 || x == 3 || y == 0 || y == 3;
}

} // namespace

TEST(VertexSnapModes, BoundingBoxCornersMovesTheFourCornersOnly)
{
    TestMeshT m = squareIsland();
    TopoIslandChunkT chunk = m.chunk();
    // The box given here sets the grid alone. The island spans (0.01, 0.02) to (1.01, 1.02), and
    // its own corners are the ones that move.
    chunk.pixelPerfectVertAlign(BoxT(0, 0, 1, 1), 8, ModeT::BOUNDING_BOX_CORNERS, TargetT::CORNER);
    std::vector<bool> const moved = movedVertices(chunk, m);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(moved[static_cast<std::size_t>(i)], isCorner(i % 4, i / 4)) << "vertex " << i;
}

TEST(VertexSnapModes, BoundingBoxMovesEveryVertexOnASide)
{
    TestMeshT m = squareIsland();
    TopoIslandChunkT chunk = m.chunk();
    chunk.pixelPerfectVertAlign(BoxT(0, 0, 1, 1), 8, ModeT::BOUNDING_BOX, TargetT::CORNER);
    std::vector<bool> const moved = movedVertices(chunk, m);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(moved[static_cast<std::size_t>(i)], isOnSide(i % 4, i / 4)) << "vertex " << i;
}

TEST(VertexSnapModes, ToleranceOfCornersAndSides)
{
    // Corners: a squared distance of 1e-12 counts.
    TestMeshT m;
    m.vert(0, 0);
    m.vert(1, 0);
    m.vert(1, 1);
    m.vert(1e-6f, 1.0f); // 1e-6 from the corner (0, 1)
    m.vert(0.3f, 0.6f);  // inside
    m.face({0, 1, 2, 3});
    m.face({0, 4, 3});
    TopoIslandChunkT corners = m.chunk();
    corners.pixelPerfectVertAlign(BoxT(0, 0, 1, 1), 4, ModeT::BOUNDING_BOX_CORNERS, TargetT::CENTER);
    // 1e-6 is 0.000004 steps; less half a step that rounds to 0, which gives 0.125. An exact 0
    // would round to -1 and give -0.125.
    EXPECT_FLOAT_EQ(corners.vertexUv(3).m_U, 0.125f);
    EXPECT_FLOAT_EQ(corners.vertexUv(4).m_U, 0.3f);

    // The chunk box is (0, 0) - (1 + 2e-5, 1.2): (1, 1) lies 2e-5 inside the
    // right side and below the top side, so it is on no side.
    TestMeshT s;
    s.vert(0, 0);
    s.vert(1, 0);
    s.vert(1, 1);
    s.vert(0, 1);
    s.vert(0.2f, 1.0f + 2e-5f);
    // This vertex alone stretches the box to the right and upwards, which takes (1, 1) off both
    // sides.
    s.vert(1.0f + 2e-5f, 1.2f);
    s.face({0, 1, 2, 3});
    s.face({3, 2, 4});
    s.face({2, 5, 4});
    TopoIslandChunkT sides = s.chunk();
    ASSERT_FLOAT_EQ(static_cast<float>(sides.uvBox().m_Max.m_Y), 1.2f);
    // Centre is used because corner would leave 0 and 1 where they are, and a snapped vertex could
    // not be told from a skipped one.
    sides.pixelPerfectVertAlign(BoxT(0, 0, 1, 1), 4, ModeT::BOUNDING_BOX, TargetT::CENTER);
    EXPECT_FLOAT_EQ(sides.vertexUv(0).m_U, -0.125f); // left side; -0.5 steps round away from zero
    EXPECT_FLOAT_EQ(sides.vertexUv(3).m_V, 1.125f);  // (0, 1) on the left side
    EXPECT_FLOAT_EQ(sides.vertexUv(2).m_U, 1.0f);    // 2e-5 from the right side: stays
    EXPECT_FLOAT_EQ(sides.vertexUv(2).m_V, 1.0f);
    EXPECT_FLOAT_EQ(sides.vertexUv(4).m_U, 0.2f);   // near no side
    EXPECT_FLOAT_EQ(sides.vertexUv(5).m_U, 1.125f); // on the right and the top side
}

TEST(VertexSnapModes, BorderEdgesOfAClosedFanMoveTheRimOnly)
{
    TestMeshT m;
    // Off the 1/16 grid on purpose: if the centre were snapped it would go to (0.5, 0.5) and show
    // as moved.
    int const centre = m.vert(0.51f, 0.52f);
    for (int i = 0; i < 6; ++i)
        m.vert(0.5f + 0.3f * std::cos(float(i)), 0.5f + 0.3f * std::sin(float(i)));
    // The remainder closes the fan, as the last face is centre, 6, 1. Each spoke then belongs to
    // two triangles and each rim edge to one, which makes the rim the border.
    for (int i = 0; i < 6; ++i)
        m.face({centre, 1 + i, 1 + (i + 1) % 6});
    TopoIslandChunkT chunk = m.chunk();
    chunk.pixelPerfectVertAlign(BoxT(0, 0, 1, 1), 16, ModeT::BORDER_EDGES, TargetT::CORNER);
    std::vector<bool> const moved = movedVertices(chunk, m);
    EXPECT_FALSE(moved[0]);
    for (int i = 1; i <= 6; ++i)
        EXPECT_TRUE(moved[static_cast<std::size_t>(i)]) << "rim vertex " << i;
}

TEST(VertexSnapModes, NoneAndUnknownModesChangeNothing)
{
    TestMeshT m = squareIsland();
    TopoIslandChunkT chunk = m.chunk();
    // The three calls work on the same chunk, so the single check at the end covers them all.
    chunk.pixelPerfectVertAlign(BoxT(0, 0, 1, 1), 8, ModeT::NONE, TargetT::CORNER);
    chunk.pixelPerfectVertAlign(BoxT(0, 0, 1, 1), 8, static_cast<ModeT>(9), TargetT::CORNER);
    // Nothing snaps, so bad grid values are not looked at either.
    chunk.pixelPerfectVertAlign(BoxT(0, 0, 1, 1), 0, ModeT::NONE, TargetT::CORNER);
    for (bool moved : movedVertices(chunk, m))
        EXPECT_FALSE(moved);
}

TEST(VertexSnapModes, CachesKeepDescribingTheChunkBeforeSnapping)
{
    TestMeshT m = squareIsland();
    TopoIslandChunkT chunk = m.chunk();
    // Both values are read before snapping so that they are already computed. Snapping at step 0.5
    // moves the vertices to span (0, 0) to (1, 1), yet uvBox still reports (0.01, 0.02) to (1.01,
    // 1.02). Code that needs the box of the snapped UVs cannot take it from here.
    float const area = chunk.facesArea();
    BoxT const box = chunk.uvBox();
    chunk.pixelPerfectVertAlign(BoxT(0, 0, 1, 1), 2, ModeT::ALL, TargetT::CORNER);
    EXPECT_FLOAT_EQ(chunk.facesArea(), area);
    EXPECT_EQ(chunk.uvBox(), box);
    EXPECT_FLOAT_EQ(chunk.vertexUv(0).m_U, 0.0f);
    EXPECT_FLOAT_EQ(chunk.vertexUv(2).m_U, 0.5f); // input vertex 5: 0.01 + 1/3 -> 0.5
}

struct BadGridCase
{
    char const* m_Name;
    BoxT m_Box;
    int m_TextureSize;
};

void PrintTo(BadGridCase const& c, std::ostream* os)
{
    *os << c.m_Name;
}

class VertexSnapBadGrid : public ::testing::TestWithParam<BadGridCase>
{
};

// The whole grid has to be checked before the first write. With an off-grid island in ALL mode,
// even one vertex snapped before the exception would show.
TEST_P(VertexSnapBadGrid, IsRefusedBeforeAnyVertexMoves)
{
    TestMeshT m = squareIsland();
    TopoIslandChunkT chunk = m.chunk();
    EXPECT_THROW(
        chunk.pixelPerfectVertAlign(GetParam().m_Box, GetParam().m_TextureSize, ModeT::ALL, TargetT::CORNER),
        std::invalid_argument);
    for (bool moved : movedVertices(chunk, m))
        EXPECT_FALSE(moved);
}

// NaN compares false with everything and infinity passes as a positive height, so each needs a
// case of its own next to zero and negative heights.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The box faults are all in the vertical values, as the step comes from the height. The
// upside-down box has height 0 - 1 = -1. Case names become part of the test names, so they must be
// unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Faults, VertexSnapBadGrid,
                         ::testing::Values(BadGridCase{"TextureSizeZero", BoxT(0, 0, 1, 1), 0},
                                           BadGridCase{"NegativeTextureSize", BoxT(0, 0, 1, 1), -4},
                                           BadGridCase{"ZeroHeightBox", BoxT(0, 0, 1, 0), 4},
                                           BadGridCase{"UpsideDownBox", BoxT(0, 1, 1, 0), 4},
                                           BadGridCase{"NanBox", BoxT(0, kNan, 1, 1), 4},
                                           BadGridCase{"InfiniteBox", BoxT(0, 0, 1, kInf), 4}),
                         [](auto const& info) { return std::string(info.param.m_Name); });
