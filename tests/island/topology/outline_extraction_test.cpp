#include "island/topology/outline_extraction.hpp"

#include "island/topology/outline_fixtures.hpp"
#include "island/topology/outline_repair.hpp"
#include "island/topology/topo_loop_polygons.hpp"
#include "foundation/errors.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <thread>

using namespace tgrx_core;
using namespace outline_fixtures;
using mesh_fixtures::gridTriangles;

namespace
{

// A chunk whose outline is one polygon: its area, hole count and the faces'
// union all covered.
struct CleanIslandCaseT
{
    std::string m_Name;
    std::function<void(OutlineMeshT&)> m_Build;
    double m_Area;
    std::size_t m_Holes;
    double m_HoleArea = 0.0; // of the first hole, when checked (non-zero)
};

void PrintTo(CleanIslandCaseT const& c, std::ostream* os)
{
    *os << c.m_Name;
}

class CleanIsland : public ::testing::TestWithParam<CleanIslandCaseT>
{
};

// Area of the polygon through the corners, as their float UVs place them.
double floatRingArea(std::vector<std::pair<double, double>> const& corners)
{
    double sum = 0.0;
    for (std::size_t i = 0, j = corners.size() - 1; i < corners.size(); j = i++)
    {
        double const xj = static_cast<float>(corners[j].first);
        double const yj = static_cast<float>(corners[j].second);
        double const xi = static_cast<float>(corners[i].first);
        double const yi = static_cast<float>(corners[i].second);
        sum += xj * yi - xi * yj;
    }
    return 0.5 * std::fabs(sum);
}

// A ring of 24 quads around (cu, cv), outer radius r, inner 0.6 r: one island
// with one hole, whatever the ring's size and place. Each quad's corners are
// computed from its own angles, as a host computes them, so neighbours share
// a corner where its float UVs are equal; at the seam (angle 0 and 2 pi) the
// sine's rounding leaves them a few 1e-16 apart when the ring sits at v = 0.
CleanIslandCaseT annulus(double r, double cu, double cv)
{
    constexpr int kSegments = 24;
    std::vector<std::pair<double, double>> outer;
    std::vector<std::pair<double, double>> inner;
    for (int k = 0; k <= kSegments; ++k)
    {
        double const a = 2.0 * M_PI * k / kSegments;
        outer.emplace_back(cu + r * std::cos(a), cv + r * std::sin(a));
        inner.emplace_back(cu + 0.6 * r * std::cos(a), cv + 0.6 * r * std::sin(a));
    }
    // The polygons the outline should follow: the seam corner once.
    std::vector<std::pair<double, double>> const outerRing(outer.begin(), outer.end() - 1);
    std::vector<std::pair<double, double>> const innerRing(inner.begin(), inner.end() - 1);
    std::string name =
        "Annulus_R" + std::to_string(r) + "_At" + std::to_string(cu) + "_" + std::to_string(cv);
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return {name,
            [=](OutlineMeshT& m)
            {
                for (std::size_t k = 0; k < kSegments; ++k)
                    m.faceAt({inner[k], outer[k], outer[k + 1], inner[k + 1]});
            },
            floatRingArea(outerRing) - floatRingArea(innerRing), 1, floatRingArea(innerRing)};
}

std::vector<CleanIslandCaseT> cleanIslands()
{
    return {
        {"QuadStrip",
         [](OutlineMeshT& m)
         {
             for (int x = 0; x < 3; ++x)
                 m.cell(x, 0);
         },
         3.0, 0},
        {"LShape",
         [](OutlineMeshT& m)
         {
             for (auto [x, y] : {std::pair{0, 0}, {1, 0}, {0, 1}, {0, 2}})
                 m.cell(x, y);
         },
         4.0, 0},
        {"RingWithHole",
         [](OutlineMeshT& m)
         {
             for (int y = 0; y < 3; ++y)
                 for (int x = 0; x < 3; ++x)
                     if (x != 1 || y != 1)
                         m.cell(x, y);
         },
         8.0, 1},
        {"ClockwiseFaces",
         [](OutlineMeshT& m)
         {
             m.faceAt({{0, 0}, {0, 1}, {1, 1}, {1, 0}});
             m.faceAt({{1, 0}, {1, 1}, {2, 1}, {2, 0}});
         },
         2.0, 0},
        // A face of many corners in a ring of quads that share its edges:
        // it joins the island that has them, or they join it.
        {"FaceOfManyCornersInARingOfQuads",
         [](OutlineMeshT& m)
         {
             int const n = 64;
             std::vector<int> inner;
             std::vector<int> outer;
             for (int i = 0; i < n; ++i)
             {
                 double const a = 2 * M_PI * i / n;
                 inner.push_back(m.vert(0.5 * std::cos(a), 0.5 * std::sin(a)));
                 outer.push_back(m.vert(std::cos(a), std::sin(a)));
             }
             for (int i = 0; i < n; ++i)
             {
                 auto const k = static_cast<std::size_t>(i);
                 auto const next = static_cast<std::size_t>((i + 1) % n);
                 m.face({inner[k], outer[k], outer[next], inner[next]});
             }
             m.face(inner);
         },
         0.5 * 64 * std::sin(2 * M_PI / 64), 0},
        {"TriangleFan",
         [](OutlineMeshT& m)
         {
             int const c = m.vert(0, 0);
             int const n = 7;
             std::vector<int> rim;
             for (int i = 0; i < n; ++i)
                 rim.push_back(m.vert(std::cos(2 * M_PI * i / n), std::sin(2 * M_PI * i / n)));
             for (int i = 0; i < n; ++i)
                 m.face({c, rim[static_cast<std::size_t>(i)], rim[static_cast<std::size_t>((i + 1) % n)]});
         },
         0.5 * 7 * std::sin(2 * M_PI / 7), 0},
        // A strip bent so that its last cell folds back over the one before
        // it: the fold is deferred, the union is the strip without it.
        {"FoldedStrip",
         [](OutlineMeshT& m)
         {
             m.cell(0, 0);
             m.cell(1, 0);
             m.faceAt({{2, 1}, {2, 0}, {1.5, 0}, {1.5, 1}});
         },
         2.0, 0},
        // Seven cells around a hole that opens at one vertex: the cells at
        // the pinch go to the repair, the union is whole again.
        {"PinchedRing",
         [](OutlineMeshT& m)
         {
             for (auto [x, y] : {std::pair{1, 0}, {2, 0}, {2, 1}, {2, 2}, {1, 2}, {0, 2}, {0, 1}})
                 m.cell(x, y);
         },
         7.0, 1},
        annulus(0.1, 0.0, 0.0),
        annulus(1.0, 0.0, 0.0),
        annulus(1.5, 0.0, 0.0),
        annulus(2.0, 0.0, 0.0),
        annulus(2.0, 0.5, 0.5),
        annulus(3.0, -7.25, 11.0),
        annulus(300.0, 0.0, 0.0),
        annulus(300.0, 1000.0, -250.0),
        annulus(1000.0, 5.0, 0.0),
    };
}

// Broken topology: each case either repairs into valid polygons that cover
// the faces' union, or fails with "Invalid islands".
struct BrokenCaseT
{
    std::string m_Name;
    std::function<void(OutlineMeshT&)> m_Build;
    bool m_MayFail;
};

void PrintTo(BrokenCaseT const& c, std::ostream* os)
{
    *os << c.m_Name;
}

class BrokenTopology : public ::testing::TestWithParam<BrokenCaseT>
{
};

std::vector<BrokenCaseT> brokenCases()
{
    return {
        // Shares an edge in the same direction, overlapping the other face.
        {"FlippedFace",
         [](OutlineMeshT& m)
         {
             m.cell(0, 0);
             m.cell(1, 0);
             m.faceAt({{1, 0}, {1, 1}, {0.5, 1}, {0.5, 0}});
         },
         false},
        {"TwoFacesCrossing",
         [](OutlineMeshT& m)
         {
             m.faceAt({{0, 1}, {3, 1}, {3, 2}, {0, 2}});
             m.faceAt({{1, 0}, {2, 0}, {2, 3}, {1, 3}});
         },
         false},
        {"CrossingFacesSharingAVertex",
         [](OutlineMeshT& m)
         {
             m.faceAt({{0, 0}, {2, 0}, {2, 1}, {0, 1}});
             m.faceAt({{0, 0}, {1, -1}, {1.5, 2}});
         },
         false},
        {"ZeroAreaFaceOnTheBorder",
         [](OutlineMeshT& m)
         {
             m.cell(0, 0);
             m.cell(1, 0);
             m.faceAt({{2, 0}, {1, 0}, {1.5, 0}});
         },
         false},
        {"ZeroAreaQuadInside",
         [](OutlineMeshT& m)
         {
             m.cell(0, 0);
             m.faceAt({{0, 0.5}, {0.5, 0.5}, {1, 0.5}, {0.5, 0.5}});
         },
         false},
        {"SpikeFace",
         [](OutlineMeshT& m)
         {
             m.cell(0, 0);
             m.faceAt({{1, 0}, {2, 0}, {2, 1}, {2, 2}, {2, 1.5}, {1, 1}});
         },
         true},
        {"BowTieFace",
         [](OutlineMeshT& m)
         {
             m.cell(0, 0);
             m.faceAt({{1, 0}, {2, 1}, {2, 0}, {1, 1}});
         },
         false},
        {"DuplicateCorner",
         [](OutlineMeshT& m)
         {
             int const a = m.vertexAt(0, 0);
             int const b = m.vertexAt(1, 0);
             int const c = m.vertexAt(1, 1);
             m.face({a, b, b, c});
             m.cell(1, 0);
         },
         false},
        {"TwoCornerFace",
         [](OutlineMeshT& m)
         {
             m.cell(0, 0);
             m.faceAt({{1, 0}, {2, 0}});
         },
         true},
        {"NonManifoldEdge",
         [](OutlineMeshT& m)
         {
             m.cell(0, 0);
             m.cell(1, 0);
             m.faceAt({{1, 1}, {1, 0}, {1.5, 0.5}});
         },
         false},
    };
}

} // namespace

