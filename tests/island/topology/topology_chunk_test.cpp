/*
 * Checks how a topology chunk is built from mesh faces, what it derives from them, and when those
 * derived values are kept, updated, shared or dropped. A small test mesh yields either the bare
 * chunk data, for the face table and its refusals, or a chunk that caches its area, outline, edge
 * map and quadtree. The cache tests depend on order: a value is read first so that it is cached,
 * then the chunk is changed, copied or moved, and only then is the value or its pointer compared.
 * Without that first read the value would simply be computed afresh and the caching rule would go
 * untested.
 */
#include "island/topology/topology_chunk.hpp"

#include "island/topology/mesh_fixtures.hpp"
#include "foundation/errors.hpp"
#include "foundation/polygon_array.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <thread>

using namespace tgrx_core;
using mesh_fixtures::ringOf;
using mesh_fixtures::TestMeshT;

namespace
{

// Copies into a std::vector so that results can be compared with brace lists and printed by the
// test library.
std::vector<int> toVector(ArrayT<int> const& a)
{
    return std::vector<int>(a.begin(), a.end());
}

// Two triangles (0, 1, 2) and (2, 1, 3) sharing the edge 1-2.
TestMeshT twoTriangles()
{
    // The corners form the unit square, so each triangle has UV area 0.5 and the chunk 1.0, the
    // figure the area tests start from. Both faces wind the same way, so they run the shared edge
    // in opposite directions: 1 to 2 in face 0, 2 to 1 in face 1.
    TestMeshT m;
    m.vert(0, 0);
    m.vert(1, 0);
    m.vert(0, 1);
    m.vert(1, 1);
    m.face({0, 1, 2});
    m.face({2, 1, 3});
    return m;
}

// A stand-in outline object: the chunk only holds and hands on the pointer.
std::shared_ptr<PolygonArrayT> fakeOutline()
{
    // The pointer is only an address to compare and must not be dereferenced. The token is static,
    // so the deleter has nothing to free, and every call returns the same address: two fake
    // outlines cannot be told apart.
    static int token = 0;
    return std::shared_ptr<PolygonArrayT>(reinterpret_cast<PolygonArrayT*>(&token), [](PolygonArrayT*) {});
}

} // namespace

TEST(TopoChunkBuild, QuadGetsClosedRingAndSharedVerticesAreReused)
{
    TestMeshT m;
    for (int i = 0; i < 6; ++i)
        m.vert(float(i), float(i % 2));
    m.face({0, 1, 2, 3});
    m.face({2, 1, 4, 5}); // shares b and c
    TopoChunkDataT data = m.data();

    // The stored ring repeats its first corner at the end, but the corner count leaves that entry
    // out: two quads give 4 + 4 = 8, not 10.
    EXPECT_EQ(toVector(data.m_Faces.at(0)), (std::vector<int>{0, 1, 2, 3, 0}));
    EXPECT_EQ(data.m_CornerCount, 8u);
    EXPECT_EQ(data.vertCount(), 6u);
    EXPECT_EQ(toVector(data.m_Faces.at(1)), (std::vector<int>{2, 1, 4, 5, 2}));
    // Vertices 1 and 2 lie in both quads, so six vertices serve eight corners, and each vertex
    // lists the faces that use it in the order they were added.
    EXPECT_EQ(data.m_Vertices[1].m_Faces, (TopoVertFacesT{0, 1}));
    EXPECT_EQ(data.m_Vertices[0].m_Faces, (TopoVertFacesT{0}));
    EXPECT_EQ(data.m_Vertices[4].m_InputIndex, 4);
    EXPECT_FLOAT_EQ(data.m_Vertices[3].m_Uv.m_U, 3.0f);
    // Vertex 3 has u = 3 but global x = 6, so returning the UV in place of the position would be
    // noticed.
    EXPECT_FLOAT_EQ(data.position(data.m_Vertices[3], TGRX_COORD_SPACE::GLOBAL)[0], 6.0f);
}

TEST(TopoChunkBuild, SyntheticIdsCountDownAndBlockInputFaceIds)
{
    TestMeshT m;
    m.vert(0, 0);
    m.vert(1, 0);
    m.vert(0, 1);
    TopoChunkDataT data(m.mesh());
    // A negative id is a request, not a value: -5 is discarded, the face gets the first synthetic
    // id, -1, and the counter steps down to -2.
    data.addFace(ringOf({0, 1, 2}), -5);
    EXPECT_EQ(data.m_NextSyntheticFaceId, -2);
    TopoIslandChunkT chunk(std::move(data));
    EXPECT_EQ(toVector(chunk.faceIds()), (std::vector<int>{-1}));
    // One synthetic face is enough to refuse the whole query, since -1 names no face of the input
    // mesh.
    EXPECT_THROW(chunk.inputFaceIds(), OpNotSupportedExceptionT);
}

