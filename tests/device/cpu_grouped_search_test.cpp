// The grouped location search against a slow, literal reference (walks from
// x = 0 with the run-by-run row test, every touching position of the edge
// rows, no shortcut), its pieces on small fixtures, the CPU device's
// indexes of the group rasters, and grouped packing on the CPU device as a
// user sees it: groups without overlap, each group in one piece, tighter
// with a higher compactness.

#include "foundation/tbb_allocation_faults.hpp"
#include "placement/layout_check.hpp"
#include "placement/placement_fixtures.hpp"

#include "device/cpu_device.hpp"
#include "device/grouped_layout_fixtures.hpp"
#include "device/grouped_location_search.hpp"
#include "device/location_cost.hpp"
#include "device/location_search_reference.hpp"
#include "device/random_scenes.hpp"
#include "foundation/errors.hpp"
#include "island/orientation.hpp"
#include "pack/stage_params.hpp"

#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <atomic>
#include <cfloat>
#include <chrono>
#include <climits>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <new>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace placement_fixtures;
using namespace location_search_reference;
using namespace random_scenes;
using namespace grouped_layout_fixtures;

namespace
{

enum class VariantT
{
    Plain,
    FailOnNoSpace,
    PixelPerfect,
};

// A grouped stage of one island; each test makes runners of it on the CPU
// device (a runner's group rasters are only emptied by its own group loop,
// so a fresh runner starts a fresh group).
class GroupRigT
{
public:
    explicit GroupRigT(VariantT variant = VariantT::Plain, float compactness = 0.5f, std::size_t threads = 1)
        : m_Rig({}, threads)
    {
        auto params = std::make_shared<StageParamsT>();
        params->setGroupsTogether(true);
        params->setGroupingCompactness(compactness);
        if (variant == VariantT::PixelPerfect)
        {
            // 3 rows per texture pixel at the default precision of 500.
            params->setPixelMargin(2);
            params->setPixelMarginTexSize(200);
            params->setPixelPerfectAlign(true);
        }
        PackTaskT& task = m_Rig.task({stageOf({IslandSetT::create({m_Host.island({rect(0, 0, 0.1f, 0.1f)})})},
                                              {BoxT(0, 0, 1, 1)}, params)},
                                     variant == VariantT::FailOnNoSpace);
        m_pStage = &RunnerRigT::stage(task);
    }

    std::unique_ptr<StageRunnerT> runner() { return m_Rig.runner(*m_pStage); }
    island_fixtures::HostIslandsT& host() { return m_Host; }
    TestOwnerT& owner() { return m_Rig.owner(); }

private:
    island_fixtures::HostIslandsT m_Host;
    RunnerRigT m_Rig;
    StageT const* m_pStage = nullptr;
};

CpuDeviceT& cpuOf(StageRunnerT& runner)
{
    return static_cast<CpuDeviceT&>(runner.getDevice());
}

// A box record of the runner holding the rows and the swapped group rows,
// prepared for the runner's device.
std::unique_ptr<BucketScanlinesT> boxOf(StageRunnerT& runner, std::vector<ScanlineRowT> rows,
                                        std::vector<ScanlineRowT> groupShapes,
                                        BoxT const& uv = BoxT(0, 0, 1, 1))
{
    auto record = std::make_unique<BucketScanlinesT>(runner, uv);
    record->m_Scanlines =
        ScanlineArrayT::fromRows(record->m_FrameBox.m_Min, runner.getRowHeight(), std::move(rows));
    record->m_GroupShapeScanlines =
        ScanlineArrayT::fromRows(PointT(0.0, 0.0), runner.getRowHeight(), std::move(groupShapes));
    runner.getDevice().boxPrepared(*record);
    return record;
}

// Adds the orientation at (x, y) to the runner's group, as the group loop
// places a member.
void joinGroup(StageRunnerT& runner, BucketScanlinesT& box, BucketIslandT& entry,
               OrientationT const& orientation, std::int32_t x, std::int32_t y)
{
    LocationSearchResultT placed;
    placed.m_pOrientation = &orientation;
    placed.m_Cost = 0.0;
    placed.m_Overflow = 0.0;
    placed.m_RowHeight = runner.getRowHeight();
    placed.m_X = x;
    placed.m_Y = y;
    box.placeIsland(entry, placed);
    runner.getDevice().islandPlaced(box, entry, placed);
}

OrientationT const& shapeOf(IslandHandleT const& island, StageRunnerT const& runner)
{
    return island->getShape(ShapeBaseKeyT{0.0, 1.0, 1.0, runner.getRowHeight()});
}

ScanlineRowT const* rowOf(ScanlineArrayT const& scanlines, std::int32_t r)
{
    return r >= 0 && r < scanlines.rowCount() ? &scanlines.row(std::size_t(r)) : nullptr;
}

// ---- the literal reference ------------------------------------------------------------

class ReferenceGroupSearchT
{
public:
    ReferenceGroupSearchT(StageRunnerT const& runner, BucketScanlinesT const& box,
                          OrientationT const& orientation)
        : m_Box(box), m_Orientation(orientation), m_Shape(orientation.getScanlines()),
          m_Swapped(orientation.getSwappedScanlines()), m_Group(runner.getGroupScanlines()),
          m_GroupShapes(runner.getGroupShapeScanlines()), m_Frozen(runner.getFrozenScanlines()),
          m_BoxGroups(box.m_GroupShapeScanlines)
    {
        StageParamsT const& params = runner.getParams();
        m_InvN = 1.0f / float(params.getResolution());
        m_K1 = params.getGroupingDistanceWeight();
        m_K2 = params.getGroupingContactWeight();
        m_FailOnNoSpace = runner.getStage().failOnNoSpace();
        m_Snapping = params.getPixelPerfectAlignEnabled();
        m_Pixel = params.getInvTexSizeFixed();
        m_Precision = params.getPixelPrecisionFactor();
    }

    RowRangeT range() const
    {
        RowRangeT r;
        std::int32_t rows = m_Box.m_Scanlines.rowCount();
        if (m_Group.rowCount() > 0)
        {
            rows = m_Group.rowCount();
            std::int32_t const f = m_Group.firstNonEmptyRow();
            std::int32_t const k = m_Shape.rowCount();
            r.m_SearchBelowGroup = f >= k;
            r.m_First = f >= k ? f - k : 0;
            r.m_SearchAboveGroup = true;
        }
        r.m_Last = rows;
        if (m_Snapping)
        {
            std::int32_t const p = m_Precision;
            r.m_Step = p;
            if (p >= 2)
            {
                r.m_First = int(std::floor(float(r.m_First) / float(p))) * p;
                r.m_Last = int(std::ceil(float(rows) / float(p))) * p;
                if (r.m_Last < r.m_First)
                    r.m_SearchBelowGroup = r.m_SearchAboveGroup = false;
            }
        }
        return r;
    }

