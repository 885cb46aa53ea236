// The CPU location search against a slow, literal reference: the row test
// walked run by run from the row start, and the x walk from x = 0 testing
// every island row at every position. The device's index, lower bounds and
// row skipping must find exactly what the reference finds.

#include "placement/placement_fixtures.hpp"

#include "device/cpu_device.hpp"
#include "device/device_list.hpp"
#include "device/location_cost.hpp"
#include "device/location_search_reference.hpp"
#include "device/random_scenes.hpp"
#include "device/row_test.hpp"
#include "foundation/errors.hpp"
#include "island/orientation.hpp"
#include "pack/pack_params.hpp"
#include "pack/stage_params.hpp"
#include "placement/generated_islands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <climits>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace placement_fixtures;
using namespace location_search_reference;
using namespace random_scenes;

// ---- the row test ------------------------------------------------------------------

// Target spans [0, 10) and [12, 30): an island span of 5 at x 0 cannot use
// the gap of 2 and jumps to 30; a span of 2 fits the gap exactly, so the
// jump only clears the first span.
TEST(CpuRowTest, JumpsSkipGapsTooNarrowForTheCollidingSpan)
{
    ScanlineArrayT const target = rows({row({0, 10, 2, 18})});
    ScanlineSpanIndexT const index = indexOf(target);
    struct CaseT
    {
        std::uint32_t m_Span;
        std::int32_t m_X;
        bool m_Fits;
        std::int32_t m_Jump;
    } const cases[] = {
        {5, 0, false, 30}, {2, 0, false, 10}, {2, 10, true, 0}, {5, 30, true, 0}, {5, 26, false, 4}};
    for (CaseT const& c : cases)
    {
        ScanTargetStatsT stats;
        EXPECT_EQ(testRowAgainstBox(row({0, c.m_Span}), index, 0, c.m_X, stats), c.m_Fits)
            << c.m_Span << "@" << c.m_X;
        EXPECT_EQ(stats.m_Jump, c.m_Jump) << c.m_Span << "@" << c.m_X;
    }
}

// The left gap is the free distance from the last target span the island
// passed (or from the row start) to the island row's first span.
TEST(CpuRowTest, LeftGapIsMeasuredFromTheLastPassedSpan)
{
    ScanlineArrayT const target = rows({row({0, 10, 2, 18}), row({})});
    ScanlineSpanIndexT const index = indexOf(target);
    ScanTargetStatsT stats;
    EXPECT_TRUE(testRowAgainstBox(row({3, 4, 1, 2}), index, 0, 30, stats));
    EXPECT_TRUE(testRowAgainstBox(row({3, 4}), index, 1, 30, stats)); // empty target row
    EXPECT_TRUE(testRowAgainstBox(row({3, 4}), index, 7, 30, stats)); // beyond the target's rows
    EXPECT_TRUE(testRowAgainstBox(row({}), index, 0, 0, stats));      // an island row without runs
    EXPECT_EQ(stats.m_LeftGapUnits, 3 + 33 + 33);
}

// An island row without spans fits; with the contact comparison it adds two
// exposed sides.
TEST(CpuRowTest, EmptyIslandRowIsTwoExposedSides)
{
    ScanlineArrayT const box = rows({row({0, 10})});
    ScanlineSpanIndexT const index = indexOf(box);
    std::array<ScanTargetStatsT, 3> stats{};
    EXPECT_TRUE(testRowAgainstBoxGroupFrozen(row({}), index, index, index, 0, 0, stats));
    EXPECT_EQ(stats[1].m_ExposedSides, 2);
    EXPECT_EQ(stats[1].m_ContactGapSum, 0.0f);
}

// Every instance of the row test agrees with the literal walk over the runs,
// on random rows: fit, jump, gaps, clearances, contact and touches; on span
// indexes and on the arrays read directly alike.
template <class RowsT>
void expectInstancesAgreeWithTheLiteralWalk(RowsT const& ia, RowsT const& ib, RowsT const& ic,
                                            ScanlineRowT const& island, std::int32_t x, std::int32_t r,
                                            ScanlineRowT const* ra, ScanlineRowT const* rb,
                                            ScanlineRowT const* rc)
{
    {
        ScanTargetStatsT mine, ref;
        bool const fits = testRowAgainstBox(island, ia, r, x, mine);
        EXPECT_EQ(fits, refRowTest(island, {{ra, {true, false, false, false}, &ref}}, x, false));
        expectSameStats(mine, ref);
    }
    {
        std::array<ScanTargetStatsT, 3> mine{}, ref{};
        bool const fits = testRowAgainstBoxGroupFrozen(island, ia, ib, ic, r, x, mine);
        EXPECT_EQ(fits, refRowTest(island,
                                   {{ra, {false, false, false, true}, &ref[0]},
                                    {rb, {false, true, true, false}, &ref[1]},
                                    {rc, {}, &ref[2]}},
                                   x, true));
        for (int t = 0; t < 3; ++t)
            expectSameStats(mine[t], ref[t]);
    }
    {
        std::array<ScanTargetStatsT, 2> mine{}, ref{};
        bool const fits = testRowAgainstBoxFrozen(island, ia, ic, r, x, mine);
        EXPECT_EQ(fits, refRowTest(island,
                                   {{ra, {false, true, false, false}, &ref[0]},
                                    {rc, {false, true, false, false}, &ref[1]}},
                                   x, false));
        for (int t = 0; t < 2; ++t)
            expectSameStats(mine[t], ref[t]);
    }
    {
        std::array<ScanTargetStatsT, 2> mine{}, ref{};
        bool const fits = testColumnAgainstBoxGroup(island, ia, ib, r, x, mine);
        EXPECT_EQ(fits, refRowTest(island,
                                   {{ra, {false, false, false, true}, &ref[0]},
                                    {rb, {false, false, false, true}, &ref[1]}},
                                   x, true));
        for (int t = 0; t < 2; ++t)
            expectSameStats(mine[t], ref[t]);
    }
    {
        ScanTargetStatsT mine, ref;
        bool const fits = testRowAgainstRow(island, ia.row(r), x, mine);
        EXPECT_EQ(fits, refRowTest(island, {{ra, {false, false, true, false}, &ref}}, x, false));
        expectSameStats(mine, ref);
    }
}

TEST(CpuRowTest, AllInstancesAgreeWithTheLiteralWalk)
{
    std::mt19937 random(7);
    std::uniform_int_distribution<int> spanCount(0, 12);
    std::uniform_int_distribution<std::int32_t> offset(0, 400);
    for (int trial = 0; trial < 3000; ++trial)
    {
        ScanlineArrayT const a = rows({randomRow(random, spanCount(random), 30)});
        ScanlineArrayT const b = rows({randomRow(random, spanCount(random), 30)});
        ScanlineArrayT const c = rows({randomRow(random, spanCount(random), 30)});
        ScanlineSpanIndexT const ia = indexOf(a), ib = indexOf(b), ic = indexOf(c);
        ScanlineRowT const island = randomRow(random, spanCount(random) / 3, 12);
        std::int32_t const x = offset(random);
        // Row 0 exists in every array; row 1 is absent everywhere.
        for (std::int32_t r : {0, 1})
        {
            ScanlineRowT const* ra = r == 0 ? &a.row(0) : nullptr;
            ScanlineRowT const* rb = r == 0 ? &b.row(0) : nullptr;
            ScanlineRowT const* rc = r == 0 ? &c.row(0) : nullptr;
            expectInstancesAgreeWithTheLiteralWalk(ia, ib, ic, island, x, r, ra, rb, rc);
            expectInstancesAgreeWithTheLiteralWalk(ArrayRowsT(a), ArrayRowsT(b), ArrayRowsT(c), island, x, r,
                                                   ra, rb, rc);
        }
        if (::testing::Test::HasFailure())
            break;
    }
}

