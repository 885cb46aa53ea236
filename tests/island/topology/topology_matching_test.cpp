/*
 * Pairs the vertices of two topology chunks, by position alone or with edges kept, and compares
 * the result with pairings known beforehand or found by a plain scan. Small grids or loose points
 * become chunks A and B and go through A's matchVertices, which works by brute force below 40
 * vertices and through a quadtree from there on. A pair holds B's index first and A's second. The
 * list is replaced on success and left alone on failure, so several tests fill it beforehand. The
 * last tests call the quadtree directly, where the caller holds the search limit and the usage
 * record.
 */
#include "island/topology/topology_matching.hpp"

#include "island/topology/mesh_fixtures.hpp"
#include "foundation/errors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>

using namespace tgrx_core;
using mesh_fixtures::TestMeshT;

namespace
{

// Mode numbers as matchVertices takes them. The numbers on either side, 0 and 3, are refused with
// false, not with an exception.
constexpr int kPosition = 1;
constexpr int kTopology = 2;

// Points as single-corner faces, so that local index = input index.
TestMeshT pointCloud(std::vector<std::pair<float, float>> const& uvs)
{
    // Each point gets a vertex and a face of its own, even when two share a UV, so tests can name
    // a point by its place in the list.
    TestMeshT m;
    for (auto const& [u, v] : uvs)
        m.face({m.vert(u, v)});
    return m;
}

// The same mesh with its faces added in reverse order: other local indices.
TopoIslandChunkT reversedChunk(TestMeshT& m)
{
    TopoChunkDataT data(m.mesh());
    // The counter is signed because the loop ends at -1; an unsigned one would wrap past 0 and
    // never stop.
    for (int i = static_cast<int>(m.m_Faces.size()) - 1; i >= 0; --i)
        data.addInputFace(i);
    return TopoIslandChunkT(std::move(data));
}

// The pairing is a bijection, matched vertices lie within threshold, and
// (with keepsEdges) every edge of A maps onto an edge of B.
void expectValidPairing(TopoIslandChunkT& a, TopoIslandChunkT& b, std::vector<TopoVertexPairT> const& pairs,
                        double threshold, bool keepsEdges)
{
    // With as many pairs as A has vertices and no A index twice, toB ends up without a -1, which
    // the edge check relies on when it uses toB as an index. A failed ASSERT leaves this helper,
    // not the calling test.
    ASSERT_EQ(pairs.size(), a.vertCount());
    std::vector<std::int32_t> toB(a.vertCount(), -1);
    std::set<std::int32_t> usedB;
    for (auto const& [bi, ai] : pairs)
    {
        ASSERT_EQ(toB[static_cast<std::size_t>(ai)], -1);
        // insert reports false for an index already in the set, so a B vertex handed to two A
        // vertices stops the check here.
        ASSERT_TRUE(usedB.insert(bi).second);
        toB[static_cast<std::size_t>(ai)] = bi;
        UvCoordT const pa = a.vertexUv(static_cast<std::size_t>(ai));
        UvCoordT const pb = b.vertexUv(static_cast<std::size_t>(bi));
        // Widening to double before subtracting keeps float rounding out of the check. The limit
        // is exclusive: a distance equal to the threshold fails.
        EXPECT_LT(std::hypot(double(pa.m_U) - pb.m_U, double(pa.m_V) - pb.m_V), threshold);
    }
    if (!keepsEdges)
        return;
    auto const adjA = a.adjacency();
    auto const adjB = b.adjacency();
    // Carries each edge i-j of A over to toB[i]-toB[j] and looks it up among B's neighbours. With
    // edge 0-1 in A and pairs (5, 0) and (3, 1), B must list 3 as a neighbour of 5.
    for (std::size_t i = 0; i < adjA->size(); ++i)
        for (std::int32_t j : (*adjA)[i])
            EXPECT_TRUE((*adjB)[static_cast<std::size_t>(toB[i])].count(toB[static_cast<std::size_t>(j)]))
                << "edge " << i << "-" << j;
}

// Pairs (i, i) in rising order. Comparing whole vectors with it also fixes the order of the
// output, not just its content.
std::vector<TopoVertexPairT> identityPairs(std::size_t n)
{
    std::vector<TopoVertexPairT> pairs;
    for (std::size_t i = 0; i < n; ++i)
        pairs.emplace_back(static_cast<std::int32_t>(i), static_cast<std::int32_t>(i));
    return pairs;
}

} // namespace

