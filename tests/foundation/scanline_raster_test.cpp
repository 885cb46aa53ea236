#include "foundation/errors.hpp"
#include "foundation/polygon_array.hpp"
#include "foundation/scanline_array.hpp"

#include <gtest/gtest.h>

#include <polyclipping/clipper.hpp>

#include <atomic>
#include <cfloat>
#include <functional>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tgrx_core;

namespace
{

using Runs = std::vector<std::uint32_t>;
using S = ScanlineArrayT;
constexpr std::uint32_t kOne = 1048576; // one UV in units

// Clockwise (y up) closed rectangle, optionally with counter-clockwise holes.
PolygonT rect(double x0, double y0, double x1, double y1, std::vector<BoxT> const& holes = {})
{
    PolygonT p;
    p.m_Outer = {{x0, y0}, {x0, y1}, {x1, y1}, {x1, y0}, {x0, y0}};
    for (BoxT const& h : holes)
        p.m_Inners.push_back({{h.m_Min.m_X, h.m_Min.m_Y},
                              {h.m_Max.m_X, h.m_Min.m_Y},
                              {h.m_Max.m_X, h.m_Max.m_Y},
                              {h.m_Min.m_X, h.m_Max.m_Y},
                              {h.m_Min.m_X, h.m_Min.m_Y}});
    return p;
}

PolygonT ring(RingT outer)
{
    PolygonT p;
    p.m_Outer = std::move(outer);
    return p;
}

PolygonArrayT polygons(std::vector<PolygonT> list)
{
    PolygonArrayT a;
    a.setPolygons(std::move(list));
    return a;
}

std::vector<Runs> runsOf(ScanlineArrayT const& a)
{
    std::vector<Runs> out;
    for (ScanlineRowT const& r : a.rows())
        out.push_back(r.m_Runs.toVector());
    return out;
}

void expectInvalidIslands(PolygonArrayT const& shape, double rowHeight)
{
    try
    {
        ScanlineArrayT const a(shape, rowHeight);
        ADD_FAILURE() << "rasterised without error";
    }
    catch (InvalidIslandsErrorT const& e)
    {
        EXPECT_STREQ(e.what(), "Invalid islands");
    }
    // The polygon array's lock was released on the way out.
    ASSERT_TRUE(shape.mutex().try_lock());
    shape.mutex().unlock();
}

// Star-shaped clockwise ring around (cx, cy) with n corners at random radii.
PolygonT randomStar(std::mt19937& rng, double cx, double cy, int n)
{
    std::uniform_real_distribution<double> radius(0.2, 1.0);
    PolygonT p;
    for (int i = 0; i < n; ++i)
    {
        double const a = -2.0 * M_PI * i / n;
        double const r = radius(rng);
        p.m_Outer.emplace_back(cx + r * std::cos(a), cy + r * std::sin(a));
    }
    p.m_Outer.push_back(p.m_Outer.front());
    double const h = 0.1;
    p.m_Inners.push_back(
        {{cx - h, cy - h}, {cx + h, cy - h}, {cx + h, cy + h}, {cx - h, cy + h}, {cx - h, cy - h}});
    return p;
}

// Slow, independent reference: each polygon clipped to each row's band by
// Clipper; every piece of the clip is connected, so its x-range is part of
// the band's x-projection. Merged intervals in units, per row.
using IntervalsT = std::vector<std::pair<std::int64_t, std::int64_t>>;

// `grow` widens each band by that much at the bottom and top (negative:
// narrows it), to bound the rounding of Clipper's integer grid from either side.
std::vector<IntervalsT> referenceBands(std::vector<PolygonT> const& shape, PointT const& origin, double h,
                                       std::int32_t rows, double grow)
{
    constexpr double kScale = 1 << 24;
    auto toPath = [&](RingT const& r)
    {
        ClipperLib::Path path;
        for (std::size_t i = 0; i + 1 < r.size(); ++i)
            path.emplace_back(static_cast<ClipperLib::cInt>(std::llround(r[i].m_X * kScale)),
                              static_cast<ClipperLib::cInt>(std::llround(r[i].m_Y * kScale)));
        return path;
    };
    std::vector<IntervalsT> out(static_cast<std::size_t>(rows));
    for (std::int32_t r = 0; r < rows; ++r)
    {
        double const y0 = origin.m_Y + r * h - grow;
        std::vector<std::pair<double, double>> ranges;
        for (PolygonT const& polygon : shape)
        {
            ClipperLib::Clipper clipper;
            clipper.AddPath(toPath(polygon.m_Outer), ClipperLib::ptSubject, true);
            for (RingT const& hole : polygon.m_Inners)
                clipper.AddPath(toPath(hole), ClipperLib::ptSubject, true);
            ClipperLib::Path band{{std::llround((origin.m_X - 1) * kScale), std::llround(y0 * kScale)},
                                  {std::llround((origin.m_X + 10) * kScale), std::llround(y0 * kScale)},
                                  {std::llround((origin.m_X + 10) * kScale), std::llround((y0 + h + 2 * grow) * kScale)},
                                  {std::llround((origin.m_X - 1) * kScale), std::llround((y0 + h + 2 * grow) * kScale)}};
            clipper.AddPath(band, ClipperLib::ptClip, true);
            ClipperLib::Paths pieces;
            clipper.Execute(ClipperLib::ctIntersection, pieces, ClipperLib::pftEvenOdd, ClipperLib::pftEvenOdd);
            for (ClipperLib::Path const& piece : pieces)
            {
                if (!ClipperLib::Orientation(piece))
                    continue; // a hole of a piece lies within the piece's range
                double lo = INFINITY;
                double hi = -INFINITY;
                for (ClipperLib::IntPoint const& p : piece)
                {
                    lo = std::min(lo, static_cast<double>(p.X) / kScale);
                    hi = std::max(hi, static_cast<double>(p.X) / kScale);
                }
                ranges.emplace_back(lo, hi);
            }
        }
        std::sort(ranges.begin(), ranges.end());
        IntervalsT& merged = out[static_cast<std::size_t>(r)];
        for (auto const& [lo, hi] : ranges)
        {
            auto const a = static_cast<std::int64_t>(std::floor((lo - origin.m_X) * kOne));
            auto const b = static_cast<std::int64_t>(std::ceil((hi - origin.m_X) * kOne));
            // Clipper's integer grid moves a bound by a fraction of a unit.
            if (!merged.empty() && a <= merged.back().second + 2)
                merged.back().second = std::max(merged.back().second, b);
            else
                merged.emplace_back(a, b);
        }
    }
    return out;
}

IntervalsT spansOf(ScanlineRowT const& row)
{
    IntervalsT spans;
    std::int64_t at = 0;
    for (std::size_t i = 0; i + 1 < row.m_Runs.size(); i += 2)
    {
        at += row.m_Runs[i];
        spans.emplace_back(at, at + row.m_Runs[i + 1]);
        at += row.m_Runs[i + 1];
    }
    return spans;
}

// Every interval of the narrowed reference lies in one span, and every span
// in one interval of the widened reference, each within two units.
void expectMatchesReference(ScanlineArrayT const& a, std::vector<PolygonT> const& shape, std::string const& what)
{
    double const h = static_cast<double>(a.rowHeight());
    double const grid = 4.0 / (1 << 24);
    std::vector<IntervalsT> const inner = referenceBands(shape, a.origin(), h, a.rowCount(), -grid);
    std::vector<IntervalsT> const outer = referenceBands(shape, a.origin(), h, a.rowCount(), grid);
    auto within = [](std::pair<std::int64_t, std::int64_t> const& in, IntervalsT const& around)
    {
        return std::any_of(around.begin(), around.end(),
                           [&](auto const& o) { return o.first - 2 <= in.first && in.second <= o.second + 2; });
    };
    for (std::size_t r = 0; r < static_cast<std::size_t>(a.rowCount()); ++r)
    {
        IntervalsT const spans = spansOf(a.row(r));
        for (auto const& interval : inner[r])
            EXPECT_TRUE(within(interval, spans)) << what << " row " << r << ": [" << interval.first << ", "
                                                 << interval.second << "] not covered";
        for (auto const& span : spans)
            EXPECT_TRUE(within(span, outer[r])) << what << " row " << r << ": span [" << span.first << ", "
                                                << span.second << "] reaches beyond the shape";
    }
}

} // namespace

