#pragma once
// RowGapTreeT: per row of a span index (the box's own rows or one band level,
// band_index.hpp) the widest free stretch between its spans and where its
// last span ends, in a tree over the rows. The location search asks it for
// the first row at or above one where a span of given length could lie left
// of a bound: the rows below it are passed over in logarithmic time, however
// many of them are full. It also sums the last span ends over a run of rows,
// which bounds the left gaps of an island there (plain_row_walk.cpp). Rows
// only fill up as islands are placed, so the tree follows the changed rows
// instead of being rebuilt per search.

#include "device/scanline_span_index.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace tgrx_core
{

class RowGapTreeT
{
public:
    // Every row of the index.
    void rebuild(ScanlineSpanIndexT const& rows);
    // Rows first..end - 1 of the index changed; rows it gained or lost since
    // the last call are taken into account too.
    void update(ScanlineSpanIndexT const& rows, std::int32_t first, std::int32_t end);

    // The first row t >= from where a span length units long could start
    // left of limit: in a gap between spans (or before the first span) at
    // least that long, or behind the last span when that ends before limit.
    // Rows without spans, and rows outside the index (also below row 0),
    // always qualify.
    std::int32_t firstRowWithRoom(std::int32_t from, std::int32_t length, std::int64_t limit) const
    {
        std::int32_t const rows = read(m_Rows);
        if (from < 0 || from >= rows)
            return from;
        std::size_t n = static_cast<std::size_t>(from) + m_Leaves;
        for (;;)
        {
            if (hasRoom(n, length, limit))
            {
                // Its leftmost leaf with room; a node has room when a child has.
                while (n < m_Leaves)
                    n = hasRoom(2 * n, length, limit) ? 2 * n : 2 * n + 1;
                return static_cast<std::int32_t>(n - m_Leaves);
            }
            // The next subtree to the right.
            while ((n & 1) != 0)
                n >>= 1;
            if (n == 0)
                return rows;
            ++n;
        }
    }

    // The sum of the last span ends of rows first..end - 1 (0 for a row
    // without spans or outside the index), in logarithmic time. Only for
    // rows no island is being applied to meanwhile: a sum is not monotone in
    // what a reader sees of a change.
    std::int64_t endSum(std::int32_t first, std::int32_t end) const
    {
        std::size_t lo = static_cast<std::size_t>(std::clamp<std::int64_t>(first, 0, std::int64_t(m_Leaves)));
        std::size_t hi = static_cast<std::size_t>(std::clamp<std::int64_t>(end, 0, std::int64_t(m_Leaves)));
        std::int64_t sum = 0;
        for (lo += m_Leaves, hi += m_Leaves; lo < hi; lo >>= 1, hi >>= 1)
        {
            if ((lo & 1) != 0)
                sum += read(m_Nodes[lo++].m_EndSum);
            if ((hi & 1) != 0)
                sum += read(m_Nodes[--hi].m_EndSum);
        }
        return sum;
    }

    // What of the tree disagrees with the index's rows (the leaves) or with
    // itself (an inner node is the widest gap and the smallest end of its
    // children); empty when all agree.
    std::string validate(ScanlineSpanIndexT const& rows) const;

private:
    // Nodes are read while a staged island's rows are applied (BandIndexT):
    // each value only shrinks (a gap) or grows (an end) towards the new one,
    // so whatever a reader sees of them, a row it passes over has no room.
    // The row count is read then too, while it is written with the value it
    // had (the staged rows were added before).
    template <class T> static T read(T const& value)
    {
        return std::atomic_ref<T>(const_cast<T&>(value)).load(std::memory_order_relaxed);
    }
    template <class T> static void write(T& value, std::type_identity_t<T> to)
    {
        std::atomic_ref<T>(value).store(to, std::memory_order_relaxed);
    }
    bool hasRoom(std::size_t node, std::int32_t length, std::int64_t limit) const
    {
        NodeT const& n = m_Nodes[node];
        return read(n.m_Gap) >= length || static_cast<std::int64_t>(read(n.m_End)) < limit;
    }
    void setLeaf(ScanlineSpanIndexT const& rows, std::int32_t t);
    // The inner nodes over leaves [first, end) again.
    void refresh(std::size_t first, std::size_t end);

    std::size_t m_Leaves = 0; // a power of two above the row count
    std::int32_t m_Rows = 0;
    // Per node: the widest gap of its rows, the smallest end of their last
    // spans and the sum of those ends; leaves from m_Leaves on.
    struct NodeT
    {
        std::int32_t m_Gap;
        std::int32_t m_End;
        std::int64_t m_EndSum;
    };
    std::vector<NodeT> m_Nodes;
};

} // namespace tgrx_core