// The walks' jump-only test, its hint carried from one position to the next
// as the walks carry it (x only rising), finds the literal walk's jump; so
// does a first test searched out from any guess.
TEST(CpuRowTest, RowJumpAgreesWithTheLiteralWalkAtRisingPositions)
{
    std::mt19937 random(11);
    std::uniform_int_distribution<int> spanCount(0, 40);
    std::uniform_int_distribution<std::int32_t> step(0, 60);
    std::uniform_int_distribution<std::uint32_t> guessOf(0, 45);
    for (int trial = 0; trial < 1000; ++trial)
    {
        ScanlineArrayT const box = rows({randomRow(random, spanCount(random), 30)});
        ScanlineSpanIndexT const index = indexOf(box);
        ScanlineRowT const island = randomRow(random, spanCount(random) / 8, 12);
        std::uint32_t hint = kNoSpanHint;
        std::uint32_t absentHint = kNoSpanHint;
        for (std::int32_t x = step(random); x < 1500; x += step(random))
        {
            ScanTargetStatsT ref;
            bool const fits = refRowTest(island, {{&box.row(0), {}, &ref}}, x, false);
            std::int32_t const jump = fits ? 0 : ref.m_Jump;
            EXPECT_EQ(rowJump(island, index.row(0), x, hint), jump) << trial << "@" << x;
            std::uint32_t fresh = kNoSpanHint;
            EXPECT_EQ(rowJump(island, index.row(0), x, fresh, guessOf(random)), jump) << trial << "@" << x;
            EXPECT_EQ(fresh, hint) << trial << "@" << x;
            EXPECT_EQ(rowJump(island, index.row(1), x, absentHint), 0);
        }
        if (::testing::Test::HasFailure())
            break;
    }
}

TEST(CpuRowTest, FirstGapAtLeastFindsTheLeftmostStretchWideEnough)
{
    // Spans [5, 10), [13, 20), [30, 31): gaps 5 (at 0), 3 (at 10), 10 (at 20).
    ScanlineSpanIndexT const index = indexOf(rows({row({5, 5, 3, 7, 10, 1})}));
    IndexedRowT const& r = *index.row(0);
    EXPECT_EQ(r.firstGapAtLeast(1), 0);
    EXPECT_EQ(r.firstGapAtLeast(5), 0);
    EXPECT_EQ(r.firstGapAtLeast(6), 20);
    EXPECT_EQ(r.firstGapAtLeast(10), 20);
    EXPECT_EQ(r.firstGapAtLeast(11), 31); // behind the row's end
}

// Pixel snapping with pixels of 1024 units: up to 5 units past a boundary
// counts as on it.
TEST(CpuRowTest, PixelSnapping)
{
    EXPECT_EQ(CpuDeviceT::snapToPixel(1030, 1024), 2048);
    EXPECT_EQ(CpuDeviceT::snapToPixel(1027, 1024), 1027);
    EXPECT_EQ(CpuDeviceT::snapToPixel(1024, 1024), 1024);
    EXPECT_EQ(CpuDeviceT::snapToPixel(1029, 1024), 1029);
    EXPECT_EQ(CpuDeviceT::snapToPixel(0, 1024), 0);
}

// ---- the search -------------------------------------------------------------------

namespace
{

enum class VariantT
{
    Plain,
    FailOnNoSpace,
    PixelPerfect,
};

// A runner of a one-island stage on the CPU device, and box records of the
// test's own making searched with it.
class SearchRigT
{
public:
    // threads: the operation's, which the device's worker count follows.
    // The device shares every search with its helpers from the first item
    // on, so that they take part on a busy machine too.
    explicit SearchRigT(VariantT variant, int precision = 500, std::size_t threads = 1) : m_Rig({}, threads)
    {
        auto params = std::make_shared<StageParamsT>();
        if (variant == VariantT::PixelPerfect)
        {
            params->setPixelMargin(2);
            params->setPixelMarginTexSize(128);
            params->setPixelPerfectAlign(true);
        }
        PackTaskT& task = m_Rig.task({stageOf({IslandSetT::create({m_Host.island({rect(0, 0, 0.1f, 0.1f)})})},
                                              {BoxT(0, 0, 1, 1)}, params)},
                                     variant == VariantT::FailOnNoSpace, precisionParams(precision));
        m_pRunner = m_Rig.runner(RunnerRigT::stage(task));
        device().setAlwaysShare(true);
    }

    CpuDeviceT& device() { return static_cast<CpuDeviceT&>(m_pRunner->getDevice()); }
    StageRunnerT& runner() { return *m_pRunner; }
    StageParamsT const& params() { return m_pRunner->getParams(); }
    bool failOnNoSpace() { return m_pRunner->getStage().failOnNoSpace(); }
    island_fixtures::HostIslandsT& host() { return m_Host; }
    TestOwnerT& owner() { return m_Rig.owner(); }

    // A record of a box holding the rows, with the given extents.
    std::unique_ptr<BucketScanlinesT> box(std::vector<ScanlineRowT> rows, double extentW, double extentH,
                                          BoxT const& uv = BoxT(0, 0, 1, 1))
    {
        auto record = std::make_unique<BucketScanlinesT>(*m_pRunner, uv);
        record->m_Scanlines =
            ScanlineArrayT::fromRows(record->m_FrameBox.m_Min, m_pRunner->getRowHeight(), std::move(rows));
        record->setExtents({extentW, extentH});
        device().boxPrepared(*record);
        return record;
    }

private:
    static PackParamsT precisionParams(int precision)
    {
        PackParamsT params;
        params.setPrecision(precision);
        return params;
    }

    island_fixtures::HostIslandsT m_Host;
    RunnerRigT m_Rig;
    std::unique_ptr<StageRunnerT> m_pRunner;
};

// The literal search of one orientation.
class ReferenceSearchT
{
public:
    ReferenceSearchT(SearchRigT& rig, BucketScanlinesT const& box, OrientationT const& orientation)
        : m_Box(box), m_Orientation(orientation), m_Shape(orientation.getScanlines()),
          m_FailOnNoSpace(rig.failOnNoSpace()), m_RowHeight(rig.params().getRowHeight()),
          m_Snapping(rig.params().getPixelPerfectAlignEnabled()), m_Pixel(rig.params().getInvTexSizeFixed()),
          m_Precision(rig.params().getPixelPrecisionFactor())
    {
    }

    RowRangeT range() const
    {
        std::int32_t const rows = m_Box.m_Scanlines.rowCount();
        if (!m_Snapping)
            return {0, rows, 1};
        std::int32_t const p = m_Precision;
        if (p < 2)
            return {0, rows, p};
        return {0, static_cast<std::int32_t>(std::ceil(float(rows) / float(p))) * p, p};
    }