// Each row covers exactly the x-projection of the shape within its band:
// random stars (with a square hole), several per array, rows of several
// heights, down to rows far thinner than the shape's details.
TEST(ScanlineRaster, RowsCoverTheShapeWithinTheirBands)
{
    std::mt19937 rng(2024);
    for (int shapeIndex = 0; shapeIndex < 12; ++shapeIndex)
    {
        std::vector<PolygonT> shape;
        int const count = 1 + shapeIndex % 3;
        for (int k = 0; k < count; ++k)
            shape.push_back(randomStar(rng, 1.5 * k, 0.4 * k, 40 + 30 * k));
        for (double h : {0.3, 0.05, 0.0137, 1.0 / 512.0})
        {
            PolygonArrayT const array = polygons(shape);
            ScanlineArrayT const a(array, h);
            EXPECT_TRUE(a.isValid());
            expectMatchesReference(a, shape, "shape " + std::to_string(shapeIndex) + " h " + std::to_string(h));
            // As many rows as the shape's height needs, no more.
            double const height = array.bbox().height();
            EXPECT_EQ(a.rowCount(), static_cast<std::int32_t>(std::ceil(height / static_cast<double>(a.rowHeight()))));
        }
    }
}

TEST(ScanlineRowFromCrossings, Rows)
{
    struct Case
    {
        std::vector<double> xs;
        Runs runs;
        std::uint32_t end;
    } const cases[] = {
        {{0.0, 0.0, 1.0}, {0, kOne}, kOne},
        {{0.0, 0.5, 1.0}, {524288, 524288}, kOne},
        {{0.0, 0.5}, {}, 0},                                          // only a gap
        {{0.0, 0.25, 0.25, 0.5, 0.75}, {524288, 262144}, 786432},     // a touching vertex disappears
        {{0.0, 0.25, 0.5, 0.5, 0.75, 1.0}, {262144, 524288}, 786432}, // spans meeting at a point merge
        {{0.0, 0.1, 0.1 + 1e-9, 0.5}, {}, 0},                         // a span rounded to nothing
        {{3.0}, {}, 0},
    };
    for (auto const& c : cases)
    {
        ScanlineRowT const r = S::rowFromCrossings(c.xs);
        EXPECT_EQ(r.m_Runs, c.runs);
        EXPECT_EQ(r.m_End, c.end);
        EXPECT_TRUE(S::rowIsValid(r));
    }
    EXPECT_THROW(S::rowFromCrossings({0.0, 1.0, 0.5}), std::invalid_argument);
    EXPECT_THROW(S::rowFromCrossings({0.0, std::nan(""), 1.0}), std::invalid_argument);
    EXPECT_THROW(S::rowFromCrossings({0.0, 0.0, 4096.0}), InvalidIslandsErrorT);
    EXPECT_THROW(S::rowFromCrossings({0.0, 0.0, 1500.0, 1600.0, 3000.0}), InvalidIslandsErrorT);
}

