#pragma once
// What the grouped searches of the GPU devices take from the CPU's grouped
// search: the candidate rows of an orientation around the current group, and
// the walk along the row just below or just above the group, where contact
// is decided by the group's and the island's facing rows alone and only the
// touching positions need trying. The GPU sweeps the rows in between.

#include "placement/device.hpp"
#include "placement/stage_runner.hpp"

#include <cstdint>

namespace tgrx_core
{

struct ScanlineRowT;

class GroupEdgeSearchT
{
public:
    virtual ~GroupEdgeSearchT() = default;

    // The candidate rows of the orientation in the box; the two flags ask
    // for the edge walks at the range's first and last row.
    virtual RowRangeT searchRowRange(BucketScanlinesT const& box, OrientationT const& orientation) const = 0;
    // Scores the positions of row y where the island's edge row touches
    // the group's edge row and replaces best by one that costs strictly less.
    virtual void findLocationAtGroupEdge(BucketScanlinesT const& box, OrientationT const& orientation,
                                         std::int32_t y, ScanlineRowT const& groupEdgeRow,
                                         ScanlineRowT const& islandEdgeRow,
                                         LocationSearchResultT& best) const = 0;
};

} // namespace tgrx_core
