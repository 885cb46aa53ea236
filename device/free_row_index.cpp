/*
 * Answers where rows still have free space, so that a search for a position can skip rows and
 * offsets that cannot work. For each length class a min-tree stores, per row, the leftmost start
 * of a gap at least that wide; nextRoomBefore walks it to the next candidate row. Beside it a
 * bitmap marks the wholly free cells of each row, from which freeRuns finds runs of free cells.
 * Both are derived from a ScanlineSpanIndexT, so update must run after its rows change and before
 * the next query. Rows past the last one count as free throughout.
 */
#include "device/free_row_index.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>

namespace tgrx_core
{

namespace
{

// Fewest leaves per tree: a box of a few rows still gets room to grow.
constexpr std::size_t kMinCapacity = 64;

// The smallest length of each class.
std::array<std::int32_t, FreeRowIndexT::kClassCount> const& classWidths()
{
    static std::array<std::int32_t, FreeRowIndexT::kClassCount> const widths = []
    {
        std::array<std::int32_t, FreeRowIndexT::kClassCount> w{};
        w[0] = 1;
        for (std::int32_t c = 1; c < FreeRowIndexT::kClassCount; ++c)
            w[static_cast<std::size_t>(c)] = static_cast<std::int32_t>(std::ceil(
                FreeRowIndexT::kClassBase * std::exp2(static_cast<double>(c - 1) / 2.0)));
        return w;
    }();
    return widths;
}

} // namespace

std::int32_t FreeRowIndexT::classWidth(std::int32_t c)
{
    return classWidths()[static_cast<std::size_t>(c)];
}

std::int32_t FreeRowIndexT::classOf(std::int32_t length)
{
    // Rounds down to the widest class that is no longer than length, with 0 for lengths below 1. A
    // gap that holds length therefore also holds the class width, so a row ruled out for the class
    // is ruled out for length.
    auto const& widths = classWidths();
    auto const it = std::upper_bound(widths.begin(), widths.end(), length);
    return std::max(static_cast<std::int32_t>(it - widths.begin()) - 1, 0);
}

void FreeRowIndexT::assignRow(ScanlineSpanIndexT const& rows, std::int32_t j)
{
    auto const& widths = classWidths();
    std::size_t const stride = 2 * m_Capacity;
    std::int32_t* const leaf = m_Tree.data() + m_Capacity + static_cast<std::size_t>(j);
    IndexedRowT const* const row = rows.row(j);
    std::int32_t c = 0;
    std::int32_t end = 0; // end of the last span passed
    if (row != nullptr)
    {
        // Relies on spans in ascending order without overlap. Spans [0,10) and [40,50) leave a gap
        // of 30 at 10: classes up to width 30 get start 10, while wider ones get 50, the open
        // space after the last span. Widths ascend with c, so each class is settled by the first
        // gap that fits and c never steps back.
        for (IndexedSpanT const& span : row->m_Spans)
        {
            std::int32_t const gap = span.m_Start - end;
            for (; c < kClassCount && widths[static_cast<std::size_t>(c)] <= gap; ++c)
                leaf[static_cast<std::size_t>(c) * stride] = end;
            end = span.m_End;
            if (c == kClassCount)
                return;
        }
    }
    for (; c < kClassCount; ++c)
        leaf[static_cast<std::size_t>(c) * stride] = end;
}

void FreeRowIndexT::assignCells(ScanlineSpanIndexT const& rows, std::int32_t j)
{
    std::uint64_t* const words = m_Cells.data() + static_cast<std::size_t>(j) * m_CellWords;
    std::fill(words, words + m_CellWords, ~std::uint64_t(0));
    IndexedRowT const* const row = rows.row(j);
    if (row == nullptr)
        return;
    std::size_t const cells = m_CellWords * 64;
    for (IndexedSpanT const& span : row->m_Spans)
    {
        // Cells the span reaches into: first..last.
        std::size_t const first = static_cast<std::size_t>(span.m_Start / kCellUnits);
        std::size_t const last = std::min(static_cast<std::size_t>((span.m_End - 1) / kCellUnits), cells - 1);
        for (std::size_t w = first / 64; w <= last / 64; ++w)
        {
            std::size_t const lo = std::max(first, w * 64) - w * 64;
            std::size_t const hi = std::min(last, w * 64 + 63) - w * 64;
            // Cells 60 to 70 take bits 60..63 of word 0 and bits 0..6 of word 1. A full word is a
            // case of its own because shifting a 64-bit value by 64 is undefined.
            std::uint64_t const mask = (hi - lo == 63 ? ~std::uint64_t(0) : ((std::uint64_t(1) << (hi - lo + 1)) - 1))
                                       << lo;
            words[w] &= ~mask;
        }
    }
}

std::uint64_t FreeRowIndexT::cellBits(std::int32_t j, std::int64_t first) const
{
    if (j >= m_Rows)
        return ~std::uint64_t(0);
    std::uint64_t const* const words = m_Cells.data() + static_cast<std::size_t>(j) * m_CellWords;
    auto const word = [&](std::int64_t w)
    { return static_cast<std::size_t>(w) < m_CellWords ? words[w] : ~std::uint64_t(0); };
    // first must not be negative. For cell 70 this is word 1 and shift 6: 58 bits come from word 1
    // and the top 6 from word 2. Words past the stored ones read as free.
    std::int64_t const w = first / 64;
    std::int32_t const shift = static_cast<std::int32_t>(first % 64);
    if (shift == 0)
        return word(w);
    return (word(w) >> shift) | (word(w + 1) << (64 - shift));
}

std::uint64_t FreeRowIndexT::freeRuns(std::int32_t j, std::int64_t first, std::int32_t run) const
{
    if (j >= m_Rows)
        return ~std::uint64_t(0);
    // 128 cells in two words; runs doubled while they fit in run, then the
    // rest (every shift is 1..32 cells).
    std::uint64_t lo = cellBits(j, first);
    std::uint64_t hi = cellBits(j, first + 64);
    auto const andShifted = [&](std::int32_t k)
    {
        // lo takes bits from hi, so it must be updated before hi is shifted.
        lo &= (lo >> k) | (hi << (64 - k));
        hi &= hi >> k;
    };
    std::int32_t covered = 1;
    // Bit i says that covered cells from first + i on are free. For run 13 the shifts 1, 2 and 4
    // reach 8 cells, and a last shift of 5 reaches 13; the overlap does no harm. A run of up to 65
    // keeps bit 63 within the 128 cells read.
    while (2 * covered <= run)
    {
        andShifted(covered);
        covered *= 2;
    }
    if (covered < run)
        andShifted(run - covered);
    return lo;
}

void FreeRowIndexT::refresh(std::size_t first, std::size_t last)
{
    std::size_t const stride = 2 * m_Capacity;
    for (std::int32_t c = 0; c < kClassCount; ++c)
    {
        std::int32_t* const tree = m_Tree.data() + static_cast<std::size_t>(c) * stride;
        std::size_t a = (m_Capacity + first) >> 1;
        std::size_t b = (m_Capacity + last) >> 1;
        // Goes level by level up to the root, since each node needs its children finished. With
        // capacity 64, leaves 5..6 are nodes 69..70, so nodes 34..35 are renewed, then 17, 8, 4, 2
        // and 1.
        for (; a >= 1; a >>= 1, b >>= 1)
        {
            for (std::size_t n = a; n <= b; ++n)
                tree[n] = std::min(tree[2 * n], tree[2 * n + 1]);
        }
    }
}

void FreeRowIndexT::rebuild(ScanlineSpanIndexT const& rows)
{
    m_Rows = rows.rowCount();
    m_Capacity = kMinCapacity;
    while (m_Capacity < static_cast<std::size_t>(m_Rows))
        m_Capacity *= 2;
    m_Tree.assign(static_cast<std::size_t>(kClassCount) * 2 * m_Capacity, 0);
    std::int32_t end = 0;
    for (std::int32_t j = 0; j < m_Rows; ++j)
    {
        assignRow(rows, j);
        end = std::max(end, rows.row(j)->end());
    }
    refresh(0, m_Capacity - 1);
    rebuildCells(rows, end);
}

void FreeRowIndexT::rebuildCells(ScanlineSpanIndexT const& rows, std::int32_t end)
{
    // Room for twice the widest row: rows grow to the right as islands go in.
    m_CellWords = static_cast<std::size_t>(end / kCellUnits) / 32 + 1;
    m_Cells.assign(m_CellWords * m_Capacity, ~std::uint64_t(0));
    for (std::int32_t j = 0; j < m_Rows; ++j)
        assignCells(rows, j);
}

void FreeRowIndexT::update(ScanlineSpanIndexT const& rows, std::int32_t first, std::int32_t count)
{
    std::int32_t const old = m_Rows;
    std::int32_t const now = rows.rowCount();
    if (static_cast<std::size_t>(now) > m_Capacity)
    {
        rebuild(rows);
        return;
    }
    m_Rows = now;
    auto touch = [&](std::int32_t from, std::int32_t to, bool assign)
    {
        from = std::max(from, 0);
        if (from >= to)
            return;
        for (std::int32_t j = from; j < to; ++j)
        {
            if (assign)
            {
                assignRow(rows, j);
                // Cells past the bitmap read as free, so a row reaching beyond it needs a wider
                // one first. That rebuild covers all rows, including those this loop has yet to
                // visit.
                if (static_cast<std::size_t>(rows.row(j)->end() / kCellUnits) >= m_CellWords * 64)
                    rebuildCells(rows, rows.row(j)->end());
                else
                    assignCells(rows, j);
                continue;
            }
            std::fill_n(m_Cells.data() + static_cast<std::size_t>(j) * m_CellWords, m_CellWords,
                        ~std::uint64_t(0));
            // Start 0 in every class makes a lost row look empty to the tree search, which also
            // reads leaves past m_Rows.
            for (std::int32_t c = 0; c < kClassCount; ++c)
                m_Tree[static_cast<std::size_t>(c) * 2 * m_Capacity + m_Capacity + static_cast<std::size_t>(j)] = 0;
        }
        refresh(static_cast<std::size_t>(from), static_cast<std::size_t>(to - 1));
    };
    touch(first, std::min(first + count, now), true);
    touch(old, now, true);  // rows gained
    touch(now, old, false); // rows lost: free again
}

std::int32_t FreeRowIndexT::nextRoomBefore(std::int32_t j, std::int32_t c, std::int64_t s) const
{
    if (s <= 0)
        return INT32_MAX;
    if (j >= m_Rows)
        return j;
    std::int32_t const* const tree = m_Tree.data() + static_cast<std::size_t>(c) * 2 * m_Capacity;
    std::size_t n = m_Capacity + static_cast<std::size_t>(std::max(j, 0));
    // Right along the tree to the first subtree holding a start left of s.
    while (static_cast<std::int64_t>(tree[n]) >= s)
    {
        // Climbs out of right children, then steps to the sibling. With capacity 64, row 3 is node
        // 67, which leads through 33 to 16 and on to 17, covering rows 4 to 7. Leaving the root
        // gives 0: no leaf is left.
        while ((n & 1) != 0)
            n >>= 1;
        if (n == 0)
            return m_Rows; // only the free rows past the last one
        ++n;
    }
    // Down to its leftmost such leaf.
    while (n < m_Capacity)
    {
        n *= 2;
        // The subtree's minimum is below s, so when the left child's is not, the right child's
        // must be.
        if (static_cast<std::int64_t>(tree[n]) >= s)
            ++n;
    }
    return static_cast<std::int32_t>(n - m_Capacity);
}

} // namespace tgrx_core