TEST(ScanlineRaster, Shapes)
{
    struct Case
    {
        char const* name;
        std::vector<PolygonT> shape;
        double rowHeight;
        std::vector<Runs> rows;
        std::int32_t width;
    } const cases[] = {
        {"unit square", {rect(0, 0, 1, 1)}, 0.25, {{0, kOne}, {0, kOne}, {0, kOne}, {0, kOne}}, kOne},
        {"square with a hole",
         {rect(0, 0, 1, 1, {BoxT(0.25, 0.25, 0.75, 0.75)})},
         0.25,
         {{0, kOne}, {0, 262144, 524288, 262144}, {0, 262144, 524288, 262144}, {0, kOne}},
         kOne},
        {"squares side by side",
         {rect(0, 0, 1, 1), rect(2, 0, 3, 1)},
         0.5,
         {{0, kOne, kOne, kOne}, {0, kOne, kOne, kOne}},
         3 * kOne},
        {"overlapping squares unite",
         {rect(0, 0, 1, 1), rect(0.5, 0, 1.5, 1)},
         0.5,
         {{0, 1572864}, {0, 1572864}},
         1572864},
        {"touching squares unite",
         {rect(0, 0, 1, 1), rect(1, 0, 2, 1)},
         0.5,
         {{0, 2 * kOne}, {0, 2 * kOne}},
         2 * kOne},
        {"gap rows are kept",
         {rect(0, 0, 1, 1), rect(0, 3, 1, 4)},
         0.5,
         {{0, kOne}, {0, kOne}, {}, {}, {}, {}, {0, kOne}, {0, kOne}},
         kOne},
        {"far from the origin", {rect(3000, -3000, 3001, -2999)}, 0.5, {{0, kOne}, {0, kOne}}, kOne},
        {"2000 UV wide",
         {rect(0, 0, 2000, 1)},
         1.0,
         {{0, 2000 * kOne}},
         static_cast<std::int32_t>(2000 * kOne)},
    };
    for (auto const& c : cases)
    {
        PolygonArrayT const shape = polygons(c.shape);
        ScanlineArrayT const a(shape, c.rowHeight);
        EXPECT_EQ(a.origin(), shape.bbox().m_Min) << c.name;
        EXPECT_EQ(a.rowHeight(), static_cast<float>(c.rowHeight)) << c.name;
        EXPECT_EQ(runsOf(a), c.rows) << c.name;
        EXPECT_EQ(a.widthUnits(), c.width) << c.name;
        EXPECT_EQ(a.rowCount(), static_cast<std::int32_t>(c.rows.size())) << c.name;
        EXPECT_TRUE(a.isValid()) << c.name;
        ASSERT_TRUE(shape.mutex().try_lock()) << c.name;
        shape.mutex().unlock();
    }
}

