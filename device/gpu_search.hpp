#pragma once
// Rules the location searches of both GPU devices share with each other:
// what a search starts from, which orientations it leaves out, and how the
// per-block best records that come back from the GPU become the runner's
// result.

#include "placement/device.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>

namespace tgrx_core
{
class OrientationContainerT;
}

namespace tgrx_core::gpu
{

// What a search reads first: the row height (std::runtime_error "Value not
// available" without task parameters, before any GPU work) and the island's
// orientations (none: count 0).
struct SearchIslandT
{
    float m_RowHeight = 0.0f;
    OrientationContainerT const* m_pOrientations = nullptr;
    std::size_t m_Count = 0;
};
SearchIslandT searchIsland(DeviceT const& device, BucketIslandT const& island);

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

// Candidate rows of one chunk of a search. A search runs its rows chunk by
// chunk, waits for each and reads the operation's cancel flag before the
// next, so that a cancel ends one island's search over a tall box soon; a
// search of one chunk waits no more than before. A multiple of the best-row
// block (512 candidates): each chunk's block records are the ones a search
// in one piece writes, so the result does not depend on the chunks.
inline constexpr std::uint32_t kSearchChunkCandidates = 16 * 512;

// Between two chunks of a search: OpCancelledExceptionT once the runner's
// operation is cancelled.
void stopIfCancelled(DeviceT const& device);

// The cheapest of the block records a search reads back, offered
// orientation by orientation and block by block: a record replaces the best
// only when it costs strictly less, so of equal costs the earlier one stays.
// Records without a position carry +infinity and never win.
class BestBlockT
{
public:
    // A record {row, x, cost} of the orientation; its row counts from
    // firstRow.
    template <class RecordT>
    void offer(std::size_t orientation, RecordT const& record, std::int32_t firstRow = 0)
    {
        if (!(record.m_Cost < m_Cost))
            return;
        m_Cost = record.m_Cost;
        m_Orientation = orientation;
        m_X = record.m_X;
        m_Y = record.m_Row + firstRow;
        m_Found = true;
    }

    // The best record as a location of its orientation in the list; the
    // empty result when no record was offered.
    LocationSearchResultT result(OrientationContainerT const& orientations, float rowHeight) const;

private:
    float m_Cost = std::numeric_limits<float>::infinity();
    std::size_t m_Orientation = 0;
    std::int32_t m_X = 0;
    std::int32_t m_Y = 0;
    bool m_Found = false;
};

} // namespace tgrx_core::gpu
