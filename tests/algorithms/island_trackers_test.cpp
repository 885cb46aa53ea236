// Island trackers: pairing along one dominant motion, no pairing without a
// dominant motion, minor motions in the second pass, rotated copies in the
// third, the refusals and empty cases, the memory of shapes made at other
// islands' sizes, and whole results against a slow
// reference that runs the passes as written over the similarity map, at
// one and at several threads.

#include "algorithms/island_trackers.hpp"

#include "algorithms/similar_islands.hpp"
#include "algorithms/similarity_handler.hpp"
#include "foundation/deadline.hpp"
#include "foundation/errors.hpp"
#include "foundation/whole_operator_new.hpp"
#include "island/island.hpp"
#include "island/orientation.hpp"
#include "island/orientation_container.hpp"
#include "island/similarity_params.hpp"
#include "similarity_fixtures.hpp"

#include <oneapi/tbb/global_control.h>

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <set>
#include <unordered_map>
#include <unordered_set>

// Live bytes of the test's own allocations, for the memory test below (every
// form of new and delete goes through this pair, malloc and free).
namespace
{
std::atomic<std::int64_t> g_LiveBytes{0};
}

void* operator new(std::size_t size)
{
    void* const p = std::malloc(size ? size : 1);
    if (p == nullptr)
        throw std::bad_alloc();
    g_LiveBytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    return p;
}
void operator delete(void* p) noexcept
{
    if (p == nullptr)
        return;
    g_LiveBytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}

using namespace similarity_fixtures;
using island_fixtures::contentOf;
using island_fixtures::IslandPtrSetT;

namespace
{

IslandPtrSetT contentOf(std::vector<IslandHandleT> const& islands)
{
    IslandPtrSetT result;
    for (IslandHandleT const& island : islands)
        result.insert(island.get());
    return result;
}

// Five pieces no two of which are alike.
std::vector<PieceT> distinctPieces()
{
    return {lPiece(), starPiece({1, 0.4f, 0.9f, 0.5f, 0.7f}), threeQuadPiece(), quadPiece(),
            fourTrianglePiece()};
}

// The islands of this set and, per island, its moved copy in the other set.
struct ScenesT
{
    std::vector<IslandHandleT> m_Own;
    std::vector<IslandHandleT> m_Other;
};

// Island i of the pieces at (5i, 0), scaled down, its copy placed by move(i).
template <typename MoveFnT>
ScenesT scenes(IslandFactoryT& factory, std::vector<PieceT> const& pieces, MoveFnT move)
{
    ScenesT s;
    for (std::size_t i = 0; i < pieces.size(); ++i)
    {
        PlaceT const here{0.0, false, 0.4, 5.0 * static_cast<double>(i), 0.0};
        PlaceT there = move(i);
        there.m_Scale = 0.4;
        there.m_Dx += here.m_Dx;
        s.m_Own.push_back(factory.island(pieces[i], here));
        s.m_Other.push_back(factory.island(pieces[i], there));
    }
    return s;
}

// The trackers of the scenes' own islands among the other ones.
TrackerResultT trackScenes(ScenesT const& s, TGRX_SIMILARITY_MODE mode = TGRX_SIMILARITY_MODE::BORDER_SHAPE)
{
    return findTrackers(*setOf(s.m_Own), paramsOf(mode), *setOf(s.m_Other));
}

void expectTranslation(Matrix3x3T const& m, double dx, double dy)
{
    EXPECT_NEAR(m(0, 2), dx, 1e-6);
    EXPECT_NEAR(m(1, 2), dy, 1e-6);
    EXPECT_EQ(m(0, 0), 1.0);
    EXPECT_EQ(m(1, 1), 1.0);
    EXPECT_EQ(m(0, 1), 0.0);
    EXPECT_EQ(m(1, 0), 0.0);
    // Translations pass through single precision.
    EXPECT_EQ(m(0, 2), static_cast<double>(static_cast<float>(m(0, 2))));
}

} // namespace

