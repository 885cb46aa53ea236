#include "island/topology/topo_loop_polygons.hpp"

#include "island/topology/topo_loop_predicates.hpp"
#include "island/topology/topo_loop_split.hpp"
#include "island/topology/topo_repair_context.hpp"
#include "foundation/errors.hpp"
#include "foundation/geometry_bg.hpp"
#include "foundation/polygon_array.hpp"

#include <cmath>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace tgrx_core
{

namespace bg = boost::geometry;

namespace
{

// Valid as a clockwise closed ring, after reversing a ring whose only defect
// is its orientation.
bool makeValidRing(RingT& ring)
{
    bg::validity_failure_type failure = bg::no_failure;
    if (bg::is_valid(ring, failure))
        return true;
    if (failure != bg::failure_wrong_orientation)
        return false;
    bg::correct(ring);
    return bg::is_valid(ring);
}

bool hasNonFinitePoint(RingT const& ring)
{
    for (PointT const& p : ring)
        if (!std::isfinite(p.m_X) || !std::isfinite(p.m_Y))
            return true;
    return false;
}

void addRingPolygon(PolygonArrayT& output, RingT&& ring)
{
    PolygonT polygon;
    polygon.m_Outer = std::move(ring);
    output.addPolygon(std::move(polygon));
}

} // namespace

void buildPolygons(TopoRepairContextT& context, std::vector<TopoLoopT>& loops, PolygonArrayT& output,
                   std::vector<TopoLoopT>& degenerate)
{
    std::vector<TopoLoopT> parts;
    for (TopoLoopT& loop : loops)
    {
        // A loop without area (all its nodes on one line) stands as a thin
        // rectangle, also when the float rounding of a turned line left it
        // an area Boost.Geometry would accept: the verdict must not depend
        // on the line's angle.
        if (loop.size() >= 4 && liesOnOneLine(loop))
        {
            degenerate.push_back(std::move(loop));
            continue;
        }
        RingT ring = loopToRing(loop);
        if (makeValidRing(ring))
        {
            addRingPolygon(output, std::move(ring));
            continue;
        }
        // No cut can make a non-finite coordinate valid; the pieces would
        // only carry it to the strict test (and the tree refuses NaN boxes).
        if (hasNonFinitePoint(ring))
            throwInvalidIslandsError();
        parts.clear();
        splitLoop(context, loop, parts, degenerate);
        buildPolygonsStrict(context, parts, output);
    }
}

void buildPolygonsStrict(TopoRepairContextT&, std::vector<TopoLoopT>& loops, PolygonArrayT& output)
{
    for (TopoLoopT const& loop : loops)
    {
        RingT ring = loopToRing(loop);
        if (!makeValidRing(ring))
            throwInvalidIslandsError();
        addRingPolygon(output, std::move(ring));
    }
}

void addDegenerateLoops(TopoRepairContextT& context, PolygonArrayT& output, std::vector<TopoLoopT> const& loops)
{
    for (TopoLoopT const& loop : loops)
        addDegenerateLoop(context, output, loop);
}

void addDegenerateLoop(TopoRepairContextT& context, PolygonArrayT& output, TopoLoopT const& loop)
{
    if (loop.empty())
        throw std::invalid_argument("addDegenerateLoop: empty loop");
    // The closing node repeats the first; a single node is its own pair.
    auto const last = loop.size() > 1 ? std::prev(loop.end()) : loop.end();
    PointT p = context.vertexPoint(loop.begin()->m_VertexId);
    PointT q = p;
    double longest = -1.0;
    for (auto a = loop.begin(); a != last; ++a)
    {
        PointT const pa = context.vertexPoint(a->m_VertexId);
        for (auto b = std::next(a); b != last; ++b)
        {
            PointT const pb = context.vertexPoint(b->m_VertexId);
            double const dx = pb.m_X - pa.m_X;
            double const dy = pb.m_Y - pa.m_Y;
            double const d = std::sqrt(dx * dx + dy * dy);
            if (d > longest)
            {
                longest = d;
                p = pa;
                q = pb;
            }
        }
    }
    if (!(longest >= kRepairMinRectangleLength))
    {
        addTinySquare(context, output, p.m_X, p.m_Y);
        return;
    }

    {
        bg::model::linestring<PointT> segment;
        segment.push_back(p);
        segment.push_back(q);
        bg::de9im::mask const withinMask("T*F**F***");
        PolygonArrayT::LockT lock = output.lock();
        for (PolygonT const& polygon : output.polygonsUnlocked())
            if (bg::relate(segment, polygon, withinMask))
                return;
    }

    double const scale = kRepairHalfWidth / longest;
    PointT const d(-(q.m_Y - p.m_Y) * scale, (q.m_X - p.m_X) * scale);
    PolygonT rectangle;
    rectangle.m_Outer = {p + d, q + d, q - d, p - d, p + d};
    bg::validity_failure_type failure = bg::no_failure;
    if (!bg::is_valid(rectangle, failure) && failure == bg::failure_wrong_orientation)
        bg::correct(rectangle);
    output.addPolygon(std::move(rectangle));
}

void addTinySquare(TopoRepairContextT&, PolygonArrayT& output, double x, double y)
{
    PointT const centre(x, y);
    bool covered = false;
    {
        PolygonArrayT::LockT lock = output.lock();
        for (PolygonT const& polygon : output.polygonsUnlocked())
        {
            if (polygon.m_Outer.size() < 4 || !bg::within(centre, polygon.m_Outer))
                continue;
            bool inHole = false;
            for (RingT const& hole : polygon.m_Inners)
                if (hole.size() >= 4 && bg::covered_by(centre, hole))
                {
                    inHole = true;
                    break;
                }
            if (!inHole)
            {
                covered = true;
                break;
            }
        }
    }
    if (covered)
        return;
    double const h = kRepairHalfWidth;
    PolygonT square;
    square.m_Outer = {{x - h, y - h}, {x - h, y + h}, {x + h, y + h}, {x + h, y - h}, {x - h, y - h}};
    output.addPolygon(std::move(square));
}

} // namespace tgrx_core
