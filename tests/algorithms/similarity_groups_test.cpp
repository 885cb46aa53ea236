// Splitting by similarity and aligning similar islands: group contents and
// representatives, sort keys, the result map, and aligned islands lying on
// their representatives (by transform, or by the representative's vertices).

#include "algorithms/similarity_groups.hpp"

#include "island/island.hpp"
#include "island/island_flags.hpp"
#include "island/topology/topology_chunk.hpp"
#include "similarity_fixtures.hpp"

#include <gtest/gtest.h>

#include "foundation/deadline.hpp"

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>

using namespace similarity_fixtures;
using island_fixtures::contentOf;
using island_fixtures::IslandPtrSetT;

namespace
{

std::set<IslandPtrSetT> groupContents(std::vector<IslandSetHandleT> const& groups)
{
    std::set<IslandPtrSetT> result;
    for (IslandSetHandleT const& group : groups)
        result.insert(contentOf(group));
    return result;
}

// Mirrored copies count as alike.
SimilarityParamsT flippingParamsOf(TGRX_SIMILARITY_MODE mode = TGRX_SIMILARITY_MODE::BORDER_SHAPE)
{
    SimilarityParamsT params = paramsOf(mode);
    params.setFlippingEnable(true);
    return params;
}

IslandInputT::SlotsT slotsWith(int slot, int value)
{
    IslandInputT::SlotsT slots = IslandFactoryT::unsetSlots();
    slots[static_cast<std::size_t>(slot)] = value;
    return slots;
}

// Three shape classes, copies turned, mirrored and moved, interleaved.
struct ClassesT
{
    std::vector<IslandHandleT> m_Islands;
    std::set<IslandPtrSetT> m_Classes;
};

ClassesT threeClasses(IslandFactoryT& factory)
{
    std::vector<PieceT> const pieces = {lPiece(), starPiece({1, 0.4f, 0.9f, 0.5f, 0.7f}), threeQuadPiece()};
    ClassesT result;
    std::vector<IslandPtrSetT> classes(pieces.size());
    for (int copy = 0; copy < 4; ++copy)
    {
        for (std::size_t p = 0; p < pieces.size(); ++p)
        {
            PlaceT const where{0.7 * copy + 0.3 * static_cast<double>(p), copy % 2 == 1, 0.3, 4.0 * copy,
                               4.0 * static_cast<double>(p)};
            result.m_Islands.push_back(factory.island(pieces[p], where));
            classes[p].insert(result.m_Islands.back().get());
        }
    }
    result.m_Classes.insert(classes.begin(), classes.end());
    return result;
}

// Each vertex of the representative has a vertex of the aligned island at
// its position.
void expectLiesOn(IslandT const& aligned, IslandT const& representative, double tolerance)
{
    TopoIslandChunkT& a = aligned.getTopology();
    TopoIslandChunkT& r = representative.getTopology();
    ASSERT_EQ(a.vertCount(), r.vertCount());
    for (std::size_t i = 0; i < r.vertCount(); ++i)
    {
        double best = 1e9;
        for (std::size_t j = 0; j < a.vertCount(); ++j)
            best = std::min(best, std::hypot(double(a.vertexUv(j).m_U) - r.vertexUv(i).m_U,
                                             double(a.vertexUv(j).m_V) - r.vertexUv(i).m_V));
        EXPECT_LT(best, tolerance) << "vertex " << i;
    }
}

} // namespace

TEST(SimilarityGroups, EmptySetAndSingleIsland)
{
    IslandFactoryT factory;
    IslandSetHandleT const empty = IslandSetT::create();
    EXPECT_TRUE(splitBySimilarity(*empty, flippingParamsOf()).empty());
    IslandGroupsAndRestT const none = alignSimilar(*empty, flippingParamsOf());
    EXPECT_TRUE(none.first.empty());
    EXPECT_TRUE(none.second->empty());

    IslandHandleT const island = factory.island(lPiece());
    IslandSetHandleT const one = setOf({island});
    std::vector<IslandSetHandleT> const groups = splitBySimilarity(*one, flippingParamsOf());
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(contentOf(groups[0]), IslandPtrSetT{island.get()});
    IslandGroupsAndRestT const single = alignSimilar(*one, flippingParamsOf());
    EXPECT_TRUE(single.first.empty());
    EXPECT_EQ(contentOf(single.second), IslandPtrSetT{island.get()});
}

