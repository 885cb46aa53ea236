#pragma once
// Rules the location searches of both GPU devices share with each other:
// which orientations a search leaves out, how a per-block best record's cost
// becomes the runner's cost, and what a search that found nothing returns.

#include "placement/device.hpp"

#include <cstddef>

namespace tgrx_core::gpu
{

// Orientation skipping is on for the runner's current work item and the
// runner marked the orientation.
bool orientationSkipped(DeviceT const& device, std::size_t orientation);

// A best record's cost as the runner reads it: the largest finite float (a
// position outside the box of a stage that fails on no space) becomes the
// largest double, as cost and overflow; any other cost is widened, with
// overflow 0.
void setRecordCost(float cost, LocationSearchResultT& result);

// No orientation, cost and overflow +infinity, the row height.
LocationSearchResultT emptyResult(float rowHeight);

} // namespace tgrx_core::gpu
