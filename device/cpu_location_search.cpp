// The location search of one orientation in one box, without groups: the
// candidate rows bottom up, in each row the x walk to the leftmost position
// where every island row fits, its cost, and the two early stops (a position
// inside the extents; a row whose every position would overflow more than
// the best so far).
//
// Three shortcuts keep the walk short without changing what it finds (the
// tests hold it against the plain walk):
// - the walk starts at a lower bound of the leftmost fitting x: every island
//   span needs a free stretch at least as long as itself in its box row, and
//   the first such stretch of each row is a binary search away;
// - a row is left as soon as x (never past the leftmost fitting position)
//   shows that no position of it can overflow less and cost less than the
//   best so far: it could neither replace the best nor end the search;
// - between positions the island rows are tested one at a time, from the
//   one that failed last, and a failure moves x at once; all rows are
//   tested together only where they all fit, which gives the cost its
//   left gaps in row order.
// With pixel-perfect alignment the snapping depends on the positions the
// walk visits, so there it walks from 0, testing all rows at every position.
//
// Rows are passed over without a walk where the box's free-row index shows
// that the walk would leave them at once: a position is hopeless from some
// x on (its overflow and bottom alone reach the best cost so far), and from
// the same x on in every higher row, so a row where some island row's
// longest span finds no free stretch left of that x (plus the span's
// offset) is hopeless everywhere. Such rows would neither change the best
// position nor stop the search, and the overflow bound only grows with the
// row, so the search goes on at the next row the index cannot rule out.

#include "device/cpu_device.hpp"

#include "device/location_cost.hpp"
#include "device/row_test.hpp"
#include "island/orientation.hpp"
#include "pack/stage.hpp"
#include "pack/stage_params.hpp"
#include "placement/stage_runner.hpp"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cstdint>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

namespace tgrx_core
{

namespace
{

constexpr float kUvPerUnit = ScanlineArrayT::kUvPerUnit;
using RowProbeT = CpuDeviceT::RowProbeT;
// x positions are signed 32-bit: no cell at or past this holds one.
constexpr std::int64_t kHopelessCap = std::int64_t(INT32_MAX) + 1;

// The cost bound of one row's positions: whether no position at x or right
// of it can cost less than the ceiling or end the search. Monotone in x and
// in the row.
struct HopelessTestT
{
    BucketScanlinesT const* m_pBox;
    float m_Width; // the island's, UV
    float m_Ty;    // the row's bottom, UV
    double m_Top;  // the island's top in the row, UV
    double m_Ceiling;
    bool m_FailOnNoSpace;

    bool operator()(std::int32_t x) const
    {
        BucketScanlinesT const& box = *m_pBox;
        double const right = static_cast<double>(m_Width + static_cast<float>(x) * kUvPerUnit);
        if (m_FailOnNoSpace && (right > box.m_Width || m_Top > box.m_Height))
            return m_Ceiling <= DBL_MAX; // outside the box: DBL_MAX at best
        double const overflow = overflowCost(m_Top, right, box);
        return overflow > 0.0 && static_cast<double>(kPositionWeight * m_Ty) + overflow >= m_Ceiling;
    }
};

// The x cells of one row where the island may fit, by the probes' whole
// cells: a cell it rules out holds no fitting x. Read 64 cells at a time.
class CellCursorT
{
public:
    CellCursorT(FreeRowIndexT const& index, RowProbeT const* probes, std::size_t count, std::int32_t y,
                std::int64_t end)
        : m_pIndex(&index), m_pProbes(probes), m_Count(count), m_Y(y), m_End(end)
    {
    }

    // The first cell at or after q, before the end, that is not ruled out;
    // the end when there is none.
    std::int64_t next(std::int64_t q)
    {
        while (q < m_End)
        {
            if (q < m_Start || q >= m_Start + 64)
            {
                m_Start = q;
                m_Bits = bitsFrom(q);
            }
            std::uint64_t const bits = m_Bits >> (q - m_Start);
            if (bits != 0)
                return std::min(q + std::countr_zero(bits), m_End);
            q = m_Start + 64;
        }
        return m_End;
    }