// Threshold 0: nothing matches, one group per island in set order; aligning
// leaves every island single.
TEST(SimilarityGroups, ThresholdZeroGivesOneGroupPerIsland)
{
    IslandFactoryT factory;
    ClassesT const c = threeClasses(factory);
    IslandSetHandleT const set = setOf(c.m_Islands);
    SimilarityParamsT params = flippingParamsOf();
    params.setThreshold(0.0f);
    std::vector<IslandSetHandleT> const groups = splitBySimilarity(*set, params);
    ASSERT_EQ(groups.size(), c.m_Islands.size());
    for (std::size_t i = 0; i < groups.size(); ++i)
        EXPECT_EQ((*groups[i])[0].get(), c.m_Islands[i].get());
    IslandGroupsAndRestT const aligned = alignSimilar(*set, params);
    EXPECT_TRUE(aligned.first.empty());
    EXPECT_EQ(aligned.second->size(), c.m_Islands.size());
}

// Rotated and mirrored copies fall into their shape's group in every mode,
// at any thread count; each group's first island is its class's first in set
// order, and the result map holds every other member with its
// representative first.
TEST(SimilarityGroups, CopiesGroupByShapeInEveryMode)
{
    IslandFactoryT factory;
    ClassesT const c = threeClasses(factory);
    IslandSetHandleT const set = setOf(c.m_Islands);
    for (TGRX_SIMILARITY_MODE const mode : kSimilarityModes)
    {
        for (int const threads : {1, 2, 8})
        {
            tbb::global_control const limit(tbb::global_control::max_allowed_parallelism,
                                            static_cast<std::size_t>(threads));
            SimilarityResultMapT results;
            std::vector<IslandSetHandleT> const groups =
                splitBySimilarity(*set, flippingParamsOf(mode), &results);
            EXPECT_EQ(groupContents(groups), c.m_Classes) << static_cast<int>(mode) << " at " << threads;
            ASSERT_EQ(groups.size(), 3u);
            for (std::size_t g = 0; g < groups.size(); ++g)
            {
                EXPECT_EQ((*groups[g])[0].get(), c.m_Islands[g].get());
                EXPECT_FALSE(results.contains((*groups[g])[0]));
                for (std::size_t i = 1; i < groups[g]->size(); ++i)
                {
                    SimilarityCheckResultT const& match = results.at((*groups[g])[i]);
                    EXPECT_EQ(match.m_First->m_Island.get(), c.m_Islands[g].get());
                    EXPECT_EQ(match.m_Second->m_Island.get(), (*groups[g])[i].get());
                }
            }
            EXPECT_EQ(results.size(), c.m_Islands.size() - 3);
        }
    }
}

// Four alike islands with align priorities 1, 3, 2, 3: one of the two 3s
// represents the group; the aligned group holds it, then derived islands of
// the other three, flagged ALIGNED.
TEST(SimilarityGroups, AlignPriorityPicksTheRepresentative)
{
    IslandFactoryT factory;
    IParamDescriptorT<int> const priority("priority", "Priority", 0, 10, 0, 5);
    std::vector<IslandHandleT> islands;
    for (int const value : {1, 3, 2, 3})
        islands.push_back(
            factory.island(lPiece(), {0.6 * value, false, 0.3, 2.0 * value, 0.0}, slotsWith(5, value)));
    SimilarityParamsT params = flippingParamsOf();
    params.setAlignPriorityIParamDesc(&priority);
    IslandGroupsAndRestT const result = alignSimilar(*setOf(islands), params);
    ASSERT_EQ(result.first.size(), 1u);
    EXPECT_TRUE(result.second->empty());
    IslandSetT const& group = *result.first[0];
    ASSERT_EQ(group.size(), 4u);
    IslandT const* representative = group[0].get();
    EXPECT_TRUE(representative == islands[1].get() || representative == islands[3].get());
    EXPECT_FALSE(group[0]->hasFlags(flagBits(TGRX_ISLAND_FLAGS::ALIGNED)));

    IslandPtrSetT parents;
    for (std::size_t i = 1; i < group.size(); ++i)
    {
        EXPECT_TRUE(group[i]->hasFlags(flagBits(TGRX_ISLAND_FLAGS::ALIGNED)));
        ASSERT_EQ(group[i]->getParentCount(), 1);
        IslandHandleT const parent = group[i]->getParents().front();
        EXPECT_TRUE(parent->isProtected());
        EXPECT_FALSE(parent->hasFlags(flagBits(TGRX_ISLAND_FLAGS::ALIGNED)));
        parents.insert(parent.get());
        expectLiesOn(*group[i], *group[0], 1e-3);
    }
    IslandPtrSetT expected;
    for (IslandHandleT const& island : islands)
        if (island.get() != representative)
            expected.insert(island.get());
    EXPECT_EQ(parents, expected);
}

