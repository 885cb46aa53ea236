// The similarity handler: conditions and functions taken from the parameters,
// the match record, shape lists, the shape distance with its stretch penalty
// and its row-count lower bound, uniform rescaling, and pre-validation.

#include "algorithms/similarity_handler.hpp"

#include "algorithms/similar_islands.hpp"
#include "algorithms/similarity_checkers.hpp"
#include "foundation/errors.hpp"
#include "foundation/extended_errors.hpp"
#include "island/orientation.hpp"
#include "island/orientation_container.hpp"
#include "similarity_fixtures.hpp"

#include <boost/thread/exceptions.hpp>
#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

using namespace similarity_fixtures;

namespace
{

std::set<IslandT const*> contentOf(IslandSetHandleT const& set)
{
    std::set<IslandT const*> result;
    if (set)
        for (IslandHandleT const& island : *set)
            result.insert(island.get());
    return result;
}

SimilarityCheckResultT matchAt(double distance)
{
    SimilarityCheckResultT c;
    c.m_Distance = distance;
    return c;
}

IslandShapeKeyT plainKey(double rowHeight, double postScaleX = 1.0, double postScaleY = 1.0)
{
    return IslandShapeKeyT(0.0, 1.0, 1.0, rowHeight, 0.0, postScaleX, postScaleY);
}

} // namespace

TEST(SimilarityHandler, ConditionsAndStretchFunctionFollowTheParameters)
{
    SimilarityParamsT params;
    SimilarityHandlerT const plain(params);
    PackConditionsScanWidthT const& c = plain.conditions();
    EXPECT_EQ(c.m_RowHeight, 0.0020000000949949026); // 1/500 at single precision
    EXPECT_EQ(c.m_Margin, 0.0);
    EXPECT_EQ(c.m_ScaleX, 1.0);
    EXPECT_EQ(c.m_ScaleY, 1.0);
    EXPECT_EQ(c.m_ShapeDiffThreshold, 0.0);
    EXPECT_FALSE(c.m_FlippingEnable);
    EXPECT_FALSE(plain.hasStretchFunction());
    EXPECT_FALSE(plain.isShapeDistanceDisabled());

    params.setPrecision(10);
    params.setFlippingEnable(true);
    params.setAdjustScale(true);
    SimilarityHandlerT const uniform(params);
    EXPECT_EQ(uniform.conditions().m_RowHeight, static_cast<double>(0.1f));
    EXPECT_TRUE(uniform.conditions().m_FlippingEnable);
    EXPECT_FALSE(uniform.hasStretchFunction()); // tolerance 0: uniform rescaling only

    params.setNonUniformScalingTolerance(0.5f);
    EXPECT_TRUE(SimilarityHandlerT(params).hasStretchFunction());
}

TEST(SimilarityHandler, MatchRecordOnlyImproves)
{
    SimilarityHandlerT handler{SimilarityParamsT()};
    EXPECT_FALSE(handler.hasMatch());
    EXPECT_EQ(handler.matchDistance(), kNoMatchDistance);

    EXPECT_TRUE(handler.offerMatch(matchAt(0.5)));
    EXPECT_FALSE(handler.offerMatch(matchAt(0.7)));
    EXPECT_FALSE(handler.offerMatch(matchAt(std::nan(""))));
    EXPECT_TRUE(handler.offerMatch(matchAt(0.2)));
    EXPECT_EQ(handler.matchCopy().m_Distance, 0.2);

    handler.resetMatch();
    EXPECT_FALSE(handler.hasMatch());
    // A match made with the shape distance off lies at minus infinity.
    EXPECT_TRUE(handler.offerMatch(matchAt(-std::numeric_limits<double>::infinity())));
    EXPECT_TRUE(handler.hasMatch());
}

TEST(SimilarityHandler, CopyTakesSettingsButNotTheMatch)
{
    SimilarityParamsT params;
    params.setThreshold(0.25f);
    SimilarityHandlerT handler(params);
    handler.setShapeDistanceDisabled(true);
    SimilarityStatsT stats;
    handler.setStats(&stats);
    handler.offerMatch(matchAt(0.1));

    SimilarityHandlerT const copy(handler);
    EXPECT_FALSE(copy.hasMatch());
    EXPECT_TRUE(copy.isShapeDistanceDisabled());
    EXPECT_EQ(copy.params().getThreshold(), 0.25f);
    EXPECT_EQ(copy.conditions(), handler.conditions());
    EXPECT_EQ(copy.stats(), &stats);
    EXPECT_TRUE(handler.hasMatch());
}