// Exact copies pair every vertex with itself, through the brute force (6 x 5
// grid) and the quadtree (7 x 7 grid), in both modes.
class TopoMatchCopy : public ::testing::TestWithParam<std::tuple<int, int>>
{
};

TEST_P(TopoMatchCopy, PairsEveryVertexWithItself)
{
    auto const [side, mode] = GetParam();
    // The comparison adds 0 or 1: side 5 gives 5 by 6 and side 7 gives 7 by 7, so the products 30
    // and 49 fall on either side of the 40-vertex switch. At a spacing of 0.5 and a threshold of
    // 0.01, a vertex has no candidate but its own copy.
    TestMeshT m = TestMeshT::grid(side, 6 + (side > 6), 0.5f);
    TopoIslandChunkT a = m.chunk();
    TopoIslandChunkT b = m.chunk();
    std::vector<TopoVertexPairT> pairs;
    ASSERT_TRUE(a.matchVertices(b, mode, &pairs, {}, 0.01));
    EXPECT_EQ(pairs, identityPairs(a.vertCount()));
}

INSTANTIATE_TEST_SUITE_P(Sizes, TopoMatchCopy,
                         ::testing::Combine(::testing::Values(5, 7),
                                            ::testing::Values(kPosition, kTopology)));

TEST(TopoMatch, VertexCountsMustAgreeAndEmptyChunksMatch)
{
    TestMeshT three = pointCloud({{0, 0}, {1, 0}, {0, 1}});
    TestMeshT four = pointCloud({{0, 0}, {1, 0}, {0, 1}, {1, 1}});
    TopoIslandChunkT a = three.chunk();
    TopoIslandChunkT b = four.chunk();
    // A marker that no match here could produce, as neither cloud has an index 7. If it is still
    // there after a call, the list was not written.
    std::vector<TopoVertexPairT> pairs{{7, 7}};
    for (int mode : {kPosition, kTopology})
    {
        // A threshold of 10 puts each point within reach of the others, so the refusal comes from
        // the counts 3 and 4, not from distance.
        EXPECT_FALSE(a.matchVertices(b, mode, &pairs, {}, 10.0));
        EXPECT_EQ(pairs, (std::vector<TopoVertexPairT>{{7, 7}})); // untouched on failure
    }
    TestMeshT none;
    // The chunks are built from the mesh without adding a face. Two empty chunks match even at
    // threshold 0, since no vertex has to pass the distance test, and the old list is emptied.
    TopoIslandChunkT e1(none.mesh());
    TopoIslandChunkT e2(none.mesh());
    for (int mode : {kPosition, kTopology})
    {
        EXPECT_TRUE(e1.matchVertices(e2, mode, &pairs, {}, 0.0));
        EXPECT_TRUE(pairs.empty());
        // Puts the marker back so that the second mode also has something to clear.
        pairs = {{7, 7}};
    }
}

// Fixes the answers at the limits of the arguments. An exact copy lies at distance 0, which is not
// below a threshold of 0, so both modes return false. Matching a chunk with itself and a NaN
// threshold are caller errors and throw. Passing nullptr shows that the list of pairs is optional.
TEST(TopoMatch, ZeroThresholdUnknownModeAndSelfMatch)
{
    TestMeshT m = TestMeshT::grid(3, 3, 1.0f);
    TopoIslandChunkT a = m.chunk();
    TopoIslandChunkT b = m.chunk();
    EXPECT_FALSE(a.matchVertices(b, kPosition, nullptr, {}, 0.0));
    EXPECT_FALSE(a.matchVertices(b, kTopology, nullptr, {}, 0.0));
    EXPECT_FALSE(a.matchVertices(b, 0, nullptr, {}, 1.0));
    EXPECT_FALSE(a.matchVertices(b, 3, nullptr, {}, 1.0));
    EXPECT_THROW(a.matchVertices(a, kPosition, nullptr, {}, 1.0), OpNotSupportedExceptionT);
    EXPECT_THROW(a.matchVertices(b, kPosition, nullptr, {}, std::nan("")), std::invalid_argument);
}

