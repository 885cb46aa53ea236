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

class ScanlineArrayT;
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

// The CPU's grouped search as the edge search of a GPU device: the box's
// candidate rows around the runner's group, and the edge walk reading the
// arrays of the device's runner and of the box directly (a GPU device keeps
// no span indexes of them).
class RunnerGroupEdgesT final : public GroupEdgeSearchT
{
public:
    explicit RunnerGroupEdgesT(DeviceT const& device) : m_pDevice(&device) {}

    RowRangeT searchRowRange(BucketScanlinesT const& box, OrientationT const& orientation) const override;
    void findLocationAtGroupEdge(BucketScanlinesT const& box, OrientationT const& orientation, std::int32_t y,
                                 ScanlineRowT const& groupEdgeRow, ScanlineRowT const& islandEdgeRow,
                                 LocationSearchResultT& best) const override;

private:
    DeviceT const* m_pDevice;
};

// The rows of a range that the GPU sweeps: the range without the edge rows
// it flags, which the edge walks take. Empty (last < first) when the range
// holds its edge rows alone.
RowRangeT sweptRows(RowRangeT const& range);

// The edge walks of one orientation at the edge rows the range flags: below
// the group its first non-empty row faces the island's top row, above it its
// last row faces the island's bottom row. Nothing is walked without group
// rows or island rows.
void walkGroupEdges(GroupEdgeSearchT const& edges, BucketScanlinesT const& box,
                    OrientationT const& orientation, RowRangeT const& range, ScanlineArrayT const& group,
                    LocationSearchResultT& best);

} // namespace tgrx_core
