#include "island/island.hpp"

#include "foundation/errors.hpp"
#include "island/island_pack_data.hpp"
#include "island/island_shape_cache.hpp"
#include "island/orientation.hpp"
#include "island/orientation_container.hpp"
#include "island/pack_conditions.hpp"
#include "island/pinned_lru_cache.hpp"
#include "island/topology/topology_chunk.hpp"
#include "island_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace tgrx_core;
using island_fixtures::errorText;
using island_fixtures::HostIslandsT;
using island_fixtures::rect;

namespace
{

constexpr double kRowHeight = 1.0 / 64.0;

PackConditionsT packConditions(double threshold, bool rotation, int step, bool preRotationDisable = true,
                               bool flipping = false)
{
    PackConditionsT c;
    c.m_Margin = 0.0;
    c.m_ScaleX = 1.0;
    c.m_ScaleY = 1.0;
    c.m_ShapeDiffThreshold = threshold;
    c.m_RowHeight = kRowHeight;
    c.m_FlippingEnable = flipping;
    c.m_RotationEnable = rotation;
    c.m_RotationStep = step;
    c.m_PreRotationDisable = preRotationDisable;
    return c;
}

std::vector<double> keyAngles(OrientationContainerT const& list)
{
    std::vector<double> angles;
    for (OrientationT const* shape : list)
        angles.push_back(shape->getKey().m_Angle);
    return angles;
}

// The start angle 0, then steps of the float degree factor, as the shape
// lists compute them.
std::vector<double> stepAngles(int step)
{
    std::vector<double> angles{0.0};
    double a = 0.0;
    for (int i = 1; i < 360 / step; ++i)
    {
        a = std::fmod(a + step * kDegToRadF, kTwoPiF);
        angles.push_back(normaliseShapeAngle(a));
    }
    return angles;
}

} // namespace

struct RotationCase
{
    char const* m_Name;
    bool m_Square;
    double m_Threshold;
    bool m_Rotation;
    int m_Step;
    std::size_t m_Count;
};

// Shown in test logs instead of the raw bytes of the case.
void PrintTo(RotationCase const& c, std::ostream* os)
{
    *os << c.m_Name;
}

class IslandPackShapes : public ::testing::TestWithParam<RotationCase>
{
};

TEST_P(IslandPackShapes, RotationStepsAndDuplicates)
{
    RotationCase const& c = GetParam();
    HostIslandsT host;
    auto const island = host.island({c.m_Square ? rect(0, 0, 1, 1) : rect(0, 0, 2, 1)});
    OrientationContainerT const& list = island->getPackShapes(packConditions(c.m_Threshold, c.m_Rotation, c.m_Step));
    ASSERT_EQ(list.size(), c.m_Count);
    EXPECT_EQ(list.m_Conditions.m_ShapeDiffThreshold, c.m_Threshold);
    if (c.m_Threshold == 0.0 && c.m_Rotation && c.m_Step > 0)
    {
        EXPECT_EQ(keyAngles(list), stepAngles(c.m_Step));
    }
    for (OrientationT const* shape : list)
        EXPECT_EQ(shape->getIsland(), island.get());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, IslandPackShapes,
    ::testing::Values(RotationCase{"Step90", false, 0.0, true, 90, 4}, RotationCase{"Step7", false, 0.0, true, 7, 51},
                      RotationCase{"Step360", false, 0.0, true, 360, 1},
                      RotationCase{"StepZero", false, 0.0, true, 0, 1},
                      RotationCase{"RotationOff", false, 0.0, false, 90, 1},
                      RotationCase{"SquareKeepsOneOfFourTurns", true, 0.1, true, 90, 1},
                      RotationCase{"SquareWithoutThresholdKeepsAll", true, 0.0, true, 90, 4},
                      RotationCase{"RectangleKeepsTheUprightTurn", false, 0.1, true, 90, 2}),
    [](auto const& info) { return std::string(info.param.m_Name); });

TEST(IslandPackShapesCache, SameConditionsGiveTheSameListAndShapes)
{
    HostIslandsT host;
    auto const island = host.island({rect(0, 0, 2, 1)});
    PackConditionsT const c = packConditions(0.0, true, 90);
    OrientationContainerT const& first = island->getPackShapes(c);
    island->getPackShapes(packConditions(0.0, true, 45)); // another last hit in between
    EXPECT_EQ(&island->getPackShapes(c), &first);
    // A shape is shared with single-shape requests of its key. Packing
    // shapes grow by their transforms' rounding, so a plain request for the
    // list's margin gets a shape of its own.
    EXPECT_EQ(&island->getShape(first[0].getKey()), &first[0]);
    EXPECT_GT(first[0].getKey().m_Margin, c.m_Margin);
    EXPECT_NE(&island->getShape(ShapeBaseKeyT{c.m_Margin, c.m_ScaleX, c.m_ScaleY, c.m_RowHeight}), &first[0]);
    // A list with another step reuses the shapes it shares.
    OrientationContainerT const& byHalf = island->getPackShapes(packConditions(0.0, true, 180));
    ASSERT_EQ(byHalf.size(), 2u);
    EXPECT_EQ(&byHalf[0], &first[0]);
}

