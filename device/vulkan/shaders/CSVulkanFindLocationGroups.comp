#version 450
#extension GL_GOOGLE_include_directive : require
// For every candidate row, the cheapest collision-free x at which the island
// orientation touches the islands of its group already placed: the job of the
// CUDA kernel cudaFindLocationGroups (in its form without pixel snapping).
//
// One warp per candidate row walks x from 0 to the right through the
// collision-free positions next to the group. A pass probes every island row
// (one lane per row, in chunks of kLanes rows) against the box, the group and
// its frozen parts at once. A collision moves x past it. A collision-free
// pass checks the rows just below and above the island for contact; a
// touching position is scored, the sides above and below taken from the
// swapped scanlines, and the cheapest is kept. The next x is the nearest
// position where a row meets a group span on its right, or, when a row
// already does, the end of the next group span; the walk ends when no row
// has a group span to its right.
//
// Each warp is in one phase at a time; every loop step runs the lanes' part
// of the phase, then its leader's part, which picks the next phase.

#include "device/gpu_scanline_layout.hpp"
#include "device/vulkan/shader_interface.hpp"
#include "device/vulkan/shaders/search_workgroup.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Target { int targetCells[]; };
layout(std430, set = 0, binding = 1) readonly buffer Island { int islandCells[]; };
layout(std430, set = 0, binding = 2) readonly buffer TargetSwapped { int targetSwappedCells[]; };
layout(std430, set = 0, binding = 3) readonly buffer IslandSwapped { int islandSwappedCells[]; };
layout(std430, set = 0, binding = 4) readonly buffer Group { int groupCells[]; };
layout(std430, set = 0, binding = 5) readonly buffer GroupSwapped { int groupSwappedCells[]; };
layout(std430, set = 0, binding = 6) readonly buffer Frozen { int frozenCells[]; };
layout(std430, set = 0, binding = 7) writeonly buffer BestX { int bestX[]; };
layout(std430, set = 0, binding = 8) writeonly buffer RowCost { float rowCost[]; };
layout(push_constant) uniform Push { FindLocationGroupsPushT p; } pc;

// Buffer numbers are the bindings.
const int kTargetBuffer = 0;
const int kIslandBuffer = 1;
const int kTargetSwappedBuffer = 2;
const int kIslandSwappedBuffer = 3;
const int kGroupBuffer = 4;
const int kGroupSwappedBuffer = 5;
const int kFrozenBuffer = 6;

int scanCell(int bufferId, int index)
{
    switch (bufferId)
    {
    case kTargetBuffer:
        return targetCells[index];
    case kIslandBuffer:
        return islandCells[index];
    case kTargetSwappedBuffer:
        return targetSwappedCells[index];
    case kIslandSwappedBuffer:
        return islandSwappedCells[index];
    case kGroupBuffer:
        return groupCells[index];
    case kGroupSwappedBuffer:
        return groupSwappedCells[index];
    default:
        return frozenCells[index];
    }
}

#include "device/vulkan/shaders/exact_float.glsl"
#include "device/vulkan/shaders/span_cursor.glsl"

const float kUvPerScanUnit = 1.0 / float(kScanIntegerResolution);

// The score's share of one row side: when the group is strictly nearer than
// the box, its gap (UV) adds to the gap sum; otherwise the side counts as
// not facing the group.
void addSide(inout int contacts, inout float gapSum, int boxGap, int groupGap)
{
    int box = max(boxGap, 0);
    int group = max(groupGap, 0);
    if (box > group)
    {
        gapSum += float(group) * kUvPerScanUnit;
    }
    else
    {
        contacts += 1;
    }
}

// What one island row reports at one x.
struct GroupRowProbeT
{
    // How far x must grow to clear the row's first collision; 0 without one.
    int m_Shift;
    // Without a collision: the gap to the nearest group span on the right
    // (clamped at 0), and the distance from an island span's start to the end
    // of the next group span on its right (kIntMax each without one).
    int m_Right;
    int m_NextGroupEnd;
    int m_Contacts;
    float m_GapSum;
    // The row abuts a group span on either side.
    bool m_Touch;
};

