#pragma once
// cudaFindLocationGroups: for every candidate row, the cheapest collision-free
// x at which an island orientation touches the islands of its group already
// placed, when a stage packs groups together.
//
// One warp per candidate row. The warp walks x from 0 to the right through
// the collision-free positions next to the group: a pass tests every island
// row against three arrays at once (the box's occupied scanlines, the group
// and the frozen parts of the group), in chunks of 32 rows, one lane per row.
// A collision moves x past it as in cudaFindLocation. A collision-free pass
// measures, per row side, the gap to the group and whether the group or the
// box lies nearer; if the island touches the group (side by side, or the rows
// just below and above it, diagonals included) the position is scored, with
// the sides above and below taken from the swapped (u and v exchanged)
// scanlines. The next x is the nearest position where a row touches a group
// span on its right, or, when a row already does, the end of the next group
// span. The walk ends when no row has a group span to its right.

#include "device/include/deviceCudaCommon/execution.hpp"
#include "device/include/deviceCudaCommon/kernel_params.hpp"
#include "device/include/deviceCudaCommon/span_cursor.hpp"

namespace tgrx_core::cuda
{

// The score's share of one row side: when the group is strictly nearer than
// the box, its gap (UV) adds to the gap sum; otherwise the side counts as not
// facing the group.
struct SideScoreT
{
    int m_Contacts;
    float m_GapSum;
};

TGRX_HD void addSide(SideScoreT& score, int boxGap, int groupGap)
{
    int const box = maxInt(boxGap, 0);
    int const group = maxInt(groupGap, 0);
    if (box > group)
        score.m_GapSum += static_cast<float>(group) * kUvPerScanUnit;
    else
        score.m_Contacts += 1;
}

// What one island row reports at one x.
struct GroupRowProbeT
{
    // How far x must grow to clear the row's first collision; 0 without one.
    int m_Shift;
    // Without a collision: the gap to the nearest group span on the right
    // (clamped at 0), and the distance from an island span's start to the
    // end of the next group span on its right (kIntMax each when no group
    // span lies to the right).
    int m_Right;
    int m_NextGroupEnd;
    SideScoreT m_Score;
    // The row abuts a group span on either side.
    bool m_Touch;
};

// Island row islandRow at x against the box, the group and the frozen parts
// at targetRow; collisions are tested in that order.
TGRX_HD GroupRowProbeT probeGroupRow(ScanlinesBufferAccessT const& target,
                                     ScanlinesBufferAccessT const& group,
                                     ScanlinesBufferAccessT const& frozen,
                                     ScanlinesBufferAccessT const& island, int islandRow, int targetRow,
                                     int x)
{
    GroupRowProbeT result{0, kIntMax, kIntMax, {0, 0.0f}, false};
    SpanCursorT piece = SpanCursorT::first(island, islandRow, x);
    if (!piece.m_Valid)
        return result;
    SpanCursorT walls[3] = {SpanCursorT::first(target, targetRow, 0), SpanCursorT::first(group, targetRow, 0),
                            SpanCursorT::first(frozen, targetRow, 0)};
    SpanCursorT& box = walls[0];
    SpanCursorT& groupWall = walls[1];
    int boxLeft = kIntMax;
    int boxRight = kIntMax;
    int groupLeft = kIntMax;
    int groupRight = kIntMax;
    for (;;)
    {
        for (SpanCursorT& wall : walls)
            wall.skipEndingBy(piece.m_Start);
        for (SpanCursorT& wall : walls)
        {
            if (wall.overlaps(piece.m_Start, piece.m_End))
            {
                result.m_Shift = wall.shiftPast(piece.m_Start, piece.m_End - piece.m_Start);
                return result;
            }
        }
        boxLeft = minInt(boxLeft, box.gapBefore(piece.m_Start));
        boxRight = minInt(boxRight, box.gapAfterPosition(piece.m_End));
        groupLeft = minInt(groupLeft, groupWall.gapBefore(piece.m_Start));
        groupRight = minInt(groupRight, groupWall.gapAfterPosition(piece.m_End));
        if (groupWall.m_Valid)
            result.m_NextGroupEnd = minInt(result.m_NextGroupEnd, groupWall.m_End - piece.m_Start);
        // Island spans further right see no span on their right and only
        // wider gaps on their left.
        if ((!walls[0].m_Valid && !walls[1].m_Valid && !walls[2].m_Valid) || !piece.hasNext())
            break;
        piece.advance();
    }
    result.m_Right = groupRight == kIntMax ? kIntMax : maxInt(groupRight, 0);
    result.m_Touch = groupLeft <= 0 || groupRight <= 0;
    addSide(result.m_Score, boxLeft, groupLeft);
    addSide(result.m_Score, boxRight, groupRight);
    return result;
}

// Swapped island row islandRow, shifted by yx units, against swapped row
// targetRow of the box and of the group: the gaps below and above, without
// a collision test (the unswapped pass has made it).
TGRX_HD SideScoreT probeSwappedRow(ScanlinesBufferAccessT const& targetSwapped,
                                   ScanlinesBufferAccessT const& groupSwapped,
                                   ScanlinesBufferAccessT const& islandSwapped, int islandRow, int targetRow,
                                   int yx)
{
    SideScoreT score{0, 0.0f};
    SpanCursorT piece = SpanCursorT::first(islandSwapped, islandRow, yx);
    if (!piece.m_Valid)
        return score;
    SpanCursorT box = SpanCursorT::first(targetSwapped, targetRow, 0);
    SpanCursorT group = SpanCursorT::first(groupSwapped, targetRow, 0);
    int boxBelow = kIntMax;
    int boxAbove = kIntMax;
    int groupBelow = kIntMax;
    int groupAbove = kIntMax;
    for (;;)
    {
        box.skipEndingBy(piece.m_Start);
        group.skipEndingBy(piece.m_Start);
        boxBelow = minInt(boxBelow, box.gapBefore(piece.m_Start));
        boxAbove = minInt(boxAbove, box.gapAfterPosition(piece.m_End));
        groupBelow = minInt(groupBelow, group.gapBefore(piece.m_Start));
        groupAbove = minInt(groupAbove, group.gapAfterPosition(piece.m_End));
        if ((!box.m_Valid && !group.m_Valid) || !piece.hasNext())
            break;
        piece.advance();
    }
    addSide(score, boxBelow, groupBelow);
    addSide(score, boxAbove, groupAbove);
    return score;
}

// Whether a group row and an island row (at x) touch: a span of each overlaps
// the other, or one ends exactly where the other starts (diagonal contact).
TGRX_HD bool rowsTouch(ScanlinesBufferAccessT const& group, int groupRow,
                       ScanlinesBufferAccessT const& island, int islandRow, int x)
{
    SpanCursorT wall = SpanCursorT::first(group, groupRow, 0);
    SpanCursorT piece = SpanCursorT::first(island, islandRow, x);
    while (wall.m_Valid && piece.m_Valid)
    {
        if (wall.m_Start <= piece.m_End && wall.m_End >= piece.m_Start)
            return true;
        if (wall.m_End < piece.m_Start)
            wall.advance();
        else
            piece.advance();
    }
    return false;
}

// The score of a touching position from the contact count and the gap sum.
TGRX_HD float groupedCost(int x, int y, int contacts, float gapSum, ScanlineDimensionsT const& dims,
                          CudaCostParamsGroupsT const& weights)
{
    float const rowY = dims.m_RowHeight * static_cast<float>(y);
    float const right = static_cast<float>(x) * kUvPerScanUnit + dims.m_IslandWidth;
    float const top = dims.m_IslandHeight + rowY;
    float const contactLength = dims.m_RowHeight * static_cast<float>(contacts);
    float const gapArea = dims.m_RowHeight * gapSum;
    double const contactSquare = static_cast<double>(contactLength) * static_cast<double>(contactLength);
    float const score =
        static_cast<float>(contactSquare * static_cast<double>(weights.m_ContactWeight) +
                           static_cast<double>(weights.m_GapWeight * gapArea) +
                           static_cast<double>(10.0f * (dims.m_IslandHeight + (rowY + right))));
    float cost =
        score + 1.0e6f * maxFloat(maxFloat(right - dims.m_ExtentWidth, top - dims.m_ExtentHeight), 0.0f);
    if (dims.m_FailOnNoSpace != 0 && (top > dims.m_BoxHeight || right > dims.m_BoxWidth))
        cost = kFloatMax;
    return cost;
}

// The next step of the x walk, kIntMax to end it. After a collision: the
// largest shift. Otherwise the nearest right gap to the group, unless a row
// already touches the group on its right (gap 0), then the jump to the end of
// the next group span. A step is at least 1, so the walk always ends.
TGRX_HD int nextGroupStep(bool collided, int largestShift, int nearestRight, int nearestGroupEnd)
{
    int step;
    if (collided)
        step = largestShift;
    else
        step = nearestRight != 0 && nearestRight != kIntMax ? nearestRight : nearestGroupEnd;
    if (step == kIntMax)
        return kIntMax;
    return maxInt(step, 1);
}

// Shared memory of one block: five per-lane arrays (shift, right gap, next
// group end, contacts, gap sum), then one slot per warp.
struct FindLocationGroupsWarpSlotT
{
    std::int32_t m_X;
    std::uint8_t m_Collision;
    std::uint8_t m_Touch;
    std::uint8_t m_End;
    std::uint8_t m_Unused;
};

struct FindLocationGroupsSharedT
{
    std::int32_t* m_pShift;
    std::int32_t* m_pRight;
    std::int32_t* m_pNextGroupEnd;
    std::int32_t* m_pContacts;
    float* m_pGapSum;
    FindLocationGroupsWarpSlotT* m_pSlot;
};

TGRX_HD constexpr unsigned findLocationGroupsSharedBytes(unsigned blockSize)
{
    return blockSize * 20u +
           blockSize / kWarpSize * static_cast<unsigned>(sizeof(FindLocationGroupsWarpSlotT));
}

TGRX_HD FindLocationGroupsSharedT findLocationGroupsShared(unsigned char* base, unsigned blockSize,
                                                           unsigned warp)
{
    auto* const words = reinterpret_cast<std::int32_t*>(base);
    unsigned const lane0 = warp * kWarpSize;
    auto* const slots = reinterpret_cast<FindLocationGroupsWarpSlotT*>(base + blockSize * 20u);
    return {words + lane0,
            words + blockSize + lane0,
            words + 2u * blockSize + lane0,
            words + 3u * blockSize + lane0,
            reinterpret_cast<float*>(words + 4u * blockSize) + lane0,
            slots + warp};
}

// The work of the warp that owns candidate `candidate`: cost[candidate] is
// the cheapest touching position's cost (+infinity when there is none) and
// bestX[candidate] its x (0 when there is none). A candidate above the last
// row writes nothing.
template <typename WarpT, typename AdjustXT>
TGRX_HD void findLocationGroupsWarp(WarpT& warp, FindLocationGroupsSharedT const& shared, int candidate,
                                    RowDataT const& rowData, ScanlinesBufferAccessT const& target,
                                    ScanlinesBufferAccessT const& island,
                                    ScanlinesBufferAccessGroupsT const& groups,
                                    ScanlineDimensionsT const& dims, CudaCostParamsGroupsT const& weights,
                                    ScanGenericIT<int>* bestX, float* cost, AdjustXT const& adjustX)
{
    int const y = candidateRow(rowData, candidate);
    if (y > rowData.m_Last)
        return;
    FindLocationGroupsWarpSlotT& slot = *shared.m_pSlot;
    std::uint8_t const groupEmpty = groups.m_GroupEmpty ? 1 : 0;
    warp.leader(
        [&]
        {
            slot.m_X = 0;
            slot.m_Touch = groupEmpty;
            slot.m_End = 0;
            cost[candidate] = positiveInfinity();
            bestX[candidate] = 0;
        });
    for (;;)
    {
        warp.lanes(
            [&](int lane)
            {
                shared.m_pShift[lane] = 0;
                shared.m_pRight[lane] = kIntMax;
                shared.m_pNextGroupEnd[lane] = kIntMax;
                shared.m_pContacts[lane] = 0;
                shared.m_pGapSum[lane] = 0.0f;
            });
        int const x = slot.m_X;
        bool collided = false;
        for (int chunk = 0; chunk < island.m_Rows && !collided; chunk += kWarpSize)
        {
            warp.lanes(
                [&](int lane)
                {
                    int const k = chunk + lane;
                    if (k >= island.m_Rows)
                        return;
                    GroupRowProbeT const probe =
                        probeGroupRow(target, groups.m_Group, groups.m_Frozen, island, k, y + k, x);
                    if (probe.m_Shift > 0)
                    {
                        shared.m_pShift[lane] = probe.m_Shift;
                        return;
                    }
                    shared.m_pRight[lane] = minInt(shared.m_pRight[lane], probe.m_Right);
                    shared.m_pNextGroupEnd[lane] = minInt(shared.m_pNextGroupEnd[lane], probe.m_NextGroupEnd);
                    shared.m_pContacts[lane] += probe.m_Score.m_Contacts;
                    shared.m_pGapSum[lane] += probe.m_Score.m_GapSum;
                    // Every lane that writes the flag writes 1.
                    if (probe.m_Touch)
                        slot.m_Touch = 1;
                });
            warp.leader(
                [&]
                {
                    int shift = 0;
                    for (int lane = 0; lane < kWarpSize; ++lane)
                        shift = maxInt(shift, shared.m_pShift[lane]);
                    slot.m_Collision = shift > 0;
                });
            collided = slot.m_Collision != 0;
        }

        if (!collided)
        {
            // Contact across the rows just below and just above the island.
            warp.lanesBelow(2,
                            [&](int lane)
                            {
                                bool touches = false;
                                if (lane == 0 && y >= 1 && y <= groups.m_Group.m_Rows)
                                    touches = rowsTouch(groups.m_Group, y - 1, island, 0, x);
                                if (lane == 1 && y + island.m_Rows < groups.m_Group.m_Rows)
                                    touches = rowsTouch(groups.m_Group, y + island.m_Rows, island,
                                                        island.m_Rows - 1, x);
                                if (touches)
                                    slot.m_Touch = 1;
                            });
            if (slot.m_Touch != 0)
            {
                float const rowY = dims.m_RowHeight * static_cast<float>(y);
                int const swappedRow = roundToInt(static_cast<float>(x) * kUvPerScanUnit / dims.m_RowHeight);
                int const swappedX = roundToInt(rowY * static_cast<float>(SCAN_INTEGER_RESOLUTION));
                warp.lanes(
                    [&](int lane)
                    {
                        for (int k = lane; k < groups.m_IslandSwapped.m_Rows; k += kWarpSize)
                        {
                            SideScoreT const sides =
                                probeSwappedRow(groups.m_TargetSwapped, groups.m_GroupSwapped,
                                                groups.m_IslandSwapped, k, swappedRow + k, swappedX);
                            shared.m_pContacts[lane] += sides.m_Contacts;
                            shared.m_pGapSum[lane] += sides.m_GapSum;
                        }
                    });
                warp.leader(
                    [&]
                    {
                        int contacts = 0;
                        float gapSum = 0.0f;
                        for (int lane = 0; lane < kWarpSize; ++lane)
                        {
                            contacts += shared.m_pContacts[lane];
                            gapSum += shared.m_pGapSum[lane];
                        }
                        float const positionCost = groupedCost(x, y, contacts, gapSum, dims, weights);
                        if (positionCost < cost[candidate])
                        {
                            cost[candidate] = positionCost;
                            bestX[candidate] = x;
                        }
                    });
            }
        }

        warp.leader(
            [&]
            {
                int largestShift = 0;
                int nearestRight = kIntMax;
                int nearestGroupEnd = kIntMax;
                for (int lane = 0; lane < kWarpSize; ++lane)
                {
                    largestShift = maxInt(largestShift, shared.m_pShift[lane]);
                    nearestRight = minInt(nearestRight, shared.m_pRight[lane]);
                    nearestGroupEnd = minInt(nearestGroupEnd, shared.m_pNextGroupEnd[lane]);
                }
                int const step = nextGroupStep(collided, largestShift, nearestRight, nearestGroupEnd);
                if (step == kIntMax)
                {
                    slot.m_End = 1;
                    return;
                }
                ScanGenericIT<int> moved = x + step;
                adjustX(moved);
                slot.m_X = moved;
                slot.m_Touch = groupEmpty;
            });
        if (slot.m_End != 0)
            return;
    }
}

} // namespace tgrx_core::cuda
