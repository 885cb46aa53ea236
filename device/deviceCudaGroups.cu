// The CUDA device's kernels for grouped islands: the cheapest touching x per
// candidate row and the best row per block. Their logic lives in
// device/include/deviceCudaCommon, shared with the CPU emulation.

#include "device/include/deviceCuda/device_execution.cuh"
#include "device/include/deviceCuda/kernel_launch.hpp"
#include "device/include/deviceCudaCommon/find_best_row.hpp"
#include "device/include/deviceCudaCommon/find_location_groups.hpp"
#include "device/include/deviceCudaCommon/x_adjust.hpp"

#include <cuda_runtime.h>

namespace tgrx_core::cuda
{

extern __shared__ __align__(16) unsigned char sharedMemory[];

template <typename AdjustXT>
__global__ void cudaFindLocationGroups(RowDataT rowData, ScanlinesBufferAccessT target,
                                       ScanlinesBufferAccessT island, ScanlinesBufferAccessGroupsT groups,
                                       ScanlineDimensionsT dims, CudaCostParamsGroupsT weights,
                                       ScanGenericIT<int>* bestX, float* cost, AdjustXT adjustX)
{
    DeviceWarpT warp;
    unsigned const warpInBlock = threadIdx.x / kWarpSize;
    unsigned const warps = blockDim.x / kWarpSize;
    findLocationGroupsWarp(warp, findLocationGroupsShared(sharedMemory, blockDim.x, warpInBlock),
                           static_cast<int>(blockIdx.x * warps + warpInBlock), rowData, target, island,
                           groups, dims, weights, bestX, cost, adjustX);
}

// The cost of each candidate comes from cudaFindLocationGroups; rows are
// written relative to the first candidate row.
__global__ void cudaFindBestRowGroups(RowDataT rowData, ScanGenericIT<int> const* bestX, float const* cost,
                                      ScanlineDimensionsT /*dims*/, RowCostInfoT* out)
{
    DeviceBlockT block;
    findBestRowBlock(
        block, bestRowShared(sharedMemory, blockDim.x), static_cast<int>(blockIdx.x),
        static_cast<int>(blockDim.x), candidateCount(rowData), [&](int candidate) { return cost[candidate]; },
        0, rowData.m_Step, bestX, out);
}

namespace kernels
{

void launchFindLocationGroups(KernelLaunchParamsT const& launch, std::int32_t pixelStep, RowDataT rowData,
                              ScanlinesBufferAccessT target, ScanlinesBufferAccessT island,
                              ScanlinesBufferAccessGroupsT groups, ScanlineDimensionsT dims,
                              CudaCostParamsGroupsT weights, ScanGenericIT<int>* bestX, float* cost)
{
    auto const stream = static_cast<cudaStream_t>(launch.m_Stream);
    if (pixelStep > 0)
        cudaFindLocationGroups<<<launch.m_Grid, launch.m_Block, launch.m_SharedBytes, stream>>>(
            rowData, target, island, groups, dims, weights, bestX, cost, SnapXToPixelT{pixelStep});
    else
        cudaFindLocationGroups<<<launch.m_Grid, launch.m_Block, launch.m_SharedBytes, stream>>>(
            rowData, target, island, groups, dims, weights, bestX, cost, KeepXT{});
}

void launchFindBestRowGroups(KernelLaunchParamsT const& launch, RowDataT rowData,
                             ScanGenericIT<int> const* bestX, float const* cost, ScanlineDimensionsT dims,
                             RowCostInfoT* out)
{
    cudaFindBestRowGroups<<<launch.m_Grid, launch.m_Block, launch.m_SharedBytes,
                            static_cast<cudaStream_t>(launch.m_Stream)>>>(rowData, bestX, cost, dims, out);
}

} // namespace kernels

} // namespace tgrx_core::cuda
