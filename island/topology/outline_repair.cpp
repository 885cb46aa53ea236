#include "island/topology/outline_repair.hpp"

#include "island/topology/outline_extraction.hpp"
#include "island/topology/topo_loop_polygons.hpp"
#include "island/topology/topo_loop_predicates.hpp"
#include "foundation/aabb_tree.hpp"
#include "foundation/errors.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

namespace tgrx_core
{

namespace
{

using NodeIterT = TopoLoopT::NodeIterT;

AabbTreeBoxT faceTreeBox(TopoFaceEntryT const& face)
{
    return {face.m_MinU, face.m_MinV, face.m_MaxU, face.m_MaxV};
}

std::int32_t edgeCount(ArrayT<int> const& ring)
{
    return ring.size() < 2 ? 0 : static_cast<std::int32_t>(ring.size() - 1);
}

// Node that starts the loop edge after the one at node: the closing node
// starts no edge, so the walk goes on at the first node.
NodeIterT nextEdgeNode(TopoLoopT& loop, NodeIterT node)
{
    ++node;
    return std::next(node) == loop.end() ? loop.begin() : node;
}

NodeIterT previousEdgeNode(TopoLoopT& loop, NodeIterT node)
{
    return node == loop.begin() ? std::prev(loop.end(), 2) : std::prev(node);
}

// Ring corner k taken cyclically over the ring's n distinct corners.
std::size_t cyclic(std::int64_t k, std::int32_t n)
{
    std::int64_t const m = n;
    return static_cast<std::size_t>(((k % m) + m) % m);
}

} // namespace

TopoLoopBuilderT::TopoLoopBuilderT(TopoFaceMapT& faces, TopoChunkDataT& data, TopoParserHelperT* helper)
    : m_Context(data, helper ? &helper->m_TreeStorage : nullptr, helper)
{
    TopoRepairContextT& context = m_Context;
    context.m_FaceMap = std::move(faces);
    faces.clear();
    context.m_EdgeMap = data.edgeMap(helper ? helper->m_pCancelled : nullptr);

    for (auto face = context.m_FaceMap.begin(); face != context.m_FaceMap.end();)
    {
        TopoFaceEntryT const& entry = face->second;
        for (int const vertex : *entry.m_pRing)
        {
            UvCoordT const uv = context.vertexPos(vertex);
            if (!std::isfinite(uv.m_U) || !std::isfinite(uv.m_V))
                throwInvalidIslandsError(); // no outline can be made of such a face
        }
        if (!TopoFacePredicatesT::isTinyBox(entry))
        {
            ++face;
            continue;
        }
        // Too small for any loop: a small square stands for it later.
        float const u = (entry.m_MinU + entry.m_MaxU) * 0.5f;
        float const v = (entry.m_MinV + entry.m_MaxV) * 0.5f;
        context.m_TinyCentres.insert(PointT{static_cast<double>(u), static_cast<double>(v)});
        face = context.m_FaceMap.erase(face);
    }
}

PolygonArrayT TopoLoopBuilderT::buildPolygons()
{
    TopoRepairContextT& context = m_Context;
    std::vector<TopoLoopT> loops;
    while (!context.m_FaceMap.empty())
    {
        TopoLoopT loop = extractLoop();
        if (loop.empty())
            break;
        loops.push_back(std::move(loop));
        while (!context.m_DeferredFaces.empty())
            context.m_FaceMap.insert(context.m_DeferredFaces.extract(context.m_DeferredFaces.begin()));
        context.m_LoopFaces.clear();
    }
    for (TopoLoopT& loop : context.m_StandaloneLoops)
        loops.push_back(std::move(loop));
    context.m_StandaloneLoops.clear();

    PolygonArrayT output;
    std::vector<TopoLoopT> degenerate;
    ::tgrx_core::buildPolygons(context, loops, output, degenerate);
    addDegenerateLoops(context, output, degenerate);
    addTinySquares(context, output);
    if (output.isEmpty())
        throwInvalidIslandsError();
    return output;
}

TopoLoopT TopoLoopBuilderT::extractLoop()
{
    TopoRepairContextT& context = m_Context;
    DynamicAabbTreeT tree(&context.treeStorage());
    TopoLoopT loop(context);

    // Seed: the first face that may start a loop; the others before it
    // become loops of their own.
    while (!context.m_FaceMap.empty())
    {
        throwIfOutlineCancelled(context.m_pParserHelper);
        auto face = context.m_FaceMap.extract(context.m_FaceMap.begin());
        ArrayT<int> const& ring = *face.mapped().m_pRing;
        if (faceIsInvalid(context, ring))
        {
            context.m_StandaloneLoops.emplace_back(context, ring);
            continue;
        }
        loop = TopoLoopT(context, ring);
        tree.createProxy(faceTreeBox(face.mapped()), const_cast<ArrayT<int>*>(&ring));
        context.m_LoopFaces.insert(std::move(face));
        queueCandidates(loop, loop.begin(), edgeCount(ring));
        break;
    }
    if (loop.empty())
        return loop;

    // Grow: the face with the most contact first.
    auto& byCount = context.m_Candidates.get<TopoCandidateByCountT>();
    while (!byCount.empty())
    {
        throwIfOutlineCancelled(context.m_pParserHelper);
        auto const top = byCount.begin();
        std::int32_t const corner = top->m_Corner;
        std::optional<NodeIterT> const position = top->m_LoopPosition;
        TopoFaceMapT::node_type face = std::move(top->m_Face);
        byCount.erase(top);

        TopoFaceEntryT const& entry = face.mapped();
        ArrayT<int> const& ring = *entry.m_pRing;
        std::int32_t const edges = edgeCount(ring);
        context.m_EdgeShared.assign(static_cast<std::size_t>(edges), 0);
        TopoSharedRunT const run = sharedRun(loop, ring, position, corner);

        if (candidateFaceIsInvalid(context, ring))
        {
            context.m_StandaloneLoops.emplace_back(context, ring);
            continue;
        }
        if (run.m_Length == 0)
        {
            context.m_DeferredFaces.insert(std::move(face));
            continue;
        }
        bool crossing = false;
        tree.query(faceTreeBox(entry),
                   [&](std::int32_t proxyId)
                   {
                       auto const* loopFace = static_cast<ArrayT<int> const*>(tree.userData(proxyId));
                       crossing = crossesLoopFace(ring, run, *loopFace);
                       return !crossing;
                   });
        if (crossing)
        {
            context.m_DeferredFaces.insert(std::move(face));
            continue;
        }

        loop.mergeFace(ring, run.m_LoopNode, run.m_RingCorner, run.m_Length);
        tree.createProxy(faceTreeBox(entry), const_cast<ArrayT<int>*>(&ring));
        context.m_LoopFaces.insert(std::move(face));
        queueCandidates(loop, run.m_LoopNode, edges - run.m_Length);
    }
    return loop;
}

void TopoLoopBuilderT::queueCandidates(TopoLoopT& loop, NodeIterT first, std::int32_t edgeCount)
{
    TopoRepairContextT& context = m_Context;
    auto& byId = context.m_Candidates.get<TopoCandidateByFaceIdT>();
    NodeIterT const closing = std::prev(loop.end());
    NodeIterT node = first;
    for (std::int32_t i = 0; i < edgeCount; ++i)
    {
        if (node == closing)
            node = loop.begin();
        NodeIterT const next = std::next(node);
        auto const found = context.m_EdgeMap->find(TopoEdgeIdT{next->m_VertexId, node->m_VertexId});
        if (found != context.m_EdgeMap->end())
        {
            TopoEdgeT const& corners = found->second;
            for (TopoEdgeCornerT const& corner : corners)
            {
                if (context.m_LoopFaces.count(corner.m_FaceId))
                    break;
                auto const known = byId.find(corner.m_FaceId);
                if (known != byId.end())
                {
                    // Re-inserted rather than modified, so that it goes after
                    // the records that already have the new count.
                    TopoCandidateT again;
                    again.m_FaceId = known->m_FaceId;
                    again.m_Corner = known->m_Corner;
                    again.m_LoopPosition = known->m_LoopPosition;
                    again.m_Face = std::move(known->m_Face);
                    again.m_Count = known->m_Count + 1;
                    byId.erase(known);
                    context.m_Candidates.insert(std::move(again));
                    continue;
                }
                auto face = context.m_FaceMap.extract(corner.m_FaceId);
                if (face.empty())
                    continue; // deferred, merged or standalone already
                TopoCandidateT candidate;
                candidate.m_FaceId = corner.m_FaceId;
                candidate.m_Corner = corner.m_Corner;
                if (corners.size() == 1)
                    candidate.m_LoopPosition = node;
                candidate.m_Face = std::move(face);
                candidate.m_Count = 1;
                context.m_Candidates.insert(std::move(candidate));
            }
        }
        node = next;
    }
}

TopoSharedRunT TopoLoopBuilderT::sharedRun(TopoLoopT& loop, ArrayT<int> const& ring,
                                           std::optional<NodeIterT> const& position, std::int32_t corner)
{
    TopoSharedRunT run;
    std::int32_t const n = edgeCount(ring);
    if (loop.size() < 2 || n < 1 || corner < 0 || corner >= n)
        return run;
    auto const loopEdges = static_cast<std::int32_t>(loop.size() - 1);
    std::int32_t const x = ring[static_cast<std::size_t>(corner) + 1];
    std::int32_t const y = ring[static_cast<std::size_t>(corner)];
    NodeIterT const closing = std::prev(loop.end());

    // The contact: loop edge (x, y) against face edge (y, x). A position is
    // kept only for a loop edge with this face alone across it; only this
    // face could consume that edge, so the node is still in the loop (its
    // successor may have changed, which the check finds).
    NodeIterT contact = closing;
    if (position)
    {
        NodeIterT const node = *position;
        if (node != closing && node->m_VertexId == x && std::next(node)->m_VertexId == y)
            contact = node;
    }
    else
    {
        for (NodeIterT node = loop.begin(); node != closing; ++node)
            if (node->m_VertexId == x && std::next(node)->m_VertexId == y)
            {
                contact = node;
                break;
            }
    }
    if (contact == closing)
        return run;
    std::vector<std::uint8_t>& shared = m_Context.m_EdgeShared;
    shared[static_cast<std::size_t>(corner)] = 1;

    // Extend forward along the face while backward along the loop, then the
    // other way; the run must leave free edges in both.
    std::int32_t const limit = std::min(loopEdges, n);
    std::int32_t length = 1;
    NodeIterT first = contact;
    std::int32_t firstCorner = corner;
    while (length < limit)
    {
        NodeIterT const before = previousEdgeNode(loop, first);
        auto const nextCorner = static_cast<std::int32_t>(cyclic(std::int64_t(firstCorner) + 1, n));
        if (ring[static_cast<std::size_t>(nextCorner) + 1] != before->m_VertexId)
            break;
        first = before;
        firstCorner = nextCorner;
        shared[static_cast<std::size_t>(firstCorner)] = 1;
        ++length;
    }
    NodeIterT last = contact;
    std::int32_t lastCorner = corner;
    while (length < limit)
    {
        NodeIterT const after = nextEdgeNode(loop, last);
        auto const previousCorner = static_cast<std::int32_t>(cyclic(std::int64_t(lastCorner) - 1, n));
        if (ring[static_cast<std::size_t>(previousCorner)] != std::next(after)->m_VertexId)
            break;
        last = after;
        lastCorner = previousCorner;
        shared[static_cast<std::size_t>(lastCorner)] = 1;
        ++length;
    }
    if (length >= limit)
        return run; // the face would close or swallow the loop
    run.m_Length = length;
    run.m_LoopNode = first;
    run.m_RingCorner = firstCorner;
    return run;
}

bool TopoLoopBuilderT::crossesLoopFace(ArrayT<int> const& ring, TopoSharedRunT const& run,
                                       ArrayT<int> const& loopFace) const
{
    TopoRepairContextT const& context = m_Context;
    std::int32_t const n = edgeCount(ring);
    std::int32_t const c = run.m_Length;
    std::int32_t const q = run.m_RingCorner;
    std::int32_t const freeEdges = n - c;
    // The free edges run from the run's last vertex ring[q + 1] back round
    // to its first vertex ring[q + 1 - c].
    std::size_t const afterRun = cyclic(std::int64_t(q) + 1, n);
    std::size_t const beforeRun = cyclic(std::int64_t(q) - c, n);

    // 1. The first free corner inside the loop face.
    if (freeEdges > 1 && ringContainsVertex(context, loopFace, ring, cyclic(std::int64_t(q) + 2, n)))
        return true;
    // 2. Free edges away from the run against every edge of the loop face.
    for (std::int32_t t = 1; t + 1 < freeEdges; ++t)
    {
        std::size_t const edge = cyclic(std::int64_t(q) + 1 + t, n);
        for (std::size_t s = 0; s + 1 < loopFace.size(); ++s)
            if (segmentsIntersect(context, ring, edge, loopFace, s))
                return true;
    }
    // 3. The free edges next to the run: a spike where they meet the loop
    // face at a run vertex, an intersection anywhere else.
    if (freeEdges == 1)
    {
        if (edgeConflictsWithRing(context, ring, afterRun, loopFace))
            return true;
    }
    else if (edgeConflictsAtFirst(context, ring, afterRun, loopFace) ||
             edgeConflictsAtSecond(context, ring, beforeRun, loopFace))
    {
        return true;
    }
    // 4. The loop face's first vertex off the run inside the candidate.
    auto onRun = [&](std::int32_t vertex)
    {
        for (std::int32_t k = 0; k <= c; ++k)
            if (ring[cyclic(std::int64_t(q) + 1 - k, n)] == vertex)
                return true;
        return false;
    };
    for (std::size_t j = 0; j + 1 < loopFace.size(); ++j)
        if (!onRun(loopFace[j]))
            return ringContainsVertex(context, ring, loopFace, j);
    return false;
}

PolygonArrayT buildFallbackOutline(TopoFaceMapT& faces, TopoChunkDataT& data, TopoParserHelperT* helper)
{
    TopoLoopBuilderT builder(faces, data, helper);
    return builder.buildPolygons();
}

} // namespace tgrx_core
