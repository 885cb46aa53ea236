#pragma once
// The grouped location search: where to put the next island of a group that
// the stage runner is placing (groups_together) so that it sits tight
// against the islands of its group already placed.
//
// The group being placed lives in the runner's group scanlines (and,
// u/v-swapped, its group-shape scanlines); partial groups frozen by an
// earlier attempt in its frozen scanlines; committed groups and everything
// else in the box's occupied scanlines (and, swapped, the box's group-shape
// scanlines). A position is only worth evaluating where the island touches
// the group: side by side in a row (a row of the island ends where a group
// span starts, or starts where one ends), or on top of or below it. Its cost
// (evaluateLocation) adds to ten times the right and top edges the squared
// length of the island's sides that face no part of the group nearer than
// anything else (rows and, through the swapped rasters, columns), times the
// stage's grouping distance weight, and the area of the gaps between the
// island and the group, times the grouping contact weight.
//
// Two walks along one row:
// - GroupedSearchT::walkRow: rows that overlap the group's rows; every x
//   where the island fits and touches the group (or, for a group's first
//   island, the leftmost fitting x) is evaluated; between those the walk
//   moves by the right clearance to the group or past the next group span;
// - findLocationAtGroupEdge: the row just below or just above the group;
//   the x positions where a span of the island's facing row starts or ends
//   with a span of the group's edge row.
//
// The GPU devices call findLocationAtGroupEdge with their own stage runner
// and box; the CPU device passes its span indexes of the five arrays in the
// context, so its row tests are binary searches. Both read the same rows and
// find the same positions. Everything here only reads: several threads may
// search at once while the runner changes nothing. A walk asks the
// operation's cancel flag every so many row tests (location_cost.hpp).

