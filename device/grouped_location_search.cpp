// The grouped location search: the two row walks, the column pass and the
// grouped cost. The walks are written once over the kind of target rows
// (span indexes, or the arrays read run by run) and find the same positions
// with either.
//
// A shortcut that changes nothing the walks find: with span indexes and no
// pixel snapping, a walk starts at a lower bound of the leftmost position
// where the island fits the box (every island span needs a free stretch at
// least as long as itself in its box row). Left of the first fitting
// position a walk only ever moves by collision jumps, and a jump never
// passes a fitting position, so from 0 it would reach the same position.

#include "device/grouped_location_search.hpp"

#include "device/location_cost.hpp"
#include "foundation/thread_scratch.hpp"
#include "island/orientation.hpp"
#include "pack/stage.hpp"
#include "pack/stage_params.hpp"
#include "pack/work_item.hpp"
#include "placement/stage_runner.hpp"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <type_traits>
#include <vector>

namespace tgrx_core
{

namespace
{

constexpr float kUvPerUnit = ScanlineArrayT::kUvPerUnit;

GroupSearchSettingsT settingsOf(StageRunnerT const& runner, RunnerOrientationBlockT const* block)
{
    StageParamsT const& params = runner.getParams();
    GroupSearchSettingsT settings;
    settings.m_RowHeight = params.getRowHeight();
    settings.m_DistanceWeight = params.getGroupingDistanceWeight();
    settings.m_ContactWeight = params.getGroupingContactWeight();
    settings.m_FailOnNoSpace = runner.getStage().failOnNoSpace();
    settings.m_PixelSnapping = params.getPixelPerfectAlignEnabled();
    settings.m_PixelWidth = params.getInvTexSizeFixed();
    SubtaskWorkItemT const* const item = runner.getWorkItem();
    settings.m_WeightColumns = item != nullptr && item->getSearchFlags().m_HeuristicGroups;
    settings.m_ColumnWeight = block != nullptr ? block->m_ColumnWeight : 1.0;
    return settings;
}

// Whether a shape whose right and top edges reach right and top lies
// outside the box of a stage that fails on no space.
bool outsideBox(GroupSearchSettingsT const& settings, BucketScanlinesT const& box, float right, float top)
{
    return settings.m_FailOnNoSpace &&
           (static_cast<double>(right) > box.m_Width || static_cast<double>(top) > box.m_Height);
}

// The position part of the grouped cost; with the overflow cost it is a
// lower bound of the whole cost, which only grows with x.
double positionCost(float width, float height, float rowHeight, std::int32_t x, std::int32_t y)
{
    return static_cast<double>(kPositionWeight * (height + (static_cast<float>(y) * rowHeight +
                                                            (width + static_cast<float>(x) * kUvPerUnit))));
}

LocationSearchResultT evaluateWith(GroupSearchSettingsT const& settings, BucketScanlinesT const& box,
                                   OrientationT const& orientation, ScanlineLocationT const& location,
                                   ScanTargetStatsT const& stats)
{
    ScanlineArrayT const& shape = orientation.getScanlines();
    float const width = shape.width();
    float const height = shape.height();
    float const h = location.m_RowHeight;
    float const right = width + static_cast<float>(location.m_X) * kUvPerUnit;
    float const top = static_cast<float>(location.m_Y) * h + height;

    LocationSearchResultT result;
    result.m_pOrientation = &orientation;
    result.m_RowHeight = h;
    result.m_X = location.m_X;
    result.m_Y = location.m_Y;
    if (outsideBox(settings, box, right, top))
    {
        result.m_Cost = DBL_MAX;
        result.m_Overflow = DBL_MAX;
        return result;
    }
    result.m_Overflow = overflowCost(static_cast<double>(top), static_cast<double>(right), box);
    float const gaps = stats.m_ContactGapSum * settings.m_ContactWeight;
    float const exposed = static_cast<float>(stats.m_ExposedSides) * settings.m_RowHeight;
    result.m_Cost = positionCost(width, height, h, location.m_X, location.m_Y) +
                    (static_cast<double>(exposed) * static_cast<double>(exposed) *
                         static_cast<double>(settings.m_DistanceWeight) +
                     static_cast<double>(gaps)) +
                    result.m_Overflow;
    return result;
}

template <class RowsT>
bool columnContact(ScanlineArrayT const& swappedIsland, RowsT const& boxGroups, RowsT const& groupShapes,
                   ScanlineLocationT const& swapped, ScanTargetStatsT& result)
{
    checkLocationRow(swapped.m_Y);
    checkLocationX(swapped.m_X);
    std::array<ScanTargetStatsT, 2> stats{};
    bool fits = true;
    // Every column is tested: a collision does not reject the position,
    // but its jump counts.
    for (std::int32_t r = 0; r < swappedIsland.rowCount(); ++r)
        fits = testColumnAgainstBoxGroup(swappedIsland.row(static_cast<std::size_t>(r)), boxGroups,
                                         groupShapes, swapped.m_Y + r, swapped.m_X, stats) &&
               fits;
    result = stats[0];
    mergeStats(result, stats[1]);
    return fits;
}

// x + d, or -1 when the sum leaves the 32-bit positions (the walk ends).
std::int32_t advanced(std::int32_t x, std::int64_t d)
{
    std::int64_t const next = static_cast<std::int64_t>(x) + d;
    return next > INT_MAX ? -1 : static_cast<std::int32_t>(next);
}

} // namespace

void mergeStats(ScanTargetStatsT& stats, ScanTargetStatsT const& other)
{
    stats.m_Jump = std::max(stats.m_Jump, other.m_Jump);
    stats.m_LeftGapUnits += other.m_LeftGapUnits;
    stats.m_RightClearance = std::min(stats.m_RightClearance, other.m_RightClearance);
    stats.m_PassDistance = std::min(stats.m_PassDistance, other.m_PassDistance);
    stats.m_ContactGapSum += other.m_ContactGapSum;
    stats.m_ExposedSides += other.m_ExposedSides;
    stats.m_Touches = stats.m_Touches || other.m_Touches;
}

template <class RowsT>
bool measureColumnContact(ScanlineArrayT const& swappedIsland, RowsT const& boxGroups,
                          RowsT const& groupShapes, ScanlineLocationT const& swapped,
                          ScanTargetStatsT& result)
{
    return columnContact(swappedIsland, boxGroups, groupShapes, swapped, result);
}
template bool measureColumnContact<ScanlineSpanIndexT>(ScanlineArrayT const&, ScanlineSpanIndexT const&,
                                                       ScanlineSpanIndexT const&, ScanlineLocationT const&,
                                                       ScanTargetStatsT&);
template bool measureColumnContact<ArrayRowsT>(ScanlineArrayT const&, ArrayRowsT const&, ArrayRowsT const&,
                                               ScanlineLocationT const&, ScanTargetStatsT&);

LocationSearchResultT evaluateLocation(StageRunnerT const& runner, BucketScanlinesT const& box,
                                       OrientationT const& orientation, ScanlineLocationT const& location,
                                       ScanTargetStatsT const& stats)
{
    return evaluateWith(settingsOf(runner, &runner.getOrientationBlock()), box, orientation, location, stats);
}

// ---- the walks --------------------------------------------------------------------

// The five target arrays of one kind.
template <class RowsT> struct GroupedSearchT::RowsOfT
{
    RowsT const* m_pBox;
    RowsT const* m_pBoxGroups;
    RowsT const* m_pGroup;
    RowsT const* m_pGroupShapes;
    RowsT const* m_pFrozen;
};

template <class RowsT> class GroupedSearchT::WalkT
{
public:
    WalkT(GroupedSearchT const& search, RowsOfT<RowsT> const& rows) : m_Search(search), m_Rows(rows) {}

    void row(std::int32_t y, std::int32_t& zeroOverflowCount, LocationSearchResultT& best, double ceiling,
             RowWalkHintT& hint) const
    {
        checkLocationRow(y);
        ScanlineArrayT const& shape = *m_Search.m_pShape;
        std::int32_t const k = shape.rowCount();
        std::int32_t const groupRows = m_Search.m_GroupRows;
        GroupSearchSettingsT const& settings = m_Search.m_Settings;
        // No position of a row costs less than its leftmost one: a hopeless
        // row needs no fit bound, which tests every island row.
        if (hopeless(0, y, std::min(ceiling, best.m_Cost)))
            return;
        std::int32_t x = settings.m_PixelSnapping ? 0 : start(y);
        WalkCancelCheckT cancel(m_Search.m_pRunner);
        for (;;)
        {
            checkLocationX(x);
            if (hopeless(x, y, std::min(ceiling, best.m_Cost)))
                return;
            if (!settings.m_PixelSnapping && !probe(y, x, hint, ceiling, best, cancel))
                return;
            std::array<ScanTargetStatsT, 3> targets{};
            bool fits = true;
            std::int32_t largestJump = 0;
            std::int32_t blocking = -1; // the island row with the largest jump
            for (std::int32_t r = 0; r < k; ++r)
            {
                fits = testRowAgainstBoxGroupFrozen(shape.row(static_cast<std::size_t>(r)), *m_Rows.m_pBox,
                                                    *m_Rows.m_pGroup, *m_Rows.m_pFrozen, y + r, x, targets) &&
                       fits;
                std::int32_t const jump = std::max({targets[0].m_Jump, targets[1].m_Jump, targets[2].m_Jump});
                if (jump > largestJump)
                {
                    largestJump = jump;
                    blocking = r;
                }
            }
            cancel.count(k);
            if (blocking >= 0)
                hint.remember(blocking);
            ScanTargetStatsT stats = targets[0];
            mergeStats(stats, targets[1]);
            mergeStats(stats, targets[2]);
            if (fits)
            {
                bool contact = stats.m_Touches;
                if (!contact && k > 0)
                {
                    // On top of or below the group.
                    if (y >= 1 && y <= groupRows)
                        contact = meetsGroupRow(shape.row(0), y - 1, x);
                    if (!contact && y + k < groupRows)
                        contact = meetsGroupRow(shape.row(static_cast<std::size_t>(k - 1)), y + k, x);
                }
                if (groupRows == 0 || contact)
                {
                    evaluate(x, y, stats, 0, m_Search.m_pBox->m_Scanlines.rowHeight(), zeroOverflowCount,
                             best);
                    cancel.count(m_Search.m_pSwapped->rowCount());
                }
            }
            std::int64_t d = stats.m_Jump;
            if (d == 0)
                d = stats.m_RightClearance != 0 && stats.m_RightClearance != INT_MAX ? stats.m_RightClearance
                                                                                     : stats.m_PassDistance;
            if (d == INT_MAX)
                return;
            x = advanced(x, d);
            if (x < 0)
                return;
            if (settings.m_PixelSnapping)
                x = snapToPixel(x, settings.m_PixelWidth);
        }
    }

    void edge(std::int32_t y, std::int32_t* zeroOverflowCount, LocationSearchResultT& best,
              ScanlineRowT const* groupEdgeRow, ScanlineRowT const* islandEdgeRow) const
    {
        checkLocationRow(y);
        // Rows without spans never overlap or touch: nothing is evaluated.
        if (groupEdgeRow == nullptr || islandEdgeRow == nullptr || !groupEdgeRow->hasRuns() ||
            !islandEdgeRow->hasRuns())
            return;
        // Every orientation of every island walks two edges: the positions
        // go into one list per worker thread, reused, not a new one each time.
        struct TouchingTagT;
        std::vector<std::int32_t>& touching = ThreadScratchT<std::vector<std::int32_t>, TouchingTagT>::get();
        touching.clear();
        ScanlineArrayT::touchingPositions(*groupEdgeRow, *islandEdgeRow, touching);
        std::size_t next = 0;
        // Right of this the island's edge row starts after the group's ends:
        // no position there overlaps or touches it.
        std::int64_t const reach = static_cast<std::int64_t>(groupEdgeRow->m_End) -
                                   static_cast<std::int64_t>(ScanlineArrayT::firstRun(*islandEdgeRow));
        ScanlineArrayT const& shape = *m_Search.m_pShape;
        std::int32_t const k = shape.rowCount();
        std::int32_t unused = 0;
        std::int32_t& zero = zeroOverflowCount != nullptr ? *zeroOverflowCount : unused;
        std::int32_t x = start(y);
        WalkCancelCheckT cancel(m_Search.m_pRunner);
        for (;;)
        {
            checkLocationX(x);
            if (x > reach)
                return;
            std::array<ScanTargetStatsT, 2> targets{};
            bool fits = true;
            for (std::int32_t r = 0; r < k; ++r)
                fits = testRowAgainstBoxFrozen(shape.row(static_cast<std::size_t>(r)), *m_Rows.m_pBox,
                                               *m_Rows.m_pFrozen, y + r, x, targets) &&
                       fits;
            cancel.count(k);
            ScanTargetStatsT stats = targets[0];
            mergeStats(stats, targets[1]);
            if (fits)
            {
                ScanTargetStatsT edgeStats;
                bool const overlaps = !testRowAgainstRow(*islandEdgeRow, groupEdgeRow, x, edgeStats);
                if (overlaps || edgeStats.m_Touches)
                {
                    stats.m_Jump = std::max(stats.m_Jump, edgeStats.m_Jump);
                    // No row side can face the group here: all are exposed.
                    evaluate(x, y, stats, 2 * k, shape.rowHeight(), zero, best);
                    cancel.count(m_Search.m_pSwapped->rowCount());
                }
            }
            std::int64_t d = stats.m_Jump;
            if (d == 0)
            {
                while (next < touching.size() && touching[next] <= x)
                    ++next;
                d = next < touching.size() ? touching[next] - x : INT_MAX;
                if (stats.m_RightClearance != 0 && stats.m_RightClearance != INT_MAX)
                    d = std::min<std::int64_t>(d, stats.m_RightClearance);
                else if (stats.m_PassDistance != INT_MAX)
                    d = std::min<std::int64_t>(d, stats.m_PassDistance);
            }
            if (d == INT_MAX)
                return;
            x = advanced(x, d);
            if (x < 0)
                return;
        }
    }

private:
    static constexpr bool kIndexed = std::is_same_v<RowsT, ScanlineSpanIndexT>;

    std::int32_t start(std::int32_t y) const
    {
        if constexpr (kIndexed)
            return fitLowerBound(*m_Search.m_pShape, *m_Rows.m_pBox, y, 0, m_Search.m_pShape->rowCount());
        else
            return 0;
    }

    // Whether no position at x or right of it can cost less than ceiling.
    bool hopeless(std::int32_t x, std::int32_t y, double ceiling) const
    {
        GroupSearchSettingsT const& settings = m_Search.m_Settings;
        float const width = m_Search.m_pShape->width();
        float const height = m_Search.m_pShape->height();
        float const h = settings.m_RowHeight;
        float const right = width + static_cast<float>(x) * kUvPerUnit;
        float const top = static_cast<float>(y) * h + height;
        BucketScanlinesT const& box = *m_Search.m_pBox;
        if (outsideBox(settings, box, right, top))
            return ceiling <= DBL_MAX;
        return positionCost(width, height, h, x, y) +
                   overflowCost(static_cast<double>(top), static_cast<double>(right), box) >=
               ceiling;
    }

    // The probe before a full test at x: the island rows that blocked the
    // last failed full tests (of this row or those below: an island row
    // mostly meets the same obstacle in the next row), against the box, the
    // group and the frozen groups, one at a time, moving x by each jump
    // until all pass at x. A jump passes no fitting position, so the walk
    // reaches the same positions; most positions that do not fit are left
    // after a row or two instead of all of them. Returns false when x
    // became hopeless.
    bool probe(std::int32_t y, std::int32_t& x, RowWalkHintT const& hint, double ceiling,
               LocationSearchResultT const& best, WalkCancelCheckT& cancel) const
    {
        if constexpr (kIndexed)
        {
            struct TestT
            {
                ScanlineRowT const* m_pIsland;
                IndexedRowT const* m_pTarget;
                std::uint32_t m_Hint;
            };
            std::array<TestT, 3 * RowWalkHintT::kProbeRows> tests;
            std::size_t count = 0;
            for (std::int32_t const r : hint.m_ProbeRows)
            {
                if (r < 0 || r >= m_Search.m_pShape->rowCount())
                    continue;
                ScanlineRowT const* const islandRow = &m_Search.m_pShape->row(static_cast<std::size_t>(r));
                for (RowsT const* rows : {m_Rows.m_pGroup, m_Rows.m_pBox, m_Rows.m_pFrozen})
                {
                    if (IndexedRowT const* const target = rows->row(y + r))
                        tests[count++] = {islandRow, target, kNoSpanHint};
                }
            }
            for (std::size_t passes = 0, t = 0; passes < count; t = t + 1 == count ? 0 : t + 1)
            {
                std::int32_t const jump =
                    rowJump(*tests[t].m_pIsland, tests[t].m_pTarget, x, tests[t].m_Hint);
                cancel.count(1);
                if (jump == 0)
                {
                    ++passes;
                    continue;
                }
                passes = 0;
                x = advanced(x, jump);
                if (x < 0)
                    return false;
                checkLocationX(x);
                if (hopeless(x, y, std::min(ceiling, best.m_Cost)))
                    return false;
            }
        }
        return true;
    }

    // Whether the island row at x overlaps or touches group row groupRow.
    bool meetsGroupRow(ScanlineRowT const& islandRow, std::int32_t groupRow, std::int32_t x) const
    {
        ScanTargetStatsT stats;
        return !testRowAgainstRow(islandRow, m_Rows.m_pGroup->row(groupRow), x, stats) || stats.m_Touches;
    }

    // The column pass merged into the walk's statistics (its exposed sides
    // weighted, plus extraExposed; its jump moves the walk on), then the
    // grouped cost with the gap sums times gapRowHeight; best takes the
    // position when it costs less.
    void evaluate(std::int32_t x, std::int32_t y, ScanTargetStatsT& stats, std::int32_t extraExposed,
                  float gapRowHeight, std::int32_t& zeroOverflowCount, LocationSearchResultT& best) const
    {
        GroupSearchSettingsT const& settings = m_Search.m_Settings;
        ScanTargetStatsT column;
        columnContact(*m_Search.m_pSwapped, *m_Rows.m_pBoxGroups, *m_Rows.m_pGroupShapes,
                      swappedLocation(settings.m_RowHeight, x, y), column);
        if (settings.m_WeightColumns)
            column.m_ExposedSides = static_cast<std::int32_t>(static_cast<double>(column.m_ExposedSides) *
                                                              settings.m_ColumnWeight);
        column.m_ExposedSides += extraExposed;
        mergeStats(stats, column);
        ScanTargetStatsT areas = stats;
        areas.m_ContactGapSum *= gapRowHeight;
        LocationSearchResultT const candidate = evaluateWith(
            settings, *m_Search.m_pBox, *m_Search.m_pOrientation, {settings.m_RowHeight, x, y}, areas);
        if (candidate.m_Overflow == 0.0)
            ++zeroOverflowCount;
        if (candidate.m_Cost < best.m_Cost)
            best.take(candidate);
    }

    GroupedSearchT const& m_Search;
    RowsOfT<RowsT> m_Rows;
};

GroupedSearchT::GroupedSearchT(GroupSearchContextT const& context, OrientationT const& orientation)
    : m_Settings(settingsOf(*context.m_pRunner, context.m_pOrientationBlock)), m_pRunner(context.m_pRunner),
      m_pBox(context.m_pBox),
      m_pOrientation(&orientation), m_pShape(&orientation.getScanlines()),
      m_pSwapped(&orientation.getSwappedScanlines()),
      m_GroupRows(context.m_pRunner->getGroupScanlines().rowCount()), m_pIndexes(context.m_pIndexes),
      m_Box(context.m_pBox->m_Scanlines), m_BoxGroups(context.m_pBox->m_GroupShapeScanlines),
      m_Group(context.m_pRunner->getGroupScanlines()),
      m_GroupShapes(context.m_pRunner->getGroupShapeScanlines()),
      m_Frozen(context.m_pRunner->getFrozenScanlines())
{
}

void GroupedSearchT::walkRow(std::int32_t y, std::int32_t& zeroOverflowCount, LocationSearchResultT& best,
                             double ceiling) const
{
    RowWalkHintT hint;
    walkRow(y, zeroOverflowCount, best, ceiling, hint);
}

void GroupedSearchT::walkRow(std::int32_t y, std::int32_t& zeroOverflowCount, LocationSearchResultT& best,
                             double ceiling, RowWalkHintT& hint) const
{
    if (m_pIndexes != nullptr)
    {
        GroupSpanIndexesT const& i = *m_pIndexes;
        WalkT<ScanlineSpanIndexT>(*this,
                                  {i.m_pBox, i.m_pBoxGroups, i.m_pGroup, i.m_pGroupShapes, i.m_pFrozen})
            .row(y, zeroOverflowCount, best, ceiling, hint);
        return;
    }
    WalkT<ArrayRowsT>(*this, {&m_Box, &m_BoxGroups, &m_Group, &m_GroupShapes, &m_Frozen})
        .row(y, zeroOverflowCount, best, ceiling, hint);
}

void GroupedSearchT::walkEdge(std::int32_t y, std::int32_t* zeroOverflowCount, LocationSearchResultT& best,
                              ScanlineRowT const* groupEdgeRow, ScanlineRowT const* islandEdgeRow) const
{
    if (m_pIndexes != nullptr)
    {
        GroupSpanIndexesT const& i = *m_pIndexes;
        WalkT<ScanlineSpanIndexT>(*this,
                                  {i.m_pBox, i.m_pBoxGroups, i.m_pGroup, i.m_pGroupShapes, i.m_pFrozen})
            .edge(y, zeroOverflowCount, best, groupEdgeRow, islandEdgeRow);
        return;
    }
    WalkT<ArrayRowsT>(*this, {&m_Box, &m_BoxGroups, &m_Group, &m_GroupShapes, &m_Frozen})
        .edge(y, zeroOverflowCount, best, groupEdgeRow, islandEdgeRow);
}

void findLocationAtGroupEdge(GroupSearchContextT const& context, OrientationT const& orientation,
                             std::int32_t y, std::int32_t* zeroOverflowCount, LocationSearchResultT& best,
                             ScanlineRowT const* groupEdgeRow, ScanlineRowT const* islandEdgeRow)
{
    GroupedSearchT(context, orientation).walkEdge(y, zeroOverflowCount, best, groupEdgeRow, islandEdgeRow);
}

} // namespace tgrx_core