TEST(TopoMatch, BruteForceTieGoesToTheLowerIndex)
{
    // A's vertex 0 lies 0.5 from B's vertices 2 and 5; everything else is far.
    TestMeshT ma = pointCloud({{0, 0}, {10, 10}, {11, 10}, {12, 10}, {13, 10}, {14, 10}});
    // Both near points have a squared distance of exactly 0.25, as 0.5 has no rounding error in
    // float. The tie is therefore real and the index decides.
    TestMeshT mb = pointCloud({{10, 10}, {11, 10}, {0.5f, 0}, {12, 10}, {13, 10}, {0, -0.5f}});
    TopoIslandChunkT a = ma.chunk();
    TopoIslandChunkT b = mb.chunk();
    std::vector<TopoVertexPairT> pairs;
    ASSERT_TRUE(a.matchVertices(b, kPosition, &pairs, {}, 100.0));
    // Pairs come in A's order, so the front one belongs to A's vertex 0; the 2 is B's index.
    EXPECT_EQ(pairs.front(), (TopoVertexPairT{2, 0}));
}

TEST(TopoMatch, CoincidentVerticesAreHandedOutLatestFirstByTheQuadtree)
{
    std::vector<std::pair<float, float>> uvs;
    // Forty points, 8 to a row on whole numbers, are just enough for the quadtree. Point 10 is (2,
    // 1) and point 30, first at (6, 3), is moved onto it.
    for (int i = 0; i < 40; ++i)
        uvs.emplace_back(float(i % 8), float(i / 8));
    uvs[30] = uvs[10]; // two vertices at one UV
    TestMeshT m = pointCloud(uvs);
    TopoIslandChunkT a = m.chunk();
    TopoIslandChunkT b = m.chunk();
    std::vector<TopoVertexPairT> pairs;
    // A's vertex 10 asks first and gets B's 30, the later of the two at that UV. That one is then
    // used up, which leaves 10 for A's vertex 30.
    ASSERT_TRUE(a.matchVertices(b, kPosition, &pairs, {}, 0.1));
    EXPECT_EQ(pairs[10], (TopoVertexPairT{30, 10}));
    EXPECT_EQ(pairs[30], (TopoVertexPairT{10, 30}));

    // Below 40 vertices the brute force keeps the lower index first.
    uvs.pop_back();
    TestMeshT small = pointCloud(uvs);
    TopoIslandChunkT c = small.chunk();
    TopoIslandChunkT d = small.chunk();
    ASSERT_TRUE(c.matchVertices(d, kPosition, &pairs, {}, 0.1));
    EXPECT_EQ(pairs[10], (TopoVertexPairT{10, 10}));
    EXPECT_EQ(pairs[30], (TopoVertexPairT{30, 30}));
}

TEST(TopoMatch, DifferentDiagonalsMatchByPositionButNotByTopology)
{
    TestMeshT ma;
    TestMeshT mb;
    for (TestMeshT* m : {&ma, &mb})
    {
        m->vert(0, 0);
        m->vert(1, 0);
        m->vert(1, 1);
        m->vert(0, 1);
    }
    // A is cut along 0-2 and B along 1-3. The corners are 1 apart and the threshold is 0.1, so
    // each can pair with its own copy alone, and then A's edge 0-2 has no counterpart in B.
    ma.face({0, 1, 2});
    ma.face({0, 2, 3});
    mb.face({0, 1, 3});
    mb.face({1, 2, 3});
    TopoIslandChunkT a = ma.chunk();
    TopoIslandChunkT b = mb.chunk();
    EXPECT_TRUE(a.matchVertices(b, kPosition, nullptr, {}, 0.1));
    EXPECT_FALSE(a.matchVertices(b, kTopology, nullptr, {}, 0.1));
}

TEST(TopoMatch, ReorderedCopyIsPairedByPosition)
{
    TestMeshT m = TestMeshT::grid(8, 8, 0.25f);
    TopoIslandChunkT a = m.chunk();
    TopoIslandChunkT b = reversedChunk(m);
    for (int mode : {kPosition, kTopology})
    {
        std::vector<TopoVertexPairT> pairs;
        ASSERT_TRUE(a.matchVertices(b, mode, &pairs, {}, 0.01)) << "mode " << mode;
        // Edges are checked in topology mode alone, because position mode makes no promise about
        // them.
        expectValidPairing(a, b, pairs, 0.01, mode == kTopology);
        for (std::size_t i = 0; i < pairs.size(); ++i)
            EXPECT_EQ(pairs[i].second, static_cast<std::int32_t>(i)); // in A's order
    }
}

