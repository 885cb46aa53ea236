#include "island/topology/topo_loop_polygons.hpp"

#include "foundation/aabb_tree.hpp"
#include "foundation/errors.hpp"
#include "foundation/geometry_bg.hpp"
#include "foundation/polygon_array.hpp"
#include "foundation/polygon_ops.hpp"
#include "island/topology/outline_extraction.hpp"
#include "island/topology/topo_loop_predicates.hpp"
#include "island/topology/topo_loop_split.hpp"
#include "island/topology/topo_repair_context.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <stdexcept>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tgrx_core
{

namespace bg = boost::geometry;

namespace
{

// Slack of farthestPair's window, a fraction of the coordinates' size: far
// above the rounding of its projections.
constexpr double kFarthestPairSlack = 0x1p-30;

// A box in single precision that holds the double box: rounded outward.
AabbTreeBoxT outwardTreeBox(BoxT const& box)
{
    auto const down = [](double v)
    {
        float const f = static_cast<float>(v);
        return static_cast<double>(f) > v ? std::nextafter(f, -INFINITY) : f;
    };
    auto const up = [](double v)
    {
        float const f = static_cast<float>(v);
        return static_cast<double>(f) < v ? std::nextafter(f, INFINITY) : f;
    };
    return {down(box.m_Min.m_X), down(box.m_Min.m_Y), up(box.m_Max.m_X), up(box.m_Max.m_Y)};
}

// The output's polygons by their boxes, for the tests of the leftovers
// whether their segment or point is covered already: only a polygon whose
// box holds it can cover it, and the tree finds those without looking at the
// others, so that thousands of leftovers (the collapsed faces of an island
// far from the UV origin) cost near-linear time. Polygons the output gains
// are indexed before the next question.
class TopoCoverIndexT
{
public:
    TopoCoverIndexT() : m_Tree(&m_Storage) {}

    // Whether test(polygon) holds for a polygon of the output whose box
    // holds the box. The caller holds the output's lock.
    template <typename TestT> bool anyHolding(PolygonArrayT const& output, BoxT const& box, TestT&& test)
    {
        PolygonArrayT::PolygonsT const& polygons = output.polygonsUnlocked();
        while (m_Boxes.size() < polygons.size())
        {
            BoxT const added = polygonBox(polygons[m_Boxes.size()]);
            if (added.m_Min.m_X <= added.m_Max.m_X)
                m_Tree.createProxy(outwardTreeBox(added), reinterpret_cast<void*>(m_Boxes.size()));
            m_Boxes.push_back(added);
        }
        bool found = false;
        m_Tree.query(outwardTreeBox(box),
                     [&](std::int32_t proxy)
                     {
                         auto const i = reinterpret_cast<std::size_t>(m_Tree.userData(proxy));
                         BoxT const& held = m_Boxes[i];
                         found = held.m_Min.m_X <= box.m_Min.m_X && held.m_Min.m_Y <= box.m_Min.m_Y &&
                                 box.m_Max.m_X <= held.m_Max.m_X && box.m_Max.m_Y <= held.m_Max.m_Y &&
                                 test(polygons[i]);
                         return !found;
                     });
        return found;
    }

private:
    // The box of the outer ring: what covers a point or a segment lies in it.
    static BoxT polygonBox(PolygonT const& polygon)
    {
        BoxT box = BoxT::flippedBox();
        for (PointT const& p : polygon.m_Outer)
            box.combine(BoxT(p, p));
        return box;
    }

    std::vector<std::uint8_t> m_Storage;
    DynamicAabbTreeT m_Tree;
    std::vector<BoxT> m_Boxes;
};

// Valid as a clockwise closed ring, after reversing a ring whose only defect
// is its orientation; the context's cancel is asked while a long ring is
// tested.
bool makeValidRing(TopoRepairContextT const& context, RingT& ring)
{
    TopoParserHelperT const* const helper = context.m_pParserHelper;
    return validOnceOriented(ring, helper ? helper->m_pCancelled : nullptr);
}

bool hasNonFinitePoint(RingT const& ring)
{
    for (PointT const& p : ring)
        if (!std::isfinite(p.m_X) || !std::isfinite(p.m_Y))
            return true;
    return false;
}

struct FarthestPairT
{
    PointT m_P;
    PointT m_Q;
    double m_Distance = -1.0; // -1 for a single point
};

// Of the points, nearly on one line, the two farthest apart: the first pair
// (i before j) with the largest distance, as a scan of every pair finds it.
// Only points near either end of the points' spread along the line can be in
// that pair, and only the first point at each position: the scan covers
// those, so that a face with many corners on one line costs no more than a
// sort of them.
FarthestPairT farthestPair(std::vector<PointT> const& points)
{
    FarthestPairT best{points.front(), points.front(), -1.0};
    auto distance = [](PointT const& a, PointT const& b)
    {
        double const dx = b.m_X - a.m_X;
        double const dy = b.m_Y - a.m_Y;
        return std::sqrt(dx * dx + dy * dy);
    };

    // The line: from the first point towards the point farthest from it.
    PointT const origin = points.front();
    PointT far = origin;
    double reach = 0.0;
    double largest = 0.0;
    for (PointT const& p : points)
    {
        largest = std::max({largest, std::fabs(p.m_X), std::fabs(p.m_Y)});
        if (double const d = distance(origin, p); d > reach)
        {
            reach = d;
            far = p;
        }
    }
    std::vector<std::size_t> ends;
    if (reach > 0.0)
    {
        // Along (t) and across (s) the line. A pair as far apart as the two
        // ends in t lies within the spread in s (plus the rounding) of them.
        double const ux = (far.m_X - origin.m_X) / reach;
        double const uy = (far.m_Y - origin.m_Y) / reach;
        double tMin = 0.0, tMax = 0.0, sMin = 0.0, sMax = 0.0;
        std::vector<double> along(points.size());
        for (std::size_t i = 0; i < points.size(); ++i)
        {
            double const dx = points[i].m_X - origin.m_X;
            double const dy = points[i].m_Y - origin.m_Y;
            along[i] = dx * ux + dy * uy;
            double const across = dy * ux - dx * uy;
            tMin = std::min(tMin, along[i]);
            tMax = std::max(tMax, along[i]);
            sMin = std::min(sMin, across);
            sMax = std::max(sMax, across);
        }
        double const window = (sMax - sMin) + kFarthestPairSlack * (largest + (tMax - tMin));
        for (std::size_t i = 0; i < points.size(); ++i)
            if (along[i] <= tMin + window || along[i] >= tMax - window)
                ends.push_back(i);
    }
    else
    {
        ends.push_back(0);
        if (points.size() > 1)
            ends.push_back(1);
    }
    // First points at their positions only: a later point at the same place
    // comes after the first in every pair the scan would prefer.
    std::unordered_set<PointT, PointHashT> seen;
    std::vector<std::size_t> firsts;
    for (std::size_t i : ends)
        if (seen.insert(points[i]).second || reach == 0.0)
            firsts.push_back(i);

    for (std::size_t a = 0; a < firsts.size(); ++a)
        for (std::size_t b = a + 1; b < firsts.size(); ++b)
        {
            PointT const& pa = points[firsts[a]];
            PointT const& pb = points[firsts[b]];
            if (double const d = distance(pa, pb); d > best.m_Distance)
                best = {pa, pb, d};
        }
    return best;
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
        throwIfOutlineCancelled(context.m_pParserHelper);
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
        if (makeValidRing(context, ring))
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

void buildPolygonsStrict(TopoRepairContextT& context, std::vector<TopoLoopT>& loops, PolygonArrayT& output)
{
    for (TopoLoopT const& loop : loops)
    {
        RingT ring = loopToRing(loop);
        if (!makeValidRing(context, ring))
            throwInvalidIslandsError();
        addRingPolygon(output, std::move(ring));
    }
}

namespace
{

void addTinySquare(PolygonArrayT& output, double x, double y, TopoCoverIndexT& index)
{
    PointT const centre(x, y);
    bool covered = false;
    {
        PolygonArrayT::LockT lock = output.lock();
        covered = index.anyHolding(output, BoxT(centre, centre),
                                   [&](PolygonT const& polygon)
                                   {
                                       if (polygon.m_Outer.size() < 4 || !bg::within(centre, polygon.m_Outer))
                                           return false;
                                       for (RingT const& hole : polygon.m_Inners)
                                           if (hole.size() >= 4 && bg::covered_by(centre, hole))
                                               return false;
                                       return true;
                                   });
    }
    if (covered)
        return;
    double const h = kRepairHalfWidth;
    PolygonT square;
    square.m_Outer = {{x - h, y - h}, {x - h, y + h}, {x + h, y + h}, {x + h, y - h}, {x - h, y - h}};
    output.addPolygon(std::move(square));
}

void addDegenerateLoop(TopoRepairContextT& context, PolygonArrayT& output, TopoLoopT const& loop,
                       TopoCoverIndexT& index)
{
    if (loop.empty())
        throw std::invalid_argument("addDegenerateLoop: empty loop");
    // The closing node repeats the first; a single node is its own pair.
    auto const last = loop.size() > 1 ? std::prev(loop.end()) : loop.end();
    std::vector<PointT> points;
    for (auto a = loop.begin(); a != last; ++a)
        points.push_back(context.vertexPoint(a->m_VertexId));
    auto const [p, q, longest] = farthestPair(points);
    if (!(longest >= kRepairMinRectangleLength))
    {
        addTinySquare(output, p.m_X, p.m_Y, index);
        return;
    }

    {
        bg::model::linestring<PointT> segment;
        segment.push_back(p);
        segment.push_back(q);
        bg::de9im::mask const withinMask("T*F**F***");
        PolygonArrayT::LockT lock = output.lock();
        BoxT const box(std::min(p.m_X, q.m_X), std::min(p.m_Y, q.m_Y), std::max(p.m_X, q.m_X),
                       std::max(p.m_Y, q.m_Y));
        if (index.anyHolding(output, box,
                             [&](PolygonT const& polygon)
                             { return bg::relate(segment, polygon, withinMask); }))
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

} // namespace

void addDegenerateLoops(TopoRepairContextT& context, PolygonArrayT& output,
                        std::vector<TopoLoopT> const& loops)
{
    TopoCoverIndexT index;
    for (TopoLoopT const& loop : loops)
    {
        throwIfOutlineCancelled(context.m_pParserHelper);
        addDegenerateLoop(context, output, loop, index);
    }
}

void addDegenerateLoop(TopoRepairContextT& context, PolygonArrayT& output, TopoLoopT const& loop)
{
    TopoCoverIndexT index;
    addDegenerateLoop(context, output, loop, index);
}

void addTinySquares(TopoRepairContextT& context, PolygonArrayT& output)
{
    TopoCoverIndexT index;
    for (PointT const& centre : context.m_TinyCentres)
    {
        throwIfOutlineCancelled(context.m_pParserHelper);
        addTinySquare(output, centre.m_X, centre.m_Y, index);
    }
}

void addTinySquare(TopoRepairContextT&, PolygonArrayT& output, double x, double y)
{
    TopoCoverIndexT index;
    addTinySquare(output, x, y, index);
}

} // namespace tgrx_core
