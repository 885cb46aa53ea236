#pragma once
// The CUDA kernels run on the CPU: each function below runs one launch of the
// kernel of the same name, block by block on the calling thread, with the
// very per-lane and per-warp code that nvcc compiles for the GPU
// (device/include/deviceCudaCommon). Within a block every warp runs in lock
// step over the block's shared memory: each step of the kernel's code runs
// for all 32 lanes (in descending lane order, so a step that read another
// lane's value of the same step would show) before the next step begins;
// lane-0 steps run once. Shared memory starts filled with a poison pattern,
// as a GPU's is undefined.
//
// Both sides do the same arithmetic in the same precision and order (the
// device code is compiled without fused multiply-add), so the results are
// meant to be a GPU's to the bit. Device pointers are plain host pointers.
//
// A launch shape that a GPU would refuse, or whose shared memory is smaller
// than the kernel's layout needs, throws std::invalid_argument: grid 0, a
// block of 0 or more than 1024 threads, a find-location block that is not a
// whole number of warps, more than 48 KiB of shared memory.
//
// pixelStep: 0 runs the form that leaves x alone, a positive step the form
// that snaps x to multiples of it (SnapXToPixelT).

#include "device/include/deviceCudaCommon/launch_shapes.hpp"

#include <cstdint>

namespace tgrx_core::cuda::emulation
{

void findLocation(LaunchShapeT const& shape, RowDataT rowData, ScanlinesBufferAccessT target,
                  ScanlinesBufferAccessT island, ScanGenericIT<int>* bestX, float* measure,
                  std::int32_t pixelStep);

void findBestRow(LaunchShapeT const& shape, RowDataT rowData, ScanGenericIT<int> const* bestX,
                 float const* measure, ScanlineDimensionsT dims, RowCostInfoT* out);

void findLocationGroups(LaunchShapeT const& shape, RowDataT rowData, ScanlinesBufferAccessT target,
                        ScanlinesBufferAccessT island, ScanlinesBufferAccessGroupsT groups,
                        ScanlineDimensionsT dims, CudaCostParamsGroupsT weights, ScanGenericIT<int>* bestX,
                        float* cost, std::int32_t pixelStep);

void findBestRowGroups(LaunchShapeT const& shape, RowDataT rowData, ScanGenericIT<int> const* bestX,
                       float const* cost, ScanlineDimensionsT dims, RowCostInfoT* out);

void resetScanlines(LaunchShapeT const& shape, ScanlinesBufferAccessT buffer);

void copyScanlines(LaunchShapeT const& shape, ScanlinesBufferAccessT destination,
                   ScanlinesBufferAccessT source, std::int32_t rowOffset, std::int32_t columns);

} // namespace tgrx_core::cuda::emulation
