/*
 * Checks the measures of a chunk: UV and 3D face areas, texel density, and the maps from 3D to UV
 * kept per triangle, along with the solveFrameInverse function. Meshes are built by adding
 * vertices first and then faces that name them by index. Areas and triangle maps are cached, so
 * several tests also pin down which operations keep a cached value and which drop it. LOCAL and
 * GLOBAL positions are often given different shapes, so that mixing up the two spaces changes the
 * result.
 */
#include "island/topology/chunk_measures.hpp"

#include "island/topology/mesh_fixtures.hpp"
#include "island/topology/topology_chunk.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <random>
#include <string>

using namespace tgrx_core;
using mesh_fixtures::ringOf;
using mesh_fixtures::TestMeshT;

namespace
{

constexpr auto LOCAL = TGRX_COORD_SPACE::LOCAL;
constexpr auto GLOBAL = TGRX_COORD_SPACE::GLOBAL;

} // namespace

struct UvFaceCase
{
    char const* m_Name;
    std::vector<std::pair<float, float>> m_Uvs;
    // Absolute area, the same for both winding directions. Signed parts still cancel inside one
    // face: the bow tie's cross products are 0, -1, 1 and 0, so it measures 0.
    double m_Area;
};

// GoogleTest finds this by argument-dependent lookup, so it has to live in the namespace of the
// type. Without it a failing case would be printed as raw bytes.
void PrintTo(UvFaceCase const& c, std::ostream* os)
{
    *os << c.m_Name;
}

class ChunkFaceUvArea : public ::testing::TestWithParam<UvFaceCase>
{
};

TEST_P(ChunkFaceUvArea, MatchesTheAbsoluteShoelaceArea)
{
    TestMeshT m;
    std::vector<int> corners;
    for (auto const& [u, v] : GetParam().m_Uvs)
        corners.push_back(m.vert(u, v));
    m.face(corners);
    TopoIslandChunkT chunk = m.chunk();
    ArrayT<int> const& ring = chunk.data().m_Faces.at(0);
    // The ring holds one entry more than the face has corners, so the corner count is size() - 1.
    EXPECT_DOUBLE_EQ(chunk.faceUvArea(ring.size() - 1, ring), GetParam().m_Area);
    // With a single face the sum over the chunk equals the area of that face, here rounded to
    // float.
    EXPECT_FLOAT_EQ(chunk.facesArea(), static_cast<float>(GetParam().m_Area));
}

INSTANTIATE_TEST_SUITE_P(
    Faces, ChunkFaceUvArea,
    ::testing::Values(UvFaceCase{"CounterClockwiseTriangle", {{0, 0}, {1, 0}, {0, 1}}, 0.5},
                      UvFaceCase{"ClockwiseTriangle", {{0, 0}, {0, 1}, {1, 0}}, 0.5},
                      UvFaceCase{"Quad", {{0, 0}, {2, 0}, {2, 1}, {0, 1}}, 2.0},
                      UvFaceCase{"ConcaveL", {{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}}, 3.0},
                      UvFaceCase{"BowTieCancelsOut", {{0, 0}, {1, 1}, {1, 0}, {0, 1}}, 0.0},
                      UvFaceCase{"TwoCorners", {{0, 0}, {5, 5}}, 0.0}, UvFaceCase{"OneCorner", {{3, 3}}, 0.0},
                      UvFaceCase{"ZeroAreaTriangle", {{0, 0}, {1, 1}, {2, 2}}, 0.0}),
    [](auto const& info) { return std::string(info.param.m_Name); });

