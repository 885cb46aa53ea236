#pragma once
// The outline benchmarks' shared loop: the outline of one mesh's faces,
// computed afresh each iteration, with the points of the result.

#include "island/topology/outline_extraction.hpp"
#include "tests/island/topology/mesh_fixtures.hpp"

#include <benchmark/benchmark.h>

#include <cstddef>

namespace outline_timing
{

// Times computeOutline on a fresh copy of the mesh's chunk data; counters:
// outline_points (outer rings and holes), and the complexity N of the range.
inline void timeOutline(benchmark::State& state, mesh_fixtures::TestMeshT& mesh)
{
    using namespace tgrx_core;
    TopoParserHelperT helper;
    std::size_t points = 0;
    for (auto _ : state)
    {
        TopoChunkDataT data = mesh.data();
        PolygonArrayT const result = computeOutline(data, &helper);
        auto const polygons = result.polygons();
        points = 0;
        for (PolygonT const& polygon : polygons.get())
        {
            points += polygon.m_Outer.size();
            for (RingT const& inner : polygon.m_Inners)
                points += inner.size();
        }
        benchmark::DoNotOptimize(points);
    }
    state.counters["outline_points"] = static_cast<double>(points);
    state.SetComplexityN(state.range(0));
}

} // namespace outline_timing