TEST_P(CleanIsland, GivesOneValidPolygon)
{
    OutlineMeshT mesh;
    GetParam().m_Build(mesh);
    TopoIslandChunkT chunk(mesh.data());
    TopoParserHelperT helper;
    std::vector<PolygonT> const outline = polygonsOf(chunk.polygons(&helper));

    ASSERT_EQ(outline.size(), 1u);
    EXPECT_TRUE(allValid(outline));
    EXPECT_NEAR(areaOf(outline), GetParam().m_Area, 1e-5);
    ASSERT_EQ(outline[0].m_Inners.size(), GetParam().m_Holes);
    if (GetParam().m_HoleArea > 0.0)
        EXPECT_NEAR(std::fabs(ringArea(outline[0].m_Inners[0])), GetParam().m_HoleArea, 1e-5);
    EXPECT_LT(uncoveredArea(mesh.facePolygons(), outline), 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Outline, CleanIsland, ::testing::ValuesIn(cleanIslands()),
                         [](auto const& info) { return info.param.m_Name; });

TEST(OutlineExtraction, SingleTriangleIsClockwiseWhateverItsWinding)
{
    for (bool const clockwise : {false, true})
    {
        OutlineMeshT mesh;
        if (clockwise)
            mesh.faceAt({{0, 0}, {0, 1}, {1, 0}});
        else
            mesh.faceAt({{0, 0}, {1, 0}, {0, 1}});
        TopoIslandChunkT chunk(mesh.data());
        std::vector<PolygonT> const outline = polygonsOf(chunk.polygons());
        ASSERT_EQ(outline.size(), 1u);
        EXPECT_EQ(outline[0].m_Outer.size(), 4u);
        EXPECT_TRUE(outline[0].m_Inners.empty());
        EXPECT_GT(ringArea(outline[0].m_Outer), 0.0) << "outer ring must run clockwise";
        EXPECT_NEAR(areaOf(outline), 0.5, 1e-9);
    }
}

// An island far from the UV origin, its corners on the float grid there
// (1/128 at 1e5, folding many of its faces), has the outline of the very
// same faces moved exactly to the origin, moved back: where it lies changes
// neither its area nor its shape. Islands spanning the origin and islands
// far out but as large as their distance stay where they are.
TEST(OutlineExtraction, FarIslandHasTheOutlineOfItsFacesAtTheOrigin)
{
    struct PlaceT
    {
        double m_Origin;
        double m_Cell;
    };
    for (PlaceT const place : {PlaceT{1e5, 0.01}, PlaceT{-3e4, 0.004}, PlaceT{1e5, 5e4}, PlaceT{0.25, 0.01}})
    {
        SCOPED_TRACE("at " + std::to_string(place.m_Origin) + ", cells of " + std::to_string(place.m_Cell));
        constexpr int kCells = 8;
        std::mt19937 random(11u);
        std::uniform_real_distribution<double> jitter(-0.3, 0.3);
        // The corners as single precision places them at the origin, and
        // the same moved to 0 (exactly: within the island of the lowest).
        std::vector<std::pair<float, float>> corners;
        for (int y = 0; y <= kCells; ++y)
            for (int x = 0; x <= kCells; ++x)
            {
                bool const inner = x > 0 && y > 0 && x < kCells && y < kCells;
                double const dx = inner ? jitter(random) : 0.0;
                double const dy = inner ? jitter(random) : 0.0;
                corners.emplace_back(static_cast<float>(place.m_Origin + (x + dx) * place.m_Cell),
                                     static_cast<float>(place.m_Origin + (y + dy) * place.m_Cell));
            }
        float const low = corners.front().first;
        OutlineMeshT far;
        OutlineMeshT home;
        for (auto const& [u, v] : corners)
        {
            far.vert(u, v);
            home.vert(static_cast<double>(u) - low, static_cast<double>(v) - low);
        }
        for (OutlineMeshT* mesh : {&far, &home})
            for (int y = 0; y < kCells; ++y)
                for (int x = 0; x < kCells; ++x)
                {
                    int const a = y * (kCells + 1) + x;
                    mesh->face({a, a + 1, a + kCells + 2});
                    mesh->face({a, a + kCells + 2, a + kCells + 1});
                }
        TopoIslandChunkT farChunk(far.data());
        TopoIslandChunkT homeChunk(home.data());
        std::vector<PolygonT> const farOutline = polygonsOf(farChunk.polygons());
        std::vector<PolygonT> const homeOutline = polygonsOf(homeChunk.polygons());
        double const homeArea = areaOf(homeOutline);
        ASSERT_GT(homeArea, 0.0);
        EXPECT_NEAR(areaOf(farOutline), homeArea, 1e-9 * homeArea);
        EXPECT_TRUE(allValid(farOutline));
        EXPECT_LT(uncoveredArea(far.facePolygons(), farOutline), 1e-6 * homeArea);
    }
}

TEST(OutlineExtraction, OutlineIsCachedInTheChunk)
{
    OutlineMeshT mesh;
    mesh.cell(0, 0);
    TopoIslandChunkT chunk(mesh.data());
    PolygonArrayT const& first = chunk.polygons();
    PolygonArrayT const& second = chunk.polygons();
    EXPECT_EQ(&first, &second);
    std::lock_guard<std::mutex> const lock(chunk.mutex());
    EXPECT_EQ(chunk.outlineUnlocked().get(), &first);
}

// The edge map serves the extraction and goes with it: an input of many
// islands would otherwise keep a map node per directed edge of every face.
// A map built before for someone else stays.
TEST(OutlineExtraction, EdgeMapIsKeptOnlyWhenItWasThereBefore)
{
    for (bool const before : {false, true})
    {
        OutlineMeshT mesh;
        mesh.cell(0, 0);
        mesh.cell(1, 0);
        TopoIslandChunkT chunk(mesh.data());
        std::shared_ptr<TopoEdgeMapT const> const held = before ? chunk.edgeMap() : nullptr;
        chunk.polygons();
        EXPECT_EQ(chunk.data().hasEdgeMap(), before);
        EXPECT_EQ(chunk.edgeMap()->size(), 8u) << "built again when asked";
    }
}

// The face map and the edge map of an island of many faces are made before
// any face is tried, and take a while (a node per face and per directed
// edge): the cancel is heard while each is made, and nothing stays.
TEST(OutlineExtraction, ACancelIsHeardWhileTheMapsOfManyFacesAreMade)
{
    OutlineMeshT mesh;
    for (int x = 0; x < 70; ++x)
        for (int y = 0; y < 70; ++y)
            mesh.cell(x, y);
    // The first ask comes while the face map is made, the second while the
    // edge map is.
    for (int const answerAt : {1, 2})
    {
        TopoIslandChunkT chunk(mesh.data());
        int asked = 0;
        bool edgeMapMade = false;
        std::function<bool()> const cancelled = [&]
        {
            edgeMapMade = edgeMapMade || chunk.data().hasEdgeMap();
            return ++asked >= answerAt;
        };
        TopoParserHelperT helper;
        helper.m_pCancelled = &cancelled;
        EXPECT_THROW(chunk.polygons(&helper), OpCancelledExceptionT) << answerAt;
        EXPECT_EQ(asked, answerAt);
        EXPECT_FALSE(edgeMapMade) << "asked only once the maps were made";
        EXPECT_FALSE(chunk.data().hasEdgeMap());
    }
}

// One face of many long edges: a comb of thin teeth on a base (30,000
// corners) and a star of thin spikes, each spike's edges meeting the boxes
// of a quarter of the others. Their outline asked the cancel once, before
// seconds of tests that nothing interrupted (Boost.Geometry's validity test
// pairs every edge of a comb with every other). It is heard throughout now:
// at its first, a middle or its last ask, leaving nothing cached; unasked,
// the outline is the face.
TEST(OutlineExtraction, ACancelIsHeardThroughoutTheOutlineOfOneLongFace)
{
    double const pi = std::acos(-1.0);
    auto const comb = [](OutlineMeshT& mesh, std::vector<int>& corners)
    {
        int const teeth = 7499;
        double const width = 1.0 / (2.0 * teeth);
        corners = {mesh.vert(-0.05, -0.05), mesh.vert(1.05, -0.05), mesh.vert(1.05, 0)};
        for (int t = teeth - 1; t >= 0; --t)
            for (auto const& [u, v] : {std::pair{(2.0 * t + 1.0) * width, 0.0}, std::pair{(2.0 * t + 1.0) * width, 1.0},
                                       std::pair{2.0 * t * width, 1.0}, std::pair{2.0 * t * width, 0.0}})
                corners.push_back(mesh.vert(u, v));
        corners.push_back(mesh.vert(-0.05, 0));
    };
    auto const star = [pi](OutlineMeshT& mesh, std::vector<int>& corners)
    {
        int const count = 4000;
        for (int k = 0; k < count; ++k)
        {
            double const radius = k % 2 == 0 ? 0.4 : 0.04;
            corners.push_back(mesh.vert(0.5 + radius * std::cos(2.0 * pi * k / count),
                                        0.5 + radius * std::sin(2.0 * pi * k / count)));
        }
    };
    using ShapeT = std::function<void(OutlineMeshT&, std::vector<int>&)>;
    for (ShapeT const& shape : {ShapeT(comb), ShapeT(star)})
    {
        OutlineMeshT mesh;
        std::vector<int> corners;
        shape(mesh, corners);
        mesh.face(corners);
        std::vector<PolygonT> const faces = mesh.facePolygons();
        int asks = 0;
        std::function<bool()> const never = [&asks]
        {
            ++asks;
            return false;
        };
        TopoParserHelperT helper;
        helper.m_pCancelled = &never;
        {
            TopoIslandChunkT chunk(mesh.data());
            std::vector<PolygonT> const outline = polygonsOf(chunk.polygons(&helper));
            ASSERT_EQ(outline.size(), 1u) << corners.size();
            EXPECT_TRUE(outline[0].m_Inners.empty());
            EXPECT_TRUE(allValid(outline));
            EXPECT_NEAR(areaOf(outline), areaOf(faces), 1e-9);
            EXPECT_LT(uncoveredArea(faces, outline), 1e-9);
        }
        ASSERT_GT(asks, 8) << corners.size();
        for (int const answeredFalse : {0, asks / 2, asks - 1})
        {
            int count = 0;
            std::function<bool()> const cancelled = [&count, answeredFalse] { return count++ >= answeredFalse; };
            helper.m_pCancelled = &cancelled;
            TopoIslandChunkT chunk(mesh.data());
            EXPECT_THROW(chunk.polygons(&helper), OpCancelledExceptionT) << corners.size() << " " << answeredFalse;
            std::lock_guard<std::mutex> const lock(chunk.mutex());
            EXPECT_EQ(chunk.outlineUnlocked(), nullptr);
        }
    }
}

TEST(OutlineExtraction, ThreadsAskingAtOnceShareOneOutline)
{
    OutlineMeshT mesh;
    for (int x = 0; x < 20; ++x)
        for (int y = 0; y < 20; ++y)
            mesh.cell(x, y);
    TopoIslandChunkT chunk(mesh.data());
    constexpr int kThreads = 4;
    std::vector<PolygonArrayT const*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(
            [&, t]
            {
                TopoParserHelperT helper; // one per thread
                seen[static_cast<std::size_t>(t)] = &chunk.polygons(&helper);
            });
    for (std::thread& thread : threads)
        thread.join();
    for (PolygonArrayT const* outline : seen)
        EXPECT_EQ(outline, seen[0]);
    EXPECT_NEAR(areaOf(polygonsOf(*seen[0])), 400.0, 1e-6);
}

TEST(OutlineExtraction, HelperStorageIsReusedAcrossChunks)
{
    TopoParserHelperT helper;
    std::size_t capacity = 0;
    for (int round = 0; round < 3; ++round)
    {
        OutlineMeshT mesh;
        for (int x = 0; x < 10; ++x)
            mesh.cell(x, round);
        TopoIslandChunkT chunk(mesh.data());
        chunk.polygons(&helper);
        if (round == 0)
            capacity = helper.m_TreeStorage.capacity();
        EXPECT_GT(helper.m_TreeStorage.capacity(), 0u);
        EXPECT_EQ(helper.m_TreeStorage.capacity(), capacity) << "same-sized trees need no new storage";
    }
}

TEST(OutlineExtraction, NoFacesIsInvalidAndLeavesNoCache)
{
    OutlineMeshT mesh;
    TopoIslandChunkT chunk(mesh.data());
    EXPECT_THROW(chunk.polygons(), InvalidIslandsErrorT);
    std::lock_guard<std::mutex> const lock(chunk.mutex());
    EXPECT_EQ(chunk.outlineUnlocked(), nullptr);
}

TEST(OutlineExtraction, UvNoOutlineCanBeComputedWithIsInvalid)
{
    // Not finite, or so far from the other corners that the integer grids
    // of the polygon operations cannot hold them.
    for (double const bad :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 1e38, -3e38})
    {
        OutlineMeshT mesh;
        mesh.faceAt({{0, 0}, {bad, 0}, {0, 1}});
        TopoIslandChunkT chunk(mesh.data());
        EXPECT_THROW(chunk.polygons(), InvalidIslandsErrorT) << bad;
    }
    // Far from the origin, but not from each other.
    OutlineMeshT mesh;
    mesh.faceAt({{1e12, 0}, {1e12 + 1e6, 0}, {1e12, 1e6}});
    TopoIslandChunkT chunk(mesh.data());
    EXPECT_EQ(polygonsOf(chunk.polygons()).size(), 1u);
}