    static void fold(ScanTargetStatsT& a, ScanTargetStatsT const& b)
    {
        a.m_Jump = std::max(a.m_Jump, b.m_Jump);
        a.m_LeftGapUnits += b.m_LeftGapUnits;
        a.m_RightClearance = std::min(a.m_RightClearance, b.m_RightClearance);
        a.m_PassDistance = std::min(a.m_PassDistance, b.m_PassDistance);
        a.m_ContactGapSum += b.m_ContactGapSum;
        a.m_ExposedSides += b.m_ExposedSides;
        a.m_Touches = a.m_Touches || b.m_Touches;
    }

    // The column pass at the position.
    ScanTargetStatsT column(std::int32_t x, std::int32_t y) const
    {
        std::int32_t const xs = int(std::roundf(float(y) * m_InvN * 1048576.0f));
        std::int32_t const ys = int(std::roundf((float(x) * kE20) / m_InvN));
        ScanTargetStatsT s[2]{};
        for (std::int32_t r = 0; r < m_Swapped.rowCount(); ++r)
            refRowTest(m_Swapped.row(std::size_t(r)),
                       {{rowOf(m_BoxGroups, ys + r), {false, false, false, true}, &s[0]},
                        {rowOf(m_GroupShapes, ys + r), {false, false, false, true}, &s[1]}},
                       xs, true);
        fold(s[0], s[1]);
        return s[0];
    }

    void evaluate(std::int32_t x, std::int32_t y, ScanTargetStatsT const& st, std::int32_t& zero,
                  LocationSearchResultT& best) const
    {
        float const W = m_Shape.width();
        float const H = m_Shape.height();
        float const h = m_InvN;
        LocationSearchResultT c;
        c.m_pOrientation = &m_Orientation;
        c.m_X = x;
        c.m_Y = y;
        if (m_FailOnNoSpace &&
            (double(W + float(x) * kE20) > m_Box.m_Width || double(float(y) * h + H) > m_Box.m_Height))
        {
            c.m_Cost = DBL_MAX;
            c.m_Overflow = DBL_MAX;
        }
        else
        {
            double const d = std::max(double(float(y) * h + H) - m_Box.m_ExtentH,
                                      double(float(x) * kE20 + W) - m_Box.m_ExtentW);
            c.m_Overflow = d < 0.0 ? 0.0 : 1000000.0 * d;
            float const G = st.m_ContactGapSum * m_K2;
            float const L = float(st.m_ExposedSides) * m_InvN;
            c.m_Cost = double(10.0f * (H + (float(y) * h + (W + float(x) * kE20)))) +
                       (double(L) * double(L) * double(m_K1) + double(G)) + c.m_Overflow;
        }
        if (c.m_Overflow == 0.0)
            ++zero;
        if (c.m_Cost < best.m_Cost)
            best.take(c);
    }

    void rowWalk(std::int32_t y, std::int32_t& zero, LocationSearchResultT& best) const
    {
        std::int32_t const k = m_Shape.rowCount();
        std::int32_t const groupRows = m_Group.rowCount();
        for (std::int32_t x = 0;;)
        {
            ScanTargetStatsT s[3]{};
            bool fits = true;
            for (std::int32_t r = 0; r < k; ++r)
                fits = refRowTest(m_Shape.row(std::size_t(r)),
                                  {{rowOf(m_Box.m_Scanlines, y + r), {false, false, false, true}, &s[0]},
                                   {rowOf(m_Group, y + r), {false, true, true, false}, &s[1]},
                                   {rowOf(m_Frozen, y + r), {}, &s[2]}},
                                  x, true) &&
                       fits;
            ScanTargetStatsT st = s[0];
            fold(st, s[1]);
            fold(st, s[2]);
            if (fits)
            {
                bool contact = false;
                if (!st.m_Touches && k > 0)
                {
                    auto meets = [&](ScanlineRowT const& islandRow, std::int32_t groupRow)
                    {
                        ScanTargetStatsT t;
                        return !refRowTest(islandRow,
                                           {{rowOf(m_Group, groupRow), {false, false, true, false}, &t}}, x,
                                           false) ||
                               t.m_Touches;
                    };
                    if (y >= 1 && y <= groupRows)
                        contact = meets(m_Shape.row(0), y - 1);
                    if (!contact && y + k < groupRows)
                        contact = meets(m_Shape.row(std::size_t(k - 1)), y + k);
                }
                if (groupRows == 0 || st.m_Touches || contact)
                {
                    fold(st, column(x, y));
                    ScanTargetStatsT areas = st;
                    areas.m_ContactGapSum *= m_Box.m_Scanlines.rowHeight();
                    evaluate(x, y, areas, zero, best);
                }
            }
            std::int32_t d = st.m_Jump;
            if (d == 0)
                d = st.m_RightClearance != 0 && st.m_RightClearance != INT_MAX ? st.m_RightClearance
                                                                               : st.m_PassDistance;
            if (d == INT_MAX)
                return;
            x += d;
            if (m_Snapping)
                x = std::max(x, int(std::ceil(float(x - 5) / float(m_Pixel)) * float(m_Pixel)));
        }
    }

    void edgeWalk(std::int32_t y, std::int32_t& zero, LocationSearchResultT& best,
                  ScanlineRowT const& groupEdge, ScanlineRowT const& islandEdge) const
    {
        std::vector<std::int32_t> touching;
        ScanlineArrayT::touchingPositions(groupEdge, islandEdge, touching);
        std::size_t next = 0;
        std::int32_t const k = m_Shape.rowCount();
        for (std::int32_t x = 0;;)
        {
            ScanTargetStatsT s[2]{};
            bool fits = true;
            for (std::int32_t r = 0; r < k; ++r)
                fits = refRowTest(m_Shape.row(std::size_t(r)),
                                  {{rowOf(m_Box.m_Scanlines, y + r), {false, true, false, false}, &s[0]},
                                   {rowOf(m_Frozen, y + r), {false, true, false, false}, &s[1]}},
                                  x, false) &&
                       fits;
            ScanTargetStatsT st = s[0];
            fold(st, s[1]);
            if (fits)
            {
                ScanTargetStatsT e;
                bool const overlaps =
                    !refRowTest(islandEdge, {{&groupEdge, {false, false, true, false}, &e}}, x, false);
                if (overlaps || e.m_Touches)
                {
                    st.m_Jump = std::max(st.m_Jump, e.m_Jump);
                    ScanTargetStatsT col = column(x, y);
                    col.m_ExposedSides += 2 * k;
                    fold(st, col);
                    ScanTargetStatsT areas = st;
                    areas.m_ContactGapSum *= m_Shape.rowHeight();
                    evaluate(x, y, areas, zero, best);
                }
            }
            std::int64_t d = st.m_Jump;
            if (d == 0)
            {
                while (next < touching.size() && touching[next] <= x)
                    ++next;
                d = next < touching.size() ? touching[next] - x : INT_MAX;
                if (st.m_RightClearance != 0 && st.m_RightClearance != INT_MAX)
                    d = std::min<std::int64_t>(d, st.m_RightClearance);
                else if (st.m_PassDistance != INT_MAX)
                    d = std::min<std::int64_t>(d, st.m_PassDistance);
            }
            if (d == INT_MAX)
                return;
            x += std::int32_t(d);
        }
    }

