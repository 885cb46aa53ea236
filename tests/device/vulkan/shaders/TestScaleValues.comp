#version 450
#extension GL_GOOGLE_include_directive : require
// A shader of the tests' own: scales values and writes the GPU scanline
// stride of each index, so the tests check the build machinery (entry point
// name, variant files, shared headers) and the pipeline code on a real driver.

#include "device/gpu_scanline_layout.hpp"

layout(local_size_x = 64) in;

layout(std430, set = 0, binding = 0) buffer Values { int values[]; };
layout(std430, set = 0, binding = 1) writeonly buffer Strides { int strides[]; };
layout(push_constant) uniform Push { int factor; int count; } pc;

void main()
{
    int i = int(gl_GlobalInvocationID.x);
    if (i >= pc.count)
        return;
    values[i] = values[i] * pc.factor + TGRX_SHADER_VARIANT;
    strides[i] = scanlineStride(i);
}
