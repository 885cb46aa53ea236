// Union, measures, hull, tests, simplification and offset of polygon arrays.
// The only unit besides polygon_offset.cpp that runs Boost.Geometry on them.

#include "foundation/polygon_ops.hpp"

#include "foundation/aabb_tree.hpp"
#include "foundation/allocation_failures.hpp"
#include "foundation/edge_pairs.hpp"
#include "foundation/errors.hpp"
#include "foundation/geometry_bg.hpp"
#include "foundation/polygon_array.hpp"
#include "foundation/polygon_offset.hpp"
#include "foundation/tree_union.hpp"
#include "foundation/z_order.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <stdexcept>

namespace tgrx_core
{

namespace
{

namespace bg = boost::geometry;

// Offset magnitudes of the union retries, as stored; they are applied after
// rounding to single precision.
constexpr double kRetry1 = 1e-9;
constexpr double kRetry2 = 2e-9;
constexpr double kRetry3 = 1e-8;
constexpr double kRetry4 = 2e-8;

// Miter limit of the growth of the robust union: joins stay within twice the
// growth, so sharp corners do not reach out.
constexpr double kRobustUnionMiterLimit = 2.0;

// Hull edges within this of level (or of vertical) count as level (vertical).
constexpr double kPrincipalAngleTolerance = 1e-5;
// pi / 2 in single precision: the angle of a vertical hull edge.
constexpr double kHalfPiF = 1.5707963705062866;

PolygonT translated(PolygonT const& p, double dx, double dy)
{
    PolygonT moved = p;
    auto shift = [&](RingT& ring) {
        for (PointT& q : ring)
        {
            q.m_X += dx;
            q.m_Y += dy;
        }
    };
    shift(moved.m_Outer);
    for (RingT& hole : moved.m_Inners)
        shift(hole);
    return moved;
}

// Single-precision box of a polygon: its outer ring, else its non-empty holes,
// else the inverted box, which overlaps nothing.
AabbTreeBoxT polygonTreeBox(PolygonT const& polygon)
{
    BoxT box = BoxT::flippedBox();
    auto extend = [&](RingT const& ring) {
        for (PointT const& p : ring)
            box.combine(BoxT(p, p));
    };
    extend(polygon.m_Outer);
    if (polygon.m_Outer.empty())
        for (RingT const& hole : polygon.m_Inners)
            extend(hole);
    return toTreeBox(box);
}

// a's polygons become the union of a and b: in one overlay, which costs
// about the size of both however many pieces b has; should it come out
// empty, b's polygons are folded in one by one, with unionPolygons' shifts.
void uniteInto(std::vector<PolygonT>& a, std::vector<PolygonT> const& b, std::vector<PolygonT>& scratch)
{
    scratch.clear();
    bg::union_(a, b, scratch);
    if (!scratch.empty())
    {
        a.swap(scratch);
        return;
    }
    for (PolygonT const& q : b)
    {
        scratch.clear();
        unionPolygons(a, q, scratch);
        a.swap(scratch);
    }
}

// Merge of 100 or more polygons: only polygons connected through touching
// boxes are united, group by group, so isolated polygons skip the union. A
// group is united in a balanced tree, its members in z-order of their box
// centres so that neighbours meet early: pairs, then pairs of pairs. Each
// union then costs about the size of the outlines it joins, and a group of
// thousands (the collapsed faces of an island far from the UV origin) costs
// near-linear time instead of the square of its size. A group lands at the
// position of its first polygon.
void mergeByTouchingBoxes(std::vector<PolygonT>& polygons)
{
    std::size_t const n = polygons.size();
    std::vector<AabbTreeBoxT> boxes(n);
    std::vector<std::uint8_t> storage;
    DynamicAabbTreeT tree(&storage);
    for (std::size_t i = 0; i < n; ++i)
    {
        boxes[i] = polygonTreeBox(polygons[i]);
        // The user data is the polygon's index.
        tree.createProxy(boxes[i], reinterpret_cast<void*>(i));
    }

    // Groups: each polygon's root is the group's first polygon.
    std::vector<std::size_t> root(n);
    std::iota(root.begin(), root.end(), std::size_t(0));
    auto const find = [&root](std::size_t i)
    {
        while (root[i] != i)
        {
            root[i] = root[root[i]];
            i = root[i];
        }
        return i;
    };
    for (std::size_t i = 0; i < n; ++i)
    {
        tree.query(boxes[i], [&](std::int32_t proxy) {
            // Touching boxes count as neighbours.
            if (!treeBoxesOverlap(boxes[i], tree.box(proxy)))
                return;
            std::size_t const a = find(i);
            std::size_t const b = find(reinterpret_cast<std::size_t>(tree.userData(proxy)));
            root[std::max(a, b)] = std::min(a, b);
        });
    }
    std::vector<std::vector<std::size_t>> members(n);
    for (std::size_t i = 0; i < n; ++i)
        members[find(i)].push_back(i);

    // Copies, so that a failed union leaves the caller's polygons intact.
    std::vector<std::vector<PolygonT>> merged(n);
    std::vector<PolygonT> scratch;
    std::vector<std::vector<PolygonT>> level;
    for (std::size_t r = 0; r < n; ++r)
    {
        std::vector<std::size_t>& group = members[r];
        if (group.size() == 1)
            merged[r].push_back(polygons[r]);
        if (group.size() < 2)
            continue;
        auto const boxOf = [&](std::size_t i)
        {
            AabbTreeBoxT const& b = boxes[i];
            return BoxT(b.m_LowerX, b.m_LowerY, b.m_UpperX, b.m_UpperY);
        };
        BoxT all = BoxT::flippedBox();
        for (std::size_t const i : group)
            all.combine(boxOf(i));
        std::stable_sort(group.begin(), group.end(),
                         [&](std::size_t a, std::size_t b)
                         { return zOrderCode(boxOf(a).center(), all) < zOrderCode(boxOf(b).center(), all); });
        // A polygon without outer ring adds nothing, as in unionPolygons.
        level.clear();
        for (std::size_t const i : group)
        {
            if (!polygons[i].m_Outer.empty())
                level.push_back({polygons[i]});
        }
        if (level.empty())
            continue;
        while (level.size() > 1)
        {
            std::size_t kept = 0;
            for (std::size_t k = 0; k < level.size(); k += 2)
            {
                if (k + 1 < level.size())
                    uniteInto(level[k], level[k + 1], scratch);
                level[kept++].swap(level[k]);
            }
            level.resize(kept);
        }
        merged[r] = std::move(level.front());
    }

    polygons.clear();
    for (std::vector<PolygonT>& group : merged)
        for (PolygonT& p : group)
            polygons.push_back(std::move(p));
}

} // namespace

std::array<UnionRetryOffsetT, 16> const kUnionRetryOffsets = {{
    {kRetry1, kRetry1}, {-kRetry1, kRetry1}, {-kRetry1, -kRetry1}, {kRetry1, -kRetry1},
    {kRetry2, kRetry2}, {-kRetry2, kRetry2}, {-kRetry2, -kRetry2}, {kRetry2, -kRetry2},
    {kRetry3, kRetry3}, {-kRetry3, kRetry3}, {-kRetry3, -kRetry3}, {kRetry3, -kRetry3},
    {kRetry4, kRetry4}, {-kRetry4, kRetry4}, {-kRetry4, -kRetry4}, {kRetry4, -kRetry4},
}};

void unionPolygons(std::vector<PolygonT> const& a, PolygonT const& p, std::vector<PolygonT>& out)
{
    if (p.m_Outer.empty())
    {
        out = a;
        return;
    }
    bg::union_(p, a, out);
    if (!out.empty())
        return;
    // Nearly coincident edges can make the overlay come out empty; a tiny
    // shift of p usually resolves them.
    for (UnionRetryOffsetT const& offset : kUnionRetryOffsets)
    {
        double const dx = static_cast<double>(static_cast<float>(offset.m_Dx));
        double const dy = static_cast<double>(static_cast<float>(offset.m_Dy));
        out.clear();
        bg::union_(translated(p, dx, dy), a, out);
        if (!out.empty())
            return;
    }
    throw std::runtime_error("unionPolygons failed");
}

void mergeAll(std::vector<PolygonT>& polygons)
{
    if (polygons.size() < 2)
        return;
    if (polygons.size() >= kMergeByGroupsThreshold)
    {
        mergeByTouchingBoxes(polygons);
        return;
    }
    std::vector<PolygonT> accumulator;
    std::vector<PolygonT> united;
    for (PolygonT const& p : polygons)
    {
        united.clear();
        unionPolygons(accumulator, p, united);
        accumulator.swap(united);
    }
    polygons = std::move(accumulator);
}

namespace
{

// True when a ring passes through one of its points twice.
bool touchesItself(ClipperLib::Path const& path, std::vector<ClipperLib::IntPoint>& scratch)
{
    scratch.assign(path.begin(), path.end());
    std::sort(scratch.begin(), scratch.end(), clipperPointLess);
    return std::adjacent_find(scratch.begin(), scratch.end()) != scratch.end();
}

bool anyTouchesItself(ClipperLib::Paths const& paths)
{
    std::vector<ClipperLib::IntPoint> scratch;
    return std::any_of(paths.begin(), paths.end(),
                       [&](ClipperLib::Path const& path) { return touchesItself(path, scratch); });
}

bool anyTouchesItself(ClipperLib::PolyTree const& tree)
{
    std::vector<ClipperLib::IntPoint> scratch;
    for (ClipperLib::PolyNode const* node = tree.GetFirst(); node != nullptr; node = node->GetNext())
        if (touchesItself(node->Contour, scratch))
            return true;
    return false;
}

// Points of the input up to which Clipper splits rings that touch
// themselves in the union itself.
constexpr std::size_t kPlainUnionFirstPoints = 4096;

// The union with rings split where they touch themselves. Clipper's own
// splitting compares every point of a ring with every other, the square of
// a long outline's points even where no ring touches itself. So above
// kPlainUnionFirstPoints the union is taken plainly first, and split only
// when some ring passes through a point twice. A plain union keeps no point
// where a ring's corner touches one of its own edges between its ends: such
// a touch of a long outline stays, and the caller's validity test sends it
// to the next growth.
template <typename SolutionT>
void executeStrictlySimpleUnion(ClipperLib::Clipper& clipper, std::size_t points, SolutionT& solution)
{
    if (points > kPlainUnionFirstPoints)
    {
        executeUnion(clipper, solution);
        if (!anyTouchesItself(solution))
            return;
    }
    clipper.StrictlySimple(true);
    executeUnion(clipper, solution);
}

} // namespace

std::vector<PolygonT> unionPolygonsRobust(std::vector<PolygonT> const& polygons, double growth,
                                          std::function<bool()> const* cancelled)
{
    // The whole union in the mirror image where Clipper's sweep is cheaper
    // (foundation/tree_union.hpp).
    SweepCostT cost;
    cost.addPolygons(polygons);
    bool const swapped = cost.mirrorCheaper();
    std::size_t points = 0;
    for (PolygonT const& polygon : polygons)
    {
        points += polygon.m_Outer.size();
        for (RingT const& hole : polygon.m_Inners)
            points += hole.size();
    }
    // United in a tree, each polygon's rings in one leaf: outer rings wind
    // one way and holes the other, so a hole takes its own polygon's cover
    // away but not the cover of another polygon.
    auto const addRings = [&](std::span<std::size_t const> pieces, ClipperLib::Clipper& clipper)
    {
        bool any = false;
        ClipperLib::Path path;
        auto const addRing = [&](RingT const& ring, bool outer)
        {
            if (ring.size() < 4)
                return;
            path.clear();
            ringToClipperPath(ring, path, outer);
            if (swapped)
                mirrorPath(path);
            any = clipper.AddPath(path, ClipperLib::ptSubject, true) || any;
        };
        for (std::size_t const i : pieces)
        {
            addRing(polygons[i].m_Outer, true);
            for (RingT const& hole : polygons[i].m_Inners)
                addRing(hole, false);
        }
        return any;
    };
    auto const boxOf = [&](std::size_t i)
    {
        BoxT box = BoxT::flippedBox();
        for (PointT const& p : polygons[i].m_Outer)
            box.combine(swapped ? BoxT(PointT(p.m_Y, p.m_X), PointT(p.m_Y, p.m_X)) : BoxT(p, p));
        return box;
    };
    TreeUnionT tree(polygons.size(), boxOf, addRings, cancelled);

    ClipperLib::PolyTree united;
    ClipperLib::Clipper clipper;
    auto const units = static_cast<double>(static_cast<ClipperLib::cInt>(growth * kClipperScale));
    // A union that fails leaves nothing, which the caller finds invalid: a
    // lack of memory must not pass for that.
    try
    {
        if (tree.addTo(clipper))
        {
            if (units > 0.0)
            {
                ClipperLib::Paths paths;
                executeStrictlySimpleUnion(clipper, points, paths);
                throwIfCancelled(cancelled);
                ClipperLib::ClipperOffset offsetter(kRobustUnionMiterLimit);
                offsetter.AddPaths(paths, ClipperLib::jtMiter, ClipperLib::etClosedPolygon);
                withAllocationsChecked([&] { offsetter.Execute(united, units); });
            }
            else
            {
                executeStrictlySimpleUnion(clipper, points, united);
            }
        }
    }
    catch (InvalidIslandsErrorT const&)
    {
        return {};
    }
    if (swapped)
        mirrorTree(united);

    std::vector<PolygonT> result;
    for (ClipperLib::PolyNode const* outer : united.Childs)
        collectPolyTree(*outer, result, false);
    return result;
}

bool isValidMultiPolygon(std::vector<PolygonT> const& polygons)
{
    // The multi-polygon test alone can pass a polygon that fails on its own
    // (a sliver hole touching its outer ring twice was seen): test both.
    for (PolygonT const& polygon : polygons)
        if (!bg::is_valid(polygon))
            return false;
    return bg::is_valid(polygons);
}

namespace
{

using ValidityFailureT = bg::validity_failure_type;
// The strategy and failure policy boost::geometry::is_valid uses.
using ValidityStrategyT = bg::strategy::intersection::services::default_strategy<bg::cartesian_tag>::type;
using ValidityVisitorT = bg::failure_type_policy<>;

// Boost.Geometry rescales a geometry to integers before it looks for
// self-intersections: the larger extent of its outer ring's box to 1e7
// units, by a whole factor (get_rescale_policy.hpp). The side of one unit;
// one for extents it leaves unscaled; nothing where the factor does not fit
// its 64-bit integers, and it throws.
constexpr double kRescaledRange = 1e7;
// Rescaled coordinates from which Boost.Geometry's 64-bit integers may not
// hold them.
constexpr double kRescaledLimit = 0x1p62;

std::optional<double> rescaledStep(BoxT const& box)
{
    double const extent = std::max(box.m_Max.m_X - box.m_Min.m_X, box.m_Max.m_Y - box.m_Min.m_Y);
    if (!(extent > std::numeric_limits<double>::epsilon()) || !(extent < kRescaledRange))
        return 1.0;
    double const factor = std::floor(0.5 + kRescaledRange / extent);
    if (!(factor < kRescaledLimit))
        return std::nullopt;
    return 1.0 / factor;
}

// Edges this many rescaled units apart stay apart on Boost.Geometry's grid,
// whose rounding moves each end by at most one unit.
constexpr double kApartRescaledSteps = 8.0;
// And this much of the largest coordinate (at least 1): far above the
// rounding of its side tests on doubles.
constexpr double kApartRelative = 0x1p-36;

double squaredDistanceToSegment(PointT const& p, PointT const& a, PointT const& b)
{
    double const dx = b.m_X - a.m_X;
    double const dy = b.m_Y - a.m_Y;
    double const lengthSquared = dx * dx + dy * dy;
    double t = lengthSquared > 0.0 ? ((p.m_X - a.m_X) * dx + (p.m_Y - a.m_Y) * dy) / lengthSquared : 0.0;
    t = std::clamp(t, 0.0, 1.0);
    double const ex = a.m_X + t * dx - p.m_X;
    double const ey = a.m_Y + t * dy - p.m_Y;
    return ex * ex + ey * ey;
}

// The distance of p from the line through a and b times the length of ab,
// signed: positive on its left.
double scaledSide(PointT const& a, PointT const& b, PointT const& p)
{
    return (b.m_X - a.m_X) * (p.m_Y - a.m_Y) - (b.m_Y - a.m_Y) * (p.m_X - a.m_X);
}

// Whether the segments come within margin of each other. Apart segments are
// closest at an end of one of them; segments that meet with every end
// farther than margin from the other segment cross clearly, each one's ends
// farther than margin on either side of the other's line.
bool segmentsWithin(PointT const& a0, PointT const& a1, PointT const& b0, PointT const& b1, double margin)
{
    double const lengthA = std::sqrt((a1.m_X - a0.m_X) * (a1.m_X - a0.m_X) + (a1.m_Y - a0.m_Y) * (a1.m_Y - a0.m_Y));
    double const lengthB = std::sqrt((b1.m_X - b0.m_X) * (b1.m_X - b0.m_X) + (b1.m_Y - b0.m_Y) * (b1.m_Y - b0.m_Y));
    double const sb0 = scaledSide(a0, a1, b0);
    double const sb1 = scaledSide(a0, a1, b1);
    double const reachA = margin * lengthA;
    // Both ends of one on one side of the other, farther than margin.
    if ((sb0 > reachA && sb1 > reachA) || (sb0 < -reachA && sb1 < -reachA))
        return false;
    double const sa0 = scaledSide(b0, b1, a0);
    double const sa1 = scaledSide(b0, b1, a1);
    double const reachB = margin * lengthB;
    if ((sa0 > reachB && sa1 > reachB) || (sa0 < -reachB && sa1 < -reachB))
        return false;
    double const squaredMargin = margin * margin;
    if (squaredDistanceToSegment(a0, b0, b1) <= squaredMargin ||
        squaredDistanceToSegment(a1, b0, b1) <= squaredMargin ||
        squaredDistanceToSegment(b0, a0, a1) <= squaredMargin || squaredDistanceToSegment(b1, a0, a1) <= squaredMargin)
        return true;
    return ((sb0 > 0.0 && sb1 < 0.0) || (sb0 < 0.0 && sb1 > 0.0)) &&
           ((sa0 > 0.0 && sa1 < 0.0) || (sa0 < 0.0 && sa1 > 0.0));
}

// Whether two edges of the rings, other than neighbours on one ring, come so
// near each other that Boost.Geometry might find them meeting; rings[0] is
// the outer ring. Where none do, it finds no self-intersection of the rings.
// Rings it cannot rescale count as near: its own test throws for them.
bool anyEdgesNear(std::span<std::span<PointT const> const> rings, std::function<bool()> const* cancelled)
{
    std::vector<PointT> points;
    std::vector<std::size_t> ends;
    BoxT box = BoxT::flippedBox();
    double largest = 1.0;
    for (std::span<PointT const> const ring : rings)
    {
        if (ring.empty())
            continue;
        for (PointT const& p : ring)
        {
            points.push_back(p);
            box.combine(BoxT(p, p));
            largest = std::max({largest, std::fabs(p.m_X), std::fabs(p.m_Y)});
        }
        ends.push_back(points.size());
    }
    if (points.empty())
        return false;
    if (rings.front().empty())
        return true;
    BoxT outer = BoxT::flippedBox();
    for (PointT const& p : rings.front())
        outer.combine(BoxT(p, p));
    std::optional<double> const step = rescaledStep(outer);
    double const reach = std::max({box.m_Max.m_X - outer.m_Min.m_X, box.m_Max.m_Y - outer.m_Min.m_Y,
                                   outer.m_Min.m_X - box.m_Min.m_X, outer.m_Min.m_Y - box.m_Min.m_Y});
    if (!step || !(reach / *step < kRescaledLimit))
        return true;
    double const margin = std::max(kApartRescaledSteps * *step, kApartRelative * largest);
    return anyNearEdgePair({points, ends}, margin,
                           [&](std::size_t i, std::size_t j)
                           { return segmentsWithin(points[i], points[i + 1], points[j], points[j + 1], margin); },
                           cancelled);
}

// Boost.Geometry's tests of a ring alone, without the search for
// self-intersections (which comes before the orientation in its order).
ValidityFailureT ringFailureWithoutCrossings(RingT const& ring)
{
    ValidityVisitorT visitor;
    bg::detail::is_valid::is_valid_ring<RingT, false, false>::apply(ring, visitor, ValidityStrategyT());
    return visitor.failure();
}

// Boost.Geometry's tests of a polygon's rings each alone: the first of its
// phases, the orientation included.
ValidityFailureT ringsFailure(PolygonT const& polygon)
{
    ValidityVisitorT visitor;
    bg::detail::is_valid::is_valid_polygon<PolygonT, true>::apply(polygon, visitor, ValidityStrategyT());
    return visitor.failure();
}

// Boost.Geometry's test of where the holes lie, given the self-intersections
// found (the turns), exposed as it is.
struct HolesInsideT : bg::detail::is_valid::is_valid_polygon<PolygonT>
{
    using bg::detail::is_valid::is_valid_polygon<PolygonT>::are_holes_inside;
};
using PolygonTurnT = bg::detail::is_valid::has_valid_self_turns<PolygonT, bg::cartesian_tag>::turn_type;

// The phases of Boost.Geometry's test of a polygon after its rings' own:
// self-intersections, the holes inside the outer ring and apart from one
// another, and a connected interior (which holds where no rings meet).
bool validBeyondRings(PolygonT const& polygon, std::function<bool()> const* cancelled)
{
    std::vector<std::span<PointT const>> rings(1, polygon.m_Outer);
    for (RingT const& hole : polygon.m_Inners)
        rings.emplace_back(hole);
    if (anyEdgesNear(rings, cancelled))
        return bg::is_valid(polygon);
    ValidityVisitorT visitor;
    std::deque<PolygonTurnT> const noTurns;
    return HolesInsideT::are_holes_inside(polygon.m_Inners, polygon.m_Outer, noTurns.begin(), noTurns.end(),
                                          visitor, ValidityStrategyT());
}

} // namespace

bool isValidRing(RingT const& ring, std::function<bool()> const* cancelled)
{
    ValidityFailureT const failure = ringFailureWithoutCrossings(ring);
    if (failure != bg::no_failure && failure != bg::failure_wrong_orientation)
        return false;
    std::span<PointT const> const rings[] = {ring};
    if (anyEdgesNear(rings, cancelled))
        return bg::is_valid(ring);
    return failure == bg::no_failure;
}

bool isValidPolygon(PolygonT const& polygon, std::function<bool()> const* cancelled)
{
    return ringsFailure(polygon) == bg::no_failure && validBeyondRings(polygon, cancelled);
}

bool validOnceOriented(RingT& ring, std::function<bool()> const* cancelled)
{
    ValidityFailureT const failure = ringFailureWithoutCrossings(ring);
    if (failure != bg::no_failure && failure != bg::failure_wrong_orientation)
        return false;
    std::span<PointT const> const rings[] = {ring};
    if (anyEdgesNear(rings, cancelled))
    {
        ValidityFailureT whole = bg::no_failure;
        if (bg::is_valid(ring, whole))
            return true;
        if (whole != bg::failure_wrong_orientation)
            return false;
        bg::correct(ring);
        return bg::is_valid(ring);
    }
    if (failure == bg::no_failure)
        return true;
    bg::correct(ring);
    return ringFailureWithoutCrossings(ring) == bg::no_failure;
}

bool validOnceOriented(PolygonT& polygon, std::function<bool()> const* cancelled)
{
    // The rings' tests come first in Boost.Geometry's order, the
    // orientation among them.
    ValidityFailureT failure = ringsFailure(polygon);
    if (failure == bg::failure_wrong_orientation)
    {
        bg::correct(polygon);
        failure = ringsFailure(polygon);
    }
    return failure == bg::no_failure && validBeyondRings(polygon, cancelled);
}

// ---- PolygonArrayT: union and measures ----------------------------------------------

PolygonArrayT::PolygonsT const& PolygonArrayT::mergedPolygonsUnlocked() const
{
    if (m_MergedFlag)
        return m_Raw;
    if (!m_Cache.m_Merged)
    {
        // Stored only after the merge succeeded: a failure leaves no trace.
        PolygonsT merged = m_Raw;
        mergeAll(merged);
        m_Cache.m_Merged = std::move(merged);
    }
    return *m_Cache.m_Merged;
}

void PolygonArrayT::mergeInPlace()
{
    LockT const l(m_Mutex);
    if (m_MergedFlag)
        return;
    mergedPolygonsUnlocked();
    // The region is unchanged, so every other cached value stays valid.
    foldMergedIntoRaw();
}

double PolygonArrayT::area() const
{
    LockT const l(m_Mutex);
    return areaUnlocked();
}

double PolygonArrayT::areaUnlocked() const
{
    if (!m_Cache.m_Area)
    {
        double total = 0.0;
        for (PolygonT const& polygon : mergedPolygonsUnlocked())
            total += polygonArea(polygon);
        m_Cache.m_Area = total;
    }
    return *m_Cache.m_Area;
}

double PolygonArrayT::perimeter() const
{
    LockT const l(m_Mutex);
    return perimeterUnlocked();
}

double PolygonArrayT::perimeterUnlocked() const
{
    if (!m_Cache.m_Perimeter)
    {
        double total = 0.0;
        for (PolygonT const& polygon : mergedPolygonsUnlocked())
        {
            long double sum = 0.0L;
            auto addRing = [&](RingT const& ring) {
                for (std::size_t i = 0; i + 1 < ring.size(); ++i)
                {
                    double const dx = ring[i + 1].m_X - ring[i].m_X;
                    double const dy = ring[i + 1].m_Y - ring[i].m_Y;
                    sum += std::sqrt(dx * dx + dy * dy);
                }
            };
            addRing(polygon.m_Outer);
            for (RingT const& hole : polygon.m_Inners)
                addRing(hole);
            total += static_cast<double>(sum);
        }
        m_Cache.m_Perimeter = total;
    }
    return *m_Cache.m_Perimeter;
}

RingT const& PolygonArrayT::convexHullUnlocked() const
{
    if (m_Cache.m_Hull)
        return *m_Cache.m_Hull;
    PolygonsT const& polygons = polygonsUnlocked();
    RingT points;
    if (polygons.size() == 1)
    {
        points = polygons.front().m_Outer;
    }
    else
    {
        for (PolygonT const& polygon : polygons)
            points.insert(points.end(), polygon.m_Outer.begin(), polygon.m_Outer.end());
    }
    RingT hull;
    if (!points.empty())
        bg::convex_hull(points, hull);
    m_Cache.m_Hull = std::move(hull);
    return *m_Cache.m_Hull;
}

double PolygonArrayT::hullArea() const
{
    LockT const l(m_Mutex);
    return hullAreaUnlocked();
}

double PolygonArrayT::hullAreaUnlocked() const
{
    if (!m_Cache.m_HullArea)
        m_Cache.m_HullArea = ringArea(convexHullUnlocked());
    return *m_Cache.m_HullArea;
}

double PolygonArrayT::principalAngle() const
{
    LockT const l(m_Mutex);
    return principalAngleUnlocked();
}

double PolygonArrayT::principalAngleUnlocked() const
{
    if (!m_Cache.m_PrincipalAngle)
    {
        auto const [p0, p1] = minAreaRect(convexHullUnlocked());
        double const dy = p0.m_Y - p1.m_Y;
        double const dx = p0.m_X - p1.m_X;
        double angle = 0.0;
        if (std::fabs(dy) <= kPrincipalAngleTolerance)
            angle = 0.0;
        else if (std::fabs(dx) <= kPrincipalAngleTolerance)
            angle = kHalfPiF;
        else
            angle = -std::atan(dy / dx);
        m_Cache.m_PrincipalAngle = angle;
    }
    return *m_Cache.m_PrincipalAngle;
}

// ---- PolygonArrayT: tests between two arrays -------------------------------------------

bool PolygonArrayT::intersects(PolygonArrayT const& other) const
{
    auto const locks = lockPair(*this, other);
    if (m_Raw.empty() || other.m_Raw.empty())
        return false;
    BoxT const& a = computeBboxUnlocked();
    BoxT const& b = other.computeBboxUnlocked();
    // Boxes that only touch are tested further.
    if (b.m_Min.m_X > a.m_Max.m_X || a.m_Min.m_X > b.m_Max.m_X || b.m_Min.m_Y > a.m_Max.m_Y ||
        a.m_Min.m_Y > b.m_Max.m_Y)
        return false;
    PolygonsT const& mine = polygonsUnlocked();
    PolygonsT const& theirs = other.polygonsUnlocked();
    for (PolygonT const& p : mine)
        for (PolygonT const& q : theirs)
            if (bg::intersects(p, q))
                return true;
    return false;
}

bool PolygonArrayT::within(PolygonArrayT const& other) const
{
    auto const locks = lockPair(*this, other);
    PolygonsT const& mine = mergedPolygonsUnlocked();
    PolygonsT const& theirs = other.mergedPolygonsUnlocked();
    // An empty region is within nothing, and nothing is within one.
    if (mine.empty() || theirs.empty())
        return false;
    static bg::de9im::mask const kWithinMask("T*F**F***");
    return bg::relate(mine, theirs, kWithinMask);
}

// ---- PolygonArrayT: simplification and offset ---------------------------------------

void PolygonArrayT::simplify(std::function<bool()> const* cancelled)
{
    LockT const l(m_Mutex);
    foldMergedIntoRaw();
    // Cached values stay: only freshly built outlines are simplified, before
    // anything is cached.
    for (PolygonT& polygon : m_Raw)
    {
        simplifyRing(polygon.m_Outer, kSimplifyTolerance, cancelled);
        for (RingT& hole : polygon.m_Inners)
            simplifyRing(hole, kSimplifyTolerance, cancelled);
    }
}

void PolygonArrayT::offset(PolygonArrayT& out, double distance) const
{
    if (std::isnan(distance))
        throw InputErrorT("Offset distance is not a number");
    if (distance <= 0.0)
    {
        // Never shrinks: a copy with every cached value.
        out = *this;
        return;
    }
    auto const locks = lockPair(*this, out);
    PolygonsT grown;
    for (PolygonT const& polygon : polygonsUnlocked())
    {
        PolygonT single;
        try
        {
            offsetPolygonClipper(polygon, single, distance);
        }
        catch (InvalidIslandsErrorT const&)
        {
            // The Clipper result is not one polygon: let the buffer decide.
            offsetPolygonBuffer(polygon, grown, distance, kOffsetBufferMiterLimit);
            continue;
        }
        grown.push_back(std::move(single));
    }
    out.setPolygonsUnlocked(std::move(grown));
}

} // namespace tgrx_core