    double bound(std::int32_t y) const
    {
        double const d = std::max(double(m_Shape.height() + float(y) * m_InvN) - m_Box.m_ExtentH,
                                  double(m_Shape.width() + 0.0f) - m_Box.m_ExtentW);
        return d < 0.0 ? 0.0 : 1000000.0 * d;
    }

    ScanlineRowT const& groupFirstRow() const { return m_Group.row(std::size_t(m_Group.firstNonEmptyRow())); }
    ScanlineRowT const& groupLastRow() const { return m_Group.row(std::size_t(m_Group.rowCount() - 1)); }
    ScanlineRowT const& islandFirstRow() const { return m_Shape.row(0); }
    ScanlineRowT const& islandLastRow() const { return m_Shape.row(std::size_t(m_Shape.rowCount() - 1)); }

    LocationSearchResultT empty() const
    {
        LocationSearchResultT best;
        best.m_RowHeight = m_InvN;
        return best;
    }

    // Edge row below, the rows upward, the edge row above. withBound: the
    // sequential walk's stops (the overflow bound ends the rows and may skip
    // the edge row above); without, every candidate row, as the chunks
    // search them (of equal costs the lower row wins).
    LocationSearchResultT search(bool withBound) const
    {
        RowRangeT const r = range();
        LocationSearchResultT best = empty();
        std::int32_t zero = 0;
        std::int32_t const first = r.m_First + (r.m_SearchBelowGroup ? r.m_Step : 0);
        std::int32_t const last = r.m_Last - (r.m_SearchAboveGroup ? r.m_Step : 0);
        if (r.m_SearchBelowGroup)
            edgeWalk(r.m_First, zero, best, groupFirstRow(), islandLastRow());
        for (std::int32_t y = first; y <= last; y += r.m_Step)
        {
            rowWalk(y, zero, best);
            if (withBound && bound(y + r.m_Step) > best.m_Overflow)
                break;
        }
        if (r.m_SearchAboveGroup && (!withBound || bound(last + r.m_Step) <= best.m_Overflow))
            edgeWalk(r.m_Last, zero, best, groupLastRow(), islandFirstRow());
        return best;
    }

private:
    BucketScanlinesT const& m_Box;
    OrientationT const& m_Orientation;
    ScanlineArrayT const& m_Shape;
    ScanlineArrayT const& m_Swapped;
    ScanlineArrayT const& m_Group;
    ScanlineArrayT const& m_GroupShapes;
    ScanlineArrayT const& m_Frozen;
    ScanlineArrayT const& m_BoxGroups;
    float m_InvN;
    float m_K1;
    float m_K2;
    bool m_FailOnNoSpace;
    bool m_Snapping;
    std::int32_t m_Pixel;
    std::int32_t m_Precision;
};

} // namespace

// ---- the search against the reference -------------------------------------------------

// On random boxes (occupied rows and committed swapped groups) and random
// groups of up to three members, the CPU device finds exactly what the
// literal grouped search finds with the overflow bound, whether it walks
// the rows one after the other or in chunks, with fail-on-no-space and with
// pixel-perfect alignment. The trials include searches where a row above
// the bound's stop holds a cheaper position. The edge walk finds the same positions and counts the same
// zero overflow costs whether it reads the arrays directly (as the GPU
// devices call it) or the span indexes.
TEST(GroupedSearch, AgreesWithTheLiteralSearchOnRandomGroups)
{
    int boundStopsBeforeCheapest = 0;
    for (VariantT variant : {VariantT::Plain, VariantT::FailOnNoSpace, VariantT::PixelPerfect})
    {
        GroupRigT rig(variant);
        std::mt19937 random(23 + int(variant));
        std::vector<IslandHandleT> const islands = randomIslands(rig.host(), random, 9, 0.005f, 0.04f, 0.3f);
        std::uniform_int_distribution<int> boxRows(0, 60);
        std::uniform_int_distribution<int> spans(0, 6);
        std::uniform_int_distribution<int> members(0, 3);
        std::uniform_int_distribution<std::int32_t> memberX(0, 60000);
        std::uniform_int_distribution<std::int32_t> memberY(0, 25);
        std::uniform_real_distribution<double> extent(0.01, 0.15);
        for (int trial = 0; trial < 40; ++trial)
        {
            std::unique_ptr<StageRunnerT> runner = rig.runner();
            PackConditionsT const conditions = trialConditions(runner->getRowHeight(), 0.002);
            std::vector<ScanlineRowT> rows;
            std::vector<ScanlineRowT> groupShapes;
            for (int r = boxRows(random); r > 0; --r)
                rows.push_back(randomRow(random, spans(random), 12000));
            for (int r = boxRows(random); r > 0; --r)
                groupShapes.push_back(randomRow(random, spans(random), 12000));
            auto box = boxOf(*runner, std::move(rows), std::move(groupShapes), BoxT(0, 0, 0.15, 0.15));
            // Members join one by one, with a search between them, so the
            // device's group indexes are also followed island by island.
            std::deque<BucketIslandT> entries;
            for (int m = members(random); m > 0; --m)
            {
                IslandHandleT const& member = islands[random() % islands.size()];
                std::vector<OrientationT const*> const shapes =
                    member->getPackShapes(conditions).m_Orientations;
                entries.emplace_back(*runner, member);
                joinGroup(*runner, *box, entries.back(), *shapes[random() % shapes.size()], memberX(random),
                          memberY(random));
                cpuOf(*runner).searchOrientation(*box, *shapes.front(), false);
            }
            box->setExtents({extent(random), extent(random)});

            IslandHandleT const& island = islands[std::size_t(trial) % islands.size()];
            for (OrientationT const* orientation : island->getPackShapes(conditions))
            {
                ReferenceGroupSearchT const ref(*runner, *box, *orientation);
                LocationSearchResultT const expected = ref.search(true);
                expectSameResult(cpuOf(*runner).searchOrientation(*box, *orientation, false), expected);
                expectSameResult(cpuOf(*runner).searchOrientation(*box, *orientation, true), expected);
                if (ref.search(false).m_Cost < expected.m_Cost)
                    ++boundStopsBeforeCheapest;

                RowRangeT const range = box->searchRowRange(*orientation);
                if (range.m_SearchAboveGroup)
                {
                    ScanlineSpanIndexT const boxIndex = indexOf(box->m_Scanlines);
                    ScanlineSpanIndexT const boxGroups = indexOf(box->m_GroupShapeScanlines);
                    ScanlineSpanIndexT const group = indexOf(runner->getGroupScanlines());
                    ScanlineSpanIndexT const groupShapeIndex = indexOf(runner->getGroupShapeScanlines());
                    ScanlineSpanIndexT const frozen = indexOf(runner->getFrozenScanlines());
                    GroupSpanIndexesT const indexes{&boxIndex, &boxGroups, &group, &groupShapeIndex, &frozen};
                    GroupSearchContextT direct{runner.get(), &runner->getOrientationBlock(), box.get(),
                                               nullptr};
                    GroupSearchContextT indexed = direct;
                    indexed.m_pIndexes = &indexes;
                    struct EdgeT
                    {
                        std::int32_t m_Row;
                        ScanlineRowT const& m_GroupRow;
                        ScanlineRowT const& m_IslandRow;
                    } const edges[] = {{range.m_First, ref.groupFirstRow(), ref.islandLastRow()},
                                       {range.m_Last, ref.groupLastRow(), ref.islandFirstRow()}};
                    for (EdgeT const& edge : edges)
                    {
                        LocationSearchResultT expected = ref.empty();
                        std::int32_t expectedZero = 0;
                        ref.edgeWalk(edge.m_Row, expectedZero, expected, edge.m_GroupRow, edge.m_IslandRow);
                        for (GroupSearchContextT const* context : {&direct, &indexed})
                        {
                            LocationSearchResultT found = ref.empty();
                            std::int32_t zero = 0;
                            findLocationAtGroupEdge(*context, *orientation, edge.m_Row, &zero, found,
                                                    &edge.m_GroupRow, &edge.m_IslandRow);
                            expectSameResult(found, expected);
                            EXPECT_EQ(zero, expectedZero);
                        }
                    }
                }
            }
            if (::testing::Test::HasFailure())
                FAIL() << "variant " << int(variant) << " trial " << trial;
        }
    }
    EXPECT_GT(boundStopsBeforeCheapest, 0);
}