TEST(ChunkFaceArea3d, PlanarSquareNonPlanarQuadAndSpaces)
{
    TestMeshT m;
    m.vert3(0, 0, {0, 0, 0}, {0, 0, 0});
    m.vert3(1, 0, {1, 0, 0}, {0, 0, 0});
    m.vert3(1, 1, {1, 1, 0}, {0, 0, 3});
    m.vert3(0, 1, {0, 1, 0}, {0, 3, 3});
    m.face({0, 1, 2, 3});
    TopoIslandChunkT chunk = m.chunk();
    ArrayT<int> const& ring = chunk.data().m_Faces.at(0);
    EXPECT_DOUBLE_EQ(chunk.faceArea3d(4, ring, LOCAL), 1.0);
    // GLOBAL: (0,0,0) (0,0,0) (0,0,3) (0,3,3): a 3 x 3 square with a collapsed edge.
    EXPECT_DOUBLE_EQ(chunk.faceArea3d(4, ring, GLOBAL), 4.5);
    EXPECT_FLOAT_EQ(chunk.faces3dArea(LOCAL), 1.0f);
    EXPECT_FLOAT_EQ(chunk.faces3dArea(GLOBAL), 4.5f);
    // The count passed in decides how many corners are used, not the length of the ring. Two
    // corners span no area.
    EXPECT_DOUBLE_EQ(chunk.faceArea3d(2, ring, LOCAL), 0.0);

    // A saddle: the area of its projection onto the best-fitting plane.
    TestMeshT s;
    // Opposite corners share a height: 0, 1, 0, 1. Half the cross product of the diagonals (1,1,0)
    // and (-1,1,0) has length 1, the expected area. Adding up two triangles would give sqrt(3),
    // about 1.73.
    s.vert3(0, 0, {0, 0, 0}, {});
    s.vert3(1, 0, {1, 0, 1}, {});
    s.vert3(1, 1, {1, 1, 0}, {});
    s.vert3(0, 1, {0, 1, 1}, {});
    s.face({0, 1, 2, 3});
    TopoIslandChunkT saddle = s.chunk();
    ArrayT<int> const& sring = saddle.data().m_Faces.at(0);
    EXPECT_DOUBLE_EQ(saddle.faceArea3d(4, sring, LOCAL), 1.0);
}

TEST(ChunkFaceArea3d, CornerCountBeyondTheRingAndBadSpaceThrow)
{
    TestMeshT m;
    m.vert(0, 0);
    m.vert(1, 0);
    m.vert(0, 1);
    m.face({0, 1, 2});
    TopoIslandChunkT chunk = m.chunk();
    ArrayT<int> const& ring = chunk.data().m_Faces.at(0);
    // A triangle has three corners, so 4 is the smallest count that must be refused, even though
    // the ring does have a fourth entry.
    EXPECT_THROW(chunk.faceUvArea(4, ring), std::out_of_range);
    EXPECT_THROW(chunk.faceArea3d(4, ring, LOCAL), std::out_of_range);
    // The count is valid here, which leaves the unknown space as the only reason to throw.
    EXPECT_THROW(chunk.faceArea3d(3, ring, static_cast<TGRX_COORD_SPACE>(7)), std::invalid_argument);
    EXPECT_THROW(chunk.faces3dArea(static_cast<TGRX_COORD_SPACE>(-1)), std::invalid_argument);
}

TEST(ChunkAreaCache, SumsAreCachedUntilUvsAreCopied)
{
    TestMeshT m;
    m.vert(0, 0);
    m.vert(1, 0);
    m.vert(0, 1);
    m.face({0, 1, 2});
    TopoIslandChunkT chunk = m.chunk();
    TopoIslandChunkT other = m.chunk();
    EXPECT_FLOAT_EQ(chunk.facesArea(), 0.5f);
    EXPECT_FLOAT_EQ(chunk.faces3dArea(GLOBAL), 2.0f);
    chunk.vertexUv(1).m_U = 4.0f; // writing a UV keeps every cache
    EXPECT_FLOAT_EQ(chunk.facesArea(), 0.5f);
    other.vertexUv(2).m_V = 3.0f;
    // Copies only vertex 2, and that drops the cached area. The recomputed triangle (0,0), (4,0),
    // (0,3) has area 6, so it also picks up the earlier direct write to vertex 1 that the cache
    // had hidden.
    chunk.copyVertexUvs(other, {{2, 2}});
    EXPECT_FLOAT_EQ(chunk.facesArea(), 6.0f);
}

