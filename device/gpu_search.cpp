#include "device/gpu_search.hpp"

#include "pack/work_item.hpp"
#include "placement/stage_runner.hpp"

#include <cfloat>
#include <cstdint>
#include <vector>

namespace tgrx_core::gpu
{

bool orientationSkipped(DeviceT const& device, std::size_t orientation)
{
    SubtaskWorkItemT const* const item = device.runner()->getWorkItem();
    if (item == nullptr || !item->getSearchFlags().m_AdvancedHeuristic)
        return false;
    std::vector<std::uint8_t> const& mask = device.orientationBlock().m_SkipMask;
    return orientation < mask.size() && mask[orientation] != 0;
}

void setRecordCost(float cost, LocationSearchResultT& result)
{
    if (cost == FLT_MAX)
    {
        result.m_Cost = DBL_MAX;
        result.m_Overflow = DBL_MAX;
        return;
    }
    result.m_Cost = static_cast<double>(cost);
    result.m_Overflow = 0.0;
}

LocationSearchResultT emptyResult(float rowHeight)
{
    LocationSearchResultT result;
    result.m_RowHeight = rowHeight;
    return result;
}

} // namespace tgrx_core::gpu
