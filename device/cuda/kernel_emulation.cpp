/*
 * Runs the kernel bodies on the CPU with the block and thread layout of a GPU launch. Each entry
 * point has requireShape refuse an unusable shape, then a runner walks the blocks in order:
 * runWarps gives each warp one candidate, runBestRow treats a whole block as one group, and
 * runRows gives each thread one row. All of it happens in the calling thread, and nothing is kept
 * from one launch to the next.
 */
#include "device/cuda/kernel_emulation.hpp"

#include "device/include/deviceCudaCommon/scanline_kernels.hpp"
#include "device/include/deviceCudaCommon/x_adjust.hpp"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace tgrx_core::cuda::emulation
{

namespace
{

constexpr std::uint32_t kMaxBlock = 1024;
// 49152 bytes per block; requireShape refuses a launch that asks for more.
constexpr std::uint32_t kMaxSharedBytes = 48 * 1024;
// Not zero, so a kernel that reads shared memory it has not written does not find a convenient 0
// there.
constexpr unsigned char kSharedPoison = 0xA5;

// One group of threads (a warp, or a whole block for the best-row kernels)
// in lock step: a step runs for every lane before the next step begins.
class LockStepGroupT
{
public:
    explicit LockStepGroupT(int size) : m_Size(size) {}

    // A call returns only when f has run for each lane, which acts as the barrier between two
    // steps: the next step can rely on what all lanes wrote in this one.
    template <typename F> void lanes(F&& f) const { lanesBelow(m_Size, f); }

    template <typename F> void lanesBelow(int count, F&& f) const
    {
        // Clamps count to the group size and goes from the highest lane down to 0. In a group of
        // 32, a count of 40 runs lanes 31 to 0, a count of 5 runs lanes 4 to 0, and a count of 0
        // runs none.
        for (int lane = (count < m_Size ? count : m_Size) - 1; lane >= 0; --lane)
            f(lane);
    }

    // Runs f once for the whole group, without a lane number.
    template <typename F> void leader(F&& f) const { f(); }

private:
    int m_Size;
};

// Throws std::invalid_argument naming the kernel and the first problem found. Callers run it
// before the kernel body, so a refused launch has written no results. wholeWarps is set for the
// kernels that run through runWarps, where a partial warp would be lost in the division by
// kWarpSize.
void requireShape(char const* kernel, LaunchShapeT const& shape, std::uint32_t neededShared, bool wholeWarps)
{
    std::string problem;
    if (shape.m_Grid == 0)
        problem = "an empty grid";
    else if (shape.m_Block == 0 || shape.m_Block > kMaxBlock)
        problem = "a block of " + std::to_string(shape.m_Block) + " threads";
    else if (wholeWarps && shape.m_Block % kWarpSize != 0)
        problem = "a block that is not a whole number of warps";
    else if (shape.m_SharedBytes > kMaxSharedBytes)
        problem = "more shared memory than a block has";
    else if (shape.m_SharedBytes < neededShared)
        problem = std::to_string(shape.m_SharedBytes) + " bytes of shared memory where " +
                  std::to_string(neededShared) + " are needed";
    if (!problem.empty())
        throw std::invalid_argument(std::string(kernel) + " launched with " + problem);
}

// Shared memory of one block, poisoned before the block runs.
class SharedMemoryT
{
public:
    // At least one byte, so fresh has real storage to return even when the launch asks for no
    // shared memory.
    explicit SharedMemoryT(std::uint32_t bytes) : m_Bytes(bytes == 0 ? 1 : bytes) {}
    unsigned char* fresh()
    {
        // Refilled for each block, so a block cannot pick up values that the one before it left
        // behind.
        std::memset(m_Bytes.data(), kSharedPoison, m_Bytes.size());
        return m_Bytes.data();
    }

private:
    std::vector<unsigned char> m_Bytes;
};

template <typename WarpBodyT> void runWarps(LaunchShapeT const& shape, WarpBodyT const& body)
{
    SharedMemoryT shared(shape.m_SharedBytes);
    unsigned const warps = shape.m_Block / kWarpSize;
    for (std::uint32_t block = 0; block < shape.m_Grid; ++block)
    {
        unsigned char* const base = shared.fresh();
        // Warps of a block share nothing but the memory's extent: any order will do.
        for (unsigned warp = 0; warp < warps; ++warp)
        {
            LockStepGroupT lanes(kWarpSize);
            // Numbers the candidates through the whole grid. With 4 warps per block, warp 1 of
            // block 2 gets candidate 2 * 4 + 1 = 9. The warps of a block receive the same base,
            // and the index within the block tells the body which part to use.
            body(lanes, base, static_cast<int>(block * warps + warp), warp);
        }
    }
}

template <typename CostOfT>
void runBestRow(LaunchShapeT const& shape, int candidates, CostOfT const& costOf, int rowOrigin, int rowStep,
                ScanGenericIT<int> const* bestX, RowCostInfoT* out)
{
    SharedMemoryT shared(shape.m_SharedBytes);
    for (std::uint32_t block = 0; block < shape.m_Grid; ++block)
    {
        BestRowSharedT const memory = bestRowShared(shared.fresh(), shape.m_Block);
        // The group spans the whole block, not one warp, so each step completes for all of the
        // block's threads before the next.
        LockStepGroupT threads(static_cast<int>(shape.m_Block));
        findBestRowBlock(threads, memory, static_cast<int>(block), static_cast<int>(shape.m_Block),
                         candidates, costOf, rowOrigin, rowStep, bestX, out);
    }
}

template <typename RowBodyT> void runRows(char const* kernel, LaunchShapeT const& shape, RowBodyT const& body)
{
    // These kernels use no shared memory and their threads work alone, so 0 bytes are enough and a
    // block need not be whole warps.
    requireShape(kernel, shape, 0, false);
    for (std::uint32_t block = 0; block < shape.m_Grid; ++block)
        for (std::uint32_t t = 0; t < shape.m_Block; ++t)
            body(static_cast<int>(block * shape.m_Block + t));
}

} // namespace

void findLocation(LaunchShapeT const& shape, RowDataT rowData, ScanlinesBufferAccessT target,
                  ScanlinesBufferAccessT island, ScanGenericIT<int>* bestX, float* measure,
                  std::int32_t pixelStep)
{
    requireShape("cudaFindLocation", shape, findLocationSharedBytes(shape.m_Block), true);
    // Generic, because the two adjusters are different types: the warp body is instantiated once
    // for each, and the choice is made once per launch, not per candidate.
    auto const run = [&](auto const& adjustX)
    {
        runWarps(shape,
                 [&](LockStepGroupT& warp, unsigned char* base, int candidate, unsigned warpInBlock)
                 {
                     findLocationWarp(warp, findLocationShared(base, shape.m_Block, warpInBlock), candidate,
                                      rowData, target, island, bestX, measure, adjustX);
                 });
    };
    // Only a positive step snaps; 0 and negative values leave x as it is.
    if (pixelStep > 0)
        run(SnapXToPixelT{pixelStep});
    else
        run(KeepXT{});
}

void findBestRow(LaunchShapeT const& shape, RowDataT rowData, ScanGenericIT<int> const* bestX,
                 float const* measure, ScanlineDimensionsT dims, RowCostInfoT* out)
{
    requireShape("cudaFindBestRow", shape, bestRowSharedBytes(shape.m_Block), false);
    // The cost is worked out from bestX and measure when the search asks for it, so both must
    // already hold the find-location results.
    runBestRow(
        shape, candidateCount(rowData),
        [&](int candidate) { return nonGroupedCost(rowData, candidate, bestX, measure, dims); },
        rowData.m_First, rowData.m_Step, bestX, out);
}

void findLocationGroups(LaunchShapeT const& shape, RowDataT rowData, ScanlinesBufferAccessT target,
                        ScanlinesBufferAccessT island, ScanlinesBufferAccessGroupsT groups,
                        ScanlineDimensionsT dims, CudaCostParamsGroupsT weights, ScanGenericIT<int>* bestX,
                        float* cost, std::int32_t pixelStep)
{
    requireShape("cudaFindLocationGroups", shape, findLocationGroupsSharedBytes(shape.m_Block), true);
    auto const run = [&](auto const& adjustX)
    {
        runWarps(shape,
                 [&](LockStepGroupT& warp, unsigned char* base, int candidate, unsigned warpInBlock)
                 {
                     findLocationGroupsWarp(warp, findLocationGroupsShared(base, shape.m_Block, warpInBlock),
                                            candidate, rowData, target, island, groups, dims, weights, bestX,
                                            cost, adjustX);
                 });
    };
    if (pixelStep > 0)
        run(SnapXToPixelT{pixelStep});
    else
        run(KeepXT{});
}

void findBestRowGroups(LaunchShapeT const& shape, RowDataT rowData, ScanGenericIT<int> const* bestX,
                       float const* cost, ScanlineDimensionsT /*dims*/, RowCostInfoT* out)
{
    requireShape("cudaFindBestRowGroups", shape, bestRowSharedBytes(shape.m_Block), false);
    // The costs are ready-made here, one per candidate, so dims is not needed. The row origin
    // passed on is 0, where findBestRow passes rowData.m_First.
    runBestRow(
        shape, candidateCount(rowData), [&](int candidate) { return cost[candidate]; }, 0, rowData.m_Step,
        bestX, out);
}

void resetScanlines(LaunchShapeT const& shape, ScanlinesBufferAccessT buffer)
{
    runRows("cudaResetScanlines", shape, [&](int row) { resetScanlineRow(buffer, row); });
}

void copyScanlines(LaunchShapeT const& shape, ScanlinesBufferAccessT destination,
                   ScanlinesBufferAccessT source, std::int32_t rowOffset, std::int32_t columns)
{
    runRows("cudaCopyScanlines", shape,
            [&](int row) { copyScanlineRow(destination, source, rowOffset, columns, row); });
}

} // namespace tgrx_core::cuda::emulation