// Every island moved by one offset: all pair with their copies in the first
// pass; the undo motion takes the common translation of the matches back.
TEST(IslandTrackers, CommonMotionPairsEveryIsland)
{
    for (TGRX_SIMILARITY_MODE const mode : kSimilarityModes)
    {
        IslandFactoryT factory;
        ScenesT const s = scenes(factory, distinctPieces(),
                                 [](std::size_t) {
                                     return PlaceT{0, false, 1, 0.3, -0.7};
                                 });
        TrackerResultT const result = trackScenes(s, mode);
        EXPECT_TRUE(result.m_UntrackedOwn->empty());
        EXPECT_TRUE(result.m_UntrackedOther->empty());
        ASSERT_EQ(result.m_Trackers.size(), s.m_Own.size()) << static_cast<int>(mode);
        for (std::size_t i = 0; i < s.m_Own.size(); ++i)
        {
            std::vector<TrackerRecordT> const& records = result.m_Trackers.at(s.m_Own[i]);
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].m_Tracker, s.m_Other[i]);
            expectTranslation(records[0].m_UndoMotion, 0.3, -0.7);
            expectTranslation(records[0].m_Motion, -0.3, 0.7);
        }
    }
}

// Alike islands on a grid, all moved together: the translations between
// different copies scatter, the common one dominates, and each island pairs
// with its own copy.
TEST(IslandTrackers, AlikeIslandsPairWithTheirOwnCopies)
{
    IslandFactoryT factory;
    std::vector<IslandHandleT> own;
    std::vector<IslandHandleT> other;
    for (int i = 0; i < 9; ++i)
    {
        double const x = 3.0 * (i % 3);
        double const y = 3.0 * (i / 3);
        own.push_back(factory.island(lPiece(), {0, false, 0.5, x, y}));
        other.push_back(factory.island(lPiece(), {0, false, 0.5, x + 0.37, y + 0.11}));
    }
    TrackerResultT const result =
        findTrackers(*setOf(own), paramsOf(TGRX_SIMILARITY_MODE::BORDER_SHAPE), *setOf(other));
    ASSERT_EQ(result.m_Trackers.size(), own.size());
    for (std::size_t i = 0; i < own.size(); ++i)
        EXPECT_EQ(result.m_Trackers.at(own[i]).at(0).m_Tracker, other[i]);
    EXPECT_TRUE(result.m_UntrackedOther->empty());
}

// Half one way, half another: no motion is shared by more than half of the
// islands, so nothing pairs.
TEST(IslandTrackers, NoDominantMotionPairsNothing)
{
    IslandFactoryT factory;
    std::vector<PieceT> pieces = distinctPieces();
    pieces.pop_back();
    ScenesT const s =
        scenes(factory, pieces,
               [](std::size_t i) {
                   return i % 2 == 0 ? PlaceT{0, false, 1, 0.5, 0} : PlaceT{0, false, 1, 0, 0.5};
               });
    TrackerResultT const result = trackScenes(s);
    EXPECT_TRUE(result.m_Trackers.empty());
    EXPECT_TRUE(result.m_UntrackedOwn->empty());
    EXPECT_EQ(contentOf(result.m_UntrackedOther), contentOf(s.m_Other));
}

// One island moved otherwise than the rest pairs in the second pass, with the
// undo of the dominant motion and its own motion.
TEST(IslandTrackers, MinorMotionPairsInTheSecondPass)
{
    IslandFactoryT factory;
    ScenesT const s =
        scenes(factory, distinctPieces(),
               [](std::size_t i) {
                   return i == 2 ? PlaceT{0, false, 1, -1.0, 0.25} : PlaceT{0, false, 1, 0.5, 0.5};
               });
    TrackerResultT const result = trackScenes(s);
    ASSERT_EQ(result.m_Trackers.size(), s.m_Own.size());
    std::vector<TrackerRecordT> const& odd = result.m_Trackers.at(s.m_Own[2]);
    ASSERT_EQ(odd.size(), 1u);
    EXPECT_EQ(odd[0].m_Tracker, s.m_Other[2]);
    expectTranslation(odd[0].m_UndoMotion, 0.5, 0.5);
    expectTranslation(odd[0].m_Motion, 1.0, -0.25);
    EXPECT_TRUE(result.m_UntrackedOwn->empty());
    EXPECT_TRUE(result.m_UntrackedOther->empty());
}