// A shape thinner than a row covers every row its interior reaches, however
// little of it lies there; a shape whose top lies on a row boundary claims
// no row above it.
TEST(ScanlineRaster, ThinPartsCoverTheRowsTheyReach)
{
    struct Case
    {
        char const* name;
        std::vector<PolygonT> shape;
        std::vector<Runs> rows;
    } const cases[] = {
        {"apex just above a row boundary",
         {ring({{0, 0}, {0.5, 1.0000101}, {1, 0}, {0, 0}})},
         {{0, kOne}, {262141, 524294}, {524282, 12}}},
        {"apex on a row boundary", {ring({{0, 0}, {0.5, 1}, {1, 0}, {0, 0}})}, {{0, kOne}, {262144, 524288}}},
        {"a tenth of a row across a boundary",
         {rect(0, 0, 1, 1), rect(0.25, 1.45, 0.5, 1.55)},
         {{0, kOne}, {0, kOne}, {262144, 262144}, {262144, 262144}}},
    };
    for (auto const& c : cases)
    {
        ScanlineArrayT const a(polygons(c.shape), 0.5);
        EXPECT_EQ(runsOf(a), c.rows) << c.name;
        EXPECT_TRUE(a.isValid()) << c.name;
    }
}

// Rasterising with u and v exchanged goes through a swapped copy of the polygons.
TEST(ScanlineRaster, SwappedCopy)
{
    PolygonArrayT swapped = polygons({rect(0, 0, 2, 1)});
    swapped.swapUV();
    ScanlineArrayT const a(swapped, 0.5);
    EXPECT_EQ(runsOf(a), (std::vector<Runs>{{0, kOne}, {0, kOne}, {0, kOne}, {0, kOne}}));
    EXPECT_EQ(a.box(), BoxT(0, 0, 1, 2));
}

TEST(ScanlineRaster, RowHeightNotDividingTheShape)
{
    ScanlineArrayT const a(polygons({rect(0, 0, 1, 1)}), 0.3);
    EXPECT_EQ(a.rowCount(), 4); // the last row covers 0.9 to 1.2
    EXPECT_EQ(a.height(), 4 * 0.3f);
    EXPECT_GT(a.height(), 1.0f);
}