struct DensityFace
{
    float m_UvSide; // a UV square of this side
    float m_Side3d; // a 3D square of this side (0: degenerate)
};

struct DensityCase
{
    char const* m_Name;
    std::vector<DensityFace> m_Faces;
    float m_Expected;
};

void PrintTo(DensityCase const& c, std::ostream* os)
{
    *os << c.m_Name;
}

namespace
{

// Builds one separate quad per entry, with its own four vertices and the same positions in LOCAL
// and GLOBAL. A 3D side of 0 puts all four 3D corners on one point while the UV square keeps its
// area.
TestMeshT densityMesh(std::vector<DensityFace> const& faces)
{
    TestMeshT m;
    float offset = 0.0f;
    for (DensityFace const& f : faces)
    {
        float const s = f.m_UvSide;
        float const d = f.m_Side3d;
        int const a = m.vert3(offset, 0, {offset, 0, 0}, {offset, 0, 0});
        int const b = m.vert3(offset + s, 0, {offset + d, 0, 0}, {offset + d, 0, 0});
        int const c = m.vert3(offset + s, s, {offset + d, d, 0}, {offset + d, d, 0});
        int const e = m.vert3(offset, s, {offset, d, 0}, {offset, d, 0});
        m.face({a, b, c, e});
        // Larger than the sides used in these tests, so neighbouring squares do not overlap in UV.
        offset += 10.0f;
    }
    return m;
}

} // namespace

class ChunkTexelDensity : public ::testing::TestWithParam<DensityCase>
{
};

TEST_P(ChunkTexelDensity, IsTheAreaWeightedLengthRatio)
{
    TestMeshT m = densityMesh(GetParam().m_Faces);
    TopoIslandChunkT chunk = m.chunk();
    EXPECT_FLOAT_EQ(chunk.texelDensity(LOCAL), GetParam().m_Expected);
}

// Each face contributes the square root of UV area over 3D area, weighted by its UV area.
// TwoScales: (1 * 1 + 1 * 0.5) / 2 = 0.75. A face without 3D area adds 0 above but its UV area
// below: 0.25 * 0.5 / 0.5 = 0.25. A total UV area as tiny as 1e-10 gives 0 instead of the plain
// ratio 1e-5.
INSTANTIATE_TEST_SUITE_P(
    Faces, ChunkTexelDensity,
    ::testing::Values(DensityCase{"OneFace", {{0.5f, 1.0f}}, 0.5f},
                      DensityCase{"ZeroArea3dFaceStillCountsInTheTotal", {{0.5f, 1.0f}, {0.5f, 0.0f}}, 0.25f},
                      DensityCase{"TinyTotalUvArea", {{1e-5f, 1.0f}}, 0.0f}, DensityCase{"NoFaces", {}, 0.0f},
                      DensityCase{"TwoScales", {{1.0f, 1.0f}, {1.0f, 2.0f}}, 0.75f}),
    [](auto const& info) { return std::string(info.param.m_Name); });

TEST(ChunkTexelDensity, CombinedEqualsTheDensityOfAllFacesTogether)
{
    std::vector<DensityFace> const faces = {{0.5f, 1.0f}, {1.0f, 3.0f}, {0.25f, 0.0f}};
    TestMeshT all = densityMesh(faces);
    TopoIslandChunkT joint = all.chunk();
    // The split is uneven on purpose of the check: all faces together give about 0.349, while a
    // plain mean of the two chunk densities, 0.5 and about 0.314, would give about 0.407.
    TestMeshT first = densityMesh({faces[0]});
    TestMeshT rest = densityMesh({faces[1], faces[2]});
    std::vector<TopoIslandChunkT> chunks;
    chunks.emplace_back(first.data());
    chunks.emplace_back(rest.data());
    EXPECT_NEAR(TopoIslandChunkT::combinedTexelDensity(chunks, LOCAL), joint.texelDensity(LOCAL), 1e-6f);
    // No chunks means no total area to divide by; the answer is 0.
    EXPECT_EQ(TopoIslandChunkT::combinedTexelDensity({}, GLOBAL), 0.0f);
}