// A rotated copy does not match as it lies; the third pass pairs it by free
// similarity, with the match's whole transform as motion.
TEST(IslandTrackers, RotatedCopyPairsInTheThirdPass)
{
    IslandFactoryT factory;
    ScenesT const s =
        scenes(factory, distinctPieces(),
               [](std::size_t i) {
                   return i == 0 ? PlaceT{M_PI / 2, false, 1, 1.0, 1.0} : PlaceT{0, false, 1, 0.5, 0.5};
               });
    TrackerResultT const result = trackScenes(s);
    ASSERT_EQ(result.m_Trackers.size(), s.m_Own.size());
    std::vector<TrackerRecordT> const& turned = result.m_Trackers.at(s.m_Own[0]);
    ASSERT_EQ(turned.size(), 1u);
    EXPECT_EQ(turned[0].m_Tracker, s.m_Other[0]);
    expectTranslation(turned[0].m_UndoMotion, 0.5, 0.5);
    // The motion turns the copy back by a quarter turn.
    EXPECT_NEAR(std::fabs(turned[0].m_Motion(0, 1)), 1.0, 1e-6);
    EXPECT_NEAR(turned[0].m_Motion(0, 0), 0.0, 1e-6);
    EXPECT_TRUE(result.m_UntrackedOther->empty());
}

// An island of this set that finds nothing under the dominant motion stays
// in the untracked set of its own side.
TEST(IslandTrackers, UnpairedIslandsOfBothSides)
{
    IslandFactoryT factory;
    ScenesT s = scenes(factory, distinctPieces(), [](std::size_t) { return PlaceT{0, false, 1, 0.5, 0.5}; });
    IslandHandleT const lonely = factory.island(starPiece({1, 1, 0.2f, 1, 1, 0.2f}), {0, false, 0.4, 40, 0});
    IslandHandleT const stray = factory.island(starPiece({0.3f, 1, 1, 1}), {0, false, 0.4, -40, 0});
    s.m_Own.push_back(lonely);
    s.m_Other.push_back(stray);
    TrackerResultT const result = trackScenes(s);
    EXPECT_EQ(result.m_Trackers.size(), s.m_Own.size() - 1);
    EXPECT_EQ(contentOf(result.m_UntrackedOwn), IslandPtrSetT{lonely.get()});
    EXPECT_EQ(contentOf(result.m_UntrackedOther), IslandPtrSetT{stray.get()});
}

TEST(IslandTrackers, EmptySetsAndRefusals)
{
    IslandFactoryT factory;
    IslandSetHandleT const empty = IslandSetT::create();
    IslandHandleT const a = factory.island(lPiece());
    IslandHandleT const b = factory.island(quadPiece(), {0, false, 1, 3, 0});
    SimilarityParamsT const params = paramsOf(TGRX_SIMILARITY_MODE::BORDER_SHAPE);

    TrackerResultT const fromEmpty = findTrackers(*empty, params, *setOf({a, b}));
    EXPECT_TRUE(fromEmpty.m_UntrackedOwn->empty());
    EXPECT_EQ(contentOf(fromEmpty.m_UntrackedOther), (IslandPtrSetT{a.get(), b.get()}));
    EXPECT_TRUE(fromEmpty.m_Trackers.empty());

    TrackerResultT const toEmpty = findTrackers(*setOf({a}), params, *empty);
    EXPECT_TRUE(toEmpty.m_UntrackedOwn->empty() && toEmpty.m_UntrackedOther->empty() &&
                toEmpty.m_Trackers.empty());

    // No match at all: no motion.
    TrackerResultT const unrelated = findTrackers(*setOf({a}), params, *setOf({b}));
    EXPECT_TRUE(unrelated.m_Trackers.empty());
    EXPECT_EQ(contentOf(unrelated.m_UntrackedOther), IslandPtrSetT{b.get()});

    IslandSetHandleT const set = setOf({a});
    EXPECT_EQ(errorText([&] { findTrackers(*set, params, *set); }),
              "Operation not supported: Operands must be different objects");
    EXPECT_EQ(errorText([&] { findTrackers(*set, params, *setOf({factory.invalidIsland()})); }),
              "Topology error");
}

// ---- the slow reference ---------------------------------------------------------

namespace
{

namespace reference
{

// The translation matrix of a mean motion: its entries through single
// precision.
Matrix3x3T translationBy(double x, double y)
{
    Matrix3x3T m;
    m(0, 2) = static_cast<double>(static_cast<float>(x));
    m(1, 2) = static_cast<double>(static_cast<float>(y));
    return m;
}

struct ClusterT
{
    std::vector<PointT> m_Points; // distinct, exact
    double m_SumX = 0.0;
    double m_SumY = 0.0;
    std::size_t m_Count = 0;
    std::size_t m_Tracked = 0;
    std::set<IslandT const*> m_Remaining;

