// The candidates of a similarity query against the slow reference that
// compares every pair: the shape bound never exceeds the distance, every
// pair of islands the full check matches is a candidate and matches alike
// on the shape pairs the candidate allows, and a split finds the groups the
// all-pairs split finds, while it checks far fewer pairs.

#include "algorithms/similarity_candidates.hpp"

#include "algorithms/similarity_checkers.hpp"
#include "algorithms/similarity_groups.hpp"
#include "algorithms/similarity_handler.hpp"
#include "foundation/errors.hpp"
#include "island/orientation.hpp"
#include "island/orientation_container.hpp"
#include "similarity_fixtures.hpp"

#include <gtest/gtest.h>

#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <random>
#include <string>

using namespace similarity_fixtures;

namespace
{

// A square frame of eight quads around a hole, its inner corners moved
// inwards by inset (the hole shrinks).
PieceT framePiece(float inset)
{
    PieceT piece;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
        {
            bool const inner = (x == 1 || x == 2) && (y == 1 || y == 2);
            float const pull = inner ? inset : 0.0f;
            piece.m_Uvs.push_back({static_cast<float>(x) + (x == 1   ? -pull
                                                            : x == 2 ? pull
                                                                     : 0.0f),
                                   static_cast<float>(y) + (y == 1   ? -pull
                                                            : y == 2 ? pull
                                                                     : 0.0f)});
        }
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x)
            if (x != 1 || y != 1)
                piece.m_Faces.push_back({4 * y + x, 4 * y + x + 1, 4 * y + x + 5, 4 * y + x + 4});
    return piece;
}

// Pieces that are alike, nearly alike and unlike: copies turned, mirrored
// and scaled, stars whose corners differ by a little or by much, frames
// whose holes differ a little, and the other fixture pieces.
std::vector<IslandHandleT> mixedIslands(IslandFactoryT& factory)
{
    std::vector<PieceT> pieces = {lPiece(),         quadPiece(),      twoTrianglePiece(), fourTrianglePiece(),
                                  threeQuadPiece(), framePiece(0.0f), framePiece(-0.08f)};
    std::mt19937 random(7u);
    std::uniform_real_distribution<float> radius(0.4f, 1.0f);
    std::uniform_real_distribution<float> nudge(-0.04f, 0.04f);
    for (int star = 0; star < 4; ++star)
    {
        std::vector<float> radii(static_cast<std::size_t>(5 + star));
        for (float& r : radii)
            r = radius(random);
        pieces.push_back(starPiece(radii));
        for (float& r : radii)
            r += nudge(random);
        pieces.push_back(starPiece(radii));
    }
    std::vector<IslandHandleT> islands;
    std::uniform_real_distribution<double> angle(0.0, 6.283);
    for (std::size_t p = 0; p < pieces.size(); ++p)
    {
        for (double const scale : {0.1, 0.1, 0.104, 0.13})
        {
            PlaceT const where{angle(random), islands.size() % 2 == 1, scale, 0.5 * static_cast<double>(p),
                               0.5 * scale * 10.0};
            islands.push_back(factory.island(pieces[p], where));
        }
    }
    return islands;
}

struct CaseT
{
    char const* m_Name;
    TGRX_SIMILARITY_MODE m_Mode;
    float m_Threshold;
    bool m_CheckHoles;
    bool m_Flipping;
    bool m_AdjustScale;
    int m_Precision;
};

// The table: every mode, thresholds from tight to loose, the exact and the
// coarse row measure, and adjust_scale, whose rescaled comparisons the
// shape bounds must leave alone.
constexpr CaseT kCases[] = {
    {"border tight", TGRX_SIMILARITY_MODE::BORDER_SHAPE, 0.02f, false, true, false, 500},
    {"border", TGRX_SIMILARITY_MODE::BORDER_SHAPE, 0.1f, false, true, false, 500},
    {"border loose", TGRX_SIMILARITY_MODE::BORDER_SHAPE, 0.6f, false, false, false, 200},
    {"border holes", TGRX_SIMILARITY_MODE::BORDER_SHAPE, 0.1f, true, true, false, 500},
    {"border holes tight", TGRX_SIMILARITY_MODE::BORDER_SHAPE, 0.04f, true, true, false, 500},
    {"border coarse raster", TGRX_SIMILARITY_MODE::BORDER_SHAPE, 0.15f, false, true, false, 40},
    {"border adjust scale", TGRX_SIMILARITY_MODE::BORDER_SHAPE, 0.1f, false, true, true, 500},
    {"vertex position", TGRX_SIMILARITY_MODE::VERTEX_POSITION, 0.1f, false, true, false, 500},
    {"topology", TGRX_SIMILARITY_MODE::TOPOLOGY, 0.1f, true, true, false, 500},
    {"threshold zero", TGRX_SIMILARITY_MODE::BORDER_SHAPE, 0.0f, false, true, false, 500},
};

