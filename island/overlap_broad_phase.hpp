#pragma once
// Broad phase of the overlap searches: which pairs of two lists of boxes are
// worth an exact overlap test. Small inputs are scanned pair by pair with a
// closed double box test; large ones go through a dynamic AABB tree of float
// boxes, which reports a superset of those pairs (its leaves are enlarged by
// the tree's margin), so the exact test that follows decides either way.

#include "foundation/geometry.hpp"

#include <cstddef>
#include <functional>
#include <vector>

namespace tgrx_core
{

// One item of a broad-phase list: its box and the identity of the object it
// stands for. Two items with the same object are never paired (the same
// island may occur twice in a set).
struct OverlapCandidateT
{
    BoxT m_Box;
    void const* m_Object = nullptr;
};

enum class OverlapBroadPhaseT
{
    AUTO, // the tree from kOverlapTreeMinPairs pairs on, the scan below
    SCAN,
    TREE,
};

// |A| x |B| from which the tree replaces the quadratic scan: building the
// tree costs more than testing boxes directly for fewer pairs. A set tested
// against itself uses the tree from 50 islands on.
inline constexpr std::size_t kOverlapTreeMinPairs = 2500;

// Closed test: boxes that only touch overlap. A NaN coordinate makes no side
// separate, so such boxes stay candidates.
bool overlapBoxesDisjoint(BoxT const& a, BoxT const& b);

// Calls action(i, j) for every candidate pair, i indexing a and j indexing b.
// With b null, a is tested against itself and each unordered pair is
// reported once: by the scan as (i, j) with i < j, by the tree as (i, j) with
// i > j. Pairs of items with the same object are skipped.
// Scan order: i ascending, then j ascending. Tree: the larger list is stored
// (a on a tie) and the other list queries it in order; the pairs of one query
// come in the tree's order. std::invalid_argument when the tree meets a NaN
// coordinate.
void forEachCandidatePair(std::vector<OverlapCandidateT> const& a, std::vector<OverlapCandidateT> const* b,
                          std::function<void(std::size_t, std::size_t)> const& action,
                          OverlapBroadPhaseT method = OverlapBroadPhaseT::AUTO);

} // namespace tgrx_core
