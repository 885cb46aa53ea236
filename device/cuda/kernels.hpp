#pragma once
// Launching the CUDA device's kernels through the active runtime. Each
// launcher checks the launch's status (cudaGetLastError) and throws "Cuda
// error" when it failed.

#include "device/cuda/cuda_runtime.hpp"
#include "device/include/deviceCudaCommon/launch_shapes.hpp"

#include <cstdint>

namespace tgrx_core::cuda
{

// A launch of the given shape on a stream (null: the default stream).
inline KernelLaunchParamsT launchOn(LaunchShapeT const& shape, StreamT stream = nullptr)
{
    return {shape.m_Grid, shape.m_Block, shape.m_SharedBytes, stream};
}

// The pixel step of the snapping form for a pixel size in UV:
// round(pixelSize * 2^20), half away from zero; 0 (no snapping) for a pixel
// size that is not above 0 or below half a scanline unit.
std::int32_t pixelStepOf(float pixelSize);

// Tags of launchFindLocationKernel: which find-location kernel to launch.
struct CudaFindLocationLanuncherT
{
    static void launch(KernelLaunchParamsT const& launch, std::int32_t pixelStep, RowDataT rowData,
                       ScanlinesBufferAccessT target, ScanlinesBufferAccessT island,
                       ScanGenericIT<int>* bestX, float* measure)
    {
        runtime().launchFindLocation(launch, pixelStep, rowData, target, island, bestX, measure);
    }
};

struct CudaFindLocationGroupsLanuncherT
{
    static void launch(KernelLaunchParamsT const& launch, std::int32_t pixelStep, RowDataT rowData,
                       ScanlinesBufferAccessT target, ScanlinesBufferAccessT island,
                       ScanlinesBufferAccessGroupsT groups, ScanlineDimensionsT dims,
                       CudaCostParamsGroupsT weights, ScanGenericIT<int>* bestX, float* cost)
    {
        runtime().launchFindLocationGroups(launch, pixelStep, rowData, target, island, groups, dims, weights,
                                           bestX, cost);
    }
};

// Launches the tag's kernel with the given shape: the form that snaps x to
// the pixel grid when pixelSize (UV) is above 0, else the form that leaves x
// alone. The arguments are the kernel's own, in its order.
template <typename LauncherT, typename... KernelArgsT>
void launchFindLocationKernel(KernelLaunchParamsT const& launch, float pixelSize, KernelArgsT const&... args)
{
    LauncherT::launch(launch, pixelStepOf(pixelSize), args...);
    checkError(runtime().getLastError());
}

void launchFindBestRowKernel(KernelLaunchParamsT const& launch, RowDataT rowData,
                             ScanGenericIT<int> const* bestX, float const* measure, ScanlineDimensionsT dims,
                             RowCostInfoT* out);

void launchFindBestRowGroupsKernel(KernelLaunchParamsT const& launch, RowDataT rowData,
                                   ScanGenericIT<int> const* bestX, float const* cost,
                                   ScanlineDimensionsT dims, RowCostInfoT* out);

void launchResetScanlinesKernel(KernelLaunchParamsT const& launch, ScanlinesBufferAccessT buffer);

void launchCopyScanlinesKernel(KernelLaunchParamsT const& launch, ScanlinesBufferAccessT destination,
                               ScanlinesBufferAccessT source, std::int32_t rowOffset, std::int32_t columns);

} // namespace tgrx_core::cuda
