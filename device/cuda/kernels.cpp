/*
 * Passes each launch to the active runtime and reads that runtime's last error straight
 * afterwards, so a launch that fails throws before the caller queues work relying on it. Nothing
 * is kept between calls.
 */
#include "device/cuda/kernels.hpp"

#include <cmath>

namespace tgrx_core::cuda
{

std::int32_t pixelStepOf(float pixelSize)
{
    // Written as a negated comparison so that NaN, which is not above 0 either, ends here too.
    if (!(pixelSize > 0.0f))
        return 0;
    // A step of 0 would divide by zero in the snap.
    float const step = std::round(pixelSize * static_cast<float>(SCAN_INTEGER_RESOLUTION));
    // The upper bound is 2^31 because 2^31 - 1 has no exact float, and casting a float of 2^31 or
    // more to int32 is undefined. A size of 0.4 scanline units rounds to 0 and fails the lower
    // bound.
    if (!(step >= 1.0f && step < 2147483648.0f))
        return 0;
    return static_cast<std::int32_t>(step);
}

void launchFindBestRowKernel(KernelLaunchParamsT const& launch, RowDataT rowData,
                             ScanGenericIT<int> const* bestX, float const* measure, ScanlineDimensionsT dims,
                             RowCostInfoT* out)
{
    runtime().launchFindBestRow(launch, rowData, bestX, measure, dims, out);
    checkError(runtime().getLastError());
}

void launchFindBestRowGroupsKernel(KernelLaunchParamsT const& launch, RowDataT rowData,
                                   ScanGenericIT<int> const* bestX, float const* cost,
                                   ScanlineDimensionsT dims, RowCostInfoT* out)
{
    runtime().launchFindBestRowGroups(launch, rowData, bestX, cost, dims, out);
    checkError(runtime().getLastError());
}

void launchResetScanlinesKernel(KernelLaunchParamsT const& launch, ScanlinesBufferAccessT buffer)
{
    runtime().launchResetScanlines(launch, buffer);
    checkError(runtime().getLastError());
}

void launchCopyScanlinesKernel(KernelLaunchParamsT const& launch, ScanlinesBufferAccessT destination,
                               ScanlinesBufferAccessT source, std::int32_t rowOffset, std::int32_t columns)
{
    runtime().launchCopyScanlines(launch, destination, source, rowOffset, columns);
    checkError(runtime().getLastError());
}

} // namespace tgrx_core::cuda