using IntCacheT = PinnedLruCacheT<OffsetPolygonsKeyT, int, ShapeKeyHashT>;

OffsetPolygonsKeyT intKey(std::size_t i)
{
    return OffsetPolygonsKeyT{0.01 * static_cast<double>(i), 1.0, 1.0};
}

auto makeInt(std::size_t i)
{
    return [i] { return static_cast<int>(i); };
}

// A handle as the island shares one: found or added, and the idle entries
// trimmed once something was added.
template <typename MakeT> std::shared_ptr<int> share(IntCacheT& cache, OffsetPolygonsKeyT const& key, MakeT&& make)
{
    std::uint64_t const additions = cache.additions();
    std::shared_ptr<int> handle = cache.findOrAdd(key, std::forward<MakeT>(make));
    if (cache.additions() != additions)
        cache.trimIdle();
    return handle;
}

// The keys of the cache whose values are still cached, in key order.
std::vector<std::size_t> cachedKeys(IntCacheT& cache, std::size_t count)
{
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < count; ++i)
    {
        if (int const* value = cache.find(intKey(i)))
        {
            EXPECT_EQ(*value, static_cast<int>(i)) << "key " << i;
            kept.push_back(i);
        }
    }
    return kept;
}

// Below and above the size from which the cache keeps an index: after drops
// in the middle every key left finds its own value, and what a handle holds
// or was pinned is never dropped.
TEST(PinnedLruCache, KeysFindTheirValuesAfterDropsAtEverySize)
{
    for (std::size_t const count : {std::size_t(8), 3 * IntCacheT::kLinearEntries})
    {
        // Every third entry held, every third pinned, the rest idle.
        IntCacheT cache(static_cast<std::uint32_t>(count));
        std::vector<std::shared_ptr<int>> held;
        std::size_t lastIdle = 0;
        for (std::size_t i = 0; i < count; ++i)
        {
            if (i % 3 == 0)
                held.push_back(share(cache, intKey(i), makeInt(i)));
            else if (i % 3 == 1)
                cache.pinned(intKey(i), makeInt(i));
            else
            {
                cache.findOrAdd(intKey(i), makeInt(i));
                lastIdle = i;
            }
        }
        cache.dropIdle(intKey(1)); // pinned
        cache.dropIdle(intKey(3)); // held
        cache.dropIdle(intKey(2));
        cache.trimIdle(1); // the idle entry used last stays
        std::vector<std::size_t> expected;
        for (std::size_t i = 0; i < count; ++i)
            if (i % 3 != 2 || i == lastIdle)
                expected.push_back(i);
        EXPECT_EQ(cachedKeys(cache, count), expected) << count << " entries";
    }
}

// A copy (an island's copy keeps its offset polygons) pins nothing and goes
// on in the order of use: entries added to it count as used after the copied
// ones, so that a trim keeps the newest.
TEST(PinnedLruCache, ACopyKeepsTheOrderOfUseAndDropsThePins)
{
    IntCacheT copy = []
    {
        IntCacheT original(8);
        for (std::size_t i = 0; i < 4; ++i)
            original.findOrAdd(intKey(i), makeInt(i));
        original.pinned(intKey(1), makeInt(1));
        original.find(intKey(0)); // used last among the four
        return IntCacheT(original);
    }();
    copy.findOrAdd(intKey(4), makeInt(4));
    copy.findOrAdd(intKey(5), makeInt(5));
    copy.trimIdle(3);
    EXPECT_EQ(cachedKeys(copy, 6), (std::vector<std::size_t>{0, 4, 5}));
}