// With adjust_scale the islands go by descending aligned-box area: the
// largest copy represents the group, and the others are scaled onto it.
TEST(SimilarityGroups, AdjustScaleMakesTheLargestCopyTheRepresentative)
{
    IslandFactoryT factory;
    std::vector<IslandHandleT> const islands = {factory.island(lPiece(), {0.0, false, 0.2, 0, 0}),
                                                factory.island(lPiece(), {1.0, true, 0.5, 3, 0}),
                                                factory.island(lPiece(), {2.0, false, 0.3, 6, 0})};
    SimilarityParamsT params = flippingParamsOf();
    params.setAdjustScale(true);
    IslandGroupsAndRestT const result = alignSimilar(*setOf(islands), params);
    ASSERT_EQ(result.first.size(), 1u);
    IslandSetT const& group = *result.first[0];
    ASSERT_EQ(group.size(), 3u);
    EXPECT_EQ(group[0].get(), islands[1].get());
    for (std::size_t i = 1; i < group.size(); ++i)
        expectLiesOn(*group[i], *group[0], 0.01);
}

// Aligned by transform (border shapes, or vertex modes without
// correct_vertices), rotated and mirrored copies lie on their representative
// up to the shape tolerance; with correct_vertices they take its vertex UVs
// exactly.
TEST(SimilarityGroups, AlignedIslandsLieOnTheirRepresentatives)
{
    IslandFactoryT factory;
    ClassesT const c = threeClasses(factory);
    IslandSetHandleT const set = setOf(c.m_Islands);
    for (TGRX_SIMILARITY_MODE const mode : kSimilarityModes)
    {
        for (bool const correct : {false, true})
        {
            SimilarityParamsT params = flippingParamsOf(mode);
            params.setCorrectVertices(correct);
            IslandGroupsAndRestT const result = alignSimilar(*set, params);
            ASSERT_EQ(result.first.size(), 3u);
            EXPECT_TRUE(result.second->empty());
            bool const baked = correct && mode != TGRX_SIMILARITY_MODE::BORDER_SHAPE;
            for (IslandSetHandleT const& group : result.first)
            {
                ASSERT_EQ(group->size(), 4u);
                for (std::size_t i = 1; i < group->size(); ++i)
                {
                    IslandT const& aligned = *(*group)[i];
                    EXPECT_EQ(aligned.hasOwnChunk(), baked);
                    expectLiesOn(aligned, *(*group)[0], baked ? 1e-12 : 1e-3);
                }
            }
        }
    }
}

namespace
{

// 30 stars of 24 corners, each at 4 sizes, shuffled: a fan with a zero-area
// triangle on every outer edge, so that every island's cover holds more line
// edges than one leaf of a union tree takes.
std::vector<IslandHandleT> thinFacedStars(IslandFactoryT& factory, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> radius(0.5f, 1.0f);
    std::vector<PieceT> stars;
    for (int s = 0; s < 30; ++s)
    {
        std::vector<float> radii(24);
        for (float& r : radii)
            r = radius(random);
        stars.push_back(starWithEdgeSliversPiece(radii));
    }
    std::vector<std::pair<std::size_t, double>> copies;
    for (std::size_t s = 0; s < stars.size(); ++s)
        for (double const scale : {0.05, 0.08, 0.11, 0.13})
            copies.emplace_back(s, scale);
    std::shuffle(copies.begin(), copies.end(), random);
    std::vector<IslandHandleT> islands;
    for (std::size_t i = 0; i < copies.size(); ++i)
        islands.push_back(
            factory.island(stars[copies[i].first],
                           PlaceT{0.37 * static_cast<double>(i), false, copies[i].second,
                                  0.3 * static_cast<double>(i % 12), 0.3 * static_cast<double>(i / 12)}));
    return islands;
}

SimilarityParamsT rescaledBorderParams()
{
    SimilarityParamsT params = paramsOf(TGRX_SIMILARITY_MODE::BORDER_SHAPE, 0.1f, 0.02f);
    params.setPrecision(200);
    params.setAdjustScale(true);
    return params;
}

} // namespace

// Thin-faced islands compared rescaled on several threads: building a
// rescaled island's shapes unites its cover in parallel, and a thread
// waiting in that union must not take up another comparison of the same
// island (whose lock it holds). Every round ends, with fresh islands each
// time (their shapes are built during the comparisons).
TEST(SimilarityGroups, RescaledThinFacedIslandsOnSeveralThreadsNeverHang)
{
    oneapi::tbb::global_control const threads(oneapi::tbb::global_control::max_allowed_parallelism, 4);
    oneapi::tbb::task_arena arena(4);
    for (unsigned round = 0; round < 24; ++round)
    {
        IslandFactoryT factory(8192, 8192);
        IslandSetHandleT const set = setOf(thinFacedStars(factory, round));
        DeadlineT const watch(std::chrono::seconds(120),
                              [round]
                              {
                                  std::fprintf(stderr, "round %u of the rescaled split did not end\n", round);
                                  std::abort();
                              });
        arena.execute(
            [&]
            {
                if (round % 2 == 0)
                {
                    std::size_t grouped = 0;
                    for (IslandSetHandleT const& group : splitBySimilarity(*set, rescaledBorderParams()))
                        grouped += group->size();
                    EXPECT_EQ(grouped, set->size());
                }
                else
                {
                    IslandGroupsAndRestT const result = alignSimilar(*set, rescaledBorderParams());
                    std::size_t aligned = result.second->size();
                    for (IslandSetHandleT const& group : result.first)
                        aligned += group->size();
                    EXPECT_EQ(aligned, set->size());
                }
            });
    }
}

