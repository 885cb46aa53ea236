#pragma once
// The similarity checkers, one per TGRX_SIMILARITY_MODE. A checker compares
// two islands given with their shape lists and records the best pair of
// shapes under which they are similar in its handler's match record:
// - BORDER_SHAPE: the smallest raster distance over all shape pairs (and
//   stretched variants) below the threshold;
// - VERTEX_POSITION / TOPOLOGY: shape pairs below the threshold become
//   candidates, nearest first; the first candidate whose vertices all pair
//   (by position, or by position along the mesh connectivity) wins, the
//   first in that order however many threads match them.
// Checkers keep no state but the handler pointer and may run on several
// threads at once.
//
// Cheap tests come first: the vertex-based checks need equal vertex counts
// (and, for TOPOLOGY, equal face-size histograms) before any shape is
// compared, and a shape pair whose row counts alone put its distance at or
// above the limit is never measured.

#include "island/topology/topology_records.hpp"

#include <cstdint>
#include <vector>

namespace tgrx_core
{

class IslandT;
class OrientationT;
class SimilarityHandlerT;
class SimilarityMatchRecordT;
class TopoIslandChunkT;
struct OrientationContainerT;
struct ShapePairsT;

class SimilarityCheckerT
{
public:
    explicit SimilarityCheckerT(SimilarityHandlerT& handler) : m_pHandler(&handler) {}
    SimilarityCheckerT(SimilarityCheckerT const&) = delete;
    SimilarityCheckerT& operator=(SimilarityCheckerT const&) = delete;
    virtual ~SimilarityCheckerT() = default;

    // Records a better match in record; never clears it. pairs (may be
    // null) limits the shape pairs compared (stretched variants included).
    // The match found depends on the inputs alone, not on the threads.
    virtual void check(IslandT const& a, OrientationContainerT const& oA, IslandT const& b,
                       OrientationContainerT const& oB, SimilarityMatchRecordT& record,
                       ShapePairsT const* pairs = nullptr) const = 0;

    // 2.2 x (1 - mean row overlap) of the rasters centred on each other (0 for
    // identical ones; holes count with check_holes), plus, with adjust_scale
    // and a scaling tolerance > 0, the stretch penalty of b (1/tol - 1) x
    // (1/r - 1) x 0.05, r the ratio of b's smaller to larger post-scale.
    double shapeDistance(OrientationT const& a, OrientationT const& b) const;
    // A value that shapeDistance(a, b) never falls below, from the row counts
    // alone: rows that only one raster covers add nothing to the overlap.
    double shapeDistanceLowerBound(OrientationT const& a, OrientationT const& b) const;

protected:
    // Shape pairs a check measured or ruled out, added to the handler's
    // counters once per check rather than per pair.
    struct PairWorkT
    {
        std::uint64_t m_BoundRejections = 0;
        std::uint64_t m_ShapeDistances = 0;
    };

    SimilarityHandlerT& handler() const { return *m_pHandler; }
    // Whether the pair's distance lies below limit, and then the distance.
    bool measureBelow(OrientationT const& a, OrientationT const& b, double limit, double& distance,
                      PairWorkT& work) const;
    void addToStats(PairWorkT const& work) const;
    // Calls fn(shape of a, shape of b) for every pair given, or every pair
    // of the two lists, first list outer.
    template <class FnT>
    static void forEachPair(OrientationContainerT const& oA, OrientationContainerT const& oB,
                            ShapePairsT const* pairs, FnT&& fn);

private:
    // shapeDistanceLowerBound with b's stretch penalty already known.
    static double lowerBound(OrientationT const& a, OrientationT const& b, float penalty);

    SimilarityHandlerT* m_pHandler; // not owned
};

class BorderShapeSimilarityCheckerT : public SimilarityCheckerT
{
public:
    using SimilarityCheckerT::SimilarityCheckerT;
    void check(IslandT const& a, OrientationContainerT const& oA, IslandT const& b,
               OrientationContainerT const& oB, SimilarityMatchRecordT& record,
               ShapePairsT const* pairs = nullptr) const override;
};

class VertexBasedSimilarityCheckerT : public SimilarityCheckerT
{
public:
    using SimilarityCheckerT::SimilarityCheckerT;
    // Returns at once when the record already holds a match.
    void check(IslandT const& a, OrientationContainerT const& oA, IslandT const& b,
               OrientationContainerT const& oB, SimilarityMatchRecordT& record,
               ShapePairsT const* pairs = nullptr) const override;
    // A cheap necessary condition; false ends the check without a match.
    virtual bool precheck(IslandT const& a, IslandT const& b) const;
    // The matching kind of TopoIslandChunkT::matchVertices.
    virtual std::int32_t mode() const = 0;
};

class VertexPositionSimilarityCheckerT : public VertexBasedSimilarityCheckerT
{
public:
    using VertexBasedSimilarityCheckerT::VertexBasedSimilarityCheckerT;
    std::int32_t mode() const override { return 1; }
};

class TopologySimilarityCheckerT : public VertexBasedSimilarityCheckerT
{
public:
    using VertexBasedSimilarityCheckerT::VertexBasedSimilarityCheckerT;
    // Equal corner totals and equal face-size histograms.
    bool precheck(IslandT const& a, IslandT const& b) const override;
    std::int32_t mode() const override { return 2; }
};

// The chunk's corner total and face-size histogram ({corner count, faces},
// ascending), computed under the chunk's lock on first use and cached in the
// chunk; they depend on the faces only, so the histogram returned stays valid
// while the chunk lives.
std::uint64_t chunkCornerTotal(TopoIslandChunkT& chunk);
std::vector<FaceSizeCountT> const& chunkFaceSizeHistogram(TopoIslandChunkT& chunk);

} // namespace tgrx_core
