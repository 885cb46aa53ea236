#include "foundation/polygon_offset.hpp"

#include "foundation/allocation_failures.hpp"
#include "foundation/errors.hpp"
#include "foundation/geometry_bg.hpp"
#include "foundation/polygon_array.hpp"
#include "foundation/polygon_ops.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace tgrx_core
{

namespace
{

namespace bg = boost::geometry;

// Clipper's miter limit once constructed; ClipperLib raises any limit below
// 2 to 2, so the joins are mitred up to twice the distance.
constexpr double kClipperMiterLimit = 1.5;
// Largest magnitude, in Clipper units, of a coordinate or of the offset
// distance: 2^60 keeps a point plus a mitred offset (at most twice the
// distance) inside Clipper's range of 2^62 and every conversion defined.
constexpr double kClipperMaxUnits = 1152921504606846976.0;
static_assert(kClipperMaxUnits == kClipperReach * kClipperScale);

// 2 pi rounded to single precision: the period of direction differences.
constexpr double kTwoPiF = 6.2831854820251465;

double direction(PointT const& from, PointT const& to)
{
    return std::atan2(to.m_Y - from.m_Y, to.m_X - from.m_X);
}

// Absolute difference of two directions, taken the short way round.
double directionDifference(double a, double b)
{
    double const lo = std::min(a, b);
    double const hi = std::max(a, b);
    return std::min(hi - lo, lo - (hi - kTwoPiF));
}

ClipperLib::cInt toClipper(double v)
{
    double const scaled = v * kClipperScale;
    if (!(std::fabs(scaled) <= kClipperMaxUnits))
    {
        char text[128];
        std::snprintf(text, sizeof text, "Polygon coordinate cannot be offset: %g (offsets take coordinates up to %.3g "
                      "in magnitude)", v, kClipperReach);
        throw InputErrorT(text);
    }
    // Truncation toward zero, as the conversion of a double to an integer does.
    return static_cast<ClipperLib::cInt>(scaled);
}

void checkDistance(double distance)
{
    if (!(std::fabs(distance * kClipperScale) <= kClipperMaxUnits))
        throw InputErrorT("Offset distance out of range: " + std::to_string(distance));
}

} // namespace

ClipperLib::IntPoint pointToClipper(PointT const& p)
{
    return ClipperLib::IntPoint(toClipper(p.m_X), toClipper(p.m_Y));
}

void ringToClipperPath(RingT const& ring, ClipperLib::Path& path, bool orientation)
{
    if (ring.empty())
        throw std::length_error("A ring without points cannot be converted to a Clipper path");
    path.reserve(ring.size() - 1);
    for (std::size_t i = 0; i + 1 < ring.size(); ++i)
        path.emplace_back(toClipper(ring[i].m_X), toClipper(ring[i].m_Y));
    if (ClipperLib::Orientation(path) != orientation)
        std::reverse(path.begin(), path.end());
}

void clipperPathToRing(ClipperLib::Path const& path, RingT& ring)
{
    if (path.empty())
        return;
    ring.reserve(ring.size() + path.size() + 1);
    for (ClipperLib::IntPoint const& p : path)
        ring.emplace_back(static_cast<double>(p.X) * kClipperUnit, static_cast<double>(p.Y) * kClipperUnit);
    ring.push_back(ring[ring.size() - path.size()]);
}

void collectPolyTree(ClipperLib::PolyNode const& outer, std::vector<PolygonT>& out, bool dropDegenerate)
{
    PolygonT polygon;
    clipperPathToRing(outer.Contour, polygon.m_Outer);
    for (ClipperLib::PolyNode const* hole : outer.Childs)
    {
        polygon.m_Inners.emplace_back();
        clipperPathToRing(hole->Contour, polygon.m_Inners.back());
        for (ClipperLib::PolyNode const* nested : hole->Childs)
            collectPolyTree(*nested, out, dropDegenerate);
    }
    if (dropDegenerate && polygon.m_Outer.size() < 4)
        return;
    // Clipper gives outer rings counter-clockwise and holes clockwise.
    correctPolygon(polygon);
    out.push_back(std::move(polygon));
}

void offsetPolygonClipper(PolygonT const& src, PolygonT& out, double distance)
{
    checkDistance(distance);
    if (std::fabs(distance) <= kOffsetMinDistance)
    {
        out = src;
        return;
    }

    ClipperLib::Paths paths;
    paths.reserve(1 + src.m_Inners.size());
    paths.emplace_back();
    ringToClipperPath(src.m_Outer, paths.back(), true);
    for (RingT const& hole : src.m_Inners)
    {
        paths.emplace_back();
        ringToClipperPath(hole, paths.back(), false);
    }

    ClipperLib::ClipperOffset offsetter(kClipperOffsetMiterLimit, kClipperArcTolerance);
    offsetter.MiterLimit = kClipperMiterLimit;
    offsetter.AddPaths(paths, ClipperLib::jtMiter, ClipperLib::etClosedPolygon);
    ClipperLib::Paths solution;
    // An offset that fails gives nothing, which reads as an invalid result.
    withAllocationsChecked([&] { offsetter.Execute(solution, distance * kClipperScale); });

    bool haveOuter = false;
    for (ClipperLib::Path const& path : solution)
    {
        if (ClipperLib::Orientation(path))
        {
            // Two outer rings: the offset fell apart into several polygons.
            if (haveOuter)
                throwInvalidIslandsError();
            clipperPathToRing(path, out.m_Outer);
            haveOuter = true;
        }
        else
        {
            out.m_Inners.emplace_back();
            clipperPathToRing(path, out.m_Inners.back());
        }
    }
    if (!haveOuter)
        throwInvalidIslandsError();
    // Clipper returns outer rings counter-clockwise and holes clockwise.
    correctPolygon(out);
}

void offsetPolygonBuffer(PolygonT const& src, std::vector<PolygonT>& out, double distance, double miterLimit)
{
    checkDistance(distance);
    if (distance <= 0.0)
    {
        out.push_back(src);
        return;
    }
    bool const hasPoint = !src.m_Outer.empty() ||
                          std::any_of(src.m_Inners.begin(), src.m_Inners.end(),
                                      [](RingT const& hole) { return !hole.empty(); });
    if (!hasPoint)
        throwInvalidIslandsError();

    namespace bs = bg::strategy::buffer;
    bs::distance_symmetric<double> const distanceStrategy(distance);
    bs::side_straight const sideStrategy;
    bs::join_miter const joinStrategy(miterLimit);
    // End and point strategies do not act on polygons; the buffer needs them.
    bs::end_flat const endStrategy;
    bs::point_square const pointStrategy;
    MultiPolygonT result;
    bg::buffer(src, result, distanceStrategy, sideStrategy, joinStrategy, endStrategy, pointStrategy);
    if (result.empty())
        throwInvalidIslandsError();
    out.insert(out.end(), std::make_move_iterator(result.begin()), std::make_move_iterator(result.end()));
}

void simplifyRing(RingT& ring, double tolerance, std::function<bool()> const* cancelled)
{
    std::size_t const n = ring.size();
    if (n < 4)
        return;

    RingT kept;
    kept.reserve(n);
    kept.push_back(ring[0]);
    // A run of dropped vertices is measured against the segment that left the
    // last kept vertex, not against the chord, so slow curves keep vertices.
    double reference = direction(ring[0], ring[1]);
    for (std::size_t i = 2; i < n; ++i)
    {
        double const current = direction(ring[i - 1], ring[i]);
        if (directionDifference(reference, current) > tolerance)
        {
            kept.push_back(ring[i - 1]);
            reference = current;
        }
    }
    if (kept.size() < 2)
        return;

    // The first point is judged last, against its two kept neighbours.
    double const leaving = direction(kept[0], kept[1]);
    double const arriving = direction(kept.back(), kept[0]);
    if (directionDifference(leaving, arriving) >= tolerance)
        kept.push_back(kept[0]);
    else
        kept[0] = kept.back();

    // Nothing dropped: the ring stays as it is, valid or not (the validity
    // test costs more than the rest, with many corners far more).
    if (kept == ring)
        return;
    if (kept.size() >= 4 && isValidRing(kept, cancelled))
        ring = std::move(kept);
}

namespace
{

// Hulls up to this many points take every edge against every point: no
// faster, and plainly the definition.
constexpr std::size_t kRectPairsTestedDirectly = 32;

// Hull edge k as a frame: its start, its unit direction and the normal to
// its left. Both rectangle searches project through it, so that their
// areas agree to the last bit.
struct EdgeFrameT
{
    PointT m_Origin;
    double m_Ex = 0.0, m_Ey = 0.0;

    // False for an edge of zero length: it has no direction, and its area
    // would be NaN.
    bool set(RingT const& hull, std::size_t k)
    {
        m_Origin = hull[k];
        double const dx = hull[k + 1].m_X - m_Origin.m_X;
        double const dy = hull[k + 1].m_Y - m_Origin.m_Y;
        double const length = std::sqrt(dx * dx + dy * dy);
        if (!(length > 0.0))
            return false;
        m_Ex = dx / length;
        m_Ey = dy / length;
        return true;
    }
    double along(PointT const& q) const { return m_Ex * (q.m_X - m_Origin.m_X) + m_Ey * (q.m_Y - m_Origin.m_Y); }
    double across(PointT const& q) const { return -m_Ey * (q.m_X - m_Origin.m_X) + m_Ex * (q.m_Y - m_Origin.m_Y); }
};

// The enclosing rectangle of every hull edge against every point.
std::pair<PointT, PointT> minAreaRectDirect(RingT const& hull)
{
    std::size_t const m = hull.size();
    double bestArea = DBL_MAX;
    std::size_t best = m;
    for (std::size_t k = 0; k + 1 < m; ++k)
    {
        EdgeFrameT frame;
        if (!frame.set(hull, k))
            continue;
        double minU = DBL_MAX, maxU = -DBL_MAX, minV = DBL_MAX, maxV = -DBL_MAX;
        for (PointT const& q : hull)
        {
            double const u = frame.along(q);
            double const v = frame.across(q);
            minU = std::min(minU, u);
            maxU = std::max(maxU, u);
            minV = std::min(minV, v);
            maxV = std::max(maxV, v);
        }
        double const area = (maxU - minU) * (maxV - minV);
        // Strictly smaller: the earliest edge wins ties, NaN never wins.
        if (area < bestArea)
        {
            bestArea = area;
            best = k;
        }
    }
    if (best == m)
    {
        // No edge of positive length: report a level edge.
        PointT const p = m > 0 ? hull[0] : PointT();
        return {p, p};
    }
    return {hull[best], hull[best + 1]};
}

// +1 (counter-clockwise) or -1 when the closed ring turns one way only
// (collinear corners allowed) and goes round once: then the projection of
// its points on any direction rises and falls once along the ring; else 0.
int turnsOnce(RingT const& ring)
{
    std::size_t const n = ring.size() - 1; // distinct corners; ring[n] == ring[0]
    double sign = 0.0;
    double turned = 0.0;
    for (std::size_t k = 0; k < n; ++k)
    {
        PointT const& a = ring[k];
        PointT const& b = ring[k + 1];
        PointT const& c = ring[(k + 2) % n];
        double const cross = (b.m_X - a.m_X) * (c.m_Y - b.m_Y) - (b.m_Y - a.m_Y) * (c.m_X - b.m_X);
        if (cross != 0.0)
        {
            if (sign != 0.0 && (cross > 0.0) != (sign > 0.0))
                return 0;
            sign = cross;
        }
        double const dot = (b.m_X - a.m_X) * (c.m_X - b.m_X) + (b.m_Y - a.m_Y) * (c.m_Y - b.m_Y);
        turned += std::fabs(std::atan2(cross, dot));
    }
    // Once round: 2 pi, far from the 4 pi of a ring that winds twice.
    if (sign == 0.0 || !(turned < 3.0 * 3.14159265358979323846))
        return 0;
    return sign > 0.0 ? 1 : -1;
}

} // namespace

// Rotating calipers: for edge k the points farthest along the edge, against
// it and away from it move forward along the ring as k does, so each is
// found by stepping on from where it was for edge k - 1. The direct loop
// takes the extremes of the values it computes for every point; rounding
// can make those differ from the exact projections by far less than
// `noise`, so around the point the calipers stop at every point whose value
// lies within 2 noise is looked at too (those form one run along the ring,
// as the exact projections rise and fall once): the extremes, and the
// areas, are the direct loop's to the last bit, and so is the edge chosen.
std::pair<PointT, PointT> minAreaRect(RingT const& hull)
{
    std::size_t const m = hull.size();
    int const turn = m <= kRectPairsTestedDirectly || !(hull.front() == hull.back()) ? 0 : turnsOnce(hull);
    if (turn == 0)
        return minAreaRectDirect(hull);
    std::size_t const n = m - 1; // distinct corners
    double magnitude = 0.0;
    for (PointT const& q : hull)
        magnitude = std::max({magnitude, std::fabs(q.m_X), std::fabs(q.m_Y)});
    if (!std::isfinite(magnitude))
        return minAreaRectDirect(hull);
    double const noise = 0x1p-40 * magnitude;

    double bestArea = DBL_MAX;
    std::size_t best = m;
    // The calipers: indices of the corners farthest along, against and away
    // from the current edge (-1 before the first edge of positive length).
    std::size_t along = n, against = n, away = n;
    for (std::size_t k = 0; k + 1 < m; ++k)
    {
        EdgeFrameT frame;
        if (!frame.set(hull, k))
            continue;
        auto u = [&](std::size_t i) { return frame.along(hull[i % n]); };
        auto v = [&](std::size_t i) { return frame.across(hull[i % n]); };
        // The value of f farthest in sign's direction (+1 max, -1 min): the
        // caliper steps on while the next corner lies at least as far, then
        // every corner of the run around it within 2 noise is looked at.
        auto extreme = [&](auto const& f, double sign, std::size_t& at)
        {
            if (at == n)
            {
                at = k;
                for (std::size_t i = 0; i < n; ++i)
                    if (sign * f(i) > sign * f(at))
                        at = i;
            }
            for (std::size_t steps = 0; steps < n && sign * f(at + 1) >= sign * f(at); ++steps)
                at = (at + 1) % n;
            double value = f(at);
            double const reach = sign * value - 2.0 * noise;
            for (std::size_t i = at + 1, steps = 0; steps < n && sign * f(i) >= reach; ++i, ++steps)
                value = sign * f(i) > sign * value ? f(i) : value;
            for (std::size_t i = at + n - 1, steps = 0; steps < n && sign * f(i) >= reach; --i, ++steps)
                value = sign * f(i) > sign * value ? f(i) : value;
            return value;
        };
        double const maxU = extreme(u, 1.0, along);
        double const minU = extreme(u, -1.0, against);
        // The edge's own side: its corners and any collinear with them.
        double const side = v(k + 1);
        double nearV = std::min(0.0, side); // v(k) is 0 exactly
        double farV = std::max(0.0, side);
        for (std::size_t i = k + 2, steps = 0; steps < n && std::fabs(v(i)) <= 2.0 * noise; ++i, ++steps)
        {
            nearV = std::min(nearV, v(i));
            farV = std::max(farV, v(i));
        }
        for (std::size_t i = k + n - 1, steps = 0; steps < n && std::fabs(v(i)) <= 2.0 * noise; --i, ++steps)
        {
            nearV = std::min(nearV, v(i));
            farV = std::max(farV, v(i));
        }
        // The far side: the corner farthest from the edge's line, on the side
        // the ring turns to (left of its edges when counter-clockwise).
        double const towards = turn > 0 ? 1.0 : -1.0;
        double const opposite = extreme(v, towards, away);
        double const minV = std::min({nearV, towards > 0.0 ? nearV : opposite});
        double const maxV = std::max({farV, towards > 0.0 ? opposite : farV});
        double const area = (maxU - minU) * (maxV - minV);
        // Strictly smaller: the earliest edge wins ties, NaN never wins.
        if (area < bestArea)
        {
            bestArea = area;
            best = k;
        }
    }
    if (best == m)
        return minAreaRectDirect(hull);
    return {hull[best], hull[best + 1]};
}

} // namespace tgrx_core
