#pragma once
// The GPU side of the execution contexts (deviceCudaCommon/execution.hpp):
// every thread runs the kernel body and each step for its own lane, with a
// warp or block barrier after it. Only for nvcc.

#include "device/include/deviceCudaCommon/execution.hpp"

namespace tgrx_core::cuda
{

// The 32 threads of one warp; the find-location kernels give each warp a
// candidate row of its own, so warps sync only among themselves.
struct DeviceWarpT
{
    __device__ static int lane() { return static_cast<int>(threadIdx.x % kWarpSize); }

    template <typename F> __device__ void lanes(F&& f) const
    {
        f(lane());
        __syncwarp();
    }
    template <typename F> __device__ void lanesBelow(int count, F&& f) const
    {
        if (lane() < count)
            f(lane());
        __syncwarp();
    }
    template <typename F> __device__ void leader(F&& f) const
    {
        __syncwarp();
        if (lane() == 0)
            f();
        __syncwarp();
    }
};

// All threads of a block (the best-row kernels).
struct DeviceBlockT
{
    __device__ static int thread() { return static_cast<int>(threadIdx.x); }

    template <typename F> __device__ void lanes(F&& f) const
    {
        f(thread());
        __syncthreads();
    }
    template <typename F> __device__ void lanesBelow(int count, F&& f) const
    {
        if (thread() < count)
            f(thread());
        __syncthreads();
    }
    template <typename F> __device__ void leader(F&& f) const
    {
        __syncthreads();
        if (thread() == 0)
            f();
        __syncthreads();
    }
};

} // namespace tgrx_core::cuda
