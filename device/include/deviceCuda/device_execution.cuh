#pragma once
// The GPU side of the execution contexts (deviceCudaCommon/execution.hpp):
// every thread runs the kernel body and each step for its own lane, with a
// warp or block barrier after it. Only for nvcc.

#include "device/include/deviceCudaCommon/execution.hpp"

namespace tgrx_core::cuda
{

// WholeBlock false: the 32 threads of one warp (the find-location kernels
// give each warp a candidate row of its own, so warps sync only among
// themselves). WholeBlock true: all threads of a block (the best-row kernels).
template <bool WholeBlock> struct DeviceGroupT
{
    __device__ static int rank()
    {
        return static_cast<int>(WholeBlock ? threadIdx.x : threadIdx.x % kWarpSize);
    }
    __device__ static void sync()
    {
        if constexpr (WholeBlock)
            __syncthreads();
        else
            __syncwarp();
    }

    template <typename F> __device__ void lanes(F&& f) const
    {
        f(rank());
        sync();
    }
    template <typename F> __device__ void lanesBelow(int count, F&& f) const
    {
        if (rank() < count)
            f(rank());
        sync();
    }
    template <typename F> __device__ void leader(F&& f) const
    {
        sync();
        if (rank() == 0)
            f();
        sync();
    }
};

using DeviceWarpT = DeviceGroupT<false>;
using DeviceBlockT = DeviceGroupT<true>;

} // namespace tgrx_core::cuda
