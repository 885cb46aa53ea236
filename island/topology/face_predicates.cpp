#include "island/topology/face_predicates.hpp"

#include "island/topology/face_triangulation.hpp"
#include "foundation/edge_pairs.hpp"
#include "foundation/geometry_bg.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <initializer_list>
#include <stdexcept>

namespace tgrx_core
{

UvCoordT TopoFacePredicatesT::indexUv(int k) const
{
    if (k >= 0)
    {
        auto const i = static_cast<std::size_t>(k);
        if (i < m_Vertices.size())
            return m_Vertices[i].m_Uv;
        if (i - m_Vertices.size() < m_ExtraPoints.size())
            return m_ExtraPoints[i - m_Vertices.size()];
    }
    throw std::out_of_range("Face predicates: vertex index names neither a vertex nor an extra point");
}

TopoFaceEntryT TopoFacePredicatesT::faceEntry(ArrayT<int> const& ring) const
{
    TopoFaceEntryT entry{&ring, FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX};
    for (std::size_t k = 0; k + 1 < ring.size(); ++k)
    {
        UvCoordT const uv = indexUv(ring[k]);
        entry.m_MinU = std::min(entry.m_MinU, uv.m_U);
        entry.m_MinV = std::min(entry.m_MinV, uv.m_V);
        entry.m_MaxU = std::max(entry.m_MaxU, uv.m_U);
        entry.m_MaxV = std::max(entry.m_MaxV, uv.m_V);
    }
    return entry;
}

bool TopoFacePredicatesT::isSpike(int a, int b, int c) const
{
    PointT const pa = indexPoint(a);
    PointT const pb = indexPoint(b);
    PointT const pc = indexPoint(c);
    PointT const d1 = pa - pb;
    PointT const d2 = pb - pc;
    double const l1 = std::sqrt(d1.m_X * d1.m_X + d1.m_Y * d1.m_Y);
    double const l2 = std::sqrt(d2.m_X * d2.m_X + d2.m_Y * d2.m_Y);
    if (l1 >= kSpikeMinEdgeLength && l2 >= kSpikeMinEdgeLength)
    {
        double const cross = (d1.m_Y / l1) * (d2.m_X / l2) - (d1.m_X / l1) * (d2.m_Y / l2);
        // Turned lines are collinear only up to the float rounding of their
        // corners: a spike at any angle, as when axis-aligned.
        if (std::fabs(cross) > kSpikeCollinearTolerance &&
            !isCollinearWithinRounding(detail::asFloat2(indexUv(a)), detail::asFloat2(indexUv(b)),
                                       detail::asFloat2(indexUv(c))))
            return false;
    }
    return (pb.m_X - pa.m_X) * (pc.m_X - pb.m_X) < 0.0 || (pc.m_Y - pb.m_Y) * (pb.m_Y - pa.m_Y) < 0.0;
}

namespace
{

// Segments that segmentsMeet joins come within kSegmentTouchRelativeGap of
// their largest coordinate, or within Boost.Geometry's epsilon (about 2^-52 of
// the coordinates, and 2^-52 near zero). A pair farther apart than this
// much of their largest coordinate (at least 1, see nearMargin) never meets;
// the double rounding of the tests that use it is far smaller.
constexpr double kNearRelativeMargin = 0x1p-36;

// kNearRelativeMargin of the points' largest coordinate, at least 1.
template <class PointsT> double nearMargin(PointsT const& points)
{
    double largest = 1.0;
    for (PointT const& p : points)
        largest = std::max({largest, std::fabs(p.m_X), std::fabs(p.m_Y)});
    return kNearRelativeMargin * largest;
}

// Whether b0 and b1 lie on one side of the line through a0 and a1, both
// farther from it than margin: then the segments are apart. The cheap test
// of segmentsMeet, which most pairs of a broad phase fail.
bool onOneSideOfLine(PointT const& a0, PointT const& a1, PointT const& b0, PointT const& b1, double margin)
{
    double const dx = a1.m_X - a0.m_X;
    double const dy = a1.m_Y - a0.m_Y;
    // Coordinates come from floats: the squares cannot overflow.
    double const length = std::sqrt(dx * dx + dy * dy);
    if (!(length > 0.0))
        return false;
    double const s0 = (dx * (b0.m_Y - a0.m_Y) - dy * (b0.m_X - a0.m_X)) / length;
    double const s1 = (dx * (b1.m_Y - a0.m_Y) - dy * (b1.m_X - a0.m_X)) / length;
    return (s0 > margin && s1 > margin) || (s0 < -margin && s1 < -margin);
}

} // namespace

bool TopoFacePredicatesT::segmentsMeet(PointT const& a0, PointT const& a1, PointT const& b0, PointT const& b1)
{
    double const apart = nearMargin(std::initializer_list<PointT>{a0, a1, b0, b1});
    if (onOneSideOfLine(a0, a1, b0, b1, apart) || onOneSideOfLine(b0, b1, a0, a1, apart))
        return false;

    using SegmentT = boost::geometry::model::segment<PointT>;
    SegmentT const a(a0, a1);
    SegmentT const b(b0, b1);
    if (boost::geometry::intersects(a, b))
        return true;
    // Boost.Geometry's side test has an absolute epsilon, so whether nearly
    // coincident segments touch depends on the coordinates' size (a gap of
    // 1e-16 of the size touches up to a size of about 1.5, not beyond),
    // while its validity check joins them at every size. So the gap is also
    // judged relative to the size.
    double scale = 0.0;
    for (PointT const& p : {a0, a1, b0, b1})
        scale = std::max({scale, std::fabs(p.m_X), std::fabs(p.m_Y)});
    double const tolerance = kSegmentTouchRelativeGap * scale;
    // Apart segments are closest at an end of one of them.
    return boost::geometry::distance(a0, b) <= tolerance || boost::geometry::distance(a1, b) <= tolerance ||
           boost::geometry::distance(b0, a) <= tolerance || boost::geometry::distance(b1, a) <= tolerance;
}

bool TopoFacePredicatesT::isTinyBox(TopoFaceEntryT const& face)
{
    float const width = face.m_MaxU - face.m_MinU;
    float const height = face.m_MaxV - face.m_MinV;
    return static_cast<double>(width) < kTinyFaceExtent && static_cast<double>(height) < kTinyFaceExtent;
}

bool TopoFacePredicatesT::isDegenerateTriangle(ArrayT<int> const& ring) const
{
    if (ring.size() < 3)
        throw std::invalid_argument("Face predicates: a triangle needs three corners");
    return ::tgrx_core::isDegenerateTriangle(*this, ring);
}

bool TopoFacePredicatesT::isInvalidSeed(TopoFaceEntryT const& face, std::function<bool()> const* cancelled) const
{
    return isInvalidFace(face, nullptr, cancelled);
}

bool TopoFacePredicatesT::isInvalidCandidate(TopoFaceEntryT const& face, std::vector<std::uint8_t> const& edgeFlags,
                                             std::function<bool()> const* cancelled) const
{
    return isInvalidFace(face, &edgeFlags, cancelled);
}

bool TopoFacePredicatesT::isInvalidFace(TopoFaceEntryT const& face, std::vector<std::uint8_t> const* edgeFlags,
                                        std::function<bool()> const* cancelled) const
{
    if (!face.m_pRing)
        throw std::invalid_argument("Face predicates: face entry without a ring");
    ArrayT<int> const& ring = *face.m_pRing;
    if (isTinyBox(face))
        return true;
    if (ring.size() < 2)
        return true; // no corner: nothing a polygon could be made of
    if (ring.size() == 4)
        return isDegenerateTriangle(ring);
    if (edgeFlags && edgeFlags->size() < ring.size() - 1)
        throw std::invalid_argument("Face predicates: one edge flag per edge of the face needed");
    return turnsBackOrMeetsItself(ring, edgeFlags, cancelled);
}

bool TopoFacePredicatesT::turnsBackOrMeetsItself(ArrayT<int> const& ring, std::vector<std::uint8_t> const* marks,
                                                 std::function<bool()> const* cancelled) const
{
    if (ring.size() < 2)
        throw std::invalid_argument("Face predicates: a ring needs a corner");
    std::size_t const n = ring.size() - 1;
    if (marks && marks->size() < n)
        throw std::invalid_argument("Face predicates: one mark per edge of the ring needed");
    auto marked = [marks](std::size_t edge) { return marks && (*marks)[edge] != 0; };

    for (std::size_t i = 0; i < n; ++i)
    {
        std::size_t const next = (i + 1) % n;
        // Corner i + 1 lies between edges i and i + 1.
        if (!(marked(i) && marked(next)) && isSpike(ring[i], ring[next], ring[(i + 2) % n]))
            return true;
    }

    if (n > kRingPairsTestedDirectly)
    {
        std::vector<PointT> points;
        points.reserve(ring.size());
        for (int const k : ring)
            points.push_back(indexPoint(k));
        // Boxes grown by the near margin overlap for every pair
        // segmentsMeet joins.
        std::size_t const ringEnd[] = {points.size()};
        return anyNearEdgePair({points, ringEnd}, nearMargin(points),
                               [&](std::size_t i, std::size_t j)
                               {
                                   return !(marked(i) && marked(j)) &&
                                          segmentsMeet(points[i], points[i + 1], points[j], points[j + 1]);
                               },
                               cancelled);
    }
    for (std::size_t i = 0; i < n; ++i)
    {
        PointT const a0 = indexPoint(ring[i]);
        PointT const a1 = indexPoint(ring[i + 1]);
        for (std::size_t k = i + 2; k < n; ++k)
        {
            if (i == 0 && k == n - 1)
                continue; // the first and the last edge share corner 0
            if (marked(i) && marked(k))
                continue;
            if (segmentsMeet(a0, a1, indexPoint(ring[k]), indexPoint(ring[k + 1])))
                return true;
        }
    }
    return false;
}

} // namespace tgrx_core
