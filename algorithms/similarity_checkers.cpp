#include "algorithms/similarity_checkers.hpp"

#include "algorithms/similarity_handler.hpp"
#include "foundation/parallel.hpp"
#include "foundation/thread_scratch.hpp"
#include "island/island.hpp"
#include "island/orientation.hpp"
#include "island/orientation_container.hpp"
#include "island/topology/topology_chunk.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <type_traits>

namespace tgrx_core
{

static_assert(std::is_same_v<decltype(SimilarityCheckResultT::m_VertexPairs)::value_type, TopoVertexPairT>,
              "match records hold the vertex pairs of the topology matching");

namespace
{

// The largest raster distance (shapes that share no row position).
constexpr float kMaxShapeDifference = 2.2f;
// Post-scales below this (1e-5 as float) on both axes carry no stretch.
constexpr float kMinPostScale = 1e-5f;
// Penalty per unit of stretch ratio above 1.
constexpr float kStretchPenaltyStep = 0.05f;
// The penalty of a shape flattened to nothing (one post-scale 0): a twentieth
// of the largest float, far above any threshold.
constexpr float kFlattenedPenalty = 1.7014117e37f;
// Taken off the row-count bound so that rounding never lets it pass the
// measured distance.
constexpr double kLowerBoundSlack = 1e-6;

// The stretch penalty of b, the product computed in float.
float stretchPenalty(SimilarityParamsT const& params, OrientationT const& b)
{
    float const tolerance = params.getNonUniformScalingTolerance();
    if (!params.getAdjustScale() || !(tolerance > 0.0f))
        return 0.0f;
    float const ax = static_cast<float>(std::fabs(b.getKey().m_PostScaleX));
    float const ay = static_cast<float>(std::fabs(b.getKey().m_PostScaleY));
    float penalty = 0.0f;
    if (!(ax < kMinPostScale && ay < kMinPostScale))
    {
        float const r = std::min(ax, ay) / std::max(ax, ay);
        penalty = r != 0.0f ? (1.0f / r - 1.0f) * kStretchPenaltyStep : kFlattenedPenalty;
    }
    return (1.0f / tolerance - 1.0f) * penalty;
}

// The raster difference plus the penalty, added in double.
double withPenalty(float difference, float penalty)
{
    return std::min(static_cast<double>(difference) + static_cast<double>(penalty),
                    std::numeric_limits<double>::max());
}

// A raster difference at or above the returned float gives a distance at or
// above limit: limit - penalty rounded up, and one float step more so that the
// double addition cannot round back below limit.
float differenceLimit(double limit, float penalty)
{
    double const room = limit - static_cast<double>(penalty);
    float f = static_cast<float>(room);
    if (static_cast<double>(f) < room)
        f = std::nextafter(f, std::numeric_limits<float>::infinity());
    return std::nextafter(f, std::numeric_limits<float>::infinity());
}

// keepB holds b where the island's cache may drop it (a stretched shape).
SimilarityCheckResultT candidateOf(double distance, PyWrapperT<IslandT> const& islandA, OrientationT const& a,
                                   PyWrapperT<IslandT> const& islandB, OrientationT const& b,
                                   std::shared_ptr<OrientationT const> keepB = nullptr)
{
    SimilarityCheckResultT c;
    c.m_Distance = distance;
    c.m_First = SimilarityMatchSideT{islandA, &a, nullptr};
    c.m_Second = SimilarityMatchSideT{islandB, &b, std::move(keepB)};
    return c;
}

std::uint64_t cornerTotalUnlocked(TopoIslandChunkT& chunk)
{
    // The chunk counts the corners as its faces are added.
    std::optional<std::uint64_t>& cached = chunk.cornerTotal();
    if (!cached)
        cached = chunk.data().m_CornerCount;
    return *cached;
}

} // namespace

std::uint64_t chunkCornerTotal(TopoIslandChunkT& chunk)
{
    std::lock_guard<std::mutex> const held(chunk.mutex());
    return cornerTotalUnlocked(chunk);
}

std::vector<FaceSizeCountT> const& chunkFaceSizeHistogram(TopoIslandChunkT& chunk)
{
    std::lock_guard<std::mutex> const held(chunk.mutex());
    std::optional<std::vector<FaceSizeCountT>>& cached = chunk.faceSizeHistogram();
    if (!cached)
    {
        std::map<std::int32_t, std::int32_t> counts;
        for (auto const& [id, ring] : chunk.data().m_Faces)
            ++counts[static_cast<std::int32_t>(ring.isEmpty() ? 0 : ring.size() - 1)];
        std::vector<FaceSizeCountT> histogram;
        histogram.reserve(counts.size());
        for (auto const& [corners, faces] : counts)
            histogram.push_back({corners, faces});
        cornerTotalUnlocked(chunk);
        cached = std::move(histogram);
    }
    return *cached;
}

// ---- shape distance -----------------------------------------------------------

double SimilarityCheckerT::shapeDistance(OrientationT const& a, OrientationT const& b) const
{
    SimilarityParamsT const& params = m_pHandler->params();
    return withPenalty(a.difference(b, params.getCheckHoles()), stretchPenalty(params, b));
}

// The raster distance is 2.2 x (1 - sum / rows): each row pair adds at most 1
// to the sum, only rows both rasters cover add anything, and the centred
// rows span at least the taller raster.
double SimilarityCheckerT::shapeDistanceLowerBound(OrientationT const& a, OrientationT const& b) const
{
    return lowerBound(a, b, stretchPenalty(m_pHandler->params(), b));
}

double SimilarityCheckerT::lowerBound(OrientationT const& a, OrientationT const& b, float penalty)
{
    std::size_t const rowsA = a.getScanlines().rows().size();
    std::size_t const rowsB = b.getScanlines().rows().size();
    std::size_t const shorter = std::min(rowsA, rowsB);
    std::size_t const taller = std::max(rowsA, rowsB);
    float const difference =
        taller == 0 ? 0.0f
                    : (1.0f - static_cast<float>(shorter) / static_cast<float>(taller)) * kMaxShapeDifference;
    return withPenalty(difference, penalty) - kLowerBoundSlack;
}

// The same distance as shapeDistance whenever it lies below limit; the raster
// comparison stops early once it cannot.
bool SimilarityCheckerT::measureBelow(OrientationT const& a, OrientationT const& b, double limit,
                                      double& distance, PairWorkT& work) const
{
    SimilarityParamsT const& params = m_pHandler->params();
    float const penalty = stretchPenalty(params, b);
    if (!(lowerBound(a, b, penalty) < limit))
    {
        ++work.m_BoundRejections;
        return false;
    }
    ++work.m_ShapeDistances;
    float const stop = differenceLimit(limit, penalty);
    float const difference = a.getScanlines().shapeDifference(b.getScanlines(), params.getCheckHoles(), stop);
    if (!(difference < stop))
        return false;
    distance = withPenalty(difference, penalty);
    return distance < limit;
}

template <class FnT>
void SimilarityCheckerT::forEachPair(OrientationContainerT const& oA, OrientationContainerT const& oB,
                                     ShapePairsT const* pairs, FnT&& fn)
{
    if (pairs != nullptr)
    {
        for (std::size_t i = 0; i < pairs->m_Count; ++i)
            fn(oA[pairs->m_pPairs[i].m_First], oB[pairs->m_pPairs[i].m_Second]);
        return;
    }
    for (OrientationT const* shapeA : oA)
        for (OrientationT const* shapeB : oB)
            fn(*shapeA, *shapeB);
}

void SimilarityCheckerT::addToStats(PairWorkT const& work) const
{
    if (SimilarityStatsT* const stats = m_pHandler->stats())
    {
        stats->m_BoundRejections.fetch_add(work.m_BoundRejections, std::memory_order_relaxed);
        stats->m_ShapeDistances.fetch_add(work.m_ShapeDistances, std::memory_order_relaxed);
    }
}

// ---- border shape ---------------------------------------------------------------

// The pairs are measured in turn, so that of equal distances the first pair
// stays, whatever else runs.
void BorderShapeSimilarityCheckerT::check(IslandT const& /*a*/, OrientationContainerT const& oA,
                                          IslandT const& b, OrientationContainerT const& oB,
                                          SimilarityMatchRecordT& record, ShapePairsT const* pairs) const
{
    SimilarityHandlerT const& h = handler();
    double const threshold = static_cast<double>(h.params().getThreshold());
    PairWorkT work;
    auto const offer = [&record](double distance, OrientationT const& shapeA, OrientationT const& shapeB,
                                 std::shared_ptr<OrientationT const> keepB)
    {
        record.offer(candidateOf(distance, islandHandleOf(*shapeA.getIsland()), shapeA,
                                 islandHandleOf(*shapeB.getIsland()), shapeB, std::move(keepB)));
    };
    forEachPair(
        oA, oB, pairs,
        [&](OrientationT const& shapeA, OrientationT const& shapeB)
        {
            // The recorded distance is a pre-filter; offer tests again
            // under the record's mutex.
            double distance = 0.0;
            if (measureBelow(shapeA, shapeB, std::min(threshold, record.distance()), distance, work))
                offer(distance, shapeA, shapeB, nullptr);
            if (!h.hasStretchFunction())
                return;
            if (std::shared_ptr<OrientationT const> const stretched = h.stretched(shapeA, shapeB, b))
            {
                if (measureBelow(shapeA, *stretched, std::min(threshold, record.distance()), distance, work))
                    offer(distance, shapeA, *stretched, stretched);
            }
        });
    addToStats(work);
}

// ---- vertex based -----------------------------------------------------------------

bool VertexBasedSimilarityCheckerT::precheck(IslandT const& /*a*/, IslandT const& /*b*/) const
{
    return true;
}

bool TopologySimilarityCheckerT::precheck(IslandT const& a, IslandT const& b) const
{
    TopoIslandChunkT& topologyA = a.getTopology();
    TopoIslandChunkT& topologyB = b.getTopology();
    if (chunkCornerTotal(topologyA) != chunkCornerTotal(topologyB))
        return false;
    return chunkFaceSizeHistogram(topologyA) == chunkFaceSizeHistogram(topologyB);
}

void VertexBasedSimilarityCheckerT::check(IslandT const& a, OrientationContainerT const& oA, IslandT const& b,
                                          OrientationContainerT const& oB, SimilarityMatchRecordT& record,
                                          ShapePairsT const* pairs) const
{
    SimilarityHandlerT const& h = handler();
    if (record.hasMatch())
        return;
    if (a.getTopology().vertCount() != b.getTopology().vertCount() || !precheck(a, b))
    {
        countSimilarityWork(h.stats(), &SimilarityStatsT::m_PrecheckRejections);
        return;
    }

    // Candidates: shape pairs below the threshold, nearest first; equal
    // distances keep the order of the two shape lists.
    SimilarityParamsT const& params = h.params();
    double const threshold = static_cast<double>(params.getThreshold());
    bool const distanceDisabled = h.isShapeDistanceDisabled();
    PyWrapperT<IslandT> const islandA = islandHandleOf(a);
    PyWrapperT<IslandT> const islandB = islandHandleOf(b);
    std::vector<SimilarityCheckResultT> candidates;
    PairWorkT work;
    auto const consider =
        [&](OrientationT const& shapeA, OrientationT const& shapeB, std::shared_ptr<OrientationT const> keepB)
    {
        double distance = -std::numeric_limits<double>::infinity();
        if (distanceDisabled || measureBelow(shapeA, shapeB, threshold, distance, work))
            candidates.push_back(candidateOf(distance, islandA, shapeA, islandB, shapeB, std::move(keepB)));
    };
    forEachPair(oA, oB, pairs,
                [&](OrientationT const& shapeA, OrientationT const& shapeB)
                {
                    consider(shapeA, shapeB, nullptr);
                    if (!h.hasStretchFunction())
                        return;
                    if (std::shared_ptr<OrientationT const> const stretched = h.stretched(shapeA, shapeB, b))
                        consider(shapeA, *stretched, stretched);
                });
    addToStats(work);
    if (candidates.empty())
        return;
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](SimilarityCheckResultT const& x, SimilarityCheckResultT const& y)
                     { return x.m_Distance < y.m_Distance; });

    TGRX_SIMILARITY_MODE const paramMode = params.getMode();
    bool const wantPairs =
        params.getCorrectVertices() &&
        (paramMode == TGRX_SIMILARITY_MODE::VERTEX_POSITION || paramMode == TGRX_SIMILARITY_MODE::TOPOLOGY);
    double const vertexThreshold = static_cast<double>(params.getVertexThreshold());
    std::int32_t const kind = mode();

    // The nearest candidate whose vertices all pair wins, as one thread
    // taking them in turn finds it: candidates are matched in parallel, one
    // after the first success found so far does not start, and one in work
    // stops once an earlier one has succeeded.
    std::size_t const none = candidates.size();
    std::atomic<std::size_t> first{none};
    tbb::task_group_context context;
    parallelFor(
        tbb::blocked_range<std::size_t>(0, candidates.size(), 1),
        [&](tbb::blocked_range<std::size_t> const& range)
        {
            // Reused by every candidate this thread matches; nothing between
            // clearing and moving it waits on other tasks.
            struct BufferTagT;
            std::vector<TopoVertexPairT>& buffer =
                ThreadScratchT<std::vector<TopoVertexPairT>, BufferTagT>::get();
            for (std::size_t i = range.begin(); i != range.end(); ++i)
            {
                if (first.load() < i)
                    return;
                TopoCancelFnT const stop = [&first, i] { return first.load(std::memory_order_relaxed) < i; };
                SimilarityCheckResultT& c = candidates[i];
                TopoIslandChunkT& topologyA = a.getShapeTopology(*c.m_First->m_pShape);
                TopoIslandChunkT& topologyB = b.getShapeTopology(*c.m_Second->m_pShape);
                std::vector<TopoVertexPairT>* pairs = nullptr;
                if (wantPairs)
                {
                    buffer.clear();
                    pairs = &buffer;
                }
                countSimilarityWork(h.stats(), &SimilarityStatsT::m_VertexMatchings);
                if (!topologyA.matchVertices(topologyB, kind, pairs, stop, vertexThreshold))
                    continue;
                if (pairs != nullptr)
                    c.m_VertexPairs = std::move(buffer);
                std::size_t earliest = first.load();
                while (i < earliest && !first.compare_exchange_weak(earliest, i))
                {
                }
                return;
            }
        },
        tbb::auto_partitioner(), context);
    if (first.load() != none)
        record.offer(std::move(candidates[first.load()]));
}

} // namespace tgrx_core