TEST(TopoChunkBuild, InputFaceIdsOfInputFaces)
{
    TestMeshT m = twoTriangles();
    TopoIslandChunkT chunk = m.chunk();
    std::vector<int> ids = toVector(chunk.inputFaceIds());
    // Sorted first because the test relies on the set of ids, not on the order in which the face
    // table yields them.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int>{0, 1}));
}

TEST(TopoChunkBuild, EmptyChunkHasFlippedInfiniteBox)
{
    TestMeshT m;
    TopoIslandChunkT chunk(m.mesh());
    BoxT const box = chunk.uvBox();
    double const inf = std::numeric_limits<double>::infinity();
    // Minimum at plus infinity and maximum at minus infinity is the neutral start for a union: the
    // first point added to such a box becomes both its corners.
    EXPECT_EQ(box, BoxT(inf, inf, -inf, -inf));
    EXPECT_EQ(chunk.faceIds().size(), 0u);
    EXPECT_EQ(chunk.cornerUvs().size(), 0u);
}

// Faults in the input: each is refused and leaves the data unchanged.
struct BadFaceCase
{
    // Also serves as the suffix of the generated test's name, so it must be unique within the
    // suite and hold only letters, digits and underscores.
    char const* m_Name;
    std::vector<int> m_Corners;
    bool m_OutOfRange; // std::out_of_range, else std::invalid_argument
};

// GoogleTest finds this overload through the argument's type and prints the name in place of the
// struct's raw bytes.
void PrintTo(BadFaceCase const& c, std::ostream* os)
{
    *os << c.m_Name;
}

class TopoChunkBadFace : public ::testing::TestWithParam<BadFaceCase>
{
};

TEST_P(TopoChunkBadFace, IsRefusedWithoutChange)
{
    TestMeshT m = twoTriangles();
    TopoChunkDataT data = m.data();
    ArrayT<int> ring;
    for (int c : GetParam().m_Corners)
        ring.pushBack(c);
    // The exception type is a macro argument and has to be known at compile time, hence one branch
    // for each type.
    if (GetParam().m_OutOfRange)
        EXPECT_THROW(data.addFace(ring, -1), std::out_of_range);
    else
        EXPECT_THROW(data.addFace(ring, -1), std::invalid_argument);
    // The totals must still be those of the two triangles: 2 faces, 4 vertices, 3 + 3 corners. The
    // counter staying at -1 shows that a refused face does not use up a synthetic id, although one
    // was asked for.
    EXPECT_EQ(data.faceCount(), 2u);
    EXPECT_EQ(data.vertCount(), 4u);
    EXPECT_EQ(data.m_CornerCount, 6u);
    EXPECT_EQ(data.m_NextSyntheticFaceId, -1);
}

// The mesh has vertices 0 to 3, so corner 4 is the first index past the end. Both bad corners
// follow a valid one, so checking the first corner alone would not catch them.
INSTANTIATE_TEST_SUITE_P(Faults, TopoChunkBadFace,
                         ::testing::Values(BadFaceCase{"EmptyRing", {}, false},
                                           BadFaceCase{"CornerPastTheMesh", {0, 1, 4}, true},
                                           BadFaceCase{"NegativeCorner", {0, -1, 2}, true}),
                         [](auto const& info) { return std::string(info.param.m_Name); });

TEST(TopoChunkBuild, RefusesDuplicateFaceIdMissingMeshAndUnknownInputFace)
{
    TestMeshT m = twoTriangles();
    TopoChunkDataT data = m.data();
    // The ring itself is valid, so the id 1, already taken, is the only reason to refuse. The next
    // check makes sure that the old ring was not overwritten.
    EXPECT_THROW(data.addFace(ringOf({0, 1, 3}), 1), std::invalid_argument);
    EXPECT_EQ(toVector(data.m_Faces.at(1)), (std::vector<int>{2, 1, 3, 2}));
    EXPECT_THROW(data.addInputFace(2), std::out_of_range);
    EXPECT_THROW(data.addInputFace(-1), std::out_of_range);

    // Without a mesh there is no range to check an index against, so even face 0 is an invalid
    // argument and not out of range.
    TopoChunkDataT noMesh;
    EXPECT_THROW(noMesh.addFace(ringOf({0}), 0), std::invalid_argument);
    EXPECT_THROW(noMesh.addInputFace(0), std::invalid_argument);
}

