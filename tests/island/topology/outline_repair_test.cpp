#include "island/topology/outline_repair.hpp"

#include "island/topology/outline_extraction.hpp"
#include "island/topology/outline_fixtures.hpp"
#include "foundation/errors.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

using namespace tgrx_core;
using namespace outline_fixtures;

namespace
{

// Hands every face of the mesh to the repair, as if extraction had set them
// all aside.
std::vector<PolygonT> repairAll(OutlineMeshT& mesh)
{
    TopoChunkDataT data = mesh.data();
    TopoFaceMapT faces = makeFaceMap(data);
    TopoParserHelperT helper;
    PolygonArrayT const out = buildFallbackOutline(faces, data, &helper);
    EXPECT_TRUE(faces.empty());
    return polygonsOf(out);
}

// The union of the repair's polygons, as the outline computation merges them.
std::vector<PolygonT> merged(std::vector<PolygonT> polygons)
{
    PolygonArrayT array;
    array.setPolygons(std::move(polygons));
    array.mergeInPlace();
    return polygonsOf(array);
}

constexpr double kSquareArea = 1e-4 * 1e-4; // tiny-face square of half side 5e-5

void grid(OutlineMeshT& m, int nx, int ny, bool hole)
{
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x)
            if (!hole || x != nx / 2 || y != ny / 2)
                m.cell(x, y);
}

void triangleGrid(OutlineMeshT& m, int n)
{
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
        {
            m.faceAt({{x, y}, {x + 1, y}, {x + 1, y + 1}});
            m.faceAt({{x, y}, {x + 1, y + 1}, {x, y + 1}});
        }
}

// Clean meshes handed whole to the repair: the loops must cover the faces
// exactly, whatever way they were grown and split.
struct CoverCaseT
{
    std::string m_Name;
    std::function<void(OutlineMeshT&)> m_Build;
    double m_Area;
    std::size_t m_Holes;
    std::size_t m_Polygons = 1;
};

void PrintTo(CoverCaseT const& c, std::ostream* os)
{
    *os << c.m_Name;
}

class RepairCovers : public ::testing::TestWithParam<CoverCaseT>
{
};

std::vector<CoverCaseT> coverCases()
{
    return {
        {"SingleTriangle", [](OutlineMeshT& m) { m.faceAt({{0, 0}, {1, 0}, {0, 1}}); }, 0.5, 0},
        {"QuadGrid", [](OutlineMeshT& m) { grid(m, 4, 4, false); }, 16.0, 0},
        {"TriangleGrid", [](OutlineMeshT& m) { triangleGrid(m, 3); }, 9.0, 0},
        {"GridWithHole", [](OutlineMeshT& m) { grid(m, 3, 3, true); }, 8.0, 1},
        {"ClockwiseStrip",
         [](OutlineMeshT& m)
         {
             for (int x = 0; x < 4; ++x)
                 m.faceAt({{x, 0}, {x, 1}, {x + 1, 1}, {x + 1, 0}});
         },
         4.0, 0},
        // Twin faces over each other, one reversed: the second would swallow
        // the loop, is deferred and seeds a loop of its own.
        {"ReversedTwin",
         [](OutlineMeshT& m)
         {
             int const a = m.vert(0, 0);
             int const b = m.vert(1, 0);
             int const c = m.vert(0, 1);
             m.face({a, b, c});
             m.face({a, c, b});
         },
         0.5, 0},
        // Cut at its crossing into two triangles that touch at one point.
        {"BowTie", [](OutlineMeshT& m) { m.faceAt({{0, 0}, {1, 1}, {1, 0}, {0, 1}}); }, 0.5, 0, 2},
        // A triangle across the strip's top edge that folds back over it: it
        // touches the loop at a vertex and crosses it, so it is deferred.
        {"FaceFoldedOverTheLoop",
         [](OutlineMeshT& m)
         {
             m.cell(0, 0);
             m.cell(1, 0);
             m.faceAt({{0, 1}, {1, 1}, {2, 0}});
         },
         2.0, 0},
        // A concave face merged into a strip from both sides.
        {"ConcaveFaceBetweenQuads",
         [](OutlineMeshT& m)
         {
             m.cell(0, 0);
             m.faceAt({{1, 0}, {3, 0}, {3, 1}, {2, 0.5}, {1, 1}});
             m.cell(3, 0);
         },
         3.5, 0},
    };
}

} // namespace

