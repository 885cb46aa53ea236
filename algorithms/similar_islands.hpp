#pragma once
// Finding similar islands without changing any: two single islands
// (Island.is_similar), every island of one set against every island of
// another (the similarity map, which the tracker search builds on), and the
// islands of another set that are similar to some island of a set
// (IslandSet.find_similar). Comparisons use a SimilarityHandlerT and the
// checker of its mode.

#include "foundation/geometry.hpp"
#include "foundation/py_wrapper.hpp"

#include <cstddef>
#include <functional>
#include <map>
#include <unordered_map>
#include <utility>

namespace tgrx_core
{

class IslandT;
class IslandSetT;
class SimilarityHandlerT;
class SimilarityParamsT;

// One match of the similarity map: the island of the other set and the
// transform that, applied to it as a derived-island matrix, puts it onto the
// island of this set in the rotation and mirroring under which they matched.
using SimilarMatchT = std::pair<PyWrapperT<IslandT>, Matrix3x3T>;
// By distance, ascending; equal distances keep their insertion order.
using SimilarMatchesT = std::multimap<double, SimilarMatchT>;
// Per island of this set (by identity) that matched at least one island of
// the other set, its matches.
using SimilarityMapT = std::unordered_map<PyWrapperT<IslandT>, SimilarMatchesT>;

// One match of a search, by position: island m_Island of the set and
// island m_Other of the other set, the match's distance and its transform
// (as in SimilarMatchT).
struct SimilarPairT
{
    std::size_t m_Island = 0;
    std::size_t m_Other = 0;
    double m_Distance = 0.0;
    Matrix3x3T m_Transform;
};
// Takes the matches of a search as they are found: called from the search's
// threads at once, in no fixed order. What it throws ends the search.
using SimilarPairSinkT = std::function<void(SimilarPairT const&)>;

// Whether island and other are similar (island is the first of the pair). No
// pre-validation: an island whose shapes cannot be built fails with its own
// InvalidIslandsErrorT.
bool isSimilar(IslandT const& island, SimilarityParamsT const& params, IslandT const& other);

// Compares every island of other with every island of set, in parallel over
// other's islands, each worker with its own copy of handler (handler only
// serves as the template: its match record is not touched). allMatches false
// keeps, per island of other, only the first island of set (in set order)
// that matches it. Holds both sets' access locks throughout (lower address
// first) and pre-validates both sets together. Each island of other meets
// only the islands of set its signature allows (similarity_candidates.hpp).
// cancelled (may be null) is asked before each comparison:
// OpCancelledExceptionT once it answers true. The matches of an island are
// in the order one thread finds them (by distance, then by position in
// other), whatever the thread count.
// Errors: OpNotSupportedExceptionT "Operation not supported: Operands must be
// different objects" for set == other; the pre-validation errors
// (SimilarityHandlerT::preValidateIslands); any error of a comparison.
SimilarityMapT findSimilarMap(IslandSetT const& set, SimilarityHandlerT const& handler,
                              IslandSetT const& other, bool allMatches,
                              std::function<bool()> const* cancelled = nullptr);

// The search of findSimilarMap, each match handed to sink instead of being
// gathered: for callers that keep less of a match than the map does, or
// keep matches by the million. Locks, pre-validation, errors and cancel as
// there.
void forEachSimilarPair(IslandSetT const& set, SimilarityHandlerT const& handler, IslandSetT const& other,
                        bool allMatches, SimilarPairSinkT const& sink,
                        std::function<bool()> const* cancelled = nullptr);

// A new set of the islands of other that are similar to at least one island
// of set, each once; the order follows the similarity map and is not fixed.
// cancelled as for findSimilarMap.
PyWrapperT<IslandSetT> findSimilar(IslandSetT const& set, SimilarityParamsT const& params,
                                   IslandSetT const& other, std::function<bool()> const* cancelled = nullptr);

} // namespace tgrx_core