TEST(SimilarityHandler, ShapeListsFollowFlippingAndThe3dAxis)
{
    IslandFactoryT factory;
    IslandHandleT const l = factory.island(lPiece(), {0.3, false, 1.0, 0.0, 0.0});
    IslandHandleT const flat = factory.island(lPiece(), {}, IslandFactoryT::unsetSlots(), false);

    SimilarityParamsT params;
    std::size_t const plainCount = SimilarityHandlerT(params).orientations(*l).size();
    // Every edge direction of the L and its opposite: four rotations.
    EXPECT_EQ(plainCount, 4u);

    params.setFlippingEnable(true);
    OrientationContainerT const& flipped = SimilarityHandlerT(params).orientations(*l);
    ASSERT_EQ(flipped.size(), 2 * plainCount);
    for (std::size_t i = 0; i < flipped.size(); ++i)
        EXPECT_EQ(flipped[i].getKey().m_ScaleX < 0.0, i >= plainCount) << i;

    // Matching a 3D axis leaves the one rotation that turns it onto +U (and
    // its mirror); an island without 3D data has none.
    params.setMatch3dAxis(TGRX_AXIS::X);
    SimilarityHandlerT const axis(params);
    OrientationContainerT const& aligned = axis.orientations(*l);
    ASSERT_EQ(aligned.size(), 2u);
    EXPECT_NEAR(aligned[0].getKey().m_Angle, 2.0 * M_PI - 0.3, 1e-5);
    EXPECT_TRUE(axis.orientations(*flat).empty());
    params.setFlippingEnable(false);
    EXPECT_EQ(SimilarityHandlerT(params).orientations(*l).size(), 1u);
}

TEST(SimilarityHandler, ShapeDistanceOfIdenticalShapesIsZero)
{
    IslandFactoryT factory;
    IslandHandleT const a = factory.island(lPiece());
    IslandHandleT const b = factory.island(lPiece(), {0.0, false, 1.0, 5.0, -3.0});
    SimilarityParamsT params;
    params.setCheckHoles(true);
    SimilarityHandlerT handler(params);
    BorderShapeSimilarityCheckerT const checker(handler);
    double const rowHeight = handler.conditions().m_RowHeight;
    EXPECT_EQ(checker.shapeDistance(a->getShape(plainKey(rowHeight)), b->getShape(plainKey(rowHeight))), 0.0);
}

struct StretchCaseT
{
    float m_Tolerance;
    bool m_AdjustScale;
    float m_Penalty; // added to the raster difference for a stretch by 2
};

// Shown in test logs instead of the raw bytes of the case.
void PrintTo(StretchCaseT const& c, std::ostream* os)
{
    *os << "tolerance " << c.m_Tolerance << (c.m_AdjustScale ? ", adjusting scale" : ", fixed scale");
}

class SimilarityStretchPenalty : public ::testing::TestWithParam<StretchCaseT>
{
};