namespace
{

// A chunk whose only triangle has positions (0,0,0) (1,0,0) (0,1,0) in LOCAL
// space and three points on one line in GLOBAL space, with UVs (0,0) (2,0) (0,2).
TestMeshT frameMesh()
{
    TestMeshT m;
    m.vert3(0, 0, {0, 0, 0}, {0, 0, 0});
    m.vert3(2, 0, {1, 0, 0}, {1, 1, 1});
    m.vert3(0, 2, {0, 1, 0}, {2, 2, 2});
    m.face({0, 1, 2});
    return m;
}

// The six entries are two rows of three: entries 0 to 2 produce the first output coordinate, 3 to
// 5 the second.
void expectMatrix(Float2x3T const& actual, Float2x3T const& expected)
{
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_NEAR(actual[i], expected[i], 1e-6f) << "entry " << i;
}

} // namespace

TEST(ChunkTriangleMaps, FrameInverseTriMatrixAndNormal)
{
    TestMeshT m = frameMesh();
    TopoIslandChunkT chunk = m.chunk();
    TopoTriangleT tri(0, 1, 2);
    // The LOCAL edges from corner 0 are already the x and y unit vectors, so the map onto the unit
    // axes just drops z.
    expectMatrix(chunk.frameInverse(tri, LOCAL), {1, 0, 0, 0, 1, 0});
    // The same edges are (2,0) and (0,2) in UV, so a step of 1 along x in 3D becomes 2 along u.
    expectMatrix(chunk.triMatrix(tri, LOCAL), {2, 0, 0, 0, 2, 0});
    // Both results are stored in the triangle record that was passed in, under the space asked
    // for; the GLOBAL slot stays empty.
    EXPECT_TRUE(tri.space(LOCAL).m_FrameInverse && tri.space(LOCAL).m_TriMatrix);
    EXPECT_FALSE(tri.space(GLOBAL).m_FrameInverse);
    EXPECT_EQ(chunk.triangleNormal(tri, LOCAL), (Float3T{0, 0, 1}));
    // Collinear corners give a zero normal and no exception, unlike triMatrix for the same
    // triangle.
    EXPECT_EQ(chunk.triangleNormal(tri, GLOBAL), (Float3T{0, 0, 0}));
}

TEST(ChunkTriangleMaps, CollinearTriangleStaysInvalid)
{
    TestMeshT m = frameMesh();
    TopoIslandChunkT chunk = m.chunk();
    // The triangle is placed in the chunk's own list so that the later transform reaches it; a
    // local record would be left out.
    chunk.data().m_Triangles.emplace();
    chunk.data().m_Triangles->emplace_back(0, 1, 2);
    TopoTriangleT& tri = chunk.data().m_Triangles->front();
    try
    {
        chunk.triMatrix(tri, GLOBAL);
        FAIL() << "no exception";
    }
    catch (TopoIslandChunkT::TriMatrixInvalidErrorT const& e)
    {
        EXPECT_STREQ(e.what(), "TriMatrix invalid");
    }
    // The failure is remembered in the record, for this space only.
    EXPECT_TRUE(tri.space(GLOBAL).m_Invalid);
    EXPECT_FALSE(tri.space(GLOBAL).m_FrameInverse);
    EXPECT_THROW(chunk.frameInverse(tri, GLOBAL), TopoIslandChunkT::TriMatrixInvalidErrorT);
    // Scaling the UVs cannot straighten out collinear 3D corners, so the triangle has to stay
    // invalid afterwards.
    chunk.transform(Matrix3x3T::scaling(2.0, 2.0));
    EXPECT_THROW(chunk.triMatrix(chunk.data().m_Triangles->front(), GLOBAL),
                 TopoIslandChunkT::TriMatrixInvalidErrorT);
    // The other space is unaffected.
    EXPECT_NO_THROW(chunk.triMatrix(chunk.data().m_Triangles->front(), LOCAL));
}

