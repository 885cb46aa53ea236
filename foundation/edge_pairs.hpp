#pragma once
// The pairs of edges of closed rings that may come near each other: those
// whose boxes, grown by a margin, overlap. The tests of a ring against
// itself (does it meet itself, is it valid) look at these pairs alone.
//
// The edges' boxes form a complete binary tree in ring order (node v has
// children 2v and 2v + 1, the leaves are the edges): edges that follow each
// other on a ring lie next to each other, so each node's run of edges stays
// compact, and an edge is tested only against the runs its box overlaps. A
// run that holds no edge after the edge's neighbour is skipped, so that
// each pair is looked at once. Near-linear where edges are short beside
// their distances; edges long beside their spacing (a star of thousands of
// thin spikes) overlap the boxes of most others, and cost up to the square
// of their count, which is why the cancel is asked as the pairs go by.

#include "foundation/geometry.hpp"

#include <cstddef>
#include <functional>
#include <span>

namespace tgrx_core
{

// Nodes and pairs looked at between two asks of the cancel: a millisecond
// or so.
inline constexpr std::size_t kEdgePairsPerCancelAsk = std::size_t(1) << 16;

// Closed rings as one list of points: ring k holds the points from
// ringEnds[k - 1] (0 for the first) up to ringEnds[k] - 1, its last point
// equal to its first; its edges join each of its points to the next one.
// An edge is named by the index of its first point.
struct EdgeRingsT
{
    std::span<PointT const> m_Points;
    std::span<std::size_t const> m_RingEnds;
};

// Calls near(i, j) for the pairs of edges i < j whose boxes, each grown by
// margin, overlap, except two neighbours on one ring (one following the
// other, or a ring's first and last edge), in order of i, then j, up to the
// first call that answers true; whether one did. cancelled, when given, is
// asked every kEdgePairsPerCancelAsk nodes and pairs: OpCancelledExceptionT
// once it answers true. std::invalid_argument for ring ends that do not
// rise or do not end at the last point.
bool anyNearEdgePair(EdgeRingsT const& rings, double margin,
                     std::function<bool(std::size_t, std::size_t)> const& near,
                     std::function<bool()> const* cancelled = nullptr);

} // namespace tgrx_core