// Shared handles keep the kind's budget of idle entries, the newest, however
// many keys are asked; pinned values and held ones stay, at the same address,
// until a held one is let go. A value may be made from others of the cache.
TEST(PinnedLruCache, SharingKeepsTheBudgetPinsAndHandles)
{
    constexpr std::size_t kBudget = 2;
    IntCacheT cache(kBudget);
    int const& pinned = cache.pinned(intKey(0), makeInt(0));
    std::shared_ptr<int> const held = share(cache, intKey(1), makeInt(1));
    std::weak_ptr<int> const idle = share(cache, intKey(2), makeInt(2));
    std::shared_ptr<int> letGo = share(cache, intKey(3), makeInt(3));
    for (std::size_t i = 4; i < 40; ++i)
        share(cache, intKey(i), makeInt(i));
    // Made from the entry of key 4, which the same call adds again.
    std::shared_ptr<int> const derived =
        share(cache, intKey(40), [&] { return *cache.findOrAdd(intKey(4), makeInt(4)) * 10; });
    EXPECT_EQ(*derived, 40);

    EXPECT_TRUE(idle.expired());
    EXPECT_EQ(cachedKeys(cache, 41), (std::vector<std::size_t>{0, 1, 3, 4, 39, 40}));
    EXPECT_EQ(cache.find(intKey(0)), &pinned);
    EXPECT_EQ(cache.find(intKey(1)), held.get());
    cache.dropIdle(intKey(3)); // held: stays
    EXPECT_EQ(cache.find(intKey(3)), letGo.get());

    // Let go, it is idle: newer additions beyond the budget drop it.
    std::weak_ptr<int> const released = letGo;
    letGo.reset();
    for (std::size_t i = 41; i < 41 + kBudget + 1; ++i)
        share(cache, intKey(i), makeInt(i));
    EXPECT_TRUE(released.expired());
    EXPECT_EQ(cache.find(intKey(0)), &pinned);
    EXPECT_EQ(cache.find(intKey(1)), held.get());
}

// A search asks for new scales with nearly every attempt. Shared lists and
// shapes nobody holds any more are dropped beyond a small budget, so what an
// island keeps stays flat however many scales were tried; what a handle
// holds, what was handed out by reference and the last few idle lists stay.
TEST(IslandPackShapesCache, IdleSharedShapesAreDroppedHeldOnesStay)
{
    HostIslandsT host;
    auto const island = host.island({rect(0, 0, 2, 1), rect(0, 1, 1, 2)}); // an L: 8 distinct shapes
    auto const atScale = [](double scale)
    {
        PackConditionsT c = packConditions(0.0, true, 90, true, true);
        c.m_ScaleX = c.m_ScaleY = scale;
        return c;
    };
    OrientationContainerHandleT const held = island->sharePackShapes(atScale(0.5));
    ASSERT_EQ(held->size(), 8u);
    std::vector<std::weak_ptr<OrientationT const>> heldShapes(held->m_Owned.begin(), held->m_Owned.end());
    OrientationContainerT const& referenced = island->getPackShapes(atScale(0.25));
    OrientationT const& single = island->getShape(ShapeBaseKeyT{0.0, 0.3, 0.3, kRowHeight});
    std::weak_ptr<OrientationContainerT const> const dropped = island->sharePackShapes(atScale(0.6));

    // Every shape ever built by the search, to count those still alive.
    std::vector<std::weak_ptr<OrientationT const>> built;
    std::weak_ptr<OrientationContainerT const> last;
    constexpr int kScales = 200;
    for (int i = 0; i < kScales; ++i)
    {
        OrientationContainerHandleT const list = island->sharePackShapes(atScale(0.7 + 0.001 * i));
        built.insert(built.end(), list->m_Owned.begin(), list->m_Owned.end());
        last = list;
        built.push_back(island->shareShape(ShapeBaseKeyT{0.01, 1.0, 1.0, 0.001 * (i + 1)}));
    }
    // The idle budgets, and the list and shape added last.
    std::size_t const alive = static_cast<std::size_t>(
        std::count_if(built.begin(), built.end(), [](auto const& w) { return !w.expired(); }));
    EXPECT_LE(alive, (kIdlePackShapeLists + 1) * 8 + kIdleShapes + 1);
    EXPECT_TRUE(dropped.expired());

    // The last idle list is still cached: asked again, it is the same object.
    ASSERT_FALSE(last.expired());
    EXPECT_EQ(island->sharePackShapes(atScale(0.7 + 0.001 * (kScales - 1))).get(), last.lock().get());

    // The held list is the cached one, with its shapes alive and intact.
    EXPECT_EQ(island->sharePackShapes(atScale(0.5)).get(), held.get());
    for (std::size_t i = 0; i < heldShapes.size(); ++i)
    {
        ASSERT_FALSE(heldShapes[i].expired()) << i;
        EXPECT_EQ(&(*held)[i], heldShapes[i].lock().get()) << i;
        EXPECT_EQ((*held)[i].getKey().m_ScaleY, 0.5) << i;
    }
    // References stay valid and cached for the island's life.
    EXPECT_EQ(&island->getPackShapes(atScale(0.25)), &referenced);
    EXPECT_EQ(&island->getShape(ShapeBaseKeyT{0.0, 0.3, 0.3, kRowHeight}), &single);
    EXPECT_EQ(referenced.size(), 8u);
}

