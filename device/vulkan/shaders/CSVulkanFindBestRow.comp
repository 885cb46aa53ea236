#version 450
#extension GL_GOOGLE_include_directive : require
// The cost of every candidate row from FindLocation's x and measure, and per
// workgroup of 512 candidates the cheapest one: the job of the CUDA kernel
// cudaFindBestRow. The grouped search has a program of its own
// (CSVulkanFindBestRowGroups), as its bindings and push constants differ.

#include "device/vulkan/shader_interface.hpp"
#include "device/vulkan/shaders/search_workgroup.glsl"
#include "device/vulkan/shaders/exact_float.glsl"
#include "device/gpu_scanline_layout.hpp"

layout(std430, set = 0, binding = 0) readonly buffer BestX { int bestX[]; };
layout(std430, set = 0, binding = 1) readonly buffer Measure { float measure[]; };
layout(std430, set = 0, binding = 2) writeonly buffer Records { BestRowRecordT records[]; };
layout(push_constant) uniform Push { FindBestRowPushT p; } pc;

const int kBlock = kBestRowCandidatesPerWorkgroup;
const float kUvPerScanUnit = 1.0 / float(kScanIntegerResolution);

// Height in the box (10 per UV), the measure scaled to rows, and 10^6 per UV
// beyond the box's extents; with fail-on-no-space a position outside the
// box costs the largest finite float. (The kernels take the overflow product
// in double precision; it is exact there, so one float product rounds it
// the same.)
float candidateCost(int candidate)
{
    precise float y = pc.p.m_RowHeight * float(pc.p.m_FirstRow + pc.p.m_RowStep * candidate);
    precise float right = float(bestX[candidate]) * kUvPerScanUnit + pc.p.m_IslandWidth;
    precise float top = y + pc.p.m_IslandHeight;
    precise float excess = maxFloat(right - pc.p.m_ExtentWidth, top - pc.p.m_ExtentHeight);
    precise float overflowCost = excess > 0.0 ? 1.0e6 * excess : 0.0;
    precise float scaledMeasure = pc.p.m_RowHeight * (measure[candidate] * 10.0);
    precise float baseCost = 10.0 * y + exactDivide(scaledMeasure, pc.p.m_IslandHeight);
    if (pc.p.m_FailOnNoSpace != 0 && (right > pc.p.m_BoxWidth || top > pc.p.m_BoxHeight))
    {
        overflowCost = kFloatMax;
        baseCost = 0.0;
    }
    precise float cost = overflowCost + baseCost;
    return cost;
}

#include "device/vulkan/shaders/best_row_block.glsl"

void main()
{
    int candidates = candidateCount(pc.p.m_FirstRow, pc.p.m_LastRow, pc.p.m_RowStep);
    findBestRowBlock(candidates, pc.p.m_FirstRow, pc.p.m_RowStep);
}