TEST_P(RepairCovers, UnionIsTheFaces)
{
    OutlineMeshT mesh;
    GetParam().m_Build(mesh);
    std::vector<PolygonT> const polygons = repairAll(mesh);
    EXPECT_TRUE(allValid(polygons));
    for (PolygonT const& p : polygons)
        EXPECT_TRUE(p.m_Inners.empty()) << "repair polygons have no holes";
    std::vector<PolygonT> const outline = merged(polygons);
    EXPECT_TRUE(allValid(outline));
    ASSERT_EQ(outline.size(), GetParam().m_Polygons);
    EXPECT_EQ(outline[0].m_Inners.size(), GetParam().m_Holes);
    EXPECT_NEAR(areaOf(outline), GetParam().m_Area, 1e-6);
    EXPECT_LT(uncoveredArea(mesh.facePolygons(), outline), 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Repair, RepairCovers, ::testing::ValuesIn(coverCases()),
                         [](auto const& info) { return info.param.m_Name; });

TEST(OutlineRepair, GridGrowsIntoOneLoop)
{
    OutlineMeshT mesh;
    grid(mesh, 3, 3, false);
    TopoChunkDataT data = mesh.data();
    TopoFaceMapT faces = makeFaceMap(data);
    TopoLoopBuilderT builder(faces, data, nullptr);
    TopoLoopT const loop = builder.extractLoop();
    TopoRepairContextT& context = builder.context();
    // Every cell joined the loop: nothing deferred or left over, and the
    // loop is the grid's boundary (12 unit edges, closed: 13 nodes).
    EXPECT_TRUE(context.m_FaceMap.empty());
    EXPECT_TRUE(context.m_DeferredFaces.empty());
    EXPECT_TRUE(context.m_StandaloneLoops.empty());
    EXPECT_EQ(context.m_LoopFaces.size(), 9u);
    EXPECT_EQ(loop.size(), 13u);
    EXPECT_EQ(loop.nodes().front().m_VertexId, loop.nodes().back().m_VertexId);
}

TEST(OutlineRepair, SharedRunSpansConsecutiveEdges)
{
    // Loop: the L of cells (0,0), (1,0), (1,1); candidate cell (0,1) sits in
    // its concave corner and runs two loop edges backwards.
    OutlineMeshT mesh;
    mesh.cell(0, 0);
    mesh.cell(1, 0);
    mesh.cell(1, 1);
    int const candidate = mesh.cell(0, 1);
    TopoChunkDataT data = mesh.data();
    TopoFaceMapT faces = makeFaceMap(data);
    faces.erase(candidate);
    TopoLoopBuilderT builder(faces, data, nullptr);
    TopoLoopT loop = builder.extractLoop();
    ASSERT_EQ(loop.size(), 9u); // the L's eight boundary edges

    ArrayT<int> const& ring = data.m_Faces.at(candidate);
    TopoRepairContextT& context = builder.context();
    context.m_EdgeShared.assign(4, 0);
    // Corner 0 of the candidate: (0,1) -> (1,1), opposite the loop's top edge of cell (0,0).
    TopoSharedRunT const run = builder.sharedRun(loop, ring, std::nullopt, 0);
    ASSERT_EQ(run.m_Length, 2);
    EXPECT_EQ(ring[static_cast<std::size_t>(run.m_RingCorner) + 1], run.m_LoopNode->m_VertexId);
    EXPECT_EQ(context.m_EdgeShared[0] + context.m_EdgeShared[1] + context.m_EdgeShared[2] + context.m_EdgeShared[3], 2);
    EXPECT_FALSE(builder.crossesLoopFace(ring, run, data.m_Faces.at(0)));

    loop.mergeFace(ring, run.m_LoopNode, run.m_RingCorner, run.m_Length);
    EXPECT_EQ(loop.size(), 9u); // the 2x2 square: two edges out, two in
}

TEST(OutlineRepair, RunThatWouldSwallowTheLoopIsNoContact)
{
    OutlineMeshT mesh;
    int const a = mesh.vert(0, 0);
    int const b = mesh.vert(1, 0);
    int const c = mesh.vert(0, 1);
    mesh.face({a, b, c});
    int const twin = mesh.face({a, c, b});
    TopoChunkDataT data = mesh.data();
    TopoFaceMapT faces = makeFaceMap(data);
    faces.erase(twin);
    TopoLoopBuilderT builder(faces, data, nullptr);
    TopoLoopT loop = builder.extractLoop();
    ASSERT_EQ(loop.size(), 4u);
    builder.context().m_EdgeShared.assign(3, 0);
    EXPECT_EQ(builder.sharedRun(loop, data.m_Faces.at(twin), std::nullopt, 0).m_Length, 0);
}

TEST(OutlineRepair, TinyFacesBecomeOneSquarePerCentre)
{
    OutlineMeshT mesh;
    mesh.faceAt({{0, 0}, {4e-6, 0}, {0, 4e-6}});
    mesh.faceAt({{4e-6, 4e-6}, {0, 4e-6}, {4e-6, 0}}); // same box, same centre
    mesh.faceAt({{1, 1}, {1 + 4e-6, 1}, {1, 1 + 4e-6}});
    std::vector<PolygonT> const polygons = repairAll(mesh);
    EXPECT_EQ(polygons.size(), 2u);
    EXPECT_TRUE(allValid(polygons));
    EXPECT_NEAR(areaOf(polygons), 2 * kSquareArea, 1e-12);
}

TEST(OutlineRepair, TinyFaceInsideARepairedPolygonAddsNoSquare)
{
    OutlineMeshT mesh;
    mesh.faceAt({{0, 0}, {1, 0}, {0, 1}});
    mesh.faceAt({{0.2, 0.2}, {0.2 + 4e-6, 0.2}, {0.2, 0.2 + 4e-6}});
    std::vector<PolygonT> const polygons = repairAll(mesh);
    ASSERT_EQ(polygons.size(), 1u);
    EXPECT_NEAR(areaOf(polygons), 0.5, 1e-9);
}

TEST(OutlineRepair, TinyFaceOnABoundaryGetsItsSquare)
{
    OutlineMeshT mesh;
    mesh.faceAt({{0, 0}, {1, 0}, {0, 1}});
    // Box (0.5 +- 2e-6, 0 +- 2e-6): centre exactly on the triangle's bottom edge.
    mesh.faceAt({{0.5 - 2e-6, -2e-6}, {0.5 + 2e-6, -2e-6}, {0.5, 2e-6}});
    std::vector<PolygonT> const polygons = repairAll(mesh);
    EXPECT_EQ(polygons.size(), 2u);
}

TEST(OutlineRepair, DegenerateTriangleBecomesAThinRectangle)
{
    OutlineMeshT mesh;
    mesh.faceAt({{0, 0}, {1, 0}, {0.5, 0}});
    std::vector<PolygonT> const polygons = repairAll(mesh);
    ASSERT_EQ(polygons.size(), 1u);
    EXPECT_TRUE(allValid(polygons));
    EXPECT_NEAR(areaOf(polygons), 1.0 * 1e-4, 1e-9);
}

TEST(OutlineRepair, FacesThatCannotSeedBecomeLoopsOfTheirOwn)
{
    OutlineMeshT mesh;
    mesh.faceAt({{0, 0}, {1, 1}, {1, 0}, {0, 1}}); // bow-tie
    mesh.faceAt({{2, 0}, {3, 1}, {3, 0}, {2, 1}}); // bow-tie
    TopoChunkDataT data = mesh.data();
    TopoFaceMapT faces = makeFaceMap(data);
    TopoLoopBuilderT builder(faces, data, nullptr);
    EXPECT_TRUE(builder.extractLoop().empty());
    EXPECT_EQ(builder.context().m_StandaloneLoops.size(), 2u);
    EXPECT_TRUE(builder.context().m_FaceMap.empty());
}

TEST(OutlineRepair, NothingLeftIsInvalidIslands)
{
    OutlineMeshT mesh;
    mesh.faceAt({{0, 0}, {1, 0}}); // two corners: a loop that no split can mend
    EXPECT_THROW(repairAll(mesh), InvalidIslandsErrorT);

    OutlineMeshT empty;
    EXPECT_THROW(repairAll(empty), InvalidIslandsErrorT);
}

TEST(OutlineRepair, NonFiniteCornerIsInvalidIslands)
{
    OutlineMeshT mesh;
    mesh.faceAt({{0, 0}, {1, 0}, {std::nan(""), 1}});
    EXPECT_THROW(repairAll(mesh), InvalidIslandsErrorT);
}
