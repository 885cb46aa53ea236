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
// collision and allocates nothing. Targets are usually absolute-span rows of
// a ScanlineSpanIndexT, so finding the span an island span meets is a binary
// search, not a walk from the row start; the same test also reads scanline
// arrays directly, run by run, for callers that keep no index.

#include "device/scanline_span_index.hpp"
#include "foundation/scanline_array.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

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
    // Sum of left gaps, units: exact, so that it is the same in any order of
    // the rows and a lower bound of it bounds the cost exactly (plain_row_walk.cpp).
    std::int64_t m_LeftGapUnits = 0;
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

// Reads the spans of one target row from the left, as the row test needs
// them: passing the spans that end before a position, the next span still
// ahead, and the end of the last span passed. One specialisation per row
// representation.
template <class RowT> class SpanCursorT;

// Absolute spans of a span index: passing spans is a binary search.
template <> class SpanCursorT<IndexedRowT>
{
public:
    explicit SpanCursorT(IndexedRowT const* row = nullptr) : m_pRow(row) {}

    // Passes every span that ends at or before position.
    void passEndingBy(std::int32_t position)
    {
        if (m_pRow != nullptr)
            m_Next = m_pRow->firstEndingAfter(position, m_Next);
    }
    bool remains() const { return m_pRow != nullptr && m_Next < m_pRow->m_Spans.size(); }
    // The next span ahead; only while one remains.
    std::int32_t start() const { return m_pRow->m_Spans[m_Next].m_Start; }
    std::int32_t end() const { return m_pRow->m_Spans[m_Next].m_End; }
    bool passed() const { return m_Next > 0; }
    // The end of the last span passed; only after one was passed.
    std::int32_t lastEnd() const { return m_pRow->m_Spans[m_Next - 1].m_End; }
    // The end of the next span, carried over every following gap shorter
    // than length (a gap exactly as long is wide enough).
    std::int32_t clearedEnd(std::int32_t length) const { return m_pRow->clearedEnd(m_Next, length); }

private:
    IndexedRowT const* m_pRow;
    std::size_t m_Next = 0;
};

// Run lengths straight from a scanline row: passing spans walks the runs.
// For arrays the caller keeps no index of (the GPU devices' edge searches).
template <> class SpanCursorT<ScanlineRowT>
{
public:
    explicit SpanCursorT(ScanlineRowT const* row = nullptr)
        : m_pRuns(row != nullptr ? row->m_Runs.data() : nullptr),
          m_Size(row != nullptr ? row->m_Runs.size() : 0)
    {
    }

    void passEndingBy(std::int32_t position)
    {
        while (m_Run + 1 < m_Size)
        {
            std::int64_t const end = m_Position + m_pRuns[m_Run] + m_pRuns[m_Run + 1];
            if (end > position)
                return;
            m_Position = end;
            m_Run += 2;
        }
    }
    bool remains() const { return m_Run + 1 < m_Size; }
    std::int32_t start() const { return static_cast<std::int32_t>(m_Position + m_pRuns[m_Run]); }
    std::int32_t end() const
    {
        return static_cast<std::int32_t>(m_Position + m_pRuns[m_Run] + m_pRuns[m_Run + 1]);
    }
    bool passed() const { return m_Run > 0; }
    std::int32_t lastEnd() const { return static_cast<std::int32_t>(m_Position); }
    std::int32_t clearedEnd(std::int32_t length) const
    {
        std::int64_t end = m_Position + m_pRuns[m_Run] + m_pRuns[m_Run + 1];
        for (std::size_t r = m_Run + 2; r + 1 < m_Size && static_cast<std::int64_t>(m_pRuns[r]) < length;
             r += 2)
            end += static_cast<std::int64_t>(m_pRuns[r]) + m_pRuns[r + 1];
        return static_cast<std::int32_t>(end);
    }

private:
    std::uint32_t const* m_pRuns;
    std::size_t m_Size;
    std::size_t m_Run = 0;       // the gap in front of the next span
    std::int64_t m_Position = 0; // end of the last span passed, 0 before any
};

// A scanline array read as target rows without an index. Rows outside the
// array are absent (free).
class ArrayRowsT
{
public:
    explicit ArrayRowsT(ScanlineArrayT const& scanlines) : m_pScanlines(&scanlines) {}
    ScanlineRowT const* row(std::int32_t index) const
    {
        return index >= 0 && index < m_pScanlines->rowCount()
                   ? &m_pScanlines->row(static_cast<std::size_t>(index))
                   : nullptr;
    }
    std::int32_t rowCount() const { return m_pScanlines->rowCount(); }

private:
    ScanlineArrayT const* m_pScanlines;
};

// The row type of target rows (ScanlineSpanIndexT: IndexedRowT; ArrayRowsT:
// ScanlineRowT).
template <class RowsT>
using TargetRowOfT =
    std::remove_const_t<std::remove_pointer_t<decltype(std::declval<RowsT const&>().row(0))>>;