TEST(OutlineExtraction, AllTinyFacesGiveSquares)
{
    OutlineMeshT mesh;
    mesh.faceAt({{0, 0}, {4e-6, 0}, {0, 4e-6}});
    mesh.faceAt({{1, 1}, {1 + 4e-6, 1}, {1, 1 + 4e-6}});
    TopoIslandChunkT chunk(mesh.data());
    std::vector<PolygonT> const outline = polygonsOf(chunk.polygons());
    ASSERT_EQ(outline.size(), 2u);
    EXPECT_TRUE(allValid(outline));
    EXPECT_NEAR(areaOf(outline), 2 * 1e-8, 1e-10);
}

TEST(OutlineExtraction, FansSharingOnlyAVertexStayApart)
{
    OutlineMeshT mesh;
    mesh.faceAt({{0, 0}, {1, 0}, {1, 1}});
    mesh.faceAt({{1, 1}, {2, 1}, {2, 2}});
    TopoIslandChunkT chunk(mesh.data());
    std::vector<PolygonT> const outline = polygonsOf(chunk.polygons());
    EXPECT_TRUE(allValid(outline));
    EXPECT_NEAR(areaOf(outline), 1.0, 1e-9);
    EXPECT_LT(uncoveredArea(mesh.facePolygons(), outline), 1e-9);
}

