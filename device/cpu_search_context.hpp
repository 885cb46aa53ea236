#pragma once
// CpuSearchContextT: what one location search of the CPU device reads
// besides its island: the box, the stage's settings that shape the search,
// and the box's span indexes. The device builds one for each search
// (CpuDeviceT::findLocation) from the runner and its own indexes; every
// thread of the search reads it, and nothing changes it meanwhile.

#include "device/band_index.hpp"
#include "device/grouped_location_search.hpp"
#include "device/row_gap_tree.hpp"
#include "device/scanline_span_index.hpp"
#include "placement/device.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tgrx_core
{

class BucketScanlinesT;
class OrientationT;
class StageRunnerT;
struct RowRangeT;

struct CpuSearchContextT
{
    StageRunnerT const* m_pRunner = nullptr;
    BucketScanlinesT const* m_pBox = nullptr;
    // The stage's row height (1 / precision), UV.
    float m_RowHeight = 0.0f;
    bool m_FailOnNoSpace = false;
    // The advanced heuristic: orientations of the runner's skip mask are
    // left out.
    bool m_AdvancedHeuristic = false;
    bool m_PixelSnapping = false;
    std::int32_t m_PixelWidth = 0; // one texture pixel, units
    // Positions (or chunk results) with overflow 0 after which the
    // sequential search of one orientation stops; -1 never (grouped rows
    // are all searched).
    std::int32_t m_ZeroOverflowStopCount = 1;
    RunnerOrientationBlockT const* m_pOrientationBlock = nullptr;
    // The box's rows by band level (0: its own rows, also with groups; the
    // band levels without groups only), and their gap trees (without
    // groups).
    std::array<ScanlineSpanIndexT const*, BandIndexT::kLevels + 1> m_LevelRows{};
    std::array<RowGapTreeT const*, BandIndexT::kLevels + 1> m_GapTrees{};
    // With groups: the indexes of the box's and the runner's group rasters,
    // and the grouped search's context, which points at them.
    GroupSpanIndexesT m_GroupIndexes;
    GroupSearchContextT m_Group;
    // Tests: where the walks without groups add up the island rows they
    // test against box rows (null: not counted).
    std::atomic<std::int64_t>* m_pRowTests = nullptr;

    CpuSearchContextT() = default;
    // The group context points into the object: it does not move.
    CpuSearchContextT(CpuSearchContextT const&) = delete;
    CpuSearchContextT& operator=(CpuSearchContextT const&) = delete;

    // The defaults of a search: no orientation, costs +infinity, the row
    // height.
    LocationSearchResultT emptyResult() const
    {
        LocationSearchResultT result;
        result.m_RowHeight = m_RowHeight;
        return result;
    }
    // Whether the advanced heuristic leaves the orientation out.
    bool skipped(std::size_t orientation) const
    {
        return m_AdvancedHeuristic && m_pOrientationBlock->m_SkipMask[orientation] != 0;
    }
    // Throws OpCancelledExceptionT once the operation was cancelled: the
    // search looks at it for every chunk of rows it walks.
    void checkCancelled() const;
    // The cost of a position in row y without left gaps and overflow: no
    // position of the row or a higher one costs less.
    double rowCostFloor(std::int32_t y) const;
    // The last row of the range (not on its step) whose cost floor is at
    // most cost; range.m_First - 1 when there is none.
    std::int32_t lastRowCostingAtMost(RowRangeT const& range, double cost) const;
    // The smallest overflow cost any position of the orientation in row y can have.
    double overflowBound(OrientationT const& orientation, std::int32_t y) const;
};

} // namespace tgrx_core
