#include "foundation/shape_cover.hpp"

#include "foundation/allocation_failures.hpp"
#include "foundation/edge_pairs.hpp"
#include "foundation/errors.hpp"
#include "foundation/polygon_offset.hpp"
#include "foundation/tree_union.hpp"

#include <polyclipping/clipper.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <numbers>
#include <numeric>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>

namespace tgrx_core
{

namespace
{

double ringArea2(RingT const& ring)
{
    double sum = 0.0;
    for (std::size_t i = 0; i + 1 < ring.size(); ++i)
        sum += ring[i].m_X * ring[i + 1].m_Y - ring[i + 1].m_X * ring[i].m_Y;
    if (!ring.empty() && !(ring.front() == ring.back()))
        sum += ring.back().m_X * ring.front().m_Y - ring.front().m_X * ring.back().m_Y;
    return std::fabs(sum);
}

// A face's longest edge and perimeter (UV), closing edge included.
struct EdgeLengthsT
{
    double m_Longest = 0.0;
    double m_Perimeter = 0.0;
};

EdgeLengthsT edgeLengths(RingT const& ring)
{
    EdgeLengthsT lengths;
    std::size_t const n = ring.size();
    for (std::size_t i = 0; i < n; ++i)
    {
        PointT const& a = ring[i];
        PointT const& b = ring[i + 1 < n ? i + 1 : 0];
        double const length = std::hypot(b.m_X - a.m_X, b.m_Y - a.m_Y);
        lengths.m_Longest = std::max(lengths.m_Longest, length);
        lengths.m_Perimeter += length;
    }
    return lengths;
}

// A tip turning back by less than this (sine of its angle times the
// distance, grid units) may lose its cap in Clipper's offset; see
// collectNeedleTips. The offset's own skipping test is below 1 unit.
constexpr double kNeedleTipTurn = 2.0;

// The tips of the area paths that Clipper's offset may leave without a
// cap, as points to grow on their own. Its offset passes over a vertex that
// turns too little to move the offset by a grid unit, and ClipperLib 6.4.2
// then keeps the edge before that vertex as the reference of the next one.
// A needle tip right after it (a sliver's end, whose turn back falls short
// of the skipped turn) is taken for a concave corner: the tip gets no cap
// and keeps none of the distance beyond it. A point grown square around
// each tip that sharp holds the distance all round it, whatever the offset
// made of the tip.
struct DirectionT
{
    double m_X;
    double m_Y;
};

DirectionT unitDirection(ClipperLib::IntPoint const& from, ClipperLib::IntPoint const& to)
{
    double const dx = static_cast<double>(to.X - from.X);
    double const dy = static_cast<double>(to.Y - from.Y);
    double const length = std::hypot(dx, dy);
    return {dx / length, dy / length};
}

void collectNeedleTips(ClipperLib::Paths const& paths, double units, ClipperLib::Paths& tips)
{
    for (ClipperLib::Path const& path : paths)
    {
        // Repeated points are left out, as Clipper leaves them out.
        std::size_t last = path.empty() ? 0 : path.size() - 1;
        while (last > 0 && path[last] == path[0])
            --last;
        if (last < 2)
            continue;
        DirectionT in = unitDirection(path[last], path[0]);
        for (std::size_t i = 0; i <= last; ++i)
        {
            ClipperLib::IntPoint const& next = path[i < last ? i + 1 : 0];
            if (next == path[i])
                continue;
            DirectionT const out = unitDirection(path[i], next);
            // Directions more than a right angle apart: turning back, by
            // nearly a half turn.
            double const sine = in.m_X * out.m_Y - in.m_Y * out.m_X;
            if (in.m_X * out.m_X + in.m_Y * out.m_Y < 0.0 && std::fabs(sine) * units < kNeedleTipTurn)
                tips.push_back(ClipperLib::Path(1, path[i]));
            in = out;
        }
    }
}

PolygonArrayT::PolygonsT treePolygons(ClipperLib::PolyTree const& tree)
{
    PolygonArrayT::PolygonsT polygons;
    for (ClipperLib::PolyNode const* outer : tree.Childs)
        collectPolyTree(*outer, polygons, true);
    return polygons;
}

// The area polygons as Clipper paths, each polygon's outer ring and holes
// in a run that starts at starts[k] (ending where the next starts; the
// last entry is the end). A polygon whose outer ring has no area left on
// the offset grid (an island packed at a small scale: areas are told from
// lines at the input scale) would vanish from the offset; its outer ring
// goes to collapsed instead, to be grown as lines.
void addAreaPaths(PolygonArrayT::PolygonsT const& areas, ClipperLib::Paths& paths, std::vector<std::size_t>& starts,
                  std::vector<RingT>& collapsed)
{
    for (PolygonT const& polygon : areas)
    {
        if (polygon.m_Outer.empty())
            continue;
        paths.emplace_back();
        ringToClipperPath(polygon.m_Outer, paths.back(), true);
        if (ClipperLib::Area(paths.back()) == 0.0)
        {
            paths.pop_back();
            collapsed.push_back(polygon.m_Outer);
            continue;
        }
        starts.push_back(paths.size() - 1);
        for (RingT const& hole : polygon.m_Inners)
        {
            if (hole.empty())
                continue;
            paths.emplace_back();
            ringToClipperPath(hole, paths.back(), false);
        }
    }
    starts.push_back(paths.size());
}

// Every edge of the rings as an open Clipper path of its own, each once
// whichever way it runs: each gets square caps at both ends. One path
// through a thin ring would turn back on itself, and Clipper squares such a
// turn only when it bends the convex way. A zero-length edge is a point,
// which Clipper squares. Faces that collapsed onto one another (UVs far
// from the origin, rounded to a coarse grid) share most of their edges.
ClipperLib::Paths ringEdges(PolygonArrayT::PolygonsT const& lines, std::vector<RingT> const& collapsed)
{
    using EdgeT = std::pair<ClipperLib::IntPoint, ClipperLib::IntPoint>;
    std::vector<EdgeT> edges;
    auto const addRing = [&](RingT const& ring)
    {
        std::size_t const n = ring.size();
        for (std::size_t i = 0; i < n; ++i)
        {
            std::size_t const j = i + 1 < n ? i + 1 : 0;
            if (n > 1 && j == 0 && ring.front() == ring.back())
                break;
            ClipperLib::IntPoint a = pointToClipper(ring[i]);
            ClipperLib::IntPoint b = pointToClipper(ring[j]);
            if (clipperPointLess(b, a))
                std::swap(a, b);
            edges.emplace_back(a, b);
        }
    };
    for (PolygonT const& line : lines)
        addRing(line.m_Outer);
    for (RingT const& ring : collapsed)
        addRing(ring);
    std::sort(edges.begin(), edges.end(),
              [&](EdgeT const& l, EdgeT const& r)
              { return clipperPointLess(l.first, r.first) || (l.first == r.first && clipperPointLess(l.second, r.second)); });
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    ClipperLib::Paths paths;
    paths.reserve(edges.size());
    for (EdgeT const& edge : edges)
    {
        if (edge.first == edge.second)
            paths.push_back({edge.first});
        else
            paths.push_back({edge.first, edge.second});
    }
    return paths;
}

// ---- faces and their growth ------------------------------------------------------------
//
// Faces, and the polygons and edges of a cover grown, are united in balanced
// trees (TreeUnionT): one Clipper union over thousands of them would cost the
// square of their count.
//
// A face covers what its edges enclose whichever way they wind. A triangle
// or a convex face winds one way only and goes in as it is, turned
// counter-clockwise. Any other face (concave, crossing itself, winding twice)
// is first united on its own: a lobe wound the other way would otherwise
// take its room back from the faces below it, and a face whose lobes' areas
// cancel would pass for one without area.

// A direction's component d after one of sign `sign`: a change of sign is
// counted, a component of 0 leaves the sign as it was.
void countSignChange(int& sign, ClipperLib::cInt d, int& changes)
{
    int const current = (d > 0) - (d < 0);
    if (current == 0)
        return;
    if (sign != 0 && current != sign)
        ++changes;
    sign = current;
}

// Whether the path, counter-clockwise, turns left or goes straight on at
// every corner and turns round once: a convex polygon, which winds one way.
// Repeated points are skipped; a corner where the path turns back is not
// convex. The directions of a path that turns round k times change the sign
// of their x (and of their y) 2k times.
bool isConvexPath(ClipperLib::Path const& path)
{
    std::size_t const n = path.size();
    if (n <= 3)
        return true;
    auto edge = [&](std::size_t i)
    {
        ClipperLib::IntPoint const& a = path[i];
        ClipperLib::IntPoint const& b = path[i + 1 < n ? i + 1 : 0];
        return ClipperLib::IntPoint(b.X - a.X, b.Y - a.Y);
    };
    auto isPoint = [](ClipperLib::IntPoint const& e) { return e.X == 0 && e.Y == 0; };
    std::size_t last = n;
    while (last > 0 && isPoint(edge(last - 1)))
        --last;
    if (last == 0)
        return true;
    ClipperLib::IntPoint previous = edge(last - 1);
    int xSign = 0;
    int ySign = 0;
    int xChanges = 0;
    int yChanges = 0;
    countSignChange(xSign, previous.X, xChanges);
    countSignChange(ySign, previous.Y, yChanges);
    for (std::size_t i = 0; i < n; ++i)
    {
        ClipperLib::IntPoint const e = edge(i);
        if (isPoint(e))
            continue;
        // Rounding can take the sign only of a turn within 2^-50 of going
        // straight on or back, whose lobe, if any, holds no area.
        double const px = static_cast<double>(previous.X);
        double const py = static_cast<double>(previous.Y);
        double const ex = static_cast<double>(e.X);
        double const ey = static_cast<double>(e.Y);
        double const cross = px * ey - py * ex;
        if (cross < 0.0 || (cross == 0.0 && px * ex + py * ey < 0.0))
            return false;
        countSignChange(xSign, e.X, xChanges);
        countSignChange(ySign, e.Y, yChanges);
        previous = e;
    }
    return xChanges <= 2 && yChanges <= 2;
}

BoxT ringBox(RingT const& ring)
{
    BoxT box = BoxT::flippedBox();
    for (PointT const& p : ring)
        box.combine(BoxT(p, p));
    return box;
}

BoxT pathsBox(std::span<ClipperLib::Path const> paths)
{
    BoxT box = BoxT::flippedBox();
    for (ClipperLib::Path const& path : paths)
    {
        for (ClipperLib::IntPoint const& p : path)
        {
            PointT const q(static_cast<double>(p.X) * kClipperUnit, static_cast<double>(p.Y) * kClipperUnit);
            box.combine(BoxT(q, q));
        }
    }
    return box;
}

// The paths grown by distance (UV), mitred, as paths of the clipper; true
// when Clipper took any.
bool addGrown(ClipperLib::Paths const& paths, ClipperLib::EndType ends, double distance,
              ClipperLib::Clipper& clipper)
{
    ClipperLib::ClipperOffset offsetter(kClipperOffsetMiterLimit, kClipperArcTolerance);
    offsetter.AddPaths(paths, ClipperLib::jtMiter, ends);
    ClipperLib::Paths solution;
    withAllocationsChecked([&] { offsetter.Execute(solution, distance * kClipperScale); });
    return clipper.AddPaths(solution, ClipperLib::ptSubject, true);
}

// Open paths (edges, points) grown square-capped by distance, united in a
// tree; true when Clipper took any.
bool addGrownOpenPaths(ClipperLib::Paths const& paths, double distance,
                       std::function<bool()> const* cancelled, ClipperLib::Clipper& clipper)
{
    if (paths.empty())
        return false;
    TreeUnionT tree(
        paths.size(), [&](std::size_t i) { return pathsBox(std::span(&paths[i], 1)); },
        [&](std::span<std::size_t const> items, ClipperLib::Clipper& leaf)
        {
            ClipperLib::Paths some;
            some.reserve(items.size());
            for (std::size_t const i : items)
                some.push_back(paths[i]);
            return addGrown(some, ClipperLib::etOpenSquare, distance, leaf);
        },
        cancelled);
    return tree.addTo(clipper);
}

// ---- parts of a face without width -----------------------------------------------
//
// Where a face's outline runs out along a line and straight back (a spike, a
// slit, a bridge between two lobes) the face has no width, and the union of
// its lobes keeps nothing of that part outside them. The winding number
// changes across every edge that no other edge runs along, so a point of the
// outline with the same winding on both sides lies on two edges that run
// along each other the opposite way. Those edges go into the cover as lines,
// so that every corner of the face takes room.

// An edge of a face path on its line: the line's reduced direction (turned
// to point to +x, or +y when upright) and offset, the edge's interval along
// that direction, and whether it runs the other way.
struct LineEdgeT
{
    ClipperLib::cInt m_Dx;
    ClipperLib::cInt m_Dy;
    __int128 m_Offset;
    __int128 m_Start;
    __int128 m_End;
    bool m_Backward;
    std::size_t m_Edge; // index of its first point in the path
};

bool sameLine(LineEdgeT const& a, LineEdgeT const& b)
{
    return a.m_Dx == b.m_Dx && a.m_Dy == b.m_Dy && a.m_Offset == b.m_Offset;
}

// The edges of the path (closed implicitly) that run along another of its
// edges the other way, as the indices of their first points, written to
// doubled (in path order); scratch is reused.
void doubledBackEdges(ClipperLib::Path const& path, std::vector<LineEdgeT>& scratch,
                      std::vector<std::size_t>& doubled)
{
    doubled.clear();
    scratch.clear();
    std::size_t const n = path.size();
    for (std::size_t i = 0; i < n; ++i)
    {
        ClipperLib::IntPoint const& a = path[i];
        ClipperLib::IntPoint const& b = path[i + 1 < n ? i + 1 : 0];
        ClipperLib::cInt dx = b.X - a.X;
        ClipperLib::cInt dy = b.Y - a.Y;
        if (dx == 0 && dy == 0)
            continue;
        // Grid coordinates stay within 2^60, so differences fit and their
        // products fit 128 bits.
        auto const divisor = static_cast<ClipperLib::cInt>(std::gcd(
            static_cast<std::uint64_t>(dx < 0 ? -dx : dx), static_cast<std::uint64_t>(dy < 0 ? -dy : dy)));
        dx /= divisor;
        dy /= divisor;
        bool const backward = dx < 0 || (dx == 0 && dy < 0);
        if (backward)
        {
            dx = -dx;
            dy = -dy;
        }
        auto along = [dx, dy](ClipperLib::IntPoint const& p)
        { return static_cast<__int128>(p.X) * dx + static_cast<__int128>(p.Y) * dy; };
        __int128 const from = along(a);
        __int128 const to = along(b);
        scratch.push_back({dx, dy, static_cast<__int128>(a.Y) * dx - static_cast<__int128>(a.X) * dy,
                           std::min(from, to), std::max(from, to), backward, i});
    }
    std::sort(scratch.begin(), scratch.end(),
              [](LineEdgeT const& l, LineEdgeT const& r)
              {
                  if (l.m_Dx != r.m_Dx)
                      return l.m_Dx < r.m_Dx;
                  if (l.m_Dy != r.m_Dy)
                      return l.m_Dy < r.m_Dy;
                  if (l.m_Offset != r.m_Offset)
                      return l.m_Offset < r.m_Offset;
                  return l.m_Start < r.m_Start;
              });
    // Along each line by start: an edge that begins before the end of an
    // earlier edge of the other way overlaps it, and the overlap lies on the
    // later edge, which is kept.
    for (std::size_t first = 0; first < scratch.size();)
    {
        std::size_t last = first + 1;
        while (last < scratch.size() && sameLine(scratch[first], scratch[last]))
            ++last;
        bool seen[2] = {false, false};
        __int128 reach[2] = {0, 0};
        for (std::size_t k = first; k < last; ++k)
        {
            LineEdgeT const& edge = scratch[k];
            int const way = edge.m_Backward ? 1 : 0;
            if (seen[1 - way] && reach[1 - way] > edge.m_Start)
                doubled.push_back(edge.m_Edge);
            reach[way] = seen[way] ? std::max(reach[way], edge.m_End) : edge.m_End;
            seen[way] = true;
        }
        first = last;
    }
    std::sort(doubled.begin(), doubled.end());
}

struct FaceScratchT
{
    ClipperLib::Path m_Path;
    ClipperLib::Clipper m_Clipper;
    ClipperLib::Paths m_Lobes;
    std::vector<LineEdgeT> m_LineEdges;
    std::vector<std::size_t> m_Doubled;
    ClipperLib::Path m_Distinct;
    std::vector<PointT> m_Points;
};

// What addFace found a face to be.
enum class FaceKindT : std::uint8_t
{
    Line,          // no area: the whole face is a line
    Area,          // its area holds all of it
    AreaWithLines, // area, and edges without width outside it
    AreaAndLine,   // area that unions may not keep: the whole face is a line as well
};

// The closed path's points without repeated ones (in a row, or the last
// as the first), written to out.
void distinctPoints(ClipperLib::Path const& path, ClipperLib::Path& out)
{
    out.clear();
    out.reserve(path.size());
    for (ClipperLib::IntPoint const& p : path)
        if (out.empty() || !(out.back() == p))
            out.push_back(p);
    while (out.size() > 1 && out.back() == out.front())
        out.pop_back();
}

// ---- faces thinner than the grid across ---------------------------------------------
//
// Clipper's sweep rounds where edges meet its sweep line to the grid: edges
// less than a grid unit apart there may pass for edges that touch or cross.
// A face whose sides run that near each other (a strip along a zigzag of
// steep teeth, however long, however much area it has) keeps part of its
// area in its own union, and what is left, slivers of the same kind,
// vanishes in the next union with the faces around it. The longest-edge
// test takes such a strip for an area: its area grows with its teeth, its
// longest edge does not. So a face is a line as well as an area, which
// takes its room whatever the unions make of the area, when it is thin on
// average (twice the area it covers over its perimeter below
// kThinFaceWidth), when its own union keeps less than the area it covers,
// or when two of its edges run back along each other a grid unit or two
// apart with the face between them (a sliver that a later union may lose
// although its own union kept it).

// Twice the signed area of a closed path (grid units squared, counter-
// clockwise positive), about origin so that far from the UV origin it keeps
// its digits, with the sum of the magnitudes of its terms, which bounds the
// rounding of the sum.
struct AreaSumT
{
    double m_Twice = 0.0;
    double m_Magnitude = 0.0;
};

void addPathArea(ClipperLib::Path const& path, ClipperLib::IntPoint const& origin, AreaSumT& sum)
{
    std::size_t const n = path.size();
    for (std::size_t i = 0; i < n; ++i)
    {
        ClipperLib::IntPoint const& a = path[i];
        ClipperLib::IntPoint const& b = path[i + 1 < n ? i + 1 : 0];
        double const ax = static_cast<double>(a.X - origin.X);
        double const ay = static_cast<double>(a.Y - origin.Y);
        double const bx = static_cast<double>(b.X - origin.X);
        double const by = static_cast<double>(b.Y - origin.Y);
        sum.m_Twice += ax * by - bx * ay;
        sum.m_Magnitude += std::fabs(ax * by) + std::fabs(bx * ay);
    }
}

// A sum in double of n terms, each a product, is off by at most about
// n * 2^-53 of the sum of their magnitudes; twice that is allowed.
constexpr double kAreaSumRounding = 2.220446049250313e-16; // 2^-52

// How many times the path winds round: its turns summed over a whole turn,
// rounded, at least 1. A face traced twice round sums the area it covers
// twice. A turn straight back (a spike's tip), which could count either
// way, counts as none.
double timesRound(ClipperLib::Path const& path)
{
    std::size_t const n = path.size();
    auto const edge = [&](std::size_t i)
    {
        ClipperLib::IntPoint const& a = path[i % n];
        ClipperLib::IntPoint const& b = path[(i + 1) % n];
        return DirectionT{static_cast<double>(b.X - a.X), static_cast<double>(b.Y - a.Y)};
    };
    auto const isPoint = [](DirectionT const& e) { return e.m_X == 0.0 && e.m_Y == 0.0; };
    std::size_t first = 0;
    while (first < n && isPoint(edge(first)))
        ++first;
    if (first == n)
        return 1.0;
    DirectionT previous = edge(first);
    double turned = 0.0;
    // The last step turns into the first edge again.
    for (std::size_t k = 1; k <= n; ++k)
    {
        DirectionT const e = edge(first + k);
        if (isPoint(e))
            continue;
        double const cross = previous.m_X * e.m_Y - previous.m_Y * e.m_X;
        double const dot = previous.m_X * e.m_X + previous.m_Y * e.m_Y;
        if (!(cross == 0.0 && dot < 0.0))
            turned += std::atan2(cross, dot);
        previous = e;
    }
    return std::max(1.0, std::fabs(std::round(turned / (2.0 * std::numbers::pi))));
}

// Two edges of a face that run back along each other nearer than this
// (grid units), the face between them, may be joined by Clipper.
constexpr double kSideBySideGap = 2.0;
// Edges run back along each other when they point more than a right angle
// apart and the sine of the angle between their lines is at most this:
// steeper edges stay that near over a few grid units at most.
constexpr double kSideBySideSine = 0.25;
// Faces of at most this many corners test every pair of their edges.
constexpr std::size_t kAllEdgePairsCorners = 32;

// Whether the edges a0-a1 and b0-b1 (of nonzero length, of a face wound
// counter-clockwise) run back along each other nearer than kSideBySideGap,
// the face between them: a sliver. Along the stretch where both lie, b's
// height above a's line changes linearly; where b lies on a's left, a lies
// on b's, and the face between them. Where it lies on a's right, a slit of
// the outside lies between them, whose loss takes no room from others;
// unless the face crosses itself (bothSides), when the face wound the
// other way may lie there.
bool runBackSideBySide(ClipperLib::IntPoint const& a0, ClipperLib::IntPoint const& a1,
                       ClipperLib::IntPoint const& b0, ClipperLib::IntPoint const& b1, bool bothSides)
{
    double const ux = static_cast<double>(a1.X - a0.X);
    double const uy = static_cast<double>(a1.Y - a0.Y);
    double const vx = static_cast<double>(b1.X - b0.X);
    double const vy = static_cast<double>(b1.Y - b0.Y);
    if (!(ux * vx + uy * vy < 0.0))
        return false;
    double const cross = ux * vy - uy * vx;
    double const uu = ux * ux + uy * uy;
    if (cross * cross > kSideBySideSine * kSideBySideSine * uu * (vx * vx + vy * vy))
        return false;
    double const length = std::sqrt(uu);
    // b's ends along a (from a0) and above it.
    auto const along = [&](ClipperLib::IntPoint const& p)
    { return (static_cast<double>(p.X - a0.X) * ux + static_cast<double>(p.Y - a0.Y) * uy) / length; };
    auto const above = [&](ClipperLib::IntPoint const& p)
    { return (ux * static_cast<double>(p.Y - a0.Y) - uy * static_cast<double>(p.X - a0.X)) / length; };
    double const t0 = along(b0);
    double const t1 = along(b1);
    double const h0 = above(b0);
    double const h1 = above(b1);
    double const low = std::max(0.0, std::min(t0, t1));
    double const high = std::min(length, std::max(t0, t1));
    if (!(low < high))
        return false;
    auto const height = [&](double t) { return h0 + (h1 - h0) * (t - t0) / (t1 - t0); };
    double const least = std::min(height(low), height(high));
    double const most = std::max(height(low), height(high));
    // Heights within (0, gap], or [-gap, 0) too, over part of the stretch.
    return (most > 0.0 && least <= kSideBySideGap) || (bothSides && least < 0.0 && most >= -kSideBySideGap);
}

// Whether two edges of the closed path, not neighbours, run back along
// each other side by side (runBackSideBySide; crossesItself for bothSides):
// a sliver of the face that Clipper's unions may lose. Near-linear in
// the corners where edges keep apart (foundation/edge_pairs.hpp); the
// cancel is asked as the pairs go by.
bool anyEdgesSideBySide(ClipperLib::Path const& path, bool crossesItself, FaceScratchT& scratch,
                        std::function<bool()> const* cancelled)
{
    ClipperLib::Path& distinct = scratch.m_Distinct;
    distinctPoints(path, distinct);
    std::size_t const n = distinct.size();
    auto const sideBySide = [&](std::size_t i, std::size_t j)
    {
        return runBackSideBySide(distinct[i], distinct[(i + 1) % n], distinct[j], distinct[(j + 1) % n],
                                 crossesItself);
    };
    if (n <= kAllEdgePairsCorners)
    {
        for (std::size_t i = 0; i + 2 < n; ++i)
            for (std::size_t j = i + 2; j < (i == 0 ? n - 1 : n); ++j)
                if (sideBySide(i, j))
                    return true;
        return false;
    }
    std::vector<PointT>& points = scratch.m_Points;
    points.clear();
    for (ClipperLib::IntPoint const& p : distinct)
        points.emplace_back(static_cast<double>(p.X), static_cast<double>(p.Y));
    points.push_back(points.front());
    std::size_t const ringEnd[] = {points.size()};
    return anyNearEdgePair({points, ringEnd}, kSideBySideGap / 2.0, sideBySide, cancelled);
}

// The face's paths added to the clipper wound counter-clockwise throughout
// when it has area (twice its area over its longest edge at least
// kThinFaceWidth); a face Clipper takes nothing of has no area on its grid
// either. Only a face that is not convex can double back on itself, or
// lose area in its own union.
FaceKindT addFace(RingT const& ring, ClipperLib::Clipper& clipper, FaceScratchT& scratch,
                  std::function<bool()> const* cancelled)
{
    EdgeLengthsT const lengths = edgeLengths(ring);
    double const thin = kThinFaceWidth * lengths.m_Longest;
    double const thinOnAverage = kThinFaceWidth * lengths.m_Perimeter;
    scratch.m_Path.clear();
    ringToClipperPath(ring, scratch.m_Path, true);
    if (isConvexPath(scratch.m_Path))
    {
        double const area = ringArea2(ring);
        if (!(area > thin) || !clipper.AddPath(scratch.m_Path, ClipperLib::ptSubject, true))
            return FaceKindT::Line;
        return area > thinOnAverage ? FaceKindT::Area : FaceKindT::AreaAndLine;
    }
    scratch.m_Clipper.Clear();
    scratch.m_Lobes.clear();
    if (scratch.m_Clipper.AddPath(scratch.m_Path, ClipperLib::ptSubject, true))
        executeUnion(scratch.m_Clipper, scratch.m_Lobes);
    ClipperLib::IntPoint const origin = scratch.m_Path.front();
    AreaSumT kept;
    std::size_t terms = scratch.m_Path.size();
    for (ClipperLib::Path const& lobe : scratch.m_Lobes)
    {
        addPathArea(lobe, origin, kept);
        terms += lobe.size();
    }
    double const unitArea = kClipperUnit * kClipperUnit;
    if (!(kept.m_Twice * unitArea > thin) || !clipper.AddPaths(scratch.m_Lobes, ClipperLib::ptSubject, true))
        return FaceKindT::Line;
    // What the face covers: its area once, whichever way round (a bowtie's
    // lobes cancel in its sum, and its union keeps both).
    AreaSumT own;
    addPathArea(scratch.m_Path, origin, own);
    double const covered = std::fabs(own.m_Twice) / timesRound(scratch.m_Path);
    double const rounding =
        kAreaSumRounding * static_cast<double>(terms) * (kept.m_Magnitude + own.m_Magnitude);
    // Its union keeps more than its area once where its lobes wind both
    // ways: it crosses itself.
    bool const crossesItself = kept.m_Twice > covered + rounding;
    if (kept.m_Twice < covered - rounding || !(std::max(kept.m_Twice, covered) * unitArea > thinOnAverage) ||
        anyEdgesSideBySide(scratch.m_Path, crossesItself, scratch, cancelled))
        return FaceKindT::AreaAndLine;
    doubledBackEdges(scratch.m_Path, scratch.m_LineEdges, scratch.m_Doubled);
    return scratch.m_Doubled.empty() ? FaceKindT::Area : FaceKindT::AreaWithLines;
}

// The whole face as a line: its closed corner ring.
PolygonT faceLine(RingT const& ring)
{
    PolygonT line;
    line.m_Outer = ring;
    if (!(line.m_Outer.front() == line.m_Outer.back()))
        line.m_Outer.push_back(line.m_Outer.front());
    return line;
}

// Each edge of the face that doubles back, as a line of its own.
void addDoubledBackLines(RingT const& ring, FaceScratchT& scratch, PolygonArrayT::PolygonsT& lines)
{
    scratch.m_Path.clear();
    ringToClipperPath(ring, scratch.m_Path, true);
    doubledBackEdges(scratch.m_Path, scratch.m_LineEdges, scratch.m_Doubled);
    auto const toUv = [](ClipperLib::IntPoint const& p)
    { return PointT(static_cast<double>(p.X) * kClipperUnit, static_cast<double>(p.Y) * kClipperUnit); };
    std::size_t const n = scratch.m_Path.size();
    for (std::size_t const i : scratch.m_Doubled)
    {
        PointT const a = toUv(scratch.m_Path[i]);
        PolygonT line;
        line.m_Outer = {a, toUv(scratch.m_Path[i + 1 < n ? i + 1 : 0]), a};
        lines.push_back(std::move(line));
    }
}

// Moves the polygons through an array of their own for the edit, so that
// they change exactly as an array's polygons do (mirrored rings corrected).
template <typename EditT> void editPolygons(PolygonArrayT::PolygonsT& polygons, EditT&& edit)
{
    PolygonArrayT array;
    array.setUnitedPolygons(std::move(polygons));
    edit(array);
    polygons = array.releasePolygons();
}

// One face whose union Clipper's sweep takes long: a comb of thin teeth, a
// star of thin spikes. Clipper keeps every edge a horizontal line meets in a
// list that each new edge walks, and walks the output rings at each join,
// so a union costs about the edges times the edges such a line meets: one
// call of seconds at 30,000 corners, which no cancel reaches. Yet a face
// that is simple on Clipper's grid is its own union. So a face whose
// union would cost more than kLongSweepCost is tested for that, in
// near-linear time where its edges keep apart (foundation/edge_pairs.hpp,
// the cancel asked as the pairs go by), and then stands for its union
// itself, with the points Clipper leaves out (repeated ones, and those in
// a line with their neighbours) left out alike: the union's points,
// from a corner of their own. A face that meets itself is united by Clipper.
constexpr double kLongSweepCost = 16777216.0; // edges x edges met: a tenth of a second or so

// Edges times the edges a horizontal line meets on average.
double sweepCost(ClipperLib::Path const& path)
{
    if (path.size() < 3)
        return 0.0;
    ClipperLib::cInt low = path.front().Y;
    ClipperLib::cInt high = low;
    double heights = 0.0;
    for (std::size_t i = 0; i < path.size(); ++i)
    {
        ClipperLib::IntPoint const& a = path[i];
        ClipperLib::IntPoint const& b = path[i + 1 < path.size() ? i + 1 : 0];
        heights += std::fabs(static_cast<double>(b.Y) - static_cast<double>(a.Y));
        low = std::min(low, a.Y);
        high = std::max(high, a.Y);
    }
    if (high == low)
        return 0.0;
    return static_cast<double>(path.size()) * heights / (static_cast<double>(high) - static_cast<double>(low));
}

// The sign of the turn from a to b to c.
int turnSign(ClipperLib::IntPoint const& a, ClipperLib::IntPoint const& b, ClipperLib::IntPoint const& c)
{
    __int128 const cross =
        static_cast<__int128>(b.X - a.X) * (c.Y - a.Y) - static_cast<__int128>(b.Y - a.Y) * (c.X - a.X);
    return (cross > 0) - (cross < 0);
}

// Whether p, on the line through a and b, lies between them (ends included).
bool onSegment(ClipperLib::IntPoint const& a, ClipperLib::IntPoint const& b, ClipperLib::IntPoint const& p)
{
    return std::min(a.X, b.X) <= p.X && p.X <= std::max(a.X, b.X) && std::min(a.Y, b.Y) <= p.Y &&
           p.Y <= std::max(a.Y, b.Y);
}

// Whether the segments have a point in common, exactly.
bool segmentsShareAPoint(ClipperLib::IntPoint const& a0, ClipperLib::IntPoint const& a1,
                         ClipperLib::IntPoint const& b0, ClipperLib::IntPoint const& b1)
{
    int const s0 = turnSign(a0, a1, b0);
    int const s1 = turnSign(a0, a1, b1);
    int const s2 = turnSign(b0, b1, a0);
    int const s3 = turnSign(b0, b1, a1);
    if (s0 * s1 < 0 && s2 * s3 < 0)
        return true;
    return (s0 == 0 && onSegment(a0, a1, b0)) || (s1 == 0 && onSegment(a0, a1, b1)) ||
           (s2 == 0 && onSegment(b0, b1, a0)) || (s3 == 0 && onSegment(b0, b1, a1));
}

// The face's path without repeated points and without the points in a line
// with their neighbours (again and again, as Clipper leaves them out of a
// union), when it is simple on the grid: no corner turns straight back, and
// no two edges meet but neighbours at their corner. Empty otherwise. Of a
// simple path, sideBySide tells whether two edges run back along each other
// side by side (anyEdgesSideBySide), found among the same pairs of edges.
ClipperLib::Path simplePath(ClipperLib::Path const& path, std::function<bool()> const* cancelled,
                            bool& sideBySide)
{
    sideBySide = false;
    ClipperLib::Path distinct;
    distinctPoints(path, distinct);
    std::size_t const n = distinct.size();
    if (n < 3)
        return {};
    for (std::size_t i = 0; i < n; ++i)
    {
        ClipperLib::IntPoint const& a = distinct[i];
        ClipperLib::IntPoint const& b = distinct[(i + 1) % n];
        ClipperLib::IntPoint const& c = distinct[(i + 2) % n];
        // In a line and turning back: a spike, which no union keeps.
        if (turnSign(a, b, c) == 0 &&
            static_cast<__int128>(b.X - a.X) * (c.X - b.X) + static_cast<__int128>(b.Y - a.Y) * (c.Y - b.Y) < 0)
            return {};
    }

    // The pairs of edges whose boxes meet, on the doubles of the grid points
    // (exact up to 2^53 units, far beyond any UV the raster takes).
    std::vector<PointT> points;
    points.reserve(n + 1);
    for (ClipperLib::IntPoint const& p : distinct)
        points.emplace_back(static_cast<double>(p.X), static_cast<double>(p.Y));
    points.push_back(points.front());
    std::size_t const ringEnd[] = {points.size()};
    auto const meet = [&](std::size_t i, std::size_t j)
    {
        ClipperLib::IntPoint const& a0 = distinct[i];
        ClipperLib::IntPoint const& a1 = distinct[(i + 1) % n];
        ClipperLib::IntPoint const& b0 = distinct[j];
        ClipperLib::IntPoint const& b1 = distinct[(j + 1) % n];
        if (segmentsShareAPoint(a0, a1, b0, b1))
            return true;
        sideBySide = sideBySide || runBackSideBySide(a0, a1, b0, b1, false);
        return false;
    };
    // Boxes each grown by half the gap meet where edges come that near.
    if (anyNearEdgePair({points, ringEnd}, kSideBySideGap / 2.0, meet, cancelled))
        return {};

    // Drops the points in a line with their neighbours; each drop may put
    // the point before it in a line with its new neighbours.
    ClipperLib::Path kept;
    kept.reserve(n);
    for (ClipperLib::IntPoint const& p : distinct)
    {
        while (kept.size() >= 2 && turnSign(kept[kept.size() - 2], kept.back(), p) == 0)
            kept.pop_back();
        kept.push_back(p);
    }
    // Round the closing corners, until both ends turn.
    std::size_t first = 0;
    while (kept.size() - first >= 3)
    {
        std::size_t const last = kept.size() - 1;
        if (turnSign(kept[last - 1], kept[last], kept[first]) == 0)
            kept.pop_back();
        else if (turnSign(kept[last], kept[first], kept[first + 1]) == 0)
            ++first;
        else
            break;
    }
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(first));
    if (kept.size() < 3)
        return {};
    return kept;
}

// The cover of one face as its own union (see kLongSweepCost), or nothing
// where Clipper unites it.
std::optional<ShapeCoverT> simpleFaceCover(RingT const& ring, std::function<bool()> const* cancelled)
{
    ClipperLib::Path path;
    ringToClipperPath(ring, path, true);
    if (sweepCost(path) <= kLongSweepCost)
        return std::nullopt;
    bool sideBySide = false;
    ClipperLib::Path const simple = simplePath(path, cancelled, sideBySide);
    if (simple.empty())
        return std::nullopt;
    AreaSumT area;
    addPathArea(simple, simple.front(), area);
    double const twice = std::fabs(area.m_Twice) * kClipperUnit * kClipperUnit;
    EdgeLengthsT const lengths = edgeLengths(ring);
    // A face that thin is a line (addFace).
    if (!(twice > kThinFaceWidth * lengths.m_Longest))
        return std::nullopt;
    PolygonT polygon;
    clipperPathToRing(simple, polygon.m_Outer);
    // As a Clipper union's outer ring (collectPolyTree).
    correctPolygon(polygon);
    ShapeCoverT cover;
    cover.m_Areas.push_back(std::move(polygon));
    // One that thin on average, or with a sliver, is a line as well
    // (addFace): a later union may lose what its own union keeps.
    if (!(twice > kThinFaceWidth * lengths.m_Perimeter) || sideBySide)
        cover.m_Lines.push_back(faceLine(ring));
    return cover;
}

} // namespace

