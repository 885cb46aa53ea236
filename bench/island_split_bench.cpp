// Splitting island sets: by an island-parameter value (few values: large
// groups of equal values) and by overlap (every island overlapping every
// other, so the whole set is one group).

#include "foundation/uv_mesh.hpp"
#include "island/iparam_descriptor.hpp"
#include "island/island.hpp"
#include "island/island_input.hpp"
#include "island/island_set.hpp"
#include "island/overlap.hpp"

#include <benchmark/benchmark.h>

#include <deque>
#include <vector>

namespace
{

using namespace tgrx_core;

// n host islands, each one quad; island i is moved by step x i in u, so with
// a step below 1 every island overlaps every other.
class QuadIslandsT
{
public:
    QuadIslandsT(int count, float step)
    {
        m_Verts.reserve(4 * static_cast<std::size_t>(count));
        m_Faces.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i)
        {
            UvFaceT face(i, 0);
            float const u = step * static_cast<float>(i);
            for (auto [du, dv] : {std::pair{0.0f, 0.0f}, {1.0f, 0.0f}, {1.0f, 1.0f}, {0.0f, 1.0f}})
            {
                UvVertT vert;
                vert.m_VertId = static_cast<int>(m_Verts.size());
                vert.m_U = u + du;
                vert.m_V = dv;
                face.m_Corners.pushBack(vert.m_VertId);
                m_Verts.push_back(vert);
            }
            m_Faces.push_back(face);
        }
        m_Mesh = UvMeshT{m_Faces.size(), m_Faces.data(), m_Verts.size(), m_Verts.data()};
        IslandInputT::SlotsT unset;
        unset.fill(kIParamUnset);
        for (int i = 0; i < count; ++i)
        {
            TopoChunkDataT data(&m_Mesh);
            data.addInputFace(i);
            m_Inputs.emplace_back(i, TopoIslandChunkT(std::move(data)), unset, unset);
            m_Islands.push_back(IslandT::create(m_Inputs.back()));
        }
    }

    IslandHandlesT const& islands() const { return m_Islands; }

private:
    std::vector<UvVertT> m_Verts;
    std::vector<UvFaceT> m_Faces;
    UvMeshT m_Mesh;
    std::deque<IslandInputT> m_Inputs;
    IslandHandlesT m_Islands;
};

// Islands far apart, state.range(1) distinct values of one parameter (value
// i mod values + 1; 0 is the default).
void BM_SplitByParameter(benchmark::State& state)
{
    int const count = static_cast<int>(state.range(0));
    int const values = static_cast<int>(state.range(1));
    QuadIslandsT const host(count, 2.0f);
    IParamDescriptorT<int> const desc("group", "", 0, 1000000, 0, 0);
    for (int i = 0; i < count; ++i)
        host.islands()[static_cast<std::size_t>(i)]->setIParam(desc, i % values + 1);
    IslandSetHandleT const set = IslandSetT::create(host.islands());
    for (auto _ : state)
    {
        IslandGroupsAndRestT const result = set->splitByOverlapping<int>(TGRX_OVERLAP_DETECTION_MODE::DISABLED, &desc);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_SplitByParameter)
    ->Args({5000, 1})
    ->Args({5000, 10})
    ->Args({5000, 100})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond);

// Every island overlaps every other: one group of all.
void BM_SplitByOverlapAllOverlapping(benchmark::State& state)
{
    int const count = static_cast<int>(state.range(0));
    QuadIslandsT const host(count, 0.5f / static_cast<float>(count));
    IslandSetHandleT const set = IslandSetT::create(host.islands());
    for (auto _ : state)
    {
        IslandGroupsAndRestT const result = set->splitByOverlapping<int>(TGRX_OVERLAP_DETECTION_MODE::ANY_PART, nullptr);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_SplitByOverlapAllOverlapping)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);

} // namespace