// Faces with fewer than three corners must not make the expected triangle
// count wrap around.
struct FanCase
{
    char const* m_Name;
    std::vector<std::vector<int>> m_Faces;
    // A face of k corners fans into k - 2 triangles: 2 for a quad, 4 for a hexagon, and 1 + 0 for
    // a triangle beside a two-corner face. Two single-corner faces have 2 corners against 2 x 2 to
    // subtract, and -2 in an unsigned type would be a huge count.
    std::size_t m_Expected;
};

void PrintTo(FanCase const& c, std::ostream* os)
{
    *os << c.m_Name;
}

class TopoChunkFanCount : public ::testing::TestWithParam<FanCase>
{
};

TEST_P(TopoChunkFanCount, IsClampedAtZero)
{
    TestMeshT m;
    for (int i = 0; i < 6; ++i)
        m.vert(float(i), float(i * i));
    for (auto const& f : GetParam().m_Faces)
        m.face(f);
    EXPECT_EQ(m.data().fanTriangleCount(), GetParam().m_Expected);
}

INSTANTIATE_TEST_SUITE_P(Faces, TopoChunkFanCount,
                         ::testing::Values(FanCase{"Quad", {{0, 1, 2, 3}}, 2},
                                           FanCase{"Hexagon", {{0, 1, 2, 3, 4, 5}}, 4},
                                           FanCase{"TriangleAndTwoCornerFace", {{0, 1, 2}, {3, 4}}, 1},
                                           FanCase{"TwoCornerFace", {{0, 1}}, 0},
                                           FanCase{"TwoSingleCornerFaces", {{0}, {1}}, 0},
                                           FanCase{"NoFaces", {}, 0}),
                         [](auto const& info) { return std::string(info.param.m_Name); });

TEST(TopoChunkTopology, EdgeMapAdjacencyAndBorder)
{
    TestMeshT m = twoTriangles();
    TopoIslandChunkT chunk = m.chunk();
    auto const map = chunk.edgeMap();
    // The map is keyed by directed edges: each triangle adds three, and the shared edge counts
    // twice, once for each direction.
    ASSERT_EQ(map->size(), 6u);
    TopoEdgeT const& forward = map->at(TopoEdgeIdT{1, 2});
    ASSERT_EQ(forward.size(), 1u);
    EXPECT_EQ(forward[0].m_FaceId, 0);
    // The corner is the ring position where the edge starts. Ring 0, 1, 2, 0 leaves vertex 1 at
    // position 1; ring 2, 1, 3, 2 leaves vertex 2 at position 0.
    EXPECT_EQ(forward[0].m_Corner, 1);
    TopoEdgeT const& backward = map->at(TopoEdgeIdT{2, 1});
    ASSERT_EQ(backward.size(), 1u);
    EXPECT_EQ(backward[0].m_FaceId, 1);
    EXPECT_EQ(backward[0].m_Corner, 0);
    EXPECT_EQ(chunk.edgeMap(), map); // built once

    EXPECT_EQ(chunk.vertexNeighbours(1), (std::set<std::int32_t>{0, 2, 3}));
    EXPECT_EQ(chunk.vertexFaces(1).size(), 2u);
    EXPECT_TRUE(chunk.data().isBorderVertex(1)); // 3 neighbours > 2 faces
    EXPECT_EQ(chunk.vertexNeighbours(0), (std::set<std::int32_t>{1, 2}));

    chunk.prepareAdjacency();
    auto const adjacency = chunk.adjacency();
    // One neighbour set per vertex, indexed by vertex id.
    ASSERT_EQ(adjacency->size(), 4u);
    EXPECT_EQ((*adjacency)[3], (std::set<std::int32_t>{1, 2}));
    EXPECT_EQ(chunk.adjacency(), adjacency);
}

TEST(TopoChunkTopology, InnerVertexOfClosedFanIsNotOnTheBorder)
{
    TestMeshT m;
    int const centre = m.vert(0, 0);
    for (int i = 0; i < 6; ++i)
        m.vert(std::cos(float(i)), std::sin(float(i)));
    // The modulo closes the fan: the last face is (0, 6, 1). The centre then has 6 neighbours and
    // 6 faces, so it is inside. A rim vertex has 3 neighbours, the centre and one on each side,
    // but only 2 faces, so it is on the border.
    for (int i = 0; i < 6; ++i)
        m.face({centre, 1 + i, 1 + (i + 1) % 6});
    TopoIslandChunkT chunk = m.chunk();
    EXPECT_FALSE(chunk.data().isBorderVertex(0));
    for (int i = 1; i <= 6; ++i)
        EXPECT_TRUE(chunk.data().isBorderVertex(i));
}

