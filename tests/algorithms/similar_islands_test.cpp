// Finding similar islands: is_similar of two islands, the similarity map of
// two sets with and without all matches, and find_similar.

#include "algorithms/similar_islands.hpp"

#include "algorithms/similarity_handler.hpp"
#include "foundation/extended_errors.hpp"
#include "island/orientation.hpp"
#include "island/topology/topology_chunk.hpp"
#include "similarity_fixtures.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace similarity_fixtures;
using island_fixtures::contentOf;
using island_fixtures::IslandPtrSetT;

namespace
{

IslandPtrSetT matchedIslands(SimilarMatchesT const& matches)
{
    IslandPtrSetT result;
    for (auto const& [distance, match] : matches)
        result.insert(match.first.get());
    return result;
}

SimilarityParamsT borderParams(float threshold = 0.05f)
{
    SimilarityParamsT params;
    params.setThreshold(threshold);
    return params;
}

} // namespace

TEST(SimilarIslands, IdenticalCopyIsSimilarAboveThresholdZero)
{
    IslandFactoryT factory;
    IslandHandleT const island = factory.island(lPiece(), {0.4, false, 0.5, 0, 0});
    IslandHandleT const copy = factory.island(lPiece(), {0.4, false, 0.5, 2, 2});
    EXPECT_TRUE(isSimilar(*island, borderParams(0.01f), *copy));
    EXPECT_FALSE(isSimilar(*island, borderParams(0.0f), *copy));
    // An island is also similar to itself.
    EXPECT_TRUE(isSimilar(*island, borderParams(0.01f), *island));
}

// No pre-validation: an island whose shapes cannot be built fails with its
// own error.
TEST(SimilarIslands, IsSimilarOfAnInvalidIslandFails)
{
    IslandFactoryT factory;
    IslandHandleT const island = factory.island(lPiece());
    IslandHandleT const invalid = factory.invalidIsland();
    EXPECT_EQ(errorText([&] { isSimilar(*island, borderParams(), *invalid); }), "Invalid islands");
}

TEST(SimilarIslands, FindSimilarOfEmptySetsIsEmpty)
{
    IslandFactoryT factory;
    IslandSetHandleT const empty = IslandSetT::create();
    // The invalid island is never looked at.
    IslandSetHandleT const set = setOf({factory.island(lPiece()), factory.invalidIsland()});
    EXPECT_TRUE(findSimilar(*set, borderParams(), *empty)->empty());
    EXPECT_TRUE(findSimilar(*empty, borderParams(), *set)->empty());
}

TEST(SimilarIslands, FindSimilarRefusesTheSameSet)
{
    IslandFactoryT factory;
    IslandSetHandleT const set = setOf({factory.island(lPiece())});
    EXPECT_EQ(errorText([&] { findSimilar(*set, borderParams(), *set); }),
              "Operation not supported: Operands must be different objects");
}

TEST(SimilarIslands, FindSimilarReportsInvalidIslandsOfBothSets)
{
    IslandFactoryT factory;
    IslandHandleT const bad1 = factory.invalidIsland();
    IslandHandleT const bad2 = factory.invalidIsland();
    IslandSetHandleT const set = setOf({factory.island(lPiece()), bad1});
    IslandSetHandleT const other = setOf({bad2, factory.island(lPiece())});
    try
    {
        findSimilar(*set, borderParams(), *other);
        FAIL() << "no error";
    }
    catch (InvalidTopologyExtendedErrorT const& e)
    {
        EXPECT_EQ(contentOf(e.getInvalidIslands()), (IslandPtrSetT{bad1.get(), bad2.get()}));
    }
}

// This set {X1, X2}, other set {O1, O2}, all four alike: with all matches
// every O lies under both X; without, under X1 only; find_similar lists each
// O once. An island that matches nothing is absent.
TEST(SimilarIslands, MapKeepsAllMatchesOrTheFirst)
{
    IslandFactoryT factory;
    IslandHandleT const x1 = factory.island(lPiece(), {0.0, false, 0.5, 0, 0});
    IslandHandleT const x2 = factory.island(lPiece(), {1.0, false, 0.5, 3, 0});
    IslandHandleT const o1 = factory.island(lPiece(), {2.0, false, 0.5, 0, 3});
    IslandHandleT const o2 = factory.island(lPiece(), {3.0, false, 0.5, 3, 3});
    IslandHandleT const stranger = factory.island(starPiece({1, 0.3f, 1, 0.3f, 0.7f}), {0, false, 1, 6, 6});
    IslandSetHandleT const set = setOf({x1, x2});
    IslandSetHandleT const other = setOf({o1, stranger, o2});
    SimilarityHandlerT const handler(borderParams());

    SimilarityMapT const all = findSimilarMap(*set, handler, *other, true);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(matchedIslands(all.at(x1)), (IslandPtrSetT{o1.get(), o2.get()}));
    EXPECT_EQ(matchedIslands(all.at(x2)), (IslandPtrSetT{o1.get(), o2.get()}));
    EXPECT_FALSE(handler.hasMatch());

    SimilarityMapT const first = findSimilarMap(*set, handler, *other, false);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(matchedIslands(first.at(x1)), (IslandPtrSetT{o1.get(), o2.get()}));

    IslandSetHandleT const found = findSimilar(*set, borderParams(), *other);
    EXPECT_EQ(found->size(), 2u);
    EXPECT_EQ(contentOf(found), (IslandPtrSetT{o1.get(), o2.get()}));
}

// The recorded transform puts the other island onto this one: moved by
// (1, 0), it comes back by (-1, 0); rotated or mirrored, it is turned back.
TEST(SimilarIslands, MapTransformPutsTheMatchOntoTheIsland)
{
    IslandFactoryT factory;
    IslandHandleT const island = factory.island(lPiece(), {0.0, false, 0.5, 0, 0});
    IslandHandleT const moved = factory.island(lPiece(), {0.0, false, 0.5, 1, 0});
    IslandHandleT const turned = factory.island(lPiece(), {2.5, true, 0.5, 4, -2});
    SimilarityParamsT params = borderParams();
    params.setFlippingEnable(true);
    SimilarityHandlerT const handler(params);
    SimilarityMapT const map = findSimilarMap(*setOf({island}), handler, *setOf({moved, turned}), true);
    ASSERT_EQ(map.at(island).size(), 2u);
    for (auto const& [distance, match] : map.at(island))
    {
        Matrix3x3T const& m = match.second;
        if (match.first == moved)
        {
            EXPECT_NEAR(m(0, 2), -1.0, 1e-6);
            EXPECT_NEAR(m(1, 2), 0.0, 1e-6);
            EXPECT_NEAR(m(0, 0), 1.0, 1e-9);
            EXPECT_NEAR(m(1, 1), 1.0, 1e-9);
        }
        // Every vertex lands on the island's vertex of the same index.
        TopoIslandChunkT& from = match.first->getTopology();
        TopoIslandChunkT& onto = island->getTopology();
        for (std::size_t v = 0; v < onto.vertCount(); ++v)
        {
            PointT const p = m.apply(PointT(from.vertexUv(v).m_U, from.vertexUv(v).m_V));
            EXPECT_NEAR(p.m_X, onto.vertexUv(v).m_U, 1e-4);
            EXPECT_NEAR(p.m_Y, onto.vertexUv(v).m_V, 1e-4);
        }
    }
}