#include "device/row_test.hpp"
#include "device/scanline_span_index.hpp"
#include "foundation/scanline_array.hpp"
#include "placement/device.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace tgrx_core
{

class BucketScanlinesT;
class OrientationT;
class StageRunnerT;

// Span indexes of the arrays a grouped search reads, each kept in step with
// its array by the device that owns them.
struct GroupSpanIndexesT
{
    ScanlineSpanIndexT const* m_pBox = nullptr;       // the box's occupied scanlines
    ScanlineSpanIndexT const* m_pBoxGroups = nullptr; // the box's group-shape scanlines
    ScanlineSpanIndexT const* m_pGroup = nullptr;     // the runner's group scanlines
    ScanlineSpanIndexT const* m_pGroupShapes = nullptr;
    ScanlineSpanIndexT const* m_pFrozen = nullptr;
};

// What a grouped search needs besides the island.
struct GroupSearchContextT
{
    StageRunnerT const* m_pRunner = nullptr;
    // The runner's orientation block: the column weight of the current group.
    RunnerOrientationBlockT const* m_pOrientationBlock = nullptr;
    BucketScanlinesT const* m_pBox = nullptr;
    // Indexes of the arrays when the caller keeps them; null: the arrays of
    // the runner and the box are read directly.
    GroupSpanIndexesT const* m_pIndexes = nullptr;
};

// What a grouped search reads of the stage, the work item and the group,
// once per orientation search.
struct GroupSearchSettingsT
{
    float m_RowHeight = 0.0f;      // 1 / N
    float m_DistanceWeight = 0.0f; // of the squared exposed length
    float m_ContactWeight = 0.0f;  // of the contact-gap area
    bool m_FailOnNoSpace = false;
    bool m_PixelSnapping = false;
    std::int32_t m_PixelWidth = 0; // one texture pixel, units
    // The heuristic search of groups weights the column pass's exposed
    // sides by the runner's column weight.
    bool m_WeightColumns = false;
    double m_ColumnWeight = 1.0;
};

// One orientation's grouped search in one box: the settings, the island's
// rasters and the five arrays (indexes or arrays), gathered once; the two
// walks along a row. Only reads; several threads may walk one at once.
class GroupedSearchT
{
public:
    // std::runtime_error "Value not available" without a resolution.
    GroupedSearchT(GroupSearchContextT const& context, OrientationT const& orientation);

    // The grouped x walk along row y (rows that meet the group's rows, or
    // any row while the group is empty), into best, counting evaluated
    // positions with overflow cost 0. The walk leaves the row once no
    // position to its right can cost less than the ceiling or best's cost:
    // such positions could not change the search's result.
    void walkRow(std::int32_t y, std::int32_t& zeroOverflowCount, LocationSearchResultT& best,
                 double ceiling) const;
    // The same, with what the walks of the rows below taught (kept by the
    // caller from row to row): where a position is cheapest to rule out.
    // It changes how fast the walk goes, never what it finds.
    struct RowWalkHintT
    {
        // More rows rule out more positions (tiles of 100 islands at
        // precision 2000: a full test of a position that does not fit in
        // one of 5 rows walked with 4 rows, one of 10 with 8, nearly every
        // row with none), each at the cost of three short row tests at
        // every position.
        static constexpr std::size_t kProbeRows = 8;
        // The island rows to test first, latest first; -1: none.
        std::array<std::int32_t, kProbeRows> m_ProbeRows = []
        {
            std::array<std::int32_t, kProbeRows> rows{};
            rows.fill(-1);
            return rows;
        }();
        // Row r blocked a position: it goes first, the oldest other one out.
        void remember(std::int32_t r)
        {
            auto const end = std::find(m_ProbeRows.begin(), m_ProbeRows.end() - 1, r);
            std::copy_backward(m_ProbeRows.begin(), end, end + 1);
            m_ProbeRows.front() = r;
        }
    };
    void walkRow(std::int32_t y, std::int32_t& zeroOverflowCount, LocationSearchResultT& best, double ceiling,
                 RowWalkHintT& hint) const;
    // The x walk along row y just below or just above the group: see
    // findLocationAtGroupEdge. zeroOverflowCount may be null.
    void walkEdge(std::int32_t y, std::int32_t* zeroOverflowCount, LocationSearchResultT& best,
                  ScanlineRowT const* groupEdgeRow, ScanlineRowT const* islandEdgeRow) const;

    GroupSearchSettingsT const& settings() const { return m_Settings; }

private:
    template <class RowsT> struct RowsOfT;
    template <class RowsT> class WalkT;

    GroupSearchSettingsT m_Settings;
    // Asked for the operation's cancel during long walks.
    StageRunnerT const* m_pRunner;
    BucketScanlinesT const* m_pBox;
    OrientationT const* m_pOrientation;
    ScanlineArrayT const* m_pShape;
    ScanlineArrayT const* m_pSwapped;
    std::int32_t m_GroupRows;
    GroupSpanIndexesT const* m_pIndexes;
    // The arrays read directly when there are no indexes.
    ArrayRowsT m_Box;
    ArrayRowsT m_BoxGroups;
    ArrayRowsT m_Group;
    ArrayRowsT m_GroupShapes;
    ArrayRowsT m_Frozen;
};

// The x walk along row y just below or just above the group: the island's
// facing edge row against the group's edge row. Evaluates every position
// where the island fits the box and the frozen groups and its edge row
// overlaps or touches the group's; best takes a position when it costs
// strictly less; every evaluated position with overflow cost 0 adds 1 to
// *zeroOverflowCount (when given). Null or empty rows find nothing.
// std::runtime_error "Value not available" without a resolution; the
// "Scanlines check" error for y < 0.
void findLocationAtGroupEdge(GroupSearchContextT const& context, OrientationT const& orientation,
                             std::int32_t y, std::int32_t* zeroOverflowCount, LocationSearchResultT& best,
                             ScanlineRowT const* groupEdgeRow, ScanlineRowT const* islandEdgeRow);

// The column pass: every row of the island's swapped raster at the swapped
// location against the box's and the runner's group-shape rows (ArrayRowsT
// or ScanlineSpanIndexT). result: the statistics of both targets folded
// together (contact gaps and exposed sides are the group's). Returns whether
// every column fits, which callers ignore. The "Scanlines check" errors for
// a negative location.
template <class RowsT>
bool measureColumnContact(ScanlineArrayT const& swappedIsland, RowsT const& boxGroups,
                          RowsT const& groupShapes, ScanlineLocationT const& swapped,
                          ScanTargetStatsT& result);

// The grouped cost of the orientation at location {row height, x, y} with
// the row statistics: ten times the right and top edges, plus the grouping
// distance weight times the squared exposed length (exposed sides times the
// row height), plus the grouping contact weight times the contact-gap area,
// plus the overflow cost; DBL_MAX (cost and overflow) outside the box when
// the stage fails on no space.
LocationSearchResultT evaluateLocation(StageRunnerT const& runner, BucketScanlinesT const& box,
                                       OrientationT const& orientation, ScanlineLocationT const& location,
                                       ScanTargetStatsT const& stats);

// Folds the statistics of another target or pass into stats: the larger
// jump, the sums added, the smaller clearances, touches or-ed.
void mergeStats(ScanTargetStatsT& stats, ScanTargetStatsT const& other);

} // namespace tgrx_core