// Island row islandRow at x against the box, the group and the frozen parts
// at targetRow; collisions are tested in that order.
GroupRowProbeT probeGroupRow(ScanBufferT target, ScanBufferT group, ScanBufferT frozen, ScanBufferT island,
                             int islandRow, int targetRow, int x)
{
    GroupRowProbeT result = GroupRowProbeT(0, kIntMax, kIntMax, 0, 0.0, false);
    SpanCursorT piece = firstSpan(island, islandRow, x);
    if (!piece.m_Valid)
        return result;
    SpanCursorT box = firstSpan(target, targetRow, 0);
    SpanCursorT groupWall = firstSpan(group, targetRow, 0);
    SpanCursorT frozenWall = firstSpan(frozen, targetRow, 0);
    int boxLeft = kIntMax;
    int boxRight = kIntMax;
    int groupLeft = kIntMax;
    int groupRight = kIntMax;
    for (;;)
    {
        int start = piece.m_Start;
        int end = piece.m_End;
        skipEndingBy(box, start);
        skipEndingBy(groupWall, start);
        skipEndingBy(frozenWall, start);
        if (overlaps(box, start, end))
        {
            result.m_Shift = shiftPast(box, start, end - start);
            return result;
        }
        if (overlaps(groupWall, start, end))
        {
            result.m_Shift = shiftPast(groupWall, start, end - start);
            return result;
        }
        if (overlaps(frozenWall, start, end))
        {
            result.m_Shift = shiftPast(frozenWall, start, end - start);
            return result;
        }
        boxLeft = min(boxLeft, gapBefore(box, start));
        boxRight = min(boxRight, gapAfterPosition(box, end));
        groupLeft = min(groupLeft, gapBefore(groupWall, start));
        groupRight = min(groupRight, gapAfterPosition(groupWall, end));
        if (groupWall.m_Valid)
            result.m_NextGroupEnd = min(result.m_NextGroupEnd, groupWall.m_End - start);
        // Island spans further right see no span on their right and only
        // wider gaps on their left.
        if ((!box.m_Valid && !groupWall.m_Valid && !frozenWall.m_Valid) || !hasNext(piece))
            break;
        advance(piece);
    }
    result.m_Right = groupRight == kIntMax ? kIntMax : max(groupRight, 0);
    result.m_Touch = groupLeft <= 0 || groupRight <= 0;
    addSide(result.m_Contacts, result.m_GapSum, boxLeft, groupLeft);
    addSide(result.m_Contacts, result.m_GapSum, boxRight, groupRight);
    return result;
}

// Swapped island row islandRow, shifted by yx units, against swapped row
// targetRow of the box and of the group: the sides below and above, without
// a collision test (the unswapped pass has made it).
void probeSwappedRow(ScanBufferT targetSwapped, ScanBufferT groupSwapped, ScanBufferT islandSwapped,
                     int islandRow, int targetRow, int yx, out int contacts, out float gapSum)
{
    contacts = 0;
    gapSum = 0.0;
    SpanCursorT piece = firstSpan(islandSwapped, islandRow, yx);
    if (!piece.m_Valid)
        return;
    SpanCursorT box = firstSpan(targetSwapped, targetRow, 0);
    SpanCursorT group = firstSpan(groupSwapped, targetRow, 0);
    int boxBelow = kIntMax;
    int boxAbove = kIntMax;
    int groupBelow = kIntMax;
    int groupAbove = kIntMax;
    for (;;)
    {
        skipEndingBy(box, piece.m_Start);
        skipEndingBy(group, piece.m_Start);
        boxBelow = min(boxBelow, gapBefore(box, piece.m_Start));
        boxAbove = min(boxAbove, gapAfterPosition(box, piece.m_End));
        groupBelow = min(groupBelow, gapBefore(group, piece.m_Start));
        groupAbove = min(groupAbove, gapAfterPosition(group, piece.m_End));
        if ((!box.m_Valid && !group.m_Valid) || !hasNext(piece))
            break;
        advance(piece);
    }
    addSide(contacts, gapSum, boxBelow, groupBelow);
    addSide(contacts, gapSum, boxAbove, groupAbove);
}

