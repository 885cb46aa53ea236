// The exact layout check (tests/placement/layout_check.hpp) on layouts of
// 1,000 to 100,000 generated islands (L, ring, star and strip shapes) laid
// out on a grid in the unit box, each a placed island with the box as its
// target, neighbours about a margin apart: every check builds the placed
// islands' faces, measures every pair nearer than the margin, the boxes and
// the congruence. A layout of 100,000 islands should check in seconds. The
// counters give the pairs measured and the smallest gap found.

#include "tests/placement/generated_islands.hpp"
#include "tests/placement/layout_check.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

using namespace tgrx_core;

namespace
{

// Summed island area before the layout is fitted to the box, UV^2.
constexpr double kTotalArea = 0.5;

// The generated islands as placed islands: their input grid scaled into the
// unit box.
IslandSetHandleT placedGrid(IslandSetT const& inputs)
{
    BoxT bounds = BoxT::flippedBox();
    for (IslandHandleT const& island : inputs)
        bounds.combine(island->getTopology().uvBox());
    double const scale = 0.98 / std::max(bounds.width(), bounds.height());
    Matrix3x3T const matrix = Matrix3x3T::translation(0.01, 0.01) * Matrix3x3T::scaling(scale, scale) *
                              Matrix3x3T::translation(-bounds.m_Min.m_X, -bounds.m_Min.m_Y);
    IslandHandlesT placed;
    placed.reserve(inputs.size());
    for (IslandHandleT const& island : inputs)
        placed.push_back(
            IslandT::create(island, matrix, IslandPackDataT{PyWrapperT<StageParamsT>(), BoxT(0, 0, 1, 1)}));
    return IslandSetT::create(std::move(placed));
}

void BM_CheckLayout(benchmark::State& state)
{
    std::size_t const n = static_cast<std::size_t>(state.range(0));
    generated_islands::GeneratedIslandsT source(n, kTotalArea);
    IslandSetHandleT const inputs = source.islands();
    // The grid's spacing in the box: a pitch of 8 size units for islands of
    // up to about 4, so neighbours are a few margins apart at this margin.
    double const margin = 0.5 / std::sqrt(static_cast<double>(n));
    layout_check::LayoutReportT report;
    for (auto _ : state)
    {
        state.PauseTiming();
        // Fresh placed islands: each check builds their faces anew.
        IslandSetHandleT const placed = placedGrid(*inputs);
        state.ResumeTiming();
        report = layout_check::checkLayout(*placed, layout_check::CheckOptionsT().margin(margin));
        benchmark::DoNotOptimize(report.m_MinGap);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["pairs"] = static_cast<double>(report.m_PairsMeasured);
    state.counters["below_margin"] = static_cast<double>(report.m_MarginViolations);
    state.counters["min_gap/margin"] = report.m_MinGap / margin;
    state.counters["not_congruent"] = static_cast<double>(report.m_NotCongruent);
}
BENCHMARK(BM_CheckLayout)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