    bool holds(PointT const& t) const
    {
        return std::find(m_Points.begin(), m_Points.end(), t) != m_Points.end();
    }
};

// The tracker search as its passes are written, every lookup a walk: the
// islands of this set in set order (each once), each island's matches in
// the similarity map's order, every cluster compared point by point.
TrackerResultT slowTrackers(IslandSetT const& set, SimilarityParamsT const& params, IslandSetT const& other)
{
    // The first comparison: each island's unrotated shape.
    std::mutex mutex;
    std::map<std::pair<IslandT const*, double>, OrientationContainerT> lists;
    SimilarityHandlerT asTheyLie(params);
    asTheyLie.setShapeDistanceDisabled(true);
    asTheyLie.setOrientationFunction(
        [&](IslandT const& island, PackConditionsScanWidthT const& c,
            std::function<bool()> const*) -> OrientationContainerT const&
        {
            std::lock_guard<std::mutex> const held(mutex);
            OrientationContainerT& list = lists[{&island, c.m_ScaleX}];
            if (list.empty())
            {
                list.m_Conditions = c;
                list.add(island.shareShape(ShapeBaseKeyT{c.m_Margin, c.m_ScaleX, c.m_ScaleY, c.m_RowHeight}));
            }
            return list;
        });
    SimilarityMapT const map1 = findSimilarMap(set, asTheyLie, other, true);
    IslandHandlesT ownOrder;
    std::set<IslandT const*> seen;
    for (IslandHandleT const& island : set)
        if (seen.insert(island.get()).second && map1.count(island) > 0)
            ownOrder.push_back(island);

    std::vector<ClusterT> clusters;
    for (IslandHandleT const& s : ownOrder)
        for (auto const& [distance, match] : map1.at(s))
        {
            PointT const t(match.second(0, 2), match.second(1, 2));
            std::size_t target = clusters.size();
            for (std::size_t c = 0; c < clusters.size() && target == clusters.size(); ++c)
                for (PointT const& p : clusters[c].m_Points)
                    if ((p.m_X - t.m_X) * (p.m_X - t.m_X) + (p.m_Y - t.m_Y) * (p.m_Y - t.m_Y) < 1e-06)
                    {
                        target = c;
                        break;
                    }
            if (target == clusters.size())
                clusters.emplace_back();
            ClusterT& cluster = clusters[target];
            if (!cluster.holds(t))
                cluster.m_Points.push_back(t);
            cluster.m_SumX += t.m_X;
            cluster.m_SumY += t.m_Y;
            ++cluster.m_Count;
        }
    std::stable_sort(clusters.begin(), clusters.end(),
                     [](ClusterT const& a, ClusterT const& b) { return a.m_Count > b.m_Count; });
    std::size_t const n = set.size();
    std::size_t dominant = 0;
    while (dominant < clusters.size() &&
           static_cast<float>(clusters[dominant].m_Count) > static_cast<float>(n) * 0.5f)
        ++dominant;
    auto const meanOf = [](ClusterT const& c, double sign)
    {
        double const reciprocal = 1.0 / static_cast<double>(c.m_Count);
        return translationBy(sign * (c.m_SumX * reciprocal), sign * (c.m_SumY * reciprocal));
    };

    TrackerResultT result;
    std::set<IslandT const*> untracked;
    for (IslandHandleT const& o : other)
        untracked.insert(o.get());
    auto const record = [&](ClusterT& c, IslandHandleT const& s, Matrix3x3T const& undo, Matrix3x3T const& motion,
                            IslandHandleT const& o)
    {
        ++c.m_Tracked;
        result.m_Trackers[s].push_back({undo, motion, o});
        untracked.erase(o.get());
        c.m_Remaining.erase(s.get());
    };
    // The first match of the list whose tracker is free and, when c is
    // given, whose translation is one of its points.
    auto const firstFree = [&](SimilarMatchesT const& matches, ClusterT const* c) -> std::optional<SimilarMatchT>
    {
        for (auto const& [distance, match] : matches)
            if (untracked.count(match.first.get()) > 0 &&
                (c == nullptr || c->holds(PointT(match.second(0, 2), match.second(1, 2)))))
                return match;
        return std::nullopt;
    };

    bool allTracked = false;
    for (std::size_t c = 0; c < dominant && !allTracked; ++c)
    {
        ClusterT& cluster = clusters[c];
        for (IslandHandleT const& s : set)
            cluster.m_Remaining.insert(s.get());
        for (IslandHandleT const& s : ownOrder)
            if (std::optional<SimilarMatchT> const match = firstFree(map1.at(s), &cluster))
                record(cluster, s, meanOf(cluster, -1.0), meanOf(cluster, 1.0), match->first);
        allTracked = untracked.empty();
    }
    for (std::size_t c = 0; c < dominant && !allTracked; ++c)
    {
        ClusterT& cluster = clusters[c];
        if (cluster.m_Tracked == n)
            continue;
        for (std::size_t minor = dominant; minor < clusters.size(); ++minor)
            for (IslandHandleT const& s : ownOrder)
                if (cluster.m_Remaining.count(s.get()) > 0)
                    if (std::optional<SimilarMatchT> const match = firstFree(map1.at(s), &clusters[minor]))
                        record(cluster, s, meanOf(cluster, -1.0), meanOf(clusters[minor], 1.0), match->first);
    }
    if (!allTracked && !untracked.empty())
    {
        std::optional<SimilarityMapT> map2;
        IslandHandlesT ownOrder2;
        for (std::size_t c = 0; c < dominant; ++c)
        {
            ClusterT& cluster = clusters[c];
            if (cluster.m_Tracked == n)
                continue;
            if (!map2)
            {
                IslandHandlesT rest;
                for (IslandHandleT const& o : other)
                    if (untracked.count(o.get()) > 0 &&
                        std::none_of(rest.begin(), rest.end(), [&](IslandHandleT const& r) { return r == o; }))
                        rest.push_back(o);
                map2 = findSimilarMap(set, SimilarityHandlerT(params), *IslandSetT::create(rest), true);
                std::set<IslandT const*> seen2;
                for (IslandHandleT const& s : set)
                    if (seen2.insert(s.get()).second && map2->count(s) > 0)
                        ownOrder2.push_back(s);
            }
            for (IslandHandleT const& s : ownOrder2)
                if (cluster.m_Remaining.count(s.get()) > 0)
                    if (std::optional<SimilarMatchT> const match = firstFree(map2->at(s), nullptr))
                        record(cluster, s, meanOf(cluster, -1.0), match->second, match->first);
        }
    }

    std::set<IslandT const*> own;
    IslandHandlesT untrackedOwn;
    for (IslandHandleT const& s : set)
        for (std::size_t c = 0; c < dominant; ++c)
            if (clusters[c].m_Tracked != n && clusters[c].m_Remaining.count(s.get()) > 0 &&
                own.insert(s.get()).second)
                untrackedOwn.push_back(s);
    IslandHandlesT untrackedOther;
    for (IslandHandleT const& o : other)
        if (untracked.erase(o.get()) > 0)
            untrackedOther.push_back(o);
    result.m_UntrackedOwn = IslandSetT::create(untrackedOwn);
    result.m_UntrackedOther = IslandSetT::create(untrackedOther);
    return result;
}

} // namespace reference

} // namespace