// A group row and an island row (at x) touch: a span of each overlaps the
// other, or one ends exactly where the other starts (diagonal contact).
bool rowsTouch(ScanBufferT group, int groupRow, ScanBufferT island, int islandRow, int x)
{
    SpanCursorT wall = firstSpan(group, groupRow, 0);
    SpanCursorT piece = firstSpan(island, islandRow, x);
    while (wall.m_Valid && piece.m_Valid)
    {
        if (wall.m_Start <= piece.m_End && wall.m_End >= piece.m_Start)
            return true;
        if (wall.m_End < piece.m_Start)
            advance(wall);
        else
            advance(piece);
    }
    return false;
}

// The score of a touching position from the contact count and the gap sum:
// contact length squared times the contact weight, plus the weighted gap
// area, plus the height and right edge, summed in double precision as the
// kernels do; then 10^6 per UV beyond the extents.
float groupedCost(int x, int y, int contacts, float gapSum)
{
    precise float rowY = pc.p.m_RowHeight * float(y);
    precise float right = float(x) * kUvPerScanUnit + pc.p.m_IslandWidth;
    precise float top = pc.p.m_IslandHeight + rowY;
    precise float contactLength = pc.p.m_RowHeight * float(contacts);
    precise float gapArea = pc.p.m_RowHeight * gapSum;
    precise float gapTerm = pc.p.m_GapWeight * gapArea;
    precise float heightTerm = 10.0 * (pc.p.m_IslandHeight + (rowY + right));
    float contactWeight = pc.p.m_ContactWeight;
    precise float score;
    if (isFiniteFloat(contactLength) && isFiniteFloat(contactWeight) && isFiniteFloat(gapTerm) &&
        isFiniteFloat(heightTerm))
    {
        SoftDoubleT length = softFromFloat(contactLength);
        SoftDoubleT sum = softMultiply(softMultiply(length, length), softFromFloat(contactWeight));
        sum = softAdd(sum, softFromFloat(gapTerm));
        sum = softAdd(sum, softFromFloat(heightTerm));
        score = softToFloat(sum);
    }
    else
    {
        // Infinite or NaN terms stay so in any precision.
        score = contactLength * contactLength * contactWeight + gapTerm + heightTerm;
    }
    precise float excess =
        maxFloat(maxFloat(right - pc.p.m_ExtentWidth, top - pc.p.m_ExtentHeight), 0.0);
    precise float cost = score + 1.0e6 * excess;
    if (pc.p.m_FailOnNoSpace != 0 && (top > pc.p.m_BoxHeight || right > pc.p.m_BoxWidth))
        cost = kFloatMax;
    return cost;
}

// The next step of the x walk, kIntMax to end it. After a collision: the
// largest shift. Otherwise the nearest right gap to the group, unless a row
// already touches the group on its right (gap 0), then the jump to the end of
// the next group span. A step is at least 1, so the walk always ends.
int nextGroupStep(bool collided, int largestShift, int nearestRight, int nearestGroupEnd)
{
    int step;
    if (collided)
        step = largestShift;
    else
        step = nearestRight != 0 && nearestRight != kIntMax ? nearestRight : nearestGroupEnd;
    if (step == kIntMax)
        return kIntMax;
    return max(step, 1);
}

