#pragma once
// The row test of the CPU location search: does one row of an island's
// raster, shifted right by x, fit into the same row of one or more target
// rasters (box, group, frozen groups), and if not, how far must the island
// move right before that row can fit? On the way it gathers what the costs
// need: the free distance left of the island, the clearances to the nearest
// target spans on both sides, touches and (for grouped placement) the
// contact gaps and exposed sides.
//
// All lengths are integer units of 2^-20 UV. A test stops at its first
// collision and allocates nothing; targets are absolute-span rows of a
// ScanlineSpanIndexT, so finding the span an island span meets is a binary
// search, not a walk from the row start.

#include "device/scanline_span_index.hpp"
#include "foundation/scanline_array.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>

namespace tgrx_core
{

// What one target of a row test measures.
struct RowTestOptionsT
{
    // Add the free distance left of the island row's first span to the left-gap sum.
    bool m_SumLeftGap = false;
    // Keep the smallest right clearance and pass distance over the tested rows.
    bool m_TrackRightClearance = false;
    // Set touches when an island span touches a target span.
    bool m_DetectTouch = false;
    // Compute the row's left and right clearances (for the contact comparison).
    bool m_MeasureClearances = false;
};

// Statistics of one target over a sequence of row tests.
struct ScanTargetStatsT
{
    // The largest distance the island must move right to clear a collision.
    std::int32_t m_Jump = 0;
    // Sum of left gaps, UV.
    float m_LeftGapSum = 0.0f;
    // Smallest distance from an island span's end to the next target span's start.
    std::int32_t m_RightClearance = INT_MAX;
    // Smallest distance from an island span's start to the next target span's end.
    std::int32_t m_PassDistance = INT_MAX;
    // Gaps to the group where it is nearer than anything else, UV.
    float m_ContactGapSum = 0.0f;
    // Row (or column) sides with nothing of the group nearer than other obstacles.
    std::int32_t m_ExposedSides = 0;
    bool m_Touches = false;
};

// One target of a row test: its row (null when the target has no such row,
// which counts as free), its options and where its statistics go.
struct RowTargetT
{
    IndexedRowT const* m_pRow = nullptr;
    RowTestOptionsT m_Options;
    ScanTargetStatsT* m_pStats = nullptr;
};

// The generic row test of an island row at offset x against the targets.
// With ContactComparison, target 0 is the box and target 1 the group: each
// side of the row adds either its gap to the group (when the group is
// strictly nearer than the box) or one exposed side to the group's
// statistics. Returns true when the row fits; on a collision the colliding
// target's jump covers every following target gap too narrow for the
// colliding island span (a gap exactly as long is wide enough).
template <bool ContactComparison, std::size_t N>
inline bool testRowAgainstTargets(ScanlineRowT const& islandRow, std::array<RowTargetT, N> const& targets,
                                  std::int32_t x)
{
    static_assert(!ContactComparison || N >= 2, "the contact comparison needs a box and a group");
    std::array<std::size_t, N> cursor{};
    std::array<std::int32_t, N> c1; // left clearance
    std::array<std::int32_t, N> c2; // right clearance
    std::array<std::int32_t, N> c3; // pass distance
    c1.fill(INT_MAX);
    c2.fill(INT_MAX);
    c3.fill(INT_MAX);

    std::vector<std::uint32_t> const& runs = islandRow.m_Runs;
    std::int32_t position = x;
    for (std::size_t k = 0; k + 1 < runs.size(); k += 2)
    {
        std::int32_t const a = position + static_cast<std::int32_t>(runs[k]);
        std::int32_t const length = static_cast<std::int32_t>(runs[k + 1]);
        std::int32_t const b = a + length;
        position = b;
        for (std::size_t t = 0; t < N; ++t)
        {
            RowTargetT const& target = targets[t];
            RowTestOptionsT const& options = target.m_Options;
            IndexedSpanT const* spans = nullptr;
            std::size_t count = 0;
            std::size_t next = 0;
            if (target.m_pRow != nullptr)
            {
                spans = target.m_pRow->m_Spans.data();
                count = target.m_pRow->m_Spans.size();
                next = target.m_pRow->firstEndingAfter(a, cursor[t]);
            }
            if (next < count && spans[next].m_Start < b)
            {
                std::int32_t end = spans[next].m_End;
                for (std::size_t j = next + 1; j < count && spans[j].m_Start - end < length; ++j)
                    end = spans[j].m_End;
                target.m_pStats->m_Jump = std::max(target.m_pStats->m_Jump, end - a);
                return false;
            }
            cursor[t] = next;
            bool const passed = next > 0;
            std::int32_t const lastEnd = passed ? spans[next - 1].m_End : 0;
            if ((options.m_MeasureClearances || options.m_DetectTouch) && passed)
                c1[t] = std::min(c1[t], a - lastEnd);
            if ((options.m_TrackRightClearance || options.m_DetectTouch || options.m_MeasureClearances) &&
                next < count)
            {
                c2[t] = std::min(c2[t], spans[next].m_Start - b);
                if (options.m_TrackRightClearance)
                    c3[t] = std::min(c3[t], spans[next].m_End - a);
            }
            if (k == 0 && options.m_SumLeftGap)
                target.m_pStats->m_LeftGapSum +=
                    static_cast<float>(passed ? a - lastEnd : a) * ScanlineArrayT::kUvPerUnit;
        }
    }

    for (std::size_t t = 0; t < N; ++t)
    {
        RowTestOptionsT const& options = targets[t].m_Options;
        ScanTargetStatsT& stats = *targets[t].m_pStats;
        if (options.m_MeasureClearances || options.m_DetectTouch)
        {
            c1[t] = std::max(c1[t], 0);
            c2[t] = std::max(c2[t], 0);
        }
        else if (options.m_TrackRightClearance)
        {
            c2[t] = std::max(c2[t], 0);
        }
        if (options.m_TrackRightClearance)
        {
            stats.m_RightClearance = std::min(stats.m_RightClearance, c2[t]);
            stats.m_PassDistance = std::min(stats.m_PassDistance, c3[t]);
        }
        if (options.m_DetectTouch && (c1[t] == 0 || c2[t] == 0))
            stats.m_Touches = true;
    }
    if constexpr (ContactComparison)
    {
        ScanTargetStatsT& group = *targets[1].m_pStats;
        for (auto const* c : {&c1, &c2})
        {
            if ((*c)[1] < (*c)[0])
                group.m_ContactGapSum += static_cast<float>((*c)[1]) * ScanlineArrayT::kUvPerUnit;
            else
                group.m_ExposedSides += 1;
        }
    }
    return true;
}

// ---- the instances ---------------------------------------------------------------
// The row index selects the same row in every target array.

// Box occupied scanlines; sums the left gap.
inline bool testRowAgainstBox(ScanlineRowT const& islandRow, ScanlineSpanIndexT const& box, std::int32_t row,
                              std::int32_t x, ScanTargetStatsT& stats)
{
    std::array<RowTargetT, 1> const targets{RowTargetT{box.row(row), {true, false, false, false}, &stats}};
    return testRowAgainstTargets<false>(islandRow, targets, x);
}

// Box (clearances), the group being placed (right clearance, touch) and the
// frozen partial groups (obstacle only); the contact comparison of group
// against box. stats: one per target, in that order.
inline bool testRowAgainstBoxGroupFrozen(ScanlineRowT const& islandRow, ScanlineSpanIndexT const& box,
                                         ScanlineSpanIndexT const& group, ScanlineSpanIndexT const& frozen,
                                         std::int32_t row, std::int32_t x,
                                         std::array<ScanTargetStatsT, 3>& stats)
{
    std::array<RowTargetT, 3> const targets{RowTargetT{box.row(row), {false, false, false, true}, &stats[0]},
                                            RowTargetT{group.row(row), {false, true, true, false}, &stats[1]},
                                            RowTargetT{frozen.row(row), {}, &stats[2]}};
    return testRowAgainstTargets<true>(islandRow, targets, x);
}

// Box and frozen partial groups, both tracking the right clearance.
inline bool testRowAgainstBoxFrozen(ScanlineRowT const& islandRow, ScanlineSpanIndexT const& box,
                                    ScanlineSpanIndexT const& frozen, std::int32_t row, std::int32_t x,
                                    std::array<ScanTargetStatsT, 2>& stats)
{
    std::array<RowTargetT, 2> const targets{
        RowTargetT{box.row(row), {false, true, false, false}, &stats[0]},
        RowTargetT{frozen.row(row), {false, true, false, false}, &stats[1]}};
    return testRowAgainstTargets<false>(islandRow, targets, x);
}

// A column of the u/v-swapped island against the committed groups and the
// current group (both swapped), measuring clearances; group against box.
inline bool testColumnAgainstBoxGroup(ScanlineRowT const& islandColumn, ScanlineSpanIndexT const& boxGroups,
                                      ScanlineSpanIndexT const& group, std::int32_t row, std::int32_t x,
                                      std::array<ScanTargetStatsT, 2>& stats)
{
    std::array<RowTargetT, 2> const targets{
        RowTargetT{boxGroups.row(row), {false, false, false, true}, &stats[0]},
        RowTargetT{group.row(row), {false, false, false, true}, &stats[1]}};
    return testRowAgainstTargets<true>(islandColumn, targets, x);
}

// One row given directly (null: absent), detecting touch.
inline bool testRowAgainstRow(ScanlineRowT const& islandRow, IndexedRowT const* row, std::int32_t x,
                              ScanTargetStatsT& stats)
{
    std::array<RowTargetT, 1> const targets{RowTargetT{row, {false, false, true, false}, &stats}};
    return testRowAgainstTargets<false>(islandRow, targets, x);
}

} // namespace tgrx_core
