#pragma once
// DynamicAabbTreeT: a balanced binary tree of single-precision boxes that
// finds which stored boxes overlap a given box, to collect candidate pairs
// before exact geometric tests.
//
// The tree never owns its memory: its nodes live in a byte vector that the
// caller owns and hands to the next tree, so a worker that builds one tree
// after another allocates only when a tree needs more nodes than any before.
// Only one live tree may use a storage vector at a time. A tree and its
// storage belong to one thread; the tree takes no lock.

#include "foundation/geometry.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace tgrx_core
{

// Process-heap allocation for the query stack; throws std::bad_alloc when
// the heap is exhausted and std::invalid_argument for a negative size.
void* treeAlloc(std::int32_t size);
void treeFree(void* block);

// A box in single precision. Callers round their double boxes to nearest
// (toTreeBox) before creating proxies or querying.
struct AabbTreeBoxT
{
    float m_LowerX = 0.0f;
    float m_LowerY = 0.0f;
    float m_UpperX = 0.0f;
    float m_UpperY = 0.0f;

    bool operator==(AabbTreeBoxT const&) const = default;
};

inline AabbTreeBoxT toTreeBox(BoxT const& box)
{
    return {static_cast<float>(box.m_Min.m_X), static_cast<float>(box.m_Min.m_Y),
            static_cast<float>(box.m_Max.m_X), static_cast<float>(box.m_Max.m_Y)};
}

// Boxes that only touch overlap. The flipped box of a shape without points
// (lower +inf, upper -inf) overlaps nothing.
inline bool treeBoxesOverlap(AabbTreeBoxT const& a, AabbTreeBoxT const& b)
{
    return !(a.m_LowerX > b.m_UpperX || a.m_LowerY > b.m_UpperY || b.m_LowerX > a.m_UpperX ||
             b.m_LowerY > a.m_UpperY);
}

// One tree node, stored back to back in the caller's byte vector.
struct AabbTreeNodeT
{
    AabbTreeBoxT m_Box;    // 16 bytes: leaf: caller's box grown by the margin; inner: union of its children
    void* m_UserData;      //  8 bytes: caller's value of a leaf; null in an inner node
    std::int32_t m_Parent; // 4 bytes: parent index (-1 at the root); in a free node, the next free node
    std::int32_t m_Child1; // 4 bytes: -1 in a leaf
    std::int32_t m_Child2; // 4 bytes: -1 in a leaf
    std::int32_t m_Height; // 4 bytes: 0 leaf, 1 + larger child height inner, -1 free

    bool isLeaf() const { return m_Child1 == -1; }
};
static_assert(sizeof(AabbTreeNodeT) == 40, "tree storage is sized in whole 40-byte nodes");
static_assert(std::is_trivially_copyable_v<AabbTreeNodeT>, "nodes move with the bytes of their storage");

// The traversal stack of a query: starts in its inline array, so queries
// allocate nothing below 256 pending entries; beyond that it doubles on the
// heap and gives its last heap block back when destroyed.
class GrowableStackT
{
public:
    static constexpr std::int32_t kInlineCapacity = 256;

    GrowableStackT() = default;
    ~GrowableStackT()
    {
        if (m_Stack != m_Inline)
            treeFree(m_Stack);
    }
    GrowableStackT(GrowableStackT const&) = delete;
    GrowableStackT& operator=(GrowableStackT const&) = delete;

    void push(std::int32_t value)
    {
        if (m_Count == m_Capacity)
            grow();
        m_Stack[m_Count++] = value;
    }

    std::int32_t pop()
    {
        if (m_Count == 0)
            throw std::out_of_range("GrowableStackT: pop from an empty stack");
        return m_Stack[--m_Count];
    }

    std::int32_t count() const { return m_Count; }
    std::int32_t capacity() const { return m_Capacity; }

private:
    void grow();

    std::int32_t* m_Stack = m_Inline;
    std::int32_t m_Inline[kInlineCapacity];
    std::int32_t m_Count = 0;
    std::int32_t m_Capacity = kInlineCapacity;
};

// Work done by queries, added up over every query it is passed to.
struct AabbTreeQueryStatsT
{
    std::int64_t m_NodesVisited = 0;   // nodes whose box was tested against the query box
    std::int64_t m_LeavesReported = 0; // callback calls
};

class DynamicAabbTreeT
{
public:
    static constexpr std::int32_t kNullNode = -1;
    // Added on every side of a leaf box, so that boxes within about 1e-6 of
    // the query box are still candidates despite the rounding to float.
    static constexpr float kLeafMargin = 1e-6f;
    // Nodes of the first allocation of a tree; each later growth doubles.
    static constexpr std::int32_t kInitialNodeCapacity = 16;

    // An empty tree on the caller's storage; the storage is not touched yet.
    // std::invalid_argument for a null storage.
    explicit DynamicAabbTreeT(std::vector<std::uint8_t>* storage);
    // Frees nothing: the storage stays with the caller, nodes and all.
    ~DynamicAabbTreeT() = default;
    // Two trees on one storage would overwrite each other's nodes.
    DynamicAabbTreeT(DynamicAabbTreeT const&) = delete;
    DynamicAabbTreeT& operator=(DynamicAabbTreeT const&) = delete;

    // Inserts a leaf holding the box grown by kLeafMargin; returns its proxy
    // id, valid until the leaf is destroyed. std::invalid_argument for a NaN
    // coordinate (infinities are accepted).
    std::int32_t createProxy(AabbTreeBoxT const& box, void* userData);
    // Removes a leaf and frees its node; the id may be handed out again.
    // std::invalid_argument when the id is not a live leaf.
    void destroyProxy(std::int32_t proxyId);

    // Calls callback(proxyId) for every leaf whose stored box overlaps the box
    // (touching counts). A callback returning false ends the query at once; a
    // callback returning void sees every leaf. The callback must not create or
    // destroy proxies (std::logic_error). Nodes are visited depth first, child2
    // before child1. When stats is given, the query's work is added to it.
    template <typename CallbackT>
    void query(AabbTreeBoxT const& queryBox, CallbackT&& callback,
               AabbTreeQueryStatsT* stats = nullptr) const;

    // Read access by node id, for query callbacks. std::out_of_range when the
    // id is not a node in use.
    void* userData(std::int32_t proxyId) const { return liveNode(proxyId).m_UserData; }
    // The stored box, margin included.
    AabbTreeBoxT const& box(std::int32_t proxyId) const { return liveNode(proxyId).m_Box; }
    std::int32_t child1(std::int32_t nodeId) const { return liveNode(nodeId).m_Child1; }
    std::int32_t child2(std::int32_t nodeId) const { return liveNode(nodeId).m_Child2; }
    bool isLeaf(std::int32_t nodeId) const { return liveNode(nodeId).isLeaf(); }

    std::int32_t root() const { return m_Root; }
    // Height of the root; 0 for a single leaf and for the empty tree.
    std::int32_t height() const { return m_Root == kNullNode ? 0 : m_Nodes[m_Root].m_Height; }
    // Nodes in use, leaves and inner nodes: 2n - 1 for n leaves.
    std::int32_t nodeCount() const { return m_NodeCount; }
    std::int32_t nodeCapacity() const { return m_NodeCapacity; }

    // Checks every structural invariant: inner boxes are the union of their
    // children, heights are 1 + the larger child height, parent links match,
    // every node is either reached from the root or on the free list, and the
    // node array is the storage's data. Throws std::logic_error naming the
    // first broken invariant. For tests; it allocates.
    void validate() const;

private:
    std::int32_t allocateNode();
    void freeNode(std::int32_t nodeId);
    void insertLeaf(std::int32_t leaf);
    void removeLeaf(std::int32_t leaf);
    std::int32_t balance(std::int32_t nodeA);
    // Recomputes height and box of the node and its ancestors, rebalancing
    // each on the way up.
    void refitUpwards(std::int32_t nodeId);

    AabbTreeNodeT const& liveNode(std::int32_t nodeId) const;
    static void checkBox(AabbTreeBoxT const& box);
    [[noreturn]] static void throwChangedDuringQuery();

    std::int32_t m_Root = kNullNode;
    // The storage's data; re-read after every growth, which moves it.
    AabbTreeNodeT* m_Nodes = nullptr;
    std::vector<std::uint8_t>* m_Storage;
    std::int32_t m_NodeCount = 0;
    std::int32_t m_NodeCapacity = 0;
    std::int32_t m_FreeList = kNullNode;
    // Bumped by createProxy and destroyProxy, so a query notices a callback
    // that changed the tree under its stack.
    std::uint64_t m_Revision = 0;
};

template <typename CallbackT>
void DynamicAabbTreeT::query(AabbTreeBoxT const& queryBox, CallbackT&& callback,
                             AabbTreeQueryStatsT* stats) const
{
    checkBox(queryBox);
    std::uint64_t const revision = m_Revision;
    std::int64_t visited = 0;
    std::int64_t reported = 0;
    GrowableStackT stack;
    stack.push(m_Root);
    while (stack.count() > 0)
    {
        std::int32_t const nodeId = stack.pop();
        if (nodeId == kNullNode)
            continue;
        AabbTreeNodeT const& node = m_Nodes[nodeId];
        ++visited;
        if (!treeBoxesOverlap(node.m_Box, queryBox))
            continue;
        if (!node.isLeaf())
        {
            stack.push(node.m_Child1);
            stack.push(node.m_Child2);
            continue;
        }
        ++reported;
        if constexpr (std::is_void_v<std::invoke_result_t<CallbackT&, std::int32_t>>)
        {
            callback(nodeId);
            if (m_Revision != revision)
                throwChangedDuringQuery();
        }
        else
        {
            bool const goOn = static_cast<bool>(callback(nodeId));
            if (m_Revision != revision)
                throwChangedDuringQuery();
            if (!goOn)
                break;
        }
    }
    if (stats)
    {
        stats->m_NodesVisited += visited;
        stats->m_LeavesReported += reported;
    }
}

} // namespace tgrx_core
