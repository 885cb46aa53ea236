#include "foundation/errors.hpp"
#include "foundation/polygon_array.hpp"
#include "foundation/scanline_array.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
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
        out.push_back(r.m_Runs);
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

// The rows of a polygon array sampled straight from the row helpers, every
// ring edge tested on every sample: the reference for the constructor.
std::vector<Runs> referenceRows(std::vector<PolygonT> const& shape, double h)
{
    PolygonArrayT const array = polygons(shape);
    BoxT const bounds = array.bbox();
    ScanlineArrayT helper(PointT(0.0, 0.0), h);
    std::vector<double> xs;
    std::vector<Runs> rows;
    double const offsets[] = {1e-5, 2e-5, 3.0000000000000004e-5, 0.0, -1e-5, -2e-5, -3.0000000000000004e-5};
    for (double y = bounds.m_Min.m_Y + 1e-5; y < bounds.m_Max.m_Y; y += h)
    {
        ScanlineRowT row;
        for (std::size_t p = 0; p < shape.size(); ++p)
        {
            bool sampled = false;
            for (double const off : offsets)
            {
                double const c = y + off;
                if (!(bounds.m_Min.m_Y < c && c < bounds.m_Max.m_Y))
                    continue;
                xs.clear();
                helper.addPolygonCrossings(c, shape[p], bounds, xs);
                if (xs.size() % 2 == 1)
                {
                    sampled = true;
                    break;
                }
            }
            if (!sampled)
                throw InvalidIslandsErrorT();
            ScanlineRowT const polygonRow = S::rowFromCrossings(xs);
            if (p == 0)
                row = polygonRow;
            else if (polygonRow.hasRuns())
                S::uniteRow(row, polygonRow, 0);
        }
        if (!row.hasRuns() && y + h > bounds.m_Max.m_Y)
            break;
        rows.push_back(row.m_Runs);
    }
    return rows;
}

} // namespace

TEST(ScanlineRaster, MatchesRowHelpersOnRandomStars)
{
    std::mt19937 rng(2024);
    for (int shapeIndex = 0; shapeIndex < 12; ++shapeIndex)
    {
        std::vector<PolygonT> shape;
        int const count = 1 + shapeIndex % 3;
        for (int k = 0; k < count; ++k)
            shape.push_back(randomStar(rng, 1.5 * k, 0.4 * k, 40 + 30 * k));
        for (double h : {0.05, 0.0137, 1.0 / 512.0})
        {
            ScanlineArrayT const a(polygons(shape), h);
            EXPECT_EQ(runsOf(a), referenceRows(shape, h)) << "shape " << shapeIndex << " h " << h;
            EXPECT_TRUE(a.isValid());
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

// The last row is stored only when its sample still meets the shape: a
// triangle whose apex lies just above the last base height gives a span too
// thin to keep there, and that row is dropped.
TEST(ScanlineRaster, LastRowDroppedWhenItsSampleMissesTheShape)
{
    struct Case
    {
        double apex;
        std::int32_t rows;
    } const cases[] = {{1.01, 3}, {1.0000101, 2}};
    for (auto const& c : cases)
    {
        ScanlineArrayT const a(polygons({ring({{0, 0}, {0.5, c.apex}, {1, 0}, {0, 0}})}), 0.5);
        EXPECT_EQ(a.rowCount(), c.rows) << c.apex;
        EXPECT_EQ(a.lastNonEmptyRow(), c.rows - 1) << c.apex;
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
    EXPECT_EQ(a.rowCount(), 4); // sampled near 2e-5, 0.30002, 0.60002, 0.90002
    EXPECT_EQ(a.height(), 4 * 0.3f);
    EXPECT_GT(a.height(), 1.0f);
}

TEST(ScanlineRaster, DegenerateShapesGetTheMinimalRow)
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
        {"slanted slit", {ring({{0, 0}, {0.5, 1}, {0, 0}})}, {0, 0}, {{0, 524288}, {}, {}}, 524288},
        {"vertical slit", {ring({{0, 0}, {0, 1}, {0, 0}})}, {0, 0}, {{0, 1}, {}, {}}, 1},
        {"lower than the first sample", {rect(0, 0, 1, 5e-6)}, {0, 0}, {{0, kOne}}, kOne},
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

// A pass-through vertex on the sample line is counted by both of its edges,
// so the row is sampled again at the next height of the retry order.
TEST(ScanlineRaster, VertexOnTheSampleLineRetries)
{
    double const firstSample = (0.0 + 1e-5) + 1e-5;
    PolygonArrayT const shape =
        polygons({ring({{0, 0}, {0.1, firstSample}, {0, 1}, {1, 1}, {1, 0}, {0, 0}})});
    ScanlineArrayT const a(shape, 0.25);
    ASSERT_EQ(a.rowCount(), 4);
    ScanlineRowT const& row0 = a.row(0);
    ASSERT_EQ(row0.m_Runs.size(), 2u);
    EXPECT_NEAR(static_cast<double>(row0.m_Runs[0]), 0.1 * kOne, 4.0); // sampled just above the vertex
    EXPECT_EQ(row0.m_End, kOne);
}

TEST(ScanlineRaster, RowThatNoHeightSamplesIsInvalid)
{
    // Pass-through vertices on every sample height of row 0 that lies inside
    // the shape (2e-5, 3e-5, 4e-5 and 1e-5 above its bottom).
    double const base = 0.0 + 1e-5;
    RingT outer = {{0, 0}};
    std::vector<double> heights = {base, base + 1e-5, base + 2e-5, base + 3.0000000000000004e-5};
    for (std::size_t i = 0; i < heights.size(); ++i)
        outer.push_back({0.01 * static_cast<double>(i + 1), heights[i]});
    for (PointT const& p : RingT{{0, 1}, {1, 1}, {1, 0}, {0, 0}})
        outer.push_back(p);
    expectInvalidIslands(polygons({ring(outer)}), 0.25);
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
