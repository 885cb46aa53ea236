/*
 * Pairs the vertices of two equally large chunks one to one, either by UV position or by mesh
 * connectivity. Both ways can use a quadtree over the other chunk's finite UVs, built on first
 * need and then kept in that chunk. Position matching hands out nearest free vertices greedily and
 * records what is taken in a separate usage object, so the tree stays unchanged. Topology matching
 * first collects every vertex within the threshold as a candidate, then runs a backtracking search
 * over the adjacency of both chunks. Resulting pairs hold the other chunk's index first and this
 * chunk's index second.
 */
#include "island/topology/topology_matching.hpp"

#include "foundation/errors.hpp"

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace tgrx_core
{

namespace
{

// Points that no float-equality test can tell apart would split a leaf
// forever; the double boxes separate any two distinct finite floats long
// before this depth, so reaching it means the points are one.
constexpr std::size_t kMaxQuadtreeDepth = 128;
// Smallest first block of a pool (Boost.Pool needs a positive block size).
constexpr std::size_t kMinPoolBlock = 32;

// Marks a leaf whose vertices have all been handed out.
PointQuadtreeEntryT const kUsedUp{};

// Widens to double before subtracting, so that close floats do not lose digits in the difference.
double distanceBetween(UvCoordT const& a, float u, float v)
{
    double const du = static_cast<double>(a.m_U) - static_cast<double>(u);
    double const dv = static_cast<double>(a.m_V) - static_cast<double>(v);
    return std::sqrt(du * du + dv * dv);
}

// Every comparison with NaN is false, so a test like "distance >= threshold" would never reject a
// pair.
void checkThreshold(double threshold)
{
    if (std::isnan(threshold))
        throw std::invalid_argument("Vertex matching: the threshold is not a number");
}

// The child a depth-first search tries first, so that its bound tightens
// early: the first leaf holding vertices, or the first inner child whose box
// holds (u, v); -1 if there is none.
int firstChildToDescend(PointQuadtreeNodeT const& node, float u, float v)
{
    for (int c = 0; c < 4; ++c)
    {
        PointQuadtreeNodeT const& child = *node.m_Children[c];
        bool const leafWithEntries = !child.m_HasChildren && child.m_pEntries;
        if (leafWithEntries || (child.m_HasChildren && child.contains(u, v)))
            return c;
    }
    return -1;
}

} // namespace

// The tolerance is absolute for magnitudes up to 1 and relative above: 0 and 1e-7 count as equal,
// because epsilon is about 1.19e-7, while near 1000 the allowed gap grows to about 1.19e-4.
bool quadtreeFloatEqual(float a, float b)
{
    if (a == b)
        return true;
    constexpr float maxFinite = std::numeric_limits<float>::max();
    float const absA = std::fabs(a);
    float const absB = std::fabs(b);
    // Written as a negation so that NaN ends up here too. Without this test an infinity would
    // equal every finite value, since the tolerance itself becomes infinite. Equal infinities have
    // already returned true above.
    if (!(absA <= maxFinite && absB <= maxFinite))
        return false;
    return std::fabs(a - b) <= std::numeric_limits<float>::epsilon() * std::max({1.0f, absA, absB});
}

// Zero inside the box, otherwise the squared distance to its nearest edge or corner: for a box
// from (0, 0) to (1, 1) and the point (4, 5) it is 3 * 3 + 4 * 4 = 25. No point in the box can be
// closer, which lets the queries skip a whole subtree.
double PointQuadtreeNodeT::boxDistanceSq(float u, float v) const
{
    double const x = u;
    double const y = v;
    double const dx = x < m_MinX ? m_MinX - x : (x > m_MaxX ? x - m_MaxX : 0.0);
    double const dy = y < m_MinY ? m_MinY - y : (y > m_MaxY ? y - m_MaxY : 0.0);
    return dx * dx + dy * dy;
}

// ---------------------------------------------------------------------------
// Building

PointQuadtreeT::PointQuadtreeT(TopoChunkDataT& data)
    : m_IndexedCount(data.vertCount()), m_NodePool(std::max(4 * data.vertCount(), kMinPoolBlock)),
      m_EntryPool(std::max(data.vertCount(), kMinPoolBlock))
{
    BoxT box = data.uvBox();
    bool const finiteBox = std::isfinite(box.m_Min.m_X) && std::isfinite(box.m_Min.m_Y) &&
                           std::isfinite(box.m_Max.m_X) && std::isfinite(box.m_Max.m_Y);
    if (!finiteBox)
    {
        // Some UV is not finite (or there is none): bound the finite ones only.
        constexpr double inf = std::numeric_limits<double>::infinity();
        // Starts inverted, so the first finite vertex sets both the minimum and the maximum.
        box = BoxT(inf, inf, -inf, -inf);
        for (TopoVertT const& vert : data.m_Vertices)
        {
            if (!std::isfinite(vert.m_Uv.m_U) || !std::isfinite(vert.m_Uv.m_V))
                continue;
            box.m_Min.m_X = std::min(box.m_Min.m_X, double(vert.m_Uv.m_U));
            box.m_Min.m_Y = std::min(box.m_Min.m_Y, double(vert.m_Uv.m_V));
            box.m_Max.m_X = std::max(box.m_Max.m_X, double(vert.m_Uv.m_U));
            box.m_Max.m_Y = std::max(box.m_Max.m_Y, double(vert.m_Uv.m_V));
        }
        // Still inverted means that no vertex had a finite UV; an empty box at the origin replaces
        // the infinities.
        if (box.m_Min.m_X > box.m_Max.m_X)
            box = BoxT(0.0, 0.0, 0.0, 0.0);
    }
    m_Root.m_MinX = box.m_Min.m_X - kRootMargin;
    m_Root.m_MinY = box.m_Min.m_Y - kRootMargin;
    m_Root.m_MaxX = box.m_Max.m_X + kRootMargin;
    m_Root.m_MaxY = box.m_Max.m_Y + kRootMargin;

    for (std::size_t i = 0; i < data.m_Vertices.size(); ++i)
    {
        UvCoordT const uv = data.m_Vertices[i].m_Uv;
        // Vertices with a non-finite UV stay out of the tree and so can never be found as
        // partners. A match that has to cover them fails.
        if (std::isfinite(uv.m_U) && std::isfinite(uv.m_V))
            insert(static_cast<std::int32_t>(i), uv.m_U, uv.m_V);
    }
}

// Walks down to the leaf whose box holds the point and splits that leaf while it holds a different
// point. With a root box from (0, 0) to (4, 4), (1, 1) is stored in the root; adding (3, 3) splits
// the root, moves (1, 1) to child 3 and puts (3, 3) into child 0, at depth 1.
void PointQuadtreeT::insert(std::int32_t index, float u, float v)
{
    PointQuadtreeNodeT* node = &m_Root;
    std::size_t depth = 0;
    for (;;)
    {
        if (node->m_HasChildren)
        {
            PointQuadtreeNodeT* next = nullptr;
            for (PointQuadtreeNodeT* child : node->m_Children)
            {
                if (child->contains(u, v))
                {
                    next = child;
                    break;
                }
            }
            if (!next)
                return; // outside the root box: not indexed
            node = next;
            ++depth;
            continue;
        }
        bool const samePoint = quadtreeFloatEqual(u, node->m_U) && quadtreeFloatEqual(v, node->m_V);
        // A leaf stands for a single point: it takes the vertex if it is empty, if the point is
        // the same within tolerance, or if the depth limit forbids another split.
        if (!node->m_pEntries || samePoint || depth >= kMaxQuadtreeDepth)
        {
            PointQuadtreeEntryT* entry = m_EntryPool.construct();
            // Prepends, so vertices sharing a point are listed from the highest index down: 0, 3
            // and 7 inserted in that order give 7, 3, 0.
            entry->m_pNext = node->m_pEntries;
            entry->m_Index = index;
            node->m_pEntries = entry;
            // The leaf takes over the newest coordinates. Queries measure to this one point for
            // all entries of the leaf, even where their own UVs differ within the tolerance.
            node->m_U = u;
            node->m_V = v;
            m_Depth = std::max(m_Depth, depth);
            return;
        }
        // No return here: the node is now an inner one, and the next round descends into its
        // children, splitting again if both points fall into the same quarter.
        split(*node);
    }
}

// Turns a leaf into an inner node with four quarter boxes. For a box from (0, 0) to (4, 4), child
// 0 covers 2 to 4 in both axes, child 1 is at low x and high y, child 2 at high x and low y, and
// child 3 covers 0 to 2 in both.
void PointQuadtreeT::split(PointQuadtreeNodeT& node)
{
    double const cx = (node.m_MinX + node.m_MaxX) * 0.5;
    double const cy = (node.m_MinY + node.m_MaxY) * 0.5;
    double const boxes[4][4] = {
        {cx, cy, node.m_MaxX, node.m_MaxY},
        {node.m_MinX, cy, cx, node.m_MaxY},
        {cx, node.m_MinY, node.m_MaxX, cy},
        {node.m_MinX, node.m_MinY, cx, cy},
    };
    for (int c = 0; c < 4; ++c)
    {
        PointQuadtreeNodeT* child = m_NodePool.construct();
        child->m_MinX = boxes[c][0];
        child->m_MinY = boxes[c][1];
        child->m_MaxX = boxes[c][2];
        child->m_MaxY = boxes[c][3];
        node.m_Children[c] = child;
    }
    m_NodeCount += 4;
    node.m_HasChildren = true;

    // The node's point lies in its own box, so some child takes its list.
    PointQuadtreeNodeT* target = node.m_Children[3];
    for (PointQuadtreeNodeT* child : node.m_Children)
    {
        if (child->contains(node.m_U, node.m_V))
        {
            target = child;
            break;
        }
    }
    // The list moves as a whole, as all its entries share one point. Its head entry stays the
    // same, and inner nodes keep no entries.
    target->m_pEntries = node.m_pEntries;
    target->m_U = node.m_U;
    target->m_V = node.m_V;
    node.m_pEntries = nullptr;
}

// ---------------------------------------------------------------------------
// Queries

bool PointQuadtreeT::nearest(PointQuadtreeNodeT const& node, float u, float v, float& bestSq, FoundT& found,
                             bool descend, UsageT const& usage) const
{
    // Returns true only if this subtree improved on bestSq, which is both the input bound and the
    // result and is shared by the whole recursion. The found vertex is not taken yet; the caller
    // must pass it to useUp before searching for the next one.
    if (!node.m_HasChildren)
    {
        if (!node.m_pEntries)
            return false;
        double const du = static_cast<double>(u) - static_cast<double>(node.m_U);
        double const dv = static_cast<double>(v) - static_cast<double>(node.m_V);
        auto const dSq = static_cast<float>(du * du + dv * dv);
        // The strict test keeps the first leaf found at equal distances, and it also turns away a
        // NaN distance from a non-finite query.
        if (!(dSq < bestSq))
            return false;
        // The index of the list's head serves as the leaf's slot in the usage table. It is unique
        // to the leaf, since a vertex is in one list only.
        auto const slot = static_cast<std::size_t>(node.m_pEntries->m_Index);
        PointQuadtreeEntryT const* next = usage.m_Next[slot];
        if (next == &kUsedUp)
            return false;
        // A null slot means that nothing has been taken from this leaf, so handing out starts at
        // the head.
        if (!next)
            next = node.m_pEntries;
        bestSq = dSq;
        found.m_U = node.m_U;
        found.m_V = node.m_V;
        found.m_Index = next->m_Index;
        found.m_pEntry = next;
        found.m_Slot = static_cast<std::int32_t>(slot);
        return true;
    }

    bool any = false;
    // Only the first path down is searched in descend mode. The siblings are then visited in index
    // order, pruned by the bound that this path has already tightened.
    int const first = descend ? firstChildToDescend(node, u, v) : -1;
    if (first >= 0)
        any = nearest(*node.m_Children[first], u, v, bestSq, found, true, usage);
    for (int c = 0; c < 4; ++c)
    {
        if (c == first)
            continue;
        PointQuadtreeNodeT const& child = *node.m_Children[c];
        if (child.m_HasChildren)
        {
            // The recursive call stands left of the "||" on purpose: the other way round, an
            // earlier hit would skip the search of this child and could miss a closer vertex.
            if (child.boxDistanceSq(u, v) < static_cast<double>(bestSq))
                any = nearest(child, u, v, bestSq, found, false, usage) || any;
        }
        else if (child.m_pEntries)
        {
            any = nearest(child, u, v, bestSq, found, false, usage) || any;
        }
    }
    return any;
}

// Advances the leaf's slot past the entry that nearest returned. For the list 7, 3, 0 the slot of
// vertex 7 goes from null to the entry of 3, then to that of 0, then to kUsedUp.
void PointQuadtreeT::useUp(FoundT const& found, UsageT& usage) const
{
    if (!found.m_pEntry || found.m_Slot < 0 || static_cast<std::size_t>(found.m_Slot) >= usage.m_Next.size())
        throw std::out_of_range("Point quadtree: no vertex to use up");
    PointQuadtreeEntryT const* after = found.m_pEntry->m_pNext;
    // The end of the list needs its own marker, because null would make nearest start the list
    // over.
    usage.m_Next[static_cast<std::size_t>(found.m_Slot)] = after ? after : &kUsedUp;
}

// Adds every indexed vertex closer than the radius to out, together with its squared distance.
// Unlike nearest it ignores usage, so one vertex can become a candidate for several query points.
void PointQuadtreeT::withinRadius(float radiusSq, PointQuadtreeNodeT const& node, float u, float v,
                                  TopoCandidateSetT& out, bool descend) const
{
    if (!node.m_HasChildren)
    {
        if (!node.m_pEntries)
            return;
        float const du = u - node.m_U;
        float const dv = v - node.m_V;
        float const dSq = du * du + dv * dv;
        // The limit is exclusive: a radius of zero finds nothing, not even a vertex at the very
        // same position.
        if (dSq < radiusSq)
        {
            for (PointQuadtreeEntryT const* e = node.m_pEntries; e; e = e->m_pNext)
                out.emplace(dSq, e->m_Index);
        }
        return;
    }

    int const first = descend ? firstChildToDescend(node, u, v) : -1;
    if (first >= 0)
        withinRadius(radiusSq, *node.m_Children[first], u, v, out, true);
    for (int c = 0; c < 4; ++c)
    {
        if (c == first)
            continue;
        PointQuadtreeNodeT const& child = *node.m_Children[c];
        if (child.m_HasChildren)
        {
            if (child.boxDistanceSq(u, v) < static_cast<double>(radiusSq))
                withinRadius(radiusSq, child, u, v, out, false);
        }
        else if (child.m_pEntries)
        {
            withinRadius(radiusSq, child, u, v, out, false);
        }
    }
}

// ---------------------------------------------------------------------------
// Matching

bool TopoChunkDataT::matchByPosition(TopoChunkDataT& other, std::vector<TopoVertexPairT>* pairs,
                                     TopoCancelFnT const& cancel, double threshold)
{
    checkThreshold(threshold);
    std::size_t const n = m_Vertices.size();
    // A one-to-one pairing needs equal counts. Two empty chunks pass and match with an empty
    // pairing.
    if (n != other.m_Vertices.size())
        return false;

    // Filled locally and moved out only on success, so the caller's list is untouched when the
    // match fails or is cancelled.
    std::vector<TopoVertexPairT> pairing;
    pairing.reserve(n);
    if (n < kBruteForceMatchLimit)
    {
        std::vector<bool> used(n, false);
        // Greedy: each vertex in index order takes the nearest partner still free, and no choice
        // is revised later. The order of the vertices can therefore affect the result.
        for (std::size_t i = 0; i < n; ++i)
        {
            UvCoordT const a = m_Vertices[i].m_Uv;
            float best = std::numeric_limits<float>::infinity();
            std::size_t bestJ = n;
            for (std::size_t j = 0; j < n; ++j)
            {
                if (used[j])
                    continue;
                // Compared against the best as kept in float: at equal
                // distances the lower index stays.
                double const d = distanceBetween(other.m_Vertices[j].m_Uv, a.m_U, a.m_V);
                if (d < static_cast<double>(best))
                {
                    best = static_cast<float>(d);
                    bestJ = j;
                }
            }
            // No partner is left (or none at a finite distance), or the nearest one is too far. A
            // distance equal to the threshold is already too far.
            if (bestJ == n || static_cast<double>(best) >= threshold)
                return false;
            used[bestJ] = true;
            pairing.emplace_back(static_cast<std::int32_t>(bestJ), static_cast<std::int32_t>(i));
        }
    }
    else
    {
        // The tree records the UVs as they are at this moment and is reused by later matches of
        // either kind against the same chunk.
        if (!other.m_Quadtree)
            other.m_Quadtree = std::make_unique<PointQuadtreeT>(other);
        PointQuadtreeT const& tree = *other.m_Quadtree;
        PointQuadtreeNodeT const& root = tree.root();
        PointQuadtreeT::UsageT usage = tree.makeUsage();
        // Width plus height is never less than the diagonal, so the starting bound covers any two
        // points in the root box: 3 by 4 gives 7 * 7 = 49 against a squared diagonal of 25.
        auto const extent = static_cast<float>((root.m_MaxX - root.m_MinX) + (root.m_MaxY - root.m_MinY));
        for (std::size_t i = 0; i < n; ++i)
        {
            // Polled before the first vertex and then once per interval. Cancelling returns false,
            // just like a failed match.
            if (i % kMatchCancelInterval == 0 && cancel && cancel())
                return false;
            UvCoordT const a = m_Vertices[i].m_Uv;
            float bestSq = extent * extent;
            PointQuadtreeT::FoundT found;
            if (!tree.nearest(root, a.m_U, a.m_V, bestSq, found, true, usage))
                return false;
            UvCoordT const at{found.m_U, found.m_V};
            if (distanceBetween(at, a.m_U, a.m_V) >= threshold)
                return false;
            pairing.emplace_back(found.m_Index, static_cast<std::int32_t>(i));
            // Has to follow each accepted pair; otherwise the next vertex could be given the same
            // partner.
            tree.useUp(found, usage);
        }
    }
    if (pairs)
        *pairs = std::move(pairing);
    return true;
}

bool TopoChunkDataT::matchByTopology(TopoChunkDataT& other, std::vector<TopoVertexPairT>* pairs,
                                     TopoCancelFnT const& cancel, double threshold)
{
    checkThreshold(threshold);
    std::size_t const n = m_Vertices.size();
    if (n != other.m_Vertices.size())
        return false;
    if (!other.m_Quadtree)
        other.m_Quadtree = std::make_unique<PointQuadtreeT>(other);
    PointQuadtreeT const& tree = *other.m_Quadtree;

    auto const t = static_cast<float>(threshold);
    float const radiusSq = t * t;
    std::vector<TopoCandidateSetT> candidates(n);
    for (std::size_t i = 0; i < n; ++i)
    {
        UvCoordT const a = m_Vertices[i].m_Uv;
        tree.withinRadius(radiusSq, tree.root(), a.m_U, a.m_V, candidates[i], true);
        // One vertex without a candidate already rules out a full match, so the costly search is
        // not started.
        if (candidates[i].empty())
            return false;
    }
    std::vector<TopoVertexPairT> pairing;
    if (!searchTopologyMatch(other, candidates, cancel, pairing))
        return false;
    if (pairs)
        *pairs = std::move(pairing);
    return true;
}

namespace
{

// One matched pair: m_A is an index in this chunk, m_B one in the other. Both are keys of the map
// below, so pairs are inserted and erased but not edited in place.
struct MatchedPairT
{
    std::int32_t m_A;
    std::int32_t m_B;
};
struct ByA
{
};
struct ByB
{
};
namespace bmi = boost::multi_index;
// The two-way map of matched vertices: each side unique, ordered by A.
using MatchMapT = bmi::multi_index_container<
    MatchedPairT,
    bmi::indexed_by<
        bmi::ordered_unique<bmi::tag<ByA>, bmi::member<MatchedPairT, std::int32_t, &MatchedPairT::m_A>>,
        bmi::hashed_unique<bmi::tag<ByB>, bmi::member<MatchedPairT, std::int32_t, &MatchedPairT::m_B>>>>;

} // namespace

/*
 * Depth-first search with backtracking for a bijection a <-> b. Each frame is
 * one A vertex with its position in its candidate list; the next A vertex is
 * an unmatched neighbour of the newest frame that has one, so the search
 * grows along the mesh. A candidate b is accepted when it is free, has as many
 * neighbours as a, and every matched neighbour of a is matched to a neighbour
 * of b. When no frame has an unmatched neighbour left while vertices remain
 * (A's graph is not connected), the lowest unmatched vertex starts the next
 * component; popping its frame backtracks into the previous component.
 */
bool TopoChunkDataT::searchTopologyMatch(TopoChunkDataT& other,
                                         std::vector<TopoCandidateSetT> const& candidates,
                                         TopoCancelFnT const& cancel, std::vector<TopoVertexPairT>& pairing)
{
    std::size_t const n = m_Vertices.size();
    if (candidates.size() != n || other.m_Vertices.size() != n)
        throw std::invalid_argument(
            "Topology match: one candidate set per vertex of equally large chunks needed");
    TopoAdjacencyT const& adjA = *adjacency();
    TopoAdjacencyT const& adjB = *other.adjacency();

    // m_Next is the candidate to try next, not the one in use. m_HasPair tells whether this
    // frame's vertex currently has an entry in matched.
    struct FrameT
    {
        std::int32_t m_A;
        TopoCandidateSetT::const_iterator m_Next;
        bool m_HasPair;
    };
    MatchMapT matched;
    auto& byA = matched.get<ByA>();
    auto& byB = matched.get<ByB>();
    std::vector<FrameT> stack;
    stack.reserve(n);
    std::size_t step = 1;
    // True after a vertex was matched, which asks for a new frame; false makes the newest frame
    // try its next candidate.
    bool advance = true;

    auto isMatchedA = [&byA](std::int32_t a) { return byA.find(a) != byA.end(); };
    // Also supplies the very first vertex, when the stack is empty. With the components {0, 1, 2}
    // and {3, 4} the search starts at 0 and goes on with 3 once the first three are matched.
    auto lowestUnmatched = [&]() -> std::int32_t
    {
        for (std::size_t a = 0; a < n; ++a)
            if (!isMatchedA(static_cast<std::int32_t>(a)))
                return static_cast<std::int32_t>(a);
        return -1;
    };

    for (;;)
    {
        // Tested before the cancel poll, so a completed match is not thrown away.
        if (matched.size() == n)
            break;
        ++step;
        if (step % kMatchCancelInterval == 0 && cancel && cancel())
            return false;

        if (advance)
        {
            std::int32_t next = -1;
            for (auto frame = stack.rbegin(); frame != stack.rend() && next < 0; ++frame)
            {
                for (std::int32_t x : adjA[static_cast<std::size_t>(frame->m_A)])
                {
                    if (!isMatchedA(x))
                    {
                        next = x;
                        break;
                    }
                }
            }
            if (next < 0)
                next = lowestUnmatched(); // exists: fewer than n pairs are matched
            TopoCandidateSetT const& set = candidates[static_cast<std::size_t>(next)];
            stack.push_back(FrameT{next, set.begin(), false});
            advance = false;
            continue;
        }

        // Even the first vertex has run out of candidates, so no complete match exists within the
        // candidate sets.
        if (stack.empty())
            return false;
        FrameT& frame = stack.back();
        // The search has come back here because a later frame failed. The old pair must go first,
        // or its partner would still count as taken.
        if (frame.m_HasPair)
        {
            byA.erase(frame.m_A);
            frame.m_HasPair = false;
        }
        std::size_t const a = static_cast<std::size_t>(frame.m_A);
        TopoCandidateSetT const& set = candidates[a];
        for (; frame.m_Next != set.end(); ++frame.m_Next)
        {
            std::int32_t const b = frame.m_Next->second;
            // The range is checked before the index is used on adjB, and a partner already matched
            // to another vertex is skipped.
            if (b < 0 || static_cast<std::size_t>(b) >= n || byB.find(b) != byB.end())
                continue;
            auto const& nbB = adjB[static_cast<std::size_t>(b)];
            if (adjA[a].size() != nbB.size())
                continue;
            bool consistent = true;
            for (std::int32_t x : adjA[a])
            {
                auto it = byA.find(x);
                // Unmatched neighbours are not checked here; they are tested against this pair
                // when their own turn comes. If a has the neighbours 1 and 2 and only 1 is
                // matched, to 5, then b needs two neighbours with 5 among them.
                if (it != byA.end() && !nbB.count(it->m_B))
                {
                    consistent = false;
                    break;
                }
            }
            if (!consistent)
                continue;
            matched.insert(MatchedPairT{frame.m_A, b});
            frame.m_HasPair = true;
            // The break skips the loop's own increment. Without this step, backtracking would pick
            // the same candidate again without end.
            ++frame.m_Next;
            advance = true;
            break;
        }
        // All candidates of this frame failed. As advance stays false, the next round resumes the
        // frame below it.
        if (!advance)
            stack.pop_back();
    }

    pairing.clear();
    pairing.reserve(n);
    // The index by A is ordered, so the pairs come out sorted by this chunk's vertex index.
    for (MatchedPairT const& pair : byA)
        pairing.emplace_back(pair.m_B, pair.m_A);
    return true;
}

bool TopoIslandChunkT::matchVertices(TopoIslandChunkT& other, int mode, std::vector<TopoVertexPairT>* pairs,
                                     TopoCancelFnT const& cancel, double threshold)
{
    // Checked ahead of the lock and the mode, so passing the same chunk twice throws whatever the
    // mode is.
    if (this == &other)
        throw OpNotSupportedExceptionT(kOperandsMustDiffer);
    // Held until return, as matching reads both chunks and may store a new quadtree in the other
    // one.
    TopoChunkPairLockT lock(*this, other);
    switch (mode)
    {
    case 1: // VERTEX_POSITION
        return m_Data.matchByPosition(other.m_Data, pairs, cancel, threshold);
    case 2: // TOPOLOGY
        return m_Data.matchByTopology(other.m_Data, pairs, cancel, threshold);
    // An unknown mode counts as no match and leaves pairs untouched.
    default:
        return false;
    }
}

} // namespace tgrx_core
