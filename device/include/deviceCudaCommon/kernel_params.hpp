#pragma once
// The records the CUDA kernels receive by value. Each is trivially copyable
// and holds views (pointers and sizes), never ownership: the host side owns
// the buffers and fills these records for a launch.
//
// Units: x positions and run lengths are 32-bit integers of 2^-20 UV from
// the box origin; rows are indices of height h = 1/N UV.

#include "device/gpu_scanline_layout.hpp"
#include "device/include/deviceCudaCommon/host_device.hpp"

#include <cstdint>
#include <type_traits>

namespace tgrx_core::cuda
{

using gpu::ScanGenericIT;

// Scanline units per UV unit.
inline constexpr int SCAN_INTEGER_RESOLUTION = gpu::kScanIntegerResolution;
// UV per scanline unit (2^-20, exact in float).
inline constexpr float kUvPerScanUnit = 1.0f / static_cast<float>(SCAN_INTEGER_RESOLUTION);

// The candidate rows of a search: candidate i stands for row first + i *
// step; rows above last are not candidates.
struct RowDataT
{
    std::int32_t m_First;
    std::int32_t m_Last;
    std::int32_t m_Step;
};

TGRX_HD int candidateRow(RowDataT const& rows, int candidate)
{
    return rows.m_First + rows.m_Step * candidate;
}

// Number of candidates; 0 when last < first.
TGRX_HD int candidateCount(RowDataT const& rows)
{
    return rows.m_Last < rows.m_First ? 0 : (rows.m_Last - rows.m_First) / rows.m_Step + 1;
}

// A scanline buffer in the GPU scanline layout as the kernels read it.
struct ScanlinesBufferAccessT
{
    ScanGenericIT<int>* m_pData;
    std::int32_t m_Stride;
    std::int32_t m_Rows;

    // Entry count of a row; a row outside the buffer reads as empty.
    TGRX_HD int count(int row) const { return row >= 0 && row < m_Rows ? m_pData[row] : 0; }
    // Entry k (gap, span, gap, ...) of a row with more than k entries.
    TGRX_HD int entry(int k, int row) const { return m_pData[gpu::scanlineIndex(k + 1, row, m_Stride)]; }
    TGRX_HD ScanGenericIT<int>& at(int column, int row) const
    {
        return m_pData[gpu::scanlineIndex(column, row, m_Stride)];
    }
};

// The further scanlines of a search with grouped islands.
struct ScanlinesBufferAccessGroupsT
{
    // The box's occupied scanlines with u and v swapped.
    ScanlinesBufferAccessT m_TargetSwapped;
    // The island orientation's swapped scanlines.
    ScanlinesBufferAccessT m_IslandSwapped;
    // The islands of the current group placed so far.
    ScanlinesBufferAccessT m_Group;
    // No island of the group is placed yet: every position counts as touching.
    bool m_GroupEmpty;
    ScanlinesBufferAccessT m_GroupSwapped;
    // The frozen parts of the group (earlier partial groups).
    ScanlinesBufferAccessT m_Frozen;
};

// Sizes the scores need, in UV (floats).
struct ScanlineDimensionsT
{
    float m_IslandWidth;
    float m_IslandHeight;
    // The box's current extents; beyond them a position pays the overflow penalty.
    float m_ExtentWidth;
    float m_ExtentHeight;
    // Row height h = 1/N.
    float m_RowHeight;
    // A position outside the box costs the largest finite float.
    std::uint8_t m_FailOnNoSpace;
    float m_BoxWidth;
    float m_BoxHeight;
};

// Weights of the grouped score.
struct CudaCostParamsGroupsT
{
    float m_GapWeight;
    float m_ContactWeight;
    // The stage runner's group factor; the kernels do not read it.
    float m_GroupFactor;
};

// The best candidate of a block of candidate rows.
struct RowCostInfoT
{
    std::int32_t m_Row;
    // 2^-20 UV from the box origin.
    std::int32_t m_X;
    float m_Cost;
};

static_assert(std::is_trivially_copyable_v<RowDataT> && sizeof(RowDataT) == 12);
static_assert(std::is_trivially_copyable_v<ScanlinesBufferAccessT> && sizeof(ScanlinesBufferAccessT) == 16);
static_assert(std::is_trivially_copyable_v<ScanlinesBufferAccessGroupsT>);
static_assert(std::is_trivially_copyable_v<ScanlineDimensionsT> && sizeof(ScanlineDimensionsT) == 32);
static_assert(std::is_trivially_copyable_v<CudaCostParamsGroupsT> && sizeof(CudaCostParamsGroupsT) == 12);
static_assert(std::is_trivially_copyable_v<RowCostInfoT> && sizeof(RowCostInfoT) == 12);

} // namespace tgrx_core::cuda
