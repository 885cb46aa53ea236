// The similarity checkers: border shapes under rotation and mirroring, the
// vertex-based checks with their vertex-count test and topology precheck,
// the recorded vertex pairs, and the shape-distance switch.

#include "algorithms/similarity_checkers.hpp"

#include "algorithms/similar_islands.hpp"
#include "algorithms/similarity_handler.hpp"
#include "island/orientation.hpp"
#include "island/orientation_container.hpp"
#include "similarity_fixtures.hpp"

#include <gtest/gtest.h>

#include <oneapi/tbb/global_control.h>

#include <cmath>
#include <limits>
#include <set>

using namespace similarity_fixtures;

namespace
{

// Does not reset the handler first, so a match recorded before the call is still there during the
// check. The tests read the outcome from the handler afterwards, through hasMatch, matchDistance
// or matchCopy.
void runCheck(SimilarityHandlerT& handler, IslandT const& a, IslandT const& b)
{
    handler.check(a, handler.orientations(a), b, handler.orientations(b));
}

} // namespace

TEST(SimilarityCheckers, HandlerCreatesTheCheckerOfItsMode)
{
    // The handler and the returned checker are temporaries that live to the end of the full
    // expression, so the raw pointer is still valid while the cast looks at it.
    EXPECT_NE(dynamic_cast<BorderShapeSimilarityCheckerT*>(
                  SimilarityHandlerT(paramsOf(TGRX_SIMILARITY_MODE::BORDER_SHAPE)).createChecker().get()),
              nullptr);
    auto const position = SimilarityHandlerT(paramsOf(TGRX_SIMILARITY_MODE::VERTEX_POSITION)).createChecker();
    // ASSERT rather than EXPECT, because the next line dereferences the pointer.
    ASSERT_NE(dynamic_cast<VertexPositionSimilarityCheckerT*>(position.get()), nullptr);
    // The cast to a reference throws if the checker does not derive from the vertex-based one, so
    // this line tests the base class as well as the mode number.
    EXPECT_EQ(dynamic_cast<VertexBasedSimilarityCheckerT&>(*position).mode(), 1);
    auto const topology = SimilarityHandlerT(paramsOf(TGRX_SIMILARITY_MODE::TOPOLOGY)).createChecker();
    ASSERT_NE(dynamic_cast<TopologySimilarityCheckerT*>(topology.get()), nullptr);
    EXPECT_EQ(dynamic_cast<VertexBasedSimilarityCheckerT&>(*topology).mode(), 2);
}

// Copies rotated by an arbitrary angle match in every mode; mirrored copies
// only with flipping.
TEST(SimilarityCheckers, RotatedAndMirroredCopiesMatchInEveryMode)
{
    IslandFactoryT factory;
    // All three copies share the scale 0.3, so only angle, mirroring and position differ, and no
    // mode has to cope with a change of size.
    IslandHandleT const island = factory.island(lPiece(), {0.0, false, 0.3, 0, 0});
    IslandHandleT const rotated = factory.island(lPiece(), {0.9, false, 0.3, 4, 1});
    IslandHandleT const mirrored = factory.island(lPiece(), {2.2, true, 0.3, -3, 2});
    for (TGRX_SIMILARITY_MODE const mode : kSimilarityModes)
    {
        SimilarityParamsT params = paramsOf(mode);
        EXPECT_TRUE(isSimilar(*island, params, *rotated)) << static_cast<int>(mode);
        // Must come before flipping is enabled below: the same parameters then accept the same
        // mirrored pair.
        EXPECT_FALSE(isSimilar(*island, params, *mirrored)) << static_cast<int>(mode);
        params.setFlippingEnable(true);
        EXPECT_TRUE(isSimilar(*island, params, *mirrored)) << static_cast<int>(mode);
        // The mirrored island now comes first, since flipping has to work whichever of the two
        // islands is the turned-over one.
        EXPECT_TRUE(isSimilar(*mirrored, params, *island)) << static_cast<int>(mode);
    }
}