    // The leftmost fitting x of row y, evaluated into best.
    void walkRow(std::int32_t y, std::int32_t& zero, LocationSearchResultT& best) const
    {
        std::int32_t x = 0;
        for (;;)
        {
            ScanTargetStatsT stats;
            bool fits = true;
            for (std::int32_t r = 0; r < m_Shape.rowCount(); ++r)
            {
                std::int32_t const boxRow = y + r;
                ScanlineRowT const* target = boxRow < m_Box.m_Scanlines.rowCount()
                                                 ? &m_Box.m_Scanlines.row(std::size_t(boxRow))
                                                 : nullptr;
                fits = refRowTest(m_Shape.row(std::size_t(r)),
                                  {{target, {true, false, false, false}, &stats}}, x, false) &&
                       fits;
            }
            if (fits)
            {
                evaluate(x, y, stats.m_LeftGapUnits, zero, best);
                return;
            }
            x += stats.m_Jump;
            if (m_Snapping)
                x = std::max(
                    x, static_cast<std::int32_t>(std::ceil(float(x - 5) / float(m_Pixel)) * float(m_Pixel)));
        }
    }

    void evaluate(std::int32_t x, std::int32_t y, std::int64_t leftGapUnits, std::int32_t& zero,
                  LocationSearchResultT& best) const
    {
        float const W = m_Shape.width();
        float const H = m_Shape.height();
        float const ty = float(y) * m_RowHeight;
        LocationSearchResultT c;
        c.m_pOrientation = &m_Orientation;
        c.m_X = x;
        c.m_Y = y;
        if (m_FailOnNoSpace &&
            (double(W + float(x) * kE20) > m_Box.m_Width || double(ty + H) > m_Box.m_Height))
        {
            c.m_Cost = DBL_MAX;
            c.m_Overflow = DBL_MAX;
        }
        else
        {
            float const S = float(double(leftGapUnits) * double(kE20)) * m_Shape.rowHeight();
            double const d =
                std::max(double(H + ty) - m_Box.m_ExtentH, double(W + float(x) * kE20) - m_Box.m_ExtentW);
            c.m_Overflow = d < 0.0 ? 0.0 : 1000000.0 * d;
            c.m_Cost = double(10.0f * S / H + 10.0f * ty) + c.m_Overflow;
            if (c.m_Overflow == 0.0)
                ++zero;
        }
        if (c.m_Cost < best.m_Cost)
            best.take(c);
    }

    double bound(std::int32_t y) const
    {
        float const ty = float(y) * m_RowHeight;
        double const d = std::max(double(m_Shape.height() + ty) - m_Box.m_ExtentH,
                                  double(m_Shape.width() + 0.0f) - m_Box.m_ExtentW);
        return d < 0.0 ? 0.0 : 1000000.0 * d;
    }

    // Rows one after the other with both early stops.
    LocationSearchResultT sequential() const
    {
        RowRangeT const r = range();
        LocationSearchResultT best;
        best.m_RowHeight = m_RowHeight;
        std::int32_t zero = 0;
        if (r.m_First > r.m_Last)
            return best;
        for (std::int32_t y = r.m_First;;)
        {
            walkRow(y, zero, best);
            if (zero == 1)
                return best;
            y += r.m_Step;
            if (bound(y) > best.m_Overflow || y > r.m_Last)
                return best;
        }
    }

    // Every row up to the first one whose leftmost fit is inside the
    // extents; of equal costs the lower row.
    LocationSearchResultT chunked() const
    {
        RowRangeT const r = range();
        LocationSearchResultT best;
        best.m_RowHeight = m_RowHeight;
        for (std::int32_t y = r.m_First; y <= r.m_Last; y += r.m_Step)
        {
            std::int32_t zero = 0;
            walkRow(y, zero, best);
            if (zero > 0)
                break;
        }
        return best;
    }

private:
    BucketScanlinesT const& m_Box;
    OrientationT const& m_Orientation;
    ScanlineArrayT const& m_Shape;
    bool m_FailOnNoSpace;
    float m_RowHeight;
    bool m_Snapping;
    std::int32_t m_Pixel;
    std::int32_t m_Precision;
};

} // namespace

// An empty box is evaluated once, at (0, 0): inside the extents the cost is
// ten times the mean of the island rows' first gaps.
TEST(CpuLocationSearch, EmptyBoxIsEvaluatedOnceAtTheOrigin)
{
    SearchRigT rig(VariantT::Plain);
    auto box = rig.box({}, 1.0, 1.0);
    // Every row of an L starts at its left edge: no gaps, cost 0.
    IslandHandleT const island = rig.host().island(lShape(0.0f, 0.0f, 0.06f));
    OrientationT const& shape = island->getShape(ShapeBaseKeyT{0.0, 1.0, 1.0, rig.runner().getRowHeight()});
    LocationSearchResultT const result = rig.device().searchOrientation(*box, shape, false);
    EXPECT_EQ(result.m_pOrientation, &shape);
    EXPECT_EQ(result.m_X, 0);
    EXPECT_EQ(result.m_Y, 0);
    EXPECT_EQ(result.m_Overflow, 0.0);
    EXPECT_EQ(result.m_Cost, 0.0);

    // Turned over, the L's rows start at different places.
    IslandHandleT const rotated = island->rotate(PointT(0, 0), kPiF);
    OrientationT const& turned = rotated->getShape(ShapeBaseKeyT{0.0, 1.0, 1.0, rig.runner().getRowHeight()});
    ScanlineArrayT const& s = turned.getScanlines();
    float gaps = 0.0f;
    for (std::int32_t r = 0; r < s.rowCount(); ++r)
        gaps += float(ScanlineArrayT::firstRun(s.row(std::size_t(r)))) * kE20;
    LocationSearchResultT const second = rig.device().searchOrientation(*box, turned, false);
    EXPECT_EQ(second.m_Y, 0);
    EXPECT_EQ(second.m_Cost, double(10.0f * (gaps * s.rowHeight()) / s.height()));
}

// With fail-on-no-space, an island wider than the box gets DBL_MAX (positions
// were evaluated), not +infinity.
TEST(CpuLocationSearch, IslandWiderThanTheBoxCostsDblMax)
{
    SearchRigT rig(VariantT::FailOnNoSpace);
    auto box = rig.box({}, 1.0, 1.0);
    IslandHandleT const island = rig.host().island({rect(0, 0, 1.2f, 0.1f)});
    OrientationT const& shape = island->getShape(ShapeBaseKeyT{0.0, 1.0, 1.0, rig.runner().getRowHeight()});
    LocationSearchResultT const result = rig.device().searchOrientation(*box, shape, false);
    EXPECT_EQ(result.m_Cost, DBL_MAX);
    EXPECT_EQ(result.m_Overflow, DBL_MAX);
    EXPECT_EQ(result.m_pOrientation, &shape);
}

// The first row whose leftmost position lies inside the extents ends the
// walk, even when a later row would be cheaper.
TEST(CpuLocationSearch, FirstRowInsideTheExtentsEndsTheWalk)
{
    SearchRigT rig(VariantT::Plain);
    // Row 0 is taken up to 0.5 UV, rows 1.. are free; extents 0.6 x 1.
    std::uint32_t const half = 524288;
    auto box = rig.box({row({0, half}), row({}), row({})}, 0.6, 1.0);
    IslandHandleT const island = rig.host().island({rect(0, 0, 0.05f, 0.001f)}); // one row
    OrientationT const& shape = island->getShape(ShapeBaseKeyT{0.0, 1.0, 1.0, rig.runner().getRowHeight()});
    LocationSearchResultT const result = rig.device().searchOrientation(*box, shape, false);
    EXPECT_EQ(result.m_Y, 0);
    EXPECT_EQ(result.m_X, std::int32_t(half));
    EXPECT_EQ(result.m_Overflow, 0.0);
}

