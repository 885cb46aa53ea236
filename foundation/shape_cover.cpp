#include "foundation/shape_cover.hpp"

#include "foundation/allocation_failures.hpp"
#include "foundation/errors.hpp"
#include "foundation/polygon_offset.hpp"

#include <polyclipping/clipper.hpp>

#include <algorithm>
#include <cmath>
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
                [&] { return clipper.Execute(ClipperLib::ctUnion, tree, ClipperLib::pftNonZero, ClipperLib::pftNonZero); }))
            throwInvalidIslandsError();
        cover.m_Areas.setUnitedPolygons(treePolygons(tree));
    }
    cover.m_Lines.setPolygons(std::move(lines));
    return cover;
}

PolygonArrayT growCover(ShapeCoverT const& cover, double distance)
{
    if (!(distance >= 0.0) || !std::isfinite(distance))
        throw InputErrorT("Offset distance out of range: " + std::to_string(distance));
    bool const hasLines = !cover.m_Lines.isEmpty();
    if (distance == 0.0 && !hasLines)
        return cover.m_Areas;

    ClipperLib::Clipper united;
    auto offsetInto = [&](ClipperLib::ClipperOffset& offsetter, double d)
    {
        offsetter.MiterLimit = kClipperOffsetMiterLimit;
        ClipperLib::Paths solution;
        withAllocationsChecked([&] { offsetter.Execute(solution, d * kClipperScale); });
        united.AddPaths(solution, ClipperLib::ptSubject, true);
    };
    ClipperLib::Paths paths;
    std::vector<RingT> collapsed;
    addAreaPaths(cover.m_Areas, paths, collapsed);
    if (distance > 0.0)
    {
        ClipperLib::ClipperOffset offsetter(kClipperOffsetMiterLimit, kClipperArcTolerance);
        offsetter.AddPaths(paths, ClipperLib::jtMiter, ClipperLib::etClosedPolygon);
        offsetInto(offsetter, distance);
    }
    else
    {
        united.AddPaths(paths, ClipperLib::ptSubject, true);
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
        offsetInto(offsetter, std::max(distance, kMinLineGrowth));
    }
    ClipperLib::PolyTree tree;
    if (!withAllocationsChecked(
            [&] { return united.Execute(ClipperLib::ctUnion, tree, ClipperLib::pftNonZero, ClipperLib::pftNonZero); }))
        throwInvalidIslandsError();
    PolygonArrayT result;
    result.setUnitedPolygons(treePolygons(tree));
    return result;
}

} // namespace tgrx_core