// Tall islands (tens of rows) where most positions a row walk meets do not
// fit, blocked by one island row or another in row after row: by static
// islands in the box, by a frozen partial group, in a narrow tile the group
// nearly fills. The walks rule such positions out by the rows that blocked
// the rows below; the CPU device still finds exactly what the literal
// search finds, in one piece and in chunks.
TEST(GroupedSearch, TallIslandsAmongObstaclesAgreeWithTheLiteralSearch)
{
    struct SceneT
    {
        char const* m_Name;
        int m_Statics; // islands in the box's rows
        bool m_Frozen; // a partial group frozen in the box
        double m_Side; // of the box, UV
        int m_Trials;
    };
    SceneT const scenes[] = {
        {"static islands", 5, false, 0.3, 12},
        {"frozen group", 0, true, 0.3, 12},
        {"static islands and a frozen group", 3, true, 0.3, 12},
        {"narrow tile", 2, false, 0.12, 12},
    };
    GroupRigT rig;
    std::mt19937 random(31);
    // Strips three times as tall as wide: up to 45 rows.
    std::vector<IslandHandleT> const islands = randomIslands(rig.host(), random, 9, 0.01f, 0.03f, 3.0f);
    for (SceneT const& scene : scenes)
    {
        std::int32_t const side = ScanlineArrayT::toUnits(scene.m_Side);
        std::uniform_int_distribution<std::int32_t> unitX(0, side / 2);
        std::uniform_int_distribution<std::int32_t> rowY(0, int(scene.m_Side * 500.0) / 2);
        for (int trial = 0; trial < scene.m_Trials; ++trial)
        {
            std::unique_ptr<StageRunnerT> runner = rig.runner();
            PackConditionsT const conditions = trialConditions(runner->getRowHeight(), 0.002);
            float const h = runner->getRowHeight();
            auto pick = [&]() -> OrientationT const&
            {
                std::vector<OrientationT const*> const shapes =
                    islands[random() % islands.size()]->getPackShapes(conditions).m_Orientations;
                return *shapes[random() % shapes.size()];
            };
            ScanlineArrayT boxRows(PointT(0.0, 0.0), h);
            for (int i = 0; i < scene.m_Statics; ++i)
                boxRows.add(pick().getScanlines(), {h, unitX(random), rowY(random)});
            std::vector<ScanlineRowT> rows;
            for (std::int32_t r = 0; r < boxRows.rowCount(); ++r)
                rows.push_back(boxRows.row(std::size_t(r)));
            auto box = boxOf(*runner, std::move(rows), {}, BoxT(0, 0, scene.m_Side, scene.m_Side));
            if (scene.m_Frozen)
            {
                auto& frozen = const_cast<ScanlineArrayT&>(runner->getFrozenScanlines());
                for (int i = 0; i < 2; ++i)
                    frozen.add(pick().getScanlines(), {h, unitX(random), rowY(random)});
                runner->getDevice().targetScanlinesUpdated();
            }
            std::deque<BucketIslandT> entries;
            for (int m = 0; m < 2; ++m)
            {
                OrientationT const& member = pick();
                entries.emplace_back(*runner, islands.front());
                joinGroup(*runner, *box, entries.back(), member, unitX(random), rowY(random));
            }
            box->setExtents({scene.m_Side, scene.m_Side});

            IslandHandleT const& island = islands[std::size_t(trial) % islands.size()];
            for (OrientationT const* orientation : island->getPackShapes(conditions))
            {
                LocationSearchResultT const expected =
                    ReferenceGroupSearchT(*runner, *box, *orientation).search(true);
                expectSameResult(cpuOf(*runner).searchOrientation(*box, *orientation, false), expected);
                expectSameResult(cpuOf(*runner).searchOrientation(*box, *orientation, true), expected);
            }
            if (::testing::Test::HasFailure())
                FAIL() << scene.m_Name << ", trial " << trial;
        }
    }
}

// ---- candidate rows and walks on small fixtures ------------------------------------------

namespace
{

// A rectangle whose raster has exactly `rows` rows of the runner's height.
IslandHandleT rowsTall(island_fixtures::HostIslandsT& host, StageRunnerT const& runner, float width, int rows)
{
    float const h = runner.getRowHeight();
    return host.island({rect(0, 0, width, (float(rows) - 0.5f) * h)});
}

// An empty unit box holding one group: a member 0.04 wide and 20 rows tall
// at x = 0.1 UV, from row 0.
struct BoxWithOneGroupT
{
    static constexpr std::int32_t kGroupX = 104858; // 0.1 UV

    explicit BoxWithOneGroupT(GroupRigT& rig)
        : m_Runner(rig.runner()), m_Box(boxOf(*m_Runner, {}, {})),
          m_Entry(*m_Runner, rig.host().island({rect(0, 0, 0.1f, 0.1f)})),
          m_Member(rowsTall(rig.host(), *m_Runner, 0.04f, 20))
    {
        m_Box->setExtents({1.0, 1.0});
        joinGroup(*m_Runner, *m_Box, m_Entry, shapeOf(m_Member, *m_Runner), kGroupX, 0);
    }