void ShapeCoverT::transform(Matrix3x3T const& m)
{
    for (PolygonArrayT::PolygonsT* polygons : {&m_Areas, &m_Lines})
        editPolygons(*polygons, [&m](PolygonArrayT& array) { array.transform(m); });
}

void ShapeCoverT::scale(double sx, double sy)
{
    for (PolygonArrayT::PolygonsT* polygons : {&m_Areas, &m_Lines})
        editPolygons(*polygons, [sx, sy](PolygonArrayT& array) { array.scale(sx, sy); });
}

void ShapeCoverT::append(ShapeCoverT const& other)
{
    m_AreasUnited = m_Areas.empty() ? other.m_AreasUnited : m_Areas.size() + other.m_Areas.size() < 2;
    m_Areas.insert(m_Areas.end(), other.m_Areas.begin(), other.m_Areas.end());
    m_Lines.insert(m_Lines.end(), other.m_Lines.begin(), other.m_Lines.end());
}

ShapeCoverT uniteFaces(std::vector<RingT> const& faces, std::function<bool()> const* cancelled)
{
    if (faces.size() == 1 && !faces.front().empty())
        if (std::optional<ShapeCoverT> cover = simpleFaceCover(faces.front(), cancelled))
            return std::move(*cover);
    // Written by the leaves, one element per face.
    std::vector<FaceKindT> kinds(faces.size(), FaceKindT::Line);
    TreeUnionT tree(
        faces.size(), [&](std::size_t i) { return ringBox(faces[i]); },
        [&](std::span<std::size_t const> items, ClipperLib::Clipper& clipper)
        {
            FaceScratchT scratch;
            bool any = false;
            for (std::size_t const i : items)
            {
                if (!faces[i].empty())
                    kinds[i] = addFace(faces[i], clipper, scratch, cancelled);
                any = any || kinds[i] != FaceKindT::Line;
            }
            return any;
        },
        cancelled);
    ClipperLib::Clipper clipper;
    ClipperLib::PolyTree united;
    if (tree.addTo(clipper))
        executeUnion(clipper, united);

    ShapeCoverT cover;
    cover.m_Areas = treePolygons(united);
    PolygonArrayT::PolygonsT lines;
    FaceScratchT scratch;
    for (std::size_t i = 0; i < faces.size(); ++i)
    {
        if (kinds[i] == FaceKindT::AreaWithLines)
            addDoubledBackLines(faces[i], scratch, lines);
        if ((kinds[i] == FaceKindT::Line || kinds[i] == FaceKindT::AreaAndLine) && !faces[i].empty())
            lines.push_back(faceLine(faces[i]));
    }
    cover.m_Lines = std::move(lines);
    return cover;
}

