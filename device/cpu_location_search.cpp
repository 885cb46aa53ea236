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

#include "device/cpu_device.hpp"

#include "device/location_cost.hpp"
#include "device/row_test.hpp"
#include "island/orientation.hpp"
#include "pack/stage.hpp"
#include "pack/stage_params.hpp"
#include "placement/stage_runner.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace tgrx_core
{

namespace
{

constexpr float kUvPerUnit = ScanlineArrayT::kUvPerUnit;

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

CpuDeviceT::OrientationWalkT CpuDeviceT::prepareWalk(OrientationT const& orientation) const
{
    ScanlineArrayT const& shape = orientation.getScanlines();
    OrientationWalkT walk{&orientation, &shape, shape.width(), shape.height(), shape.rowCount(), 0};
    std::uint32_t widest = 0;
    for (std::int32_t r = 0; r < walk.m_Rows; ++r)
    {
        std::uint32_t const span = ScanlineArrayT::rowMaxSpan(shape.row(static_cast<std::size_t>(r)));
        if (span > widest)
        {
            widest = span;
            walk.m_WidestRow = r;
        }
    }
    return walk;
}

template <>
void CpuDeviceT::findLocationInRow<false>(OrientationT const& orientation, std::int32_t y,
                                          std::int32_t& zeroOverflowCount, LocationSearchResultT& best) const
{
    walkRow(prepareWalk(orientation), y, zeroOverflowCount, best, best.m_Cost);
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
    auto const hopeless = [&](std::int32_t x)
    {
        double const right = static_cast<double>(walk.m_Width + static_cast<float>(x) * kUvPerUnit);
        if (m_FailOnNoSpace && (right > box.m_Width || top > box.m_Height))
            return ceiling <= DBL_MAX; // outside the box: DBL_MAX at best
        double const overflow = overflowCost(top, right, box);
        return overflow > 0.0 && static_cast<double>(kPositionWeight * ty) + overflow >= ceiling;
    };

    // The widest island row first: in a full row it alone shows that the
    // island cannot go left of the best so far.
    std::int32_t x = fitLowerBound(shape, index, y, walk.m_WidestRow, walk.m_WidestRow + 1);
    if (hopeless(x))
        return;
    // The other rows: below and above the widest, whose bound is in x.
    x = std::max({x, fitLowerBound(shape, index, y, 0, walk.m_WidestRow),
                  fitLowerBound(shape, index, y, walk.m_WidestRow + 1, rows)});
    if (hopeless(x))
        return;
    if (m_PixelSnapping)
        x = 0;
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
                if (hopeless(x))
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
        if (hopeless(x))
            return;
    }
}

template <>
LocationSearchResultT CpuDeviceT::findBestLocationForOrientation<false>(OrientationT const& orientation) const
{
    RowRangeT const range = m_pCurrentBox->boxRowRange();
    LocationSearchResultT best = emptyResult();
    OrientationWalkT const walk = prepareWalk(orientation);
    std::int32_t zeroOverflowCount = 0;
    if (range.m_First > range.m_Last)
        return best;
    std::int32_t row = range.m_First;
    for (;;)
    {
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