// The recorded match has to keep the order of the arguments, point at shapes owned by the right
// islands, and be the minimum over all shape pairs. The last is confirmed by measuring every pair
// again.
TEST(SimilarityCheckers, BorderShapeRecordsTheBestPairBelowTheThreshold)
{
    IslandFactoryT factory;
    IslandHandleT const island = factory.island(lPiece(), {0.0, false, 0.3, 0, 0});
    IslandHandleT const rotated = factory.island(lPiece(), {0.9, false, 0.3, 4, 1});
    SimilarityHandlerT handler(paramsOf(TGRX_SIMILARITY_MODE::BORDER_SHAPE));
    runCheck(handler, *island, *rotated);
    SimilarityCheckResultT const match = handler.matchCopy();
    ASSERT_TRUE(match.hasMatch());
    EXPECT_LT(match.m_Distance, 0.05);
    EXPECT_EQ(match.m_First->m_Island.get(), island.get());
    EXPECT_EQ(match.m_Second->m_Island.get(), rotated.get());
    EXPECT_EQ(match.m_First->m_pShape->getIsland(), island.get());
    EXPECT_EQ(match.m_Second->m_pShape->getIsland(), rotated.get());
    // The border shape check works on outlines alone and leaves the vertex pairs empty.
    EXPECT_TRUE(match.m_VertexPairs.empty());

    // No other shape pair lies closer.
    BorderShapeSimilarityCheckerT const checker(handler);
    // The recorded pair is among those measured here, so the comparison has to allow equality.
    for (OrientationT const* a : handler.orientations(*island))
        for (OrientationT const* b : handler.orientations(*rotated))
            EXPECT_GE(checker.shapeDistance(*a, *b), match.m_Distance);
}

// Distances are never negative: with threshold 0 nothing is similar, not even
// a copy.
TEST(SimilarityCheckers, ThresholdZeroMatchesNothing)
{
    IslandFactoryT factory;
    IslandHandleT const island = factory.island(lPiece());
    // A copy that is only shifted is the easiest case for a match. Even a distance of 0 fails,
    // because the distance has to lie below the threshold and 0 < 0 is false.
    IslandHandleT const copy = factory.island(lPiece(), {0.0, false, 1.0, 3, 0});
    for (TGRX_SIMILARITY_MODE const mode : kSimilarityModes)
        EXPECT_FALSE(isSimilar(*island, paramsOf(mode, 0.0f), *copy)) << static_cast<int>(mode);
}

// The same outline with four and with five vertices: border shapes match, while both vertex-based
// modes turn the pair down in the precheck.
TEST(SimilarityCheckers, VertexModesNeedEqualVertexCounts)
{
    IslandFactoryT factory;
    IslandHandleT const quad = factory.island(quadPiece());
    // The same outline with a fifth vertex on an edge.
    PieceT split = quadPiece();
    split.m_Uvs.push_back({0.6f, 0.05f});
    // Replaces the face list instead of adding to it: one face of five corners, with the new
    // vertex 4 between 0 and 1.
    split.m_Faces = {{0, 4, 1, 2, 3}};
    IslandHandleT const fivefold = factory.island(split, {0.0, false, 1.0, 2, 0});
    EXPECT_TRUE(isSimilar(*quad, paramsOf(TGRX_SIMILARITY_MODE::BORDER_SHAPE), *fivefold));
    for (TGRX_SIMILARITY_MODE const mode :
         {TGRX_SIMILARITY_MODE::VERTEX_POSITION, TGRX_SIMILARITY_MODE::TOPOLOGY})
    {
        // Fresh counters for each mode, so the expected count of 1 stands for a single check. They
        // are declared before the handler that points to them and so outlive it.
        SimilarityStatsT stats;
        SimilarityHandlerT handler(paramsOf(mode));
        handler.setStats(&stats);
        runCheck(handler, *quad, *fivefold);
        EXPECT_FALSE(handler.hasMatch());
        // One rejection for the pair of islands, not one for each pair of their shapes.
        EXPECT_EQ(stats.m_PrecheckRejections.load(), 1u);
        EXPECT_EQ(stats.m_ShapeDistances.load(), 0u);
    }
}