namespace
{

// A polygon whose rings have more points than this grows piece by piece.
// A long outline's edges are short beside the distance it grows by (a ring
// of 10,000 quads at any margin), and one offset of it then meets each edge
// with the tens of edges around it, and walks the whole ring for each
// meeting: seconds in one library call that no cancel reaches, paid again
// at every new scale of a search.
constexpr std::size_t kPiecewiseGrowthPoints = 4096;
// Edges of one piece.
constexpr std::size_t kGrowthPieceEdges = 256;
// A piece's path is first thinned by this share of the distance, and grows
// by that much more: a smooth outline then keeps an edge per few multiples
// of the distance rather than per face.
constexpr double kPieceThinningShare = 1.0 / 64.0;
// Points one thinned edge may stand for: bounds the distance tests per kept
// point.
constexpr std::size_t kMaxThinnedSpan = 64;
// Lines beyond which they grow run by run (growLinesInPieces): united in
// one tree, lines strung out along an axis (a zigzag of thousands of faces
// without width along a seam) all meet the sweep of the tree's last library
// call at once, which then runs for minutes that no cancel reaches.
constexpr std::size_t kPiecewiseGrowthLines = 4096;

std::size_t pointCount(std::span<ClipperLib::Path const> paths)
{
    std::size_t count = 0;
    for (ClipperLib::Path const& path : paths)
        count += path.size();
    return count;
}

// Open paths grown square-capped by distance, mitred where they bend, united
// with one another only, added to out.
void appendGrownOpenPaths(ClipperLib::Paths const& paths, double distance, PolygonArrayT::PolygonsT& out)
{
    ClipperLib::ClipperOffset offsetter(kClipperOffsetMiterLimit, kClipperArcTolerance);
    offsetter.AddPaths(paths, ClipperLib::jtMiter, ClipperLib::etOpenSquare);
    ClipperLib::PolyTree tree;
    withAllocationsChecked([&] { offsetter.Execute(tree, distance * kClipperScale); });
    PolygonArrayT::PolygonsT grown = treePolygons(tree);
    std::move(grown.begin(), grown.end(), std::back_inserter(out));
}

// Squared distance (grid units) from p to the segment a-b.
double squaredSegmentDistance(ClipperLib::IntPoint const& p, ClipperLib::IntPoint const& a,
                              ClipperLib::IntPoint const& b)
{
    double const ux = static_cast<double>(b.X - a.X);
    double const uy = static_cast<double>(b.Y - a.Y);
    double const px = static_cast<double>(p.X - a.X);
    double const py = static_cast<double>(p.Y - a.Y);
    double const length2 = ux * ux + uy * uy;
    double const t = length2 > 0.0 ? std::clamp((px * ux + py * uy) / length2, 0.0, 1.0) : 0.0;
    double const dx = px - t * ux;
    double const dy = py - t * uy;
    return dx * dx + dy * dy;
}

// The closed path thinned (kept points in order, the first always kept,
// not repeated at the end): every point left out lies within tolerance
// (grid units) of the kept edge that replaces it, so every edge of path does
// too (the distance to a segment is convex along an edge). Greedy, each kept
// edge standing for at most kMaxThinnedSpan points: at most kMaxThinnedSpan
// distance tests per point.
void thinClosedPath(ClipperLib::Path const& path, double tolerance, ClipperLib::Path& out)
{
    out.clear();
    std::size_t const n = path.size();
    double const limit = tolerance * tolerance;
    auto const at = [&](std::size_t i) -> ClipperLib::IntPoint const& { return path[i % n]; };
    std::size_t anchor = 0;
    while (anchor < n)
    {
        out.push_back(path[anchor]);
        std::size_t reach = anchor + 1;
        for (std::size_t end = anchor + 2; end <= n && end - anchor <= kMaxThinnedSpan; ++end)
        {
            bool holds = true;
            for (std::size_t i = anchor + 1; i < end && holds; ++i)
                holds = squaredSegmentDistance(at(i), at(anchor), at(end)) <= limit;
            if (!holds)
                break;
            reach = end;
        }
        anchor = reach;
    }
}

// A polygon grown piece by piece. Each ring is thinned by a share t of the
// distance d; the thinned polygon Q stands for the polygon P, and every ring
// of Q, in runs of kGrowthPieceEdges edges, grows on both sides as an open
// path with square ends by d + t (and a grid unit for rounding). Together
// they hold every point within d of P:
// - a point within t of P's boundary, or outside P within d of it, lies
//   within d + t of Q's boundary, which is within t of P's;
// - a point of P further than t from its boundary lies in Q: moving each
//   ring of P onto Q's (no point moving further than t) never crosses it,
//   so its winding, one inside P, stays the same (even-odd or non-zero).
// The runs are mitred where they bend, as the whole offset is, and squared,
// a little wider, where two runs meet. Tips of the thinned rings sharp
// enough for the offset to leave without a cap grow on their own, as the
// polygons' own tips do. The polygons overlap; nothing unites them.
// cancelled is asked before each run.
void growInPieces(std::span<ClipperLib::Path const> paths, double distance, std::function<bool()> const* cancelled,
                  PolygonArrayT::PolygonsT& out)
{
    double const share = distance * kPieceThinningShare;
    double const grown = distance + share + 1.0 / kClipperScale;
    ClipperLib::Paths thinned(paths.size());
    for (std::size_t r = 0; r < paths.size(); ++r)
    {
        throwIfCancelled(cancelled);
        thinClosedPath(paths[r], share * kClipperScale, thinned[r]);
    }
    PolygonT polygon;
    clipperPathToRing(thinned.front(), polygon.m_Outer);
    for (std::size_t r = 1; r < thinned.size(); ++r)
        if (!thinned[r].empty())
            clipperPathToRing(thinned[r], polygon.m_Inners.emplace_back());
    correctPolygon(polygon);
    out.push_back(std::move(polygon));

    ClipperLib::Paths piece(1);
    for (ClipperLib::Path const& ring : thinned)
    {
        // A ring's n edges, the last back to its first point.
        std::size_t const n = ring.size();
        for (std::size_t first = 0; first < n; first += kGrowthPieceEdges)
        {
            throwIfCancelled(cancelled);
            piece.front().clear();
            for (std::size_t i = first; i <= first + kGrowthPieceEdges && i <= n; ++i)
                piece.front().push_back(ring[i % n]);
            appendGrownOpenPaths(piece, grown, out);
        }
    }
    ClipperLib::Paths tips;
    collectNeedleTips(thinned, grown * kClipperScale, tips);
    if (!tips.empty())
        appendGrownOpenPaths(tips, grown, out);
}

// Lines (edges as open paths, in ringEdges' order, so that a run's edges lie
// near each other) grown square-capped by distance, run by run of
// kGrowthPieceEdges edges, each run united on its own. The runs overlap
// where they meet; nothing unites them. cancelled is asked before each run.
void growLinesInPieces(ClipperLib::Paths const& edges, double distance, std::function<bool()> const* cancelled,
                       PolygonArrayT::PolygonsT& out)
{
    ClipperLib::Paths run;
    for (std::size_t first = 0; first < edges.size(); first += kGrowthPieceEdges)
    {
        throwIfCancelled(cancelled);
        auto const begin = edges.begin() + static_cast<std::ptrdiff_t>(first);
        run.assign(begin, begin + static_cast<std::ptrdiff_t>(std::min(kGrowthPieceEdges, edges.size() - first)));
        appendGrownOpenPaths(run, distance, out);
    }
}

} // namespace