SimilarityParamsT paramsOf(CaseT const& c)
{
    SimilarityParamsT params = similarity_fixtures::paramsOf(c.m_Mode, c.m_Threshold, 0.02f);
    params.setCheckHoles(c.m_CheckHoles);
    params.setFlippingEnable(c.m_Flipping);
    params.setAdjustScale(c.m_AdjustScale);
    params.setPrecision(c.m_Precision);
    return params;
}

// The all-pairs split: each island, in set order (with adjust_scale, larger
// aligned boxes first, sorted as the split sorts them), against every
// group's representative in opening order; the first that matches takes it
// (what the split does on one thread).
std::vector<std::vector<IslandT const*>> referenceSplit(std::vector<IslandHandleT> const& islands,
                                                        SimilarityParamsT const& params)
{
    std::vector<std::size_t> order(islands.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    if (params.getAdjustScale())
        std::sort(order.begin(), order.end(),
                  [&](std::size_t a, std::size_t b)
                  { return islands[a]->getAlignedBbox().area() > islands[b]->getAlignedBbox().area(); });
    SimilarityHandlerT handler(params);
    std::vector<std::vector<IslandT const*>> groups;
    for (std::size_t const i : order)
    {
        IslandHandleT const& island = islands[i];
        bool joined = false;
        for (std::vector<IslandT const*>& group : groups)
        {
            handler.resetMatch();
            handler.check(*group.front(), handler.orientations(*group.front()), *island,
                          handler.orientations(*island));
            if (handler.hasMatch())
            {
                group.push_back(island.get());
                joined = true;
                break;
            }
        }
        if (!joined)
            groups.push_back({island.get()});
    }
    return groups;
}

} // namespace

// The floor of every pair of shapes of the islands, in both row measures and
// at two row heights, and the cheaper floors tried first, against the
// distance the rows give.
TEST(SimilarityCandidates, ShapeFloorNeverExceedsTheDistance)
{
    IslandFactoryT factory;
    std::vector<IslandHandleT> const islands = mixedIslands(factory);
    for (bool const exact : {false, true})
    {
        for (int const precision : {40, 500})
        {
            SimilarityParamsT params = paramsOf(kCases[0]);
            params.setPrecision(precision);
            SimilarityHandlerT const handler(params);
            std::vector<OrientationT const*> shapes;
            for (IslandHandleT const& island : islands)
                for (OrientationT const* shape : handler.orientations(*island))
                    shapes.push_back(shape);
            std::vector<std::int64_t> prefixes;
            std::vector<ShapeSummaryT> summaries;
            for (OrientationT const* shape : shapes)
                summaries.push_back(summaryOf(shape->getScanlines(), exact, prefixes));
            int below = 0;
            for (std::size_t i = 0; i < shapes.size(); i += 3)
            {
                for (std::size_t j = 0; j < shapes.size(); j += 2)
                {
                    double const distance =
                        shapes[i]->getScanlines().shapeDifference(shapes[j]->getScanlines(), exact);
                    // The cheaper bounds tried first: 0 returns the first
                    // of them, 0.1 any that reaches it.
                    for (double const enough : {std::numeric_limits<double>::infinity(), 0.1, 0.0})
                    {
                        double const floor =
                            shapeDistanceFloor(summaries[i], prefixes.data() + summaries[i].m_Prefix,
                                               summaries[j], prefixes.data() + summaries[j].m_Prefix, enough);
                        ASSERT_LE(floor, distance)
                            << "shapes " << i << ", " << j << (exact ? " exact" : " coarse") << " at "
                            << precision << ", enough " << enough;
                    }
                    below += distance < 0.1 ? 1 : 0;
                }
            }
            // Alike shapes are among them, or the bound was never tried where it is tight.
            EXPECT_GT(below, 0);
        }
    }
}

