#pragma once
// The outline benchmarks' shared loop: the outline of one mesh's faces,
// computed afresh each iteration, with the points of the result, or the
// island refused as invalid (a result as well).

#include "foundation/errors.hpp"
#include "island/topology/outline_extraction.hpp"
#include "tests/island/topology/mesh_fixtures.hpp"

#include <benchmark/benchmark.h>

#include <cstddef>

namespace outline_timing
{

// Times computeOutline on a fresh copy of the mesh's chunk data; counters:
// outline_points (outer rings and holes), refused (1 when the island was
// refused as invalid), and the complexity N of the range.
inline void timeOutline(benchmark::State& state, mesh_fixtures::TestMeshT& mesh)
{
    using namespace tgrx_core;
    TopoParserHelperT helper;
    std::size_t points = 0;
    bool refused = false;
    for (auto _ : state)
    {
        TopoChunkDataT data = mesh.data();
        points = 0;
        try
        {
            PolygonArrayT const result = computeOutline(data, &helper);
            auto const polygons = result.polygons();
            for (PolygonT const& polygon : polygons.get())
            {
                points += polygon.m_Outer.size();
                for (RingT const& inner : polygon.m_Inners)
                    points += inner.size();
            }
        }
        catch (InvalidIslandsErrorT const&)
        {
            refused = true;
        }
        benchmark::DoNotOptimize(points);
    }
    state.counters["outline_points"] = static_cast<double>(points);
    state.counters["refused"] = refused ? 1.0 : 0.0;
    state.SetComplexityN(state.range(0));
}

} // namespace outline_timing