// The grown outlines a list is built from serve that list alone: a pack
// builds lists for every island, and outlines kept idle would stay with
// each of them. The list's shapes keep their own polygons.
TEST(IslandPackShapesCache, GrownOutlinesGoOnceTheirListIsBuilt)
{
    HostIslandsT host;
    auto const island = host.island({rect(0, 0, 2, 1), rect(0, 1, 1, 2)});
    OrientationContainerHandleT const by90 = island->sharePackShapes(packConditions(0.0, true, 90, true, true));
    OffsetPolygonsKeyT const grown = (*by90)[0].getKey().offsetKey();
    std::weak_ptr<PolygonArrayT const> const outline = island->shareOffsetPolygons(grown);
    ASSERT_FALSE(outline.expired()); // idle, and within the budget

    // Another step at the same margin and scale: built from that outline.
    OrientationContainerHandleT const by45 = island->sharePackShapes(packConditions(0.0, true, 45, true, true));
    EXPECT_TRUE(outline.expired());
    ASSERT_EQ(by45->size(), 16u);
    for (std::size_t i = 0; i < by90->size(); ++i)
    {
        OrientationT const& shape = (*by90)[i];
        EXPECT_EQ(&(*by45)[2 * i], &shape) << i;
        EXPECT_FALSE(shape.getPolygons().empty()) << i;
        EXPECT_TRUE(shape.getScanlines().isValid()) << i;
    }
}

