#pragma once
// What the CUDA kernels share with their CPU emulation: functions marked
// TGRX_HD are __host__ __device__ under nvcc and plain inline functions in
// every other translation unit, so the per-lane and per-warp logic of the
// kernels runs unchanged in the unit tests of a machine without a GPU.
//
// Everything reachable from a kernel avoids the standard library's
// non-constexpr functions and exceptions; the helpers below stand in for the
// few that are needed.

#include <math.h>

#ifdef __CUDACC__
#define TGRX_HD __host__ __device__ inline
#else
#define TGRX_HD inline
#endif

namespace tgrx_core::cuda
{

inline constexpr int kIntMax = 2147483647;
// The largest finite float: the cost of a position that fails on no space.
inline constexpr float kFloatMax = 3.40282347e+38f;
// Threads of a warp; the kernels give one warp to each candidate row.
inline constexpr int kWarpSize = 32;

TGRX_HD float positiveInfinity()
{
    return HUGE_VALF;
}

TGRX_HD constexpr int minInt(int a, int b)
{
    return b < a ? b : a;
}

TGRX_HD constexpr int maxInt(int a, int b)
{
    return a < b ? b : a;
}

TGRX_HD constexpr float maxFloat(float a, float b)
{
    return a < b ? b : a;
}

// Rounds half away from zero, in single precision.
TGRX_HD int roundToInt(float value)
{
    return static_cast<int>(roundf(value));
}

TGRX_HD constexpr unsigned ceilDiv(unsigned value, unsigned divisor)
{
    return (value + divisor - 1) / divisor;
}

} // namespace tgrx_core::cuda
