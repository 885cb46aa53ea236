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

} // namespace layout_check
