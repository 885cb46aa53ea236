// Island trackers: pairing along one dominant motion, no pairing without a
// dominant motion, minor motions in the second pass, rotated copies in the
// third, and the refusals and empty cases.

#include "algorithms/island_trackers.hpp"

#include "island/island.hpp"
#include "island/similarity_params.hpp"
#include "similarity_fixtures.hpp"

#include <gtest/gtest.h>

#include <set>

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