TEST(TopoChunkTopology, DuplicateCornerFaceUsesItsFirstOccurrence)
{
    // The ring visits vertex 1 twice; its neighbours come from the first visit.
    TestMeshT m;
    for (int i = 0; i < 4; ++i)
        m.vert(float(i), 0);
    m.face({0, 1, 2, 1, 3});
    TopoIslandChunkT chunk = m.chunk();
    // The single face is listed once for each visit, so the count is 2 although only one face
    // exists.
    EXPECT_EQ(chunk.vertexFaces(1).size(), 2u);
    EXPECT_EQ(chunk.vertexNeighbours(1), (std::set<std::int32_t>{0, 2}));
    // The neighbour before position 0 is the last real corner, 3, and not the closing entry, which
    // is vertex 0 itself.
    EXPECT_EQ(chunk.vertexNeighbours(0), (std::set<std::int32_t>{3, 1}));
}

TEST(TopoChunkTopology, CorruptFaceListAndBadIndexThrow)
{
    TestMeshT m = twoTriangles();
    TopoIslandChunkT chunk = m.chunk();
    // Face 42 is not in the face table, so the vertex now refers to a face that cannot be looked
    // up.
    chunk.data().m_Vertices[0].m_Faces.push_back(42);
    try
    {
        chunk.vertexNeighbours(0);
        FAIL() << "no exception";
    }
    catch (std::out_of_range const& e)
    {
        // This is the text libstdc++ gives for a failed lookup in an unordered map, so the check
        // is tied to that library. It shows that the exception comes from the face lookup and not
        // from the vertex index check.
        EXPECT_STREQ(e.what(), "_Map_base::at");
    }
    EXPECT_THROW(chunk.vertexNeighbours(4), std::out_of_range);
    EXPECT_THROW(chunk.vertexNeighbours(-1), std::out_of_range);
    EXPECT_THROW(chunk.vertexUv(4), std::out_of_range);
    EXPECT_THROW(chunk.vertexFaces(9), std::out_of_range);
}

TEST(TopoChunkReading, FaceIdsAndCornerUvsShareTheTableOrder)
{
    TestMeshT m;
    // Each vertex gets a UV of its own, so a swapped or skipped corner cannot match by chance.
    for (int i = 0; i < 8; ++i)
        m.vert(float(i), float(10 * i));
    m.face({0, 1, 2});
    m.face({3, 4, 5, 6});
    m.face({7, 0, 3});
    TopoIslandChunkT chunk = m.chunk();
    ArrayT<int> const ids = chunk.faceIds();
    ArrayT<UvCoordT> const uvs = chunk.cornerUvs();
    // 3 + 4 + 3 corners: the closing ring entries are left out.
    ASSERT_EQ(uvs.size(), 10u);
    std::size_t at = 0;
    // The UV list has no face offsets, so a reader can only split it by walking the faces in the
    // order of faceIds. The index runs on across faces and must end exactly at the list's size.
    for (int id : ids)
    {
        for (int corner : m.m_Faces[static_cast<std::size_t>(id)].m_Corners)
        {
            EXPECT_EQ(uvs[at].m_U, m.m_Verts[static_cast<std::size_t>(corner)].m_U);
            EXPECT_EQ(uvs[at].m_V, m.m_Verts[static_cast<std::size_t>(corner)].m_V);
            ++at;
        }
    }
    EXPECT_EQ(at, uvs.size());
}