namespace
{

void expectSameResult(TrackerResultT const& actual, TrackerResultT const& expected, std::string const& scene)
{
    SCOPED_TRACE(scene);
    auto const same = [](Matrix3x3T const& a, Matrix3x3T const& b)
    {
        for (std::size_t r = 0; r < 3; ++r)
            for (std::size_t c = 0; c < 3; ++c)
                if (a(r, c) != b(r, c))
                    return false;
        return true;
    };
    ASSERT_EQ(actual.m_Trackers.size(), expected.m_Trackers.size());
    for (auto const& [island, records] : expected.m_Trackers)
    {
        auto const found = actual.m_Trackers.find(island);
        ASSERT_NE(found, actual.m_Trackers.end());
        ASSERT_EQ(found->second.size(), records.size());
        for (std::size_t i = 0; i < records.size(); ++i)
        {
            EXPECT_EQ(found->second[i].m_Tracker, records[i].m_Tracker);
            EXPECT_TRUE(same(found->second[i].m_UndoMotion, records[i].m_UndoMotion));
            EXPECT_TRUE(same(found->second[i].m_Motion, records[i].m_Motion));
        }
    }
    auto const islandsOf = [](IslandSetHandleT const& set)
    {
        std::vector<IslandT const*> islands;
        for (IslandHandleT const& island : *set)
            islands.push_back(island.get());
        return islands;
    };
    EXPECT_EQ(islandsOf(actual.m_UntrackedOwn), islandsOf(expected.m_UntrackedOwn));
    EXPECT_EQ(islandsOf(actual.m_UntrackedOther), islandsOf(expected.m_UntrackedOther));
}

// Copies of the L on a side x side grid, moved together; the other set
// lacks the copies listed in missing and holds strays: copies off the grid.
// Every island matches every other as it lies, so many grid steps are
// dominant motions, and the strays are left to the later passes.
ScenesT alikeGrid(IslandFactoryT& factory, int side, std::set<int> const& missing, int strays)
{
    ScenesT s;
    for (int i = 0; i < side * side; ++i)
    {
        double const x = 3.0 * (i % side);
        double const y = 3.0 * (i / side);
        s.m_Own.push_back(factory.island(lPiece(), {0, false, 0.5, x, y}));
        if (missing.count(i) == 0)
            s.m_Other.push_back(factory.island(lPiece(), {0, false, 0.5, x + 0.37, y + 0.11}));
    }
    for (int k = 0; k < strays; ++k)
        s.m_Other.push_back(factory.island(lPiece(), {0, false, 0.5, 1.3 + 0.7 * k, -2.9 + 0.2 * k}));
    return s;
}

// Islands of four pieces on a grid: most copies moved by one motion, some
// by one of two others, some turned a quarter, some missing, and strays of
// every piece; the first island is listed twice.
ScenesT mixedScene(IslandFactoryT& factory, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<PieceT> const pieces = {lPiece(), threeQuadPiece(), starPiece({1, 0.4f, 0.9f, 0.5f, 0.7f}),
                                        fourTrianglePiece()};
    ScenesT s;
    for (int i = 0; i < 48; ++i)
    {
        PieceT const& piece = pieces[random() % pieces.size()];
        double const x = 5.0 * (i % 8) + 0.1 * static_cast<double>(random() % 5);
        double const y = 5.0 * (i / 8);
        s.m_Own.push_back(factory.island(piece, {0, false, 0.4, x, y}));
        switch (random() % 10)
        {
        case 0:
            break; // missing
        case 1:
            s.m_Other.push_back(factory.island(piece, {0, false, 0.4, x - 1.5, y + 0.25}));
            break;
        case 2:
            s.m_Other.push_back(factory.island(piece, {0, false, 0.4, x + 0.5, y - 2.0}));
            break;
        case 3:
            s.m_Other.push_back(factory.island(piece, {M_PI / 2, false, 0.4, x + 0.5, y + 0.5}));
            break;
        default:
            s.m_Other.push_back(factory.island(piece, {0, false, 0.4, x + 0.5, y + 0.5}));
            break;
        }
    }
    for (std::size_t k = 0; k < pieces.size(); ++k)
        s.m_Other.push_back(factory.island(pieces[k], {0, false, 0.4, -7.0 - 3.0 * k, 60.0}));
    s.m_Own.push_back(s.m_Own.front());
    return s;
}

// Islands in classes of alike ones (copies of one piece at one size: the L
// at two sizes, the three quads, the star) and islands of their own (quads
// at sizes of their own), on a grid with a little jitter: most copies moved
// by one motion, some by another, some turned a quarter, some missing, and
// strays; the first island of each set is listed twice.
ScenesT classScene(IslandFactoryT& factory, unsigned seed)
{
    std::mt19937 random(seed);
    struct KindT
    {
        PieceT m_Piece;
        double m_Scale;
    };
    std::vector<KindT> const kinds = {{lPiece(), 0.4},         {lPiece(), 0.4},
                                      {lPiece(), 0.4},         {lPiece(), 0.5},
                                      {threeQuadPiece(), 0.4}, {starPiece({1, 0.4f, 0.9f, 0.5f, 0.7f}), 0.4}};
    ScenesT s;
    for (int i = 0; i < 56; ++i)
    {
        bool const single = i % 9 == 4;
        KindT const kind = single ? KindT{quadPiece(), 0.3 + 0.01 * i} : kinds[random() % kinds.size()];
        double const x = 5.0 * (i % 8) + 0.1 * static_cast<double>(random() % 5);
        double const y = 5.0 * (i / 8);
        s.m_Own.push_back(factory.island(kind.m_Piece, {0, false, kind.m_Scale, x, y}));
        switch (random() % 10)
        {
        case 0:
            break; // missing
        case 1:
            s.m_Other.push_back(factory.island(kind.m_Piece, {0, false, kind.m_Scale, x - 1.5, y + 0.25}));
            break;
        case 2:
            s.m_Other.push_back(
                factory.island(kind.m_Piece, {M_PI / 2, false, kind.m_Scale, x + 0.5, y + 0.5}));
            break;
        default:
            s.m_Other.push_back(factory.island(kind.m_Piece, {0, false, kind.m_Scale, x + 0.5, y + 0.5}));
            break;
        }
    }
    for (std::size_t k = 0; k < kinds.size(); ++k)
        s.m_Other.push_back(
            factory.island(kinds[k].m_Piece, {0, false, kinds[k].m_Scale, -7.0 - 3.0 * k, 60.0}));
    s.m_Own.push_back(s.m_Own.front());
    s.m_Other.push_back(s.m_Other.front());
    return s;
}

} // namespace