// A face of many corners that shares an edge with a quad and crosses the
// quad's top edge: it folds over the island, whichever of the two seeds it,
// and becomes a polygon of its own. Found through each of its edges when the
// quad seeds (the candidate has many corners), through the quad's box when
// it seeds itself.
TEST(OutlineExtraction, FaceOfManyCornersCrossingItsNeighbourIsAPolygonOfItsOwn)
{
    for (bool const quadFirst : {true, false})
    {
        SCOPED_TRACE(quadFirst);
        OutlineMeshT mesh;
        auto addQuad = [&] { mesh.cell(0, 0); };
        auto addFace = [&]
        {
            // From (1, 1) down the quad's right edge, then left and up over
            // the quad's top edge and back to (1, 1).
            std::vector<std::pair<double, double>> corners = {{1, 1}, {1, 0}};
            int const n = 40;
            for (int k = 1; k < n; ++k)
            {
                double const t = static_cast<double>(k) / n;
                corners.emplace_back(1 - 0.6 * std::sin(M_PI * t), t + 0.6 * std::sin(M_PI * t));
            }
            mesh.faceAt(corners);
        };
        if (quadFirst)
        {
            addQuad();
            addFace();
        }
        else
        {
            addFace();
            addQuad();
        }
        TopoChunkDataT data = mesh.data();
        TopoParserHelperT helper;
        TopoFaceMapT faces = makeFaceMap(data);
        TopoOutlineExtractorT extractor(faces, data, &helper);
        std::vector<PolygonT> const polygons = polygonsOf(extractor.extractAll());
        EXPECT_EQ(polygons.size(), 2u);
        EXPECT_TRUE(allValid(polygons));
        EXPECT_TRUE(faces.empty());
    }
}

