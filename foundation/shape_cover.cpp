#include "foundation/shape_cover.hpp"

#include "foundation/allocation_failures.hpp"
#include "foundation/errors.hpp"
#include "foundation/polygon_offset.hpp"

#include <polyclipping/clipper.hpp>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <stdexcept>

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

double longestEdge(RingT const& ring)
{
    double longest = 0.0;
    for (std::size_t i = 0; i + 1 < ring.size(); ++i)
        longest = std::max(longest, std::hypot(ring[i + 1].m_X - ring[i].m_X, ring[i + 1].m_Y - ring[i].m_Y));
    if (!ring.empty())
        longest = std::max(longest, std::hypot(ring.front().m_X - ring.back().m_X, ring.front().m_Y - ring.back().m_Y));
    return longest;
}

// Every edge of a ring as an open Clipper path of its own: each gets square
// caps at both ends. One path through a thin ring would turn back on itself,
// and Clipper squares such a turn only when it bends the convex way.
void addRingEdges(RingT const& ring, ClipperLib::ClipperOffset& offsetter)
{
    ClipperLib::Path edge(2);
    std::size_t const n = ring.size();
    if (n == 1)
    {
        edge.assign(1, pointToClipper(ring.front()));
        offsetter.AddPath(edge, ClipperLib::jtMiter, ClipperLib::etOpenSquare);
        edge.resize(2);
        return;
    }
    for (std::size_t i = 0; i < n; ++i)
    {
        std::size_t const j = i + 1 < n ? i + 1 : 0;
        if (j == 0 && ring.front() == ring.back())
            break;
        edge[0] = pointToClipper(ring[i]);
        edge[1] = pointToClipper(ring[j]);
        // A zero-length edge is a point: Clipper squares it.
        if (edge[0] == edge[1])
            edge.resize(1);
        offsetter.AddPath(edge, ClipperLib::jtMiter, ClipperLib::etOpenSquare);
        edge.resize(2);
    }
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

// The area polygons as Clipper paths. A polygon whose outer ring has no
// area left on the offset grid (an island packed at a small scale: areas
// are told from lines at the input scale) would vanish from the offset; its
// outer ring goes to collapsed instead, to be grown as lines.
void addAreaPaths(PolygonArrayT const& areas, ClipperLib::Paths& paths, std::vector<RingT>& collapsed)
{
    auto const polygons = areas.polygons();
    for (PolygonT const& polygon : polygons.get())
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
        for (RingT const& hole : polygon.m_Inners)
        {
            if (hole.empty())
                continue;
            paths.emplace_back();
            ringToClipperPath(hole, paths.back(), false);
        }
    }
}

} // namespace

void ShapeCoverT::transform(Matrix3x3T const& m)
{
    m_Areas.transform(m);
    m_Lines.transform(m);
}

void ShapeCoverT::scale(double sx, double sy)
{
    m_Areas.scale(sx, sy);
    m_Lines.scale(sx, sy);
}

void ShapeCoverT::append(ShapeCoverT const& other)
{
    m_Areas.append(other.m_Areas);
    m_Lines.append(other.m_Lines);
}

ShapeCoverT uniteFaces(std::vector<RingT> const& faces)
{
    ShapeCoverT cover;
    ClipperLib::Clipper clipper;
    ClipperLib::Path path;
    PolygonArrayT::PolygonsT lines;
    bool anyArea = false;
    for (RingT const& face : faces)
    {
        if (face.empty())
            continue;
        double const longest = longestEdge(face);
        if (ringArea2(face) <= kThinFaceWidth * longest)
        {
            PolygonT line;
            line.m_Outer = face;
            if (!(line.m_Outer.front() == line.m_Outer.back()))
                line.m_Outer.push_back(line.m_Outer.front());
            lines.push_back(std::move(line));
            continue;
        }
        path.clear();
        // Orientation is normalised so that overlapping faces add up.
        ringToClipperPath(face, path, true);
        clipper.AddPath(path, ClipperLib::ptSubject, true);
        anyArea = true;
    }
    if (anyArea)
    {
        ClipperLib::PolyTree tree;
        if (!withAllocationsChecked(
                [&] {
                    return clipper.Execute(ClipperLib::ctUnion, tree, ClipperLib::pftNonZero,
                                           ClipperLib::pftNonZero);
                }))
            throwInvalidIslandsError();
        cover.m_Areas.setUnitedPolygons(treePolygons(tree));
    }
    cover.m_Lines.setPolygons(std::move(lines));
    return cover;
}