TEST(TopoMatch, TopologySearchSkipsNearerButInconsistentCandidates)
{
    // B is A shifted by 0.6 in u: for most vertices the nearest candidate is
    // the wrong one, and only the shifted copy keeps every edge.
    TestMeshT ma = TestMeshT::grid(7, 6, 1.0f);
    TestMeshT mb;
    // A vertex at u has its own copy at u + 0.6, but the copy of its left neighbour at u - 0.4,
    // which is nearer. Just the first column, with no left neighbour, finds its own copy first. A
    // threshold of 1.5 admits both, so the edges must decide.
    for (UvVertT const& v : ma.m_Verts)
        mb.vert(v.m_U + 0.6f, v.m_V);
    // Sharing the face list gives B the same indices and edges as A, which makes the identity the
    // expected pairing.
    mb.m_Faces = ma.m_Faces;
    TopoIslandChunkT a = ma.chunk();
    TopoIslandChunkT b = mb.chunk();
    std::vector<TopoVertexPairT> pairs;
    ASSERT_TRUE(a.matchVertices(b, kTopology, &pairs, {}, 1.5));
    expectValidPairing(a, b, pairs, 1.5, true);
    EXPECT_EQ(pairs, identityPairs(a.vertCount()));
}

TEST(TopoMatch, CancelStopsTheMatch)
{
    TestMeshT m = TestMeshT::grid(8, 5, 1.0f);
    TopoIslandChunkT a = m.chunk();
    TopoIslandChunkT b = m.chunk();
    int calls = 0;
    // Counts its calls through a reference, so the same callback can serve both matches below. The
    // count staying at 1 after the second shows that the brute force finished without asking.
    TopoCancelFnT const cancel = [&calls]
    {
        ++calls;
        return true;
    };
    std::vector<TopoVertexPairT> pairs{{1, 2}};
    EXPECT_FALSE(a.matchVertices(b, kPosition, &pairs, cancel, 0.1));
    EXPECT_EQ(calls, 1); // asked before the first query
    EXPECT_EQ(pairs, (std::vector<TopoVertexPairT>{{1, 2}}));

    // The brute force (fewer than 40 vertices) does not ask.
    TestMeshT small = TestMeshT::grid(3, 3, 1.0f);
    TopoIslandChunkT c = small.chunk();
    TopoIslandChunkT d = small.chunk();
    EXPECT_TRUE(c.matchVertices(d, kPosition, nullptr, cancel, 0.1));
    EXPECT_EQ(calls, 1);
}

TEST(TopoMatch, TopologySearchAsksCancelEvery500Steps)
{
    TestMeshT m = TestMeshT::grid(20, 20, 1.0f);
    TopoIslandChunkT a = m.chunk();
    TopoIslandChunkT b = m.chunk();
    int calls = 0;
    // The first callback answers true at its first call, which ends the search. The second counts
    // in the same way but answers false, so the search runs to its end. The exact number of steps
    // is left open, hence the lower bound.
    EXPECT_FALSE(a.matchVertices(
        b, kTopology, nullptr, [&calls] { return ++calls > 0; }, 0.1));
    EXPECT_EQ(calls, 1);
    calls = 0;
    EXPECT_TRUE(a.matchVertices(
        b, kTopology, nullptr, [&calls] { return ++calls < 0; }, 0.1));
    EXPECT_GE(calls, 1);
}

// Vertex graphs that are not connected: the search moves on to the lowest
// unmatched vertex, and a component that cannot be matched ends it with false.
TEST(TopoMatchDisconnectedGraph, ComponentsAreMatchedOneAfterAnother)
{
    TestMeshT m;
    // The first element names its type, which fixes the type of the list and lets the others be
    // bare braces.
    for (auto [u, v] : {std::pair{0.0f, 0.0f}, {1, 0}, {0, 1}, {5, 5}, {6, 5}, {5, 6}, {9, 0}, {9.5f, 0.5f}})
        m.vert(u, v);
    m.face({0, 1, 2});
    m.face({3, 4, 5});
    m.face({6, 7}); // a two-corner face: its own component
    TopoIslandChunkT a = m.chunk();
    TopoIslandChunkT b = reversedChunk(m);
    std::vector<TopoVertexPairT> pairs;
    ASSERT_TRUE(a.matchVertices(b, kTopology, &pairs, {}, 0.1));
    expectValidPairing(a, b, pairs, 0.1, true);
}

