#pragma once
// Point quadtree over a chunk's vertex UVs, used to pair the vertices of two
// chunks by position (VERTEX_POSITION) or by position and connectivity
// (TOPOLOGY). The matching bodies are TopoChunkDataT::matchByPosition,
// matchByTopology and searchTopologyMatch; TopoIslandChunkT::matchVertices is
// the locked entry point (algorithms/topology_chunk.hpp).
//
// The tree is built once per chunk (the first match that uses the chunk as
// the second operand) and never changed by queries: what one matching has
// used up lives in its own PointQuadtreeT::UsageT.

#include "island/topology/topology_chunk.hpp"

#include <boost/pool/object_pool.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tgrx_core
{

// Below this vertex count, position matching compares all pairs.
inline constexpr std::size_t kBruteForceMatchLimit = 40;
// Long searches poll their cancel callback every this many vertices or steps.
inline constexpr std::size_t kMatchCancelInterval = 500;

// Float equality of the tree: identical, or both finite and within the float
// epsilon relative to max(1, |a|, |b|).
bool quadtreeFloatEqual(float a, float b);

// One vertex indexed in a leaf; a leaf's list starts with its latest vertex.
struct PointQuadtreeEntryT
{
    PointQuadtreeEntryT* m_pNext = nullptr;
    std::int32_t m_Index = 0;
};

struct PointQuadtreeNodeT
{
    // Child order: 0 upper right, 1 upper left, 2 lower right, 3 lower left.
    PointQuadtreeNodeT* m_Children[4] = {nullptr, nullptr, nullptr, nullptr};
    PointQuadtreeEntryT* m_pEntries = nullptr;
    double m_MinX = 0.0;
    double m_MinY = 0.0;
    double m_MaxX = 0.0;
    double m_MaxY = 0.0;
    float m_U = 0.0f; // a leaf's point: the UV of its latest vertex
    float m_V = 0.0f;
    bool m_HasChildren = false;

    // Closed on every side.
    bool contains(float u, float v) const
    {
        double const x = u;
        double const y = v;
        return m_MinX <= x && x <= m_MaxX && m_MinY <= y && y <= m_MaxY;
    }
    // Squared distance from (u, v) to the box, 0 inside.
    double boxDistanceSq(float u, float v) const;
};

class PointQuadtreeT
{
public:
    // One matching's record of used-up vertices: per leaf (keyed by the
    // vertex index of the leaf's head entry) the next entry to hand out.
    class UsageT
    {
    public:
        explicit UsageT(std::size_t count) : m_Next(count, nullptr) {}

    private:
        friend class PointQuadtreeT;
        // nullptr: untouched (the head is next); &kUsedUp: nothing left.
        std::vector<PointQuadtreeEntryT const*> m_Next;
    };

    // The result of a nearest query.
    struct FoundT
    {
        float m_U = 0.0f; // the leaf's point
        float m_V = 0.0f;
        std::int32_t m_Index = -1;
        std::int32_t m_Slot = -1; // usage slot of the leaf
        PointQuadtreeEntryT const* m_pEntry = nullptr;
    };

    // Indexes every vertex of the data by its UV; the root box is the data's UV
    // box widened by kRootMargin. Vertices with non-finite UVs are not indexed.
    explicit PointQuadtreeT(TopoChunkDataT& data);
    PointQuadtreeT(PointQuadtreeT const&) = delete;
    PointQuadtreeT& operator=(PointQuadtreeT const&) = delete;

    static constexpr double kRootMargin = 0.001;

    std::size_t indexedCount() const { return m_IndexedCount; }
    PointQuadtreeNodeT const& root() const { return m_Root; }
    UsageT makeUsage() const { return UsageT(m_IndexedCount); }

    // Nearest leaf with a vertex left whose squared distance (float) is below
    // bestSq; updates bestSq and found and returns true when one was found.
    // descend: search the child towards p first, then prune by box distance.
    bool nearest(PointQuadtreeNodeT const& node, float u, float v, float& bestSq, FoundT& found, bool descend,
                 UsageT const& usage) const;
    // Marks the vertex handed out by found as used up: its leaf hands out its
    // next vertex from now on.
    void useUp(FoundT const& found, UsageT& usage) const;
    // Adds (d², index) of every vertex whose leaf lies closer than sqrt(radiusSq).
    void withinRadius(float radiusSq, PointQuadtreeNodeT const& node, float u, float v,
                      TopoCandidateSetT& out, bool descend) const;

    // Tree statistics, for tests: node count and deepest level (root = 0).
    std::size_t nodeCount() const { return m_NodeCount; }
    std::size_t depth() const { return m_Depth; }

private:
    void insert(std::int32_t index, float u, float v);
    void split(PointQuadtreeNodeT& node);

    std::size_t m_IndexedCount = 0;
    boost::object_pool<PointQuadtreeNodeT> m_NodePool;
    boost::object_pool<PointQuadtreeEntryT> m_EntryPool;
    PointQuadtreeNodeT m_Root;
    std::size_t m_NodeCount = 1;
    std::size_t m_Depth = 0;
};

} // namespace tgrx_core