    std::unique_ptr<StageRunnerT> m_Runner;
    std::unique_ptr<BucketScanlinesT> m_Box;
    BucketIslandT m_Entry;
    IslandHandleT m_Member;
};

} // namespace

// Around a group: the edge row below (when the island fits under the
// group's first non-empty row), the rows that meet the group's rows, the
// edge row above; pixel rows with pixel-perfect alignment; the whole box for
// a group's first island.
TEST(GroupedSearch, CandidateRowsLieAroundTheGroup)
{
    struct CaseT
    {
        VariantT m_Variant;
        int m_GroupFirst; // the group's first non-empty row (-1: no group yet)
        int m_GroupRows;
        int m_IslandRows;
        RowRangeT m_Expected;
    } const cases[] = {
        // First non-empty row 10, island of 4 rows: edge row 6, rows 7..R-1,
        // edge row R.
        {VariantT::Plain, 10, 14, 4, {6, 14, 1, true, true}},
        // An island taller than the room below the group starts at row 0.
        {VariantT::Plain, 10, 14, 12, {0, 14, 1, false, true}},
        // 3 rows per pixel: first floor(3 / 3) x 3, last ceil(10 / 3) x 3.
        {VariantT::PixelPerfect, 7, 10, 4, {3, 12, 3, true, true}},
        // No group yet: the box's rows (20 occupied), without edge rows.
        {VariantT::Plain, -1, 0, 4, {0, 20, 1, false, false}},
    };
    for (CaseT const& c : cases)
    {
        GroupRigT rig(c.m_Variant);
        std::unique_ptr<StageRunnerT> runner = rig.runner();
        auto box = boxOf(*runner, std::vector<ScanlineRowT>(20, row({0, 100})), {});
        BucketIslandT entry(*runner, rig.host().island({rect(0, 0, 0.1f, 0.1f)}));
        if (c.m_GroupFirst >= 0)
        {
            IslandHandleT const member = rowsTall(rig.host(), *runner, 0.05f, c.m_GroupRows - c.m_GroupFirst);
            joinGroup(*runner, *box, entry, shapeOf(member, *runner), 0, c.m_GroupFirst);
            ASSERT_EQ(runner->getGroupScanlines().rowCount(), c.m_GroupRows);
        }
        IslandHandleT const island = rowsTall(rig.host(), *runner, 0.05f, c.m_IslandRows);
        OrientationT const& shape = shapeOf(island, *runner);
        ASSERT_EQ(shape.getScanlines().rowCount(), c.m_IslandRows);
        RowRangeT const range = box->searchRowRange(shape);
        EXPECT_EQ(range.m_First, c.m_Expected.m_First) << c.m_GroupFirst << "/" << c.m_IslandRows;
        EXPECT_EQ(range.m_Last, c.m_Expected.m_Last) << c.m_GroupFirst << "/" << c.m_IslandRows;
        EXPECT_EQ(range.m_Step, c.m_Expected.m_Step);
        EXPECT_EQ(range.m_SearchBelowGroup, c.m_Expected.m_SearchBelowGroup);
        EXPECT_EQ(range.m_SearchAboveGroup, c.m_Expected.m_SearchAboveGroup);
    }
}

// In a row beside a group in an empty box, only the positions touching the
// group are evaluated: just left of it and just right of it, not the
// leftmost position where the island fits.
TEST(GroupedSearch, ARowWalkEvaluatesOnlyPositionsTouchingTheGroup)
{
    GroupRigT rig;
    BoxWithOneGroupT scene(rig);
    std::unique_ptr<StageRunnerT> const& runner = scene.m_Runner;
    std::unique_ptr<BucketScanlinesT> const& box = scene.m_Box;
    IslandHandleT const& member = scene.m_Member;
    std::int32_t const groupX = BoxWithOneGroupT::kGroupX;

    IslandHandleT const island = rowsTall(rig.host(), *runner, 0.01f, 5);
    OrientationT const& shape = shapeOf(island, *runner);
    std::int32_t const width = shape.getScanlines().widthUnits();
    std::int32_t const groupWidth = shapeOf(member, *runner).getScanlines().widthUnits();

    // Every evaluated position lies inside the extents: the count of zero
    // overflow costs is the count of evaluated positions.
    std::int32_t evaluated = 0;
    LocationSearchResultT best;
    cpuOf(*runner).searchRow(*box, shape, 3, evaluated, best);
    EXPECT_EQ(evaluated, 2);
    EXPECT_EQ(best.m_X, groupX - width); // the left one: lower right edge
    EXPECT_EQ(best.m_Y, 3);

    // Only the one on the right once the left one is taken.
    auto blocked = boxOf(*runner, std::vector<ScanlineRowT>(20, row({0, std::uint32_t(groupX)})), {});
    blocked->setExtents({1.0, 1.0});
    evaluated = 0;
    best = LocationSearchResultT();
    cpuOf(*runner).searchRow(*blocked, shape, 3, evaluated, best);
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(best.m_X, groupX + groupWidth);
}

// The grouped cost reads the stage's grouping weights: the squared exposed
// length times 3999999 x compactness + 1, the contact-gap area times 100;
// with fail-on-no-space a position crossing the box edge costs DBL_MAX.
TEST(GroupedSearch, CostWeighsExposedSidesAndContactGaps)
{
    for (float compactness : {0.0f, 0.25f, 1.0f})
    {
        GroupRigT rig(VariantT::Plain, compactness);
        std::unique_ptr<StageRunnerT> runner = rig.runner();
        auto box = boxOf(*runner, {}, {});
        box->setExtents({1.0, 1.0});
        // The island owns the shape: it must outlive the reference.
        IslandHandleT const island = rig.host().island({rect(0, 0, 0.05f, 0.05f)});
        OrientationT const& shape = shapeOf(island, *runner);
        float const h = runner->getRowHeight();
        ScanlineLocationT const at{h, 2000, 7};
        ScanTargetStatsT none;
        ScanTargetStatsT stats;
        stats.m_ExposedSides = 12;
        stats.m_ContactGapSum = 0.0005f;
        double const base = evaluateLocation(*runner, *box, shape, at, none).m_Cost;
        LocationSearchResultT const weighted = evaluateLocation(*runner, *box, shape, at, stats);
        double const exposed = 12.0 * double(h);
        double const expected = exposed * exposed * (3999999.0 * double(compactness) + 1.0) + 0.0005 * 100.0;
        EXPECT_NEAR(weighted.m_Cost - base, expected, 1e-6 * expected) << compactness;
        EXPECT_EQ(weighted.m_Overflow, 0.0);
        EXPECT_EQ(weighted.m_X, 2000);
        EXPECT_EQ(weighted.m_Y, 7);
    }

    GroupRigT rig(VariantT::FailOnNoSpace);
    std::unique_ptr<StageRunnerT> runner = rig.runner();
    auto box = boxOf(*runner, {}, {}, BoxT(0, 0, 0.2, 0.2));
    IslandHandleT const island = rig.host().island({rect(0, 0, 0.05f, 0.05f)});
    OrientationT const& shape = shapeOf(island, *runner);
    float const h = runner->getRowHeight();
    std::int32_t const inside = ScanlineArrayT::toUnits(0.1);
    std::int32_t const across = ScanlineArrayT::toUnits(0.17);
    EXPECT_LT(evaluateLocation(*runner, *box, shape, {h, inside, 0}, {}).m_Cost, DBL_MAX);
    LocationSearchResultT const outside = evaluateLocation(*runner, *box, shape, {h, across, 0}, {});
    EXPECT_EQ(outside.m_Cost, DBL_MAX);
    EXPECT_EQ(outside.m_Overflow, DBL_MAX);
}

