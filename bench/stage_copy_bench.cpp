// The task copy of a stage: every input island's area (its outline is built
// on first use, in parallel), the packing-order sort and the protection, for
// growing island counts. Each iteration copies fresh islands, so outlines are
// never cached from an earlier one.

#include "island/island.hpp"
#include "island/island_input.hpp"
#include "island/island_set.hpp"
#include "pack/pack_task.hpp"

#include <benchmark/benchmark.h>

#include <deque>
#include <memory>
#include <vector>

namespace
{

using namespace tgrx_core;

// n one-face square islands of different sizes on a grid.
class SquareIslandsT
{
public:
    explicit SquareIslandsT(std::size_t n)
    {
        m_Faces.reserve(n);
        m_Verts.reserve(4 * n);
        for (std::size_t i = 0; i < n; ++i)
        {
            float const x = static_cast<float>(i % 1000) * 2.0f;
            float const y = static_cast<float>(i / 1000) * 2.0f;
            float const side = 0.2f + static_cast<float>((i * 7919) % 97) / 100.0f;
            UvFaceT face(static_cast<std::int32_t>(i), 0);
            for (auto [u, v] : {std::pair{x, y}, {x + side, y}, {x + side, y + side}, {x, y + side}})
            {
                UvVertT vert;
                vert.m_VertId = static_cast<int>(m_Verts.size());
                vert.m_U = u;
                vert.m_V = v;
                face.m_Corners.pushBack(static_cast<int>(m_Verts.size()));
                m_Verts.push_back(vert);
            }
            m_Faces.push_back(face);
        }
        m_Mesh = UvMeshT{m_Faces.size(), m_Faces.data(), m_Verts.size(), m_Verts.data()};
    }

    IslandSetHandleT islands()
    {
        IslandInputT::SlotsT unset;
        unset.fill(kIParamUnset);
        IslandSetHandleT set = IslandSetT::create();
        for (std::size_t i = 0; i < m_Faces.size(); ++i)
        {
            TopoChunkDataT data(&m_Mesh);
            data.addInputFace(static_cast<std::int32_t>(i));
            m_Inputs.emplace_back(static_cast<std::int32_t>(i), TopoIslandChunkT(std::move(data)), unset, unset);
            set->pushBack(IslandT::create(m_Inputs.back()));
        }
        return set;
    }

private:
    std::vector<UvVertT> m_Verts;
    std::vector<UvFaceT> m_Faces;
    UvMeshT m_Mesh;
    std::deque<IslandInputT> m_Inputs;
};

void BM_StageCopy(benchmark::State& state, bool groups)
{
    std::size_t const n = static_cast<std::size_t>(state.range(0));
    SquareIslandsT source(n);
    auto params = std::make_shared<StageParamsT>();
    params->setGroupsTogether(groups);
    auto target = std::make_shared<StdStageTargetT>();
    target->append(BoxT(0.0, 0.0, 1.0, 1.0));
    for (auto _ : state)
    {
        state.PauseTiming();
        IslandSetHandleT const all = source.islands();
        StageT script;
        if (groups)
        {
            // Groups of 100 islands.
            std::vector<IslandSetHandleT> sets;
            for (std::size_t i = 0; i < n; i += 100)
            {
                IslandHandlesT members(all->begin() + i, all->begin() + std::min(n, i + 100));
                sets.push_back(IslandSetT::create(std::move(members)));
            }
            script.setInputIslands(std::move(sets));
        }
        else
        {
            script.setInputIslands({all});
        }
        script.setParams(params);
        script.setTarget(PyWrapperT<StageTargetT>(target));
        PackTaskT task(0, PackParamsT());
        state.ResumeTiming();

        task.addStage(script);
        benchmark::DoNotOptimize(task.getStages().front().getArea());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

BENCHMARK_CAPTURE(BM_StageCopy, merged, false)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StageCopy, grouped, true)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace
