#include "algorithms/similarity_groups.hpp"

#include "algorithms/similarity_candidates.hpp"
#include "algorithms/similarity_checkers.hpp"
#include "foundation/errors.hpp"
#include "foundation/parallel.hpp"
#include "island/island.hpp"
#include "island/island_flags.hpp"
#include "island/orientation.hpp"
#include "island/orientation_container.hpp"
#include "island/topology/topology_chunk.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/partitioner.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>

namespace tgrx_core
{

namespace
{

bool usesVertexMatching(TGRX_SIMILARITY_MODE mode)
{
    return mode == TGRX_SIMILARITY_MODE::VERTEX_POSITION || mode == TGRX_SIMILARITY_MODE::TOPOLOGY;
}

// The islands in the order the split takes them: descending by the sort keys
// (earlier keys first), or the set's own order when there are none.
IslandHandlesT splitOrder(IslandSetT const& set, SimilarityParamsT const& params)
{
    IslandHandlesT order(set.begin(), set.end());
    IParamDescriptorT<int> const* priority = params.getAlignPriorityIParamDesc();
    bool const bySize = params.getAdjustScale();
    std::size_t const keyCount = (priority != nullptr ? 1 : 0) + (bySize ? 1 : 0);
    if (keyCount == 0)
        return order;

    std::size_t const count = order.size();
    std::vector<double> keys(count * keyCount);
    parallelFor(tbb::blocked_range<std::size_t>(0, count, 1),
                [&](tbb::blocked_range<std::size_t> const& range)
                {
                    for (std::size_t i = range.begin(); i != range.end(); ++i)
                    {
                        IslandT const& island = *order[i];
                        double* key = &keys[i * keyCount];
                        if (priority != nullptr)
                            *key++ = static_cast<double>(island.getIParam(*priority));
                        if (bySize)
                        {
                            double const area = island.getAlignedBbox().area();
                            // NaN would break the ordering: it sorts last.
                            *key = std::isnan(area) ? -std::numeric_limits<double>::infinity() : area;
                        }
                    }
                });

    std::vector<std::size_t> indices(count);
    std::iota(indices.begin(), indices.end(), std::size_t{0});
    std::sort(indices.begin(), indices.end(),
              [&](std::size_t a, std::size_t b)
              {
                  for (std::size_t k = 0; k < keyCount; ++k)
                  {
                      double const ka = keys[a * keyCount + k];
                      double const kb = keys[b * keyCount + k];
                      if (ka != kb)
                          return ka > kb;
                  }
                  return false;
              });
    IslandHandlesT sorted;
    sorted.reserve(count);
    for (std::size_t i : indices)
        sorted.push_back(std::move(order[i]));
    return sorted;
}

// Builds ahead of the comparisons what every check of the mode reads from
// the islands' topologies.
void warmTopologyCaches(IslandHandlesT const& islands, SimilarityParamsT const& params)
{
    bool const topology = params.getMode() == TGRX_SIMILARITY_MODE::TOPOLOGY;
    TGRX_AXIS const axis = params.getMatch3dAxis();
    if (!topology && axis == TGRX_AXIS::NONE)
        return;
    parallelFor(tbb::blocked_range<std::size_t>(0, islands.size(), 1),
                [&](tbb::blocked_range<std::size_t> const& range)
                {
                    for (std::size_t i = range.begin(); i != range.end(); ++i)
                    {
                        TopoIslandChunkT& chunk = islands[i]->getTopology();
                        if (topology)
                        {
                            chunk.prepareAdjacency();
                            chunkFaceSizeHistogram(chunk);
                        }
                        if (axis != TGRX_AXIS::NONE)
                            chunk.prepareAxisImage(static_cast<int>(axis), params.getMatch3dAxisSpace());
                    }
                });
}

// The signatures of the islands in order, built in parallel.
std::vector<IslandSignatureT> signaturesOf(IslandHandlesT const& islands, SimilarityHandlerT const& handler,
                                           SimilarityCandidatesT const& index)
{
    std::vector<IslandSignatureT> signatures(islands.size());
    parallelFor(tbb::blocked_range<std::size_t>(0, islands.size(), 1),
                [&](tbb::blocked_range<std::size_t> const& range)
                {
                    for (std::size_t i = range.begin(); i != range.end(); ++i)
                        signatures[i] = index.signature(*islands[i], handler.orientations(*islands[i]));
                });
    return signatures;
}

// How many islands the split takes at once (see splitBySimilarity): as many
// as it has taken before, from the first to the last of these, so that the
// islands compared one after the other in the first blocks are few.
constexpr std::size_t kFirstSplitBlock = 16;
constexpr std::size_t kSplitBlock = 256;

} // namespace

std::vector<IslandSetHandleT> splitBySimilarity(IslandSetT const& set, SimilarityParamsT const& params,
                                                SimilarityResultMapT* results, SimilarityStatsT* stats,
                                                std::function<bool()> const* cancelled)
{
    SimilarityHandlerT handler(params);
    handler.setStats(stats);
    ObjectLockT const held = handler.preValidateIslands(set, cancelled);
    IslandHandlesT const order = splitOrder(set, params);
    warmTopologyCaches(order, params);
    throwIfCancelled(cancelled);
    // Each island meets only the representatives whose signatures allow a
    // match, not every group.
    SimilarityCandidatesT index(handler);
    std::vector<IslandSignatureT> signatures = signaturesOf(order, handler, index);

    std::vector<IslandSetHandleT> groups;
    std::vector<IslandT const*> representatives;
    // The representatives' shape lists, looked up once each instead of once
    // per later island.
    std::vector<OrientationContainerT const*> representativeShapes;
    std::unordered_map<IslandT const*, std::size_t> groupOf;

    // The match of island k with the first of the candidates' representatives
    // (in list order, which is the groups' order) that it matches, as one
    // thread taking them in turn finds it: the checks run in parallel, each
    // with a record of its own, and a check of a group after the first match
    // found so far does not start. Where several groups match, the island so
    // joins the earliest of them at any thread count.
    auto firstMatch =
        [&](std::size_t k, OrientationContainerT const& shapes, SimilarityCandidateListT const& candidates)
    {
        std::size_t const none = candidates.size();
        std::atomic<std::size_t> first{none};
        std::mutex matchMutex;
        SimilarityCheckResultT match; // of the candidate first names, under matchMutex
        parallelFor(tbb::blocked_range<std::size_t>(0, candidates.size(), 1),
                    [&](tbb::blocked_range<std::size_t> const& range)
                    {
                        for (std::size_t c = range.begin(); c != range.end(); ++c)
                        {
                            if (first.load() < c)
                                return;
                            throwIfCancelled(cancelled);
                            std::size_t const j = candidates.index(c);
                            SimilarityMatchRecordT record;
                            handler.check(*representatives[j], *representativeShapes[j], *order[k], shapes,
                                          record, candidates.pairs(c), cancelled);
                            if (!record.hasMatch())
                                continue;
                            std::lock_guard<std::mutex> const held(matchMutex);
                            if (c < first.load())
                            {
                                match = record.take();
                                first.store(c);
                            }
                            return;
                        }
                    });
        return match;
    };

    // Islands are taken in blocks. First, in parallel, each island of a block
    // is checked against the groups opened before the block (the index and
    // the representatives do not change meanwhile); then, in order, an island
    // that matched none of them is checked against the groups its block has
    // opened so far, and opens a group of its own when none matches. Every
    // island so meets each group opened before it, earlier groups first, as
    // when islands are taken one by one, but the comparisons, which are
    // nearly all of the work, run for many islands at once.
    //
    // A thread works on one island at a time with its own candidate list: a
    // thread waiting inside one island's checks takes up only checks of that
    // island (parallel algorithms run isolated), which read the list.
    tbb::enumerable_thread_specific<SimilarityCandidateListT> lists;
    std::vector<SimilarityCheckResultT> earlier(std::min(kSplitBlock, order.size()));
    SimilarityCandidateListT candidates;
    for (std::size_t blockBegin = 0, blockEnd = 0; blockBegin < order.size(); blockBegin = blockEnd)
    {
        blockEnd = std::min(order.size(), blockBegin + std::clamp(blockBegin, kFirstSplitBlock, kSplitBlock));
        std::size_t const groupsBefore = groups.size();
        for (SimilarityCheckResultT& match : earlier)
            match.reset();
        if (groupsBefore > 0)
            parallelFor(tbb::blocked_range<std::size_t>(blockBegin, blockEnd, 1),
                        [&](tbb::blocked_range<std::size_t> const& range)
                        {
                            for (std::size_t k = range.begin(); k != range.end(); ++k)
                            {
                                throwIfCancelled(cancelled);
                                SimilarityCandidateListT& list = lists.local();
                                index.candidates(signatures[k], list);
                                earlier[k - blockBegin] =
                                    firstMatch(k, handler.orientations(*order[k]), list);
                            }
                        });

        for (std::size_t k = blockBegin; k < blockEnd; ++k)
        {
            throwIfCancelled(cancelled);
            PyWrapperT<IslandT> const& island = order[k];
            OrientationContainerT const& shapes = handler.orientations(*island);
            SimilarityCheckResultT match = std::move(earlier[k - blockBegin]);
            if (!match.hasMatch() && groups.size() > groupsBefore)
            {
                index.candidates(signatures[k], candidates, groupsBefore);
                match = firstMatch(k, shapes, candidates);
            }

            if (!match.hasMatch())
            {
                groupOf.try_emplace(island.get(), groups.size());
                representatives.push_back(island.get());
                representativeShapes.push_back(&shapes);
                index.add(groups.size(), std::move(signatures[k]));
                groups.push_back(IslandSetT::create(IslandHandlesT{island}));
                continue;
            }
            groups[groupOf.at(match.m_First->m_Island.get())]->appendUnlocked(island);
            if (results != nullptr)
                results->try_emplace(island, std::move(match));
        }
    }
    return groups;
}

IslandGroupsAndRestT alignSimilar(IslandSetT const& set, SimilarityParamsT const& params,
                                  std::function<bool()> const* cancelled)
{
    SimilarityResultMapT matches;
    std::vector<IslandSetHandleT> const groups = splitBySimilarity(set, params, &matches, nullptr, cancelled);
    bool const bakeVertices = usesVertexMatching(params.getMode()) && params.getCorrectVertices();

    IslandGroupsAndRestT result{{}, IslandSetT::create()};
    for (IslandSetHandleT const& group : groups)
    {
        PyWrapperT<IslandT> const& representative = (*group)[0];
        if (group->size() == 1)
        {
            result.second->appendUnlocked(representative);
            continue;
        }
        IslandSetHandleT aligned = IslandSetT::create();
        aligned->appendUnlocked(representative);
        for (std::size_t i = 1; i < group->size(); ++i)
        {
            PyWrapperT<IslandT> const& member = (*group)[i];
            SimilarityCheckResultT const& match = matches.at(member);
            PyWrapperT<IslandT> placed;
            if (bakeVertices)
            {
                // The member's connectivity with the representative's vertex UVs.
                TopoIslandChunkT chunk(member->getTopology());
                chunk.copyVertexUvs(representative->getTopology(), match.m_VertexPairs);
                placed = IslandT::create(member, std::move(chunk));
            }
            else
            {
                placed = IslandT::create(member, OrientationT::relativeTransform(*match.m_Second->m_pShape,
                                                                                 *match.m_First->m_pShape));
            }
            placed->setFlags(flagBits(TGRX_ISLAND_FLAGS::ALIGNED));
            aligned->appendUnlocked(placed);
        }
        result.first.push_back(std::move(aligned));
    }
    return result;
}

} // namespace tgrx_core
