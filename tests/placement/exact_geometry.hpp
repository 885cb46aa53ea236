#pragma once
// Exact plane geometry of islands as a user sees them, for the layout checks:
// an island is the union of its faces (faces of one island may overlap each
// other), each face split into convex pieces. A piece is a triangle; a
// triangle without area (collinear or coincident corners) stands for its
// edges, so zero-area faces and slivers still count where they lie.
//
// The gap of two pieces is their distance when they are apart, and minus
// their penetration depth (the shortest move that separates them, found on
// the separating axes of both) when they overlap; pieces that touch have gap
// 0. Nothing here samples or rasterises: it is the reference the engine's
// rasters are checked against.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace layout_check
{

struct Vec2T
{
    double m_X = 0.0;
    double m_Y = 0.0;
};

// Twice the signed area of (o, a, b): positive when they turn counter-clockwise.
inline double cross(Vec2T const& o, Vec2T const& a, Vec2T const& b)
{
    return (a.m_X - o.m_X) * (b.m_Y - o.m_Y) - (a.m_Y - o.m_Y) * (b.m_X - o.m_X);
}

// A triangle, counter-clockwise when it has area, with its bounds.
struct PieceT
{
    std::array<Vec2T, 3> m_P;
    double m_MinX = 0.0;
    double m_MinY = 0.0;
    double m_MaxX = 0.0;
    double m_MaxY = 0.0;
    bool m_Solid = false; // positive area; otherwise the piece is its edges

    PieceT() = default;
    PieceT(Vec2T const& a, Vec2T const& b, Vec2T const& c) : m_P{a, b, c}
    {
        m_MinX = std::min({a.m_X, b.m_X, c.m_X});
        m_MinY = std::min({a.m_Y, b.m_Y, c.m_Y});
        m_MaxX = std::max({a.m_X, b.m_X, c.m_X});
        m_MaxY = std::max({a.m_Y, b.m_Y, c.m_Y});
        double const area = cross(a, b, c);
        m_Solid = area != 0.0;
        if (area < 0.0)
            std::swap(m_P[1], m_P[2]);
    }
};

// Distance between two axis-aligned bounds (0 when they meet).
inline double boundsDistance(double aMinX, double aMinY, double aMaxX, double aMaxY, double bMinX,
                             double bMinY, double bMaxX, double bMaxY)
{
    double const dx = std::max({0.0, aMinX - bMaxX, bMinX - aMaxX});
    double const dy = std::max({0.0, aMinY - bMaxY, bMinY - aMaxY});
    return std::hypot(dx, dy);
}

inline double boundsDistance(PieceT const& a, PieceT const& b)
{
    return boundsDistance(a.m_MinX, a.m_MinY, a.m_MaxX, a.m_MaxY, b.m_MinX, b.m_MinY, b.m_MaxX, b.m_MaxY);
}

// ---- segments -------------------------------------------------------------------

inline double pointSegmentDistance(Vec2T const& p, Vec2T const& a, Vec2T const& b)
{
    double const dx = b.m_X - a.m_X;
    double const dy = b.m_Y - a.m_Y;
    double const length = dx * dx + dy * dy;
    double const t =
        length == 0.0 ? 0.0 : std::clamp(((p.m_X - a.m_X) * dx + (p.m_Y - a.m_Y) * dy) / length, 0.0, 1.0);
    return std::hypot(p.m_X - a.m_X - t * dx, p.m_Y - a.m_Y - t * dy);
}

// Whether p, known collinear with a-b, lies within the segment's bounds.
inline bool onSegment(Vec2T const& p, Vec2T const& a, Vec2T const& b)
{
    return std::min(a.m_X, b.m_X) <= p.m_X && p.m_X <= std::max(a.m_X, b.m_X) &&
           std::min(a.m_Y, b.m_Y) <= p.m_Y && p.m_Y <= std::max(a.m_Y, b.m_Y);
}

// Whether the closed segments a-b and c-d share a point.
inline bool segmentsMeet(Vec2T const& a, Vec2T const& b, Vec2T const& c, Vec2T const& d)
{
    double const d1 = cross(c, d, a);
    double const d2 = cross(c, d, b);
    double const d3 = cross(a, b, c);
    double const d4 = cross(a, b, d);
    if (((d1 > 0.0 && d2 < 0.0) || (d1 < 0.0 && d2 > 0.0)) &&
        ((d3 > 0.0 && d4 < 0.0) || (d3 < 0.0 && d4 > 0.0)))
        return true;
    return (d1 == 0.0 && onSegment(a, c, d)) || (d2 == 0.0 && onSegment(b, c, d)) ||
           (d3 == 0.0 && onSegment(c, a, b)) || (d4 == 0.0 && onSegment(d, a, b));
}

inline double segmentDistance(Vec2T const& a, Vec2T const& b, Vec2T const& c, Vec2T const& d)
{
    if (segmentsMeet(a, b, c, d))
        return 0.0;
    return std::min({pointSegmentDistance(a, c, d), pointSegmentDistance(b, c, d),
                     pointSegmentDistance(c, a, b), pointSegmentDistance(d, a, b)});
}

// ---- pieces ----------------------------------------------------------------------

// Whether p lies strictly inside the solid piece.
inline bool strictlyInside(Vec2T const& p, PieceT const& piece)
{
    return piece.m_Solid && cross(piece.m_P[0], piece.m_P[1], p) > 0.0 &&
           cross(piece.m_P[1], piece.m_P[2], p) > 0.0 && cross(piece.m_P[2], piece.m_P[0], p) > 0.0;
}

namespace detail
{

// The separating axes of a piece: its edge normals, and for a piece without
// area also the direction of its longest edge (two collinear segments are
// apart only along it). Returns the number written.
inline int pieceAxes(PieceT const& piece, Vec2T* axes)
{
    int count = 0;
    double longest = 0.0;
    Vec2T along;
    for (int i = 0; i < 3; ++i)
    {
        Vec2T const& a = piece.m_P[i];
        Vec2T const& b = piece.m_P[(i + 1) % 3];
        double const dx = b.m_X - a.m_X;
        double const dy = b.m_Y - a.m_Y;
        double const length = std::hypot(dx, dy);
        if (length == 0.0)
            continue;
        axes[count++] = {-dy / length, dx / length};
        if (length > longest)
        {
            longest = length;
            along = {dx / length, dy / length};
        }
    }
    if (!piece.m_Solid && longest > 0.0)
        axes[count++] = along;
    return count;
}

} // namespace detail

// How deep two meeting pieces overlap: over the separating axes of both,
// the shortest move along an axis that separates their projections; for
// convex pieces that is the shortest move that separates them. 0 for pieces
// that only touch.
inline double penetrationDepth(PieceT const& a, PieceT const& b)
{
    Vec2T axes[8];
    int count = detail::pieceAxes(a, axes);
    count += detail::pieceAxes(b, axes + count);
    double depth = INFINITY;
    for (int k = 0; k < count; ++k)
    {
        Vec2T const& n = axes[k];
        double aMin = INFINITY;
        double aMax = -INFINITY;
        double bMin = INFINITY;
        double bMax = -INFINITY;
        for (int i = 0; i < 3; ++i)
        {
            double const pa = a.m_P[i].m_X * n.m_X + a.m_P[i].m_Y * n.m_Y;
            double const pb = b.m_P[i].m_X * n.m_X + b.m_P[i].m_Y * n.m_Y;
            aMin = std::min(aMin, pa);
            aMax = std::max(aMax, pa);
            bMin = std::min(bMin, pb);
            bMax = std::max(bMax, pb);
        }
        // The shorter of the two moves along the axis that separate them.
        depth = std::min(depth, std::min(aMax - bMin, bMax - aMin));
    }
    // Two coincident points have no axis: they touch.
    return std::isfinite(depth) ? std::max(depth, 0.0) : 0.0;
}

// Distance of two pieces when apart, minus their penetration depth when they
// overlap, 0 when they touch.
inline double pieceGap(PieceT const& a, PieceT const& b)
{
    double distance = INFINITY;
    for (int i = 0; i < 3 && distance > 0.0; ++i)
    {
        for (int j = 0; j < 3 && distance > 0.0; ++j)
            distance = std::min(distance,
                                segmentDistance(a.m_P[i], a.m_P[(i + 1) % 3], b.m_P[j], b.m_P[(j + 1) % 3]));
    }
    // Apart edges and neither inside the other: the pieces are apart.
    if (distance > 0.0 && !strictlyInside(a.m_P[0], b) && !strictlyInside(b.m_P[0], a))
        return distance;
    return -penetrationDepth(a, b);
}

// ---- faces -----------------------------------------------------------------------

// Whether the segments a-b and c-d cross at a point inside both.
inline bool segmentsCross(Vec2T const& a, Vec2T const& b, Vec2T const& c, Vec2T const& d)
{
    auto const opposite = [](double u, double v) { return (u > 0.0 && v < 0.0) || (u < 0.0 && v > 0.0); };
    return opposite(cross(c, d, a), cross(c, d, b)) && opposite(cross(a, b, c), cross(a, b, d));
}

// Whether two edges of the ring that are not neighbours cross.
inline bool crossesItself(std::span<Vec2T const> corners, std::span<std::size_t const> ring)
{
    std::size_t const n = ring.size();
    for (std::size_t i = 0; i < n; ++i)
    {
        Vec2T const& a = corners[ring[i]];
        Vec2T const& b = corners[ring[(i + 1) % n]];
        for (std::size_t j = i + 2; j < n; ++j)
        {
            if (i == 0 && j == n - 1)
                continue;
            Vec2T const& c = corners[ring[j]];
            Vec2T const& d = corners[ring[(j + 1) % n]];
            if (segmentsCross(a, b, c, d))
                return true;
        }
    }
    return false;
}

// The pieces of a face whose outline crosses itself: what its edges enclose
// whichever way they wind (nonzero winding), cut into vertical slabs at its
// corners and crossings, within each slab the spans between edges that wind
// round as trapezoids; and its edges as segments, so that lobes without area
// count too.
inline void appendWindingPieces(std::span<Vec2T const> corners, std::span<std::size_t const> ring,
                                std::vector<PieceT>& out)
{
    std::size_t const n = ring.size();
    auto const edge = [&](std::size_t i) -> std::pair<Vec2T const&, Vec2T const&> {
        return {corners[ring[i]], corners[ring[(i + 1) % n]]};
    };
    std::vector<double> xs;
    for (std::size_t i = 0; i < n; ++i)
    {
        auto const [a, b] = edge(i);
        xs.push_back(a.m_X);
        out.emplace_back(a, b, b);
        for (std::size_t j = i + 1; j < n; ++j)
        {
            auto const [c, d] = edge(j);
            if (!segmentsCross(a, b, c, d))
                continue;
            double const da = cross(c, d, a);
            xs.push_back(a.m_X + da / (da - cross(c, d, b)) * (b.m_X - a.m_X));
        }
    }
    std::sort(xs.begin(), xs.end());
    xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
    struct SpanEdgeT
    {
        double m_Y0;
        double m_Y1;
        int m_Winding;
    };
    std::vector<SpanEdgeT> spanning;
    for (std::size_t k = 0; k + 1 < xs.size(); ++k)
    {
        double const x0 = xs[k];
        double const x1 = xs[k + 1];
        spanning.clear();
        for (std::size_t i = 0; i < n; ++i)
        {
            auto const [a, b] = edge(i);
            if (std::min(a.m_X, b.m_X) > x0 || std::max(a.m_X, b.m_X) < x1)
                continue;
            auto const at = [&](double x) { return a.m_Y + (x - a.m_X) / (b.m_X - a.m_X) * (b.m_Y - a.m_Y); };
            spanning.push_back({at(x0), at(x1), a.m_X < b.m_X ? 1 : -1});
        }
        std::sort(spanning.begin(), spanning.end(),
                  [](SpanEdgeT const& l, SpanEdgeT const& r) { return l.m_Y0 + l.m_Y1 < r.m_Y0 + r.m_Y1; });
        int winding = 0;
        for (std::size_t j = 0; j + 1 < spanning.size(); ++j)
        {
            winding += spanning[j].m_Winding;
            if (winding == 0)
                continue;
            Vec2T const p0{x0, spanning[j].m_Y0};
            Vec2T const p1{x1, spanning[j].m_Y1};
            Vec2T const p2{x1, spanning[j + 1].m_Y1};
            Vec2T const p3{x0, spanning[j + 1].m_Y0};
            if (cross(p0, p1, p2) != 0.0)
                out.emplace_back(p0, p1, p2);
            if (cross(p0, p2, p3) != 0.0)
                out.emplace_back(p0, p2, p3);
        }
    }
}

// Splits a face (its corners in order, not closed; any orientation, may be
// concave, have repeated or collinear corners, cross itself, or have no area
// at all) into pieces, appended to out: ear clipping, where a corner without
// turn is cut off as a piece of its own so that spikes and zero-area faces
// keep their edges; a face whose outline crosses itself as its winding
// pieces. A face without an ear left at some point has the rest covered by a
// fan. scratch is reused between calls.
inline void appendFacePieces(std::span<Vec2T const> corners, std::vector<PieceT>& out,
                             std::vector<std::size_t>& scratch)
{
    std::vector<std::size_t>& ring = scratch;
    ring.clear();
    for (std::size_t i = 0; i < corners.size(); ++i)
    {
        Vec2T const& p = corners[i];
        if (!ring.empty() && corners[ring.back()].m_X == p.m_X && corners[ring.back()].m_Y == p.m_Y)
            continue;
        ring.push_back(i);
    }
    while (ring.size() > 1 && corners[ring.back()].m_X == corners[ring.front()].m_X &&
           corners[ring.back()].m_Y == corners[ring.front()].m_Y)
        ring.pop_back();
    if (ring.size() <= 2)
    {
        // A point or a segment.
        Vec2T const& a = corners[ring.empty() ? 0 : ring.front()];
        Vec2T const& b = corners[ring.empty() ? 0 : ring.back()];
        if (!corners.empty())
            out.emplace_back(a, b, b);
        return;
    }
    if (crossesItself(corners, ring))
    {
        appendWindingPieces(corners, ring, out);
        return;
    }
    double area = 0.0;
    for (std::size_t i = 0; i < ring.size(); ++i)
    {
        Vec2T const& a = corners[ring[i]];
        Vec2T const& b = corners[ring[(i + 1) % ring.size()]];
        area += a.m_X * b.m_Y - b.m_X * a.m_Y;
    }
    if (area < 0.0)
        std::reverse(ring.begin(), ring.end());

    while (ring.size() > 3)
    {
        std::size_t const n = ring.size();
        bool cut = false;
        for (std::size_t k = 0; k < n && !cut; ++k)
        {
            Vec2T const& p0 = corners[ring[(k + n - 1) % n]];
            Vec2T const& p1 = corners[ring[k]];
            Vec2T const& p2 = corners[ring[(k + 1) % n]];
            double const turn = cross(p0, p1, p2);
            if (turn < 0.0)
                continue;
            bool ear = true;
            if (turn > 0.0)
            {
                // No other corner in the closed triangle, except on its corners.
                for (std::size_t m = 0; m < n && ear; ++m)
                {
                    if (m == k || m == (k + 1) % n || m == (k + n - 1) % n)
                        continue;
                    Vec2T const& q = corners[ring[m]];
                    bool const atCorner = (q.m_X == p0.m_X && q.m_Y == p0.m_Y) ||
                                          (q.m_X == p1.m_X && q.m_Y == p1.m_Y) ||
                                          (q.m_X == p2.m_X && q.m_Y == p2.m_Y);
                    if (!atCorner && cross(p0, p1, q) >= 0.0 && cross(p1, p2, q) >= 0.0 &&
                        cross(p2, p0, q) >= 0.0)
                        ear = false;
                }
            }
            if (!ear)
                continue;
            out.emplace_back(p0, p1, p2);
            ring.erase(ring.begin() + static_cast<std::ptrdiff_t>(k));
            cut = true;
        }
        if (!cut)
        {
            for (std::size_t k = 1; k + 1 < ring.size(); ++k)
                out.emplace_back(corners[ring[0]], corners[ring[k]], corners[ring[k + 1]]);
            return;
        }
    }
    out.emplace_back(corners[ring[0]], corners[ring[1]], corners[ring[2]]);
}

// ---- pieces of two islands --------------------------------------------------------

// The smallest gap between any piece of a and any piece of b, looking only
// at pieces closer than reach (bounds included): +infinity when no two are.
// Candidates are the pieces of each near the other's bounds, swept by their
// left edges; scratch buffers are reused between calls.
struct PairScratchT
{
    std::vector<PieceT const*> m_A;
    std::vector<PieceT const*> m_B;
};

inline double piecesGap(std::span<PieceT const> a, std::span<PieceT const> b,
                        std::array<double, 4> const& aBounds, std::array<double, 4> const& bBounds,
                        double reach, PairScratchT& scratch)
{
    auto near = [reach](std::span<PieceT const> pieces, std::array<double, 4> const& other,
                        std::vector<PieceT const*>& found)
    {
        found.clear();
        for (PieceT const& p : pieces)
        {
            if (boundsDistance(p.m_MinX, p.m_MinY, p.m_MaxX, p.m_MaxY, other[0], other[1], other[2],
                               other[3]) <= reach)
                found.push_back(&p);
        }
        std::sort(found.begin(), found.end(),
                  [](PieceT const* l, PieceT const* r) { return l->m_MinX < r->m_MinX; });
    };
    near(a, bBounds, scratch.m_A);
    near(b, aBounds, scratch.m_B);
    std::vector<PieceT const*> const& pa = scratch.m_A;
    std::vector<PieceT const*> const& pb = scratch.m_B;
    double best = INFINITY;
    auto test = [&](PieceT const& p, PieceT const& q)
    {
        // Once an overlap is found only pieces that meet can be deeper.
        double const bounds = boundsDistance(p, q);
        if (bounds > reach || (bounds > 0.0 && bounds >= best))
            return;
        best = std::min(best, pieceGap(p, q));
    };
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < pa.size() && j < pb.size())
    {
        if (pa[i]->m_MinX <= pb[j]->m_MinX)
        {
            for (std::size_t k = j; k < pb.size() && pb[k]->m_MinX <= pa[i]->m_MaxX + reach; ++k)
                test(*pa[i], *pb[k]);
            ++i;
        }
        else
        {
            for (std::size_t k = i; k < pa.size() && pa[k]->m_MinX <= pb[j]->m_MaxX + reach; ++k)
                test(*pa[k], *pb[j]);
            ++j;
        }
    }
    return best;
}

} // namespace layout_check
