#include "algorithms/similar_islands.hpp"

#include "algorithms/similarity_candidates.hpp"
#include "algorithms/similarity_handler.hpp"
#include "foundation/errors.hpp"
#include "foundation/parallel.hpp"
#include "island/island.hpp"
#include "island/island_set.hpp"
#include "island/orientation.hpp"
#include "island/orientation_container.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <vector>

namespace tgrx_core
{

bool isSimilar(IslandT const& island, SimilarityParamsT const& params, IslandT const& other)
{
    SimilarityHandlerT handler(params);
    OrientationContainerT const& otherShapes = handler.orientations(other);
    OrientationContainerT const& shapes = handler.orientations(island);
    handler.check(island, shapes, other, otherShapes);
    return handler.hasMatch();
}

void forEachSimilarPair(IslandSetT const& set, SimilarityHandlerT const& handler, IslandSetT const& other,
                        bool allMatches, SimilarPairSinkT const& sink, std::function<bool()> const* cancelled)
{
    if (&set == &other)
        throw OpNotSupportedExceptionT(kOperandsMustDiffer);
    bool const setFirst = std::less<void const*>()(&set, &other);
    ObjectLockT const first = setFirst ? set.accessLock() : other.accessLock();
    ObjectLockT const second = setFirst ? other.accessLock() : set.accessLock();
    if (set.empty() || other.empty())
        return;

    {
        // Both sets' shape lists built in one parallel pass; the temporary
        // set's lock is of no further use.
        IslandSetHandleT const both = set.cloneUnlocked();
        both->appendSetUnlocked(other);
        handler.preValidateIslands(*both, cancelled);
    }
    // Every island of other meets only the islands of set whose signatures
    // allow a match; their shape lists are looked up once here, not once
    // per pair under each island's lock.
    SimilarityCandidatesT index(handler);
    std::vector<OrientationContainerT const*> setShapes(set.size());
    std::vector<IslandSignatureT> signatures(set.size());
    parallelFor(tbb::blocked_range<std::size_t>(0, set.size(), 1),
                [&](tbb::blocked_range<std::size_t> const& range)
                {
                    for (std::size_t i = range.begin(); i != range.end(); ++i)
                    {
                        setShapes[i] = &handler.orientations(*set[i]);
                        signatures[i] = index.signature(*set[i], *setShapes[i]);
                    }
                });
    for (std::size_t i = 0; i < set.size(); ++i)
        index.add(i, std::move(signatures[i]));

    tbb::task_group_context context;
    parallelFor(
        tbb::blocked_range<std::size_t>(0, other.size(), 1),
        [&](tbb::blocked_range<std::size_t> const& range)
        {
            // Each chunk compares with its own handler, so the checks of
            // different chunks never see each other's matches.
            SimilarityHandlerT local(handler);
            SimilarityCandidateListT candidates;
            for (std::size_t k = range.begin(); k != range.end(); ++k)
            {
                PyWrapperT<IslandT> const& o = other[k];
                OrientationContainerT const& oShapes = local.orientations(*o);
                index.candidates(index.signature(*o, oShapes), candidates);
                for (std::size_t c = 0; c < candidates.size(); ++c)
                {
                    // Asked per comparison: with adjust_scale an island of
                    // other may meet every island of set, each comparison
                    // building shapes at a scale of its own.
                    throwIfCancelled(cancelled);
                    std::size_t const i = candidates.index(c);
                    local.resetMatch();
                    local.check(*set[i], *setShapes[i], *o, oShapes, candidates.pairs(c), cancelled);
                    if (!local.hasMatch())
                        continue;
                    SimilarityCheckResultT const match = local.matchCopy();
                    sink(SimilarPairT{
                        i, k, match.m_Distance,
                        OrientationT::relativeTransform(*match.m_Second->m_pShape, *match.m_First->m_pShape)});
                    if (!allMatches)
                        break;
                }
            }
        },
        tbb::auto_partitioner(), context);
}

SimilarityMapT findSimilarMap(IslandSetT const& set, SimilarityHandlerT const& handler,
                              IslandSetT const& other, bool allMatches,
                              std::function<bool()> const* cancelled)
{
    // The handles are taken while the search holds the sets' locks.
    struct FoundT
    {
        SimilarPairT m_Pair;
        PyWrapperT<IslandT> m_Island;
        PyWrapperT<IslandT> m_Match;
    };
    std::mutex foundMutex;
    std::vector<FoundT> found;
    forEachSimilarPair(
        set, handler, other, allMatches,
        [&](SimilarPairT const& pair)
        {
            FoundT entry{pair, set[pair.m_Island], other[pair.m_Other]};
            std::lock_guard<std::mutex> const held(foundMutex);
            found.push_back(std::move(entry));
        },
        cancelled);
    // The order one thread finds them in, whichever thread found them
    // (matches have no NaN distance).
    std::sort(found.begin(), found.end(),
              [](FoundT const& a, FoundT const& b)
              {
                  if (a.m_Pair.m_Island != b.m_Pair.m_Island)
                      return a.m_Pair.m_Island < b.m_Pair.m_Island;
                  if (a.m_Pair.m_Distance != b.m_Pair.m_Distance)
                      return a.m_Pair.m_Distance < b.m_Pair.m_Distance;
                  return a.m_Pair.m_Other < b.m_Pair.m_Other;
              });
    SimilarityMapT result;
    for (FoundT const& entry : found)
        result[entry.m_Island].emplace(entry.m_Pair.m_Distance, SimilarMatchT{entry.m_Match, entry.m_Pair.m_Transform});
    return result;
}

PyWrapperT<IslandSetT> findSimilar(IslandSetT const& set, SimilarityParamsT const& params,
                                   IslandSetT const& other, std::function<bool()> const* cancelled)
{
    SimilarityHandlerT const handler(params);
    IslandSetHandleT result = IslandSetT::create();
    SimilarityMapT const map = findSimilarMap(set, handler, other, false, cancelled);
    for (auto const& [island, matches] : map)
        for (auto const& [distance, match] : matches)
            result->appendUnlocked(match.first);
    return result;
}

} // namespace tgrx_core
