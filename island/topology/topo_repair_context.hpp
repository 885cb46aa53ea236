#pragma once
// TopoRepairContextT: the work context of one outline repair (the fallback
// that turns the faces outline extraction set aside into extra polygons).
// It carries the driver's work state (face maps, candidate queue, standalone
// loops, tiny-face centres, edge map) and the state of the loop operations
// (new vertices, node pool, split-pass stamp, tree storage).
//
// One context per outline computation, used by one thread; nothing here is
// locked. Loops hold a pointer to their context, so it neither copies nor
// moves; it must outlive its loops.
//
// The loop operations, by header:
//   algorithms/topo_loops.hpp           TopoLoopT (insert, pushBack, erase,
//                                       mergeFace), edgeBox, loopToRing
//   algorithms/topo_loop_predicates.hpp faceIsInvalid, candidateFaceIsInvalid,
//                                       ringContainsVertex, segmentsIntersect,
//                                       edgeConflictsWithRing / AtFirst /
//                                       AtSecond, isDegenerateLoop
//   algorithms/topo_loop_split.hpp      splitLoop and its two passes
//   algorithms/topo_loop_polygons.hpp   buildPolygons, buildPolygonsStrict,
//                                       addDegenerateLoops, addTinySquare

#include "island/topology/face_predicates.hpp"
#include "island/topology/topo_loops.hpp"
#include "island/topology/topology_chunk.hpp"
#include "foundation/geometry.hpp"
#include "foundation/uv_coord.hpp"

#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tgrx_core
{

struct TopoParserHelperT; // the calling thread's scratch object (outline extraction)

// Face id -> face entry: the faces still to place. Faces move between maps
// of this type as whole nodes (extract / insert), never copied.
using TopoFaceMapT = std::unordered_map<std::int32_t, TopoFaceEntryT>;

// Hash of a point by its two coordinates (bit patterns; -0 hashed as 0 so it
// agrees with ==).
struct PointHashT
{
    std::size_t operator()(PointT const& p) const;
};
using TopoPointSetT = std::unordered_set<PointT, PointHashT>;

// A face waiting beside the loop being grown.
struct TopoCandidateT
{
    std::int32_t m_FaceId = 0;
    // The corner whose edge runs opposite to the loop edge where the face was found.
    std::int32_t m_Corner = 0;
    // The loop node of that edge when exactly one face lies across it.
    std::optional<TopoLoopT::NodeIterT> m_LoopPosition;
    // The face's node, taken out of the face map; owned by the record. Not a
    // key, so it may be taken out of a record that is still in the queue.
    mutable TopoFaceMapT::node_type m_Face;
    // Number of loop edges across which the face was found, from 1.
    std::int32_t m_Count = 1;
};

struct TopoCandidateByFaceIdT
{
};
struct TopoCandidateByCountT
{
};

// Candidates, unique by face id (lookup) and by count, most contact first; a
// record (re)inserted with an equal count goes after those already there.
using TopoCandidateQueueT = boost::multi_index::multi_index_container<
    TopoCandidateT,
    boost::multi_index::indexed_by<
        boost::multi_index::ordered_unique<
            boost::multi_index::tag<TopoCandidateByFaceIdT>,
            boost::multi_index::member<TopoCandidateT, std::int32_t, &TopoCandidateT::m_FaceId>>,
        boost::multi_index::ordered_non_unique<
            boost::multi_index::tag<TopoCandidateByCountT>,
            boost::multi_index::member<TopoCandidateT, std::int32_t, &TopoCandidateT::m_Count>,
            std::greater<std::int32_t>>>>;

class TopoRepairContextT
{
public:
    // The context of one repair over the chunk's data. treeStorage is the
    // calling thread's reusable storage for split trees; null gives the
    // context storage of its own. The chunk must outlive the context and keep
    // its vertex records unchanged meanwhile.
    TopoRepairContextT(TopoChunkDataT& chunk, std::vector<std::uint8_t>* treeStorage,
                       TopoParserHelperT* parserHelper = nullptr);
    TopoRepairContextT(TopoRepairContextT const&) = delete;
    TopoRepairContextT& operator=(TopoRepairContextT const&) = delete;
    // Frees the pooled nodes. Loops free their own nodes and may outlive the
    // context, but can no longer be edited then.
    ~TopoRepairContextT();

    // Chunk vertices below this id, new vertices from it on.
    std::int32_t vertCount() const { return static_cast<std::int32_t>(m_Chunk.vertCount()); }
    // The float UV of a vertex id (chunk vertex or new vertex).
    // std::out_of_range for an id that names neither.
    UvCoordT vertexPos(std::int32_t vertexId) const { return m_Predicates.indexUv(vertexId); }
    // The same widened to double.
    PointT vertexPoint(std::int32_t vertexId) const { return m_Predicates.indexPoint(vertexId); }

    // Appends (x, y), rounded to float, to the new vertices; returns its id:
    // the chunk's vertex count + its index among the new vertices.
    std::int32_t addVertex(double x, double y);

    // Inserts a node with vertexId before position (which may be the end)
    // and returns it: the first pooled node when there is one, else a new
    // node. proxyId = -1, stamp = 0, self empty; edgeIndex and box keep what
    // a reused node held (every reader sets them first).
    TopoLoopT::NodeIterT insertNode(TopoLoopT& loop, TopoLoopT::NodeIterT position, std::int32_t vertexId);
    // Relinks the node to the end of the pool (first in, first reused).
    void releaseNode(TopoLoopT& loop, TopoLoopT::NodeIterT node);

    // The chunk helpers' vertex and face tests over this context's vertices.
    TopoFacePredicatesT const& predicates() const { return m_Predicates; }
    // The storage every split tree of this repair is built on.
    std::vector<std::uint8_t>& treeStorage() { return *m_TreeStorage; }

    // --- fields: the driver's work state first, then the loop operations' ---
    TopoFaceMapT m_FaceMap;                      // set-aside faces still to use
    TopoChunkDataT& m_Chunk;                     // face table, vertex records
    std::vector<UvCoordT> m_NewVertices;         // vertices the repair created (float UV)
    TopoParserHelperT* m_pParserHelper;          // the calling thread's scratch object, may be null
    std::vector<std::uint8_t>* m_TreeStorage;    // split-tree node storage (never null)
    std::vector<std::uint8_t> m_EdgeShared;      // per edge of the face examined: 1 = shared with the loop
    TopoFaceMapT m_DeferredFaces;                // faces to retry for the next loop
    TopoFaceMapT m_LoopFaces;                    // faces merged into the current loop
    TopoCandidateQueueT m_Candidates;            // faces beside the current loop
    std::vector<TopoLoopT> m_StandaloneLoops;    // faces that could not join a loop
    TopoPointSetT m_TinyCentres;                 // centres of the removed tiny faces
    std::shared_ptr<TopoEdgeMapT const> m_EdgeMap; // the chunk's edge map (set by the driver)
    std::int32_t m_Stamp = 0;                    // tree-based split passes so far
    std::list<TopoPolyNodeT> m_NodePool;         // released nodes, reused first in first out

private:
    std::vector<std::uint8_t> m_OwnTreeStorage; // used when the caller gives none
    TopoFacePredicatesT m_Predicates;           // refers to m_Chunk's vertices and m_NewVertices
};

} // namespace tgrx_core
