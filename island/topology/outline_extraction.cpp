#include "island/topology/outline_extraction.hpp"

#include "island/topology/outline_repair.hpp"
#include "foundation/aabb_tree.hpp"
#include "foundation/errors.hpp"
#include "foundation/polygon_ops.hpp"

#include <boost/numeric/conversion/converter_policies.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

namespace tgrx_core
{

namespace
{

AabbTreeBoxT faceTreeBox(TopoFaceEntryT const& face)
{
    return {face.m_MinU, face.m_MinV, face.m_MaxU, face.m_MaxV};
}

// Moves the node of face id from one map to another; false when from has no
// such face. An id already present in `to` is not inserted twice.
bool moveFace(TopoFaceMapT& from, std::int32_t id, TopoFaceMapT& to)
{
    auto node = from.extract(id);
    if (node.empty())
        return false;
    to.insert(std::move(node));
    return true;
}

void moveAllFaces(TopoFaceMapT& from, TopoFaceMapT& to)
{
    while (!from.empty())
        to.insert(from.extract(from.begin()));
}

// Both boxes as min/max per axis. The current outer ring is replaced when its
// box lies within the new ring's box (Boost.Geometry's box-in-box): it must
// have extent in both axes, so a degenerate box is never replaced.
bool boxWithin(BoxT const& inner, BoxT const& outer)
{
    return outer.m_Min.m_X <= inner.m_Min.m_X && inner.m_Max.m_X <= outer.m_Max.m_X &&
           inner.m_Min.m_X < inner.m_Max.m_X && outer.m_Min.m_Y <= inner.m_Min.m_Y &&
           inner.m_Max.m_Y <= outer.m_Max.m_Y && inner.m_Min.m_Y < inner.m_Max.m_Y;
}

// Faces between two asks of the cancel while the face map is made.
constexpr std::size_t kFaceMapCancelStride = 4096;

// Growths of the robust union, in UV (2^-24 is one grid step), tried in
// order: far below any packing precision, and below the half width of the
// repair's thin rectangles.
constexpr std::array<double, 5> kRobustUnionGrowths = {0.0, 0x1p-22, 0x1p-20, 0x1p-18, 0x1p-16};

// Unites the simplified outline polygons and makes sure packing gets a valid
// region: Boost.Geometry's union can come out invalid (self-intersections,
// a disconnected interior) or fail on nearly coincident edges, and
// simplifying an outer ring can make it cross a hole. Where the result is not
// valid, the union is taken again on Clipper's integer grid, and grown by a
// fraction of a micro-unit where Boost.Geometry still finds touching points.
// In fuzzing no input needed more than the third growth.
void uniteOutline(PolygonArrayT& outline, TopoParserHelperT const& helper)
{
    std::vector<PolygonT> pieces;
    {
        auto const raw = outline.polygons();
        // One polygon without holes is valid as it is: extraction and repair
        // give valid rings and simplification keeps a ring only when valid.
        if (raw.size() == 1 && raw->front().m_Inners.empty())
            return;
        pieces = raw.get();
    }
    std::vector<PolygonT> united = pieces;
    bool valid = false;
    try
    {
        mergeAll(united);
        valid = isValidMultiPolygon(united);
    }
    catch (std::bad_alloc const&)
    {
        throw; // no fault of the polygons
    }
    catch (std::exception const&)
    {
        // "unionPolygons failed", or the overlay gave up: the fallback decides.
    }
    // Each try grows the robust union a little more, which undoes the
    // touching points Boost.Geometry refuses.
    for (std::size_t attempt = 0; !valid && attempt < kRobustUnionGrowths.size(); ++attempt)
    {
        throwIfOutlineCancelled(&helper);
        try
        {
            united = unionPolygonsRobust(pieces, kRobustUnionGrowths[attempt], helper.m_pCancelled);
        }
        catch (InputErrorT const&)
        {
            throwInvalidIslandsError(); // too far out for Clipper's integers
        }
        valid = !united.empty() && isValidMultiPolygon(united);
    }
    if (!valid)
        throwInvalidIslandsError();
    outline.setUnitedPolygons(std::move(united));
}

} // namespace

void throwIfOutlineCancelled(TopoParserHelperT const* helper)
{
    if (helper && helper->m_pCancelled && (*helper->m_pCancelled)())
        throw OpCancelledExceptionT();
}

TopoFaceMapT makeFaceMap(TopoChunkDataT const& data, TopoParserHelperT const* helper)
{
    std::vector<UvCoordT> const noExtraPoints;
    TopoFacePredicatesT const predicates(data.m_Vertices, noExtraPoints);
    TopoFaceMapT faces;
    faces.reserve(data.m_Faces.size());
    std::size_t made = 0;
    for (auto const& [id, ring] : data.m_Faces)
    {
        if (++made % kFaceMapCancelStride == 0)
            throwIfOutlineCancelled(helper);
        faces.emplace(id, predicates.faceEntry(ring));
    }
    return faces;
}

namespace
{

TopoParserHelperT* checkedHelper(TopoParserHelperT* helper)
{
    if (!helper)
        throw std::invalid_argument("Outline extraction: no parser helper given");
    return helper;
}

} // namespace

TopoOutlineExtractorT::TopoOutlineExtractorT(TopoFaceMapT& faces, TopoChunkDataT& data, TopoParserHelperT* helper,
                                             TopoEdgeTestT edgeTest)
    : m_Faces(faces), m_Data(data), m_pHelper(checkedHelper(helper)), m_Predicates(data.m_Vertices, m_ExtraPoints),
      m_EdgeTest(edgeTest)
{
    m_EdgeMap = data.edgeMap(helper->m_pCancelled);
    if (m_EdgeTest == TopoEdgeTestT::BOUNDARY_SHORTCUT ||
        (m_EdgeTest == TopoEdgeTestT::BY_SIZE && data.m_Faces.size() >= kGrowthIndexMinFaces))
        m_Growth.emplace(data, m_Predicates, &helper->m_BoundaryTreeStorage);
}

PolygonArrayT TopoOutlineExtractorT::extractAll()
{
    std::vector<PolygonT> polygons;
    while (!m_Faces.empty())
    {
        try
        {
            polygons.push_back(extractPolygon());
        }
        catch (InvalidIslandsErrorT const&)
        {
            // The island's faces go to the repair.
            while (!m_Island.empty())
            {
                auto node = m_Island.extract(m_Island.begin());
                m_Invalid.insert(std::move(node));
            }
        }
        moveAllFaces(m_Deferred, m_Faces);
        m_Island.clear();
    }
    PolygonArrayT result;
    result.setPolygons(std::move(polygons));
    moveAllFaces(m_Invalid, m_Faces);
    return result;
}

PolygonT TopoOutlineExtractorT::extractPolygon()
{
    DynamicAabbTreeT tree(&m_pHelper->m_TreeStorage);
    TopoIslandEdgeSetT edges;
    if (m_Growth)
        m_Growth->startPolygon();

    // Seed: the first face that may start a polygon.
    while (!m_Faces.empty())
    {
        throwIfOutlineCancelled(m_pHelper);
        auto node = m_Faces.extract(m_Faces.begin());
        if (isInvalidSeed(node.mapped()))
        {
            m_Invalid.insert(std::move(node));
            continue;
        }
        addFace(std::move(node), tree, edges, true);
        break;
    }

    // Grow over shared edges; a face that would fold over the island waits
    // for a later polygon.
    while (!m_Frontier.empty())
    {
        throwIfOutlineCancelled(m_pHelper);
        auto node = m_Frontier.extract(m_Frontier.begin());
        TopoFaceEntryT const& face = node.mapped();
        m_EdgeFlags.assign(face.m_pRing->size() - 1, 0);
        if (crossesIsland(face, tree, edges))
            m_Deferred.insert(std::move(node));
        else if (isInvalidCandidate(face))
            m_Invalid.insert(std::move(node));
        else
            addFace(std::move(node), tree, edges, m_PassedChecks);
    }

    BoundaryLinksT links = boundaryLinks();
    if (links.empty())
        throwInvalidIslandsError();

    // Walk the boundary chains into closed rings.
    std::vector<RingT> rings;
    std::vector<BoxT> boxes;
    while (!links.empty())
    {
        auto link = links.begin();
        std::int32_t const start = link->first;
        RingT ring;
        BoxT box{{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()},
                 {-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}};
        while (true)
        {
            step();
            PointT const point = indexPoint(link->first);
            ring.push_back(point);
            box.m_Min.m_X = std::min(box.m_Min.m_X, point.m_X);
            box.m_Min.m_Y = std::min(box.m_Min.m_Y, point.m_Y);
            box.m_Max.m_X = std::max(box.m_Max.m_X, point.m_X);
            box.m_Max.m_Y = std::max(box.m_Max.m_Y, point.m_Y);
            std::int32_t const to = link->second;
            links.erase(link);
            if (to == start)
                break;
            link = links.find(to);
            if (link == links.end())
                throwInvalidIslandsError();
        }
        ring.push_back(ring.front());
        rings.push_back(std::move(ring));
        boxes.push_back(box);
    }

    // The outer ring is the one whose box holds the others'.
    std::size_t outer = 0;
    for (std::size_t i = 1; i < rings.size(); ++i)
        if (boxWithin(boxes[outer], boxes[i]))
            outer = i;
    PolygonT polygon;
    polygon.m_Outer = std::move(rings[outer]);
    for (std::size_t i = 0; i < rings.size(); ++i)
        if (i != outer)
            polygon.m_Inners.push_back(std::move(rings[i]));

    if (!validOnceOriented(polygon, m_pHelper->m_pCancelled))
        throwInvalidIslandsError();
    return polygon;
}

void TopoOutlineExtractorT::step()
{
    if (++m_StepsSinceAsked < kOutlineCancelStride)
        return;
    m_StepsSinceAsked = 0;
    throwIfOutlineCancelled(m_pHelper);
}

void TopoOutlineExtractorT::addFace(TopoFaceMapT::node_type face, DynamicAabbTreeT& tree, TopoIslandEdgeSetT& edges,
                                    bool passedChecks)
{
    ArrayT<int> const& ring = *face.mapped().m_pRing;
    if (m_Growth)
        m_Growth->addFace(ring, passedChecks);
    m_Island.insert(std::move(face));
    for (std::size_t k = 0; k + 1 < ring.size(); ++k)
    {
        step();
        TopoEdgeIdT const edge{ring[k], ring[k + 1]};
        if (edges.count(TopoEdgeIdT{edge.m_To, edge.m_From}))
            continue; // shared with a face already placed
        auto const [element, inserted] = edges.insert(edge);
        if (!inserted)
            continue; // already has its leaf
        UvCoordT const a = indexUv(edge.m_From);
        UvCoordT const b = indexUv(edge.m_To);
        AabbTreeBoxT const box{std::min(a.m_U, b.m_U), std::min(a.m_V, b.m_V), std::max(a.m_U, b.m_U),
                               std::max(a.m_V, b.m_V)};
        tree.createProxy(box, const_cast<TopoEdgeIdT*>(&*element));
    }
    queueNeighbours(ring);
}

void TopoOutlineExtractorT::queueNeighbours(ArrayT<int> const& ring)
{
    for (std::size_t k = 0; k + 1 < ring.size(); ++k)
    {
        step();
        // Only faces running along the edge the other way are neighbours; a
        // face with the same directed edge is flipped against this one.
        auto const found = m_EdgeMap->find(TopoEdgeIdT{ring[k + 1], ring[k]});
        if (found == m_EdgeMap->end())
            continue;
        TopoEdgeT const& corners = found->second;
        for (TopoEdgeCornerT const& corner : corners)
        {
            if (corners.size() > 1 && m_Island.count(corner.m_FaceId))
                break;
            if (m_Frontier.count(corner.m_FaceId))
                continue;
            moveFace(m_Faces, corner.m_FaceId, m_Frontier);
        }
    }
}

TopoOutlineExtractorT::EdgeRelationT TopoOutlineExtractorT::edgeRelation(std::int32_t p, std::int32_t q,
                                                                         TopoEdgeIdT const& edge) const
{
    if (p == edge.m_To && q == edge.m_From)
        return EdgeRelationT::SHARED; // no crossing with this edge
    if (p == edge.m_From && q == edge.m_To)
        return EdgeRelationT::CROSSING; // the same directed edge: the face lies on the island's side
    bool const pShared = p == edge.m_From || p == edge.m_To;
    bool const qShared = q == edge.m_From || q == edge.m_To;
    if (pShared != qShared)
    {
        // One common vertex: a crossing when both edges leave it in the
        // same direction.
        std::int32_t const shared = pShared ? p : q;
        std::int32_t const candidateEnd = pShared ? q : p;
        std::int32_t const islandEnd = shared == edge.m_From ? edge.m_To : edge.m_From;
        return isSpike(candidateEnd, shared, islandEnd) ? EdgeRelationT::CROSSING : EdgeRelationT::APART;
    }
    return TopoFacePredicatesT::segmentsMeet(indexPoint(p), indexPoint(q), indexPoint(edge.m_From),
                                             indexPoint(edge.m_To))
               ? EdgeRelationT::CROSSING
               : EdgeRelationT::APART;
}

bool TopoOutlineExtractorT::crossesIslandEdge(TopoFaceEntryT const& face, TopoEdgeIdT const& edge)
{
    ArrayT<int> const& ring = *face.m_pRing;
    for (std::size_t j = 0; j + 1 < ring.size(); ++j)
    {
        switch (edgeRelation(ring[j], ring[j + 1], edge))
        {
        case EdgeRelationT::SHARED:
            m_EdgeFlags[j] = 1;
            return false;
        case EdgeRelationT::CROSSING:
            return true;
        case EdgeRelationT::APART:
            break;
        }
    }
    return false;
}

bool TopoOutlineExtractorT::crossesIsland(TopoFaceEntryT const& face, DynamicAabbTreeT const& tree,
                                          TopoIslandEdgeSetT const& edges)
{
    ArrayT<int> const& ring = *face.m_pRing;
    std::size_t const n = ring.size() - 1;
    AabbTreeBoxT const faceBox = faceTreeBox(face);
    m_PassedChecks = m_Growth && m_Growth->passesChecks(face, faceBox);
    if (n <= kRingPairsTestedDirectly)
    {
        if (m_PassedChecks)
        {
            // No inner edge relates to it: the boundary edges the full test
            // would meet decide.
            for (TopoEdgeIdT const& edge : m_Growth->boundaryHits())
            {
                ++m_EdgesExamined;
                if (crossesIslandEdge(face, edge))
                    return true;
            }
            return false;
        }
        bool crossing = false;
        tree.query(faceBox,
                   [&](std::int32_t proxyId)
                   {
                       ++m_EdgesExamined;
                       auto const* edge = static_cast<TopoEdgeIdT const*>(tree.userData(proxyId));
                       crossing = crossesIslandEdge(face, *edge);
                       return !crossing;
                   });
        return crossing;
    }

    // A face with many corners spans many island edges: each of its edges
    // meets only the island edges near it. crossesIslandEdge tests an island
    // edge against the face's edges in ring order up to the first edge that
    // runs opposite to it (which it flags): the same pairs are tested here,
    // found edge by edge.
    m_RingEdges.clear();
    m_RingEdges.reserve(n);
    for (std::size_t j = 0; j < n; ++j)
        m_RingEdges.push_back({ring[j], ring[j + 1], static_cast<std::uint32_t>(j)});
    std::sort(m_RingEdges.begin(), m_RingEdges.end());
    // The first position of the directed edge in the ring, or n.
    auto firstPosition = [this, n](std::int32_t from, std::int32_t to) -> std::size_t
    {
        auto const found = std::lower_bound(m_RingEdges.begin(), m_RingEdges.end(), RingEdgeT{from, to, 0});
        if (found == m_RingEdges.end() || found->m_From != from || found->m_To != to)
            return n;
        return found->m_Position;
    };
    for (std::size_t j = 0; j < n; ++j)
        if (edges.count(TopoEdgeIdT{ring[j + 1], ring[j]}) && firstPosition(ring[j], ring[j + 1]) == j)
            m_EdgeFlags[j] = 1;

    for (std::size_t j = 0; j < n; ++j)
    {
        UvCoordT const a = indexUv(ring[j]);
        UvCoordT const b = indexUv(ring[j + 1]);
        AabbTreeBoxT const box{std::min(a.m_U, b.m_U), std::min(a.m_V, b.m_V), std::max(a.m_U, b.m_U),
                               std::max(a.m_V, b.m_V)};
        bool crossing = false;
        tree.query(box,
                   [&](std::int32_t proxyId)
                   {
                       ++m_EdgesExamined;
                       auto const& edge = *static_cast<TopoEdgeIdT const*>(tree.userData(proxyId));
                       if (j >= firstPosition(edge.m_To, edge.m_From))
                           return true; // at or after the edge that runs opposite to it
                       crossing = edgeRelation(ring[j], ring[j + 1], edge) == EdgeRelationT::CROSSING;
                       return !crossing;
                   });
        if (crossing)
            return true;
    }
    return false;
}

TopoOutlineExtractorT::BoundaryLinksT TopoOutlineExtractorT::boundaryLinks()
{
    while (true)
    {
        BoundaryLinksT links;
        if (m_Island.empty())
            return links;

        // Directed edge -> boundary mark. An edge seen twice in one direction,
        // or seen in both directions, is inner.
        std::unordered_map<TopoEdgeIdT, bool, HasherT<TopoEdgeIdT>, EqualToT<TopoEdgeIdT>> marks;
        for (auto const& [id, face] : m_Island)
        {
            ArrayT<int> const& ring = *face.m_pRing;
            for (std::size_t k = 0; k + 1 < ring.size(); ++k)
            {
                step();
                TopoEdgeIdT const edge{ring[k], ring[k + 1]};
                auto const [mark, first] = marks.try_emplace(edge, true);
                if (!first)
                    mark->second = false;
                auto const opposite = marks.find(TopoEdgeIdT{edge.m_To, edge.m_From});
                if (opposite != marks.end())
                {
                    opposite->second = false;
                    mark->second = false;
                }
            }
        }

        std::vector<std::int32_t> pinches;
        for (auto const& [edge, boundary] : marks)
        {
            step();
            if (!boundary)
                continue;
            if (!links.emplace(edge.m_From, edge.m_To).second)
                pinches.push_back(edge.m_From);
        }
        if (pinches.empty())
            return links;

        // A vertex with two boundary links out pinches the boundary: its
        // island faces go to the repair, and the boundary is taken again.
        for (std::int32_t const vertex : pinches)
            for (std::int32_t const faceId : m_Data.m_Vertices[static_cast<std::size_t>(vertex)].m_Faces)
                moveFace(m_Island, faceId, m_Invalid);
    }
}

namespace
{

// How far from the UV origin, in its own sizes, an island is moved to its
// own frame before its outline is made.
constexpr double kOwnFrameDistance = 1024.0;

// The move that brings the island's UVs to its own frame (its lowest u and v
// to 0), or nothing. The polygon operations work on grids scaled to the
// coordinates' magnitude: an island far from the origin (0.08 across at
// 1e5) spans a few hundred cells of such a grid, and its faces, already on a
// float grid of 1/128 there, fold into slivers whose union loses most of the
// island's area, where the very same faces at the origin unite whole. Only a
// move that is exact for every corner is made (the corners lie within the
// island's size of the lowest, at a magnitude 1024 times that), so the
// outline is the same polygons, moved back in double precision.
std::optional<PointT> ownFrameShift(TopoChunkDataT const& data)
{
    if (data.m_Vertices.empty())
        return std::nullopt;
    // The bounds in floats, not the cached uvBox(): its record of derived
    // values would then stay with every island after its edge map goes.
    float minU = INFINITY, minV = INFINITY, maxU = -INFINITY, maxV = -INFINITY;
    for (TopoVertT const& vertex : data.m_Vertices)
    {
        minU = std::min(minU, vertex.m_Uv.m_U);
        minV = std::min(minV, vertex.m_Uv.m_V);
        maxU = std::max(maxU, vertex.m_Uv.m_U);
        maxV = std::max(maxV, vertex.m_Uv.m_V);
    }
    double const size = std::max(static_cast<double>(maxU) - minU, static_cast<double>(maxV) - minV);
    double const distance = std::max({std::fabs(minU), std::fabs(minV), std::fabs(maxU), std::fabs(maxV)});
    if (!(distance > kOwnFrameDistance * size))
        return std::nullopt;
    auto const exact = [](float value, float origin)
    {
        double const moved = static_cast<double>(value) - origin;
        return static_cast<double>(static_cast<float>(moved)) == moved;
    };
    for (TopoVertT const& vertex : data.m_Vertices)
        if (!exact(vertex.m_Uv.m_U, minU) || !exact(vertex.m_Uv.m_V, minV))
            return std::nullopt;
    return PointT(minU, minV);
}

PolygonArrayT computeOutlineInPlace(TopoChunkDataT& data, TopoParserHelperT* helper);

} // namespace

PolygonArrayT computeOutline(TopoChunkDataT& data, TopoParserHelperT* helper)
{
    // A corner without a finite UV bounds nothing: no outline is made of it.
    for (TopoVertT const& vertex : data.m_Vertices)
        if (!std::isfinite(vertex.m_Uv.m_U) || !std::isfinite(vertex.m_Uv.m_V))
            throwInvalidIslandsError();
    std::optional<PointT> const shift = ownFrameShift(data);
    if (!shift)
        return computeOutlineInPlace(data, helper);
    // A copy in its own frame: others may read this chunk's UVs meanwhile.
    TopoChunkDataT local(data);
    for (TopoVertT& vertex : local.m_Vertices)
    {
        vertex.m_Uv.m_U = static_cast<float>(static_cast<double>(vertex.m_Uv.m_U) - shift->m_X);
        vertex.m_Uv.m_V = static_cast<float>(static_cast<double>(vertex.m_Uv.m_V) - shift->m_Y);
    }
    PolygonArrayT result = computeOutlineInPlace(local, helper);
    Matrix3x3T back;
    back(0, 2) = shift->m_X;
    back(1, 2) = shift->m_Y;
    result.transform(back);
    return result;
}

namespace
{

PolygonArrayT computeOutlineInPlace(TopoChunkDataT& data, TopoParserHelperT* helper)
{
    TopoParserHelperT localHelper;
    if (!helper)
        helper = &localHelper;
    // The edge map serves the extraction; kept, it would stay with every
    // island of an input long after its outline was made (a map node per
    // directed edge), so it goes unless it was there before.
    struct EdgeMapReleaseT
    {
        TopoChunkDataT& m_Data;
        bool const m_Keep = m_Data.hasEdgeMap();
        ~EdgeMapReleaseT()
        {
            if (!m_Keep)
                m_Data.dropEdgeMap();
        }
    } const edgeMapRelease{data};
    try
    {
        TopoFaceMapT faces = makeFaceMap(data, helper);
        TopoOutlineExtractorT extractor(faces, data, helper);
        PolygonArrayT result = extractor.extractAll();
        if (!faces.empty())
            result.append(buildFallbackOutline(faces, data, helper));
        if (result.isEmpty())
            throwInvalidIslandsError();
        result.simplify(helper->m_pCancelled);
        uniteOutline(result, *helper);
        return result;
    }
    // UVs too far apart for the integer grids the polygon operations work
    // on (a corner at 1e38): Clipper's range, or Boost.Geometry's robust
    // rescaling. No outline is made of them either.
    catch (InputErrorT const&)
    {
        throwInvalidIslandsError();
    }
    catch (boost::numeric::bad_numeric_cast const&)
    {
        throwInvalidIslandsError();
    }
}

} // namespace

PolygonArrayT TopoIslandChunkT::computePolygons(TopoParserHelperT* helper)
{
    return computeOutline(m_Data, helper);
}

PolygonArrayT const& TopoIslandChunkT::polygons(TopoParserHelperT* helper)
{
    return *sharePolygons(helper);
}

std::shared_ptr<PolygonArrayT const> TopoIslandChunkT::sharePolygons(TopoParserHelperT* helper)
{
    std::lock_guard<std::mutex> const lock(m_Mutex);
    if (!m_Outline)
        m_Outline = std::make_shared<PolygonArrayT>(computePolygons(helper));
    return m_Outline;
}

} // namespace tgrx_core