// One quad and two triangles over the same four vertices: equal vertex
// counts, corner totals 4 and 6. Position matching pairs them; the topology
// precheck rejects them before any shape is compared.
TEST(SimilarityCheckers, TopologyPrecheckSeparatesFaceStructures)
{
    IslandFactoryT factory;
    IslandHandleT const quad = factory.island(quadPiece());
    IslandHandleT const triangles = factory.island(twoTrianglePiece(), {1.0, false, 1.0, 5, 5});
    EXPECT_TRUE(isSimilar(*quad, paramsOf(TGRX_SIMILARITY_MODE::VERTEX_POSITION), *triangles));

    SimilarityStatsT stats;
    SimilarityHandlerT handler(paramsOf(TGRX_SIMILARITY_MODE::TOPOLOGY));
    handler.setStats(&stats);
    runCheck(handler, *quad, *triangles);
    EXPECT_FALSE(handler.hasMatch());
    EXPECT_EQ(stats.m_PrecheckRejections.load(), 1u);
    // The counters are unsigned, so the sum is 0 only if both are: no shape pair was measured, and
    // none was turned away by a bound either.
    EXPECT_EQ(stats.m_ShapeDistances.load() + stats.m_BoundRejections.load(), 0u);
}

// Four triangles and three quads both have 12 corners (4 * 3 and 3 * 4), so the corner total
// cannot tell them apart and the histogram is needed.
TEST(SimilarityCheckers, FaceSizeHistogramsOfFourTrianglesAndThreeQuads)
{
    IslandFactoryT factory;
    IslandHandleT const triangles = factory.island(fourTrianglePiece());
    IslandHandleT const quads = factory.island(threeQuadPiece());
    EXPECT_EQ(chunkCornerTotal(triangles->getTopology()), 12u);
    EXPECT_EQ(chunkCornerTotal(quads->getTopology()), 12u);
    // An entry is {corners per face, number of faces}: {3, 4} means four triangles, {4, 3} three
    // quads.
    EXPECT_EQ(chunkFaceSizeHistogram(triangles->getTopology()), (std::vector<FaceSizeCountT>{{3, 4}}));
    EXPECT_EQ(chunkFaceSizeHistogram(quads->getTopology()), (std::vector<FaceSizeCountT>{{4, 3}}));
    // The caches stay in the chunks.
    EXPECT_EQ(quads->getTopology().cornerTotal(), std::optional<std::uint64_t>(12u));

    SimilarityHandlerT handler(paramsOf(TGRX_SIMILARITY_MODE::TOPOLOGY));
    TopologySimilarityCheckerT const checker(handler);
    EXPECT_FALSE(checker.precheck(*triangles, *quads));
    // Turned, mirrored and twice as large, yet it passes: the precheck looks at the structure of
    // the faces, not at their placement.
    IslandHandleT const otherTriangles = factory.island(fourTrianglePiece(), {0.5, true, 2.0, 0, 0});
    EXPECT_TRUE(checker.precheck(*triangles, *otherTriangles));
    // The mixed piece: one histogram entry per face size, ascending.
    PieceT mixed = quadPiece();
    mixed.m_Uvs.push_back({0.6f, -0.5f});
    // The triangle is added after the quad but is expected first in the histogram, so the order
    // comes from the face size and not from the face list.
    mixed.m_Faces.push_back({0, 4, 1});
    IslandHandleT const mixedIsland = factory.island(mixed);
    EXPECT_EQ(chunkFaceSizeHistogram(mixedIsland->getTopology()),
              (std::vector<FaceSizeCountT>{{3, 1}, {4, 1}}));
}

// Both calls use the shape threshold 0.05 and differ only in the vertex threshold, so the
// different outcome comes from the pairing of vertices. Coinciding vertices at distance 0 are not
// below a threshold of 0.
TEST(SimilarityCheckers, VertexThresholdZeroPairsNothing)
{
    IslandFactoryT factory;
    IslandHandleT const island = factory.island(quadPiece());
    IslandHandleT const copy = factory.island(quadPiece(), {0.0, false, 1.0, 1, 0});
    EXPECT_FALSE(isSimilar(*island, paramsOf(TGRX_SIMILARITY_MODE::VERTEX_POSITION, 0.05f, 0.0f), *copy));
    EXPECT_TRUE(isSimilar(*island, paramsOf(TGRX_SIMILARITY_MODE::VERTEX_POSITION, 0.05f, 0.001f), *copy));
}