// A shape without interior covers the cells its edges cross; one that lies
// on a single row boundary, or no shape at all, gets the minimal row.
TEST(ScanlineRaster, DegenerateShapes)
{
    struct Case
    {
        char const* name;
        std::vector<PolygonT> shape;
        PointT origin;
        std::vector<Runs> rows;
        std::int32_t width;
    } const cases[] = {
        {"no polygons", {}, {DBL_MAX, DBL_MAX}, {{0, 1}}, 1},
        {"flat segment", {ring({{0, 0}, {0.5, 0}, {0, 0}})}, {0, 0}, {{0, 524288}}, 524288},
        {"slanted slit",
         {ring({{0, 0}, {0.5, 1}, {0, 0}})},
         {0, 0},
         {{0, 131072}, {131072, 131072}, {262144, 131072}, {393216, 131072}},
         524288},
        {"vertical slit", {ring({{0, 0}, {0, 1}, {0, 0}})}, {0, 0}, {{0, 1}, {0, 1}, {0, 1}, {0, 1}}, 1},
        {"single point", {ring({{0.5, 0.5}})}, {0.5, 0.5}, {{0, 1}}, 1},
        {"thinner than a row", {rect(0, 0, 1, 5e-6)}, {0, 0}, {{0, kOne}}, kOne},
    };
    for (auto const& c : cases)
    {
        ScanlineArrayT const a(polygons(c.shape), 0.25);
        EXPECT_EQ(a.origin(), c.origin) << c.name;
        EXPECT_EQ(runsOf(a), c.rows) << c.name;
        EXPECT_EQ(a.widthUnits(), c.width) << c.name;
        EXPECT_TRUE(a.isValid()) << c.name;
    }
}

// Vertices exactly on a row's interior line or on its boundaries: the
// crossing rule counts every edge once, so rows stay exact.
TEST(ScanlineRaster, VerticesOnRowLinesAndBoundaries)
{
    double const h = 0.25;
    RingT zigzag = {{0, 0}};
    for (int k = 0; k <= 8; ++k)
        zigzag.push_back({0.1 + 0.05 * (k % 2), 0.125 * k});
    zigzag.push_back({1, 1});
    zigzag.push_back({1, 0});
    zigzag.push_back({0, 0});
    std::vector<PolygonT> const shape = {ring(zigzag), rect(0.3, 0.125, 0.6, 0.5, {BoxT(0.4, 0.25, 0.5, 0.375)})};
    ScanlineArrayT const a(polygons(shape), h);
    expectMatchesReference(a, shape, "zigzag");
}

TEST(ScanlineRaster, GridAlignedOrigin)
{
    double const h = 0.25;
    std::vector<PolygonT> const shape = {rect(1.3, 0.6, 1.9, 1.2)};
    ScanlineArrayT const a(polygons(shape), h, PointT(0.1, 0.0));
    EXPECT_DOUBLE_EQ(a.origin().m_Y, 0.5);
    EXPECT_LE(a.origin().m_X, 1.3);
    EXPECT_GT(a.origin().m_X, 1.3 - 1.0 / kOne);
    EXPECT_DOUBLE_EQ((a.origin().m_X - 0.1) * kOne, std::round((a.origin().m_X - 0.1) * kOne));
    // Rows 0.5 to 0.75, ..., 1.0 to 1.25: the shape reaches into each.
    EXPECT_EQ(a.rowCount(), 3);
    expectMatchesReference(a, shape, "grid");
}

