#pragma once
// Splitting an island set into groups of similar islands
// (IslandSet.split_by_similarity) and placing every other island of a group
// onto the group's first island (IslandSet.align_similar).
//
// A group's first island is its representative: an island joins the group
// whose representative it matches. Islands are taken in set order, or, when
// the parameters give sort keys (the align-priority island parameter, then
// with adjust_scale the aligned-box area), in descending key order, so that
// the island of highest priority or largest size represents its group.
// When several groups would accept an island, it joins the earliest of them
// (in opening order) that matches, at any thread count: the same groups, and
// the same matches, on every run.

#include "algorithms/similarity_handler.hpp"
#include "island/island_set.hpp"

#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tgrx_core
{

// Per island that joined an existing group, the match that made it join:
// first = (representative, its shape), second = (the island, its shape).
using SimilarityResultMapT = std::unordered_map<PyWrapperT<IslandT>, SimilarityCheckResultT>;

// The groups in the order they were opened; each a new set of the members'
// handles in joining order. results (may be null) receives one entry per
// island that joined an existing group; stats (may be null) counts the work.
// cancelled (may be null) is asked island by island and check by check:
// OpCancelledExceptionT once it answers true.
// Errors: the pre-validation errors (SimilarityHandlerT::preValidateIslands),
// then any error of a comparison; nothing is returned then.
std::vector<IslandSetHandleT> splitBySimilarity(IslandSetT const& set, SimilarityParamsT const& params,
                                                SimilarityResultMapT* results = nullptr,
                                                SimilarityStatsT* stats = nullptr,
                                                std::function<bool()> const* cancelled = nullptr);

// {aligned groups, singles}: every group of two or more islands becomes a new
// set holding its representative, then for each further member a new island
// derived from it, flagged ALIGNED, that lies on the representative: with
// the vertex-based modes and correct_vertices it takes the representative's
// vertex positions (a baked topology), otherwise the member is moved by the
// transform under which it matched. Islands of one-island groups go to the
// singles set. Input islands are not changed (they only become protected
// parents). cancelled as for splitBySimilarity.
IslandGroupsAndRestT alignSimilar(IslandSetT const& set, SimilarityParamsT const& params,
                                  std::function<bool()> const* cancelled = nullptr);

} // namespace tgrx_core