TEST(ChunkTriangleMaps, UniformScaleKeepsFrameInverseAndDoublesTriMatrix)
{
    TestMeshT m = frameMesh();
    TopoIslandChunkT chunk = m.chunk();
    chunk.data().m_Triangles.emplace();
    chunk.data().m_Triangles->emplace_back(0, 1, 2);
    // Held by value, since the transform below clears the matrix stored in the record.
    Float2x3T const before = chunk.triMatrix(chunk.data().m_Triangles->front(), LOCAL);
    chunk.transform(Matrix3x3T::scaling(2.0, 2.0));
    TopoTriangleT& tri = chunk.data().m_Triangles->front();
    // The frame inverse depends on 3D positions alone and survives a UV transform. The matrix to
    // UV depends on the UVs, so it is dropped and computed anew: {2,0,0,0,2,0} becomes
    // {4,0,0,0,4,0}.
    ASSERT_TRUE(tri.space(LOCAL).m_FrameInverse);
    ASSERT_FALSE(tri.space(LOCAL).m_TriMatrix);
    Float2x3T const after = chunk.triMatrix(tri, LOCAL);
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_FLOAT_EQ(after[i], 2.0f * before[i]);
}

TEST(ChunkTriangleMaps, TriangleOutsideTheVerticesThrows)
{
    TestMeshT m = frameMesh();
    TopoIslandChunkT chunk = m.chunk();
    // The mesh has vertices 0 to 2, so index 3 is the first one outside.
    TopoTriangleT tri(0, 1, 3);
    EXPECT_THROW(chunk.triMatrix(tri, LOCAL), std::out_of_range);
    EXPECT_THROW(chunk.triangleNormal(tri, LOCAL), std::out_of_range);
}

TEST(ChunkFrameSolve, InverseMapsTheFrameOntoTheUnitAxes)
{
    // A fixed seed makes a failing round repeatable.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> coord(-3.0f, 3.0f);
    for (int round = 0; round < 50; ++round)
    {
        Float3T const e1{coord(rng), coord(rng), coord(rng)};
        Float3T const e2{coord(rng), coord(rng), coord(rng)};
        // Perpendicular to both edges and not normalised. The solved matrix must send e1 to (1,0),
        // e2 to (0,1) and this vector to (0,0).
        Float3T const n = cross3(e1, e2);
        std::optional<Float2x3T> t = solveFrameInverse(e1, e2, n);
        ASSERT_TRUE(t);
        auto apply = [&t](Float3T const& d, int row)
        { return (*t)[3 * row] * d[0] + (*t)[3 * row + 1] * d[1] + (*t)[3 * row + 2] * d[2]; };
        // The tolerance is wide because random edges may be nearly parallel, which magnifies float
        // rounding.
        EXPECT_NEAR(apply(e1, 0), 1.0f, 1e-3f);
        EXPECT_NEAR(apply(e1, 1), 0.0f, 1e-3f);
        EXPECT_NEAR(apply(e2, 0), 0.0f, 1e-3f);
        EXPECT_NEAR(apply(e2, 1), 1.0f, 1e-3f);
        EXPECT_NEAR(apply(n, 0), 0.0f, 1e-3f);
        EXPECT_NEAR(apply(n, 1), 0.0f, 1e-3f);
    }
    // Parallel edges, and in the next check a zero edge, span no plane. No inverse exists, so the
    // result is empty.
    EXPECT_FALSE(solveFrameInverse({1, 0, 0}, {2, 0, 0}, {0, 0, 0}));
    EXPECT_FALSE(solveFrameInverse({0, 0, 0}, {0, 1, 0}, {0, 0, 0}));
}
