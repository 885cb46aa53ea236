/*
 * Keeps boxes in a balanced binary tree whose nodes sit in the caller's byte vector and refer to
 * each other by index, so the vector may move when it grows. Creating a proxy takes a node from
 * the free list, fills it as a leaf and links it in beside a cheap sibling; destroying one lets
 * the sibling take the parent's place and frees both nodes. Changes are then carried up to the
 * root: lopsided ancestors are rotated, and heights and boxes are rebuilt from the children. Free
 * nodes reuse the parent field as their list link and are marked by height -1.
 */
#include "foundation/aabb_tree.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>

namespace tgrx_core
{

void* treeAlloc(std::int32_t size)
{
    // Converted to size_t, a negative size would turn into a huge request.
    if (size < 0)
        throw std::invalid_argument("treeAlloc: negative size");
    // malloc(0) may return null; one byte keeps null meaning failure.
    void* block = std::malloc(size == 0 ? 1 : static_cast<std::size_t>(size));
    if (!block)
        throw std::bad_alloc();
    return block;
}

void treeFree(void* block)
{
    std::free(block);
}

void GrowableStackT::grow()
{
    // The new block's byte count must fit the allocator's 32-bit size.
    constexpr std::int32_t kMaxCapacity =
        std::numeric_limits<std::int32_t>::max() / (2 * sizeof(std::int32_t));
    // The limit is 2147483647 / 8 = 268435455 entries. Doubling from 256, the last capacity that
    // passes is 134217728, which grows to a block of 1073741824 bytes.
    if (m_Capacity > kMaxCapacity)
        throw std::length_error("GrowableStackT: stack too deep");
    std::int32_t const newCapacity = m_Capacity * 2;
    auto* block =
        static_cast<std::int32_t*>(treeAlloc(newCapacity * static_cast<std::int32_t>(sizeof(std::int32_t))));
    // Nothing of the stack has changed up to here, so a failed allocation leaves it usable. The
    // entries must be copied before the old block is freed.
    std::memcpy(block, m_Stack, static_cast<std::size_t>(m_Count) * sizeof(std::int32_t));
    // The inline array is part of the object and must never reach free.
    if (m_Stack != m_Inline)
        treeFree(m_Stack);
    m_Stack = block;
    m_Capacity = newCapacity;
}

namespace
{

// Perimeter in single precision: the cost measure of the insertion.
inline float perimeter(AabbTreeBoxT const& b)
{
    // A flat box still has a cost: 4 by 0 gives 8, where its area would be 0.
    return 2.0f * ((b.m_UpperX - b.m_LowerX) + (b.m_UpperY - b.m_LowerY));
}

inline AabbTreeBoxT unite(AabbTreeBoxT const& a, AabbTreeBoxT const& b)
{
    // A flipped box (lower +inf, upper -inf) is neutral here: the result is the other box
    // unchanged.
    return {std::min(a.m_LowerX, b.m_LowerX), std::min(a.m_LowerY, b.m_LowerY),
            std::max(a.m_UpperX, b.m_UpperX), std::max(a.m_UpperY, b.m_UpperY)};
}

// Makes the bytes of the storage hold node objects, keeping their values:
// memmove creates objects implicitly in its destination, and copying a region
// onto itself leaves the bytes as they are.
inline AabbTreeNodeT* startNodeLifetime(std::uint8_t* bytes, std::size_t count)
{
    return static_cast<AabbTreeNodeT*>(std::memmove(bytes, bytes, count));
}

[[noreturn]] void invariantBroken(std::string const& what, std::int32_t nodeId)
{
    throw std::logic_error("DynamicAabbTreeT invariant broken at node " + std::to_string(nodeId) + ": " +
                           what);
}

} // namespace

DynamicAabbTreeT::DynamicAabbTreeT(std::vector<std::uint8_t>* storage) : m_Storage(storage)
{
    if (!storage)
        throw std::invalid_argument("DynamicAabbTreeT: node storage must not be null");
}

void DynamicAabbTreeT::checkBox(AabbTreeBoxT const& box)
{
    // Comparisons with NaN are false, so treeBoxesOverlap would count a NaN coordinate as
    // overlapping. Such a box is refused before it reaches the tree or a query.
    if (std::isnan(box.m_LowerX) || std::isnan(box.m_LowerY) || std::isnan(box.m_UpperX) ||
        std::isnan(box.m_UpperY))
        throw std::invalid_argument("DynamicAabbTreeT: box coordinate is NaN");
}

void DynamicAabbTreeT::throwChangedDuringQuery()
{
    throw std::logic_error("DynamicAabbTreeT: tree changed by a query callback");
}

AabbTreeNodeT const& DynamicAabbTreeT::liveNode(std::int32_t nodeId) const
{
    // The range is tested first, so the height is read only from a node that exists. A free node
    // has height -1 and is refused like an id out of range.
    if (nodeId < 0 || nodeId >= m_NodeCapacity || m_Nodes[nodeId].m_Height < 0)
        throw std::out_of_range("DynamicAabbTreeT: no node in use with id " + std::to_string(nodeId));
    return m_Nodes[nodeId];
}

std::int32_t DynamicAabbTreeT::allocateNode()
{
    // An empty free list means growth: 16 nodes (640 bytes) at first, then 32, 64 and so on. The
    // tree's own fields change only after resize has succeeded, so a failure there leaves the tree
    // as it was.
    if (m_FreeList == kNullNode)
    {
        // Every node is in use here (nodeCount == capacity).
        if (m_NodeCapacity > std::numeric_limits<std::int32_t>::max() / 2)
            throw std::length_error("DynamicAabbTreeT: too many nodes");
        std::int32_t const newCapacity = m_NodeCapacity == 0 ? kInitialNodeCapacity : m_NodeCapacity * 2;
        std::size_t const bytes = static_cast<std::size_t>(newCapacity) * sizeof(AabbTreeNodeT);
        // A larger storage, left by an earlier tree, is kept as it is. resize
        // keeps the bytes, and with them the nodes in use; it may move them.
        if (m_Storage->size() < bytes)
            m_Storage->resize(bytes);
        m_Nodes = startNodeLifetime(m_Storage->data(), bytes);
        // Only the new nodes are chained; those below m_NodeCount are in use. Growing from 16 to
        // 32 links 16 to 17 and so on up to 31, which ends the list.
        for (std::int32_t i = m_NodeCount; i < newCapacity - 1; ++i)
        {
            m_Nodes[i].m_Parent = i + 1;
            m_Nodes[i].m_Height = -1;
        }
        m_Nodes[newCapacity - 1].m_Parent = kNullNode;
        m_Nodes[newCapacity - 1].m_Height = -1;
        m_FreeList = m_NodeCount;
        m_NodeCapacity = newCapacity;
    }
    std::int32_t const nodeId = m_FreeList;
    AabbTreeNodeT& node = m_Nodes[nodeId];
    // The link to the next free node sits in m_Parent, so it must be read before that field is
    // reset.
    m_FreeList = node.m_Parent;
    node.m_Parent = kNullNode;
    node.m_Child1 = kNullNode;
    node.m_Child2 = kNullNode;
    // The node starts as a leaf without a parent. Its box still holds old bytes, and the caller
    // has to set it.
    node.m_Height = 0;
    node.m_UserData = nullptr;
    ++m_NodeCount;
    return nodeId;
}

void DynamicAabbTreeT::freeNode(std::int32_t nodeId)
{
    // Puts the node at the head of the list, so the id freed last is the next one handed out. The
    // parent link is overwritten here; callers must have read it before.
    AabbTreeNodeT& node = m_Nodes[nodeId];
    node.m_Parent = m_FreeList;
    node.m_Height = -1;
    m_FreeList = nodeId;
    --m_NodeCount;
}

std::int32_t DynamicAabbTreeT::createProxy(AabbTreeBoxT const& box, void* userData)
{
    // Checked before a node is taken, so a refused box leaves the tree unchanged.
    checkBox(box);
    std::int32_t const leaf = allocateNode();
    // This reference is good only until insertLeaf, which may grow the storage and move the nodes.
    AabbTreeNodeT& node = m_Nodes[leaf];
    node.m_Box = {box.m_LowerX - kLeafMargin, box.m_LowerY - kLeafMargin, box.m_UpperX + kLeafMargin,
                  box.m_UpperY + kLeafMargin};
    node.m_UserData = userData;
    try
    {
        insertLeaf(leaf);
    }
    catch (...)
    {
        // Only the parent's allocation can fail, before the tree is touched.
        freeNode(leaf);
        throw;
    }
    ++m_Revision;
    return leaf;
}

void DynamicAabbTreeT::destroyProxy(std::int32_t proxyId)
{
    // Height 0 marks a live leaf; inner nodes are higher, free nodes -1.
    if (proxyId < 0 || proxyId >= m_NodeCapacity || m_Nodes[proxyId].m_Height != 0)
        throw std::invalid_argument("DynamicAabbTreeT: proxy " + std::to_string(proxyId) +
                                    " is not a live leaf");
    // Unlinking comes first because it reads the leaf's parent link, which freeNode overwrites.
    removeLeaf(proxyId);
    freeNode(proxyId);
    ++m_Revision;
}

// Sibling choice by the surface-area heuristic on perimeters: pair the leaf
// with the current node, or descend into the child whose enlargement costs
// least. Every node passed on the way grows by the leaf, hence the inherited
// cost. Ties descend into child2.
void DynamicAabbTreeT::insertLeaf(std::int32_t leaf)
{
    // The first leaf is the root by itself; an inner node is needed only from the second leaf on.
    if (m_Root == kNullNode)
    {
        m_Root = leaf;
        m_Nodes[leaf].m_Parent = kNullNode;
        return;
    }

    // A copy, not a reference: it is still used after allocateNode may have moved the nodes.
    AabbTreeBoxT const leafBox = m_Nodes[leaf].m_Box;
    std::int32_t index = m_Root;
    while (!m_Nodes[index].isLeaf())
    {
        AabbTreeNodeT const& node = m_Nodes[index];
        std::int32_t const child1 = node.m_Child1;
        std::int32_t const child2 = node.m_Child2;
        float const area = perimeter(node.m_Box);
        float const combinedArea = perimeter(unite(node.m_Box, leafBox));
        // Pairing here costs twice the united perimeter. Take a node 0,0 to 4,2 with leaf children
        // 0,0 to 1,2 and 3,0 to 4,2. A new box 100,0 to 101,2 unites to perimeter 206: pairing
        // costs 412, the children 206 + 388 = 594 and 200 + 388 = 588, so the descent stops here.
        // A new box 3,0 to 4,1 enlarges nothing: pairing costs 24, the children 12 and 6, so it
        // goes to the second child.
        float const cost = 2.0f * combinedArea;
        float const inheritanceCost = 2.0f * (combinedArea - area);

        auto descendCost = [&](std::int32_t child)
        {
            AabbTreeNodeT const& c = m_Nodes[child];
            float const enlarged = perimeter(unite(leafBox, c.m_Box));
            // Under a leaf child a whole new parent box would be added, so its full perimeter
            // counts. An inner child exists already, so only its growth counts.
            return c.isLeaf() ? enlarged + inheritanceCost
                              : (enlarged - perimeter(c.m_Box)) + inheritanceCost;
        };
        float const cost1 = descendCost(child1);
        float const cost2 = descendCost(child2);

        if (cost < cost1 && cost < cost2)
            break;
        // Infinite boxes can make the costs NaN. Both comparisons are then false and the descent
        // takes child2, so the loop still ends at a leaf.
        index = cost1 < cost2 ? child1 : child2;
    }
    std::int32_t const sibling = index;

    // May grow the storage: every node reference is taken after this.
    std::int32_t const newParent = allocateNode();
    AabbTreeNodeT* nodes = m_Nodes;
    std::int32_t const oldParent = nodes[sibling].m_Parent;
    nodes[newParent].m_Parent = oldParent;
    nodes[newParent].m_UserData = nullptr;
    nodes[newParent].m_Box = unite(leafBox, nodes[sibling].m_Box);
    // The new leaf has height 0, so the sibling is at least as high and alone decides the height.
    nodes[newParent].m_Height = nodes[sibling].m_Height + 1;
    nodes[newParent].m_Child1 = sibling;
    nodes[newParent].m_Child2 = leaf;
    nodes[sibling].m_Parent = newParent;
    nodes[leaf].m_Parent = newParent;
    // The old parent must now point to the new node in the slot where the sibling hung; without a
    // parent, the sibling was the root.
    if (oldParent != kNullNode)
    {
        if (nodes[oldParent].m_Child1 == sibling)
            nodes[oldParent].m_Child1 = newParent;
        else
            nodes[oldParent].m_Child2 = newParent;
    }
    else
    {
        m_Root = newParent;
    }

    refitUpwards(nodes[leaf].m_Parent);
}

void DynamicAabbTreeT::refitUpwards(std::int32_t nodeId)
{
    // Nothing on this path allocates, so the pointer stays good for the whole walk.
    AabbTreeNodeT* nodes = m_Nodes;
    while (nodeId != kNullNode)
    {
        // Rotation comes first, and the walk goes on from the node that now stands in this place.
        // Its children are already up to date, so height and box can be rebuilt from them. The
        // walk does not stop early; it ends above the root.
        nodeId = balance(nodeId);
        AabbTreeNodeT& node = nodes[nodeId];
        AabbTreeNodeT const& c1 = nodes[node.m_Child1];
        AabbTreeNodeT const& c2 = nodes[node.m_Child2];
        node.m_Height = 1 + std::max(c1.m_Height, c2.m_Height);
        node.m_Box = unite(c1.m_Box, c2.m_Box);
        nodeId = node.m_Parent;
    }
}

void DynamicAabbTreeT::removeLeaf(std::int32_t leaf)
{
    // A leaf at the root is the only node, so the tree becomes empty.
    if (leaf == m_Root)
    {
        m_Root = kNullNode;
        return;
    }
    AabbTreeNodeT* nodes = m_Nodes;
    std::int32_t const parent = nodes[leaf].m_Parent;
    // Read now, because freeing the parent turns its parent link into a free list link.
    std::int32_t const grandParent = nodes[parent].m_Parent;
    std::int32_t const sibling =
        nodes[parent].m_Child1 == leaf ? nodes[parent].m_Child2 : nodes[parent].m_Child1;

    // An inner node has exactly two children, so the parent goes along with the leaf and the
    // sibling moves up. The leaf's own node is left for destroyProxy to free.
    if (grandParent != kNullNode)
    {
        if (nodes[grandParent].m_Child1 == parent)
            nodes[grandParent].m_Child1 = sibling;
        else
            nodes[grandParent].m_Child2 = sibling;
        nodes[sibling].m_Parent = grandParent;
        freeNode(parent);
        refitUpwards(grandParent);
    }
    else
    {
        // The sibling's subtree is unchanged and has no ancestors left, so there is nothing to
        // refit.
        m_Root = sibling;
        nodes[sibling].m_Parent = kNullNode;
        freeNode(parent);
    }
}

// One rotation when the children's heights differ by more than one: the
// higher child takes A's place, keeps its higher grandchild and hands the
// lower one to A. Returns the node now standing where A stood.
std::int32_t DynamicAabbTreeT::balance(std::int32_t iA)
{
    AabbTreeNodeT* nodes = m_Nodes;
    AabbTreeNodeT& A = nodes[iA];
    // A's height may not be refreshed yet, but the shortcut misses nothing: a stored 1 means both
    // children were leaves, and one insertion raises a child to 1 at most, a difference that needs
    // no rotation.
    if (A.isLeaf() || A.m_Height < 2)
        return iA;

    std::int32_t const iB = A.m_Child1;
    std::int32_t const iC = A.m_Child2;
    AabbTreeNodeT& B = nodes[iB];
    AabbTreeNodeT& C = nodes[iC];
    std::int32_t const balanceValue = C.m_Height - B.m_Height;

    // Puts `risen` into A's place below A's parent, or at the root.
    auto takeParentPlace = [&](AabbTreeNodeT& risen, std::int32_t iRisen)
    {
        // Overwrites a child link of the risen node, so rise reads both of its children before
        // calling this.
        risen.m_Child1 = iA;
        risen.m_Parent = A.m_Parent;
        A.m_Parent = iRisen;
        if (risen.m_Parent != kNullNode)
        {
            if (nodes[risen.m_Parent].m_Child1 == iA)
                nodes[risen.m_Parent].m_Child1 = iRisen;
            else
                nodes[risen.m_Parent].m_Child2 = iRisen;
        }
        else
        {
            m_Root = iRisen;
        }
    };

    // `risen` (a child of A) takes A's place; A keeps `staying` and receives
    // the lower of risen's children in the slot risen left.
    auto rise = [&](std::int32_t iRisen, std::int32_t iStaying, std::int32_t& slotInA)
    {
        // The risen node is at least two higher than its sibling, so it is an inner node and both
        // children exist.
        AabbTreeNodeT& risen = nodes[iRisen];
        AabbTreeNodeT const& staying = nodes[iStaying];
        std::int32_t const iFirst = risen.m_Child1;
        std::int32_t const iSecond = risen.m_Child2;
        // On equal heights the second child is kept and the first goes to A.
        bool const keepFirst = nodes[iFirst].m_Height > nodes[iSecond].m_Height;
        std::int32_t const iKept = keepFirst ? iFirst : iSecond;
        std::int32_t const iLower = keepFirst ? iSecond : iFirst;
        AabbTreeNodeT const& kept = nodes[iKept];
        AabbTreeNodeT& lower = nodes[iLower];
        takeParentPlace(risen, iRisen);
        risen.m_Child2 = iKept;
        slotInA = iLower;
        lower.m_Parent = iA;
        // A is finished before the risen node, whose box and height are built from A's. With B at
        // height 0 and C at height 2 over children of heights 1 and 0, A ends at height 1 and C at
        // 2, where the subtree stood at 3 before.
        A.m_Box = unite(staying.m_Box, lower.m_Box);
        risen.m_Box = unite(A.m_Box, kept.m_Box);
        A.m_Height = 1 + std::max(staying.m_Height, lower.m_Height);
        risen.m_Height = 1 + std::max(A.m_Height, kept.m_Height);
        return iRisen;
    };

    // The slot passed is the one the risen child leaves empty in A.
    if (balanceValue > 1)
        return rise(iC, iB, A.m_Child2);
    if (balanceValue < -1)
        return rise(iB, iC, A.m_Child1);
    return iA;
}

void DynamicAabbTreeT::validate() const
{
    if (m_NodeCount < 0 || m_NodeCount > m_NodeCapacity)
        invariantBroken("node count " + std::to_string(m_NodeCount) + " outside the capacity", m_Root);
    if ((m_Root == kNullNode) != (m_NodeCount == 0))
        invariantBroken("root and node count disagree on emptiness", m_Root);
    if (m_NodeCapacity > 0)
    {
        // Fails when something else resized the storage and its data moved.
        if (m_Nodes != reinterpret_cast<AabbTreeNodeT const*>(m_Storage->data()))
            invariantBroken("node array is not the storage's data", m_Root);
        if (m_Storage->size() < static_cast<std::size_t>(m_NodeCapacity) * sizeof(AabbTreeNodeT))
            invariantBroken("storage smaller than the capacity", m_Root);
    }
    else if (m_FreeList != kNullNode)
    {
        invariantBroken("free list without storage", m_FreeList);
    }

    // Marks per node: 0 not met, 1 reached from the root, 2 on the free list.
    std::vector<char> seen(static_cast<std::size_t>(m_NodeCapacity), 0);
    auto inRange = [&](std::int32_t id) { return id >= 0 && id < m_NodeCapacity; };

    std::int32_t reached = 0;
    if (m_Root != kNullNode)
    {
        if (!inRange(m_Root))
            invariantBroken("root out of range", m_Root);
        if (m_Nodes[m_Root].m_Parent != kNullNode)
            invariantBroken("root has a parent", m_Root);
        std::vector<std::int32_t> pending{m_Root};
        while (!pending.empty())
        {
            std::int32_t const id = pending.back();
            pending.pop_back();
            // Also keeps the walk finite when broken links form a loop.
            if (seen[id])
                invariantBroken("node reached twice", id);
            seen[id] = 1;
            ++reached;
            AabbTreeNodeT const& node = m_Nodes[id];
            if (node.isLeaf())
            {
                if (node.m_Child2 != kNullNode)
                    invariantBroken("leaf with a second child", id);
                if (node.m_Height != 0)
                    invariantBroken("leaf height is not 0", id);
                continue;
            }
            for (std::int32_t child : {node.m_Child1, node.m_Child2})
            {
                // Children are checked before they are pushed, so each id taken from the stack can
                // be used as an index.
                if (!inRange(child))
                    invariantBroken("child out of range", id);
                if (m_Nodes[child].m_Parent != id)
                    invariantBroken("child " + std::to_string(child) + " does not link back", id);
                if (m_Nodes[child].m_Height < 0)
                    invariantBroken("child " + std::to_string(child) + " is free", id);
                pending.push_back(child);
            }
            AabbTreeNodeT const& c1 = m_Nodes[node.m_Child1];
            AabbTreeNodeT const& c2 = m_Nodes[node.m_Child2];
            if (node.m_UserData != nullptr)
                invariantBroken("inner node with user data", id);
            if (node.m_Height != 1 + std::max(c1.m_Height, c2.m_Height))
                invariantBroken("height is not 1 + the larger child height", id);
            // Exact comparison is right: min and max return one of their inputs, so uniting the
            // same boxes again gives equal floats.
            if (!(node.m_Box == unite(c1.m_Box, c2.m_Box)))
                invariantBroken("box is not the union of the children's boxes", id);
        }
    }
    if (reached != m_NodeCount)
        invariantBroken("tree holds " + std::to_string(reached) + " nodes, count says " +
                            std::to_string(m_NodeCount),
                        m_Root);

    std::int32_t freeCount = 0;
    // The checks in the body run before the loop follows the link, so a bad id is never used as an
    // index.
    for (std::int32_t id = m_FreeList; id != kNullNode; id = m_Nodes[id].m_Parent)
    {
        if (!inRange(id))
            invariantBroken("free list entry out of range", id);
        if (seen[id])
            invariantBroken(seen[id] == 1 ? "free node is in the tree" : "free list loops", id);
        seen[id] = 2;
        if (m_Nodes[id].m_Height != -1)
            invariantBroken("free node height is not -1", id);
        ++freeCount;
    }
    // Together with the count of reached nodes this finds lost nodes, which are neither in the
    // tree nor on the free list.
    if (freeCount != m_NodeCapacity - m_NodeCount)
        invariantBroken("free list holds " + std::to_string(freeCount) + " nodes, expected " +
                            std::to_string(m_NodeCapacity - m_NodeCount),
                        m_FreeList);
}

} // namespace tgrx_core