TEST(TopoMatchDisconnectedGraph, UnmatchableComponentEndsWithFalse)
{
    // Same positions; the quad of B runs 0-2-1-3 instead of 0-1-2-3.
    TestMeshT ma;
    TestMeshT mb;
    for (TestMeshT* m : {&ma, &mb})
        for (auto [u, v] : {std::pair{0.0f, 0.0f}, {1, 0}, {0, 1}, {5, 5}, {6, 5}, {6, 6}, {5, 6}})
            m->vert(u, v);
    ma.face({0, 1, 2});
    mb.face({0, 1, 2});
    ma.face({3, 4, 5, 6});
    // A's ring has the edge 3-4, while B's ring 3-5-4-6 joins 3 to 5 and 6. The points are 1 or
    // more apart, so at 0.1 no other pairing can make up for it.
    mb.face({3, 5, 4, 6});
    TopoIslandChunkT a = ma.chunk();
    TopoIslandChunkT b = mb.chunk();
    std::vector<TopoVertexPairT> pairs{{9, 9}};
    // The triangle matches before the quad fails, yet the list keeps its marker: a partial pairing
    // does not reach the caller.
    EXPECT_FALSE(a.matchVertices(b, kTopology, &pairs, {}, 0.1));
    EXPECT_EQ(pairs, (std::vector<TopoVertexPairT>{{9, 9}}));
    EXPECT_TRUE(a.matchVertices(b, kPosition, &pairs, {}, 0.1));
}

TEST(TopoMatchDisconnectedGraph, SearchRefusesAMissingCandidateTable)
{
    TestMeshT m = TestMeshT::grid(2, 2, 1.0f);
    TopoIslandChunkT a = m.chunk();
    TopoIslandChunkT b = m.chunk();
    std::vector<TopoVertexPairT> pairs;
    // Two candidate sets are fewer than the corners of even the smallest grid. The search is
    // called directly to hand it such a table, and it throws instead of reading past the end.
    std::vector<TopoCandidateSetT> const tooFew(2);
    EXPECT_THROW(a.data().searchTopologyMatch(b.data(), tooFew, {}, pairs), std::invalid_argument);
}

TEST(TopoMatch, NonFiniteUvIsNotIndexedAndFailsItsMatch)
{
    std::vector<std::pair<float, float>> uvs;
    for (int i = 0; i < 45; ++i)
        uvs.emplace_back(float(i % 9), float(i / 9));
    // Spoils one coordinate in each of two points, one with NaN and one with infinity. With 45
    // points the match takes the quadtree path.
    uvs[7].first = std::numeric_limits<float>::quiet_NaN();
    uvs[8].second = std::numeric_limits<float>::infinity();
    TestMeshT m = pointCloud(uvs);
    TopoIslandChunkT a = m.chunk();
    TopoIslandChunkT b = m.chunk();
    EXPECT_FALSE(a.matchVertices(b, kPosition, nullptr, {}, 0.1));
    EXPECT_FALSE(a.matchVertices(b, kTopology, nullptr, {}, 0.1));
    ASSERT_NE(b.data().m_Quadtree, nullptr);
    TopoCandidateSetT all;
    // The first argument is a squared radius: 1e6 means 1000 units around (4, 2), the middle of
    // the 8 by 4 field, so each indexed point is found. 45 points less the two spoiled ones leave
    // 43.
    b.data().m_Quadtree->withinRadius(1e6f, b.data().m_Quadtree->root(), 4.0f, 2.0f, all, true);
    EXPECT_EQ(all.size(), 43u);
}