// The device's search finds exactly what the literal search finds, on random
// boxes and islands: sequentially, in chunks, with fail-on-no-space and with
// pixel-perfect alignment.
TEST(CpuLocationSearch, AgreesWithTheLiteralSearchOnRandomBoxes)
{
    for (VariantT variant : {VariantT::Plain, VariantT::FailOnNoSpace, VariantT::PixelPerfect})
    {
        SearchRigT rig(variant);
        std::mt19937 random(11 + int(variant));
        std::uniform_real_distribution<double> extent(0.01, 0.15);
        std::vector<IslandHandleT> const islands = randomIslands(rig.host(), random, 12, 0.005f, 0.05f, 0.2f);
        PackConditionsT const conditions = trialConditions(rig.runner().getRowHeight(), 0.003);
        for (int trial = 0; trial < 60; ++trial)
        {
            std::vector<ScanlineRowT> boxRows = randomBoxRows(random);
            // A box about as large as its content: with fail-on-no-space
            // many positions lie outside.
            auto box = rig.box(std::move(boxRows), extent(random), extent(random), BoxT(0, 0, 0.15, 0.15));
            IslandHandleT const& island = islands[std::size_t(trial) % islands.size()];
            for (OrientationT const* orientation : island->getPackShapes(conditions))
            {
                ReferenceSearchT const ref(rig, *box, *orientation);
                expectSameResult(rig.device().searchOrientation(*box, *orientation, false), ref.sequential());
                expectSameResult(rig.device().searchOrientation(*box, *orientation, true), ref.chunked());
            }
            if (::testing::Test::HasFailure())
                FAIL() << "variant " << int(variant) << " trial " << trial;
        }
    }
}

// The same at finer rows, up to the rig's 4000 per UV, where boxes and
// islands have hundreds of rows: islands far narrower than a cell of the
// box's free-space index (some narrower than its smallest width class),
// and rings whose holes take the box's spans.
TEST(CpuLocationSearch, AgreesWithTheLiteralSearchAtFineRows)
{
    struct CaseT
    {
        int m_Precision;
        float m_MinSize; // islands, UV
        float m_MaxSize;
        std::uint32_t m_MaxRun; // box runs, units
        int m_Trials;
    };
    CaseT const cases[] = {
        {1000, 0.005f, 0.04f, 9000, 20},   {2000, 0.003f, 0.03f, 9000, 16},   {4000, 0.002f, 0.02f, 9000, 12},
        {4000, 0.0001f, 0.0008f, 600, 16}, {2000, 0.0002f, 0.001f, 2000, 16}, {4000, 0.01f, 0.03f, 3000, 8},
    };
    for (VariantT variant : {VariantT::Plain, VariantT::FailOnNoSpace, VariantT::PixelPerfect})
    {
        for (CaseT const& c : cases)
        {
            SearchRigT rig(variant, c.m_Precision);
            std::mt19937 random(17 + c.m_Precision + int(variant));
            std::uniform_real_distribution<double> extent(0.002, 0.06);
            std::uniform_int_distribution<int> rowCount(0, 70 * c.m_Precision / 500);
            std::uniform_int_distribution<int> spans(0, 8);
            std::vector<IslandHandleT> const islands =
                randomIslands(rig.host(), random, 9, c.m_MinSize, c.m_MaxSize, 0.2f);
            PackConditionsT const conditions = trialConditions(rig.runner().getRowHeight(), 0.0003);
            for (int trial = 0; trial < c.m_Trials; ++trial)
            {
                std::vector<ScanlineRowT> boxRows;
                int const n = rowCount(random);
                for (int r = 0; r < n; ++r)
                    boxRows.push_back(randomRow(random, spans(random), c.m_MaxRun));
                auto box =
                    rig.box(std::move(boxRows), extent(random), extent(random), BoxT(0, 0, 0.06, 0.06));
                IslandHandleT const& island = islands[std::size_t(trial) % islands.size()];
                for (OrientationT const* orientation : island->getPackShapes(conditions))
                {
                    ReferenceSearchT const ref(rig, *box, *orientation);
                    expectSameResult(rig.device().searchOrientation(*box, *orientation, false),
                                     ref.sequential());
                    expectSameResult(rig.device().searchOrientation(*box, *orientation, true), ref.chunked());
                }
                if (::testing::Test::HasFailure())
                    FAIL() << "variant " << int(variant) << " precision " << c.m_Precision << " sizes "
                           << c.m_MinSize << " trial " << trial;
            }
        }
    }
}

// The device's search of a whole island, all its orientations, finds what
// the literal search of each orientation finds, merged: every row up to
// the first with a fit inside, at any worker count (the task search runs
// on one worker too).
LocationSearchResultT expectWholeIslandAgrees(SearchRigT& rig, BucketScanlinesT const& box,
                                              IslandHandleT const& handle, PackConditionsT const& conditions)
{
    OrientationContainerT const& orientations = handle->getPackShapes(conditions);
    BucketIslandT island(rig.runner(), handle);
    island.setOrientations(borrowed(orientations));
    // The device first: a raster union it was left (uniteBeside) is done
    // when its search returns, and the literal search reads the raster.
    LocationSearchResultT const found = rig.device().findLocation(box, island);
    LocationSearchResultT expected;
    expected.m_RowHeight = rig.runner().getRowHeight();
    for (OrientationT const* orientation : orientations)
    {
        ReferenceSearchT const ref(rig, box, *orientation);
        LocationSearchResultT const one = ref.chunked();
        if (one.m_Cost < expected.m_Cost)
            expected.take(one);
    }
    expectSameResult(found, expected);
    return found;
}

// A whole island, all its orientations, in the task search (every row up
// to the first inside in each) at one worker and shared by several; of
// equal costs the lower orientation index wins.
TEST(CpuLocationSearch, WholeIslandsAgreeWithTheLiteralSearchAtEveryWorkerCount)
{
    struct CaseT
    {
        int m_Precision;
        float m_MinSize; // islands, UV
        float m_MaxSize;
        double m_MaxExtent;
    };
    CaseT const cases[] = {
        {500, 0.005f, 0.05f, 0.15}, {2000, 0.003f, 0.03f, 0.06}, {4000, 0.002f, 0.02f, 0.04}};
    for (std::size_t threads : {std::size_t(1), std::size_t(3), std::size_t(16)})
    {
        for (VariantT variant : {VariantT::Plain, VariantT::FailOnNoSpace, VariantT::PixelPerfect})
        {
            for (CaseT const& c : cases)
            {
                SearchRigT rig(variant, c.m_Precision, threads);
                std::mt19937 random(29 + c.m_Precision + int(variant));
                std::uniform_real_distribution<double> extent(0.002, c.m_MaxExtent);
                std::uniform_int_distribution<int> rowCount(0, 70 * c.m_Precision / 500);
                std::uniform_int_distribution<int> spans(0, 8);
                std::vector<IslandHandleT> const islands =
                    randomIslands(rig.host(), random, 9, c.m_MinSize, c.m_MaxSize, 0.2f);
                PackConditionsT const conditions = trialConditions(rig.runner().getRowHeight(), 0.0003);
                for (int trial = 0; trial < 12; ++trial)
                {
                    std::vector<ScanlineRowT> boxRows;
                    int const n = rowCount(random);
                    for (int r = 0; r < n; ++r)
                        boxRows.push_back(randomRow(random, spans(random), 9000));
                    auto box = rig.box(std::move(boxRows), extent(random), extent(random),
                                       BoxT(0, 0, c.m_MaxExtent, c.m_MaxExtent));
                    IslandHandleT const& handle = islands[std::size_t(trial) % islands.size()];
                    expectWholeIslandAgrees(rig, *box, handle, conditions);
                    if (::testing::Test::HasFailure())
                        FAIL() << "threads " << threads << " variant " << int(variant) << " precision "
                               << c.m_Precision << " trial " << trial;
                }
            }
        }
    }
}