// Every ordered pair the full check matches is a candidate of the second
// island's query, and the check on the candidate's shape pairs finds the
// same match (on one thread, where the vertex-based checks take the
// nearest candidate that pairs).
TEST(SimilarityCandidates, EveryMatchingPairIsACandidateAndMatchesAlike)
{
    IslandFactoryT factory;
    std::vector<IslandHandleT> const islands = mixedIslands(factory);
    tbb::global_control const one(tbb::global_control::max_allowed_parallelism, 1);
    for (CaseT const& c : kCases)
    {
        SimilarityParamsT const params = paramsOf(c);
        SimilarityHandlerT full(params);
        SimilarityHandlerT narrowed(params);
        SimilarityCandidatesT index(full);
        for (std::size_t i = 0; i < islands.size(); ++i)
            index.add(i, index.signature(*islands[i], full.orientations(*islands[i])));
        int matches = 0;
        SimilarityCandidateListT candidates;
        for (IslandHandleT const& second : islands)
        {
            OrientationContainerT const& secondShapes = full.orientations(*second);
            index.candidates(index.signature(*second, secondShapes), candidates);
            for (std::size_t i = 0; i < islands.size(); ++i)
            {
                // An island compared with itself shares its topology with itself.
                if (islands[i] == second)
                    continue;
                IslandT const& first = *islands[i];
                full.resetMatch();
                full.check(first, full.orientations(first), *second, secondShapes);
                std::size_t c2 = 0;
                while (c2 < candidates.size() && candidates.index(c2) < i)
                    ++c2;
                bool const candidate = c2 < candidates.size() && candidates.index(c2) == i;
                if (!full.hasMatch())
                    continue;
                ++matches;
                ASSERT_TRUE(candidate) << c.m_Name << ": island " << i << " missed";
                narrowed.resetMatch();
                narrowed.check(first, narrowed.orientations(first), *second, secondShapes,
                               candidates.pairs(c2));
                SimilarityCheckResultT const expected = full.matchCopy();
                SimilarityCheckResultT const found = narrowed.matchCopy();
                EXPECT_EQ(found.m_Distance, expected.m_Distance) << c.m_Name;
                EXPECT_EQ(found.m_First->m_pShape, expected.m_First->m_pShape) << c.m_Name;
                EXPECT_EQ(found.m_Second->m_pShape, expected.m_Second->m_pShape) << c.m_Name;
            }
        }
        // The copies match each other, except where nothing can match.
        if (c.m_Threshold > 0.0f)
            EXPECT_GE(matches, static_cast<int>(islands.size()) / 2) << c.m_Name;
        else
            EXPECT_EQ(matches, 0) << c.m_Name;
    }
}

// On one thread the split takes each island into the first group that
// matches it, as the all-pairs reference does.
TEST(SimilarityCandidates, SplitFindsTheGroupsOfTheAllPairsSplit)
{
    IslandFactoryT factory;
    std::vector<IslandHandleT> const islands = mixedIslands(factory);
    IslandSetHandleT const set = setOf(islands);
    tbb::global_control const one(tbb::global_control::max_allowed_parallelism, 1);
    for (CaseT const& c : kCases)
    {
        SimilarityParamsT const params = paramsOf(c);
        std::vector<IslandSetHandleT> const groups = splitBySimilarity(*set, params);
        std::vector<std::vector<IslandT const*>> found;
        for (IslandSetHandleT const& group : groups)
        {
            found.emplace_back();
            for (IslandHandleT const& island : *group)
                found.back().push_back(island.get());
        }
        EXPECT_EQ(found, referenceSplit(islands, params)) << c.m_Name;
    }
}

