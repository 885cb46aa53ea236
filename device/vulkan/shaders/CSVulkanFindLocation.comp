#version 450
#extension GL_GOOGLE_include_directive : require
// For every candidate row, the leftmost x at which the island orientation
// collides with none of the box's occupied spans, and the measure of how
// snugly it sits there: the job of the CUDA kernel cudaFindLocation.
//
// One warp per candidate row, one lane per island row in chunks of kLanes
// rows. A step probes the warp's current chunk at its x; the warp's leader
// then takes the largest shift: a collision moves x (snapped to the pixel
// grid when asked) and the pass starts again from the first chunk, otherwise
// the next chunk follows, and after the last one the warp writes x and the
// sum of the lanes' measures.

#include "device/gpu_scanline_layout.hpp"
#include "device/vulkan/shader_interface.hpp"
#include "device/vulkan/shaders/search_workgroup.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Target { int targetCells[]; };
layout(std430, set = 0, binding = 1) readonly buffer Island { int islandCells[]; };
layout(std430, set = 0, binding = 2) writeonly buffer BestX { int bestX[]; };
layout(std430, set = 0, binding = 3) writeonly buffer Measure { float measure[]; };
layout(push_constant) uniform Push { FindLocationPushT p; } pc;

const int kTargetBuffer = 0;
const int kIslandBuffer = 1;

int scanCell(int bufferId, int index)
{
    if (bufferId == kTargetBuffer)
        return targetCells[index];
    return islandCells[index];
}

#include "device/vulkan/shaders/exact_float.glsl"
#include "device/vulkan/shaders/span_cursor.glsl"

const float kUvPerScanUnit = 1.0 / float(kScanIntegerResolution);
// An x at most this many units past a pixel boundary stays where it is.
const int kSnapTolerance = 5;

// What one island row reports at one x: how far x must grow to clear the
// row's first collision (0 without one), and the distance in UV from the
// row's first span to the nearest occupied span on its left.
struct IslandRowProbeT
{
    int m_Shift;
    float m_Measure;
};

IslandRowProbeT probeIslandRow(ScanBufferT target, ScanBufferT island, int islandRow, int targetRow, int x)
{
    SpanCursorT piece = firstSpan(island, islandRow, x);
    if (!piece.m_Valid)
        return IslandRowProbeT(0, 0.0);
    int a = piece.m_Start;
    SpanCursorT wall = firstSpan(target, targetRow, 0);
    float measureUv;
    if (!wall.m_Valid)
    {
        measureUv = float(a) * kUvPerScanUnit;
        return IslandRowProbeT(0, measureUv);
    }
    measureUv = 0.0;
    bool firstPiece = true;
    for (;;)
    {
        skipEndingBy(wall, piece.m_Start);
        if (overlaps(wall, piece.m_Start, piece.m_End))
            return IslandRowProbeT(shiftPast(wall, piece.m_Start, piece.m_End - piece.m_Start), measureUv);
        if (firstPiece)
        {
            measureUv = float(wall.m_Passed ? a - wall.m_PassedEnd : a) * kUvPerScanUnit;
            firstPiece = false;
        }
        // Once no occupied span is left to the right nothing further can collide.
        if (!wall.m_Valid || !hasNext(piece))
            return IslandRowProbeT(0, measureUv);
        advance(piece);
    }
    return IslandRowProbeT(0, measureUv);
}

// A new x: up to the next multiple of the pixel step unless it lies within
// the tolerance past a pixel boundary (the division as the kernels round it).
int adjustX(int x)
{
    if (pc.p.m_PixelStep <= 0)
        return x;
    int step = pc.p.m_PixelStep;
    int snapped = int(ceil(exactDivide(float(x - kSnapTolerance), float(step)))) * step;
    return max(snapped, x);
}

// Per lane: its shift in the current chunk and its measure over the pass.
shared int sShift[kSearchWorkgroupSize];
shared float sMeasure[kSearchWorkgroupSize];
// Per warp: its x, the first island row of its current chunk, and whether
// it has written its candidate (or has none).
shared int sX[kWarpsPerWorkgroup];
shared int sChunk[kWarpsPerWorkgroup];
shared bool sDone[kWarpsPerWorkgroup];

void main()
{
    int thread = int(gl_LocalInvocationID.x);
    int lane = thread % kLanes;
    int warp = thread / kLanes;
    int firstLane = warp * kLanes;
    int candidate = int(gl_WorkGroupID.x) * kWarpsPerWorkgroup + warp;
    int y = pc.p.m_FirstRow + pc.p.m_RowStep * candidate;
    ScanBufferT target = ScanBufferT(kTargetBuffer, pc.p.m_TargetStride, pc.p.m_TargetRows);
    ScanBufferT island = ScanBufferT(kIslandBuffer, pc.p.m_IslandStride, pc.p.m_IslandRows);

    if (lane == 0)
    {
        sX[warp] = 0;
        sChunk[warp] = 0;
        sDone[warp] = y > pc.p.m_LastRow;
    }
    syncWorkgroup();
    for (;;)
    {
        // The lanes probe their island rows of the chunk.
        if (!sDone[warp])
        {
            int chunk = sChunk[warp];
            int k = chunk + lane;
            if (chunk == 0)
                sMeasure[thread] = 0.0;
            int shift = 0;
            if (k < island.m_Rows)
            {
                IslandRowProbeT probe = probeIslandRow(target, island, k, y + k, sX[warp]);
                shift = probe.m_Shift;
                sMeasure[thread] += probe.m_Measure;
            }
            sShift[thread] = shift;
        }
        syncWorkgroup();

        // The leader moves x, or goes on to the next chunk, or finishes.
        if (lane == 0 && !sDone[warp])
        {
            int shift = 0;
            for (int l = 0; l < kLanes; ++l)
                shift = max(shift, sShift[firstLane + l]);
            if (shift >= 1)
            {
                sX[warp] = adjustX(sX[warp] + shift);
                sChunk[warp] = 0;
            }
            else if (sChunk[warp] + kLanes < island.m_Rows)
            {
                sChunk[warp] += kLanes;
            }
            else
            {
                float sum = 0.0;
                for (int l = 0; l < kLanes; ++l)
                    sum += sMeasure[firstLane + l];
                bestX[candidate] = sX[warp];
                measure[candidate] = sum;
                sDone[warp] = true;
            }
        }
        syncWorkgroup();

        bool allDone = true;
        for (int w = 0; w < kWarpsPerWorkgroup; ++w)
            allDone = allDone && sDone[w];
        if (allDone)
            break;
    }
}