// A list handed out while another thread tries ever new scales on the same
// island stays whole: the shapes it points to are never freed under it.
TEST(IslandPackShapesCache, HeldListsSurviveOtherThreadsNewScales)
{
    HostIslandsT host;
    auto const island = host.island({rect(0, 0, 2, 1), rect(0, 1, 1, 2)});
    auto const atScale = [](double scale)
    {
        PackConditionsT c = packConditions(0.0, true, 90, true, true);
        c.m_ScaleX = c.m_ScaleY = scale;
        return c;
    };
    constexpr int kThreads = 4;
    constexpr int kRounds = 60;
    std::vector<std::thread> threads;
    std::vector<int> wrong(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back(
            [&, t]
            {
                for (int r = 0; r < kRounds; ++r)
                {
                    double const scale = 0.3 + 0.01 * t + 0.0001 * r;
                    OrientationContainerHandleT const list = island->sharePackShapes(atScale(scale));
                    // Others add and drop lists meanwhile.
                    island->sharePackShapes(atScale(scale + 0.5));
                    for (OrientationT const* shape : *list)
                        wrong[t] +=
                            shape->getKey().m_ScaleY == scale && !shape->getScanlines().empty() ? 0 : 1;
                }
            });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

TEST(IslandPackShapesCache, FlippingAddsMirroredShapesAfterTheOthers)
{
    HostIslandsT host;
    auto const island = host.island({rect(0, 0, 2, 1), rect(0, 1, 1, 2)}); // an L: mirrors differ
    OrientationContainerT const& list = island->getPackShapes(packConditions(0.0, true, 90, true, true));
    ASSERT_EQ(list.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_EQ(list[i].getKey().m_ScaleX, i < 4 ? 1.0 : -1.0) << i;
    EXPECT_LT(list[4].getMatrix()(0, 0), 0.0);
}

// A cancel while one island's orientations are built ends the build within
// an orientation, also in the mirrored ones, and leaves nothing cached: the
// next build without a cancel gives the whole list.
TEST(IslandPackShapesCache, ACancelEndsTheBuildBetweenOrientationsAndCachesNoList)
{
    HostIslandsT host;
    auto const island = host.island({rect(0, 0, 2, 1), rect(0, 1, 1, 2)});
    PackConditionsT const c = packConditions(0.0, true, 10, true, true);
    for (int const answeredFalse : {0, 5, 40})
    {
        int asked = 0;
        std::function<bool()> const cancelled = [&asked, answeredFalse] { return asked++ >= answeredFalse; };
        EXPECT_THROW(island->sharePackShapes(c, &cancelled), OpCancelledExceptionT) << answeredFalse;
        EXPECT_EQ(asked, answeredFalse + 1) << answeredFalse;
    }
    EXPECT_EQ(island->sharePackShapes(c)->size(), 72u);
}

TEST(IslandPackShapesCache, PreRotationTurnsTheHullLevel)
{
    HostIslandsT host;
    auto const island = host.island({rect(0, 0, 2, 1)})->rotate(PointT(0, 0), 0.3);
    OrientationContainerT const& list = island->getPackShapes(packConditions(0.0, true, 0, false));
    ASSERT_EQ(list.size(), 1u);
    BoxT const box = list[0].getBbox();
    EXPECT_NEAR(std::max(box.width(), box.height()), 2.0, 1e-5);
    EXPECT_NEAR(std::min(box.width(), box.height()), 1.0, 1e-5);
}

// What is rasterised and what is sent agree: every pack shape is the island
// mapped by the shape's matrix, also when the principal angle is too small
// to turn the polygons.
TEST(IslandPackShapesCache, ShapesStandWhereTheirMatricesPutTheIsland)
{
    HostIslandsT host;
    for (double const tilt : {3e-5, -3e-5, 5e-5, 0.3})
    {
        auto const island = host.island({rect(0, 0, 2, 1), rect(2, 0, 2.5, 0.4)})->rotate(PointT(0, 0), tilt);
        OrientationContainerT const& list = island->getPackShapes(packConditions(0.0, true, 90, false, true));
        ASSERT_EQ(list.size(), 8u);
        for (OrientationT const* shape : list)
        {
            BoxT mapped{{INFINITY, INFINITY}, {-INFINITY, -INFINITY}};
            for (PolygonT const& polygon : island->getGeometry().polygons().get())
                for (PointT const& p : polygon.m_Outer)
                {
                    PointT const q = shape->getMatrix().apply(p);
                    mapped.m_Min = PointT(std::min(mapped.m_Min.m_X, q.m_X), std::min(mapped.m_Min.m_Y, q.m_Y));
                    mapped.m_Max = PointT(std::max(mapped.m_Max.m_X, q.m_X), std::max(mapped.m_Max.m_Y, q.m_Y));
                }
            BoxT const box = shape->getBbox();
            double const off = std::max({std::fabs(box.m_Min.m_X - mapped.m_Min.m_X),
                                         std::fabs(box.m_Min.m_Y - mapped.m_Min.m_Y),
                                         std::fabs(box.m_Max.m_X - mapped.m_Max.m_X),
                                         std::fabs(box.m_Max.m_Y - mapped.m_Max.m_Y)});
            EXPECT_LT(off, 1e-5) << "tilt " << tilt << ", key angle " << shape->getKey().m_Angle;
        }
    }
}

// Islands no pack can shape are known before their shapes are tried.
// Double collapses a square 0.02 across moved to 1e16 (doubles lie 2 apart
// there) to a point, and its packing shapes say so where they stood for a
// point; a corner beyond the reach of Clipper's grid, or one moved to no
// number, can be shaped at no scale. Faces that meet in the island's own
// UVs (a host's square at 1e9, in floats) or under its matrix (a scale by
// 0) are its shape, not double's doing.
TEST(IslandPackShapes, IslandsThatCannotBeShapedAreKnownBeforehand)
{
    HostIslandsT host;
    auto const square = [&] { return host.island({rect(0.5f, 0.25f, 0.52f, 0.27f)}); };
    struct CaseT
    {
        char const* m_What;
        IslandT::HandleT m_Island;
        bool m_Shaped;
        std::optional<CollapsedSpanT> m_Collapsed;
    } const cases[] = {
        {"a square at the origin", square(), true, {}},
        {"a host's square at 1e9, one point in floats", host.island({rect(1e9f, 1e9f, 1e9f + 0.02f, 1e9f + 0.02f)}),
         true, {}},
        {"a square scaled by 0 along u", square()->scale(0.0, 1.0), true, {}},
        {"a square moved to 1e5", square()->offset(1e5, 1e5), true, {}},
        {"a square moved to 1e16", square()->offset(1e16, 1e16), false, CollapsedSpanT{0.02, 1e16, 2.0}},
        {"a square moved to 1e16 along v", square()->offset(0.0, 1e16), false, CollapsedSpanT{0.02, 1e16, 2.0}},
        {"a square merged with one moved to 1e20", IslandT::merge({square(), square()->offset(1e20, 0.0)}), false,
         CollapsedSpanT{0.02, 1e20, 16384.0}},
        {"a corner at 1e27", host.island({{{1e27f, 1e27f}, {10, 1}, {10, 0}, {11, 0}}}), false, {}},
        {"a square moved to infinity", square()->offset(INFINITY, 0.0), false, {}},
    };
    for (CaseT const& c : cases)
    {
        SCOPED_TRACE(c.m_What);
        EXPECT_EQ(c.m_Island->canBeShaped(), c.m_Shaped);
        std::optional<CollapsedSpanT> const collapsed = c.m_Island->getCollapsedSpan();
        ASSERT_EQ(collapsed.has_value(), c.m_Collapsed.has_value());
        if (collapsed)
        {
            EXPECT_NEAR(collapsed->m_Span, c.m_Collapsed->m_Span, 1e-6);
            // Where the moves put it: their entries are rounded through float.
            EXPECT_NEAR(collapsed->m_At, c.m_Collapsed->m_At, 1e-7 * c.m_Collapsed->m_At);
            EXPECT_EQ(collapsed->m_Spacing, c.m_Collapsed->m_Spacing);
        }
        // Scaled down, so that the growth of the one at 1e9 takes few rows.
        PackConditionsT conditions = packConditions(0.0, false, 0);
        conditions.m_ScaleX = conditions.m_ScaleY = 0x1p-8;
        std::string const error = errorText([&] { c.m_Island->sharePackShapes(conditions); });
        if (c.m_Shaped)
            EXPECT_EQ(error, "no error");
        else if (collapsed)
            EXPECT_EQ(error.rfind("Double precision collapses the island: a span of 0.02 is 0 at ", 0), 0u) << error;
        else
            EXPECT_NE(error, "no error");
    }
}

TEST(IslandOffsetPolygons, MarginGrowsAndNegativeScalesMirror)
{
    HostIslandsT host;
    auto const island = host.island({rect(1, 2, 3, 3)});
    BoxT const plain = island->getOffsetPolygons({0.2, 1.0, 1.0}).bbox();
    EXPECT_NEAR(plain.m_Min.m_X, 0.9, 1e-6);
    EXPECT_NEAR(plain.m_Max.m_Y, 3.1, 1e-6);

    struct MirrorCase
    {
        double m_Sx, m_Sy;
    };
    for (MirrorCase const c : {MirrorCase{-1, 1}, MirrorCase{1, -1}, MirrorCase{-1, -1}})
    {
        PolygonArrayT const& mirrored = island->getOffsetPolygons({0.2, c.m_Sx, c.m_Sy});
        BoxT const box = mirrored.bbox();
        double const x0 = c.m_Sx < 0 ? -plain.m_Max.m_X : plain.m_Min.m_X;
        double const y0 = c.m_Sy < 0 ? -plain.m_Max.m_Y : plain.m_Min.m_Y;
        EXPECT_NEAR(box.m_Min.m_X, x0, 1e-9);
        EXPECT_NEAR(box.m_Min.m_Y, y0, 1e-9);
        EXPECT_NEAR(mirrored.area(), (plain.width()) * (plain.height()), 1e-6);
        EXPECT_EQ(&island->getOffsetPolygons({0.2, c.m_Sx, c.m_Sy}), &mirrored);
    }
}

// A placed island blocks a later stage with the packing shape it was placed
// with only for the margin it was packed with. That shape holds the island
// grown by half its margin and by a rounding growth, which pays for where a
// host may see the island: a later margin up to the whole growth would find
// half of it held only around the island as the engine places it, so any
// other margin grows the island's own outline. The shape here was packed at
// half the island's size and turned back by a quarter, with margin 0.01 and
// a growth of 0.01 on every side: 0.02 and 0.06 in the island's units.
TEST(IslandObstacles, APlacedShapeStandsOnlyForTheMarginItWasPackedWith)
{
    HostIslandsT host;
    auto const source = host.island({rect(0, 0, 1, 1)});
    Matrix3x3T const placement =
        Matrix3x3T::translation(5, 5) * Matrix3x3T::rotation(kHalfPiF) * Matrix3x3T::scaling(2, 2);
    constexpr double kMargin = 0.01;
    constexpr double kGrown = 0.03;
    auto const polygons = std::make_shared<std::vector<PolygonT> const>(
        source->getOffsetPolygons({kGrown, 1.0, 1.0}).polygons().get());
    auto const placed = IslandT::create(
        source, placement,
        IslandPackDataT{{}, BoxT(0, 0, 10, 10),
                        std::make_shared<PlacedShapeT const>(PlacedShapeT{polygons, placement, kMargin, kGrown})});
    PolygonArrayT shape;
    shape.setPolygons(std::vector<PolygonT>(*polygons));
    shape.transform(placement);

    struct MarginCaseT
    {
        double m_Margin;
        bool m_Reused;
    };
    for (MarginCaseT const c : {MarginCaseT{0.02, true}, MarginCaseT{0.03, false}, MarginCaseT{0.05, false},
                                MarginCaseT{0.08, false}, MarginCaseT{0.01, false}})
    {
        SCOPED_TRACE(testing::Message() << "margin " << c.m_Margin);
        OffsetPolygonsKeyT const key{c.m_Margin, 1.0, 1.0};
        std::shared_ptr<PolygonArrayT const> const obstacle = placed->shareObstaclePolygons(key);
        std::shared_ptr<PolygonArrayT const> const own = placed->shareOffsetPolygons(key);
        PolygonArrayT const& expected = c.m_Reused ? shape : *own;
        EXPECT_EQ(obstacle.get() == own.get(), !c.m_Reused);
        EXPECT_NEAR(obstacle->area(), expected.area(), 1e-9);
        BoxT const box = obstacle->bbox();
        BoxT const want = expected.bbox();
        EXPECT_NEAR(box.m_Min.m_X, want.m_Min.m_X, 1e-9);
        EXPECT_NEAR(box.m_Max.m_Y, want.m_Max.m_Y, 1e-9);
    }
}

TEST(IslandEdgeAlignedShapes, RectangleEdgesGiveFourTurnsEachTriedOnce)
{
    HostIslandsT host;
    // Two faces: the outline may keep collinear vertices on the long sides.
    auto const island = host.island({rect(0, 0, 1, 1), rect(1, 0, 2, 1)});
    PackConditionsScanWidthT c;
    c.m_RowHeight = kRowHeight;
    OrientationContainerT const& list = island->getEdgeAlignedShapes(c);
    std::vector<double> angles = keyAngles(list);
    std::sort(angles.begin(), angles.end());
    double const threeHalves = std::fmod(std::fmod(kHalfPiF + kPiF, kTwoPiF) + kTwoPiF, kTwoPiF);
    EXPECT_EQ(angles, (std::vector<double>{0.0, kHalfPiF, kPiF, threeHalves}));
    EXPECT_EQ(&island->getEdgeAlignedShapes(c), &list);

    c.m_ShapeDiffThreshold = 0.1;
    EXPECT_EQ(island->getEdgeAlignedShapes(c).size(), 2u); // the half turns are duplicates
    c.m_FlippingEnable = true;
    c.m_ShapeDiffThreshold = 0.0;
    EXPECT_EQ(island->getEdgeAlignedShapes(c).size(), 8u);
}

TEST(IslandAxisAlignedShapes, AngleFromTheTopologyAndMirroredWithFlipping)
{
    HostIslandsT host;
    auto const island = host.island({rect(0, 0, 2, 1)});
    AxisShapeConditionsT c;
    c.m_RowHeight = kRowHeight;
    c.m_Axis2d = 1;
    c.m_Axis3d = 2; // +Y runs along +v
    c.m_CoordSpace = 0;
    OrientationContainerT const& list = island->getAxisAlignedShapes(c);
    ASSERT_EQ(list.size(), 1u);
    std::optional<float> const angle = island->getTopology().alignAxisAngle(1, 2, TGRX_COORD_SPACE::LOCAL, false);
    ASSERT_TRUE(angle.has_value());
    EXPECT_EQ(list[0].getKey().m_Angle, normaliseShapeAngle(*angle));

    c.m_FlippingEnable = true;
    OrientationContainerT const& flipped = island->getAxisAlignedShapes(c);
    ASSERT_EQ(flipped.size(), 2u);
    EXPECT_EQ(flipped[1].getKey().m_ScaleX, -1.0);
}

TEST(IslandAxisAlignedShapes, NoAxisImageGivesACachedEmptyListAndMergesAreRefused)
{
    HostIslandsT host;
    auto const flat = host.flat3dIsland(rect(0, 0, 1, 1));
    AxisShapeConditionsT c;
    c.m_RowHeight = kRowHeight;
    c.m_Axis3d = 1;
    OrientationContainerT const& list = flat->getAxisAlignedShapes(c);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(&flat->getAxisAlignedShapes(c), &list);

    auto const merged = IslandT::merge({host.island({rect(0, 0, 1, 1)}), host.island({rect(2, 0, 3, 1)})});
    EXPECT_EQ(errorText([&] { merged->getAxisAlignedShapes(c); }), "Operation not supported");
}

TEST(IslandShapeTopology, CentredOnTheShapeBoxAndOwnShapesOnly)
{
    HostIslandsT host;
    auto const island = host.island({rect(1, 1, 3, 2)});
    OrientationT const& shape = island->getShape(IslandShapeKeyT(0.0, 2.0, 1.0, kRowHeight, 0.5));
    TopoIslandChunkT& topology = island->getShapeTopology(shape);
    EXPECT_EQ(&island->getShapeTopology(shape), &topology);
    BoxT const box = topology.uvBox();
    EXPECT_NEAR(box.m_Min.m_X + box.m_Max.m_X, 0.0, 1e-5);
    EXPECT_NEAR(box.m_Min.m_Y + box.m_Max.m_Y, 0.0, 1e-5);
    EXPECT_NEAR(box.width(), shape.getBbox().width(), 1e-5);

    auto const other = host.island({rect(0, 0, 1, 1)});
    EXPECT_THROW(other->getShapeTopology(shape), std::invalid_argument);
}

struct BadKeyCase
{
    char const* m_Name;
    IslandShapeKeyT m_Key;
};

void PrintTo(BadKeyCase const& c, std::ostream* os)
{
    *os << c.m_Name;
}

class IslandBadShapeKey : public ::testing::TestWithParam<BadKeyCase>
{
};

TEST_P(IslandBadShapeKey, IsAnInputError)
{
    HostIslandsT host;
    auto const island = host.island({rect(0, 0, 1, 1)});
    EXPECT_THROW(island->getShape(GetParam().m_Key), InputErrorT);
    // Nothing was stored: a good key still works.
    EXPECT_NO_THROW(island->getShape(IslandShapeKeyT(0.0, 1.0, 1.0, kRowHeight, 0.0)));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, IslandBadShapeKey,
    ::testing::Values(BadKeyCase{"NanMargin", IslandShapeKeyT(NAN, 1.0, 1.0, kRowHeight, 0.0)},
                      BadKeyCase{"InfiniteScale", IslandShapeKeyT(0.0, INFINITY, 1.0, kRowHeight, 0.0)},
                      BadKeyCase{"ZeroRowHeight", IslandShapeKeyT(0.0, 1.0, 1.0, 0.0, 0.0)},
                      BadKeyCase{"NegativeRowHeight", IslandShapeKeyT(0.0, 1.0, 1.0, -0.1, 0.0)},
                      BadKeyCase{"NanAngle", IslandShapeKeyT(0.0, 1.0, 1.0, kRowHeight, NAN)}),
    [](auto const& info) { return std::string(info.param.m_Name); });

TEST(IslandBadConditions, NanMarginInAListIsAnInputError)
{
    HostIslandsT host;
    auto const island = host.island({rect(0, 0, 1, 1)});
    PackConditionsT c = packConditions(0.0, false, 0);
    c.m_Margin = NAN;
    EXPECT_THROW(island->getPackShapes(c), InputErrorT);
}

struct AngleCase
{
    char const* m_Name;
    double m_Angle;
    double m_Normalised;
};

void PrintTo(AngleCase const& c, std::ostream* os)
{
    *os << c.m_Name;
}

class IslandShapeAngle : public ::testing::TestWithParam<AngleCase>
{
};

TEST_P(IslandShapeAngle, KeysNormaliseIntoOneTurnOfFloatTwoPi)
{
    AngleCase const& c = GetParam();
    EXPECT_EQ(normaliseShapeAngle(c.m_Angle), c.m_Normalised);
    HostIslandsT host;
    auto const island = host.island({rect(0, 0, 2, 1)});
    OrientationT const& built = island->getShape(IslandShapeKeyT(0.0, 1.0, 1.0, kRowHeight, c.m_Angle));
    EXPECT_EQ(built.getKey().m_Angle, c.m_Normalised);
    IslandShapeKeyT direct(0.0, 1.0, 1.0, kRowHeight, 0.0);
    direct.m_Angle = c.m_Angle; // set past the constructor
    EXPECT_EQ(&island->getShape(direct), &built);
}

INSTANTIATE_TEST_SUITE_P(Angles, IslandShapeAngle,
                         ::testing::Values(AngleCase{"Zero", 0.0, 0.0}, AngleCase{"FloatTwoPi", kTwoPiF, 0.0},
                                           // Turns too small to move a ring count as none.
                                           AngleCase{"NearlyZero", 3e-5, 0.0}, AngleCase{"JustBelowZero", -3e-5, 0.0},
                                           AngleCase{"NearlyATurn", kTwoPiF + 6e-5, 0.0},
                                           AngleCase{"Negative", -0.5, kTwoPiF - 0.5},
                                           AngleCase{"AboveOneTurn", 7.0, 7.0 - kTwoPiF},
                                           AngleCase{"ManyTurnsBack", -3 * kTwoPiF - 1.0,
                                                     std::fmod(-3 * kTwoPiF - 1.0, kTwoPiF) + kTwoPiF}),
                         [](auto const& info) { return std::string(info.param.m_Name); });