// More islands than the split takes at once, with groups that open in every
// block and members that join them blocks later: on one thread the groups
// of the all-pairs split; on all threads each member matches its group's
// first island.
TEST(SimilarityCandidates, SplitInBlocksFindsTheGroupsOfTheAllPairsSplit)
{
    IslandFactoryT factory(65536, 65536);
    std::vector<PieceT> const common = {lPiece(), threeQuadPiece(), framePiece(0.0f), fourTrianglePiece()};
    std::mt19937 random(23u);
    std::uniform_real_distribution<float> radius(0.4f, 1.0f);
    std::uniform_real_distribution<double> angle(0.0, 6.283);
    std::vector<IslandHandleT> islands;
    std::vector<PieceT> seen;
    for (int round = 0; round < 70; ++round)
    {
        std::vector<float> radii(static_cast<std::size_t>(5 + round % 4));
        for (float& r : radii)
            r = radius(random);
        seen.push_back(starPiece(radii));
        for (PieceT const* piece :
             std::initializer_list<PieceT const*>{&common[round % 4], &seen.back(), &seen[seen.size() / 2]})
            for (double const scale : {0.1, 0.104, 0.13})
                islands.push_back(factory.island(*piece, PlaceT{angle(random), islands.size() % 2 == 1, scale,
                                                                0.5 * (round % 10), 0.5 * (round / 10)}));
    }
    IslandSetHandleT const set = setOf(islands);
    for (CaseT const& c : {kCases[1], kCases[3]})
    {
        SimilarityParamsT const params = paramsOf(c);
        {
            tbb::global_control const one(tbb::global_control::max_allowed_parallelism, 1);
            std::vector<std::vector<IslandT const*>> found;
            for (IslandSetHandleT const& group : splitBySimilarity(*set, params))
            {
                found.emplace_back();
                for (IslandHandleT const& island : *group)
                    found.back().push_back(island.get());
            }
            EXPECT_EQ(found, referenceSplit(islands, params)) << c.m_Name;
        }
        SimilarityHandlerT handler(params);
        for (IslandSetHandleT const& group : splitBySimilarity(*set, params))
            for (std::size_t i = 1; i < group->size(); ++i)
            {
                handler.resetMatch();
                handler.check(*(*group)[0], handler.orientations(*(*group)[0]), *(*group)[i],
                              handler.orientations(*(*group)[i]));
                EXPECT_TRUE(handler.hasMatch()) << c.m_Name << ": member " << i;
            }
    }
}

// Islands all different, at several sizes: a split compares each with a
// few of the groups before it, not with all.
TEST(SimilarityCandidates, SplitOfUnlikeIslandsChecksFewPairs)
{
    IslandFactoryT factory(16384, 16384);
    std::mt19937 random(11u);
    std::uniform_real_distribution<float> radius(0.4f, 1.0f);
    std::uniform_real_distribution<double> scale(0.05, 0.2);
    std::vector<IslandHandleT> islands;
    for (int i = 0; i < 400; ++i)
    {
        std::vector<float> radii(static_cast<std::size_t>(5 + i % 5));
        for (float& r : radii)
            r = radius(random);
        islands.push_back(factory.island(
            starPiece(radii), PlaceT{0.1 * i, false, scale(random), 0.5 * (i % 20), 0.5 * (i / 20)}));
    }
    SimilarityStatsT stats;
    std::vector<IslandSetHandleT> const groups =
        splitBySimilarity(*setOf(islands), paramsOf(kCases[1]), nullptr, &stats);
    std::size_t allPairs = 0;
    for (std::size_t g = 0; g < groups.size(); ++g)
        allPairs += g;
    EXPECT_GT(groups.size(), 300u);
    EXPECT_LT(stats.m_IslandChecks.load(), allPairs / 20);
}

// A cancel is seen between the islands and between the checks, from the
// first ask to late in the work: the split and the alignment end with
// OpCancelledExceptionT. The cancel is asked from several threads at once.
TEST(SimilarityCandidates, SplitEndsOnACancel)
{
    IslandFactoryT factory;
    IslandSetHandleT const set = setOf(mixedIslands(factory));
    SimilarityParamsT const params = paramsOf(kCases[1]);
    std::atomic<long> asked{0};
    std::function<bool()> const never = [&asked]
    {
        asked.fetch_add(1);
        return false;
    };
    // Counted once the islands' shapes are made: later runs find them.
    splitBySimilarity(*set, params);
    splitBySimilarity(*set, params, nullptr, nullptr, &never);
    long const asks = asked.load();
    ASSERT_GT(asks, 8);
    for (long const at : {1L, 2L, asks / 4, asks / 2})
    {
        std::function<bool()> const cancelled = [&asked, at] { return asked.fetch_add(1) + 1 >= at; };
        asked = 0;
        EXPECT_THROW(splitBySimilarity(*set, params, nullptr, nullptr, &cancelled), OpCancelledExceptionT)
            << at;
        asked = 0;
        EXPECT_THROW(alignSimilar(*set, params, &cancelled), OpCancelledExceptionT) << at;
    }
}
