#pragma once
// Scanline matrices in host memory for running the CUDA kernels' emulation,
// and slow, obviously right references of what the kernels compute.

#include "device/gpu_scanline_layout.hpp"
#include "device/include/deviceCudaCommon/kernel_params.hpp"
#include "foundation/scanline_fixtures.hpp"

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace tgrx_core::cuda::testing
{

// Cells no row's count covers hold this, so a kernel that reads past a
// row's count reads nonsense.
inline constexpr int kStaleCell = 0x3fff0000;

// A scanline array in the GPU scanline layout.
class MatrixT
{
public:
    explicit MatrixT(std::vector<Runs> const& rows = {})
    {
        if (rows.empty())
            return;
        ScanlineArrayT const source = array(rows);
        m_Rows = source.rowCount();
        m_Stride = gpu::scanlineStride(m_Rows);
        std::int32_t const columns = gpu::scanlineColumnsNeeded(source);
        m_Cells.assign(static_cast<std::size_t>(columns * m_Stride), kStaleCell);
        gpu::writeScanlineRows({m_Cells.data(), m_Stride}, source, 0, static_cast<std::size_t>(m_Rows - 1),
                               columns);
    }

    ScanlinesBufferAccessT access() { return {m_Cells.empty() ? nullptr : m_Cells.data(), m_Stride, m_Rows}; }
    std::int32_t rows() const { return m_Rows; }
    std::int32_t stride() const { return m_Stride; }
    // The cells column by column, as a GPU buffer holds them.
    std::vector<int> const& cells() const { return m_Cells; }

private:
    std::vector<int> m_Cells;
    std::int32_t m_Stride = 0;
    std::int32_t m_Rows = 0;
};

// Spans [start, end) of one row shifted by offset.
inline std::vector<std::pair<std::int64_t, std::int64_t>> spansOf(Runs const& runs, std::int64_t offset)
{
    std::vector<std::pair<std::int64_t, std::int64_t>> spans;
    std::int64_t at = offset;
    for (std::size_t k = 0; k + 1 < runs.size(); k += 2)
    {
        at += runs[k];
        spans.emplace_back(at, at + runs[k + 1]);
        at += runs[k + 1];
    }
    return spans;
}

inline Runs rowOrEmpty(std::vector<Runs> const& rows, std::int64_t row)
{
    return row >= 0 && row < static_cast<std::int64_t>(rows.size()) ? rows[static_cast<std::size_t>(row)]
                                                                    : Runs{};
}

// The island, its row 0 on row y and shifted by x, overlaps a span of one
// of the walls (touching is no overlap).
inline bool collides(std::vector<std::vector<Runs> const*> const& walls, std::vector<Runs> const& island,
                     std::int64_t x, std::int64_t y)
{
    for (std::size_t k = 0; k < island.size(); ++k)
        for (auto const* wall : walls)
            for (auto const& [ws, we] : spansOf(rowOrEmpty(*wall, y + static_cast<std::int64_t>(k)), 0))
                for (auto const& [is, ie] : spansOf(island[k], x))
                    if (ws < ie && we > is)
                        return true;
    return false;
}

// The leftmost x >= 0 at which the island on row y collides with no wall.
// It is 0 or has an island span start exactly at a wall span's end (else it
// could move left), so only those positions are tried.
inline std::int64_t leftmostFreeX(std::vector<std::vector<Runs> const*> const& walls,
                                  std::vector<Runs> const& island, std::int64_t y)
{
    std::vector<std::int64_t> candidates{0};
    for (std::size_t k = 0; k < island.size(); ++k)
        for (auto const* wall : walls)
            for (auto const& [ws, we] : spansOf(rowOrEmpty(*wall, y + static_cast<std::int64_t>(k)), 0))
                for (auto const& [is, ie] : spansOf(island[k], 0))
                    if (we - is > 0)
                        candidates.push_back(we - is);
    std::sort(candidates.begin(), candidates.end());
    for (std::int64_t x : candidates)
        if (!collides(walls, island, x, y))
            return x;
    return -1; // unreachable: the last candidate clears every span
}

// A random row of spans: gaps and spans of random length up to maxRun units,
// at most maxSpans spans; empty with probability emptyChance.
inline Runs randomRow(std::mt19937& random, int maxSpans, std::uint32_t maxRun, double emptyChance)
{
    if (std::uniform_real_distribution<double>(0.0, 1.0)(random) < emptyChance)
        return {};
    int const spans = std::uniform_int_distribution<int>(1, maxSpans)(random);
    std::uniform_int_distribution<std::uint32_t> run(1, maxRun);
    Runs runs;
    for (int s = 0; s < spans; ++s)
    {
        runs.push_back(s == 0 ? run(random) - 1 : run(random));
        runs.push_back(run(random));
    }
    return runs;
}

inline std::vector<Runs> randomRows(std::mt19937& random, int rows, int maxSpans, std::uint32_t maxRun,
                                    double emptyChance)
{
    std::vector<Runs> result;
    for (int r = 0; r < rows; ++r)
        result.push_back(randomRow(random, maxSpans, maxRun, emptyChance));
    return result;
}

// Everything one grouped search reads, as rows of runs.
struct SceneT
{
    std::vector<Runs> m_Box;
    std::vector<Runs> m_Island;
    std::vector<Runs> m_Group;
    std::vector<Runs> m_Frozen;
    std::vector<Runs> m_BoxSwapped;
    std::vector<Runs> m_IslandSwapped;
    std::vector<Runs> m_GroupSwapped;
    // Rows of 1 UV, an island of 1 x 1 UV, extents and box far away.
    ScanlineDimensionsT m_Dims{1.0f, 1.0f, 1.0e6f, 1.0e6f, 1.0f, 0, 1.0e6f, 1.0e6f};
    CudaCostParamsGroupsT m_Weights{100.0f, 1.0f, 1.0f};
};

// The matrices of a grouped scene.
struct MatricesT
{
    explicit MatricesT(SceneT const& scene)
        : m_Box(scene.m_Box), m_Island(scene.m_Island), m_Group(scene.m_Group), m_Frozen(scene.m_Frozen),
          m_BoxSwapped(scene.m_BoxSwapped), m_IslandSwapped(scene.m_IslandSwapped),
          m_GroupSwapped(scene.m_GroupSwapped)
    {
    }
    MatrixT m_Box, m_Island, m_Group, m_Frozen, m_BoxSwapped, m_IslandSwapped, m_GroupSwapped;
};

// Per candidate row: the x found and its cost.
struct FoundT
{
    std::vector<int> m_X;
    std::vector<float> m_Cost;
};

// Where an island of one row, span {3, 2}, first touches its group on one
// row (m_X; -1: no touching position there): the cases the grouped kernel
// and the grouped shader are both held to.
struct TouchCaseT
{
    char const* m_Name;
    std::vector<Runs> m_Group;
    std::vector<Runs> m_Box;
    std::vector<Runs> m_Frozen;
    int m_Y;
    int m_X;

    SceneT scene() const
    {
        SceneT scene;
        scene.m_Island = {{3, 2}};
        scene.m_Group = m_Group;
        scene.m_Box = m_Box;
        scene.m_Frozen = m_Frozen;
        return scene;
    }
};

inline std::vector<TouchCaseT> const& touchCases()
{
    static std::vector<TouchCaseT> const cases{
        {"group span overlapping the row below", {{0, 10}}, {}, {}, 1, 0},
        {"group span ending where the island starts, one row below (diagonal)", {{0, 3}}, {}, {}, 1, 0},
        {"group span ending short of the island, one row below", {{0, 2}}, {}, {}, 1, -1},
        {"group span starting where the island ends, one row above", {{}, {}, {5, 4}}, {}, {}, 1, 0},
        {"group only far above: no touching position", {{}, {}, {}, {}, {}, {}, {0, 9}}, {}, {}, 0, -1},
        {"box span before the group: pushed past it, then on to touch the group",
         {{12, 3}},
         {{0, 8}},
         {},
         0,
         7},
        {"frozen parts collide as the box does", {{20, 3}}, {}, {{0, 18}}, 0, 15},
    };
    return cases;
}

// A new x snapped to a pixel step of 64 (an island of one row, span {0, 10},
// pushed by a box span ending at m_SpanEnd): 140 moves to 192, 67 (3 past a
// boundary) and 128 stay, 70 (6 past) moves to 128.
struct SnapCaseT
{
    std::uint32_t m_SpanEnd;
    int m_X;
};
inline constexpr std::int32_t kSnapPixelStep = 64;
inline constexpr SnapCaseT kSnapCases[] = {{140, 192}, {67, 67}, {128, 128}, {70, 128}};

} // namespace tgrx_core::cuda::testing