TEST_P(BrokenTopology, RepairsOrFailsCleanly)
{
    OutlineMeshT mesh;
    GetParam().m_Build(mesh);
    TopoIslandChunkT chunk(mesh.data());
    try
    {
        std::vector<PolygonT> const outline = polygonsOf(chunk.polygons());
        EXPECT_TRUE(allValid(outline));
        EXPECT_FALSE(outline.empty());
        // Thin rectangles and squares may stand out by their half width.
        EXPECT_LT(uncoveredArea(mesh.facePolygons(), outline), 1e-4);
    }
    catch (InvalidIslandsErrorT const& e)
    {
        EXPECT_TRUE(GetParam().m_MayFail) << "unexpected: " << e.what();
        EXPECT_STREQ(e.what(), "Invalid islands");
    }
}

INSTANTIATE_TEST_SUITE_P(Outline, BrokenTopology, ::testing::ValuesIn(brokenCases()),
                         [](auto const& info) { return info.param.m_Name; });

namespace
{

// The united outline as packing reads it: a valid multi-polygon (every
// polygon valid, interiors apart), finite, within the faces' box (with the
// slack of the repair's thin rectangles and squares).
::testing::AssertionResult validUnitedOutline(OutlineMeshT const& mesh, std::vector<PolygonT> const& outline)
{
    constexpr double kSlack = 1e-4; // thin rectangles and squares stand out by 5e-5
    if (outline.empty())
        return ::testing::AssertionFailure() << "no polygon";
    if (::testing::AssertionResult each = allValid(outline); !each)
        return each;
    std::string reason;
    if (!boost::geometry::is_valid(MultiPolygonT(outline.begin(), outline.end()), reason))
        return ::testing::AssertionFailure() << "the polygons together: " << reason;
    BoxT box = BoxT::flippedBox();
    for (UvVertT const& v : mesh.m_Verts)
        box.combine(BoxT(v.m_U, v.m_V, v.m_U, v.m_V));
    for (PolygonT const& p : outline)
        for (PointT const& pt : p.m_Outer)
        {
            if (!std::isfinite(pt.m_X) || !std::isfinite(pt.m_Y) || pt.m_X < box.m_Min.m_X - kSlack ||
                pt.m_X > box.m_Max.m_X + kSlack || pt.m_Y < box.m_Min.m_Y - kSlack || pt.m_Y > box.m_Max.m_Y + kSlack)
                return ::testing::AssertionFailure() << "point (" << pt.m_X << ", " << pt.m_Y << ") outside the faces";
        }
    return ::testing::AssertionSuccess();
}

// Extraction and repair give only valid polygons (or report invalid
// islands); their union, the cached outline, is valid too.
void checkOutlineStages(OutlineMeshT& mesh, int& outlines)
{
    TopoChunkDataT data = mesh.data();
    TopoParserHelperT helper;
    TopoFaceMapT setAside = makeFaceMap(data);
    TopoOutlineExtractorT extractor(setAside, data, &helper);
    ASSERT_TRUE(allValid(polygonsOf(extractor.extractAll())));
    if (!setAside.empty())
    {
        try
        {
            ASSERT_TRUE(allValid(polygonsOf(buildFallbackOutline(setAside, data, &helper))));
        }
        catch (InvalidIslandsErrorT const&)
        {
        }
    }

    TopoIslandChunkT chunk(mesh.data());
    try
    {
        EXPECT_TRUE(validUnitedOutline(mesh, polygonsOf(chunk.polygons(&helper))));
        ++outlines;
    }
    catch (InvalidIslandsErrorT const&)
    {
    }
}

} // namespace