// Free space: only the rows, and the x, at which the band lies wholly inside.
TEST(ScanlineRaster, InnerCoverKeepsWholeBandsOnly)
{
    {
        ScanlineArrayT const box = ScanlineArrayT::boxInterior(BoxT(0.2, 0.1, 1.2, 1.2), 0.25);
        EXPECT_EQ(box.origin(), PointT(0.2, 0.1));
        EXPECT_EQ(box.rowCount(), 4); // 1.1 high: the fifth band would reach past the top
        for (ScanlineRowT const& row : box.rows())
            EXPECT_EQ(row.m_Runs, (Runs{0, kOne}));
    }
    {
        ScanlineArrayT const box = ScanlineArrayT::boxInterior(BoxT(0, 0, 1, 1), 0.25);
        EXPECT_EQ(box.rowCount(), 4); // a box of whole rows keeps all of them
    }
    EXPECT_TRUE(ScanlineArrayT::boxInterior(BoxT(0, 0, 1, 0.2), 0.25).empty());
    // An L: the notch's rows lose the x the slanted edge passes through.
    RingT const l = {{0, 0}, {0, 1}, {0.5, 1}, {0.5, 0.5}, {1, 0.4}, {1, 0}, {0, 0}};
    ScanlineArrayT const a(polygons({ring(l)}), 0.25, ScanlineCoverT::Inner);
    EXPECT_EQ(runsOf(a), (std::vector<Runs>{{0, kOne}, {0, 524288}, {0, 524288}, {0, 524288}}));
}

TEST(ScanlineRaster, RefusesCoordinatesOutsideTheRowFormat)
{
    double const inf = std::numeric_limits<double>::infinity();
    struct Case
    {
        char const* name;
        std::vector<PolygonT> shape;
    } const cases[] = {
        {"NaN corner", {ring({{0, 0}, {0, 1}, {std::nan(""), 1}, {1, 0}, {0, 0}})}},
        {"NaN in a hole", {rect(0, 0, 1, 1, {BoxT(0.2, 0.2, std::nan(""), 0.4)})}},
        {"infinite corner", {ring({{0, 0}, {0, inf}, {1, 1}, {1, 0}, {0, 0}})}},
        {"2048 UV wide", {rect(0, 0, 2048, 1)}},
        {"wider than 2048 UV in two polygons", {rect(-1500, 0, -1499, 1), rect(600, 0, 601, 1)}},
        {"2048 UV tall", {rect(0, 0, 1, 2048)}},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        expectInvalidIslands(polygons(c.shape), 0.5);
    }
}

TEST(ScanlineRaster, RefusesUnusableRowHeights)
{
    PolygonArrayT const square = polygons({rect(0, 0, 1, 1)});
    for (double h : {0.0, -0.25, std::nan(""), std::numeric_limits<double>::infinity(), 1e-300})
        EXPECT_THROW(ScanlineArrayT(square, h), std::invalid_argument) << h;
    // A row height below the coordinates' resolution would never advance.
    PolygonArrayT const far = polygons({rect(1e6, 1e6, 1e6 + 1e-3, 1e6 + 1e-3)});
    EXPECT_THROW(ScanlineArrayT(far, 1e-11), std::invalid_argument);
}

// A shape of very many edges hears a cancel while its edges are cut into
// rows and while the rows are made, and is the same raster when none comes.
TEST(ScanlineRaster, ACancelEndsTheRasterOfManyEdges)
{
    // 10,000 thin quads side by side, each spanning 32 rows.
    std::vector<PolygonT> thin;
    for (int k = 0; k < 10000; ++k)
        thin.push_back(rect(k * 1e-4, 0, k * 1e-4 + 5e-5, 1));
    PolygonArrayT const shape = polygons(thin);
    std::atomic<int> asked{0};
    std::function<bool()> const never = [&asked]
    {
        ++asked;
        return false;
    };
    ScanlineArrayT const plain(shape, 0.03125);
    ScanlineArrayT const heard(shape, 0.03125, ScanlineCoverT::Outer, &never);
    EXPECT_EQ(runsOf(heard), runsOf(plain));
    int const asks = asked.load();
    ASSERT_GT(asks, 4);
    for (int const answeredFalse : {0, asks / 2, asks - 1})
    {
        int count = 0;
        std::function<bool()> const cancelled = [&count, answeredFalse] { return count++ >= answeredFalse; };
        EXPECT_THROW(ScanlineArrayT(shape, 0.03125, ScanlineCoverT::Outer, &cancelled), OpCancelledExceptionT)
            << answeredFalse;
    }
}