TEST_P(SimilarityStretchPenalty, AddsToTheRasterDifference)
{
    StretchCaseT const& c = GetParam();
    IslandFactoryT factory;
    IslandHandleT const island = factory.island(lPiece());
    SimilarityParamsT params;
    params.setAdjustScale(c.m_AdjustScale);
    params.setNonUniformScalingTolerance(c.m_Tolerance);
    SimilarityHandlerT handler(params);
    BorderShapeSimilarityCheckerT const checker(handler);
    double const rowHeight = handler.conditions().m_RowHeight;
    OrientationT const& a = island->getShape(plainKey(rowHeight));
    OrientationT const& b = island->getShape(plainKey(rowHeight, 2.0, 1.0));
    OrientationT const& flipped = island->getShape(plainKey(rowHeight, -2.0, 1.0));
    double const difference = static_cast<double>(a.difference(b, false));
    EXPECT_DOUBLE_EQ(checker.shapeDistance(a, b), difference + static_cast<double>(c.m_Penalty));
    // Only the magnitudes of the post-scales count.
    EXPECT_DOUBLE_EQ(checker.shapeDistance(a, flipped),
                     static_cast<double>(a.difference(flipped, false)) + static_cast<double>(c.m_Penalty));
    // An unstretched shape costs nothing.
    EXPECT_EQ(checker.shapeDistance(a, a), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Tolerances, SimilarityStretchPenalty,
                         ::testing::Values(StretchCaseT{1.0f, true, 0.0f}, StretchCaseT{0.5f, true, 0.05f},
                                           StretchCaseT{0.25f, true, 3.0f * 0.05f},
                                           StretchCaseT{0.5f, false, 0.0f}));

TEST(SimilarityHandler, StretchedShapeTakesTheOtherShapesBox)
{
    IslandFactoryT factory;
    IslandHandleT const small = factory.island(quadPiece());
    IslandHandleT const large = factory.island(quadPiece(), {0.0, false, 3.0, 0.0, 0.0});
    SimilarityParamsT params;
    params.setAdjustScale(true);
    params.setNonUniformScalingTolerance(0.5f);
    SimilarityHandlerT const handler(params);
    double const rowHeight = handler.conditions().m_RowHeight;

    OrientationT const& a = large->getShape(plainKey(rowHeight));
    OrientationT const& b = small->getShape(plainKey(rowHeight));
    std::shared_ptr<OrientationT const> const stretched = handler.stretched(a, b, *small);
    ASSERT_NE(stretched, nullptr);
    EXPECT_EQ(stretched->getIsland(), small.get());
    EXPECT_NEAR(stretched->getBbox().width(), a.getBbox().width(), 1e-5);
    EXPECT_NEAR(stretched->getBbox().height(), a.getBbox().height(), 1e-5);

    // A shape narrower than 1e-5 has no stretched variant.
    OrientationT const& thin = small->getShape(plainKey(rowHeight, 1e-6, 1.0));
    EXPECT_EQ(handler.stretched(a, thin, *small), nullptr);
}

// The bound the checkers use to skip shape pairs must never pass the measured
// distance, with and without holes and stretch penalties.
TEST(SimilarityHandler, RowCountBoundNeverExceedsTheDistance)
{
    IslandFactoryT factory;
    std::vector<IslandHandleT> islands = {factory.island(lPiece()),
                                          factory.island(lPiece(), {0.7, true, 0.6, 0, 0}),
                                          factory.island(quadPiece(), {1.1, false, 1.3, 0, 0}),
                                          factory.island(starPiece({1, 0.5f, 0.8f, 0.4f, 0.9f})),
                                          factory.island(threeQuadPiece(), {0.2, false, 0.35, 0, 0})};
    for (bool const holes : {false, true})
    {
        for (float const tolerance : {0.0f, 0.3f})
        {
            SimilarityParamsT params;
            params.setPrecision(200);
            params.setCheckHoles(holes);
            params.setFlippingEnable(true);
            params.setAdjustScale(tolerance > 0.0f);
            params.setNonUniformScalingTolerance(tolerance);
            SimilarityHandlerT handler(params);
            BorderShapeSimilarityCheckerT const checker(handler);
            std::size_t pairs = 0;
            std::size_t separated = 0;
            for (IslandHandleT const& x : islands)
                for (IslandHandleT const& y : islands)
                    for (OrientationT const* a : handler.orientations(*x))
                        for (OrientationT const* b : handler.orientations(*y))
                        {
                            double const bound = checker.shapeDistanceLowerBound(*a, *b);
                            double const distance = checker.shapeDistance(*a, *b);
                            ASSERT_LE(bound, distance);
                            ++pairs;
                            separated += bound > 0.05 ? 1 : 0;
                        }
            // The bound is not vacuous: it separates many pairs of differing height.
            EXPECT_GT(separated, pairs / 4);
        }
    }
}

TEST(SimilarityHandler, UniformRescalingMatchesScaledCopies)
{
    IslandFactoryT factory;
    IslandHandleT const island = factory.island(lPiece(), {0.4, false, 0.2, 0, 0});
    IslandHandleT const twice = factory.island(lPiece(), {1.3, false, 0.4, 3, 3});
    SimilarityParamsT params;
    params.setThreshold(0.05f);
    EXPECT_FALSE(isSimilar(*island, params, *twice));
    params.setAdjustScale(true);
    EXPECT_TRUE(isSimilar(*island, params, *twice));
    EXPECT_TRUE(isSimilar(*twice, params, *island));
}

// The second comparison builds b's shapes at a's size, seconds for an island
// of many faces: the cancel reaches into that build, whichever function
// supplies the shapes, at its first ask or at a later one. The list is not
// kept half made: the same comparison without a cancel still matches.
TEST(SimilarityHandler, RescaledComparisonHearsTheCancel)
{
    enum class SourceT
    {
        Shared,     // the handler's own shared lists
        Axis,       // the same, for shapes turned onto a 3D axis
        OwnFunction // an orientation function of the caller's, no shared one
    };
    struct CaseT
    {
        char const* m_Name;
        SourceT m_Source;
        int m_CancelAtAsk; // the first ask answered true
    };
    CaseT const cases[] = {
        {"shared, cancel already set", SourceT::Shared, 1},
        {"shared, cancel while building", SourceT::Shared, 2},
        {"axis, cancel while building", SourceT::Axis, 2},
        {"own function, cancel already set", SourceT::OwnFunction, 1},
        {"own function, cancel while building", SourceT::OwnFunction, 2},
    };
    for (CaseT const& tc : cases)
    {
        SCOPED_TRACE(tc.m_Name);
        IslandFactoryT factory;
        IslandHandleT const small = factory.island(lPiece());
        IslandHandleT const large = factory.island(lPiece(), {0.3, false, 3.0, 0.0, 0.0});
        SimilarityParamsT params;
        params.setAdjustScale(true);
        params.setThreshold(0.1f);
        params.setFlippingEnable(true); // two orientations at least: two asks
        if (tc.m_Source == SourceT::Axis)
            params.setMatch3dAxis(TGRX_AXIS::X);
        SimilarityHandlerT handler(params);
        if (tc.m_Source == SourceT::OwnFunction)
            handler.setOrientationFunction(
                [](IslandT const& island, PackConditionsScanWidthT const& c,
                   std::function<bool()> const* cancelled) -> OrientationContainerT const&
                { return island.getEdgeAlignedShapes(c, cancelled); });
        OrientationContainerT const& oLarge = handler.orientations(*large);
        OrientationContainerT const& oSmall = handler.orientations(*small);

        std::atomic<int> asks{0};
        std::function<bool()> const cancelled = [&] { return ++asks >= tc.m_CancelAtAsk; };
        EXPECT_THROW(handler.check(*large, oLarge, *small, oSmall, nullptr, &cancelled), OpCancelledExceptionT);
        EXPECT_EQ(asks.load(), tc.m_CancelAtAsk);

        handler.resetMatch();
        handler.check(*large, oLarge, *small, oSmall);
        ASSERT_TRUE(handler.hasMatch());
        EXPECT_EQ(handler.matchCopy().m_Second->m_pShape->getIsland(), small.get());
    }
}

TEST(SimilarityHandler, PreValidationCollectsEveryInvalidIsland)
{
    IslandFactoryT factory;
    IslandHandleT const bad1 = factory.invalidIsland();
    IslandHandleT const bad2 = factory.invalidIsland();
    IslandHandleT const bad3 = factory.invalidIsland();
    IslandSetHandleT const set =
        setOf({factory.island(lPiece()), bad1, factory.island(quadPiece()), bad2, bad3});
    SimilarityHandlerT const handler{SimilarityParamsT()};
    try
    {
        handler.preValidateIslands(*set);
        FAIL() << "no error";
    }
    catch (InvalidTopologyExtendedErrorT const& e)
    {
        EXPECT_STREQ(e.what(), "Topology error");
        EXPECT_EQ(contentOf(e.getInvalidIslands()),
                  (std::set<IslandT const*>{bad1.get(), bad2.get(), bad3.get()}));
    }

    // The valid islands' lists were built meanwhile; an empty set passes and
    // hands back its lock.
    IslandSetHandleT const empty = IslandSetT::create();
    ObjectLockT const lock = handler.preValidateIslands(*empty);
    EXPECT_TRUE(lock.owns_lock());
}

TEST(SimilarityHandler, OtherPreValidationFailuresWinOverInvalidIslands)
{
    IslandFactoryT factory;
    IslandSetHandleT const set = setOf({factory.invalidIsland(), IslandHandleT(), factory.island(lPiece())});
    SimilarityHandlerT const handler{SimilarityParamsT()};
    EXPECT_EQ(errorText([&] { handler.preValidateIslands(*set); }),
              "Error during island pre-validation: 1 island(s) failed, the first: Island set holds an empty island "
              "handle");
}

// Islands whose shapes fail for a reason of their own (corners too far out
// for a polygon to be grown) are told with that reason, the first in set
// order with its input island, whichever thread met it first.
TEST(SimilarityHandler, PreValidationTellsTheFirstFailedIslandAndWhy)
{
    IslandFactoryT factory;
    std::vector<IslandHandleT> islands;
    for (int i = 0; i < 40; ++i)
    {
        PlaceT where;
        where.m_Dx = i == 7 ? 1e20 : i == 31 ? -3e38 : 3.0 * i;
        islands.push_back(factory.island(lPiece(), where));
    }
    IslandSetHandleT const set = setOf(islands);
    for (int threads : {1, 2, 8})
    {
        tbb::global_control const limit(tbb::global_control::max_allowed_parallelism, threads);
        SimilarityHandlerT const handler{SimilarityParamsT()};
        EXPECT_EQ(errorText([&] { handler.preValidateIslands(*set); }),
                  "Error during island pre-validation: 2 island(s) failed, the first (of input island 7): Polygon "
                  "coordinate cannot be offset: 1e+20 (offsets take coordinates up to 6.87e+10 in magnitude)")
            << threads << " threads";
    }
}

// Memory that ran out, a thread that could not start, a system error: each
// is told as what it is, never as a failure of the islands: the host must
// learn that the machine, not the islands, was at fault.
TEST(SimilarityHandler, PreValidationTellsTheMachinesFailuresAsWhatTheyAre)
{
    boost::thread_resource_error const noThread(EAGAIN, "boost::thread_resource_error");
    std::system_error const systemError(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                        "lock");
    struct CaseT
    {
        char const* m_Name;
        std::exception_ptr m_Thrown;
        std::string m_Told;
    } const cases[] = {
        {"out of memory", std::make_exception_ptr(std::bad_alloc()),
         "Error during island pre-validation: out of memory"},
        {"no thread", std::make_exception_ptr(noThread), noThread.what()},
        {"a system error", std::make_exception_ptr(systemError), systemError.what()},
    };
    IslandFactoryT factory;
    IslandSetHandleT const set =
        setOf({factory.island(lPiece()), factory.invalidIsland(), factory.island(quadPiece())});
    for (CaseT const& c : cases)
    {
        SimilarityHandlerT handler{SimilarityParamsT()};
        handler.setOrientationFunction([&c](IslandT const&, PackConditionsScanWidthT const&,
                                            std::function<bool()> const*) -> OrientationContainerT const&
                                       { std::rethrow_exception(c.m_Thrown); });
        EXPECT_EQ(errorText([&] { handler.preValidateIslands(*set); }), c.m_Told) << c.m_Name;
    }
}

// A cancel is heard between the islands whose shapes are built, not only
// once all are: the islands after it are left untried.
TEST(SimilarityHandler, PreValidationHearsTheCancel)
{
    IslandFactoryT factory;
    std::vector<IslandHandleT> islands;
    for (int i = 0; i < 40; ++i)
        islands.push_back(factory.island(lPiece()));
    IslandSetHandleT const set = setOf(islands);
    SimilarityHandlerT handler{SimilarityParamsT()};
    std::atomic<int> built{0};
    handler.setOrientationFunction(
        [&built](IslandT const& island, PackConditionsScanWidthT const& c,
                 std::function<bool()> const* /*cancelled*/) -> OrientationContainerT const&
        {
            ++built;
            return island.getEdgeAlignedShapes(c);
        });
    std::function<bool()> const cancelled = [&built] { return built.load() >= 3; };
    EXPECT_THROW(handler.preValidateIslands(*set, &cancelled), OpCancelledExceptionT);
    EXPECT_LT(built.load(), 40);
}

// Each pair is compared once rescaled to the first island's size: the second
// island's cache keeps those shapes only while a match holds them, so that a
// split does not keep a shape list of every island for each island it met.
TEST(SimilarityHandler, RescaledShapesLiveAsLongAsTheirMatch)
{
    IslandFactoryT factory;
    IslandHandleT const small = factory.island(lPiece());
    IslandHandleT const large = factory.island(lPiece(), {0.3, false, 3.0, 0.0, 0.0});
    SimilarityParamsT params;
    params.setAdjustScale(true);
    params.setThreshold(0.1f);
    SimilarityHandlerT handler(params);
    handler.check(*large, handler.orientations(*large), *small, handler.orientations(*small));
    ASSERT_TRUE(handler.hasMatch());
    SimilarityCheckResultT match = handler.matchCopy();
    // It holds the one shape that matched, not the whole rescaled list.
    ASSERT_NE(match.m_Second->m_pKeep, nullptr);
    EXPECT_EQ(match.m_Second->m_pKeep.get(), match.m_Second->m_pShape);
    std::weak_ptr<OrientationT const> const rescaled = match.m_Second->m_pKeep;

    // Comparisons with islands of other sizes leave the small island's
    // cache with lists nobody holds, dropped beyond its budget.
    std::vector<std::weak_ptr<void const>> others;
    for (int i = 0; i < 12; ++i)
    {
        IslandHandleT const other = factory.island(quadPiece(), {0.0, false, 1.5 + 0.2 * i, 0.0, 0.0});
        SimilarityHandlerT unmatched(params);
        unmatched.check(*other, unmatched.orientations(*other), *small, unmatched.orientations(*small));
        PackConditionsScanWidthT c = handler.conditions();
        c.m_ScaleX = c.m_ScaleY = std::sqrt(other->getAlignedBbox().area() / small->getAlignedBbox().area());
        others.push_back(small->shareEdgeAlignedShapes(c));
    }
    EXPECT_LE(std::count_if(others.begin(), others.end(), [](auto const& w) { return !w.expired(); }), 3);
    // The match still holds its shape, which lies where the match says.
    ASSERT_FALSE(rescaled.expired());
    EXPECT_EQ(match.m_Second->m_pShape->getIsland(), small.get());
    EXPECT_NEAR(match.m_Second->m_pShape->getBbox().area(), match.m_First->m_pShape->getBbox().area(),
                0.05 * match.m_First->m_pShape->getBbox().area());
    // Once no match holds it, it goes with the next trim.
    match.reset();
    handler.resetMatch();
    PackConditionsScanWidthT c = handler.conditions();
    for (double const scale : {0.5, 0.6, 0.7})
    {
        c.m_ScaleX = c.m_ScaleY = scale;
        small->shareEdgeAlignedShapes(c);
    }
    EXPECT_TRUE(rescaled.expired());
}

// An island shrunk until its aligned box has no area gives no rescale factor
// (infinite one way, zero the other): the rescaled comparison is skipped and
// the pair is simply not similar, in either order.
TEST(SimilarityHandler, ZeroAlignedAreaSkipsTheRescaledComparison)
{
    IslandFactoryT factory;
    IslandHandleT const island = factory.island(lPiece());
    IslandHandleT const vanished = island->scale(1e-200, 1e-200);
    ASSERT_EQ(vanished->getAlignedBbox().area(), 0.0);
    SimilarityParamsT params;
    params.setAdjustScale(true);
    params.setThreshold(0.5f);
    for (bool const flipped : {false, true})
    {
        SimilarityHandlerT handler(params);
        IslandT const& a = flipped ? *vanished : *island;
        IslandT const& b = flipped ? *island : *vanished;
        EXPECT_NO_THROW(handler.check(a, handler.orientations(a), b, handler.orientations(b)));
        EXPECT_FALSE(handler.hasMatch());
    }
}
