#pragma once
// What a user sees of a layout, checked apart from the engine's own rasters:
// - by raster: every placed island's outline is sampled on common horizontal
//   lines (even-odd per polygon, straight from the polygons); on each line
//   no two islands' intervals may overlap;
// - by polygons: the island set's own overlap search (broad phase, then the
//   outlines) finds no pair;
// - inside the box: every island's bounding box lies in the box.
// Used by the placement tests and the whole-pack benchmark.

#include "foundation/polygon_array.hpp"
#include "island/island.hpp"
#include "island/island_set.hpp"
#include "island/overlap.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace layout_check
{

using namespace tgrx_core;

struct LayoutReportT
{
    std::size_t m_Islands = 0;
    // Pairs of islands whose sampled intervals overlap on some line.
    std::size_t m_RasterOverlaps = 0;
    // Islands the overlap search says overlap another.
    std::size_t m_PolygonOverlaps = 0;
    // Islands whose bounding box leaves the box by more than the tolerance.
    std::size_t m_Outside = 0;
    // Summed outline area of the islands.
    double m_Area = 0.0;

    bool valid() const { return m_RasterOverlaps == 0 && m_PolygonOverlaps == 0; }
};

namespace detail
{

struct IntervalT
{
    double m_Start;
    double m_End;
    std::uint32_t m_Island;
};

// The even-odd intervals of one polygon on the line at height y.
inline void polygonIntervals(PolygonT const& polygon, double y, std::vector<double>& xs)
{
    xs.clear();
    auto ring = [&](RingT const& r)
    {
        for (std::size_t i = 0; i + 1 < r.size(); ++i)
        {
            PointT const& a = r[i];
            PointT const& b = r[i + 1];
            if ((a.m_Y <= y) == (b.m_Y <= y))
                continue;
            xs.push_back(a.m_X + (y - a.m_Y) * (b.m_X - a.m_X) / (b.m_Y - a.m_Y));
        }
    };
    ring(polygon.m_Outer);
    for (RingT const& inner : polygon.m_Inners)
        ring(inner);
    std::sort(xs.begin(), xs.end());
}

} // namespace detail

// Samples every island on the lines y = (k + 0.5) * step.
inline std::size_t countRasterOverlaps(IslandSetT const& islands, double step)
{
    std::unordered_map<std::int64_t, std::vector<detail::IntervalT>> lines;
    std::vector<double> xs;
    for (std::uint32_t i = 0; i < islands.size(); ++i)
    {
        PolygonArrayT const& geometry = islands[i]->getGeometry();
        auto const polygons = geometry.polygons();
        for (PolygonT const& polygon : polygons)
        {
            double minY = INFINITY;
            double maxY = -INFINITY;
            for (PointT const& p : polygon.m_Outer)
            {
                minY = std::min(minY, p.m_Y);
                maxY = std::max(maxY, p.m_Y);
            }
            for (auto k = static_cast<std::int64_t>(std::floor(minY / step));
                 k <= static_cast<std::int64_t>(std::ceil(maxY / step)); ++k)
            {
                double const y = (static_cast<double>(k) + 0.5) * step;
                detail::polygonIntervals(polygon, y, xs);
                for (std::size_t j = 0; j + 1 < xs.size(); j += 2)
                    lines[k].push_back({xs[j], xs[j + 1], i});
            }
        }
    }
    std::size_t overlaps = 0;
    for (auto& [line, intervals] : lines)
    {
        std::sort(intervals.begin(), intervals.end(),
                  [](detail::IntervalT const& a, detail::IntervalT const& b)
                  { return a.m_Start < b.m_Start; });
        double reach = -INFINITY;
        std::uint32_t owner = ~0u;
        for (detail::IntervalT const& interval : intervals)
        {
            if (interval.m_Start < reach && interval.m_Island != owner)
                ++overlaps;
            if (interval.m_End > reach)
            {
                reach = interval.m_End;
                owner = interval.m_Island;
            }
        }
    }
    return overlaps;
}

inline LayoutReportT checkLayout(IslandSetT const& islands, BoxT const& box, double step,
                                 double tolerance = 1e-6)
{
    LayoutReportT report;
    report.m_Islands = islands.size();
    for (IslandHandleT const& island : islands)
    {
        BoxT const b = island->getBbox();
        if (b.m_Min.m_X < box.m_Min.m_X - tolerance || b.m_Min.m_Y < box.m_Min.m_Y - tolerance ||
            b.m_Max.m_X > box.m_Max.m_X + tolerance || b.m_Max.m_Y > box.m_Max.m_Y + tolerance)
            ++report.m_Outside;
        report.m_Area += island->getArea();
    }
    report.m_RasterOverlaps = countRasterOverlaps(islands, step);
    for (auto const& [island, others] : islands.overlappingMap(TGRX_OVERLAP_DETECTION_MODE::ANY_PART))
        report.m_PolygonOverlaps += others->empty() ? 0 : 1;
    return report;
}

// ---- what a user sees, against several boxes --------------------------------------

// Smallest distance between the outlines of two islands that do not
// overlap: every vertex of one to every edge of the other, both ways.
inline double outlineDistance(IslandT const& a, IslandT const& b)
{
    auto segmentDistance = [](PointT const& p, PointT const& s, PointT const& e)
    {
        double const dx = e.m_X - s.m_X;
        double const dy = e.m_Y - s.m_Y;
        double const length = dx * dx + dy * dy;
        double const t = length == 0.0
                             ? 0.0
                             : std::clamp(((p.m_X - s.m_X) * dx + (p.m_Y - s.m_Y) * dy) / length, 0.0, 1.0);
        return std::hypot(p.m_X - s.m_X - t * dx, p.m_Y - s.m_Y - t * dy);
    };
    auto rings = [](IslandT const& island)
    {
        std::vector<RingT> out;
        auto const polygons = island.getGeometry().polygons();
        for (PolygonT const& polygon : polygons)
        {
            out.push_back(polygon.m_Outer);
            out.insert(out.end(), polygon.m_Inners.begin(), polygon.m_Inners.end());
        }
        return out;
    };
    std::vector<RingT> const ra = rings(a);
    std::vector<RingT> const rb = rings(b);
    double best = INFINITY;
    for (auto const& [from, to] : {std::pair{&ra, &rb}, std::pair{&rb, &ra}})
    {
        for (RingT const& ring : *from)
        {
            for (PointT const& p : ring)
            {
                for (RingT const& other : *to)
                {
                    for (std::size_t i = 0; i + 1 < other.size(); ++i)
                        best = std::min(best, segmentDistance(p, other[i], other[i + 1]));
                }
            }
        }
    }
    return best;
}

// The scale of a placed island against its input when its transform is a
// similarity (a rotation or mirrored rotation, one scale, an offset) that
// also maps the input's area onto the placed one; a negative value when not.
inline double congruentScale(IslandT const& placed)
{
    Matrix3x3T const& m = placed.getMatrix();
    double const a = m(0, 0);
    double const b = m(0, 1);
    double const c = m(1, 0);
    double const d = m(1, 1);
    double const scale = std::sqrt(std::abs(a * d - b * c));
    double const tolerance = 1e-9 * std::max(scale, 1.0);
    bool const rotation = std::abs(a - d) <= tolerance && std::abs(b + c) <= tolerance;
    bool const mirrored = std::abs(a + d) <= tolerance && std::abs(b - c) <= tolerance;
    if (!m.isAffine() || scale <= 0.0 || !(rotation || mirrored))
        return -1.0;
    double const inputArea = placed.getParents().front()->getArea();
    if (std::abs(placed.getArea() - inputArea * scale * scale) > 1e-6 * std::max(inputArea, 1e-6))
        return -1.0;
    return scale;
}

struct UserLayoutReportT
{
    std::size_t m_Islands = 0;
    // Pairs of islands whose outlines overlap (polygons).
    std::size_t m_Overlaps = 0;
    // Islands inside no box (the margin allowed past its sides).
    std::size_t m_Outside = 0;
    // Pairs of islands closer than the margin (less one raster row).
    std::size_t m_MarginViolations = 0;
    // Islands not congruent to their input.
    std::size_t m_NotCongruent = 0;
    // Smallest distance between the outlines of two islands.
    double m_MinGap = INFINITY;
    // Range of the congruent islands' scales against their inputs.
    double m_MinScale = INFINITY;
    double m_MaxScale = 0.0;
    // Summed outline area of the islands.
    double m_Area = 0.0;

    bool valid() const
    {
        return m_Overlaps == 0 && m_Outside == 0 && m_MarginViolations == 0 && m_NotCongruent == 0;
    }
};

// Checks the placed islands together with the fixed ones (static islands,
// which count for overlaps and the margin but are not reported otherwise):
// no overlap, each placed island inside one of the boxes, the margin kept
// between any two, each placed island congruent to its input. Shapes are
// rastered by sampling each row on one line, so an outline may come closer
// to another than the margin by up to one row height (rowHeight).
inline UserLayoutReportT checkUserLayout(IslandSetT const& placed, std::vector<BoxT> const& boxes,
                                         double margin, double rowHeight, IslandSetT const* fixed = nullptr)
{
    constexpr double kCoordTolerance = 1e-5;
    UserLayoutReportT report;
    report.m_Islands = placed.size();
    IslandHandlesT all;
    for (IslandHandleT const& island : placed)
    {
        all.push_back(island);
        report.m_Area += island->getArea();
        BoxT const b = island->getBbox();
        double const slack = margin + kCoordTolerance;
        bool inside = false;
        for (BoxT const& box : boxes)
        {
            inside =
                inside || (b.m_Min.m_X >= box.m_Min.m_X - slack && b.m_Min.m_Y >= box.m_Min.m_Y - slack &&
                           b.m_Max.m_X <= box.m_Max.m_X + slack && b.m_Max.m_Y <= box.m_Max.m_Y + slack);
        }
        report.m_Outside += inside ? 0 : 1;
        double const scale = congruentScale(*island);
        if (scale < 0.0)
        {
            ++report.m_NotCongruent;
            continue;
        }
        report.m_MinScale = std::min(report.m_MinScale, scale);
        report.m_MaxScale = std::max(report.m_MaxScale, scale);
    }
    if (fixed != nullptr)
    {
        for (IslandHandleT const& island : *fixed)
            all.push_back(island);
    }

    IslandSetHandleT const together = IslandSetT::create(IslandHandlesT(all));
    for (auto const& [island, others] : together->overlappingMap(TGRX_OVERLAP_DETECTION_MODE::ANY_PART))
        report.m_Overlaps += others->size();
    report.m_Overlaps /= 2;

    std::vector<BoxT> bounds;
    for (IslandHandleT const& island : all)
        bounds.push_back(island->getBbox());
    double const reach = std::max(margin, 0.0) + kCoordTolerance;
    for (std::size_t i = 0; i < placed.size(); ++i)
    {
        for (std::size_t j = i + 1; j < all.size(); ++j)
        {
            BoxT const& a = bounds[i];
            BoxT const& b = bounds[j];
            if (a.m_Min.m_X > b.m_Max.m_X + reach || b.m_Min.m_X > a.m_Max.m_X + reach ||
                a.m_Min.m_Y > b.m_Max.m_Y + reach || b.m_Min.m_Y > a.m_Max.m_Y + reach)
                continue;
            double const gap = outlineDistance(*all[i], *all[j]);
            report.m_MinGap = std::min(report.m_MinGap, gap);
            if (margin > 0.0 && gap < margin - rowHeight - kCoordTolerance)
                ++report.m_MarginViolations;
        }
    }
    return report;
}

} // namespace layout_check