// ---- the device's indexes of the group rasters ------------------------------------------

namespace
{

void expectSameIndex(ScanlineSpanIndexT const& mine, ScanlineArrayT const& scanlines)
{
    ScanlineSpanIndexT const fresh = indexOf(scanlines);
    ASSERT_EQ(mine.rowCount(), fresh.rowCount());
    for (std::int32_t r = 0; r < fresh.rowCount(); ++r)
    {
        std::vector<IndexedSpanT> const& a = mine.row(r)->m_Spans;
        std::vector<IndexedSpanT> const& b = fresh.row(r)->m_Spans;
        ASSERT_EQ(a.size(), b.size()) << "row " << r;
        for (std::size_t i = 0; i < a.size(); ++i)
        {
            EXPECT_EQ(a[i].m_Start, b[i].m_Start) << "row " << r;
            EXPECT_EQ(a[i].m_End, b[i].m_End) << "row " << r;
            EXPECT_EQ(a[i].m_GapMax, b[i].m_GapMax) << "row " << r;
        }
    }
}

} // namespace

// A grouped stage's CPU device follows the runner's group rasters through the
// three group hooks; once a group is committed, its index of the box raster
// is the raster's own.
TEST(GroupedSearch, DeviceIndexFollowsCommittedGroups)
{
    GroupRigT rig;
    std::unique_ptr<StageRunnerT> runner = rig.runner();
    CpuDeviceT& device = cpuOf(*runner);
    for (DeviceHookT hook :
         {DEVICE_HOOK_SCANLINES_RESET, DEVICE_HOOK_TARGET_SCANLINES_UPDATED, DEVICE_HOOK_BOX_FINISHED})
        EXPECT_TRUE(device.overrides(hook));
    EXPECT_FALSE(device.overrides(DEVICE_HOOK_BEGIN_ISLANDS));

    std::vector<ScanlineRowT> rows;
    for (int r = 0; r < 30; ++r)
        rows.push_back(row({std::uint32_t(r * 1000), 3000, 50000, 2000}));
    auto box = boxOf(*runner, std::move(rows), {});
    std::deque<BucketIslandT> entries;
    struct MemberT
    {
        IslandHandleT m_Island;
        std::int32_t m_X;
        std::int32_t m_Y;
    } const members[] = {{rig.host().island(lShape(0, 0, 0.03f)), 40000, 5},
                         {rig.host().island(ringShape(0, 0, 0.02f)), 70000, 20},
                         {rig.host().island({rect(0, 0, 0.05f, 0.01f)}), 5000, 40}};
    for (MemberT const& member : members)
    {
        entries.emplace_back(*runner, member.m_Island);
        joinGroup(*runner, *box, entries.back(), shapeOf(member.m_Island, *runner), member.m_X, member.m_Y);
        // A search between members: the next member updates the indexes
        // instead of leaving them to a rebuild.
        device.searchOrientation(*box, shapeOf(members[0].m_Island, *runner), false);
        EXPECT_EQ(device.validateIndexes(*box), "");
    }
    box->commitGroup();
    device.boxFinished(*box);
    expectSameIndex(*device.boxIndex(*box), box->m_Scanlines);
    EXPECT_EQ(device.validateIndexes(*box), "");
}

namespace
{

// An L-shaped island of four orientations (one without rotation) and a
// box of 300 rows of spans for a runner of the rig: its rows are many
// chunks. Or a box of 2,500 rows filled far past its right side, where
// the island fits only outside the box, no better in one row than in the
// next: each orientation's search takes several batches of chunks.
struct ManyRowsSceneT
{
    ManyRowsSceneT(GroupRigT& rig, StageRunnerT& runner, bool rotate = true, bool full = false)
        : m_Handle(rig.host().island(lShape(0, 0, 0.03f))), m_Island(runner, m_Handle)
    {
        std::vector<ScanlineRowT> rows;
        for (int r = 0; r < (full ? 2500 : 300); ++r)
            rows.push_back(full ? row({0, std::uint32_t(5) << 20})
                                : row({std::uint32_t(r * 100), 3000, 50000, 2000}));
        m_pBox = boxOf(runner, std::move(rows), {});
        PackConditionsT conditions;
        conditions.m_RowHeight = runner.getRowHeight();
        conditions.m_RotationEnable = rotate;
        conditions.m_RotationStep = 90;
        m_Island.setOrientations(borrowed(m_Handle->getPackShapes(conditions)));
    }

    IslandHandleT m_Handle;
    BucketIslandT m_Island;
    std::unique_ptr<BucketScanlinesT> m_pBox;
};

} // namespace

// The operation's cancel flag ends a grouped search within a chunk of rows,
// with OpCancelledExceptionT: with one worker (each orientation's rows in
// turn) and with more (chunks as tasks). Once the flag is down, the next
// search finds a position, also for an island of one orientation, whose
// chunk tasks all run in the one group that the cancel reached.
TEST(GroupedSearch, CancellingEndsTheSearch)
{
    for (std::size_t threads : {std::size_t(1), std::size_t(8)})
    {
        for (bool const rotate : {true, false})
        {
            GroupRigT rig(VariantT::Plain, 0.5f, threads);
            std::unique_ptr<StageRunnerT> runner = rig.runner();
            ManyRowsSceneT scene(rig, *runner, rotate);
            std::string const name = std::to_string(threads) + (rotate ? " threads, rotated" : " threads");
            rig.owner().m_Cancelled.store(true);
            EXPECT_THROW(runner->getDevice().findLocation(*scene.m_pBox, scene.m_Island),
                         OpCancelledExceptionT)
                << name;
            rig.owner().m_Cancelled.store(false);
            EXPECT_NE(runner->getDevice().findLocation(*scene.m_pBox, scene.m_Island).m_pOrientation, nullptr)
                << name;
        }
    }
}