// Whole results, as the passes written out would give them, however the
// islands' motions scatter: alike islands whose every pair matches (many
// dominant motions, the later passes left the strays), and mixed scenes of
// common, minor and turned motions with islands missing, strays and an
// island listed twice. The same at one thread and at four.
TEST(IslandTrackers, ResultsAsThePassesWrittenOutGiveThem)
{
    IslandFactoryT factory(1 << 16, 1 << 16);
    struct CaseT
    {
        std::string m_Name;
        ScenesT m_Scene;
    };
    std::vector<CaseT> cases;
    cases.push_back({"alike, all moved", alikeGrid(factory, 6, {}, 0)});
    cases.push_back({"alike, strays", alikeGrid(factory, 6, {}, 3)});
    cases.push_back({"alike, a third missing, strays", alikeGrid(factory, 6, {1, 4, 7, 10, 13, 16, 19, 22, 25, 28, 31, 34}, 2)});
    for (unsigned seed : {1u, 2u, 3u})
        cases.push_back({"mixed " + std::to_string(seed), mixedScene(factory, seed)});
    for (CaseT const& c : cases)
        for (TGRX_SIMILARITY_MODE const mode :
             {TGRX_SIMILARITY_MODE::BORDER_SHAPE, TGRX_SIMILARITY_MODE::VERTEX_POSITION})
        {
            SimilarityParamsT const params = paramsOf(mode);
            IslandSetHandleT const own = setOf(c.m_Scene.m_Own);
            IslandSetHandleT const other = setOf(c.m_Scene.m_Other);
            TrackerResultT const expected = reference::slowTrackers(*own, params, *other);
            for (std::size_t const threads : {1, 4})
            {
                tbb::global_control const limit(tbb::global_control::max_allowed_parallelism, threads);
                expectSameResult(findTrackers(*own, params, *other), expected,
                                 c.m_Name + ", mode " + std::to_string(static_cast<int>(mode)) + ", " +
                                     std::to_string(threads) + " threads");
            }
        }
}

