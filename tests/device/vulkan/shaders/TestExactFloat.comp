#version 450
#extension GL_GOOGLE_include_directive : require
// A shader of the tests' own: runs the search shaders' exact float
// arithmetic over cases of four floats (a, b, c, d), so the tests compare it
// bit for bit with the CPU's IEEE arithmetic. Per case it writes the bits of
//   0: a / b
//   1: roundf(a) as an integer
//   2: float(double(a) * a * b + c + d), the grouped score's form
//   3: float(double(a) * b + c)

#include "device/vulkan/shaders/exact_float.glsl"

layout(local_size_x = 64) in;

layout(std430, set = 0, binding = 0) readonly buffer Cases { vec4 cases[]; };
layout(std430, set = 0, binding = 1) writeonly buffer Results { uvec4 results[]; };
layout(push_constant) uniform Push { int count; } pc;

void main()
{
    int i = int(gl_GlobalInvocationID.x);
    if (i >= pc.count)
        return;
    vec4 v = cases[i];
    SoftDoubleT a = softFromFloat(v.x);
    SoftDoubleT score = softMultiply(softMultiply(a, a), softFromFloat(v.y));
    score = softAdd(softAdd(score, softFromFloat(v.z)), softFromFloat(v.w));
    SoftDoubleT sum = softAdd(softMultiply(a, softFromFloat(v.y)), softFromFloat(v.z));
    results[i] = uvec4(floatBitsToUint(exactDivide(v.x, v.y)), uint(roundHalfAwayToInt(v.x)),
                       floatBitsToUint(softToFloat(score)), floatBitsToUint(softToFloat(sum)));
}