// Rows of a box: row r holds r % spanCycle random spans.
std::vector<ScanlineRowT> randomBoxRows(std::mt19937& random, int count, int spanCycle)
{
    std::vector<ScanlineRowT> rows;
    for (int r = 0; r < count; ++r)
        rows.push_back(randomRow(random, r % spanCycle, 9000));
    return rows;
}

// The island placed into the box where the search found it, the device told
// as the runner tells it. beside: the raster union left to the device, as
// the runner's placement loop leaves it.
std::unique_ptr<BucketIslandT> placeFound(SearchRigT& rig, BucketScanlinesT& box, IslandHandleT const& handle,
                                          PackConditionsT const& conditions,
                                          LocationSearchResultT const& found, bool beside = false)
{
    auto placed = std::make_unique<BucketIslandT>(rig.runner(), handle);
    placed->setOrientations(borrowed(handle->getPackShapes(conditions)));
    box.placeIsland(*placed, found, beside);
    rig.device().islandPlaced(box, *placed, found);
    return placed;
}

// Islands placed one after another: each search reads the indexes as the
// placements before it left them (the band levels take an island at the
// start of the next search, on the workers) and still finds what the
// literal search finds on the box's raster, which gets each island during
// the next search, as in the runner's loop; after each search the indexes
// agree with the raster. Settled after the last, the raster holds every
// island where it went.
TEST(CpuLocationSearch, IslandsPlacedInTurnAgreeWithTheLiteralSearchAtEveryWorkerCount)
{
    struct CaseT
    {
        VariantT m_Variant;
        int m_Precision;
        float m_MinSize; // islands, UV
        float m_MaxSize;
        double m_Box;
        double m_Extent;
    };
    CaseT const cases[] = {{VariantT::Plain, 2000, 0.004f, 0.03f, 0.12, 0.05},
                           {VariantT::PixelPerfect, 2000, 0.004f, 0.03f, 0.12, 0.05},
                           {VariantT::Plain, 4000, 0.002f, 0.015f, 0.06, 0.025}};
    for (std::size_t threads : {std::size_t(1), std::size_t(3), std::size_t(16)})
    {
        for (CaseT const& c : cases)
        {
            SearchRigT rig(c.m_Variant, c.m_Precision, threads);
            std::mt19937 random(41);
            std::vector<IslandHandleT> const islands =
                randomIslands(rig.host(), random, 7, c.m_MinSize, c.m_MaxSize, 0.2f);
            PackConditionsT const conditions = trialConditions(rig.runner().getRowHeight(), 0.0003);
            std::vector<ScanlineRowT> const rows = randomBoxRows(random, 20 * c.m_Precision / 1000, 5);
            auto box = rig.box(rows, c.m_Extent, c.m_Extent, BoxT(0, 0, c.m_Box, c.m_Box));
            ScanlineArrayT expected =
                ScanlineArrayT::fromRows(box->m_Scanlines.origin(), rig.runner().getRowHeight(), rows);
            std::vector<std::unique_ptr<BucketIslandT>> placed;
            std::string const name = "threads " + std::to_string(threads) + " variant " +
                                     std::to_string(int(c.m_Variant)) + " precision " +
                                     std::to_string(c.m_Precision);
            for (int step = 0; step < 30; ++step)
            {
                IslandHandleT const& handle = islands[std::size_t(step) % islands.size()];
                LocationSearchResultT const found = expectWholeIslandAgrees(rig, *box, handle, conditions);
                // The search took up the island placed before: nothing is
                // left to settle, and the indexes hold it.
                EXPECT_EQ(rig.device().validateIndexes(*box), "");
                if (::testing::Test::HasFailure())
                    FAIL() << name << " step " << step;
                ASSERT_NE(found.m_pOrientation, nullptr);
                placed.push_back(placeFound(rig, *box, handle, conditions, found, true));
                expected.add(found.m_pOrientation->getScanlines(),
                             ScanlineLocationT{found.m_RowHeight, found.m_X, found.m_Y});
            }
            rig.device().settleUnion();
            ASSERT_EQ(box->m_Scanlines.rowCount(), expected.rowCount()) << name;
            for (std::int32_t r = 0; r < expected.rowCount(); ++r)
                EXPECT_EQ(box->m_Scanlines.row(std::size_t(r)), expected.row(std::size_t(r)))
                    << name << " row " << r;
            EXPECT_EQ(rig.device().validateIndexes(*box), "") << name;
        }
    }
}

namespace
{

struct InjectedFaultT
{
};

// Islands placed in turn into a box, every search checked against the
// literal one; every fifth search goes to a second box whose extents no
// island fits inside (its searches seed their cap). Searches that throw
// place nothing; how many did. After each search the indexes agree with
// the raster.
int placeInTurn(SearchRigT& rig, int steps, std::string const& name)
{
    std::mt19937 random(43);
    std::vector<IslandHandleT> const islands = randomIslands(rig.host(), random, 7, 0.004f, 0.03f, 0.2f);
    PackConditionsT const conditions = trialConditions(rig.runner().getRowHeight(), 0.0003);
    auto box = rig.box(randomBoxRows(random, 40, 5), 0.05, 0.05, BoxT(0, 0, 0.12, 0.12));
    auto tight = rig.box(randomBoxRows(random, 30, 4), 0.001, 0.001, BoxT(0, 0, 0.12, 0.12));
    std::vector<std::unique_ptr<BucketIslandT>> placed;
    int failed = 0;
    for (int step = 0; step < steps; ++step)
    {
        IslandHandleT const& handle = islands[std::size_t(step) % islands.size()];
        BucketScanlinesT& target = step % 5 == 4 ? *tight : *box;
        LocationSearchResultT found;
        try
        {
            found = expectWholeIslandAgrees(rig, target, handle, conditions);
        }
        catch (InjectedFaultT const&)
        {
            ++failed;
            continue;
        }
        catch (OpCancelledExceptionT const&)
        {
            // The operation goes on with the flag down again.
            rig.owner().m_Cancelled.store(false);
            ++failed;
            continue;
        }
        EXPECT_EQ(rig.device().validateIndexes(target), "") << name << " step " << step;
        if (::testing::Test::HasFailure())
            return failed;
        if (found.m_pOrientation == nullptr)
            continue;
        placed.push_back(placeFound(rig, target, handle, conditions, found, true));
    }
    rig.device().settleUnion();
    EXPECT_EQ(rig.device().validateIndexes(*box), "") << name;
    EXPECT_EQ(rig.device().validateIndexes(*tight), "") << name;
    return failed;
}

} // namespace