namespace
{

// Rectangles one unit high whose widths grow by 4% a step: two of them match
// when their widths lie at most two steps apart. The set holds every third
// width first, each opening a group of its own, then the widths between,
// each of which matches two groups, the later one more closely for every
// second of them.
std::vector<IslandHandleT> rectanglesMatchingTwoGroups(IslandFactoryT& factory)
{
    auto const rectangle = [](float width) {
        return PieceT{{{0, 0}, {width, 0}, {width, 1}, {0, 1}}, {{0, 1, 2, 3}}};
    };
    constexpr int kWidths = 45;
    std::vector<int> order;
    for (int w = 0; w < kWidths; w += 3)
        order.push_back(w);
    for (int w = 0; w < kWidths; ++w)
        if (w % 3 != 0)
            order.push_back(w);
    std::vector<IslandHandleT> islands;
    for (std::size_t i = 0; i < order.size(); ++i)
        islands.push_back(factory.island(rectangle(static_cast<float>(std::pow(1.04, order[i]))),
                                         PlaceT{i % 2 == 0 ? 0.0 : M_PI, false, 0.3,
                                                static_cast<double>(i % 10), static_cast<double>(i / 10)}));
    return islands;
}

// A split's groups as a host sees them: per group, its islands in order;
// for aligned groups the sources of the aligned islands and their matrices.
struct GroupViewT
{
    std::vector<IslandT const*> m_Islands;
    std::vector<Matrix3x3T> m_Matrices;
    bool operator==(GroupViewT const&) const = default;
};

std::vector<GroupViewT> viewOf(std::vector<IslandSetHandleT> const& groups, bool aligned)
{
    std::vector<GroupViewT> view;
    for (IslandSetHandleT const& group : groups)
    {
        GroupViewT g;
        for (std::size_t i = 0; i < group->size(); ++i)
        {
            IslandT const& island = *(*group)[i];
            if (!aligned || i == 0)
            {
                g.m_Islands.push_back(&island);
                continue;
            }
            g.m_Islands.push_back(island.getParents().at(0).get());
            g.m_Matrices.push_back(island.getMatrix());
        }
        view.push_back(std::move(g));
    }
    return view;
}

} // namespace

// Where an island matches several groups, it joins the one a single thread
// finds first, the earliest: the groups, their order and the aligned
// islands' transforms are the same at any thread count.
TEST(SimilarityGroups, SameGroupsAtAnyThreadCount)
{
    IslandFactoryT factory;
    IslandSetHandleT const set = setOf(rectanglesMatchingTwoGroups(factory));
    for (TGRX_SIMILARITY_MODE const mode : kSimilarityModes)
    {
        SCOPED_TRACE(static_cast<int>(mode));
        SimilarityParamsT const params = paramsOf(mode, 0.2f, 0.2f);
        std::vector<GroupViewT> groups[3];
        std::vector<GroupViewT> aligned[3];
        int const threadCounts[3] = {1, 2, 8};
        for (int t = 0; t < 3; ++t)
        {
            oneapi::tbb::global_control const limit(oneapi::tbb::global_control::max_allowed_parallelism,
                                                    static_cast<std::size_t>(threadCounts[t]));
            oneapi::tbb::task_arena arena(threadCounts[t]);
            arena.execute(
                [&]
                {
                    groups[t] = viewOf(splitBySimilarity(*set, params), false);
                    aligned[t] = viewOf(alignSimilar(*set, params).first, true);
                });
        }
        // Every third width opens a group, and the two widths after it join
        // that group, the earliest they match.
        ASSERT_EQ(groups[0].size(), 15u);
        for (GroupViewT const& group : groups[0])
            EXPECT_EQ(group.m_Islands.size(), 3u);
        for (int t = 1; t < 3; ++t)
        {
            EXPECT_TRUE(groups[t] == groups[0]) << threadCounts[t] << " threads";
            EXPECT_TRUE(aligned[t] == aligned[0]) << threadCounts[t] << " threads";
        }
    }
}
