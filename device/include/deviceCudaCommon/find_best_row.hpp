#pragma once
// cudaFindBestRow and cudaFindBestRowGroups: each block scores up to
// blockSize consecutive candidates (one thread each) and writes the cheapest
// of them. The reduction runs in two stages: lane l of the first warp keeps
// the strictly cheapest of candidates l, l + 32, ..., then lane 0 keeps the
// strictly cheapest of the lanes in lane order. Among equal costs the
// candidate with the smallest index mod 32 wins, then the smallest index.

#include "device/include/deviceCudaCommon/execution.hpp"
#include "device/include/deviceCudaCommon/kernel_params.hpp"

namespace tgrx_core::cuda
{

// Cost of a non-grouped candidate from cudaFindLocation's x and measure:
// height in the box (10 per UV), the measure scaled to rows, and 10^6 per UV
// beyond the box's extents; with fail-on-no-space a position outside the box
// costs the largest finite float.
TGRX_HD float nonGroupedCost(RowDataT const& rowData, int candidate, ScanGenericIT<int> const* bestX,
                             float const* measure, ScanlineDimensionsT const& dims)
{
    float const y = dims.m_RowHeight * static_cast<float>(candidateRow(rowData, candidate));
    float const right = static_cast<float>(bestX[candidate]) * kUvPerScanUnit + dims.m_IslandWidth;
    float const top = y + dims.m_IslandHeight;
    float const excess = maxFloat(right - dims.m_ExtentWidth, top - dims.m_ExtentHeight);
    float overflowCost = static_cast<float>(1.0e6 * (excess > 0.0f ? static_cast<double>(excess) : 0.0));
    float baseCost = 10.0f * y + (dims.m_RowHeight * (measure[candidate] * 10.0f)) / dims.m_IslandHeight;
    if (dims.m_FailOnNoSpace != 0 && (right > dims.m_BoxWidth || top > dims.m_BoxHeight))
    {
        overflowCost = kFloatMax;
        baseCost = 0.0f;
    }
    return overflowCost + baseCost;
}

// Shared memory of one block: the candidates' costs, then the lane minima
// and their indices.
struct BestRowSharedT
{
    float* m_pCost;
    float* m_pLaneCost;
    std::int32_t* m_pLaneIndex;
};

TGRX_HD constexpr unsigned bestRowSharedBytes(unsigned blockSize)
{
    return blockSize * 4u + kWarpSize * 8u;
}

TGRX_HD BestRowSharedT bestRowShared(unsigned char* base, unsigned blockSize)
{
    auto* const costs = reinterpret_cast<float*>(base);
    auto* const laneCosts = costs + blockSize;
    auto* const laneIndices = reinterpret_cast<std::int32_t*>(laneCosts + kWarpSize);
    return {costs, laneCosts, laneIndices};
}

// The work of block `block` over `candidates` candidates, costOf(candidate)
// giving each one's cost. The record's row is rowOrigin + step * candidate
// (rowOrigin = first for rows in the box, 0 for rows relative to first). A
// block without a candidate cheaper than +infinity writes {0, 0, +infinity}.
template <typename BlockT, typename CostOfT>
TGRX_HD void findBestRowBlock(BlockT& group, BestRowSharedT const& shared, int block, int blockSize,
                              int candidates, CostOfT const& costOf, int rowOrigin, int rowStep,
                              ScanGenericIT<int> const* bestX, RowCostInfoT* out)
{
    int const base = block * blockSize;
    int const inBlock = minInt(candidates - base, blockSize);
    group.lanes(
        [&](int t)
        {
            if (t < inBlock)
                shared.m_pCost[t] = costOf(base + t);
        });
    group.lanesBelow(kWarpSize,
                     [&](int lane)
                     {
                         float best = positiveInfinity();
                         int index = -1;
                         for (int t = lane; t < inBlock; t += kWarpSize)
                         {
                             if (shared.m_pCost[t] < best)
                             {
                                 best = shared.m_pCost[t];
                                 index = t;
                             }
                         }
                         shared.m_pLaneCost[lane] = best;
                         shared.m_pLaneIndex[lane] = index;
                     });
    group.leader(
        [&]
        {
            float best = positiveInfinity();
            int index = -1;
            int const lanes = minInt(inBlock, kWarpSize);
            for (int lane = 0; lane < lanes; ++lane)
            {
                if (shared.m_pLaneCost[lane] < best)
                {
                    best = shared.m_pLaneCost[lane];
                    index = shared.m_pLaneIndex[lane];
                }
            }
            // Without a winner no candidate's x is read: a block of
            // candidates without any position reports none.
            out[block] = index < 0
                             ? RowCostInfoT{0, 0, positiveInfinity()}
                             : RowCostInfoT{rowOrigin + rowStep * (base + index), bestX[base + index], best};
        });
}

} // namespace tgrx_core::cuda