// A step of a search without groups that throws (through the device's test
// seam), on whichever thread runs it, ends that search with its error at
// every worker count: no thread waits for work that will not be done, and
// nothing of the search is read after it ended (the sanitizer build shows
// it). The device stays usable: later searches agree with the literal one,
// and a placed island whose union or band update the failed search did
// not finish is still taken up.
TEST(CpuLocationSearch, AStepThatThrowsEndsTheSearchWithItsError)
{
    using StepT = PlainSearchT::StepT;
    for (std::size_t threads : {std::size_t(1), std::size_t(3), std::size_t(16)})
    {
        for (StepT step : {StepT::Stage, StepT::Prepare, StepT::Level, StepT::FirstChunk, StepT::Union,
                           StepT::FinishChunk, StepT::Seed})
        {
            for (int nth : {1, 3, 7})
            {
                SearchRigT rig(VariantT::Plain, 2000, threads);
                std::atomic<int> calls{0};
                rig.device().setSearchFault(
                    [&calls, step, nth](StepT at)
                    {
                        if (at == step && calls.fetch_add(1) + 1 == nth)
                            throw InjectedFaultT{};
                    });
                std::string const name = "threads " + std::to_string(threads) + " step " +
                                         std::to_string(int(step)) + " nth " + std::to_string(nth);
                int const failed = placeInTurn(rig, 25, name);
                ASSERT_GE(calls.load(), nth) << name << ": the step came too seldom";
                EXPECT_EQ(failed, 1) << name;
                if (::testing::Test::HasFailure())
                    return;
            }
        }
    }
}