namespace
{

// Area paths with more points than this grow piece by piece: one offset of
// hundreds of thousands of points runs for many seconds in one library call
// (its union of the offset's own crossings), which no cancel reaches.
constexpr std::size_t kPiecewiseGrowthPoints = 65536;
// Edges of one piece.
constexpr std::size_t kGrowthPieceEdges = 256;

std::size_t pointCount(ClipperLib::Paths const& paths)
{
    std::size_t count = 0;
    for (ClipperLib::Path const& path : paths)
        count += path.size();
    return count;
}

// The areas grown piece by piece: the areas themselves, and every ring's
// edges in runs of kGrowthPieceEdges, each run grown on both sides as an
// open path with square ends. Together they hold every point within
// distance of the areas (a point outside an area lies within distance of
// its boundary), mitred where the runs bend as the whole offset is, and
// squared, a little wider, where two runs meet. The polygons overlap;
// nothing unites them. cancelled is asked before each run.
void growAreasInPieces(PolygonArrayT const& areas, ClipperLib::Paths const& paths, double distance,
                       std::function<bool()> const* cancelled, PolygonArrayT::PolygonsT& out)
{
    {
        auto const polygons = areas.polygons();
        out.insert(out.end(), polygons.get().begin(), polygons.get().end());
    }
    ClipperLib::Path piece;
    for (ClipperLib::Path const& path : paths)
    {
        std::size_t const n = path.size();
        for (std::size_t first = 0; first < n; first += kGrowthPieceEdges)
        {
            if (cancelled != nullptr && (*cancelled)())
                throw OpCancelledExceptionT();
            piece.clear();
            for (std::size_t i = first; i <= first + kGrowthPieceEdges && i <= n; ++i)
                piece.push_back(path[i % n]);
            ClipperLib::ClipperOffset offsetter(kClipperOffsetMiterLimit, kClipperArcTolerance);
            offsetter.AddPath(piece, ClipperLib::jtMiter, ClipperLib::etOpenSquare);
            ClipperLib::PolyTree tree;
            withAllocationsChecked([&] { offsetter.Execute(tree, distance * kClipperScale); });
            PolygonArrayT::PolygonsT grown = treePolygons(tree);
            std::move(grown.begin(), grown.end(), std::back_inserter(out));
        }
    }
}

} // namespace

PolygonArrayT growCover(ShapeCoverT const& cover, double distance, std::function<bool()> const* cancelled)
{
    if (!(distance >= 0.0) || !std::isfinite(distance))
        throw InputErrorT("Offset distance out of range: " + std::to_string(distance));
    bool const hasLines = !cover.m_Lines.isEmpty();
    if (distance == 0.0 && !hasLines)
        return cover.m_Areas;

    auto const offset = [](ClipperLib::ClipperOffset& offsetter, double d, ClipperLib::Paths& into)
    {
        offsetter.MiterLimit = kClipperOffsetMiterLimit;
        ClipperLib::Paths solution;
        withAllocationsChecked([&] { offsetter.Execute(solution, d * kClipperScale); });
        into.insert(into.end(), solution.begin(), solution.end());
    };
    ClipperLib::Paths paths;
    std::vector<RingT> collapsed;
    addAreaPaths(cover.m_Areas, paths, collapsed);
    bool const inPieces = distance > 0.0 && pointCount(paths) > kPiecewiseGrowthPoints;
    // Everything but the grown areas: sharp tips, lines, collapsed areas.
    ClipperLib::Paths extras;
    ClipperLib::Paths grownAreas;
    if (distance > 0.0)
    {
        if (!inPieces)
        {
            ClipperLib::ClipperOffset offsetter(kClipperOffsetMiterLimit, kClipperArcTolerance);
            offsetter.AddPaths(paths, ClipperLib::jtMiter, ClipperLib::etClosedPolygon);
            offset(offsetter, distance, grownAreas);
        }
        ClipperLib::Paths tips;
        collectNeedleTips(paths, distance * kClipperScale, tips);
        if (!tips.empty())
        {
            ClipperLib::ClipperOffset tipOffsetter(kClipperOffsetMiterLimit, kClipperArcTolerance);
            tipOffsetter.AddPaths(tips, ClipperLib::jtMiter, ClipperLib::etOpenSquare);
            offset(tipOffsetter, distance, extras);
        }
    }
    else
    {
        grownAreas = paths;
    }
    if (hasLines || !collapsed.empty())
    {
        ClipperLib::ClipperOffset offsetter(kClipperOffsetMiterLimit, kClipperArcTolerance);
        auto const lines = cover.m_Lines.polygons();
        for (PolygonT const& line : lines.get())
        {
            if (!line.m_Outer.empty())
                addRingEdges(line.m_Outer, offsetter);
        }
        for (RingT const& ring : collapsed)
            addRingEdges(ring, offsetter);
        offset(offsetter, std::max(distance, kMinLineGrowth), extras);
    }

    // The grown areas united with the rest (a union of nothing fails).
    PolygonArrayT::PolygonsT polygons;
    if (!inPieces || !extras.empty())
    {
        ClipperLib::Clipper united;
        united.AddPaths(grownAreas, ClipperLib::ptSubject, true);
        united.AddPaths(extras, ClipperLib::ptSubject, true);
        ClipperLib::PolyTree tree;
        if (!withAllocationsChecked(
                [&] {
                    return united.Execute(ClipperLib::ctUnion, tree, ClipperLib::pftNonZero,
                                          ClipperLib::pftNonZero);
                }))
            throwInvalidIslandsError();
        polygons = treePolygons(tree);
    }
    PolygonArrayT result;
    if (!inPieces)
    {
        result.setUnitedPolygons(std::move(polygons));
        return result;
    }
    growAreasInPieces(cover.m_Areas, paths, distance, cancelled, polygons);
    result.setPolygons(std::move(polygons));
    return result;
}

} // namespace tgrx_core