// A cancel reaches one walk along a row, and one along the group's edge,
// that test more island rows than the search's chunks of rows between their
// looks at the flag: an island of 70,000 rows beside a group.
TEST(GroupedSearch, CancellingReachesOneLongRowWalk)
{
    GroupRigT rig;
    BoxWithOneGroupT scene(rig);
    std::unique_ptr<StageRunnerT> const& runner = scene.m_Runner;
    std::unique_ptr<BucketScanlinesT> const& box = scene.m_Box;
    IslandHandleT const island = rowsTall(rig.host(), *runner, 0.01f, 70000);
    OrientationT const& shape = shapeOf(island, *runner);
    ASSERT_GT(shape.getScanlines().rowCount(), kRowTestsPerCancelCheck);

    GroupSearchContextT context;
    context.m_pRunner = runner.get();
    context.m_pOrientationBlock = &runner->getOrientationBlock();
    context.m_pBox = box.get();
    GroupedSearchT const search(context, shape);
    ScanlineArrayT const& group = runner->getGroupScanlines();
    ScanlineRowT const* groupLast = &group.row(static_cast<std::size_t>(group.rowCount() - 1));
    ScanlineRowT const* islandFirst = &shape.getScanlines().row(0);
    for (bool const cancelled : {true, false})
    {
        rig.owner().m_Cancelled.store(cancelled);
        std::int32_t zero = 0;
        LocationSearchResultT row, edge;
        auto const walkRow = [&] { search.walkRow(0, zero, row, DBL_MAX); };
        auto const walkEdge = [&] { search.walkEdge(group.rowCount(), &zero, edge, groupLast, islandFirst); };
        if (cancelled)
        {
            EXPECT_THROW(walkRow(), OpCancelledExceptionT);
            EXPECT_THROW(walkEdge(), OpCancelledExceptionT);
            continue;
        }
        walkRow();
        walkEdge();
        EXPECT_EQ(row.m_pOrientation, &shape);
        EXPECT_EQ(edge.m_pOrientation, &shape);
    }
}