// With adjust_scale each island of this set meets the tracker at its own
// size, and each such comparison makes the tracker's shape at that size: the
// tracker keeps none of them once its search has ended, so searches with
// islands of ever new sizes do not grow its memory.
TEST(IslandTrackers, ShapesMadeAtOtherSizesAreNotKept)
{
    IslandFactoryT factory;
    IslandHandleT const base = factory.island(lPiece());
    IslandSetHandleT const other = setOf({factory.island(lPiece(), {0, false, 1.0, 0.0, 100.0})});
    SimilarityParamsT params = paramsOf(TGRX_SIMILARITY_MODE::BORDER_SHAPE, 0.1f);
    params.setAdjustScale(true);
    tbb::global_control const limit(tbb::global_control::max_allowed_parallelism, 1);
    // Sizes all different, the largest first: the scratch space of the
    // rasterisation grows to it at once.
    auto const search = [&](int round)
    {
        double const turn = 0.6180339887 * round;
        double const scale = 1.7 - 0.4 * (turn - std::floor(turn));
        IslandSetHandleT const own = setOf({base->scale(scale, scale)});
        EXPECT_EQ(findTrackers(*own, params, *other).m_Trackers.size(), 1u) << round;
    };
    for (int round = 0; round < 8; ++round)
        search(round);
    std::int64_t const settled = g_LiveBytes.load();
    for (int round = 8; round < 108; ++round)
        search(round);
    // Kept for the tracker's life, the shapes of 100 sizes took some 5 MB.
    EXPECT_LT(g_LiveBytes.load() - settled, 16 * 1024);
}

