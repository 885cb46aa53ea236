#pragma once
// Loops of the outline repair: closed chains of vertex ids that start as face
// rings and grow by merging neighbouring faces, then get cut at their
// self-intersections and turned into polygons.
//
// A loop is closed like a face ring: its last node repeats the vertex id of
// its first node, so a triangle a, b, c has the four nodes a, b, c, a. The
// edge of a node runs from its vertex to the vertex of the next node; the
// last node starts no edge. Nodes move between loops and the context's node
// pool by relinking (std::list::splice), never by copying, so a node's
// address and list position stay valid wherever it goes.
//
// Vertex ids below the chunk's vertex count name chunk vertices; larger ids
// name the vertices the repair created (TopoRepairContextT::addVertex).

#include "foundation/aabb_tree.hpp"
#include "foundation/array.hpp"
#include "foundation/polygon.hpp"

#include <any>
#include <cstddef>
#include <cstdint>
#include <list>

namespace tgrx_core
{

class TopoRepairContextT;

// One element of a loop.
struct TopoPolyNodeT
{
    std::int32_t m_VertexId = 0;
    // Index of the edge starting here, as numbered at the start of one
    // tree-based split pass; meaningless outside that pass.
    std::int32_t m_EdgeIndex = 0;
    // Leaf of this node's edge in the split tree; -1 when it has none.
    std::int32_t m_ProxyId = -1;
    // Float box of the edge from this node to its successor; valid while the
    // node holds a proxy, and for a node a split has just inserted.
    AabbTreeBoxT m_Box;
    // The split pass that last numbered this node; 0 for a fresh node.
    std::int32_t m_Stamp = 0;
    // During a tree-based split pass: this node's own position in its loop
    // (a TopoLoopT::NodeIterT); empty otherwise.
    std::any m_Self;
};

class TopoLoopT
{
public:
    using NodeListT = std::list<TopoPolyNodeT>;
    using NodeIterT = NodeListT::iterator;
    using NodeConstIterT = NodeListT::const_iterator;

    // An empty loop whose nodes come from and return to the context's pool.
    explicit TopoLoopT(TopoRepairContextT& context) : m_pContext(&context) {}
    // A loop from a closed face ring: one node per ring entry, in ring order,
    // the closing entry included.
    TopoLoopT(TopoRepairContextT& context, ArrayT<int> const& ring);
    // Loops are held in vectors and moved; a moved list keeps its nodes (and
    // every iterator to them) valid.
    TopoLoopT(TopoLoopT&&) noexcept = default;
    TopoLoopT& operator=(TopoLoopT&&) noexcept = default;
    TopoLoopT(TopoLoopT const&) = delete;
    TopoLoopT& operator=(TopoLoopT const&) = delete;
    ~TopoLoopT() = default;

    TopoRepairContextT& context() const { return *m_pContext; }
    NodeListT& nodes() { return m_Nodes; }
    NodeListT const& nodes() const { return m_Nodes; }
    std::size_t size() const { return m_Nodes.size(); }
    bool empty() const { return m_Nodes.empty(); }
    NodeIterT begin() { return m_Nodes.begin(); }
    NodeIterT end() { return m_Nodes.end(); }
    NodeConstIterT begin() const { return m_Nodes.begin(); }
    NodeConstIterT end() const { return m_Nodes.end(); }

    // Node editing through the context's pool (TopoRepairContextT::insertNode
    // and releaseNode).
    NodeIterT insert(NodeIterT position, std::int32_t vertexId);
    NodeIterT pushBack(std::int32_t vertexId);
    void erase(NodeIterT node);

    // Replaces the run of c edges that starts at node p by the rest of a face
    // whose ring runs the same edges in the opposite direction: ring entry
    // q + 1 holds p's vertex and ring entry q + 1 - k (cyclically over the
    // ring's distinct entries) holds the vertex of the k-th node after p, for
    // k = 1 .. c. The loop's closing node and the c - 1 nodes inside the run
    // go; the face's n - c - 1 other vertices (n = its corner count), from
    // ring position q + 2 on, come in between p and the run's last node; the
    // loop is closed again. std::invalid_argument when the loop is not closed,
    // p is its closing node, c is not in 1 .. min(loop edges, n) - 1, q is not
    // a corner of the ring, or the ring's run does not match the loop's.
    void mergeFace(ArrayT<int> const& ring, NodeIterT p, std::int32_t q, std::int32_t c);

    std::list<TopoPolyNodeT> m_Nodes;
    TopoRepairContextT* m_pContext;
};

// Ring position helper: position + 1, and 0 instead of the closing entry, so
// a cursor visits only the ring's distinct vertices.
inline std::size_t advanceRingCursor(ArrayT<int> const& ring, std::size_t position)
{
    std::size_t const next = position + 1;
    return next + 1 >= ring.size() ? 0 : next;
}

// The float box (min x, min y, max x, max y) of the edge from node to its
// successor. std::invalid_argument for the loop's last node.
AabbTreeBoxT edgeBox(TopoLoopT const& loop, TopoLoopT::NodeConstIterT node);

// One point per node, from the last node to the first: a closed ring running
// against the loop's direction (an empty loop gives an empty ring).
RingT loopToRing(TopoLoopT const& loop);

} // namespace tgrx_core