TEST(TopoChunkTransform, TranslationMovesVerticesAndOutlineKeepsAreaAndEdgeMap)
{
    TestMeshT m = twoTriangles();
    TopoIslandChunkT chunk = m.chunk();
    float const area = chunk.facesArea();
    auto const map = chunk.edgeMap();
    // This call builds and caches the outline. It has to come before the copy, or there would be
    // no outline to share.
    ASSERT_EQ(chunk.polygons().bbox(), BoxT(0.0, 0.0, 1.0, 1.0));
    TopoIslandChunkT copy(chunk); // shares the outline
    auto const shared = copy.outlineUnlocked();
    ASSERT_EQ(shared, chunk.outlineUnlocked());

    chunk.transform(Matrix3x3T::translation(1.0, 0.0));
    EXPECT_FLOAT_EQ(chunk.vertexUv(3).m_U, 2.0f);
    EXPECT_FLOAT_EQ(chunk.vertexUv(3).m_V, 1.0f);
    EXPECT_EQ(chunk.uvBox(), BoxT(1.0, 0.0, 2.0, 1.0)); // the box was dropped and rebuilt
    EXPECT_FLOAT_EQ(chunk.facesArea(), area);
    // The edge map depends on vertex ids alone, so moving the vertices leaves the same object
    // valid.
    EXPECT_EQ(chunk.edgeMap(), map);
    // The cached outline moved with the vertices; the copy's stayed put.
    ASSERT_NE(chunk.outlineUnlocked(), nullptr);
    // The outline is shared with the copy, so the transform must put a moved one in its place and
    // not change the shared object; otherwise the copy's outline would leave its own vertices.
    EXPECT_NE(chunk.outlineUnlocked(), shared);
    EXPECT_EQ(chunk.outlineUnlocked()->bbox(), BoxT(1.0, 0.0, 2.0, 1.0));
    EXPECT_EQ(&chunk.polygons(), chunk.outlineUnlocked().get()); // kept, not extracted again
    EXPECT_EQ(copy.outlineUnlocked(), shared);
    EXPECT_EQ(shared->bbox(), BoxT(0.0, 0.0, 1.0, 1.0));
}

TEST(TopoChunkTransform, ScaleMultipliesCachedUvArea)
{
    TestMeshT m = twoTriangles();
    TopoIslandChunkT chunk = m.chunk();
    // Caches the area, so that the transform has a value to scale: 1.0 x 2 x 3 = 6.
    EXPECT_FLOAT_EQ(chunk.facesArea(), 1.0f);
    chunk.transform(Matrix3x3T::scaling(2.0, 3.0));
    EXPECT_FLOAT_EQ(chunk.facesArea(), 6.0f);
    EXPECT_FLOAT_EQ(chunk.vertexUv(3).m_U, 2.0f);
    EXPECT_FLOAT_EQ(chunk.vertexUv(3).m_V, 3.0f);
}

// Fault: the cached UV area was scaled by the product of the row lengths,
// which is the area factor only for matrices without shear. Every matrix must
// give the area of the mapped faces, and the mapped outline must agree.
TEST(TopoChunkTransform, CachedAreasFollowTheDeterminant)
{
    struct CaseT
    {
        char const* m_Name;
        Matrix3x3T m_Matrix;
        // A negative value means that no area is given in advance and only the cached and fresh
        // results are compared.
        double m_Area;
    };
    double const quarter = std::acos(0.0) / 2.0;
    // The shear's rows have lengths 1.41 and 1, yet its determinant is 1. The mirror's determinant
    // is -2, but the area must stay positive. The projective matrix divides by 0.5u + 1, so no
    // single factor fits: the first triangle shrinks from 0.5 to 1/3, the second from 0.5 to 2/9.
    CaseT const cases[] = {
        {"shear", Matrix3x3T(std::array<double, 9>{1, 1, 0, 0, 1, 0, 0, 0, 1}), 1.0},
        {"rotated scale", Matrix3x3T::rotation(quarter) * Matrix3x3T::scaling(2.0, 1.0), 2.0},
        {"mirror", Matrix3x3T::scaling(-2.0, 1.0), 2.0},
        {"projective", Matrix3x3T(std::array<double, 9>{1, 0, 0, 0, 1, 0, 0.5, 0, 1}), -1.0},
    };
    for (CaseT const& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        TestMeshT m = twoTriangles();
        TopoIslandChunkT cached = m.chunk();
        ASSERT_FLOAT_EQ(cached.facesArea(), 1.0f);
        // Area and outline are now both cached before the transform, while the fresh chunk below
        // has neither and must compute from the mapped vertices.
        cached.polygons();
        cached.transform(c.m_Matrix);
        TopoIslandChunkT fresh = m.chunk();
        fresh.transform(c.m_Matrix);
        float const expected = fresh.facesArea(); // summed from the mapped UVs
        if (c.m_Area > 0.0)
        {
            EXPECT_NEAR(expected, c.m_Area, 1e-6);
        }
        EXPECT_NEAR(cached.facesArea(), expected, 1e-6);
        EXPECT_NEAR(cached.polygons().area(), expected, 1e-6);
    }
}

TEST(TopoChunkTransform, HomogeneousDivide)
{
    TestMeshT m = twoTriangles();
    TopoIslandChunkT chunk = m.chunk();
    // Only the last entry differs from the identity, so w is 2 and (1, 1) maps to (0.5, 0.5).
    // Without the division the vertex would not move.
    chunk.transform(Matrix3x3T(std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 2}));
    EXPECT_FLOAT_EQ(chunk.vertexUv(3).m_U, 0.5f);
    EXPECT_FLOAT_EQ(chunk.vertexUv(3).m_V, 0.5f);
}

