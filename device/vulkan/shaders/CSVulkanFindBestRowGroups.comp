#version 450
#extension GL_GOOGLE_include_directive : require
// The grouped search's best rows: per workgroup of 256 candidates the
// cheapest of FindLocationGroups' costs, its row counted from the first
// candidate row: the job of the CUDA kernel cudaFindBestRowGroups. Its own
// program beside CSVulkanFindBestRow (same entry point name), since its
// bindings and push constants differ.

#include "device/vulkan/shader_interface.hpp"
#include "device/vulkan/shaders/search_workgroup.glsl"
#include "device/vulkan/shaders/exact_float.glsl"

layout(std430, set = 0, binding = 0) readonly buffer BestX { int bestX[]; };
layout(std430, set = 0, binding = 1) readonly buffer RowCost { float rowCost[]; };
layout(std430, set = 0, binding = 2) writeonly buffer Records { BestRowRecordT records[]; };
layout(push_constant) uniform Push { FindBestRowGroupsPushT p; } pc;

const int kBlock = kBestRowGroupsCandidatesPerWorkgroup;

float candidateCost(int candidate)
{
    return rowCost[candidate];
}

#include "device/vulkan/shaders/best_row_block.glsl"

void main()
{
    int candidates = candidateCount(pc.p.m_FirstRow, pc.p.m_LastRow, pc.p.m_RowStep);
    findBestRowBlock(candidates, 0, pc.p.m_RowStep);
}