// An error on one thread stops the other at its next step, also in the
// tail of a pass: with two threads and a long first pass (no orientation
// fits inside the tiny extents, so every chunk of every orientation runs),
// one thread holds a chunk of its tail (its chunk step after as many as
// the hot chunk has orientations, which its items may have run) while the
// other's first chunk throws. Once the error failed the pass, the holder
// starts no other step (but one, had it looked at the pass just before):
// back from the chunk it held, it finds the pass failed instead of running
// the rest of its tail. The search throws the error.
TEST(CpuLocationSearch, AnErrorStopsTheOtherThreadAtItsNextStep)
{
    using StepT = PlainSearchT::StepT;
    for (bool const ownerHolds : {true, false})
    {
        SearchRigT rig(VariantT::Plain, 2000, 2);
        std::mt19937 random(59);
        IslandHandleT const handle = randomIslands(rig.host(), random, 1, 0.01f, 0.02f, 0.2f).front();
        PackConditionsT const conditions = trialConditions(rig.runner().getRowHeight(), 0.0003);
        auto box = rig.box(randomBoxRows(random, 1500, 5), 0.001, 0.001);
        OrientationContainerT const& orientations = handle->getPackShapes(conditions);
        BucketIslandT island(rig.runner(), handle);
        island.setOrientations(borrowed(orientations));
        CpuDeviceT& device = rig.device();
        std::thread::id const owner = std::this_thread::get_id();
        // Each flag is set by one thread and waited for by the other, a
        // minute at most.
        std::atomic<bool> holding{false};
        std::atomic<bool> thrown{false};
        auto const waitFor = [](std::atomic<bool> const& flag)
        {
            auto const until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
            while (!flag.load() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return flag.load();
        };
        std::size_t holderSteps = 0;
        bool sawHold = false;
        bool sawThrow = false;
        std::atomic<int> steps{0};
        std::atomic<int> late{0};
        device.setSearchFault(
            [&](StepT at)
            {
                steps.fetch_add(1);
                if (device.searchFailed())
                    late.fetch_add(1);
                if (at != StepT::FirstChunk)
                    return;
                if ((std::this_thread::get_id() == owner) == ownerHolds)
                {
                    if (++holderSteps == orientations.size() + 1)
                    {
                        holding.store(true);
                        sawThrow = waitFor(thrown);
                    }
                }
                else if (!thrown.load())
                {
                    sawHold = waitFor(holding);
                    thrown.store(true);
                    throw InjectedFaultT{};
                }
            });
        std::string const name = ownerHolds ? "the owner holds" : "the helper holds";
        EXPECT_THROW(device.findLocation(*box, island), InjectedFaultT) << name;
        EXPECT_TRUE(sawHold && sawThrow) << name;
        EXPECT_LE(late.load(), 1) << name << ": " << late.load() << " of " << steps.load()
                                  << " steps after the error";
    }
}

// The operation's cancel flag, set while a search runs, ends it within its
// next chunk of rows with OpCancelledExceptionT, at every worker count and
// in each shared pass; the device searches on once the flag is down again.
TEST(CpuLocationSearch, CancellingEndsARunningSearch)
{
    using StepT = PlainSearchT::StepT;
    for (std::size_t threads : {std::size_t(1), std::size_t(3), std::size_t(16)})
    {
        for (StepT step : {StepT::FirstChunk, StepT::FinishChunk, StepT::Seed})
        {
            SearchRigT rig(VariantT::Plain, 2000, threads);
            std::atomic<int> calls{0};
            TestOwnerT& owner = rig.owner();
            rig.device().setSearchFault(
                [&calls, &owner, step](StepT at)
                {
                    if (at == step && calls.fetch_add(1) == 2)
                        owner.m_Cancelled.store(true);
                });
            std::string const name =
                "threads " + std::to_string(threads) + " step " + std::to_string(int(step));
            int const failed = placeInTurn(rig, 25, name);
            ASSERT_GE(calls.load(), 3) << name << ": the step came too seldom";
            EXPECT_EQ(failed, 1) << name;
            if (::testing::Test::HasFailure())
                return;
        }
    }
}

// A cancel reaches one walk along a row that tests more island rows than
// the search's chunks of rows between their looks at the flag: an island of
// 70,000 rows (islands grown by what rounding does far from the UV origin
// were as tall, and one walk took seconds). Once the flag is down, the walk
// finds the origin of the empty box.
TEST(CpuLocationSearch, CancellingReachesOneLongRowWalk)
{
    SearchRigT rig(VariantT::Plain);
    auto box = rig.box({}, 1.0, 1.0);
    float const h = rig.runner().getRowHeight();
    IslandHandleT const island = rig.host().island({rect(0, 0, 0.01f, 70000.0f * h)});
    OrientationT const& shape = island->getShape(ShapeBaseKeyT{0.0, 1.0, 1.0, h});
    ASSERT_GT(shape.getScanlines().rowCount(), kRowTestsPerCancelCheck);
    std::int32_t zero = 0;
    LocationSearchResultT best;
    rig.owner().m_Cancelled.store(true);
    EXPECT_THROW(rig.device().searchRow(*box, shape, 0, zero, best), OpCancelledExceptionT);
    rig.owner().m_Cancelled.store(false);
    rig.device().searchRow(*box, shape, 0, zero, best);
    EXPECT_EQ(best.m_pOrientation, &shape);
    EXPECT_EQ(best.m_X, 0);
}

// The band update of a placed island comes with the device's next call. A
// box record that goes before it (the runner drops its records when the
// target changes, then prepares its islands) leaves nothing to read of it:
// the next box is prepared and searched as if the first never was.
TEST(CpuLocationSearch, RecordGoneBeforeItsPlacedIslandIsStagedIsNotRead)
{
    for (std::size_t threads : {std::size_t(1), std::size_t(3)})
    {
        SearchRigT rig(VariantT::Plain, 2000, threads);
        std::mt19937 random(53);
        std::vector<IslandHandleT> const islands = randomIslands(rig.host(), random, 3, 0.004f, 0.03f, 0.2f);
        PackConditionsT const conditions = trialConditions(rig.runner().getRowHeight(), 0.0003);
        std::vector<ScanlineRowT> const rows = randomBoxRows(random, 30, 4);
        auto first = rig.box(rows, 0.05, 0.05, BoxT(0, 0, 0.12, 0.12));
        LocationSearchResultT const found = expectWholeIslandAgrees(rig, *first, islands[0], conditions);
        ASSERT_NE(found.m_pOrientation, nullptr);
        auto const placed = placeFound(rig, *first, islands[0], conditions, found);
        first.reset();
        // As the runner's island preparation after a target change.
        rig.device().islandsPrepared();
        auto second = rig.box(rows, 0.05, 0.05, BoxT(0, 0, 0.12, 0.12));
        for (IslandHandleT const& handle : islands)
            expectWholeIslandAgrees(rig, *second, handle, conditions);
        if (::testing::Test::HasFailure())
            FAIL() << "threads " << threads;
    }
}

// A fit a few units past the extents' right costs less than the first fit
// inside, many rows higher: below that row it wins, in every orientation of
// a square, with one worker and with several.
TEST(CpuLocationSearch, FitJustPastTheExtentsBeatsAHigherFitInside)
{
    for (std::size_t threads : {std::size_t(1), std::size_t(3)})
    {
        SearchRigT rig(VariantT::Plain, 500, threads);
        PackConditionsT const conditions = trialConditions(rig.runner().getRowHeight(), 0.0003);
        IslandHandleT const square = rig.host().island({rect(0, 0, 0.02f, 0.02f)});
        double const extentW = 0.5;
        float const width = square->getPackShapes(conditions)[0].getScanlines().width();
        for (std::int32_t past : {1, 3})
        {
            // Rows 0..199 taken up to where the square sticks out by past
            // units; the rows above are free, and a fit there costs 4 or more.
            auto const taken = static_cast<std::uint32_t>(
                std::floor((extentW - static_cast<double>(width)) / ScanlineArrayT::kUvPerUnit) + past);
            std::vector<ScanlineRowT> rows(200, row({0, taken}));
            auto box = rig.box(std::move(rows), extentW, 1.0);
            LocationSearchResultT const found = expectWholeIslandAgrees(rig, *box, square, conditions);
            EXPECT_EQ(found.m_Y, 0) << "threads " << threads << " past " << past;
            EXPECT_GT(found.m_Overflow, 0.0);
            EXPECT_LT(found.m_Cost, 4.0);
        }
    }
}

// A block right of an obstacle: a cliff, and above it a slope that leans
// back from the cliff. The block fits right of the cliff in every row where
// it reaches the cliff, and each higher row costs a little more (its bottom,
// and its left gaps over the slope, grow). The search may not test each of
// those rows' island rows (the work then grows with the square of the
// rows): the same scene in a box of twice the side, with twice the rows,
// costs about twice the row tests. The positions are the literal search's.
TEST(CpuLocationSearch, RowsBesideASlopeCostInProportionToTheBoxSide)
{
    std::int64_t testsAtSide1 = 0;
    for (std::int32_t side : {1, 2, 4})
    {
        SCOPED_TRACE("box side " + std::to_string(side));
        SearchRigT rig(VariantT::Plain);
        float const rowHeight = rig.runner().getRowHeight();
        std::int32_t const rows = 100 * side; // the block's, the cliff's and the slope's
        auto const units = [](double uv) { return static_cast<std::uint32_t>(uv / double(kE20)); };
        std::uint32_t const cliff = units(0.3 * side);
        std::uint32_t const back = units(0.1 * side); // the slope's top, left of the cliff
        std::vector<ScanlineRowT> boxRows(std::size_t(rows / 2), row({0, cliff}));
        for (std::int32_t t = 1; t <= rows / 2; ++t)
            boxRows.push_back(
                row({0, cliff - static_cast<std::uint32_t>(std::uint64_t(back) * std::uint64_t(t) /
                                                           std::uint64_t(rows / 2))}));
        // The extents hold the obstacle, but for half a row: every fit of
        // the block overflows, less right of the cliff than where the block
        // is so high that the slope alone holds it back.
        auto box = rig.box(std::move(boxRows), 0.3 * side, (double(rows) - 0.5) * double(rowHeight),
                           BoxT(0, 0, float(side), float(side)));
        IslandHandleT const block =
            rig.host().island({rect(0, 0, 0.1f * float(side), (float(rows) - 0.5f) * rowHeight)});
        OrientationT const& shape = block->getShape(ShapeBaseKeyT{0.0, 1.0, 1.0, rowHeight});
        ASSERT_EQ(shape.getScanlines().rowCount(), rows);
        ReferenceSearchT const ref(rig, *box, shape);
        std::atomic<std::int64_t> tests{0};
        rig.device().countRowTests(&tests);
        LocationSearchResultT const chunked = rig.device().searchOrientation(*box, shape, true);
        LocationSearchResultT const sequential = rig.device().searchOrientation(*box, shape, false);
        rig.device().countRowTests(nullptr);
        expectSameResult(chunked, ref.chunked());
        expectSameResult(sequential, ref.sequential());
        EXPECT_EQ(chunked.m_Y, 0);
        EXPECT_EQ(chunked.m_X, std::int32_t(cliff));
        if (side == 1)
            testsAtSide1 = tests.load();
        else
            EXPECT_LE(tests.load(), 3 * side * testsAtSide1 / 2) << testsAtSide1 << " row tests at side 1";
    }
}

// With fail-on-no-space, where no position lies inside the box every fit
// costs DBL_MAX: the lowest orientation's lowest row's leftmost fit wins, with
// one worker and with several; a box with room left still gets its best,
// also above extents lower than the box where every row below is full.
TEST(CpuLocationSearch, NothingInsideTheBoxGivesTheFirstFitOutside)
{
    std::uint32_t const box = 1u << 20; // the box's width, 1 UV
    for (std::size_t threads : {std::size_t(1), std::size_t(3)})
    {
        SearchRigT rig(VariantT::FailOnNoSpace, 500, threads);
        PackConditionsT const conditions = trialConditions(rig.runner().getRowHeight(), 0.0003);
        IslandHandleT const small = rig.host().island({rect(0, 0, 0.03f, 0.01f)});
        IslandHandleT const large = rig.host().island({rect(0, 0, 1.2f, 0.3f)});
        struct CaseT
        {
            char const* m_Name;
            std::vector<ScanlineRowT> m_Rows;
            IslandHandleT const* m_pIsland;
            bool m_Inside;
            double m_ExtentH = 1.0;
        };
        std::vector<CaseT> cases;
        // Every row taken across the box, the lower ones less far past it.
        std::vector<ScanlineRowT> full;
        for (std::uint32_t r = 0; r < 500; ++r)
            full.push_back(row({0, box + 4000 - 8 * r}));
        cases.push_back({"full box", full, &small, false});
        cases.push_back({"island wider than the box", {row({0, 1000})}, &large, false});
        // Rows near the top free across half the box.
        for (std::size_t r = 470; r < 490; ++r)
            full[r] = row({0, box / 2});
        cases.push_back({"room near the top", full, &small, true});
        // Extents half the box's height, and every row full up to the first
        // base row where a square's top lies above them: it goes there.
        IslandHandleT const square = rig.host().island({rect(0, 0, 0.02f, 0.02f)});
        float const side = square->getPackShapes(conditions)[0].getScanlines().height();
        std::size_t above = 0;
        while (static_cast<double>(side + static_cast<float>(above) * rig.runner().getRowHeight()) <= 0.5)
            ++above;
        std::vector<ScanlineRowT> lower(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(above));
        cases.push_back({"above extents half the box", lower, &square, true, 0.5});
        for (CaseT const& c : cases)
        {
            auto record = rig.box(c.m_Rows, 1.0, c.m_ExtentH);
            LocationSearchResultT const found =
                expectWholeIslandAgrees(rig, *record, *c.m_pIsland, conditions);
            EXPECT_EQ(found.m_Cost == DBL_MAX, !c.m_Inside) << c.m_Name << ", threads " << threads;
            EXPECT_EQ(found.m_Overflow > 0.0, !c.m_Inside || c.m_ExtentH < 1.0) << c.m_Name;
            EXPECT_NE(found.m_pOrientation, nullptr) << c.m_Name;
        }
    }
}

// ---- whole packs ----------------------------------------------------------------------

namespace
{

// Where an island of a pack went: placed or not, which orientation, where.
struct PlacedT
{
    bool m_Placed = false;
    std::ptrdiff_t m_Orientation = -1;
    double m_X = 0.0;
    double m_Y = 0.0;
    bool operator==(PlacedT const&) const = default;
};

struct PackCaseT
{
    char const* m_Name;
    int m_Precision;
    int m_PixelMargin; // with pixel-perfect alignment; 0: a plain margin
    bool m_Groups;
};

// A stage of the islands (each set a group, with groups together) packed by
// a stage runner on the CPU device at the thread count; the device shares
// every search with its helpers, and each search checks the device's
// indexes against the rasters (the last placement's too, after the loop).
std::vector<PlacedT> packOnTheCpu(std::vector<IslandSetHandleT> const& sets, PackCaseT const& c,
                                  std::size_t threads)
{
    RunnerRigT rig({}, threads);
    auto params = std::make_shared<StageParamsT>();
    params->setRotationStep(90);
    params->setGroupsTogether(c.m_Groups);
    if (c.m_PixelMargin > 0)
    {
        params->setPixelMargin(c.m_PixelMargin);
        params->setPixelMarginTexSize(1024);
        params->setPixelPerfectAlign(true);
    }
    PackParamsT packParams;
    packParams.setPrecision(c.m_Precision);
    packParams.setMargin(c.m_PixelMargin > 0 ? 0.0f : 0.003f);
    PackTaskT& task = rig.task({stageOf(sets, {BoxT(0, 0, 1, 1)}, params)}, false, packParams);
    StageT const& stage = RunnerRigT::stage(task);
    auto runner = rig.runner(stage);
    auto& device = static_cast<CpuDeviceT&>(runner->getDevice());
    device.setAlwaysShare(true);
    device.setValidateEachSearch(true);
    auto item = RunnerRigT::item(stage);
    runner->runSubtask(*item);
    EXPECT_EQ(item->getResult().getRetCode(), SUCCESS) << c.m_Name << " threads " << threads;
    EXPECT_EQ(device.validateIndexes(runner->getBucket(stage.getTarget()->begin())), "")
        << c.m_Name << " threads " << threads;
    std::vector<PlacedT> placed;
    for (BucketIslandT const& entry : runner->getIslandEntries())
    {
        PlacedT where;
        where.m_Placed = entry.isPlaced();
        if (where.m_Placed)
        {
            OrientationContainerT const& orientations = *entry.orientations();
            for (std::size_t i = 0; i < orientations.size(); ++i)
            {
                if (&orientations[i] == entry.m_pPlacedOrientation)
                    where.m_Orientation = static_cast<std::ptrdiff_t>(i);
            }
            where.m_X = entry.m_Placement.m_Offset.m_X;
            where.m_Y = entry.m_Placement.m_Offset.m_Y;
        }
        placed.push_back(where);
    }
    return placed;
}

} // namespace

// A stage packs to the same layout at 1, 2 and 8 threads, with helpers
// taking part in every search: no result depends on which thread finished
// first. Every search also finds the device's indexes (span index, band
// levels, gap trees; with groups the group rasters' indexes) in step with
// the rasters, after every placement.
TEST(CpuDevicePack, TheSameLayoutAtEveryThreadCount)
{
    PackCaseT const cases[] = {
        {"plain p500", 500, 0, false},
        {"plain p2000", 2000, 0, false},
        {"pixel-perfect p1000", 1000, 2, false},
        {"groups p500", 500, 0, true},
    };
    for (PackCaseT const& c : cases)
    {
        generated_islands::GeneratedIslandsT generated(c.m_Precision >= 2000 ? 40 : 90, 0.3);
        IslandSetHandleT const all = generated.islands();
        std::vector<IslandSetHandleT> sets;
        if (!c.m_Groups)
        {
            sets.push_back(all);
        }
        else
        {
            // Groups of 6 islands each.
            for (std::size_t i = 0; i < all->size(); ++i)
            {
                if (i % 6 == 0)
                    sets.push_back(IslandSetT::create());
                sets.back()->append((*all)[i]);
            }
        }
        std::vector<PlacedT> const one = packOnTheCpu(sets, c, 1);
        EXPECT_GT(std::count_if(one.begin(), one.end(), [](PlacedT const& p) { return p.m_Placed; }), 0)
            << c.m_Name;
        for (std::size_t threads : {std::size_t(2), std::size_t(8)})
        {
            std::vector<PlacedT> const more = packOnTheCpu(sets, c, threads);
            ASSERT_EQ(more.size(), one.size()) << c.m_Name;
            for (std::size_t i = 0; i < one.size(); ++i)
                EXPECT_TRUE(more[i] == one[i]) << c.m_Name << " threads " << threads << " island " << i;
        }
        if (::testing::Test::HasFailure())
            FAIL() << c.m_Name;
    }
}

// ---- the device -----------------------------------------------------------------------

// The device list creates the CPU device for a runner by its id; the device
// keeps no island data and reads the operation's thread count.
TEST(CpuDevice, CreatedByIdForARunner)
{
    SearchRigT rig(VariantT::Plain);
    DeviceListT list;
    enumerateDevices(list, false);
    std::unique_ptr<DeviceT> device = createDeviceById(list, "cpu", rig.runner());
    auto* cpu = dynamic_cast<CpuDeviceT*>(device.get());
    ASSERT_NE(cpu, nullptr);
    EXPECT_EQ(cpu->runner(), &rig.runner());
    EXPECT_EQ(cpu->packManager(), &rig.runner().getManager());
    EXPECT_EQ(cpu->getWorkerCount(), 1u);
    EXPECT_EQ(cpu->createIslandData(), nullptr);
    for (std::uint32_t hook : {DEVICE_HOOK_BEGIN_ISLANDS, DEVICE_HOOK_RELEASE, DEVICE_HOOK_SCANLINES_RESET,
                               DEVICE_HOOK_TARGET_SCANLINES_UPDATED, DEVICE_HOOK_BOX_FINISHED})
        EXPECT_FALSE(cpu->overrides(static_cast<DeviceHookT>(hook)));
}

// An island without orientations gets the defaults: nothing found, nothing
// evaluated, the stage's row height.
TEST(CpuDevice, IslandWithoutOrientationsFindsNothing)
{
    SearchRigT rig(VariantT::Plain);
    auto box = rig.box({}, 1.0, 1.0);
    BucketIslandT island(rig.runner(), rig.host().island({rect(0, 0, 0.1f, 0.1f)}));
    OrientationContainerT const none;
    island.setOrientations(borrowed(none));
    LocationSearchResultT const result = rig.device().findLocation(*box, island);
    EXPECT_EQ(result.m_pOrientation, nullptr);
    EXPECT_EQ(result.m_Cost, std::numeric_limits<double>::infinity());
    EXPECT_EQ(result.m_Overflow, std::numeric_limits<double>::infinity());
    EXPECT_EQ(result.m_RowHeight, rig.runner().getRowHeight());
}