TEST(TopoChunkTransform, AxisImagesFollowTheLinearPart)
{
    TestMeshT m = twoTriangles();
    TopoIslandChunkT chunk = m.chunk();
    auto& local = chunk.data().axisImages()[0];
    auto& global = chunk.data().axisImages()[1];
    local.store({1, 0, 0}, Float2T{1.0f, 0.0f});
    // An empty image is a stored answer, "this axis has no image", and differs from a key that was
    // never stored, for which find returns null.
    local.store({0, 0, 1}, std::nullopt);
    global.store({0, 1, 0}, Float2T{0.0f, 1.0f});

    // Images are directions and stay at unit length: (1, 0) is scaled to (3, 0), turned to (0, 3)
    // and normalised to (0, 1). Likewise (0, 1) becomes (-1, 0).
    chunk.transform(Matrix3x3T::rotation(std::acos(0.0)) * Matrix3x3T::scaling(3.0, 3.0));
    std::optional<Float2T>* image = local.find({1, 0, 0});
    ASSERT_TRUE(image && *image);
    EXPECT_NEAR((**image)[0], 0.0f, 1e-6f);
    EXPECT_NEAR((**image)[1], 1.0f, 1e-6f);
    image = global.find({0, 1, 0});
    ASSERT_TRUE(image && *image);
    EXPECT_NEAR((**image)[0], -1.0f, 1e-6f);
    ASSERT_NE(local.find({0, 0, 1}), nullptr);
    EXPECT_FALSE(*local.find({0, 0, 1}));

    // A zero linear part leaves the key with no image.
    chunk.transform(Matrix3x3T(std::array<double, 9>{0, 0, 5, 0, 0, 5, 0, 0, 1}));
    // The direction is mapped to the zero vector, which has no length to normalise by. The entry
    // itself must survive, so find still returns a pointer, now to an empty image.
    image = local.find({1, 0, 0});
    ASSERT_NE(image, nullptr);
    EXPECT_FALSE(*image);
}

TEST(TopoChunkTransform, DropsTriMatricesAndKeepsFrameInverses)
{
    TestMeshT m = twoTriangles();
    TopoIslandChunkT chunk = m.chunk();
    chunk.data().m_Triangles.emplace();
    TopoTriangleT& tri = chunk.data().m_Triangles->emplace_back(0, 1, 2);
    chunk.triMatrix(tri, TGRX_COORD_SPACE::LOCAL);
    ASSERT_TRUE(tri.m_Spaces[0].m_TriMatrix && tri.m_Spaces[0].m_FrameInverse);
    chunk.transform(Matrix3x3T::scaling(2.0, 2.0));
    // Read again from the list, so the check does not depend on the earlier reference still being
    // valid after the transform.
    TopoTriangleT const& kept = chunk.data().m_Triangles->front();
    EXPECT_FALSE(kept.m_Spaces[0].m_TriMatrix);
    EXPECT_TRUE(kept.m_Spaces[0].m_FrameInverse);
}

TEST(TopoChunkCopy, SharesEdgeMapAndOutlineButNotTheQuadtree)
{
    TestMeshT m = TestMeshT::grid(7, 7, 1.0f);
    TopoIslandChunkT source = m.chunk();
    TopoIslandChunkT probe = m.chunk();
    ASSERT_TRUE(probe.matchVertices(source, 1, nullptr, {}, 0.1)); // builds source's quadtree
    ASSERT_NE(source.data().m_Quadtree, nullptr);
    auto const map = source.edgeMap();
    source.setOutlineUnlocked(fakeOutline());
    float const area = source.facesArea();

    TopoIslandChunkT copy(source);
    EXPECT_EQ(copy.edgeMap(), map);
    EXPECT_EQ(copy.outlineUnlocked(), source.outlineUnlocked());
    EXPECT_EQ(copy.data().m_Quadtree, nullptr);
    EXPECT_FLOAT_EQ(copy.facesArea(), area);
    EXPECT_EQ(copy.vertCount(), source.vertCount());

    // Dropping releases only the copy's own reference. The local pointer keeps the old map alive,
    // so the map the copy builds next cannot land on the same address and the inequality is
    // reliable.
    copy.data().dropDerived();
    EXPECT_EQ(source.edgeMap(), map);
    EXPECT_NE(copy.edgeMap(), map);
}

