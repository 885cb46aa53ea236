#pragma once
// FreeRowIndexT: where each row of a box can first hold a span of a given
// length, for the CPU location search to pass over full rows in logarithmic
// time. For every row and every width class w_c (lengths rising by a factor
// of about sqrt 2) it keeps the start of the row's first free stretch at
// least w_c long: a gap between spans (the gap in front of the first span
// starts at 0), else the row's end, behind which the row is free. One
// minimum segment tree over the rows per class answers "the first row at or
// after j where a span of the class could start left of s".
//
// The answers are conservative: a span of length L belongs to the largest
// class whose width is at most L, so the stretch the index reports for it
// starts at or left of the one the span really needs. A row the index
// rejects therefore has no room for the span left of s; a row it reports
// may still turn out to have none. Rows at or beyond the indexed count are
// free (their stretches start at 0).
//
// Beside it, each row's wholly free cells: x cut into cells of kCellUnits
// units, one bit per cell, set when no span of the row reaches into the
// cell. An island span long enough covers some cells whole wherever in a
// cell its island's x lies, so an x cell where one of those cells is not
// wholly free in its box row is ruled out, 64 cells per word operation.
// Cells right of the stored words, and rows past the indexed count, are free.
//
// The index follows a ScanlineSpanIndexT: rebuilt whole with it and updated
// for the rows it updates. Read concurrently by the search's workers;
// changed only between searches.

#include "device/scanline_span_index.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tgrx_core
{

class FreeRowIndexT
{
public:
    // Width classes: class 0 holds every length from 1 unit, class c >= 1
    // lengths from kClassBase * 2^((c - 1) / 2) units on.
    static constexpr std::int32_t kClassCount = 47;
    static constexpr std::int32_t kClassBase = 256;

    // The largest class whose width is at most length (length >= 1).
    static std::int32_t classOf(std::int32_t length);
    // The smallest length of class c.
    static std::int32_t classWidth(std::int32_t c);

    // Every row of the span index.
    void rebuild(ScanlineSpanIndexT const& rows);
    // Rows first..first + count - 1 again, after they changed; rows the span
    // index gained are indexed too.
    void update(ScanlineSpanIndexT const& rows, std::int32_t first, std::int32_t count);

    // Whether row j's first free stretch of class c starts left of s.
    bool roomBefore(std::int32_t j, std::int32_t c, std::int64_t s) const
    {
        return s > 0 && (j >= m_Rows || static_cast<std::int64_t>(leaf(c, j)) < s);
    }
    // The first row at or after j whose first free stretch of class c starts
    // left of s; with s > 0 there always is one (at the latest the indexed
    // row count), with s <= 0 none: then INT32_MAX.
    std::int32_t nextRoomBefore(std::int32_t j, std::int32_t c, std::int64_t s) const;

    std::int32_t rowCount() const { return m_Rows; }

    // Cells are this many units wide.
    static constexpr std::int32_t kCellUnits = 1024;
    // Bit i set when cells first + i .. first + i + run - 1 of row j are all
    // wholly free; run in 1..64, first >= 0.
    std::uint64_t freeRuns(std::int32_t j, std::int64_t first, std::int32_t run) const;

private:
    std::int32_t leaf(std::int32_t c, std::int32_t j) const
    {
        return m_Tree[static_cast<std::size_t>(c) * 2 * m_Capacity + m_Capacity + static_cast<std::size_t>(j)];
    }
    // Row j's stretch starts per class into the leaves.
    void assignRow(ScanlineSpanIndexT const& rows, std::int32_t j);
    // Inner nodes above leaves first..last (inclusive) again.
    void refresh(std::size_t first, std::size_t last);

    // Row j's wholly free cells into m_Cells.
    void assignCells(ScanlineSpanIndexT const& rows, std::int32_t j);
    // Cell bits of every row again, with words for rows up to end units.
    void rebuildCells(ScanlineSpanIndexT const& rows, std::int32_t end);
    // The 64 cell bits of row j from cell first on.
    std::uint64_t cellBits(std::int32_t j, std::int64_t first) const;

    std::int32_t m_Rows = 0;
    // Leaves per tree, a power of two; leaves at or past m_Rows hold 0 (free).
    std::size_t m_Capacity = 0;
    // kClassCount trees one after the other; tree c: node n (1 = root) at
    // c * 2 * m_Capacity + n, leaf j at node m_Capacity + j. Minima.
    std::vector<std::int32_t> m_Tree;
    // Words of cell bits per row; rows one after the other, m_Capacity rows.
    std::size_t m_CellWords = 0;
    std::vector<std::uint64_t> m_Cells;
};

} // namespace tgrx_core