// A task of the grouped task search of four orientations, or of the
// chunked search of one, whose real allocation finds no memory (oneTBB's
// own allocation of the task, failed at one of the search's allocations
// after another): the search ends with std::bad_alloc and without a hang,
// none of its tasks is still in work once it has thrown (each sleeps a
// little as it starts, so that one left running is seen), and the device
// searches on.
TEST(GroupedSearch, ATaskWithoutMemoryEndsTheSearchWithoutAHang)
{
    using StepT = CpuDeviceT::GroupedStepT;
    using namespace tbb_allocation_faults;
    for (bool const orientations : {true, false})
    {
        GroupRigT rig(VariantT::Plain, 0.5f, 8);
        std::unique_ptr<StageRunnerT> runner = rig.runner();
        CpuDeviceT& device = cpuOf(*runner);
        ManyRowsSceneT scene(rig, *runner, orientations);
        // In an arena of the rig's eight threads, whose workers take up the
        // tasks while the spawner waits also on a machine of one CPU (this
        // thread's own arena has one thread less than there are CPUs).
        oneapi::tbb::task_arena arena(8);
        auto const search = [&]
        {
            return arena.execute(
                [&]
                {
                    return orientations ? device.findLocation(*scene.m_pBox, scene.m_Island)
                                        : device.searchOrientation(*scene.m_pBox,
                                                                   (*scene.m_Island.orientations())[0], true);
                });
        };
        std::string const name = orientations ? "orientations" : "chunks";
        failAllocation(0);
        ASSERT_NE(search().m_pOrientation, nullptr) << name;
        long const whole = allocations();
        ASSERT_GT(whole, 2) << name;
        // 0: the failing search; 1: it has ended; 2: the next search.
        std::atomic<int> phase{0};
        std::atomic<int> late{0};
        device.setGroupedFault(
            [&](StepT)
            {
                if (phase.load() == 2)
                    return;
                if (phase.load() == 1)
                {
                    late.fetch_add(1);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(500));
                if (phase.load() != 0)
                    late.fetch_add(1);
            });
        // The first allocations, and others up to the search's last.
        for (long nth = 1; nth <= whole; nth += nth < 4 ? 1 : std::max(whole / 8, 1L))
        {
            std::string const what = name + ", allocation " + std::to_string(nth);
            phase.store(0);
            {
                HangWatchT const watch(what.c_str(), std::chrono::seconds(120));
                failAllocation(nth);
                try
                {
                    search();
                    EXPECT_FALSE(failed()) << what << ": the search did not fail";
                }
                catch (std::bad_alloc const&)
                {
                    EXPECT_TRUE(failed()) << what;
                }
                fprintf(stderr, "DBG %s failed=%d\n", what.c_str(), int(failed()));
                failAllocation(0);
            }
            phase.store(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            phase.store(2);
            EXPECT_NE(search().m_pOrientation, nullptr) << what;
            EXPECT_EQ(late.load(), 0) << what << ": tasks in work after the search ended";
        }
    }
}

// A chunk task that throws, in the task search of four orientations that
// each take several batches of chunks, stops every orientation's chunks at
// once: once the error has cancelled the search's tasks, as seen by a chunk
// task in work, no chunk task starts, but one per thread that was already
// on its way. (Were the cancel to reach only the thrower's orientation,
// or the next batch to clear it, the others would run their batches on.)
// It throws once every orientation's task runs; chunk tasks that start
// while it throws wait for the cancel (a minute at most), and the first to
// see it marks the moment. The search ends
// with the chunk's error, and the device searches on.
TEST(GroupedSearch, AChunksErrorStopsEveryOrientationAtOnce)
{
    using StepT = CpuDeviceT::GroupedStepT;
    constexpr int kThreads = 8;
    GroupRigT rig(VariantT::Plain, 0.5f, kThreads);
    std::unique_ptr<StageRunnerT> runner = rig.runner();
    CpuDeviceT& device = cpuOf(*runner);
    ManyRowsSceneT scene(rig, *runner, true, true);
    oneapi::tbb::task_arena arena(kThreads);
    auto const search = [&]
    { return arena.execute([&] { return device.findLocation(*scene.m_pBox, scene.m_Island); }); };
    // Until the condition holds, a minute at most.
    auto const waitFor = [](auto const& condition)
    {
        auto const until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!condition() && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        return condition();
    };
    std::atomic<int> orientations{0};
    std::atomic<int> chunks{0};
    std::atomic<bool> thrown{false};
    std::atomic<bool> cancelSeen{false};
    std::atomic<int> later{0};
    device.setGroupedFault(
        [&](StepT at)
        {
            if (at == StepT::OrientationTask)
            {
                orientations.fetch_add(1);
                return;
            }
            if (cancelSeen.load())
            {
                later.fetch_add(1);
                return;
            }
            if (thrown.load())
            {
                if (waitFor([] { return oneapi::tbb::is_current_task_group_canceling(); }))
                    cancelSeen.store(true);
                return;
            }
            if (chunks.fetch_add(1) == 4)
            {
                waitFor([&] { return orientations.load() == 4; });
                thrown.store(true);
                throw std::runtime_error("chunk");
            }
        });
    EXPECT_THROW(search(), std::runtime_error);
    EXPECT_LT(later.load(), kThreads) << "chunk tasks started after the error's cancel";
    device.setGroupedFault(nullptr);
    EXPECT_NE(search().m_pOrientation, nullptr);
}

// ---- packing as a user sees it -----------------------------------------------------------

// Grouped packing on the CPU device at one, two and eight threads, with and
// without fail-on-no-space: no two islands overlap, every island stays in
// the box when the stage fails on no space, and each group is one piece: its
// islands touch, up to the margin and a row or two of raster (a sharp
// corner's margin reaches a little farther). The layout is the same at
// every thread count: with few workers each orientation's rows are walked
// one after the other, with more they are cut into chunks run as tasks, and
// both find the same positions.
TEST(GroupedPacking, GroupsPackWithoutOverlapEachInOnePiece)
{
    for (bool failOnNoSpace : {false, true})
    {
        std::map<std::int32_t, BoxT> oneThread;
        for (std::size_t threads : {1u, 2u, 8u})
        {
            island_fixtures::HostIslandsT host;
            GroupedInputT const input = groupsOf(host, mixedGroups());
            PackRigT rig(threads);
            auto task = rig.run({stageOf(input.m_Sets, {BoxT(0, 0, 1, 1)}, groupStageParams(0.5f))},
                                PackRunConfigT(), failOnNoSpace, groupPackParams());
            std::string const what = std::to_string(threads) + " threads";
            ASSERT_EQ(resultCode(*task), SUCCESS) << what;
            expectGroupedLayout(*task->getResult(), input, failOnNoSpace, what);

            std::map<std::int32_t, BoxT> layout;
            for (IslandHandleT const& island : *task->getResult()->getIslands())
                layout[island->getId()] = island->getBbox();
            if (threads == 1)
            {
                oneThread = layout;
                continue;
            }
            ASSERT_EQ(layout.size(), oneThread.size()) << what;
            for (auto const& [id, box] : layout)
            {
                BoxT const& expected = oneThread.at(id);
                EXPECT_TRUE(box.m_Min == expected.m_Min && box.m_Max == expected.m_Max)
                    << what << ", island " << id << " at (" << box.m_Min.m_X << ", " << box.m_Min.m_Y
                    << "), on one thread at (" << expected.m_Min.m_X << ", " << expected.m_Min.m_Y << ")";
            }
        }
    }
}

// A group's extent (its bounding box's width plus height, over the square
// root of its islands' area, so the layout's final scale drops out) shrinks
// as the compactness grows, until the group is as compact as its islands
// allow: the exposed sides weigh more against the distance from the box
// corner.
TEST(GroupedPacking, HigherCompactnessGivesSmallerGroups)
{
    auto extents = [](float compactness)
    {
        island_fixtures::HostIslandsT host;
        std::vector<std::vector<std::vector<FaceUvsT>>> strips(3);
        for (std::size_t g = 0; g < strips.size(); ++g)
        {
            for (int i = 0; i < 9; ++i)
            {
                float const x = float(g * 10 + i);
                strips[g].push_back({rect(x, 0, x + 0.12f, 0.02f + 0.01f * float(i % 3))});
            }
        }
        GroupedInputT const input = groupsOf(host, strips);
        PackRigT rig(1);
        auto task = rig.run({stageOf(input.m_Sets, {BoxT(0, 0, 1, 1)}, groupStageParams(compactness))},
                            PackRunConfigT(), false, groupPackParams());
        EXPECT_EQ(resultCode(*task), SUCCESS);
        std::vector<double> sizes;
        for (std::vector<IslandHandleT> const& group : placedGroups(*task->getResult()->getIslands(), input))
        {
            BoxT bounds = group.front()->getBbox();
            double area = 0.0;
            for (IslandHandleT const& island : group)
            {
                bounds.combine(island->getBbox());
                area += island->getArea();
            }
            sizes.push_back((bounds.width() + bounds.height()) / std::sqrt(area));
        }
        return sizes;
    };
    std::vector<double> const loose = extents(0.0f);
    std::vector<double> const middle = extents(0.5f);
    std::vector<double> const tight = extents(1.0f);
    ASSERT_EQ(loose.size(), 3u);
    // Never larger with a higher compactness; a group already as compact as
    // its islands allow stays so (up to the islands' rounding growth, which
    // is larger for the groups farther from the origin).
    double looseSum = 0.0;
    double tightSum = 0.0;
    for (std::size_t g = 0; g < loose.size(); ++g)
    {
        EXPECT_LE(middle[g], loose[g] * (1.0 + 1e-4)) << "group " << g;
        EXPECT_LE(tight[g], middle[g] * (1.0 + 1e-4)) << "group " << g;
        looseSum += loose[g];
        tightSum += tight[g];
    }
    EXPECT_LT(tightSum, 0.9 * looseSum);
}

// Without fail-on-no-space, a group whose first island takes a hole too
// small for the group is frozen there and tried again, hole after hole,
// until it starts in free room: two holes under a roof of static islands,
// each just large enough for one square, and a group of two squares.
TEST(GroupedPacking, AGroupFailingInHolesIsTriedAgainUntilItFits)
{
    island_fixtures::HostIslandsT host;
    // Static islands: a roof over [0, 0.5] from 0.07 up to 0.2, pillars that
    // leave the holes [0, 0.07] and [0.12, 0.19] below it.
    IslandSetHandleT const statics = IslandSetT::create({host.island({rect(0.0f, 0.07f, 0.5f, 0.2f)}),
                                                         host.island({rect(0.07f, 0.0f, 0.12f, 0.07f)}),
                                                         host.island({rect(0.19f, 0.0f, 0.5f, 0.07f)})});
    IslandSetHandleT const group = IslandSetT::create(
        {host.island({rect(2.0f, 2.0f, 2.05f, 2.05f)}), host.island({rect(3.0f, 2.0f, 3.05f, 2.05f)})});
    PyWrapperT<StageT> stage = stageOf({group}, {BoxT(0, 0, 1, 1)}, groupStageParams(0.5f));
    stage->setStaticIslands(statics);

    RunnerRigT rig;
    PackTaskT& task = rig.task({stage}, false, groupPackParams());
    StageT const& copy = RunnerRigT::stage(task);
    auto runner = rig.runner(copy);
    auto item = RunnerRigT::item(copy);
    runner->runSubtask(*item);
    ASSERT_EQ(item->getResult().getRetCode(), SUCCESS);
    IslandSetT const& placed = *item->getResult().getIslands();
    ASSERT_EQ(placed.size(), 2u);
    // Placed together in free room: above the roof or right of it, in the
    // layout's units (the box record's scale).
    double const scale = runner->getBucket(copy.getTarget()->begin()).m_ExtentH;
    for (IslandHandleT const& island : placed)
    {
        BoxT const b = island->getBbox();
        EXPECT_TRUE(b.m_Min.m_Y * scale >= 0.2 || b.m_Min.m_X * scale >= 0.5)
            << b.m_Min.m_X << "," << b.m_Min.m_Y;
    }
    EXPECT_LE(outlineDistance(*placed[0], *placed[1]), (1.5 * kMargin + 2.0 / 500.0) / scale);
}
