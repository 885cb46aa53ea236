#pragma once
// Launch shapes of the CUDA kernels: grid and block sizes and the dynamic
// shared memory each launch requests, and the candidate-row arithmetic of the
// searches. Shared by the host code that launches and by the kernels'
// emulation, which checks a launch against the kernel's shared-memory layout.

#include "device/include/deviceCudaCommon/find_best_row.hpp"
#include "device/include/deviceCudaCommon/find_location.hpp"
#include "device/include/deviceCudaCommon/find_location_groups.hpp"
#include "device/include/deviceCudaCommon/kernel_params.hpp"

#include <cstdint>

namespace tgrx_core::cuda
{

// Grid, block and dynamic shared memory of one launch.
struct LaunchShapeT
{
    std::uint32_t m_Grid;
    std::uint32_t m_Block;
    std::uint32_t m_SharedBytes;

    bool operator==(LaunchShapeT const&) const = default;
};

// The find-location kernels: eight warps (candidate rows) per block.
inline constexpr std::uint32_t kFindLocationBlock = 256;
inline constexpr std::uint32_t kCandidatesPerFindLocationBlock = kFindLocationBlock / kWarpSize;
inline constexpr std::uint32_t kFindLocationSharedBytes = 4160;
inline constexpr std::uint32_t kFindLocationGroupsSharedBytes = 7232;
// The best-row kernels: one thread per candidate.
inline constexpr std::uint32_t kBestRowBlock = 512;
inline constexpr std::uint32_t kBestRowSharedBytes = 2312;
// Reset and copy of scanline buffers: one thread per row.
inline constexpr std::uint32_t kScanlineRowsBlock = 256;

static_assert(findLocationSharedBytes(kFindLocationBlock) <= kFindLocationSharedBytes);
static_assert(findLocationGroupsSharedBytes(kFindLocationBlock) <= kFindLocationGroupsSharedBytes);
static_assert(bestRowSharedBytes(kBestRowBlock) <= kBestRowSharedBytes);

constexpr LaunchShapeT findLocationShape(std::uint32_t candidates)
{
    return {ceilDiv(candidates, kCandidatesPerFindLocationBlock), kFindLocationBlock,
            kFindLocationSharedBytes};
}

constexpr LaunchShapeT findLocationGroupsShape(std::uint32_t candidates)
{
    return {ceilDiv(candidates, kCandidatesPerFindLocationBlock), kFindLocationBlock,
            kFindLocationGroupsSharedBytes};
}

// cudaFindBestRow and cudaFindBestRowGroups alike.
constexpr LaunchShapeT findBestRowShape(std::uint32_t candidates)
{
    return {ceilDiv(candidates, kBestRowBlock), kBestRowBlock, kBestRowSharedBytes};
}

// cudaResetScanlines over a buffer's rows, cudaCopyScanlines over the source's rows.
constexpr LaunchShapeT scanlineRowsShape(std::uint32_t rows)
{
    return {ceilDiv(rows, kScanlineRowsBlock), kScanlineRowsBlock, 0};
}

// Candidates rounded up to a multiple of 32: the per-orientation slice of the
// x and measure arrays.
constexpr std::uint32_t paddedCandidates(std::uint32_t candidates)
{
    return ceilDiv(candidates, kWarpSize) * kWarpSize;
}

// Best-row blocks, and so result records, per orientation.
constexpr std::uint32_t bestRowBlocks(std::uint32_t candidates)
{
    return ceilDiv(candidates, kBestRowBlock);
}

// The candidate rows of a search without grouped islands in a box of
// boxRows rows: 0, step, 2 step, ... up to and including the top row, where
// the island starts just above the box. With pixel-perfect alignment the step
// is the rows per pixel; from 2 rows per pixel the top row is rounded up to a
// whole pixel (in single precision).
inline RowDataT nonGroupedRowData(std::int32_t boxRows, std::int32_t rowStep)
{
    std::int32_t const step = rowStep >= 1 ? rowStep : 1;
    std::int32_t last = boxRows;
    if (step >= 2)
        last = static_cast<std::int32_t>(ceilf(static_cast<float>(boxRows) / static_cast<float>(step)) *
                                         static_cast<float>(step));
    return {0, last, step};
}

} // namespace tgrx_core::cuda