// The phases of a warp.
const int kPhaseChunk = 0;    // probe the island rows of the current chunk
const int kPhaseVertical = 1; // contact with the group rows below and above
const int kPhaseSwapped = 2;  // the sides below and above, then the score
const int kPhaseDone = 3;     // candidate written, or none

// Per lane, over one pass: its shift in the current chunk, the nearest right
// gap to the group, the nearest end of a group span, the contact count, the
// gap sum, and whether one of its rows touches the group.
shared int sShift[kSearchWorkgroupSize];
shared int sRight[kSearchWorkgroupSize];
shared int sNextGroupEnd[kSearchWorkgroupSize];
shared int sContacts[kSearchWorkgroupSize];
shared float sGapSum[kSearchWorkgroupSize];
shared bool sTouch[kSearchWorkgroupSize];
// Per warp.
shared int sX[kWarpsPerWorkgroup];
shared int sChunk[kWarpsPerWorkgroup];
shared int sPhase[kWarpsPerWorkgroup];
shared float sBestCost[kWarpsPerWorkgroup];
shared int sBestX[kWarpsPerWorkgroup];

void main()
{
    int thread = int(gl_LocalInvocationID.x);
    int lane = thread % kLanes;
    int warp = thread / kLanes;
    int firstLane = warp * kLanes;
    int candidate = int(gl_WorkGroupID.x) * kWarpsPerWorkgroup + warp;
    int y = pc.p.m_FirstRow + pc.p.m_RowStep * candidate;
    bool groupEmpty = pc.p.m_GroupEmpty != 0;
    ScanBufferT target = ScanBufferT(kTargetBuffer, pc.p.m_TargetStride, pc.p.m_TargetRows);
    ScanBufferT island = ScanBufferT(kIslandBuffer, pc.p.m_IslandStride, pc.p.m_IslandRows);
    ScanBufferT targetSwapped =
        ScanBufferT(kTargetSwappedBuffer, pc.p.m_TargetSwappedStride, pc.p.m_TargetSwappedRows);
    ScanBufferT islandSwapped =
        ScanBufferT(kIslandSwappedBuffer, pc.p.m_IslandSwappedStride, pc.p.m_IslandSwappedRows);
    ScanBufferT group = ScanBufferT(kGroupBuffer, pc.p.m_GroupStride, pc.p.m_GroupRows);
    ScanBufferT groupSwapped =
        ScanBufferT(kGroupSwappedBuffer, pc.p.m_GroupSwappedStride, pc.p.m_GroupSwappedRows);
    ScanBufferT frozen = ScanBufferT(kFrozenBuffer, pc.p.m_FrozenStride, pc.p.m_FrozenRows);

    if (lane == 0)
    {
        sX[warp] = 0;
        sChunk[warp] = 0;
        sPhase[warp] = y > pc.p.m_LastRow ? kPhaseDone : kPhaseChunk;
        sBestCost[warp] = positiveInfinity();
        sBestX[warp] = 0;
    }
    syncWorkgroup();
    for (;;)
    {
        // The lanes' part of the phase.
        int phase = sPhase[warp];
        int x = sX[warp];
        if (phase == kPhaseChunk)
        {
            int chunk = sChunk[warp];
            if (chunk == 0)
            {
                sRight[thread] = kIntMax;
                sNextGroupEnd[thread] = kIntMax;
                sContacts[thread] = 0;
                sGapSum[thread] = 0.0;
                sTouch[thread] = false;
            }
            sShift[thread] = 0;
            int k = chunk + lane;
            if (k < island.m_Rows)
            {
                GroupRowProbeT probe = probeGroupRow(target, group, frozen, island, k, y + k, x);
                if (probe.m_Shift > 0)
                {
                    sShift[thread] = probe.m_Shift;
                }
                else
                {
                    sRight[thread] = min(sRight[thread], probe.m_Right);
                    sNextGroupEnd[thread] = min(sNextGroupEnd[thread], probe.m_NextGroupEnd);
                    sContacts[thread] += probe.m_Contacts;
                    sGapSum[thread] += probe.m_GapSum;
                    if (probe.m_Touch)
                        sTouch[thread] = true;
                }
            }
        }
        else if (phase == kPhaseVertical)
        {
            bool touches = false;
            if (lane == 0 && y >= 1 && y <= group.m_Rows)
                touches = rowsTouch(group, y - 1, island, 0, x);
            if (lane == 1 && y + island.m_Rows < group.m_Rows)
                touches = rowsTouch(group, y + island.m_Rows, island, island.m_Rows - 1, x);
            if (touches)
                sTouch[thread] = true;
        }
        else if (phase == kPhaseSwapped)
        {
            float rowY = pc.p.m_RowHeight * float(y);
            int swappedRow = roundHalfAwayToInt(exactDivide(float(x) * kUvPerScanUnit, pc.p.m_RowHeight));
            int swappedX = roundHalfAwayToInt(rowY * float(kScanIntegerResolution));
            for (int k = lane; k < islandSwapped.m_Rows; k += kLanes)
            {
                int contacts;
                float gapSum;
                probeSwappedRow(targetSwapped, groupSwapped, islandSwapped, k, swappedRow + k, swappedX,
                                contacts, gapSum);
                sContacts[thread] += contacts;
                sGapSum[thread] += gapSum;
            }
        }
        syncWorkgroup();

        // The leader's part: the next phase, or the next x.
        if (lane == 0 && phase != kPhaseDone)
        {
            bool collided = false;
            bool moveOn = false;
            if (phase == kPhaseChunk)
            {
                int shift = 0;
                for (int l = 0; l < kLanes; ++l)
                    shift = max(shift, sShift[firstLane + l]);
                collided = shift > 0;
                if (collided)
                    moveOn = true;
                else if (sChunk[warp] + kLanes < island.m_Rows)
                    sChunk[warp] += kLanes;
                else
                    sPhase[warp] = kPhaseVertical;
            }
            else if (phase == kPhaseVertical)
            {
                bool touch = groupEmpty;
                for (int l = 0; l < kLanes; ++l)
                    touch = touch || sTouch[firstLane + l];
                if (touch)
                    sPhase[warp] = kPhaseSwapped;
                else
                    moveOn = true;
            }
            else
            {
                int contacts = 0;
                float gapSum = 0.0;
                for (int l = 0; l < kLanes; ++l)
                {
                    contacts += sContacts[firstLane + l];
                    gapSum += sGapSum[firstLane + l];
                }
                float positionCost = groupedCost(x, y, contacts, gapSum);
                if (positionCost < sBestCost[warp])
                {
                    sBestCost[warp] = positionCost;
                    sBestX[warp] = x;
                }
                moveOn = true;
            }

            if (moveOn)
            {
                int largestShift = 0;
                int nearestRight = kIntMax;
                int nearestGroupEnd = kIntMax;
                for (int l = 0; l < kLanes; ++l)
                {
                    largestShift = max(largestShift, sShift[firstLane + l]);
                    nearestRight = min(nearestRight, sRight[firstLane + l]);
                    nearestGroupEnd = min(nearestGroupEnd, sNextGroupEnd[firstLane + l]);
                }
                int step = nextGroupStep(collided, largestShift, nearestRight, nearestGroupEnd);
                if (step == kIntMax)
                {
                    bestX[candidate] = sBestX[warp];
                    rowCost[candidate] = sBestCost[warp];
                    sPhase[warp] = kPhaseDone;
                }
                else
                {
                    sX[warp] = x + step;
                    sChunk[warp] = 0;
                    sPhase[warp] = kPhaseChunk;
                }
            }
        }
        syncWorkgroup();

        bool allDone = true;
        for (int w = 0; w < kWarpsPerWorkgroup; ++w)
            allDone = allDone && sPhase[w] == kPhaseDone;
        if (allDone)
            break;
    }
}