TEST(SimilarityCheckers, VertexCheckDoesNothingOnceAMatchIsRecorded)
{
    IslandFactoryT factory;
    IslandHandleT const island = factory.island(quadPiece());
    IslandHandleT const copy = factory.island(quadPiece(), {0.0, false, 1.0, 1, 0});
    SimilarityStatsT stats;
    SimilarityHandlerT handler(paramsOf(TGRX_SIMILARITY_MODE::VERTEX_POSITION));
    handler.setStats(&stats);
    SimilarityCheckResultT recorded;
    // Far above the distance of a plain shifted copy, so a check that went ahead and replaced the
    // match would show in the distance.
    recorded.m_Distance = 1.5;
    handler.offerMatch(std::move(recorded));
    // Relies on runCheck leaving the recorded match in place; with a reset here the check would
    // run in full.
    runCheck(handler, *island, *copy);
    EXPECT_EQ(handler.matchDistance(), 1.5);
    EXPECT_EQ(stats.m_ShapeDistances.load() + stats.m_VertexMatchings.load(), 0u);
}

// With the shape distance off, every shape pair is a candidate, even at
// threshold 0, and the match lies at minus infinity.
TEST(SimilarityCheckers, DisabledShapeDistanceMakesEveryPairACandidate)
{
    IslandFactoryT factory;
    IslandHandleT const island = factory.island(lPiece(), {0.0, false, 0.3, 0, 0});
    IslandHandleT const copy = factory.island(lPiece(), {0.0, false, 0.3, 7, 7});
    // Threshold 0 would reject this copy if distances were measured, so a match shows that the
    // switch took effect.
    SimilarityHandlerT handler(paramsOf(TGRX_SIMILARITY_MODE::VERTEX_POSITION, 0.0f));
    handler.setShapeDistanceDisabled(true);
    SimilarityStatsT stats;
    handler.setStats(&stats);
    runCheck(handler, *island, *copy);
    ASSERT_TRUE(handler.hasMatch());
    // Minus infinity lies below every finite threshold, 0 included, which is how the pair passes a
    // test that a distance of 0 fails.
    EXPECT_EQ(handler.matchDistance(), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(stats.m_ShapeDistances.load(), 0u);
}

// correct_vertices records the pairing {vertex of the second island, vertex
// of the first}: mapped through the match, the paired vertices coincide.
TEST(SimilarityCheckers, CorrectVerticesRecordsTheVertexPairing)
{
    // With several threads, which matching shape pair is recorded could vary between runs. The
    // limit holds until this object is destroyed at the end of the test.
    tbb::global_control const oneThread(tbb::global_control::max_allowed_parallelism, 1);
    IslandFactoryT factory;
    IslandHandleT const island = factory.island(lPiece(), {0.0, false, 0.3, 0, 0});
    // Mirrored, so it matches only with flipping enabled, and the pairing is tested through a
    // reflection as well as a turn.
    IslandHandleT const copy = factory.island(lPiece(), {1.7, true, 0.3, 2, 3});
    for (TGRX_SIMILARITY_MODE const mode :
         {TGRX_SIMILARITY_MODE::VERTEX_POSITION, TGRX_SIMILARITY_MODE::TOPOLOGY})
    {
        SimilarityParamsT params = paramsOf(mode);
        params.setFlippingEnable(true);
        SimilarityHandlerT without(params);
        runCheck(without, *island, *copy);
        ASSERT_TRUE(without.hasMatch());
        EXPECT_TRUE(without.matchCopy().m_VertexPairs.empty());

        params.setCorrectVertices(true);
        SimilarityHandlerT handler(params);
        runCheck(handler, *island, *copy);
        SimilarityCheckResultT const match = handler.matchCopy();
        // Without this the loop below would pass on an empty list, having compared nothing.
        ASSERT_EQ(match.m_VertexPairs.size(), 10u);
        // Takes the second island's coordinates to the first's, the same direction in which the
        // pairs are read below.
        Matrix3x3T const onto =
            OrientationT::relativeTransform(*match.m_Second->m_pShape, *match.m_First->m_pShape);
        std::set<std::int32_t> firsts;
        for (auto const& [second, first] : match.m_VertexPairs)
        {
            UvCoordT const& s = copy->getTopology().vertexUv(static_cast<std::size_t>(second));
            UvCoordT const& f = island->getTopology().vertexUv(static_cast<std::size_t>(first));
            PointT const moved = onto.apply(PointT(s.m_U, s.m_V));
            EXPECT_NEAR(moved.m_X, f.m_U, 1e-4);
            EXPECT_NEAR(moved.m_Y, f.m_V, 1e-4);
            firsts.insert(first);
        }
        // The set drops duplicates, so ten entries from ten pairs mean that no vertex of the first
        // island was used twice. The distance test alone would not notice that.
        EXPECT_EQ(firsts.size(), 10u);
    }
}