// Classes of alike islands are compared once per pair of classes, pairs of
// classes at different sizes with adjust_scale one by one: the results are
// those of the plain pairing, which compares every pair of islands, with and
// without adjust_scale and at one and at four threads.
TEST(IslandTrackers, ClassesOfAlikeIslandsPairAsThePlainPairing)
{
    IslandFactoryT factory(1 << 16, 1 << 16);
    std::vector<std::pair<std::string, ScenesT>> scenes;
    for (unsigned const seed : {4u, 5u, 6u})
        scenes.emplace_back("classes " + std::to_string(seed), classScene(factory, seed));
    // Two alike islands, the first listed three times: each listing's
    // matches count, so the common motion is dominant only when they do.
    ScenesT thrice;
    for (double const x : {0.0, 3.0})
    {
        thrice.m_Own.push_back(factory.island(lPiece(), {0, false, 0.5, x, 0.0}));
        thrice.m_Other.push_back(factory.island(lPiece(), {0, false, 0.5, x + 0.2, 0.3}));
    }
    thrice.m_Own.insert(thrice.m_Own.begin(), 2, thrice.m_Own.front());
    scenes.emplace_back("an island listed thrice", thrice);
    for (auto const& [name, scene] : scenes)
    {
        IslandSetHandleT const own = setOf(scene.m_Own);
        IslandSetHandleT const other = setOf(scene.m_Other);
        for (bool const adjust : {false, true})
        {
            SimilarityParamsT params = paramsOf(TGRX_SIMILARITY_MODE::BORDER_SHAPE, 0.1f);
            params.setAdjustScale(adjust);
            TrackerResultT const expected = reference::slowTrackers(*own, params, *other);
            for (std::size_t const threads : {1, 4})
            {
                tbb::global_control const limit(tbb::global_control::max_allowed_parallelism, threads);
                expectSameResult(findTrackers(*own, params, *other), expected,
                                 name + (adjust ? ", adjust_scale, " : ", ") + std::to_string(threads) +
                                     " threads");
            }
        }
    }
}

// Thousands of alike islands, every pair of which matches as they lie, and
// their copies moved together with one stray copy: the search ends, with and
// without adjust_scale, each island paired with its own copy first. The
// watchdog cancels a search that runs on, so that a regression fails here
// instead of hanging.
TEST(IslandTrackers, ThousandsOfAlikeIslandsEnd)
{
    IslandFactoryT factory(1 << 16, 1 << 16);
    int const side = 45;
    std::vector<IslandHandleT> own;
    std::vector<IslandHandleT> other;
    for (int i = 0; i < side * side; ++i)
    {
        double const x = 5.0 * (i % side);
        double const y = 5.0 * (i / side);
        own.push_back(factory.island(lPiece(), {0, false, 0.5, x, y}));
        other.push_back(factory.island(lPiece(), {0, false, 0.5, x + 0.37, y + 100.0}));
    }
    other.push_back(factory.island(lPiece(), {0, false, 0.5, -2.3, 97.1}));
    IslandSetHandleT const ownSet = setOf(own);
    IslandSetHandleT const otherSet = setOf(other);
    for (bool const adjust : {false, true})
    {
        SimilarityParamsT params = paramsOf(TGRX_SIMILARITY_MODE::BORDER_SHAPE, 0.1f);
        params.setAdjustScale(adjust);
        std::atomic<bool> cancel{false};
        std::function<bool()> const cancelled = [&cancel] { return cancel.load(); };
        std::optional<TrackerResultT> result;
        {
            DeadlineT const watchdog(std::chrono::seconds(300), [&cancel] { cancel.store(true); });
            try
            {
                result = findTrackers(*ownSet, params, *otherSet, &cancelled);
            }
            catch (OpCancelledExceptionT const&)
            {
            }
        }
        ASSERT_TRUE(result.has_value()) << "cancelled by the watchdog, adjust_scale " << adjust;
        ASSERT_EQ(result->m_Trackers.size(), own.size());
        for (std::size_t i = 0; i < own.size(); ++i)
            EXPECT_EQ(result->m_Trackers.at(own[i]).front().m_Tracker, other[i]) << i;
        EXPECT_TRUE(result->m_UntrackedOther->empty());
    }
}
