#pragma once
// How the kernels' shared logic is written so that a GPU and the CPU
// emulation run the same code.
//
// A kernel body is a function template over an execution context: a warp
// context for the find-location kernels (one warp per candidate row), a
// block context for the best-row kernels. The context offers steps:
//
//   lanes(f)          every lane (thread) runs f(lane); then the group syncs
//   lanesBelow(n, f)  lanes below n run f(lane); then the group syncs
//   leader(f)         the group syncs; lane 0 runs f(); the group syncs
//
// On a GPU each thread runs the body and calls f for its own lane only, with
// __syncwarp or __syncthreads as the sync (device/include/deviceCuda). On the
// CPU (device/cuda/kernel_emulation) one call of the body stands for the
// whole group and each step loops over all lanes in lock step.
//
// Rules that make the two agree: every per-lane value lives in shared memory
// at the lane's index and is written only by that lane; a lane reads other
// lanes' values only in a later step; state that decides the control flow is
// written by the leader and read by all lanes after the leader's step, so
// every branch outside a step is the same for the whole group.

#include "device/include/deviceCudaCommon/host_device.hpp"