// One target of a row test: its row (null when the target has no such row,
// which counts as free), its options and where its statistics go.
template <class RowT> struct RowTargetT
{
    RowT const* m_pRow = nullptr;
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
template <bool ContactComparison, class RowT, std::size_t N>
inline bool testRowAgainstTargets(ScanlineRowT const& islandRow,
                                  std::array<RowTargetT<RowT>, N> const& targets, std::int32_t x)
{
    static_assert(!ContactComparison || N >= 2, "the contact comparison needs a box and a group");
    std::array<SpanCursorT<RowT>, N> cursors;
    for (std::size_t t = 0; t < N; ++t)
        cursors[t] = SpanCursorT<RowT>(targets[t].m_pRow);
    std::array<std::int32_t, N> c1; // left clearance
    std::array<std::int32_t, N> c2; // right clearance
    std::array<std::int32_t, N> c3; // pass distance
    c1.fill(INT_MAX);
    c2.fill(INT_MAX);
    c3.fill(INT_MAX);

    RunListT const& runs = islandRow.m_Runs;
    std::int32_t position = x;
    for (std::size_t k = 0; k + 1 < runs.size(); k += 2)
    {
        std::int32_t const a = position + static_cast<std::int32_t>(runs[k]);
        std::int32_t const length = static_cast<std::int32_t>(runs[k + 1]);
        std::int32_t const b = a + length;
        position = b;
        for (std::size_t t = 0; t < N; ++t)
        {
            RowTargetT<RowT> const& target = targets[t];
            RowTestOptionsT const& options = target.m_Options;
            SpanCursorT<RowT>& cursor = cursors[t];
            cursor.passEndingBy(a);
            bool const remains = cursor.remains();
            if (remains && cursor.start() < b)
            {
                target.m_pStats->m_Jump = std::max(target.m_pStats->m_Jump, cursor.clearedEnd(length) - a);
                return false;
            }
            bool const passed = cursor.passed();
            std::int32_t const lastEnd = passed ? cursor.lastEnd() : 0;
            if ((options.m_MeasureClearances || options.m_DetectTouch) && passed)
                c1[t] = std::min(c1[t], a - lastEnd);
            if ((options.m_TrackRightClearance || options.m_DetectTouch || options.m_MeasureClearances) &&
                remains)
            {
                c2[t] = std::min(c2[t], cursor.start() - b);
                if (options.m_TrackRightClearance)
                    c3[t] = std::min(c3[t], cursor.end() - a);
            }
            if (k == 0 && options.m_SumLeftGap)
                target.m_pStats->m_LeftGapUnits += passed ? a - lastEnd : a;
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
// The row index selects the same row in every target array. Target arrays are
// span indexes (ScanlineSpanIndexT) or scanline arrays read directly
// (ArrayRowsT); all targets of one test are of one kind.

// Box occupied scanlines; sums the left gap.
template <class RowsT>
inline bool testRowAgainstBox(ScanlineRowT const& islandRow, RowsT const& box, std::int32_t row,
                              std::int32_t x, ScanTargetStatsT& stats)
{
    using TargetT = RowTargetT<TargetRowOfT<RowsT>>;
    std::array<TargetT, 1> const targets{TargetT{box.row(row), {true, false, false, false}, &stats}};
    return testRowAgainstTargets<false>(islandRow, targets, x);
}

// Box (clearances), the group being placed (right clearance, touch) and the
// frozen partial groups (obstacle only); the contact comparison of group
// against box. stats: one per target, in that order.
template <class RowsT>
inline bool testRowAgainstBoxGroupFrozen(ScanlineRowT const& islandRow, RowsT const& box, RowsT const& group,
                                         RowsT const& frozen, std::int32_t row, std::int32_t x,
                                         std::array<ScanTargetStatsT, 3>& stats)
{
    using TargetT = RowTargetT<TargetRowOfT<RowsT>>;
    std::array<TargetT, 3> const targets{TargetT{box.row(row), {false, false, false, true}, &stats[0]},
                                         TargetT{group.row(row), {false, true, true, false}, &stats[1]},
                                         TargetT{frozen.row(row), {}, &stats[2]}};
    return testRowAgainstTargets<true>(islandRow, targets, x);
}

// Box and frozen partial groups, both tracking the right clearance.
template <class RowsT>
inline bool testRowAgainstBoxFrozen(ScanlineRowT const& islandRow, RowsT const& box, RowsT const& frozen,
                                    std::int32_t row, std::int32_t x, std::array<ScanTargetStatsT, 2>& stats)
{
    using TargetT = RowTargetT<TargetRowOfT<RowsT>>;
    std::array<TargetT, 2> const targets{TargetT{box.row(row), {false, true, false, false}, &stats[0]},
                                         TargetT{frozen.row(row), {false, true, false, false}, &stats[1]}};
    return testRowAgainstTargets<false>(islandRow, targets, x);
}

// A column of the u/v-swapped island against the committed groups and the
// current group (both swapped), measuring clearances; group against box.
template <class RowsT>
inline bool testColumnAgainstBoxGroup(ScanlineRowT const& islandColumn, RowsT const& boxGroups,
                                      RowsT const& group, std::int32_t row, std::int32_t x,
                                      std::array<ScanTargetStatsT, 2>& stats)
{
    using TargetT = RowTargetT<TargetRowOfT<RowsT>>;
    std::array<TargetT, 2> const targets{TargetT{boxGroups.row(row), {false, false, false, true}, &stats[0]},
                                         TargetT{group.row(row), {false, false, false, true}, &stats[1]}};
    return testRowAgainstTargets<true>(islandColumn, targets, x);
}

// One row given directly (null: absent), detecting touch.
template <class RowT>
inline bool testRowAgainstRow(ScanlineRowT const& islandRow, RowT const* row, std::int32_t x,
                              ScanTargetStatsT& stats)
{
    std::array<RowTargetT<RowT>, 1> const targets{RowTargetT<RowT>{row, {false, false, true, false}, &stats}};
    return testRowAgainstTargets<false>(islandRow, targets, x);
}

// The walks' row test, which needs only the jump: how far an island row at
// x must move right to clear its first collision with a box row (null:
// free), 0 when it fits; the same jump as testRowAgainstBox. hint carries,
// from one call to the next at a larger x, the box span the row's first span
// reached (kNoSpanHint before the first call), which the search starts from.
// Inlined always: it is the walks' inner loop, and a call costs more than
// many of its tests.
constexpr std::uint32_t kNoSpanHint = UINT32_MAX;
[[gnu::always_inline]] inline std::int32_t rowJump(ScanlineRowT const& islandRow, IndexedRowT const* boxRow,
                                                   std::int32_t x, std::uint32_t& hint,
                                                   std::uint32_t guess = kNoSpanHint)
{
    RunListT const& runs = islandRow.m_Runs;
    if (boxRow == nullptr || runs.size() < 2)
        return 0;
    IndexedSpanT const* const spans = boxRow->m_Spans.data();
    std::size_t const count = boxRow->m_Spans.size();
    std::int32_t position = x;
    std::size_t next = 0;
    for (std::size_t k = 0; k + 1 < runs.size(); k += 2)
    {
        std::int32_t const a = position + static_cast<std::int32_t>(runs[k]);
        std::int32_t const length = static_cast<std::int32_t>(runs[k + 1]);
        std::int32_t const b = a + length;
        position = b;
        if (k == 0)
        {
            next = hint != kNoSpanHint    ? boxRow->firstEndingAfterNear(a, hint)
                   : guess != kNoSpanHint ? boxRow->firstEndingAfterGuess(a, guess)
                                          : boxRow->firstEndingAfter(a);
            hint = static_cast<std::uint32_t>(next);
        }
        else
        {
            next = boxRow->firstEndingAfterNear(a, next);
        }
        if (next == count)
            return 0; // the row is free from here on
        if (spans[next].m_Start < b)
            return boxRow->clearedEnd(next, length) - a;
    }
    return 0;
}

// The leftmost x at which each span of an island row could lie in a free
// stretch of its (non-empty) box row; no fitting position lies left of it.
inline std::int32_t rowFitLowerBound(ScanlineRowT const& islandRow, IndexedRowT const& boxRow)
{
    RunListT const& runs = islandRow.m_Runs;
    std::int32_t bound = 0;
    std::int32_t offset = 0;
    for (std::size_t k = 0; k + 1 < runs.size(); k += 2)
    {
        offset += static_cast<std::int32_t>(runs[k]);
        std::int32_t const length = static_cast<std::int32_t>(runs[k + 1]);
        bound = std::max(bound, boxRow.firstGapAtLeast(length) - offset);
        offset += length;
    }
    return bound;
}

// The same for island rows first..end-1 over their box rows from y.
inline std::int32_t fitLowerBound(ScanlineArrayT const& shape, ScanlineSpanIndexT const& box, std::int32_t y,
                                  std::int32_t first, std::int32_t end)
{
    std::int32_t bound = 0;
    for (std::int32_t r = first; r < end; ++r)
    {
        IndexedRowT const* const boxRow = box.row(y + r);
        if (boxRow == nullptr)
            break; // this and every higher box row is free
        if (!boxRow->m_Spans.empty())
            bound = std::max(bound, rowFitLowerBound(shape.row(static_cast<std::size_t>(r)), *boxRow));
    }
    return bound;
}

// x moved up to the next pixel boundary, unless it lies at most
// kPixelSnapTolerance units past one; pixelWidth in units.
constexpr std::int32_t kPixelSnapTolerance = 5;
inline std::int32_t snapToPixel(std::int32_t x, std::int32_t pixelWidth)
{
    float const pixel = static_cast<float>(pixelWidth);
    std::int32_t const snapped =
        static_cast<std::int32_t>(std::ceil(static_cast<float>(x - kPixelSnapTolerance) / pixel) * pixel);
    return std::max(x, snapped);
}

} // namespace tgrx_core
