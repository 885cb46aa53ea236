// The CPU device's grouped search of one orientation: the edge row below the
// group, the rows that meet the group's rows and the edge row above it, one
// after the other (with the overflow bound ending the walk upward) or in
// chunks of rows run as tasks. Both find the same position: the chunks keep
// what each of their walks found and the merge replays the sequential
// walk's overflow bound over it, so the result does not depend on how many
// workers share the rows. The walks themselves are the grouped search's
// (grouped_location_search.cpp), reading the device's span indexes.

#include "device/cpu_device.hpp"

#include "island/orientation.hpp"
#include "placement/stage_runner.hpp"

#include <atomic>

namespace tgrx_core
{

namespace
{

// The rows the edge walks pair: the group's first non-empty and last rows,
// the island's first and last rows (null when missing).
struct EdgeRowsT
{
    ScanlineRowT const* m_pGroupFirst = nullptr;
    ScanlineRowT const* m_pGroupLast = nullptr;
    ScanlineRowT const* m_pIslandFirst = nullptr;
    ScanlineRowT const* m_pIslandLast = nullptr;
};

EdgeRowsT edgeRows(StageRunnerT const& runner, OrientationT const& orientation)
{
    ScanlineArrayT const& group = runner.getGroupScanlines();
    ScanlineArrayT const& shape = orientation.getScanlines();
    EdgeRowsT rows;
    std::int32_t const first = group.firstNonEmptyRowCached();
    if (first >= 0)
        rows.m_pGroupFirst = &group.row(static_cast<std::size_t>(first));
    if (group.rowCount() > 0)
        rows.m_pGroupLast = &group.row(static_cast<std::size_t>(group.rowCount() - 1));
    if (shape.rowCount() > 0)
    {
        rows.m_pIslandFirst = &shape.row(0);
        rows.m_pIslandLast = &shape.row(static_cast<std::size_t>(shape.rowCount() - 1));
    }
    return rows;
}

// Whether the sequential walk asks the overflow bound before it walks row
// y of the range: before every row but the first it walks and, after the
// edge row below, the first row of its loop (the edge row above is asked).
bool boundAskedBefore(RowRangeT const& range, std::int32_t y)
{
    if (y == range.m_First)
        return false;
    bool const edgeAbove = range.m_SearchAboveGroup && y == range.m_Last;
    return edgeAbove || !(range.m_SearchBelowGroup && y == range.m_First + range.m_Step);
}

} // namespace

template <>
void CpuDeviceT::findLocationInRow<true>(OrientationT const& orientation, std::int32_t y,
                                         std::int32_t& zeroOverflowCount, LocationSearchResultT& best) const
{
    GroupedSearchT(m_GroupContext, orientation).walkRow(y, zeroOverflowCount, best, best.m_Cost);
}

template <>
LocationSearchResultT CpuDeviceT::findBestLocationForOrientation<true>(OrientationT const& orientation) const
{
    RowRangeT const range = m_pCurrentBox->searchRowRange(orientation);
    GroupedSearchT const search(m_GroupContext, orientation);
    EdgeRowsT const edges = edgeRows(*runner(), orientation);
    std::int32_t const step = range.m_Step;
    std::int32_t const first = range.m_First + (range.m_SearchBelowGroup ? step : 0);
    std::int32_t const last = range.m_Last - (range.m_SearchAboveGroup ? step : 0);
    LocationSearchResultT best = emptyResult();
    std::int32_t zeroOverflowCount = 0;
    if (range.m_SearchBelowGroup)
        search.walkEdge(first - step, &zeroOverflowCount, best, edges.m_pGroupFirst, edges.m_pIslandLast);
    if (first <= last)
    {
        for (std::int32_t row = first;;)
        {
            search.walkRow(row, zeroOverflowCount, best, best.m_Cost);
            if (zeroOverflowCount == m_ZeroOverflowStopCount)
                break;
            row += step;
            if (overflowBound(orientation, row) > best.m_Overflow || row > last)
                break;
        }
    }
    if (range.m_SearchAboveGroup && overflowBound(orientation, last + step) <= best.m_Overflow)
        search.walkEdge(last + step, &zeroOverflowCount, best, edges.m_pGroupLast, edges.m_pIslandFirst);
    return best;
}

void CpuDeviceT::searchGroupChunk(OrientationT const& orientation, RowRangeT const& range, OrientDataT& slot,
                                  std::size_t chunkIndex, double below) const
{
    std::int32_t const step = range.m_Step;
    GroupedSearchT const search(m_GroupContext, orientation);
    EdgeRowsT const edges = edgeRows(*runner(), orientation);
    ChunkT& chunk = slot.m_Chunks[chunkIndex];
    // Counts of zero overflow costs stop nothing here.
    std::int32_t zeroOverflowCount = 0;
    auto const recordAfter = [&](double before)
    {
        if (chunk.m_Best.m_Cost < before)
        {
            chunk.m_Improvements[static_cast<std::size_t>(chunk.m_ImprovementCount++)] = chunk.m_Best;
            slot.m_pPublished[chunkIndex].store(chunk.m_Best.m_Cost, std::memory_order_relaxed);
        }
    };
    // Whether the sequential walk surely stops below row y: every part of
    // the grouped cost but the overflow is non-negative, so the best below
    // y, which costs at most the ceiling, overflows by at most the ceiling.
    // Nothing at y or above can then change the merged result.
    auto const unreached = [&](std::int32_t y)
    {
        return boundAskedBefore(range, y) &&
               overflowBound(orientation, y) > chunkCeiling(slot, chunkIndex, below);
    };

    std::int32_t first = chunk.m_FirstRow;
    std::int32_t last = chunk.m_LastRow;
    if (chunk.m_EdgeBelow)
    {
        double const before = chunk.m_Best.m_Cost;
        search.walkEdge(first, &zeroOverflowCount, chunk.m_Best, edges.m_pGroupFirst, edges.m_pIslandLast);
        recordAfter(before);
        first += step;
    }
    if (chunk.m_EdgeAbove)
        last -= step;
    for (std::int32_t row = first; row <= last; row += step)
    {
        if (unreached(row))
            return;
        // A row that cannot beat what lower rows found cannot change the
        // merged result: lower rows win ties.
        double const before = chunk.m_Best.m_Cost;
        search.walkRow(row, zeroOverflowCount, chunk.m_Best, chunkCeiling(slot, chunkIndex, below));
        recordAfter(before);
    }
    // The edge row above last, as the rows are walked upward: of equal
    // costs the lower row wins here too.
    if (chunk.m_EdgeAbove && !unreached(chunk.m_LastRow))
    {
        double const before = chunk.m_Best.m_Cost;
        search.walkEdge(chunk.m_LastRow, &zeroOverflowCount, chunk.m_Best, edges.m_pGroupLast,
                        edges.m_pIslandFirst);
        recordAfter(before);
    }
}

bool CpuDeviceT::mergeGroupChunks(OrientationT const& orientation, RowRangeT const& range,
                                  OrientDataT const& slot, LocationSearchResultT& best) const
{
    // The best only changes where a chunk's best went down, and the bound
    // only grows upward: asking it at those rows alone stops the merge
    // where the sequential walk stops, at the latest before the first row
    // it would not have walked that lowered a chunk's best.
    for (ChunkT const& chunk : slot.m_Chunks)
    {
        for (std::int32_t i = 0; i < chunk.m_ImprovementCount; ++i)
        {
            LocationSearchResultT const& found = chunk.m_Improvements[static_cast<std::size_t>(i)];
            if (boundAskedBefore(range, found.m_Y) && overflowBound(orientation, found.m_Y) > best.m_Overflow)
                return true;
            // Of equal costs the lower row wins.
            if (found.m_Cost < best.m_Cost)
                best.take(found);
        }
    }
    return false;
}

} // namespace tgrx_core