TEST(TopoChunkMove, ConstructionEmptiesTheSource)
{
    TestMeshT m = twoTriangles();
    TopoIslandChunkT source = m.chunk();
    source.facesArea();
    source.setOutlineUnlocked(fakeOutline());
    source.cornerTotal() = 6;

    TopoIslandChunkT moved(std::move(source));
    EXPECT_EQ(moved.vertCount(), 4u);
    EXPECT_FLOAT_EQ(moved.facesArea(), 1.0f);
    EXPECT_NE(moved.outlineUnlocked(), nullptr);
    EXPECT_EQ(moved.cornerTotal(), std::optional<std::uint64_t>(6));

    // The source must be a usable empty chunk, not merely a valid one. Its cached area has to be
    // reset as well, or it would still report 1.0 with no faces left.
    EXPECT_EQ(source.vertCount(), 0u);
    EXPECT_EQ(source.faceIds().size(), 0u);
    EXPECT_EQ(source.outlineUnlocked(), nullptr);
    EXPECT_FALSE(source.cornerTotal());
    EXPECT_FLOAT_EQ(source.facesArea(), 0.0f);
}

TEST(TopoChunkMove, AssignmentTakesOverAndRefusesItself)
{
    TestMeshT m = twoTriangles();
    TestMeshT g = TestMeshT::grid(7, 7, 1.0f);
    TopoIslandChunkT target = g.chunk();
    TopoIslandChunkT probe = g.chunk();
    // Gives the target a quadtree over the grid's vertices. It must not outlive the assignment,
    // because it would then index vertices the target no longer has.
    ASSERT_TRUE(probe.matchVertices(target, 1, nullptr, {}, 0.1));
    ASSERT_NE(target.data().m_Quadtree, nullptr);
    target.facesArea();

    TopoIslandChunkT source = m.chunk();
    source.setOutlineUnlocked(fakeOutline());
    target = std::move(source);
    EXPECT_EQ(target.vertCount(), 4u);
    EXPECT_EQ(target.data().m_Quadtree, nullptr);
    EXPECT_NE(target.outlineUnlocked(), nullptr);
    EXPECT_FLOAT_EQ(target.facesArea(), 1.0f); // the source had no area: recomputed
    EXPECT_EQ(source.vertCount(), 0u);
    EXPECT_EQ(source.outlineUnlocked(), nullptr);

    TopoIslandChunkT& alias = target;
    // The refusal has to come before anything is emptied: taking over from itself would lose the
    // data, and the vertex count after it shows that all 4 are still there.
    EXPECT_THROW(target = std::move(alias), OpNotSupportedExceptionT);
    EXPECT_EQ(target.vertCount(), 4u);
}

TEST(TopoChunkCopyUvs, CopiesInOrderAndDropsCaches)
{
    TestMeshT m = twoTriangles();
    TopoIslandChunkT a = m.chunk();
    TopoIslandChunkT b = m.chunk();
    b.transform(Matrix3x3T::translation(5.0, 7.0));
    // Caches the area of 1.0, so a value left over after the copy would be told apart from the new
    // sum of 9.
    EXPECT_FLOAT_EQ(a.facesArea(), 1.0f);
    a.setOutlineUnlocked(fakeOutline());
    auto const map = a.edgeMap();

    // Each pair names the vertex written here, then the vertex read from the other chunk. Vertex 0
    // first takes (6, 8) from vertex 3, then (5, 8) from vertex 2, so u ends at 5.
    a.copyVertexUvs(b, {{0, 3}, {1, 1}, {0, 2}}); // vertex 0 named twice: the last copy wins
    EXPECT_FLOAT_EQ(a.vertexUv(0).m_U, 5.0f);
    EXPECT_FLOAT_EQ(a.vertexUv(0).m_V, 8.0f);
    EXPECT_FLOAT_EQ(a.vertexUv(1).m_U, 6.0f);
    EXPECT_EQ(a.outlineUnlocked(), nullptr);
    // The edge map is dropped too, although no face has changed: unlike a transform, this call
    // clears all the caches checked here.
    EXPECT_NE(a.edgeMap(), map);
    // Recomputed from the new UVs: triangles (5,8) (6,7) (0,1) and (0,1) (6,7) (1,1).
    EXPECT_FLOAT_EQ(a.facesArea(), 6.0f + 3.0f);
}

