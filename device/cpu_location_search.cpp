// The location search of one orientation in one box, without groups: the
// candidate rows bottom up, in each row the x walk to the leftmost position
// where every island row fits, its cost, and the two early stops (a position
// inside the extents; a row whose every position would overflow more than
// the best so far).
//
// Two shortcuts keep the walk short without changing what it finds:
// - the walk starts at a lower bound of the leftmost fitting x: every island
//   span needs a free stretch at least as long as itself in its box row, and
//   the first such stretch of each row is a binary search away;
// - a row whose cheapest possible position (at that bound) would overflow
//   and cost no less than the best so far is not walked: it could neither
//   replace the best nor end the search.
// With pixel-perfect alignment the walk's snapping depends on the positions
// it visits, so there it starts at 0 as the plain walk does.

#include "device/cpu_device.hpp"

#include "device/row_test.hpp"
#include "island/orientation.hpp"
#include "pack/stage.hpp"
#include "pack/stage_params.hpp"
#include "placement/stage_runner.hpp"

#include <cfloat>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace tgrx_core
{

namespace
{

// Overflow beyond the extents costs this much per UV unit.
constexpr double kOverflowWeight = 1000000.0;
// Cost weight of the mean left gap and of the island's bottom.
constexpr float kPositionWeight = 10.0f;
// A position at most this many units past a pixel boundary counts as on it.
constexpr std::int32_t kPixelSnapTolerance = 5;

constexpr float kUvPerUnit = ScanlineArrayT::kUvPerUnit;

[[noreturn]] void throwNegativeY()
{
    throw std::runtime_error("Scanlines check: location.y cannot be less than 0");
}

[[noreturn]] void throwNegativeX()
{
    throw std::runtime_error("Scanlines check: location.x cannot be less than 0");
}

// The overflow cost of a position whose shape reaches top and right.
double overflowCost(double top, double right, BucketScanlinesT const& box)
{
    double const d = std::max(top - box.m_ExtentH, right - box.m_ExtentW);
    return d < 0.0 ? 0.0 : kOverflowWeight * d;
}

// The leftmost x at which each span of each island row could lie in a free
// stretch of its box row; no fitting position lies left of it.
std::int32_t fitLowerBound(ScanlineArrayT const& shape, ScanlineSpanIndexT const& box, std::int32_t y)
{
    std::int32_t bound = 0;
    std::int32_t const rows = shape.rowCount();
    for (std::int32_t r = 0; r < rows; ++r)
    {
        IndexedRowT const* const boxRow = box.row(y + r);
        if (boxRow == nullptr)
            break; // this and every higher box row is free
        if (boxRow->m_Spans.empty())
            continue;
        std::vector<std::uint32_t> const& runs = shape.row(static_cast<std::size_t>(r)).m_Runs;
        std::int32_t offset = 0;
        for (std::size_t k = 0; k + 1 < runs.size(); k += 2)
        {
            offset += static_cast<std::int32_t>(runs[k]);
            std::int32_t const length = static_cast<std::int32_t>(runs[k + 1]);
            bound = std::max(bound, boxRow->firstGapAtLeast(length) - offset);
            offset += length;
        }
    }
    return bound;
}

} // namespace

double CpuDeviceT::overflowBound(OrientationT const& orientation, std::int32_t y) const
{
    ScanlineArrayT const& shape = orientation.getScanlines();
    float const ty = static_cast<float>(y) * m_RowHeight;
    return overflowCost(static_cast<double>(shape.height() + ty), static_cast<double>(shape.width() + 0.0f),
                        *m_pCurrentBox);
}

void CpuDeviceT::findLocationInRow(OrientationT const& orientation, std::int32_t y, std::int32_t& zeroOverflowCount,
                                   LocationSearchResultT& best) const
{
    BucketScanlinesT const& box = *m_pCurrentBox;
    ScanlineSpanIndexT const& index = *m_pCurrentIndex;
    ScanlineArrayT const& shape = orientation.getScanlines();
    float const shapeWidth = shape.width();
    float const shapeHeight = shape.height();
    float const ty = static_cast<float>(y) * m_RowHeight;
    std::int32_t const rows = shape.rowCount();

    if (y < 0)
        throwNegativeY();
    std::int32_t const lowerBound = fitLowerBound(shape, index, y);

    // A row that can neither beat the best nor end the search is skipped.
    double const rightAtBound = static_cast<double>(shapeWidth + static_cast<float>(lowerBound) * kUvPerUnit);
    if (m_FailOnNoSpace && (rightAtBound > box.m_Width || static_cast<double>(ty + shapeHeight) > box.m_Height))
    {
        // Every position of the row lies outside the box.
        if (best.m_Cost <= DBL_MAX)
            return;
    }
    else
    {
        double const overflowAtBound = overflowCost(static_cast<double>(shapeHeight + ty), rightAtBound, box);
        if (overflowAtBound > 0.0 &&
            static_cast<double>(kPositionWeight * ty) + overflowAtBound >= best.m_Cost)
            return;
    }

    std::int32_t x = m_PixelSnapping ? 0 : lowerBound;
    for (;;)
    {
        if (x < 0)
            throwNegativeX();
        ScanTargetStatsT stats;
        bool fits = true;
        // Every row is tested, also after a failure: the jump is the
        // largest over the rows.
        for (std::int32_t r = 0; r < rows; ++r)
            fits = testRowAgainstBox(shape.row(static_cast<std::size_t>(r)), index, y + r, x, stats) && fits;
        if (fits)
        {
            LocationSearchResultT candidate;
            candidate.m_pOrientation = &orientation;
            double const right = static_cast<double>(shapeWidth + static_cast<float>(x) * kUvPerUnit);
            if (m_FailOnNoSpace && (right > box.m_Width || static_cast<double>(ty + shapeHeight) > box.m_Height))
            {
                candidate.m_Cost = DBL_MAX;
                candidate.m_Overflow = DBL_MAX;
            }
            else
            {
                float const leftGaps = stats.m_LeftGapSum * shape.rowHeight();
                candidate.m_Overflow = overflowCost(static_cast<double>(shapeHeight + ty), right, box);
                candidate.m_Cost =
                    static_cast<double>(kPositionWeight * leftGaps / shapeHeight + kPositionWeight * ty) + candidate.m_Overflow;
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
        {
            float const pixel = static_cast<float>(m_PixelWidth);
            std::int32_t const snapped = static_cast<std::int32_t>(
                std::ceil(static_cast<float>(x - kPixelSnapTolerance) / pixel) * pixel);
            x = std::max(x, snapped);
        }
    }
}

LocationSearchResultT CpuDeviceT::findBestLocationForOrientation(OrientationT const& orientation) const
{
    RowRangeT const range = m_pCurrentBox->boxRowRange();
    LocationSearchResultT best = emptyResult();
    std::int32_t zeroOverflowCount = 0;
    if (range.m_First > range.m_Last)
        return best;
    std::int32_t row = range.m_First;
    for (;;)
    {
        findLocationInRow(orientation, row, zeroOverflowCount, best);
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
