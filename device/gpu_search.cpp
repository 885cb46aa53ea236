/*
 * Collects what a GPU location search needs from the runner and turns the best record it finds
 * into a LocationSearchResultT. BestBlockT::result builds on emptyResult, so a search without a
 * winner still reports its row height, and passes a winner's cost through setRecordCost.
 */
#include "device/gpu_search.hpp"

#include "foundation/errors.hpp"
#include "island/orientation_container.hpp"
#include "pack/stage_params.hpp"
#include "pack/work_item.hpp"
#include "placement/stage_runner.hpp"

#include <cfloat>
#include <vector>

namespace tgrx_core::gpu
{

SearchIslandT searchIsland(DeviceT const& device, BucketIslandT const& island)
{
    SearchIslandT search;
    search.m_RowHeight = device.runner()->getParams().getRowHeight();
    search.m_pOrientations = island.orientations();
    search.m_Count = search.m_pOrientations != nullptr ? search.m_pOrientations->size() : 0;
    return search;
}

bool orientationSkipped(DeviceT const& device, std::size_t orientation)
{
    SubtaskWorkItemT const* const item = device.runner()->getWorkItem();
    if (item == nullptr || !item->getSearchFlags().m_AdvancedHeuristic)
        return false;
    std::vector<std::uint8_t> const& mask = device.orientationBlock().m_SkipMask;
    // An orientation past the end of the mask counts as not marked and is searched.
    return orientation < mask.size() && mask[orientation] != 0;
}

void setRecordCost(float cost, LocationSearchResultT& result)
{
    // Plain widening would turn FLT_MAX into about 3.4e38 with overflow 0, which would read as a
    // position inside the box.
    if (cost == FLT_MAX)
    {
        result.m_Cost = DBL_MAX;
        result.m_Overflow = DBL_MAX;
        return;
    }
    result.m_Cost = static_cast<double>(cost);
    result.m_Overflow = 0.0;
}

void stopIfCancelled(DeviceT const& device)
{
    if (device.runner()->isCancelled())
        throw OpCancelledExceptionT();
}

LocationSearchResultT emptyResult(float rowHeight)
{
    LocationSearchResultT result;
    result.m_RowHeight = rowHeight;
    return result;
}

LocationSearchResultT BestBlockT::result(OrientationContainerT const& orientations, float rowHeight) const
{
    LocationSearchResultT result = emptyResult(rowHeight);
    // Until a record wins, m_Orientation is just its initial 0, which must not be used as an
    // index: the list may be empty.
    if (!m_Found)
        return result;
    result.m_pOrientation = &orientations[m_Orientation];
    setRecordCost(m_Cost, result);
    // The row is already absolute, since offer added firstRow to it.
    result.m_X = m_X;
    result.m_Y = m_Y;
    return result;
}

} // namespace tgrx_core::gpu
