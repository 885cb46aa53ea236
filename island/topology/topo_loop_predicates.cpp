/*
 * Decides whether faces and edges are fit for building an outline loop, from vertex ids looked up
 * in the repair context. The public functions for edge conflicts and for face validity are thin
 * wrappers: each picks a mode or a set of shared-edge marks and hands it to one common routine.
 * The geometry of spikes, meeting segments and flat triangles is delegated; the crossing count is
 * done here. The loop tests at the end read float positions through the loop's own context
 * instead. Nothing here changes the context, a ring or a loop.
 */
#include "island/topology/topo_loop_predicates.hpp"

#include "island/topology/face_triangulation.hpp"
#include "island/topology/outline_extraction.hpp"
#include "island/topology/topo_repair_context.hpp"

#include <cmath>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace tgrx_core
{

namespace
{

// A closed ring's last entry only ends an edge: with four entries, positions 0 to 2 pass and 3
// throws.
void checkEdgePosition(ArrayT<int> const& ring, std::size_t position, char const* what)
{
    if (position + 1 >= ring.size())
        throw std::out_of_range(std::string(what) + ": the ring position starts no edge");
}

// Compares positions, not ids, so two edges with a common vertex always meet; callers that allow a
// shared vertex must sort that case out first.
bool edgesMeet(TopoRepairContextT const& context, int a0, int a1, int b0, int b1)
{
    return TopoFacePredicatesT::segmentsMeet(context.vertexPoint(a0), context.vertexPoint(a1),
                                             context.vertexPoint(b0), context.vertexPoint(b1));
}

// Which shared-vertex tests an edge conflict runs.
enum class SharedTestT
{
    BOTH,   // spike at a (and at b too when both lie on the ring edge), else at b
    FIRST,  // spike only at a
    SECOND, // spike only at b
};

// Tries the ring's edges in order and stops at the first conflict. Masking an end by mode does not
// skip the edge but sends it to the segment test. For a = 5, b = 7 and ring edge (7, 9), BOTH asks
// for a spike 9, 7, 5, while FIRST finds the two edges meeting at 7 and reports a conflict.
bool edgeConflicts(TopoRepairContextT const& context, ArrayT<int> const& edgeRing, std::size_t edgePosition,
                   ArrayT<int> const& ring, SharedTestT tests, char const* what)
{
    checkEdgePosition(edgeRing, edgePosition, what);
    int const a = edgeRing[edgePosition];
    int const b = edgeRing[edgePosition + 1];
    TopoFacePredicatesT const& predicates = context.predicates();
    for (std::size_t k = 0; k + 1 < ring.size(); ++k)
    {
        int const r0 = ring[k];
        int const r1 = ring[k + 1];
        bool const aOnS = (r0 == a || r1 == a) && tests != SharedTestT::SECOND;
        bool const bOnS = (r0 == b || r1 == b) && tests != SharedTestT::FIRST;
        bool conflict = false;
        if (aOnS)
        {
            conflict = predicates.isSpike(r0 == a ? r1 : r0, a, b);
            if (!conflict && bOnS)
                conflict = predicates.isSpike(r0 == b ? r1 : r0, b, a);
        }
        else if (bOnS)
        {
            conflict = predicates.isSpike(r0 == b ? r1 : r0, b, a);
        }
        else
        {
            conflict = edgesMeet(context, a, b, r0, r1);
        }
        if (conflict)
            return true;
    }
    return false;
}

// faceIsInvalid and candidateFaceIsInvalid; shared = null for a seed.
bool faceTest(TopoRepairContextT const& context, ArrayT<int> const& ring, std::vector<std::uint8_t> const* shared)
{
    if (ring.size() <= 1)
        return false;
    // A triangle has no two non-adjacent edges, so only its area matters. This return comes before
    // the marks are looked at, so a triangle needs none.
    if (ring.size() == 4)
        return context.predicates().isDegenerateTriangle(ring);
    // The subtraction cannot wrap, as rings of at most one entry have already returned.
    if (shared && shared->size() < ring.size() - 1)
        throw std::invalid_argument("candidateFaceIsInvalid: one shared-edge mark per edge of the face needed");
    TopoParserHelperT const* const helper = context.m_pParserHelper;
    return context.predicates().turnsBackOrMeetsItself(ring, shared, helper ? helper->m_pCancelled : nullptr);
}

} // namespace

bool segmentsIntersect(TopoRepairContextT const& context, ArrayT<int> const& ringA, std::size_t positionA,
                       ArrayT<int> const& ringB, std::size_t positionB)
{
    checkEdgePosition(ringA, positionA, "segmentsIntersect");
    checkEdgePosition(ringB, positionB, "segmentsIntersect");
    return edgesMeet(context, ringA[positionA], ringA[positionA + 1], ringB[positionB], ringB[positionB + 1]);
}

bool edgeConflictsWithRing(TopoRepairContextT const& context, ArrayT<int> const& edgeRing, std::size_t edgePosition,
                           ArrayT<int> const& ring)
{
    return edgeConflicts(context, edgeRing, edgePosition, ring, SharedTestT::BOTH, "edgeConflictsWithRing");
}

bool edgeConflictsAtFirst(TopoRepairContextT const& context, ArrayT<int> const& edgeRing, std::size_t edgePosition,
                          ArrayT<int> const& ring)
{
    return edgeConflicts(context, edgeRing, edgePosition, ring, SharedTestT::FIRST, "edgeConflictsAtFirst");
}

bool edgeConflictsAtSecond(TopoRepairContextT const& context, ArrayT<int> const& edgeRing, std::size_t edgePosition,
                           ArrayT<int> const& ring)
{
    return edgeConflicts(context, edgeRing, edgePosition, ring, SharedTestT::SECOND, "edgeConflictsAtSecond");
}

// Casts a ray from the point towards greater x and flips the answer at each edge it crosses.
bool ringContainsVertex(TopoRepairContextT const& context, ArrayT<int> const& ring, ArrayT<int> const& pointRing,
                        std::size_t position)
{
    if (position >= pointRing.size())
        throw std::out_of_range("ringContainsVertex: the position lies outside the ring");
    int const vertexId = pointRing[position];
    PointT const p = context.vertexPoint(vertexId);
    bool inside = false;
    for (std::size_t k = 0; k + 1 < ring.size(); ++k)
    {
        // Looking only at edge ends still covers every corner, because the closing entry repeats
        // the first. A match overrides the crossings counted so far.
        if (ring[k + 1] == vertexId)
            return true;
        PointT const prev = context.vertexPoint(ring[k]);
        PointT const cur = context.vertexPoint(ring[k + 1]);
        // A corner level with the point counts as below it, so a ray through a corner is not
        // counted twice, and a horizontal edge is skipped before the division by its height. For
        // prev (0, 0), cur (4, 4) and p (1, 2) the crossing is at x = 2, right of p, and flips the
        // answer.
        if ((cur.m_Y > p.m_Y) != (prev.m_Y > p.m_Y) &&
            (prev.m_X - cur.m_X) * (p.m_Y - cur.m_Y) / (prev.m_Y - cur.m_Y) + cur.m_X > p.m_X)
            inside = !inside;
    }
    return inside;
}

bool faceIsInvalid(TopoRepairContextT const& context, ArrayT<int> const& ring)
{
    return faceTest(context, ring, nullptr);
}

// The marks in the context must describe this very ring before the call, in its edge order; only
// their number is checked.
bool candidateFaceIsInvalid(TopoRepairContextT const& context, ArrayT<int> const& ring)
{
    return faceTest(context, ring, &context.m_EdgeShared);
}

// Looks at three nodes only, so it speaks for the whole loop just when that is a closed triangle
// of four nodes, as splitLoop ensures.
bool isDegenerateLoop(TopoLoopT const& loop)
{
    if (loop.size() < 3)
        return true;
    auto it = loop.begin();
    auto corner = [&loop](TopoLoopT::NodeConstIterT node)
    {
        UvCoordT const uv = loop.context().vertexPos(node->m_VertexId);
        return Float2T{uv.m_U, uv.m_V};
    };
    Float2T const a = corner(it);
    Float2T const b = corner(++it);
    Float2T const c = corner(++it);
    return isDegenerateTriangle(a, b, c);
}

// Takes the longest base from the first node, then tests every corner against it. For (0, 0), (1,
// 0), (3, 0), (2, 1) the base ends at (3, 0), and (2, 1) spans an area of 1.5 with it: false.
bool liesOnOneLine(TopoLoopT const& loop)
{
    // Also keeps std::prev below off an empty loop.
    if (loop.size() < 3)
        return true;
    auto corner = [&loop](TopoLoopT::NodeConstIterT node)
    {
        UvCoordT const uv = loop.context().vertexPos(node->m_VertexId);
        return Float2T{uv.m_U, uv.m_V};
    };
    // The line through the first node and the node farthest from it; the
    // closing node repeats the first.
    auto const last = std::prev(loop.end());
    Float2T const first = corner(loop.begin());
    Float2T far = first;
    double farthest = 0.0;
    for (auto it = std::next(loop.begin()); it != last; ++it)
    {
        Float2T const p = corner(it);
        double const d =
            std::hypot(static_cast<double>(p[0]) - first[0], static_cast<double>(p[1]) - first[1]);
        // If all nodes coincide, this never holds and far stays the first node, leaving triangles
        // without area.
        if (d > farthest)
        {
            farthest = d;
            far = p;
        }
    }
    for (auto it = std::next(loop.begin()); it != last; ++it)
    {
        if (!isDegenerateTriangle(first, far, corner(it)))
            return false;
    }
    return true;
}

} // namespace tgrx_core
