/*
 * Joins the GPU sweep to the CPU's grouped search around the current group. A range from
 * searchRowRange is split in two: sweptRows keeps the inner rows, and walkGroupEdges sends the
 * flagged edge rows through a GroupEdgeSearchT. Both need the same range, or rows are searched
 * twice or left out.
 */
#include "device/group_edge_search.hpp"

#include "device/grouped_location_search.hpp"
#include "foundation/scanline_array.hpp"
#include "island/orientation.hpp"

#include <cstddef>

namespace tgrx_core
{

RowRangeT RunnerGroupEdgesT::searchRowRange(BucketScanlinesT const& box,
                                            OrientationT const& orientation) const
{
    return box.searchRowRange(orientation);
}

void RunnerGroupEdgesT::findLocationAtGroupEdge(BucketScanlinesT const& box, OrientationT const& orientation,
                                                std::int32_t y, ScanlineRowT const& groupEdgeRow,
                                                ScanlineRowT const& islandEdgeRow,
                                                LocationSearchResultT& best) const
{
    // The null index pointer makes the walk read the arrays run by run.
    GroupSearchContextT const context{m_pDevice->runner(), &m_pDevice->orientationBlock(), &box, nullptr};
    // The qualified name is needed because the member of the same name hides the free function.
    tgrx_core::findLocationAtGroupEdge(context, orientation, y, nullptr, best, &groupEdgeRow, &islandEdgeRow);
}

RowRangeT sweptRows(RowRangeT const& range)
{
    RowRangeT rows = range;
    // A step below 1 counts as 1; with 0 the edge rows would stay in the sweep.
    rows.m_Step = range.m_Step >= 1 ? range.m_Step : 1;
    // Rows 4 to 10 with step 3 and both flags leave row 7 alone; rows 4 to 4 become 7 to 1, which
    // is empty.
    if (range.m_SearchBelowGroup)
        rows.m_First += rows.m_Step;
    if (range.m_SearchAboveGroup)
        rows.m_Last -= rows.m_Step;
    return rows;
}

void walkGroupEdges(GroupEdgeSearchT const& edges, BucketScanlinesT const& box,
                    OrientationT const& orientation, RowRangeT const& range, ScanlineArrayT const& group,
                    LocationSearchResultT& best)
{
    ScanlineArrayT const& shape = orientation.getScanlines();
    if (group.empty() || shape.empty())
        return;
    std::int32_t const groupFirst = group.firstNonEmptyRowCached();
    // A negative row would wrap to a huge index in the cast.
    if (range.m_SearchBelowGroup && groupFirst >= 0)
        edges.findLocationAtGroupEdge(box, orientation, range.m_First,
                                      group.row(static_cast<std::size_t>(groupFirst)),
                                      shape.row(static_cast<std::size_t>(shape.rowCount() - 1)), best);
    // The same best runs through both walks, so at equal cost the position below the group stays.
    if (range.m_SearchAboveGroup)
        edges.findLocationAtGroupEdge(box, orientation, range.m_Last,
                                      group.row(static_cast<std::size_t>(group.rowCount() - 1)), shape.row(0),
                                      best);
}

} // namespace tgrx_core