TEST(TopoChunkCopyUvs, RefusesItselfAndPairsOutsideEitherChunk)
{
    TestMeshT m = twoTriangles();
    TopoIslandChunkT a = m.chunk();
    TopoIslandChunkT b = m.chunk();
    try
    {
        a.copyVertexUvs(a, {{0, 0}});
        FAIL() << "no exception";
    }
    catch (OpNotSupportedExceptionT const& e)
    {
        EXPECT_STREQ(e.what(), "Operation not supported: Operands must be different objects");
    }
    // Moves the other chunk's vertex 0 to (1, 1), so that a copy made by mistake would change u
    // from 0 to 1.
    b.transform(Matrix3x3T::translation(1.0, 1.0));
    // The first pair is valid and the second is not. Every pair must therefore be checked before
    // the first write, or vertex 0 would already be changed when the exception is thrown.
    EXPECT_THROW(a.copyVertexUvs(b, {{0, 0}, {4, 0}}), std::out_of_range);
    EXPECT_THROW(a.copyVertexUvs(b, {{0, -1}}), std::out_of_range);
    EXPECT_FLOAT_EQ(a.vertexUv(0).m_U, 0.0f); // nothing copied
}

TEST(TopoChunkLocking, TwoChunkOperationsInBothOrdersDoNotDeadlock)
{
    TestMeshT m = twoTriangles();
    TopoIslandChunkT a = m.chunk();
    TopoIslandChunkT b = m.chunk();
    constexpr int kRounds = 300;
    // One thread works on a with b, the other on b with a. If each operation locked its own chunk
    // first and then the other, both threads could hold one lock and wait for the other forever.
    // Such a failure shows as a test that never ends, since the joins would not return; many
    // rounds make the overlap likelier.
    std::thread t1(
        [&]
        {
            for (int i = 0; i < kRounds; ++i)
                a.copyVertexUvs(b, {{0, 0}});
        });
    std::thread t2(
        [&]
        {
            for (int i = 0; i < kRounds; ++i)
                b.matchVertices(a, 1, nullptr, {}, 1.0);
        });
    t1.join();
    t2.join();
    SUCCEED();
}

TEST(TopoChunkRecords, CoordinateSpaceIsChecked)
{
    EXPECT_EQ(coordSpaceIndex(TGRX_COORD_SPACE::GLOBAL), 1u);
    try
    {
        // The value 2 names no space. It has to be refused here because the result is used to
        // index the per-space records, which hold one slot for local and one for global.
        coordSpaceIndex(static_cast<TGRX_COORD_SPACE>(2));
        FAIL() << "no exception";
    }
    catch (std::invalid_argument const& e)
    {
        EXPECT_STREQ(e.what(), "coordinate space");
    }
}

TEST(TopoChunkRecords, EdgeHashCombinesSignExtendedEnds)
{
    // h = 0 combined with from, then with to (64-bit arithmetic).
    auto expected = [](std::int64_t from, std::int64_t to)
    {
        std::uint64_t h = 0;
        // From h = 0 the first round gives x + 0x9e3779b9, so from = 3 yields 0x9e3779bc before
        // the second end is mixed in. Ends are widened with their sign: -2 becomes
        // 0xfffffffffffffffe, and widening it as an unsigned 32-bit value would give another hash.
        for (std::int64_t x : {from, to})
            h ^= static_cast<std::uint64_t>(x) + 0x9e3779b9ULL + (h << 6) + (h >> 2);
        return static_cast<std::size_t>(h);
    };
    HasherT<TopoEdgeIdT> hash;
    EXPECT_EQ(hash(TopoEdgeIdT{3, 7}), expected(3, 7));
    EXPECT_EQ(hash(TopoEdgeIdT{-2, 5}), expected(-2, 5));
    // The order of the ends counts, which keeps the two directions of one edge apart.
    EXPECT_NE(hash(TopoEdgeIdT{3, 7}), hash(TopoEdgeIdT{7, 3}));
}

TEST(TopoChunkRecords, AxisImageCacheFindsNegativeZeroAndForgetsLastOnCopy)
{
    TopoAxisImageCacheT cache;
    cache.store({0.0f, 1.0f, 0.0f}, Float2T{0.5f, 0.5f});
    // -0.0f equals 0.0f but has different bits, so a lookup that hashed or compared raw bytes
    // would miss this entry.
    std::optional<Float2T>* hit = cache.find({-0.0f, 1.0f, 0.0f});
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ((**hit)[0], 0.5f);
    EXPECT_EQ(cache.find({1.0f, 0.0f, 0.0f}), nullptr);

    TopoAxisImageCacheT copy(cache);
    // The copy must answer from entries of its own: anything in it that still pointed into the
    // source would dangle once the source is cleared.
    cache.clear();
    hit = copy.find({0.0f, 1.0f, 0.0f});
    ASSERT_NE(hit, nullptr);
    EXPECT_TRUE(*hit);
}
