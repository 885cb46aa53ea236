#pragma once
// Outline extraction: the polygons that bound a topology chunk's faces in UV
// space, computed once per chunk and cached in it (TopoIslandChunkT::polygons).
//
// Polygons grow face by face over shared edges (a flood fill from a seed
// face). A face that would fold over the part already grown is deferred to a
// later polygon, so every polygon stays simple (the edges it is tested
// against: those of the polygon whose boxes meet its own, or the boundary
// edges near it alone while the polygon stays clean, topo_growth_index.hpp,
// for chunks of many faces); faces that are degenerate, or
// that leave the polygon's boundary pinched or invalid, are set aside and
// handed to the outline repair (algorithms/outline_repair.hpp), whose
// polygons join the result. The result is then simplified and united into a
// valid region.
//
// Which face seeds a polygon and which frontier face is tried next is the
// first element of hash containers: folded regions may be split differently
// into polygons before the union, the united outline is the same.

#include "island/topology/face_predicates.hpp"
#include "island/topology/topo_growth_index.hpp"
#include "island/topology/topo_repair_context.hpp"
#include "island/topology/topology_chunk.hpp"
#include "island/topology/topology_records.hpp"
#include "foundation/polygon.hpp"
#include "foundation/polygon_array.hpp"

#include <oneapi/tbb/scalable_allocator.h>

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tgrx_core
{

class DynamicAabbTreeT;

// Per-thread scratch object of outline computations: the node storage of
// the AABB trees that extraction and repair build. The storage grows once
// and is reused by every tree the thread builds; one tree uses it at a time.
struct TopoParserHelperT
{
    std::vector<std::uint8_t> m_TreeStorage;
    // The extraction's tree of boundary edges (topo_growth_index.hpp), live
    // beside the tree of all edges.
    std::vector<std::uint8_t> m_BoundaryTreeStorage;
    // Asked between the steps of an outline (each face the extraction tries,
    // each face the repair tries, each loop): once it answers true the
    // outline ends with OpCancelledExceptionT and nothing is cached. Null:
    // never cancelled.
    std::function<bool()> const* m_pCancelled = nullptr;
};

// OpCancelledExceptionT when the helper's cancel check answers true; nothing
// for a null helper or check.
void throwIfOutlineCancelled(TopoParserHelperT const* helper);

// Every face of the chunk with its float UV box, keyed by face id. The
// helper's cancel (helper may be null) is asked as they are made.
TopoFaceMapT makeFaceMap(TopoChunkDataT const& data, TopoParserHelperT const* helper = nullptr);

// The edges of the island being grown, each once, in the direction in which
// it was first added. Elements are also the user data of the tree's leaves
// (node-based set: their addresses stay put while the set grows).
using TopoIslandEdgeSetT =
    std::unordered_set<TopoEdgeIdT, HasherT<TopoEdgeIdT>, EqualToT<TopoEdgeIdT>, tbb::scalable_allocator<TopoEdgeIdT>>;

// Steps of the extraction's loops over corners and boundary edges between
// two asks of the cancel: well under a millisecond.
inline constexpr std::size_t kOutlineCancelStride = 4096;

// Chunks of fewer faces are tested edge by edge by default: the shortcut's
// index costs more than it saves there.
inline constexpr std::size_t kGrowthIndexMinFaces = 64;

// Which edges of the polygon being grown a candidate face is tested
// against. All give the same polygons; EVERY_EDGE is the plain test, kept
// as the reference of the shortcut (topo_growth_index.hpp).
enum class TopoEdgeTestT
{
    BY_SIZE,           // the shortcut from kGrowthIndexMinFaces faces on, else every edge
    BOUNDARY_SHORTCUT, // the boundary edges near it, while the polygon stays clean
    EVERY_EDGE,        // every edge whose box overlaps it
};

// Work context of one outline extraction over a face map. Faces move between
// its maps as whole nodes (extract / insert), never copied.
class TopoOutlineExtractorT
{
public:
    // faces: the faces to place; after extractAll it holds exactly the faces
    // set aside. data: the chunk's faces and vertices (the caller holds the
    // chunk lock or owns the chunk). std::invalid_argument for a null helper.
    TopoOutlineExtractorT(TopoFaceMapT& faces, TopoChunkDataT& data, TopoParserHelperT* helper,
                          TopoEdgeTestT edgeTest = TopoEdgeTestT::BY_SIZE);
    TopoOutlineExtractorT(TopoOutlineExtractorT const&) = delete;
    TopoOutlineExtractorT& operator=(TopoOutlineExtractorT const&) = delete;

    // Polygons of every island that could be grown; the faces of islands that
    // failed, and the faces set aside, stay in the face map.
    PolygonArrayT extractAll();
    // One polygon grown from the next valid seed. InvalidIslandsErrorT when
    // no boundary is left, a boundary chain does not close, or the polygon is
    // invalid beyond its orientation; the island's faces are then still in
    // the current island's map for extractAll to set aside.
    PolygonT extractPolygon();

    // Face tests and vertex lookup over the chunk's vertices (no extra
    // points are ever created during extraction).
    UvCoordT indexUv(int k) const { return m_Predicates.indexUv(k); }
    bool isSpike(int a, int b, int c) const { return m_Predicates.isSpike(a, b, c); }
    // Both ask the helper's cancel while a face of many corners is tested.
    bool isInvalidSeed(TopoFaceEntryT const& face) const
    {
        return m_Predicates.isInvalidSeed(face, m_pHelper->m_pCancelled);
    }
    // Reads the edge flags that the crossing test left.
    bool isInvalidCandidate(TopoFaceEntryT const& face) const
    {
        return m_Predicates.isInvalidCandidate(face, m_EdgeFlags, m_pHelper->m_pCancelled);
    }

    // Edges of the growing polygons looked at to test candidate faces, so
    // far: the measure of the extraction's work that grows with the faces.
    std::int64_t edgesExamined() const { return m_EdgesExamined + (m_Growth ? m_Growth->edgesExamined() : 0); }

private:
    using BoundaryLinksT = std::unordered_map<std::int32_t, std::int32_t>; // from-vertex -> to-vertex

    // Moves the face into the island, adds its new edges to the edge set and
    // the tree, and queues its consistently oriented neighbours.
    // passedChecks: the growth index's checks passed for it.
    void addFace(TopoFaceMapT::node_type face, DynamicAabbTreeT& tree, TopoIslandEdgeSetT& edges,
                 bool passedChecks);
    void queueNeighbours(ArrayT<int> const& ring);
    // How a candidate edge (p, q) meets an island edge.
    enum class EdgeRelationT
    {
        APART,    // no common point, or one common vertex where they part
        SHARED,   // the island edge runs opposite to it
        CROSSING, // the candidate would fold over or touch the island there
    };
    EdgeRelationT edgeRelation(std::int32_t p, std::int32_t q, TopoEdgeIdT const& edge) const;
    // Whether the candidate folds over or touches the island edge; sets the
    // edge flag of a candidate edge that runs opposite to it.
    bool crossesIslandEdge(TopoFaceEntryT const& face, TopoEdgeIdT const& edge);
    // Whether the candidate folds over or touches any island edge in the
    // tree; sets the edge flags of the candidate edges that run opposite to
    // island edges (when it does not cross). Tests the boundary edges alone
    // when the growth index's checks pass (m_PassedChecks).
    bool crossesIsland(TopoFaceEntryT const& face, DynamicAabbTreeT const& tree,
                       TopoIslandEdgeSetT const& edges);
    // The island's boundary as links from vertex to vertex; faces around
    // pinch vertices are set aside first. Empty when no face is left.
    BoundaryLinksT boundaryLinks();
    PointT indexPoint(int k) const { return m_Predicates.indexPoint(k); }
    // One step of a loop over a face's corners or the boundary's edges: the
    // helper's cancel is asked every kOutlineCancelStride steps, as one face
    // may hold hundreds of thousands of corners.
    void step();

    // Fields: the extraction's state, then its work maps.
    TopoFaceMapT& m_Faces;                         // faces not yet placed
    TopoChunkDataT& m_Data;                        // face table and vertex records
    std::vector<UvCoordT> m_ExtraPoints;           // stays empty here; indices are chunk vertices
    TopoParserHelperT* m_pHelper;                  // tree node storage
    std::vector<std::uint8_t> m_EdgeFlags;         // per candidate edge: 1 = opposite to an island edge
    // A candidate's directed edges, sorted, to find an edge's first position
    // (faces with many corners).
    struct RingEdgeT
    {
        std::int32_t m_From;
        std::int32_t m_To;
        std::uint32_t m_Position;
        auto operator<=>(RingEdgeT const&) const = default;
    };
    std::vector<RingEdgeT> m_RingEdges;
    TopoFaceMapT m_Deferred;                       // faces retried in a later polygon
    TopoFaceMapT m_Frontier;                       // neighbours waiting to join the island
    TopoFaceMapT m_Island;                         // faces of the polygon being grown
    TopoFaceMapT m_Invalid;                        // faces for the repair
    std::shared_ptr<TopoEdgeMapT const> m_EdgeMap; // the chunk's directed edges
    TopoFacePredicatesT m_Predicates;              // over m_Data's vertices and m_ExtraPoints
    TopoEdgeTestT m_EdgeTest;
    std::optional<TopoGrowthIndexT> m_Growth;      // the boundary shortcut; none for few faces
    bool m_PassedChecks = false;                   // of the last candidate tested
    std::int64_t m_EdgesExamined = 0;
    std::size_t m_StepsSinceAsked = 0;             // of step()
};

// The outline of the chunk data's faces, not cached: extraction, then the
// repair of the faces set aside, then simplification and union. The united
// outline is always valid: where Boost.Geometry's union fails or comes out
// invalid, the union is taken on Clipper's integer grid instead. A null
// helper gives a local one for this call. InvalidIslandsErrorT ("Invalid
// islands") when the result is empty, when faces were set aside and the
// repair produced nothing, or when the outline lies too far out for
// Clipper's integers and needed the fallback.
PolygonArrayT computeOutline(TopoChunkDataT& data, TopoParserHelperT* helper);

} // namespace tgrx_core
