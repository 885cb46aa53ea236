#pragma once
// Host entry points of the two kernel modules (device/deviceCuda.cu and
// device/deviceCudaGroups.cu): each launches its kernel with <<<...>>> and
// leaves the launch status for cudaGetLastError. Called by the real runtime
// only.

#include "device/cuda/cuda_runtime.hpp"

namespace tgrx_core::cuda::kernels
{

// pixelStep > 0: the form that snaps x to multiples of it.
void launchFindLocation(KernelLaunchParamsT const& launch, std::int32_t pixelStep, RowDataT rowData,
                        ScanlinesBufferAccessT target, ScanlinesBufferAccessT island,
                        ScanGenericIT<int>* bestX, float* measure);
void launchFindBestRow(KernelLaunchParamsT const& launch, RowDataT rowData, ScanGenericIT<int> const* bestX,
                       float const* measure, ScanlineDimensionsT dims, RowCostInfoT* out);
void launchResetScanlines(KernelLaunchParamsT const& launch, ScanlinesBufferAccessT buffer);
void launchCopyScanlines(KernelLaunchParamsT const& launch, ScanlinesBufferAccessT destination,
                         ScanlinesBufferAccessT source, std::int32_t rowOffset, std::int32_t columns);

void launchFindLocationGroups(KernelLaunchParamsT const& launch, std::int32_t pixelStep, RowDataT rowData,
                              ScanlinesBufferAccessT target, ScanlinesBufferAccessT island,
                              ScanlinesBufferAccessGroupsT groups, ScanlineDimensionsT dims,
                              CudaCostParamsGroupsT weights, ScanGenericIT<int>* bestX, float* cost);
void launchFindBestRowGroups(KernelLaunchParamsT const& launch, RowDataT rowData,
                             ScanGenericIT<int> const* bestX, float const* cost, ScanlineDimensionsT dims,
                             RowCostInfoT* out);

} // namespace tgrx_core::cuda::kernels