// Random small face sets over a coarse grid, with coincident, collinear and
// crossing corners. Nothing but invalid islands may escape.
TEST(OutlineExtractionProperty, RandomFaceSetsGiveValidOutlinesOrInvalidIslands)
{
    constexpr int kRuns = 600;
    std::mt19937 random(20240611u);
    std::uniform_int_distribution<int> coordinate(0, 4);
    std::uniform_int_distribution<int> faceCount(1, 6);
    std::uniform_int_distribution<int> cornerCount(3, 5);
    std::uniform_int_distribution<int> pick(0, 99);
    int outlines = 0;
    for (int run = 0; run < kRuns; ++run)
    {
        SCOPED_TRACE("run " + std::to_string(run));
        OutlineMeshT mesh;
        int const faces = faceCount(random);
        for (int f = 0; f < faces; ++f)
        {
            std::vector<std::pair<double, double>> corners;
            int const n = cornerCount(random);
            for (int k = 0; k < n; ++k)
            {
                double u = coordinate(random) * 0.25;
                double const v = coordinate(random) * 0.25;
                if (pick(random) < 10)
                    u += 1e-6; // near-coincident corners make tiny and sliver faces
                corners.emplace_back(u, v);
            }
            mesh.faceAt(corners);
        }
        checkOutlineStages(mesh, outlines);
        if (HasFatalFailure())
            return;
    }
    EXPECT_GT(outlines, kRuns / 2);
}

