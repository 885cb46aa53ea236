#ifndef TGRX_BEST_ROW_BLOCK_GLSL
#define TGRX_BEST_ROW_BLOCK_GLSL
// The reduction of the best-row shaders (the CUDA kernels cudaFindBestRow
// and cudaFindBestRowGroups): a workgroup scores kBlock consecutive
// candidates and writes the cheapest as one record. Two stages, as the
// kernels reduce: lane l of the first warp keeps the strictly cheapest of
// candidates l, l + kLanes, ...; then lane 0 keeps the strictly cheapest of
// the lanes in lane order. Among equal costs the candidate with the smallest
// index mod kLanes wins, then the smallest index.
//
// The including shader defines kBlock (candidates per workgroup, a multiple
// of the workgroup size), the buffers bestX[] and records[] (BestRowRecordT),
// and float candidateCost(int candidate).

shared float sCost[kBlock];
shared float sLaneCost[kLanes];
shared int sLaneIndex[kLanes];

// Candidates first, first + step, ... up to last.
int candidateCount(int first, int last, int step)
{
    return last < first ? 0 : (last - first) / step + 1;
}

// The record's row is rowOrigin + rowStep * candidate.
void findBestRowBlock(int candidates, int rowOrigin, int rowStep)
{
    int thread = int(gl_LocalInvocationID.x);
    int block = int(gl_WorkGroupID.x);
    int base = block * kBlock;
    int inBlock = min(candidates - base, kBlock);
    for (int t = thread; t < inBlock; t += kSearchWorkgroupSize)
        sCost[t] = candidateCost(base + t);
    syncWorkgroup();
    if (thread < kLanes)
    {
        float best = positiveInfinity();
        int index = -1;
        for (int t = thread; t < inBlock; t += kLanes)
        {
            if (sCost[t] < best)
            {
                best = sCost[t];
                index = t;
            }
        }
        sLaneCost[thread] = best;
        sLaneIndex[thread] = index;
    }
    syncWorkgroup();
    if (thread == 0)
    {
        float best = positiveInfinity();
        int index = -1;
        int lanes = min(inBlock, kLanes);
        for (int lane = 0; lane < lanes; ++lane)
        {
            if (sLaneCost[lane] < best)
            {
                best = sLaneCost[lane];
                index = sLaneIndex[lane];
            }
        }
        // Without a winner no x is read: the block reports no position.
        if (index < 0)
        {
            records[block] = BestRowRecordT(0, 0, positiveInfinity(), 0);
        }
        else
        {
            int row = rowOrigin + rowStep * (base + index);
            records[block] = BestRowRecordT(row, bestX[base + index], best, 0);
        }
    }
}

#endif // TGRX_BEST_ROW_BLOCK_GLSL
