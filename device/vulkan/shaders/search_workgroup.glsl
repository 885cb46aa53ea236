#ifndef TGRX_SEARCH_WORKGROUP_GLSL
#define TGRX_SEARCH_WORKGROUP_GLSL
// The workgroup shape of the search shaders, which do the CUDA kernels' work
// warp for warp on any subgroup width.
//
// A CUDA warp is 32 lanes that step together. Hardware subgroups are 8, 32
// or 64 wide, so the shaders never rely on them: a warp is kLanes
// consecutive invocations of the workgroup, and its lanes exchange values in
// shared memory between workgroup barriers. A barrier must be reached by the
// whole workgroup, so every shader runs one loop of fixed steps in which a
// warp that has finished, or waits in another phase, just does nothing; the
// loop ends when every warp is done. The shader variant number (32) is the
// width of the emulated warp.

#include "device/vulkan/shader_interface.hpp"

const int kLanes = TGRX_SHADER_VARIANT;
const int kWarpsPerWorkgroup = kSearchWorkgroupSize / kLanes;

layout(local_size_x = kSearchWorkgroupSize) in;

// Shared-memory writes before it are seen by every invocation after it.
void syncWorkgroup()
{
    memoryBarrierShared();
    barrier();
}

#endif // TGRX_SEARCH_WORKGROUP_GLSL
