// The CUDA device's kernels without grouped islands: the leftmost
// collision-free x per candidate row, the best row per block, and the reset
// and band copy of scanline buffers. Their logic lives in
// device/include/deviceCudaCommon, shared with the CPU emulation.

#include "device/include/deviceCuda/device_execution.cuh"
#include "device/include/deviceCuda/kernel_launch.hpp"
#include "device/include/deviceCudaCommon/find_best_row.hpp"
#include "device/include/deviceCudaCommon/find_location.hpp"
#include "device/include/deviceCudaCommon/scanline_kernels.hpp"
#include "device/include/deviceCudaCommon/x_adjust.hpp"

#include <cuda_runtime.h>

namespace tgrx_core::cuda
{

extern __shared__ __align__(16) unsigned char sharedMemory[];

template <typename AdjustXT>
__global__ void cudaFindLocation(RowDataT rowData, ScanlinesBufferAccessT target,
                                 ScanlinesBufferAccessT island, ScanGenericIT<int>* bestX, float* measure,
                                 AdjustXT adjustX)
{
    DeviceWarpT warp;
    unsigned const warpInBlock = threadIdx.x / kWarpSize;
    unsigned const warps = blockDim.x / kWarpSize;
    findLocationWarp(warp, findLocationShared(sharedMemory, blockDim.x, warpInBlock),
                     static_cast<int>(blockIdx.x * warps + warpInBlock), rowData, target, island, bestX,
                     measure, adjustX);
}

__global__ void cudaFindBestRow(RowDataT rowData, ScanGenericIT<int> const* bestX, float const* measure,
                                ScanlineDimensionsT dims, RowCostInfoT* out)
{
    DeviceBlockT block;
    findBestRowBlock(
        block, bestRowShared(sharedMemory, blockDim.x), static_cast<int>(blockIdx.x),
        static_cast<int>(blockDim.x), candidateCount(rowData),
        [&](int candidate) { return nonGroupedCost(rowData, candidate, bestX, measure, dims); },
        rowData.m_First, rowData.m_Step, bestX, out);
}

__global__ void cudaResetScanlines(ScanlinesBufferAccessT buffer)
{
    resetScanlineRow(buffer, static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x));
}

__global__ void cudaCopyScanlines(ScanlinesBufferAccessT destination, ScanlinesBufferAccessT source,
                                  int rowOffset, int columns)
{
    copyScanlineRow(destination, source, rowOffset, columns,
                    static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x));
}

namespace kernels
{

namespace
{

cudaStream_t streamOf(KernelLaunchParamsT const& launch)
{
    return static_cast<cudaStream_t>(launch.m_Stream);
}

} // namespace

void launchFindLocation(KernelLaunchParamsT const& launch, std::int32_t pixelStep, RowDataT rowData,
                        ScanlinesBufferAccessT target, ScanlinesBufferAccessT island,
                        ScanGenericIT<int>* bestX, float* measure)
{
    if (pixelStep > 0)
        cudaFindLocation<<<launch.m_Grid, launch.m_Block, launch.m_SharedBytes, streamOf(launch)>>>(
            rowData, target, island, bestX, measure, SnapXToPixelT{pixelStep});
    else
        cudaFindLocation<<<launch.m_Grid, launch.m_Block, launch.m_SharedBytes, streamOf(launch)>>>(
            rowData, target, island, bestX, measure, KeepXT{});
}

void launchFindBestRow(KernelLaunchParamsT const& launch, RowDataT rowData, ScanGenericIT<int> const* bestX,
                       float const* measure, ScanlineDimensionsT dims, RowCostInfoT* out)
{
    cudaFindBestRow<<<launch.m_Grid, launch.m_Block, launch.m_SharedBytes, streamOf(launch)>>>(
        rowData, bestX, measure, dims, out);
}

void launchResetScanlines(KernelLaunchParamsT const& launch, ScanlinesBufferAccessT buffer)
{
    cudaResetScanlines<<<launch.m_Grid, launch.m_Block, launch.m_SharedBytes, streamOf(launch)>>>(buffer);
}

void launchCopyScanlines(KernelLaunchParamsT const& launch, ScanlinesBufferAccessT destination,
                         ScanlinesBufferAccessT source, std::int32_t rowOffset, std::int32_t columns)
{
    cudaCopyScanlines<<<launch.m_Grid, launch.m_Block, launch.m_SharedBytes, streamOf(launch)>>>(
        destination, source, rowOffset, columns);
}

} // namespace kernels

} // namespace tgrx_core::cuda
