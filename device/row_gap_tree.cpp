/*
 * Keeps a binary heap of nodes over the rows of a span index, row t in leaf m_Leaves + t, the root
 * in node 1 and node 0 unused. Both a full build and a partial update first write the row count,
 * then the changed leaves from the index, then the inner nodes above them, since each step reads
 * what the one before wrote.
 */
#include "device/row_gap_tree.hpp"

#include <algorithm>
#include <bit>
#include <climits>

namespace tgrx_core
{

// Replaces the node array with plain writes, so no other thread may read the tree meanwhile. With
// 8 rows, bit_ceil(9) gives 16 leaves and 32 nodes; the 8 spare leaves stay free.
void RowGapTreeT::rebuild(ScanlineSpanIndexT const& rows)
{
    write(m_Rows, rows.rowCount());
    // At least one leaf past the rows: a search that finds no room among
    // them ends there, where the rows are free.
    m_Leaves = std::bit_ceil(static_cast<std::size_t>(m_Rows) + 1);
    m_Nodes.assign(2 * m_Leaves, NodeT{INT32_MAX, 0, 0});
    for (std::int32_t t = 0; t < m_Rows; ++t)
        setLeaf(rows, t);
    refresh(0, static_cast<std::size_t>(m_Rows));
}

void RowGapTreeT::update(ScanlineSpanIndexT const& rows, std::int32_t first, std::int32_t end)
{
    std::int32_t const now = rows.rowCount();
    // Keeps at least one free leaf past the rows; a tree never built has no leaves and so is built
    // here.
    if (static_cast<std::size_t>(now) >= m_Leaves)
        return rebuild(rows);
    std::int32_t lo = std::max(first, 0);
    std::int32_t hi = std::min(end, now);
    if (now != m_Rows)
    {
        // Widens the range over rows gained or lost: going from 10 to 13 rows with 4 to 5 changed
        // refreshes 4 to 12. Lost rows become free leaves, as setLeaf compares against the new
        // count.
        lo = std::min(lo, std::min(now, m_Rows));
        hi = std::max(hi, std::max(now, m_Rows));
        write(m_Rows, now);
    }
    if (lo >= hi)
        return;
    for (std::int32_t t = lo; t < hi; ++t)
        setLeaf(rows, t);
    refresh(static_cast<std::size_t>(lo), static_cast<std::size_t>(hi));
}

void RowGapTreeT::setLeaf(ScanlineSpanIndexT const& rows, std::int32_t t)
{
    std::size_t const leaf = m_Leaves + static_cast<std::size_t>(t);
    IndexedRowT const* const row = t < m_Rows ? rows.row(t) : nullptr;
    // The gap maxima run over the row: the last holds the widest gap.
    bool const empty = row == nullptr || row->m_Spans.empty();
    write(m_Nodes[leaf].m_Gap, empty ? INT32_MAX : row->m_Spans.back().m_GapMax);
    std::int32_t const end = empty ? 0 : row->m_Spans.back().m_End;
    write(m_Nodes[leaf].m_End, end);
    write(m_Nodes[leaf].m_EndSum, std::int64_t{end});
}

std::string RowGapTreeT::validate(ScanlineSpanIndexT const& rows) const
{
    if (m_Rows != rows.rowCount() || m_Leaves <= static_cast<std::size_t>(m_Rows) ||
        m_Nodes.size() != 2 * m_Leaves)
        return "tree of " + std::to_string(m_Rows) + " rows in " + std::to_string(m_Leaves) + " leaves for " +
               std::to_string(rows.rowCount()) + " rows";
    for (std::size_t n = m_Leaves; n < 2 * m_Leaves; ++n)
    {
        std::int32_t const t = static_cast<std::int32_t>(n - m_Leaves);
        IndexedRowT const* const row = rows.row(t);
        bool const empty = row == nullptr || row->m_Spans.empty();
        std::int32_t const gap = empty ? INT32_MAX : row->m_Spans.back().m_GapMax;
        std::int32_t const end = empty ? 0 : row->m_Spans.back().m_End;
        if (m_Nodes[n].m_Gap != gap || m_Nodes[n].m_End != end || m_Nodes[n].m_EndSum != end)
            return "leaf of row " + std::to_string(t) + ": gap " + std::to_string(m_Nodes[n].m_Gap) +
                   ", end " + std::to_string(m_Nodes[n].m_End) + ", not " + std::to_string(gap) + ", " +
                   std::to_string(end);
    }
    // Stops at the root, as node 0 has no meaning.
    for (std::size_t n = m_Leaves - 1; n >= 1; --n)
    {
        NodeT const& a = m_Nodes[2 * n];
        NodeT const& b = m_Nodes[2 * n + 1];
        if (m_Nodes[n].m_Gap != std::max(a.m_Gap, b.m_Gap) ||
            m_Nodes[n].m_End != std::min(a.m_End, b.m_End) || m_Nodes[n].m_EndSum != a.m_EndSum + b.m_EndSum)
            return "node " + std::to_string(n) + " is not the sum of its children";
    }
    return {};
}

// Climbs level by level, halving both ends, so children are final before their parent reads them.
// With 8 leaves, rows 2 to 4 are nodes 10 to 12, then 5 to 6, 2 to 3 and 1.
void RowGapTreeT::refresh(std::size_t first, std::size_t end)
{
    if (first >= end)
        return;
    std::size_t lo = first + m_Leaves;
    std::size_t hi = end - 1 + m_Leaves;
    while (lo > 1)
    {
        lo >>= 1;
        hi >>= 1;
        for (std::size_t n = lo; n <= hi; ++n)
        {
            NodeT const& a = m_Nodes[2 * n];
            NodeT const& b = m_Nodes[2 * n + 1];
            write(m_Nodes[n].m_Gap, std::max(a.m_Gap, b.m_Gap));
            write(m_Nodes[n].m_End, std::min(a.m_End, b.m_End));
            write(m_Nodes[n].m_EndSum, a.m_EndSum + b.m_EndSum);
        }
    }
}

} // namespace tgrx_core
