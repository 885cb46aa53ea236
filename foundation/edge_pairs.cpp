/*
 * Finds the pairs of ring edges whose grown boxes overlap, and stops at the first one the caller's
 * test accepts. One pass over the points fills the leaves of a box tree, and a second joins the
 * children's boxes into their parents. Each edge then walks down from the root with an explicit
 * stack, dropping nodes that hold only earlier or neighbouring edges, or whose box misses its own.
 */
#include "foundation/edge_pairs.hpp"

#include "foundation/errors.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace tgrx_core
{

namespace
{

struct EdgeBoxT
{
    // Inverted infinities make a box that overlaps no finite box and adds nothing to a min/max
    // union, so unused leaves need no flag.
    double m_MinX = std::numeric_limits<double>::infinity();
    double m_MinY = std::numeric_limits<double>::infinity();
    double m_MaxX = -std::numeric_limits<double>::infinity();
    double m_MaxY = -std::numeric_limits<double>::infinity();
};

bool boxesOverlap(EdgeBoxT const& a, EdgeBoxT const& b)
{
    return !(a.m_MinX > b.m_MaxX || b.m_MinX > a.m_MaxX || a.m_MinY > b.m_MaxY || b.m_MinY > a.m_MaxY);
}

// The ring bounds of one edge: its ring's first and last edge.
struct RingSpanT
{
    std::size_t m_First;
    std::size_t m_Last;
};

} // namespace

bool anyNearEdgePair(EdgeRingsT const& rings, double margin,
                     std::function<bool(std::size_t, std::size_t)> const& near,
                     std::function<bool()> const* cancelled)
{
    std::span<PointT const> const points = rings.m_Points;
    std::size_t const n = points.size();
    if (n == 0)
        return false;
    if (rings.m_RingEnds.empty() || rings.m_RingEnds.back() != n)
        throw std::invalid_argument("Edge pairs: the last ring must end at the last point");

    // Leaf i is edge i; a ring's last point starts no edge and keeps an
    // empty box. ringOf[i]: the ring that point i belongs to.
    std::size_t const leaves = std::bit_ceil(n);
    std::vector<EdgeBoxT> boxes(2 * leaves);
    std::vector<RingSpanT> spans;
    spans.reserve(rings.m_RingEnds.size());
    std::vector<std::uint32_t> ringOf(n);
    std::size_t start = 0;
    for (std::size_t const end : rings.m_RingEnds)
    {
        // Also refuses an empty ring, so end - 1 below cannot wrap around.
        if (end <= start || end > n)
            throw std::invalid_argument("Edge pairs: ring ends must rise");
        auto const ring = static_cast<std::uint32_t>(spans.size());
        // Ring ends 5 and 9 give the spans 0 to 3 and 5 to 7, as points 4 and 8 only close their
        // rings. A ring of one point has no edge, and its box stays empty.
        spans.push_back({start, end - 1 > start ? end - 2 : start});
        for (std::size_t i = start; i < end; ++i)
        {
            ringOf[i] = ring;
            if (i + 1 == end)
                continue;
            PointT const& a = points[i];
            PointT const& b = points[i + 1];
            boxes[leaves + i] = {std::min(a.m_X, b.m_X) - margin, std::min(a.m_Y, b.m_Y) - margin,
                                 std::max(a.m_X, b.m_X) + margin, std::max(a.m_Y, b.m_Y) + margin};
        }
        start = end;
    }
    // Downward, so that both children are ready before their parent.
    for (std::size_t v = leaves - 1; v >= 1; --v)
    {
        EdgeBoxT const& l = boxes[2 * v];
        EdgeBoxT const& r = boxes[2 * v + 1];
        boxes[v] = {std::min(l.m_MinX, r.m_MinX), std::min(l.m_MinY, r.m_MinY), std::max(l.m_MaxX, r.m_MaxX),
                    std::max(l.m_MaxY, r.m_MaxY)};
    }

    std::size_t sinceAsked = 0;
    // Depth first: at most one pending sibling per level.
    std::array<std::size_t, 2 * std::numeric_limits<std::size_t>::digits> stack;
    for (std::size_t i = 0; i + 2 < n; ++i)
    {
        RingSpanT const& ring = spans[ringOf[i]];
        if (i == ring.m_Last + 1)
            continue; // the ring's closing point
        EdgeBoxT const& box = boxes[leaves + i];
        std::size_t count = 0;
        stack[count++] = 1;
        while (count > 0)
        {
            if (++sinceAsked == kEdgePairsPerCancelAsk)
            {
                sinceAsked = 0;
                throwIfCancelled(cancelled);
            }
            std::size_t const v = stack[--count];
            // The node number gives its run of leaves: with 8 leaves, node 5 is on level 2, spans
            // 2 leaves and starts at leaf (5 - 4) * 2 = 2, so it holds edges 2 and 3.
            std::size_t const level = static_cast<std::size_t>(std::bit_width(v)) - 1;
            std::size_t const span = leaves >> level;
            std::size_t const first = (v - (std::size_t(1) << level)) * span;
            // Only edges j >= i + 2: edge i + 1 follows i on its ring, or
            // is the ring's closing point.
            if (first + span <= i + 2 || !boxesOverlap(boxes[v], box))
                continue;
            if (v < leaves)
            {
                // Right child first: the left one is then popped first, which keeps j rising.
                stack[count++] = 2 * v + 1;
                stack[count++] = 2 * v;
                continue;
            }
            std::size_t const j = first;
            // A ring's first and last edge meet at its closing point, so they are neighbours
            // although their indices lie apart.
            if (j >= n || (i == ring.m_First && j == ring.m_Last))
                continue;
            if (near(i, j))
                return true;
        }
    }
    return false;
}

} // namespace tgrx_core
