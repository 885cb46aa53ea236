#pragma once
// Outline repair: turns the faces that outline extraction set aside (tiny,
// degenerate or self-crossing faces, faces around pinch vertices, islands
// whose boundary did not close or stayed invalid) into extra polygons, so the
// area they cover is not lost from the outline.
//
// It works on loops of vertex ids instead of faces: a loop starts as a seed
// face's ring and grows face by face, each accepted face's ring merged in
// across the run of edges it shares with the loop, the face with the most
// contact first. A face that may not join a loop becomes a loop of its own.
// The loops then become polygons (algorithms/topo_loop_polygons.hpp); tiny
// faces become small squares. The polygons may overlap; the caller unites
// them with the extracted ones.

#include "island/topology/topo_loops.hpp"
#include "island/topology/topo_repair_context.hpp"
#include "foundation/polygon_array.hpp"

#include <cstdint>
#include <optional>

namespace tgrx_core
{

struct TopoParserHelperT;

// Where a candidate face runs along the loop: `length` consecutive loop edges
// that the face's ring runs in the opposite direction. m_LoopNode is the
// run's first node in loop order and m_RingCorner the face edge opposite to
// its edge, so ring[m_RingCorner + 1] is m_LoopNode's vertex; the face's
// free corners follow from ring position m_RingCorner + 2 on.
struct TopoSharedRunT
{
    std::int32_t m_Length = 0; // 0: no contact, or one that would close or swallow the loop
    TopoLoopT::NodeIterT m_LoopNode{};
    std::int32_t m_RingCorner = 0;
};

// The repair of one outline computation: grows loops over the set-aside
// faces and turns them into polygons. Single-threaded, under the chunk lock.
class TopoLoopBuilderT
{
public:
    // Takes the faces over (faces is left empty), fetches the chunk's edge
    // map and removes the tiny faces (both box extents below 1e-5), keeping
    // their centres. data: the chunk's faces and vertices (the caller holds
    // the chunk lock or owns the chunk). A null helper gives the repair tree
    // storage of its own. InvalidIslandsErrorT when a face has a corner whose
    // UV is not finite.
    TopoLoopBuilderT(TopoFaceMapT& faces, TopoChunkDataT& data, TopoParserHelperT* helper);
    TopoLoopBuilderT(TopoLoopBuilderT const&) = delete;
    TopoLoopBuilderT& operator=(TopoLoopBuilderT const&) = delete;

    // Polygons from all remaining faces: grown loops first, then the faces'
    // own loops, then the degenerate pieces and the tiny-face squares.
    // InvalidIslandsErrorT ("Invalid islands") when a loop piece stays invalid
    // or nothing is produced.
    PolygonArrayT buildPolygons();

    // The next loop grown from the first face that may seed one; empty when
    // no face could. Faces that may not seed or join become standalone loops;
    // faces that could not join now are deferred to the next loop.
    TopoLoopT extractLoop();
    // Queues the faces across edgeCount loop edges starting at node first
    // (cyclically, the closing node skipped).
    void queueCandidates(TopoLoopT& loop, TopoLoopT::NodeIterT first, std::int32_t edgeCount);
    // The candidate's contact with the loop, found at the loop edge opposite
    // to ring edge `corner` (at `position` when known). Flags the run's
    // edges in the context's edge-shared marks, which the caller sized to the
    // face's edge count and cleared.
    TopoSharedRunT sharedRun(TopoLoopT& loop, ArrayT<int> const& ring,
                             std::optional<TopoLoopT::NodeIterT> const& position, std::int32_t corner);
    // Whether merging the candidate across its run would make the loop cross
    // or touch the loop face (the ring of a face already merged).
    bool crossesLoopFace(ArrayT<int> const& ring, TopoSharedRunT const& run, ArrayT<int> const& loopFace) const;

    TopoRepairContextT& context() { return m_Context; }

private:
    TopoRepairContextT m_Context;
};

// The repair of the faces that extraction set aside (faces is left empty):
// their polygons, one outer ring each, possibly overlapping.
// InvalidIslandsErrorT ("Invalid islands") when none results or a loop piece
// stays invalid.
PolygonArrayT buildFallbackOutline(TopoFaceMapT& faces, TopoChunkDataT& data, TopoParserHelperT* helper);

} // namespace tgrx_core