// Triangle grids as a host sends them after careless editing: corners moved
// far enough to fold faces over their neighbours, some faces flipped, some
// removed (holes, and pieces joined only at a corner).
TEST(OutlineExtractionProperty, PerturbedGridsGiveValidOutlines)
{
    constexpr int kRuns = 200;
    std::mt19937 random(777u);
    std::uniform_int_distribution<int> size(2, 7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    int outlines = 0;
    for (int run = 0; run < kRuns; ++run)
    {
        SCOPED_TRACE("run " + std::to_string(run));
        int const nx = size(random) + 1;
        int const ny = size(random) + 1;
        double const jitter = 1.5 * unit(random); // of the spacing; above 0.5 faces fold
        double const flipped = 0.2 * unit(random);
        double const removed = 0.25 * unit(random);
        double const spacing = 1.0 / 8.0;
        OutlineMeshT mesh;
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x)
                mesh.vert((x + jitter * (unit(random) - 0.5)) * spacing, (y + jitter * (unit(random) - 0.5)) * spacing);
        for (std::vector<int> tri : gridTriangles(nx, ny))
        {
            if (unit(random) < removed)
                continue;
            if (unit(random) < flipped)
                std::swap(tri[1], tri[2]);
            mesh.face(tri);
        }
        if (mesh.m_Faces.empty())
            continue;
        checkOutlineStages(mesh, outlines);
        if (HasFatalFailure())
            return;
    }
    EXPECT_GT(outlines, kRuns * 9 / 10);
}