// The quadtree's answers agree with a brute-force scan over random points
// (with coincident ones), so its pruning drops nothing.
TEST(PointQuadtree, AgreesWithBruteForce)
{
    // A fixed seed repeats the same points and queries from run to run, so a failing query number
    // can be looked at again.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> coord(-2.0f, 3.0f);
    std::vector<std::pair<float, float>> uvs;
    for (int i = 0; i < 300; ++i)
        uvs.emplace_back(coord(rng), coord(rng));
    for (int i = 0; i < 20; ++i)
        uvs.push_back(uvs[static_cast<std::size_t>(i * 7)]);
    TestMeshT m = pointCloud(uvs);
    TopoChunkDataT data = m.data();
    PointQuadtreeT tree(data);
    EXPECT_EQ(tree.indexedCount(), uvs.size());
    // Makes sure that the tree has split; in a single node there would be nothing to prune.
    EXPECT_GT(tree.depth(), 2u);

    for (int q = 0; q < 200; ++q)
    {
        float const u = coord(rng);
        float const v = coord(rng);
        // The radius cycles through 0.05, 0.55, 1.05, 1.55 and 2.05 in a field 5 wide, so queries
        // range from few or no hits to a large share of the points.
        float const r = 0.05f + 0.5f * float(q % 5);
        float const rSq = r * r;
        TopoCandidateSetT expected;
        float bestSq = std::numeric_limits<float>::infinity();
        for (std::size_t i = 0; i < uvs.size(); ++i)
        {
            // Results are compared for exact equality, distances included, so the scan has to
            // round as the tree does. The radius search is matched in float here, the nearest
            // search in double and narrowed at the end.
            float const du = u - uvs[i].first;
            float const dv = v - uvs[i].second;
            float const dSq = du * du + dv * dv;
            if (dSq < rSq)
                expected.emplace(dSq, static_cast<std::int32_t>(i));
            double const ddu = double(u) - uvs[i].first;
            double const ddv = double(v) - uvs[i].second;
            bestSq = std::min(bestSq, static_cast<float>(ddu * ddu + ddv * ddv));
        }
        TopoCandidateSetT found;
        tree.withinRadius(rSq, tree.root(), u, v, found, true);
        EXPECT_EQ(found, expected) << "query " << q;

        PointQuadtreeT::UsageT usage = tree.makeUsage();
        // The limit is a squared distance that goes in and comes back as the best one found. The
        // largest possible is 5 * 5 + 5 * 5 = 50, so 100 lets any point qualify.
        float treeBest = 100.0f;
        PointQuadtreeT::FoundT hit;
        ASSERT_TRUE(tree.nearest(tree.root(), u, v, treeBest, hit, true, usage));
        EXPECT_EQ(treeBest, bestSq) << "query " << q;
    }
}

TEST(PointQuadtree, UsedUpLeavesAreSkipped)
{
    TestMeshT m = pointCloud({{0, 0}, {0, 0}, {1, 0}});
    TopoChunkDataT data = m.data();
    PointQuadtreeT tree(data);
    // Made once and kept over the rounds, as it remembers which points are taken. A fresh one per
    // round would return the same point three times.
    PointQuadtreeT::UsageT usage = tree.makeUsage();
    std::vector<std::int32_t> order;
    for (int round = 0; round < 3; ++round)
    {
        // Must be set anew each round: the first hit brings it down to 0, and point 2 at squared
        // distance 1 could not get below that.
        float bestSq = 100.0f;
        PointQuadtreeT::FoundT hit;
        ASSERT_TRUE(tree.nearest(tree.root(), 0.0f, 0.0f, bestSq, hit, true, usage));
        order.push_back(hit.m_Index);
        tree.useUp(hit, usage);
    }
    // The two coincident points come latest first, then the farther one. With all three used up,
    // the next search reports false.
    EXPECT_EQ(order, (std::vector<std::int32_t>{1, 0, 2}));
    float bestSq = 100.0f;
    PointQuadtreeT::FoundT hit;
    EXPECT_FALSE(tree.nearest(tree.root(), 0.0f, 0.0f, bestSq, hit, true, usage));
}

TEST(PointQuadtree, FloatEquality)
{
    float const big = 1e30f;
    EXPECT_TRUE(quadtreeFloatEqual(1.0f, std::nextafter(1.0f, 2.0f)));
    EXPECT_FALSE(quadtreeFloatEqual(1.0f, 1.001f));
    // Neighbouring floats near 1e30 are about 7.6e22 apart, so the tolerance has to grow with the
    // values. Infinity needs care for the same reason: it equals itself, although the difference
    // is NaN, but not the largest finite float.
    EXPECT_TRUE(quadtreeFloatEqual(big, std::nextafter(big, 0.0f)));
    EXPECT_TRUE(
        quadtreeFloatEqual(std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity()));
    EXPECT_FALSE(
        quadtreeFloatEqual(std::numeric_limits<float>::infinity(), std::numeric_limits<float>::max()));
    EXPECT_FALSE(quadtreeFloatEqual(std::nanf(""), std::nanf("")));
}
