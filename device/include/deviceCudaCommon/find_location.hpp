#pragma once
// cudaFindLocation: for every candidate row, the leftmost x at which an
// island orientation collides with none of the box's occupied scanlines, and
// the measure of how snugly it sits there against the spans to its left.
//
// One warp per candidate row, one lane per island row (in chunks of 32 rows).
// A pass tests all island rows at the warp's x; a colliding row reports how
// far the island must move right, the largest such shift moves x and the
// pass starts again. Shifts never skip a collision-free x: the colliding
// island span has to clear the target span it hits, and gaps shorter than it
// cannot hold it. So the first collision-free pass finds the leftmost x (on
// the pixel grid, with snapping).

#include "device/include/deviceCudaCommon/execution.hpp"
#include "device/include/deviceCudaCommon/kernel_params.hpp"
#include "device/include/deviceCudaCommon/span_cursor.hpp"

namespace tgrx_core::cuda
{

// What one island row reports at one x.
struct IslandRowProbeT
{
    // How far x must grow for this row to clear its first collision; 0 when
    // the row collides with nothing.
    int m_Shift;
    // Distance from the row's first span to the nearest occupied span on its
    // left (or to the box edge), in UV; only meaningful without a collision.
    float m_Measure;
};

// Island row islandRow at x against target row targetRow (touching allowed).
TGRX_HD IslandRowProbeT probeIslandRow(ScanlinesBufferAccessT const& target,
                                       ScanlinesBufferAccessT const& island, int islandRow, int targetRow,
                                       int x)
{
    SpanCursorT piece = SpanCursorT::first(island, islandRow, x);
    if (!piece.m_Valid)
        return {0, 0.0f};
    int const a = piece.m_Start;
    SpanCursorT wall = SpanCursorT::first(target, targetRow, 0);
    if (!wall.m_Valid)
        return {0, static_cast<float>(a) * kUvPerScanUnit};

    float measure = 0.0f;
    bool firstPiece = true;
    for (;;)
    {
        wall.skipEndingBy(piece.m_Start);
        if (wall.overlaps(piece.m_Start, piece.m_End))
            return {wall.shiftPast(piece.m_Start, piece.m_End - piece.m_Start), measure};
        if (firstPiece)
        {
            measure = static_cast<float>(wall.m_Passed ? a - wall.m_PassedEnd : a) * kUvPerScanUnit;
            firstPiece = false;
        }
        // Once no occupied span is left to the right nothing further can collide.
        if (!wall.m_Valid || !piece.hasNext())
            return {0, measure};
        piece.advance();
    }
}

// Shared memory of one block: the lanes' shifts, the lanes' measures, then
// one slot per warp.
struct FindLocationWarpSlotT
{
    std::int32_t m_X;
    std::int32_t m_Restart;
};

struct FindLocationSharedT
{
    std::int32_t* m_pShift;
    float* m_pMeasure;
    FindLocationWarpSlotT* m_pSlot;
};

// Bytes of shared memory a block of blockSize threads needs.
TGRX_HD constexpr unsigned findLocationSharedBytes(unsigned blockSize)
{
    return blockSize * 8u + blockSize / kWarpSize * static_cast<unsigned>(sizeof(FindLocationWarpSlotT));
}

// The shared memory of warp `warp` of a block.
TGRX_HD FindLocationSharedT findLocationShared(unsigned char* base, unsigned blockSize, unsigned warp)
{
    auto* const shifts = reinterpret_cast<std::int32_t*>(base);
    auto* const measures = reinterpret_cast<float*>(base + blockSize * 4u);
    auto* const slots = reinterpret_cast<FindLocationWarpSlotT*>(base + blockSize * 8u);
    return {shifts + warp * kWarpSize, measures + warp * kWarpSize, slots + warp};
}

// The work of the warp that owns candidate `candidate`: writes bestX and
// measure of that candidate; a candidate above the last row writes nothing.
template <typename WarpT, typename AdjustXT>
TGRX_HD void findLocationWarp(WarpT& warp, FindLocationSharedT const& shared, int candidate,
                              RowDataT const& rowData, ScanlinesBufferAccessT const& target,
                              ScanlinesBufferAccessT const& island, ScanGenericIT<int>* bestX, float* measure,
                              AdjustXT const& adjustX)
{
    int const y = candidateRow(rowData, candidate);
    if (y > rowData.m_Last)
        return;
    FindLocationWarpSlotT& slot = *shared.m_pSlot;
    warp.leader([&] { slot.m_X = 0; });
    for (;;)
    {
        warp.lanes(
            [&](int lane)
            {
                shared.m_pShift[lane] = 0;
                shared.m_pMeasure[lane] = 0.0f;
            });
        bool collided = false;
        for (int chunk = 0; chunk < island.m_Rows && !collided; chunk += kWarpSize)
        {
            int const x = slot.m_X;
            warp.lanes(
                [&](int lane)
                {
                    int const k = chunk + lane;
                    if (k >= island.m_Rows)
                        return;
                    IslandRowProbeT const probe = probeIslandRow(target, island, k, y + k, x);
                    shared.m_pShift[lane] = probe.m_Shift;
                    shared.m_pMeasure[lane] += probe.m_Measure;
                });
            warp.leader(
                [&]
                {
                    int shift = 0;
                    for (int lane = 0; lane < kWarpSize; ++lane)
                        shift = maxInt(shift, shared.m_pShift[lane]);
                    slot.m_Restart = shift >= 1;
                    if (shift >= 1)
                    {
                        ScanGenericIT<int> moved = x + shift;
                        adjustX(moved);
                        slot.m_X = moved;
                    }
                });
            collided = slot.m_Restart != 0;
        }
        if (!collided)
        {
            warp.leader(
                [&]
                {
                    float sum = 0.0f;
                    for (int lane = 0; lane < kWarpSize; ++lane)
                        sum += shared.m_pMeasure[lane];
                    bestX[candidate] = slot.m_X;
                    measure[candidate] = sum;
                });
            return;
        }
    }
}

} // namespace tgrx_core::cuda