// A line of three zero-area faces (triangles, or quads, sharing corners)
// turned about its first corner. Only an axis-aligned line has exactly
// collinear float corners; turned, rounding leaves each face a sliver of
// area. The verdict and the outline must not depend on the angle: every
// turn gives thin repair rectangles along the line, as the axis-aligned one
// does.
TEST(OutlineExtraction, ZeroAreaLineHasOneOutlineAtEveryAngle)
{
    constexpr double kLength = 0.5;
    for (int const corners : {3, 4})
    {
        for (double const degrees : {0.0, 42.0, 45.0, 90.0, 137.0, 180.0, 226.5, 271.0, 302.0})
        {
            SCOPED_TRACE(std::to_string(corners) + " corners, turned by " + std::to_string(degrees) +
                         " degrees");
            double const angle = degrees * M_PI / 180.0;
            int const steps = 3 * (corners - 1);
            OutlineMeshT mesh;
            std::vector<int> points;
            for (int i = 0; i <= steps; ++i)
                points.push_back(mesh.vert(0.1 + kLength * i / steps * std::cos(angle),
                                           0.1 + kLength * i / steps * std::sin(angle)));
            for (int i = 0; i < steps; i += corners - 1)
                mesh.face(std::vector<int>(points.begin() + i, points.begin() + i + corners));
            TopoIslandChunkT chunk(mesh.data());
            std::vector<PolygonT> outline;
            ASSERT_NO_THROW(outline = polygonsOf(chunk.polygons()));
            EXPECT_TRUE(validUnitedOutline(mesh, outline));
            // The rectangles, 2 * kRepairHalfWidth wide, cover the whole line.
            EXPECT_NEAR(areaOf(outline), (kLength + 2 * kRepairHalfWidth) * 2 * kRepairHalfWidth, 2e-7);
            MultiPolygonT const region(outline.begin(), outline.end());
            for (UvVertT const& v : mesh.m_Verts)
                EXPECT_TRUE(boost::geometry::covered_by(PointT{v.m_U, v.m_V}, region))
                    << v.m_U << ", " << v.m_V;
        }
    }
}