    std::int64_t end() const { return m_End; }

private:
    std::uint64_t bitsFrom(std::int64_t q) const
    {
        std::uint64_t bits = ~std::uint64_t(0);
        for (std::size_t i = 0; i < m_Count && bits != 0; ++i)
        {
            RowProbeT const& probe = m_pProbes[i];
            if (probe.m_Cells > 0)
                bits &= m_pIndex->freeRuns(m_Y + probe.m_Row, q + probe.m_CellShift, probe.m_Cells);
        }
        return bits;
    }

    FreeRowIndexT const* m_pIndex;
    RowProbeT const* m_pProbes;
    std::size_t m_Count;
    std::int32_t m_Y;
    std::int64_t m_End;
    std::int64_t m_Start = -64;
    std::uint64_t m_Bits = 0;
};

} // namespace

std::int32_t CpuDeviceT::snapToPixel(std::int32_t x, std::int32_t pixelWidth)
{
    return tgrx_core::snapToPixel(x, pixelWidth);
}

double CpuDeviceT::overflowBound(OrientationT const& orientation, std::int32_t y) const
{
    ScanlineArrayT const& shape = orientation.getScanlines();
    float const ty = static_cast<float>(y) * m_RowHeight;
    return overflowCost(static_cast<double>(shape.height() + ty), static_cast<double>(shape.width() + 0.0f),
                        *m_pCurrentBox);
}

CpuDeviceT::OrientationWalkT CpuDeviceT::prepareWalk(OrientationT const& orientation,
                                                     std::vector<RowProbeT>& probes) const
{
    ScanlineArrayT const& shape = orientation.getScanlines();
    OrientationWalkT walk{&orientation, &shape, shape.width(), shape.height(), shape.rowCount(), 0, nullptr, 0,
                          false};
    probes.clear();
    std::uint32_t widest = 0;
    for (std::int32_t r = 0; r < walk.m_Rows; ++r)
    {
        // The row's longest span (the first of equal ones) and where it starts.
        std::vector<std::uint32_t> const& runs = shape.row(static_cast<std::size_t>(r)).m_Runs;
        std::uint32_t span = 0;
        std::uint32_t offset = 0;
        std::uint32_t position = 0;
        for (std::size_t k = 0; k + 1 < runs.size(); k += 2)
        {
            position += runs[k];
            if (runs[k + 1] > span)
            {
                span = runs[k + 1];
                offset = position;
            }
            position += runs[k + 1];
        }
        if (span == 0)
            continue;
        // For x in cell q, the span [x + offset, x + offset + span) covers
        // cells q + shift .. q + (offset + span) / C - 1 whole.
        std::int32_t const c = FreeRowIndexT::kCellUnits;
        std::int32_t const shift = static_cast<std::int32_t>((offset + 2 * c - 2) / c);
        std::int32_t const cells = std::clamp(
            static_cast<std::int32_t>((static_cast<std::int64_t>(offset) + span) / c) - shift, 0, 64);
        walk.m_CellProbes = walk.m_CellProbes || cells > 0;
        probes.push_back({r, FreeRowIndexT::classOf(static_cast<std::int32_t>(span)),
                          static_cast<std::int32_t>(offset), shift, cells});
        if (span > widest)
        {
            widest = span;
            walk.m_WidestRow = r;
            // The widest row leads: in a full row it alone rules the row out.
            std::swap(probes.front(), probes.back());
        }
    }
    walk.m_pProbes = probes.data();
    walk.m_ProbeCount = probes.size();
    return walk;
}

template <>
void CpuDeviceT::findLocationInRow<false>(OrientationT const& orientation, std::int32_t y,
                                          std::int32_t& zeroOverflowCount, LocationSearchResultT& best) const
{
    std::vector<RowProbeT> probes;
    walkRow(prepareWalk(orientation, probes), y, zeroOverflowCount, best, best.m_Cost);
}

std::int64_t CpuDeviceT::firstHopelessX(OrientationWalkT const& walk, std::int32_t y, double ceiling) const
{
    float const ty = static_cast<float>(y) * m_RowHeight;
    HopelessTestT const hopeless{m_pCurrentBox, walk.m_Width, ty, static_cast<double>(walk.m_Height + ty),
                                 ceiling, m_FailOnNoSpace};
    if (!hopeless(INT32_MAX))
        return INT64_MAX;
    // Hopeless is monotone in x: bisect for the first x where it holds.
    std::int64_t lo = -1; // not hopeless (or before 0)
    std::int64_t hi = INT32_MAX;
    while (hi - lo > 1)
    {
        std::int64_t const mid = lo + (hi - lo) / 2;
        (mid >= 0 && hopeless(static_cast<std::int32_t>(mid)) ? hi : lo) = mid;
    }
    return hi;
}

std::int32_t CpuDeviceT::nextRoomyRow(OrientationWalkT const& walk, std::int32_t y, std::int32_t last,
                                      std::int64_t hopelessX) const
{
    FreeRowIndexT const& index = *m_pCurrentFreeRows;
    std::size_t const n = walk.m_ProbeCount;
    // Each probe row in turn, from where the last one sent y: y is final
    // once all of them have room in one round.
    std::size_t satisfied = 0;
    for (std::size_t i = 0; satisfied < n; i = i + 1 == n ? 0 : i + 1)
    {
        RowProbeT const& probe = walk.m_pProbes[i];
        std::int64_t const before = hopelessX + probe.m_Offset;
        if (index.roomBefore(y + probe.m_Row, probe.m_Class, before))
        {
            ++satisfied;
            continue;
        }
        std::int32_t const j = index.nextRoomBefore(y + probe.m_Row, probe.m_Class, before);
        if (j == INT32_MAX)
            return INT32_MAX;
        y = j - probe.m_Row;
        if (y > last)
            return y;
        satisfied = 1;
    }
    return y;
}

std::int32_t CpuDeviceT::nextCandidateRow(OrientationWalkT const& walk, std::int32_t y, RowRangeT const& range,
                                          std::int64_t hopelessX) const
{
    if (hopelessX <= 0)
        return INT32_MAX; // every position of every row from y on is hopeless
    if (hopelessX == INT64_MAX || m_pCurrentFreeRows == nullptr)
        return y;
    for (;;)
    {
        std::int32_t const roomy = nextRoomyRow(walk, y, range.m_Last, hopelessX);
        if (roomy > range.m_Last)
            return roomy;
        // Up to the range's step; the probes look again from there.
        std::int32_t const steps = (roomy - range.m_First + range.m_Step - 1) / range.m_Step;
        std::int32_t const onStep = range.m_First + steps * range.m_Step;
        if (onStep == roomy)
            return roomy;
        y = onStep;
    }
}

void CpuDeviceT::walkRow(OrientationWalkT const& walk, std::int32_t y, std::int32_t& zeroOverflowCount,
                         LocationSearchResultT& best, double ceiling) const
{
    BucketScanlinesT const& box = *m_pCurrentBox;
    ScanlineSpanIndexT const& index = *m_pCurrentIndex;
    ScanlineArrayT const& shape = *walk.m_pShape;
    float const ty = static_cast<float>(y) * m_RowHeight;
    double const top = static_cast<double>(walk.m_Height + ty);
    std::int32_t const rows = walk.m_Rows;

    checkLocationRow(y);

    // Whether no position at x or right of it can cost less than the
    // ceiling or end the search: x never passes the leftmost fitting
    // position, so such a row is left at once.
    HopelessTestT const hopeless{&box, walk.m_Width, ty, top, ceiling, m_FailOnNoSpace};

    // The widest island row first: in a full row it alone shows that the
    // island cannot go left of the best so far.
    std::int32_t x = fitLowerBound(shape, index, y, walk.m_WidestRow, walk.m_WidestRow + 1);
    if (hopeless(x))
        return;
    // The cells where the island may fit left of the first hopeless x; x
    // moves to them, past cells that hold no fitting position.
    std::optional<CellCursorT> cells;
    constexpr std::int64_t kCell = FreeRowIndexT::kCellUnits;
    auto const nextCell = [&](std::int32_t from) -> std::optional<std::int32_t>
    {
        if (!cells)
            return from;
        std::int64_t const q = cells->next(from / kCell);
        if (q >= cells->end())
            return std::nullopt;
        return static_cast<std::int32_t>(std::max<std::int64_t>(from, q * kCell));
    };
    if (walk.m_CellProbes && m_pCurrentFreeRows != nullptr)
    {
        std::int64_t const end = std::min(firstHopelessX(walk, y, ceiling), kHopelessCap);
        cells.emplace(*m_pCurrentFreeRows, walk.m_pProbes, walk.m_ProbeCount, y, (end + kCell - 1) / kCell);
        std::optional<std::int32_t> const at = nextCell(x);
        if (!at)
            return;
        x = *at;
    }
    // The other rows: below and above the widest, whose bound is in x.
    x = std::max({x, fitLowerBound(shape, index, y, 0, walk.m_WidestRow),
                  fitLowerBound(shape, index, y, walk.m_WidestRow + 1, rows)});
    if (hopeless(x))
        return;
    // A snapped walk goes through the positions from 0 on; the cells only
    // showed that it would find nothing.
    if (m_PixelSnapping)
    {
        x = 0;
        cells.reset();
    }
    // After a jump: on to the next cell that may hold a fit.
    auto const moveOn = [&]
    {
        if (hopeless(x))
            return false;
        std::optional<std::int32_t> const at = nextCell(x);
        if (!at)
            return false;
        x = *at;
        return !hopeless(x);
    };
    for (;;)
    {
        checkLocationX(x);
        ScanTargetStatsT stats;
        bool fits = true;
        if (!m_PixelSnapping)
        {
            // Any jump that passes no fitting position finds the same
            // leftmost one: the rows are tried one at a time, round robin
            // from the one that failed last, until all of them fit at x.
            std::int32_t r = walk.m_WidestRow;
            for (std::int32_t passes = 0; passes < rows;)
            {
                ScanTargetStatsT one;
                if (testRowAgainstBox(shape.row(static_cast<std::size_t>(r)), index, y + r, x, one))
                {
                    ++passes;
                    r = r + 1 == rows ? 0 : r + 1;
                    continue;
                }
                x += one.m_Jump;
                passes = 0;
                if (!moveOn())
                    return;
            }
        }
        // Every row is tested, also after a failure: the jump is the
        // largest over the rows, and the left gaps add up in row order.
        for (std::int32_t r = 0; r < rows; ++r)
            fits = testRowAgainstBox(shape.row(static_cast<std::size_t>(r)), index, y + r, x, stats) && fits;
        if (fits)
        {
            LocationSearchResultT candidate;
            candidate.m_pOrientation = walk.m_pOrientation;
            double const right = static_cast<double>(walk.m_Width + static_cast<float>(x) * kUvPerUnit);
            if (m_FailOnNoSpace && (right > box.m_Width || top > box.m_Height))
            {
                candidate.m_Cost = DBL_MAX;
                candidate.m_Overflow = DBL_MAX;
            }
            else
            {
                float const leftGaps = stats.m_LeftGapSum * shape.rowHeight();
                candidate.m_Overflow = overflowCost(top, right, box);
                candidate.m_Cost =
                    static_cast<double>(kPositionWeight * leftGaps / walk.m_Height + kPositionWeight * ty) +
                    candidate.m_Overflow;
                if (candidate.m_Overflow == 0.0)
                    ++zeroOverflowCount;
            }
            candidate.m_X = x;
            candidate.m_Y = y;
            if (candidate.m_Cost < best.m_Cost)
                best.take(candidate);
            return;
        }
        x += stats.m_Jump;
        if (m_PixelSnapping)
            x = snapToPixel(x, m_PixelWidth);
        if (!moveOn())
            return;
    }
}

std::int32_t CpuDeviceT::firstRowInside(OrientationWalkT const& walk, RowRangeT const& range,
                                        LocationSearchResultT& inside) const
{
    // A ceiling of 0 makes every position with overflow hopeless.
    for (std::int32_t row = range.m_First; row <= range.m_Last; row += range.m_Step)
    {
        row = nextCandidateRow(walk, row, range, firstHopelessX(walk, row, 0.0));
        // The overflow bound grows with the row: no row from here on has a
        // position inside.
        if (row > range.m_Last || overflowBound(*walk.m_pOrientation, row) > 0.0)
            return INT32_MAX;
        std::int32_t zeroOverflowCount = 0;
        walkRow(walk, row, zeroOverflowCount, inside, 0.0);
        if (zeroOverflowCount > 0)
            return row;
    }
    return INT32_MAX;
}

void CpuDeviceT::walkRowsBelow(OrientationWalkT const& walk, RowRangeT const& range, double cap,
                               LocationSearchResultT& best) const
{
    double hopelessFor = std::numeric_limits<double>::quiet_NaN();
    std::int64_t hopelessX = INT64_MAX;
    for (std::int32_t row = range.m_First; row <= range.m_Last; row += range.m_Step)
    {
        double const ceiling = std::min(best.m_Cost, cap);
        if (ceiling != hopelessFor)
        {
            hopelessX = firstHopelessX(walk, row, ceiling);
            hopelessFor = ceiling;
        }
        row = nextCandidateRow(walk, row, range, hopelessX);
        if (row > range.m_Last)
            return;
        std::int32_t zeroOverflowCount = 0;
        walkRow(walk, row, zeroOverflowCount, best, ceiling);
    }
}

template <>
LocationSearchResultT CpuDeviceT::findBestLocationForOrientation<false>(OrientationT const& orientation) const
{
    RowRangeT const range = m_pCurrentBox->boxRowRange();
    LocationSearchResultT best = emptyResult();
    // The orientations of one island are searched on one thread each, and
    // a thread searches one orientation at a time.
    thread_local std::vector<RowProbeT> probes;
    OrientationWalkT const walk = prepareWalk(orientation, probes);
    std::int32_t zeroOverflowCount = 0;
    if (range.m_First > range.m_Last)
        return best;

    // The walk ends at the first row whose leftmost fit lies inside the
    // extents, and the overflow bound cannot end it before: up to that row
    // the bound is 0. So that row is looked for first, where only positions
    // inside count, and the rows below it after, where only positions that
    // cost no more than it count (of equal costs the lower row wins).
    if (m_ZeroOverflowStopCount == 1)
    {
        LocationSearchResultT inside = emptyResult();
        std::int32_t const y = firstRowInside(walk, range, inside);
        if (y != INT32_MAX)
        {
            RowRangeT below = range;
            below.m_Last = y - range.m_Step;
            walkRowsBelow(walk, below, std::nextafter(inside.m_Cost, std::numeric_limits<double>::infinity()),
                          best);
            return best.m_Cost <= inside.m_Cost ? best : inside;
        }
    }

    double hopelessFor = std::numeric_limits<double>::quiet_NaN();
    std::int64_t hopelessX = INT64_MAX;
    std::int32_t row = range.m_First;
    for (;;)
    {
        if (best.m_Cost != hopelessFor)
        {
            hopelessX = firstHopelessX(walk, row, best.m_Cost);
            hopelessFor = best.m_Cost;
        }
        std::int32_t const next = nextCandidateRow(walk, row, range, hopelessX);
        if (next != row)
        {
            // The rows passed over change nothing; the search ends where it
            // would have ended among them.
            if (next > range.m_Last || overflowBound(orientation, next) > best.m_Overflow)
                return best;
            row = next;
        }
        walkRow(walk, row, zeroOverflowCount, best, best.m_Cost);
        if (zeroOverflowCount == m_ZeroOverflowStopCount)
            return best;
        row += range.m_Step;
        if (overflowBound(orientation, row) > best.m_Overflow)
            return best;
        if (row > range.m_Last)
            return best;
    }
}

} // namespace tgrx_core