PolygonArrayT growCover(ShapeCoverT const& cover, double distance, std::function<bool()> const* cancelled)
{
    if (!(distance >= 0.0) || !std::isfinite(distance))
        throw InputErrorT("Offset distance out of range: " + std::to_string(distance));
    bool const hasLines = !cover.m_Lines.empty();
    if (distance == 0.0 && !hasLines)
    {
        PolygonArrayT areas;
        if (cover.m_AreasUnited)
            areas.setUnitedPolygons(PolygonArrayT::PolygonsT(cover.m_Areas));
        else
            areas.setPolygons(PolygonArrayT::PolygonsT(cover.m_Areas));
        return areas;
    }

    ClipperLib::Paths paths;
    std::vector<std::size_t> starts;
    std::vector<RingT> collapsed;
    addAreaPaths(cover.m_Areas, paths, starts, collapsed);
    ClipperLib::Clipper united;
    bool any = false;
    // The polygons of very many points, by their runs in paths.
    std::vector<std::size_t> inPieces;
    auto const polygonPaths = [&](std::size_t k)
    { return std::span<ClipperLib::Path const>(paths.data() + starts[k], starts[k + 1] - starts[k]); };
    if (distance > 0.0)
    {
        // Polygon by polygon (each with its holes), grown, united in a tree.
        std::vector<std::size_t> whole;
        for (std::size_t k = 0; k + 1 < starts.size(); ++k)
            (pointCount(polygonPaths(k)) > kPiecewiseGrowthPoints ? inPieces : whole).push_back(k);
        TreeUnionT tree(
            whole.size(), [&](std::size_t i) { return pathsBox(polygonPaths(whole[i])); },
            [&](std::span<std::size_t const> items, ClipperLib::Clipper& clipper)
            {
                ClipperLib::Paths some;
                for (std::size_t const i : items)
                {
                    std::span<ClipperLib::Path const> const own = polygonPaths(whole[i]);
                    some.insert(some.end(), own.begin(), own.end());
                }
                return addGrown(some, ClipperLib::etClosedPolygon, distance, clipper);
            },
            cancelled);
        any = tree.addTo(united);
        ClipperLib::Paths tips;
        collectNeedleTips(paths, distance * kClipperScale, tips);
        any = addGrownOpenPaths(tips, distance, cancelled, united) || any;
    }
    else
    {
        any = united.AddPaths(paths, ClipperLib::ptSubject, true);
    }
    ClipperLib::Paths edges;
    if (hasLines || !collapsed.empty())
        edges = ringEdges(cover.m_Lines, collapsed);
    double const lineDistance = std::max(distance, kMinLineGrowth);
    bool const linesInPieces = edges.size() > kPiecewiseGrowthLines;
    if (!edges.empty() && !linesInPieces)
        any = addGrownOpenPaths(edges, lineDistance, cancelled, united) || any;
    // Pieces grow on their own, after the union, and stay apart from it.
    bool const anyPieces = !inPieces.empty() || linesInPieces;
    if (!any && !anyPieces)
        throwInvalidIslandsError();
    PolygonArrayT::PolygonsT polygons;
    if (any)
    {
        ClipperLib::PolyTree tree;
        executeUnion(united, tree);
        polygons = treePolygons(tree);
    }
    PolygonArrayT result;
    if (!anyPieces)
    {
        result.setUnitedPolygons(std::move(polygons));
        return result;
    }
    for (std::size_t const k : inPieces)
        growInPieces(polygonPaths(k), distance, cancelled, polygons);
    if (linesInPieces)
        growLinesInPieces(edges, lineDistance, cancelled, polygons);
    result.setPolygons(std::move(polygons));
    return result;
}

} // namespace tgrx_core
