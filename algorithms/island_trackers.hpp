#pragma once
// Island trackers (IslandSet.find_trackers): pairs the islands of one set
// with the islands of another set that show the same island moved, when most
// islands moved together.
//
// The islands are first compared as they lie (no rotation, no mirroring, the
// shape distance off, so vertex-based modes pair by vertices alone) and the
// translations between matching islands gathered into motion clusters
// (translations closer than 1e-3 join the first cluster that has such a
// point). A cluster holding more matches than half the islands of the set is
// a dominant motion. Islands are then paired along each dominant motion,
// then along the minor motions, and last by an ordinary similarity search
// (rotations and mirroring allowed) among the islands still unclaimed.
//
// The islands of this set are taken in set order (an island listed twice
// counts once, where it first appears), each island's matches by distance and
// then by the tracker's position in the other set; the result sets list
// their islands in their sets' order. So the result is the same on every run
// and at any thread count. The cost grows near-linearly with the matches of
// the first comparison (every pair of alike islands is one), and the cancel
// is heard in every step; shapes made for a comparison at another island's
// size (adjust_scale) live only while it runs. In border mode islands of
// equal rasters are compared once per pair of such classes, not pair by
// pair (but for adjust_scale with a tolerance of non-uniform scaling, whose
// stretched shapes depend on the pair): the matches of alike islands still number the pairs, but each costs
// a translation rather than a comparison.

#include "foundation/geometry.hpp"
#include "island/island_set.hpp"

#include <functional>
#include <unordered_map>
#include <vector>

namespace tgrx_core
{

class SimilarityParamsT;

// One pairing of an island of this set.
struct TrackerRecordT
{
    // The translation by minus the mean motion of the dominant cluster under
    // which the island was paired.
    Matrix3x3T m_UndoMotion;
    // The motion found for the island: the translation by the mean motion of
    // the cluster its match lay in, or (third pass) the match's transform.
    Matrix3x3T m_Motion;
    // The island of the other set paired with it.
    PyWrapperT<IslandT> m_Tracker;
};

struct TrackerResultT
{
    // Islands of this set a dominant motion left unpaired.
    IslandSetHandleT m_UntrackedOwn;
    // Islands of the other set that no pairing took.
    IslandSetHandleT m_UntrackedOther;
    // Per paired island of this set (by identity), its records in the order
    // they were made (one per dominant motion at most).
    std::unordered_map<PyWrapperT<IslandT>, std::vector<TrackerRecordT>> m_Trackers;
};

// Errors as findSimilarMap's (the same set twice, pre-validation), before any
// pairing; neither set is changed (the islands they hold when the call
// starts are searched). cancelled (may be null) reaches both similarity
// searches and every pass (OpCancelledExceptionT).
TrackerResultT findTrackers(IslandSetT const& set, SimilarityParamsT const& params, IslandSetT const& other,
                            std::function<bool()> const* cancelled = nullptr);

} // namespace tgrx_core
