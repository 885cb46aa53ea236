/*
 * Gives a location search lower bounds on what a row can cost, from its height and its overflow,
 * and a cancellation check that leaves the search by exception.
 */
#include "device/cpu_search_context.hpp"

#include "device/location_cost.hpp"
#include "foundation/errors.hpp"
#include "island/orientation.hpp"
#include "placement/stage_runner.hpp"

namespace tgrx_core
{

void CpuSearchContextT::checkCancelled() const
{
    if (m_pRunner != nullptr && m_pRunner->isCancelled())
        throw OpCancelledExceptionT();
}

double CpuSearchContextT::rowCostFloor(std::int32_t y) const
{
    // Costs add non-negative terms to the bottom's, in float, then the overflow.
    return static_cast<double>(kPositionWeight * (static_cast<float>(y) * m_RowHeight));
}

std::int32_t CpuSearchContextT::lastRowCostingAtMost(RowRangeT const& range, double cost) const
{
    if (rowCostFloor(range.m_First) > cost)
        return range.m_First - 1;
    std::int32_t lo = range.m_First; // floor at most cost
    // One past the range, so m_Last can be the answer; hi stays either this end or a row whose
    // floor exceeds cost.
    std::int32_t hi = range.m_Last + 1;
    // Halving relies on the floor not falling as y grows. For rows 0 to 9 with floors within cost
    // up to row 6, mid takes 5, 7, 6 and lo ends at 6.
    while (hi - lo > 1)
    {
        std::int32_t const mid = lo + (hi - lo) / 2;
        (rowCostFloor(mid) <= cost ? lo : hi) = mid;
    }
    return lo;
}

double CpuSearchContextT::overflowBound(OrientationT const& orientation, std::int32_t y) const
{
    ScanlineArrayT const& shape = orientation.getScanlines();
    float const ty = static_cast<float>(y) * m_RowHeight;
    // The added 0.0f is x = 0, the leftmost placement, which gives the smallest right edge.
    return overflowCost(static_cast<double>(shape.height() + ty), static_cast<double>(shape.width() + 0.0f),
                        *m_pBox);
}

} // namespace tgrx_core
