// Scanline arrays: rasterising an outline of a few hundred vertices at several
// row heights, uniting rasters (add) and cutting by boxes.

#include "foundation/polygon_array.hpp"
#include "foundation/scanline_array.hpp"
#include "foundation/scanline_cutter.hpp"

#include <benchmark/benchmark.h>

#include <cmath>

namespace
{

using namespace tgrx_core;

// A clockwise closed gear outline with `teeth` teeth (4 corners each) around a
// square hole: wavy enough that most rows cross it many times.
PolygonArrayT gear(double cx, double cy, double radius, int teeth)
{
    PolygonT p;
    int const corners = teeth * 4;
    for (int i = 0; i < corners; ++i)
    {
        double const a = -2.0 * M_PI * i / corners;
        double const r = (i % 4 < 2) ? radius : radius * 0.85;
        p.m_Outer.emplace_back(cx + r * std::cos(a), cy + r * std::sin(a));
    }
    p.m_Outer.push_back(p.m_Outer.front());
    double const h = radius * 0.3;
    p.m_Inners.push_back(
        {{cx - h, cy - h}, {cx + h, cy - h}, {cx + h, cy + h}, {cx - h, cy + h}, {cx - h, cy - h}});
    PolygonArrayT array;
    array.addPolygon(std::move(p));
    return array;
}

// Rows per UV unit as the argument; 300 outline vertices.
void BM_RasteriseGear(benchmark::State& state)
{
    PolygonArrayT const shape = gear(0.5, 0.5, 0.5, 75);
    double const rowHeight = 1.0 / static_cast<double>(state.range(0));
    std::int64_t rows = 0;
    for (auto _ : state)
    {
        ScanlineArrayT raster(shape, rowHeight);
        rows += raster.rowCount();
        benchmark::DoNotOptimize(raster);
    }
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RasteriseGear)->Arg(256)->Arg(1024)->Arg(4096);

// Unites the gear raster into an empty target at a grid of positions, as a
// set of island shapes is united into one raster.
void BM_AddGrid(benchmark::State& state)
{
    int const perSide = static_cast<int>(state.range(0));
    double const rowHeight = 1.0 / 1024.0;
    ScanlineArrayT const shape(gear(0.5, 0.5, 0.5, 75), rowHeight);
    std::int32_t const stepX = shape.widthUnits() * 3 / 4; // neighbours overlap
    std::int32_t const stepY = shape.rowCount() * 3 / 4;
    ScanlineArrayT target(PointT(0.0, 0.0), rowHeight);
    for (auto _ : state)
    {
        target.clear();
        for (int j = 0; j < perSide; ++j)
            for (int i = 0; i < perSide; ++i)
                target.add(shape, ScanlineLocationT{shape.rowHeight(), i * stepX, j * stepY});
        benchmark::DoNotOptimize(target.rows().data());
    }
    state.counters["adds/s"] = benchmark::Counter(static_cast<double>(state.iterations() * perSide * perSide),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AddGrid)->Arg(4)->Arg(8);

// A big united raster for the cuts.
ScanlineArrayT bigRaster(double rowHeight)
{
    ScanlineArrayT const shape(gear(0.5, 0.5, 0.5, 75), rowHeight);
    ScanlineArrayT big(PointT(0.0, 0.0), rowHeight);
    for (int j = 0; j < 6; ++j)
        for (int i = 0; i < 6; ++i)
            big.add(shape,
                    ScanlineLocationT{shape.rowHeight(), i * shape.widthUnits(), j * shape.rowCount()});
    return big;
}

// Cutting a 6 x 6 UV raster by a box of the argument's size (in 1/8 UV).
void BM_Cut(benchmark::State& state)
{
    ScanlineArrayT const big = bigRaster(1.0 / 1024.0);
    double const size = static_cast<double>(state.range(0)) / 8.0;
    BoxT const box(0.3, 0.7, 0.3 + size, 0.7 + size);
    for (auto _ : state)
    {
        ScanlineArrayT cut = ScanlineArrayT::cut(big, box);
        benchmark::DoNotOptimize(cut);
    }
}
BENCHMARK(BM_Cut)->Arg(4)->Arg(16)->Arg(40);

// Repeated lookups of a few recurring boxes: what every work item asks.
void BM_CutterLookup(benchmark::State& state)
{
    ScanlineCutterT cutter(bigRaster(1.0 / 1024.0));
    BoxT const boxes[] = {BoxT(0, 0, 2, 2), BoxT(2, 0, 4, 2), BoxT(0, 2, 2, 4), BoxT(2, 2, 4, 4)};
    for (BoxT const& b : boxes)
        cutter.cut(b).get();
    std::size_t i = 0;
    for (auto _ : state)
    {
        ScanlineArrayT const& cut = cutter.cut(boxes[i++ % 4]).get();
        benchmark::DoNotOptimize(&cut);
    }
}
BENCHMARK(BM_CutterLookup);

// Boxes stacked in one column (one min.x, the rows of a tall target): the
// argument's number of boxes cached, then lookups of boxes of the stack that
// are never the last hit. Cuts are not built: only the lookup is timed.
void BM_CutterLookupStacked(benchmark::State& state)
{
    auto const count = static_cast<int>(state.range(0));
    ScanlineCutterT cutter(bigRaster(1.0 / 1024.0));
    auto boxOf = [](int i) { return BoxT(1.0, 0.001 * i, 2.0, 0.001 * i + 0.5); };
    for (int i = 0; i < count; ++i)
        cutter.cut(boxOf(i));
    int i = 0;
    for (auto _ : state)
    {
        i = (i + 7919) % count;
        benchmark::DoNotOptimize(&cutter.cut(boxOf(i)));
    }
}
BENCHMARK(BM_CutterLookupStacked)->Arg(1000)->Arg(20000);

// Filling a cutter with the argument's number of stacked boxes.
void BM_CutterInsertStacked(benchmark::State& state)
{
    auto const count = static_cast<int>(state.range(0));
    for (auto _ : state)
    {
        // The source is never cut here: an empty one will do.
        ScanlineCutterT cutter(ScanlineArrayT(PointT(0.0, 0.0), 1.0 / 1024.0));
        for (int i = 0; i < count; ++i)
            cutter.cut(BoxT(1.0, 0.001 * i, 2.0, 0.001 * i + 0.5));
        benchmark::DoNotOptimize(cutter.entryCount());
    }
}
BENCHMARK(BM_CutterInsertStacked)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);

} // namespace
