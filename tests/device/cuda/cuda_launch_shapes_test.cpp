// Launch shapes of the CUDA kernels, the pixel snapping of x, and launches
// through the runtime layer.

#include "device/cuda/emulated_runtime.hpp"
#include "device/cuda/kernel_emulation.hpp"
#include "device/cuda/kernels.hpp"
#include "device/include/deviceCudaCommon/launch_shapes.hpp"
#include "device/include/deviceCudaCommon/x_adjust.hpp"
#include "kernel_fixtures.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

using namespace tgrx_core;
using namespace tgrx_core::cuda;
using namespace tgrx_core::cuda::testing;

namespace
{

// Checks the arithmetic that turns a row range into the dimensions of a kernel launch, then runs a
// kernel with such dimensions. A row range gives a candidate count, and the count gives the
// blocks, threads and shared bytes. The last two tests hand that shape to the emulated location
// kernel, first directly and then through the launcher. The conversion of a pixel size to an
// integer step is pinned in between, because the launcher uses that step to choose between
// snapping x and keeping it.
TEST(CudaLaunchShapes, BoxOfHundredRowsWithoutPixelAlignment)
{
    RowDataT const rows = nonGroupedRowData(100, 1);
    EXPECT_EQ(rows.m_First, 0);
    EXPECT_EQ(rows.m_Last, 100); // the row just above the box is a candidate
    EXPECT_EQ(rows.m_Step, 1);
    auto const candidates = static_cast<std::uint32_t>(candidateCount(rows));
    EXPECT_EQ(candidates, 101u);
    EXPECT_EQ(paddedCandidates(candidates), 128u);
    EXPECT_EQ(bestRowBlocks(candidates), 1u);
    // Eight candidates share a block here, so 101 candidates need 13 blocks; the best-row kernel
    // takes 512 per block and needs one. The grouped form differs only in its shared memory.
    EXPECT_EQ(findLocationShape(candidates), (LaunchShapeT{13, 256, 4160}));
    EXPECT_EQ(findBestRowShape(candidates), (LaunchShapeT{1, 512, 2312}));
    EXPECT_EQ(findLocationGroupsShape(candidates), (LaunchShapeT{13, 256, 7232}));
}

// The last row has to lie on the step grid: with step 3, 100 goes up to 102 while 99 stays. The
// count is then (102 - 0) / 3 + 1 = 35.
TEST(CudaLaunchShapes, PixelRowsRoundTheTopRowUp)
{
    RowDataT const rows = nonGroupedRowData(100, 3);
    EXPECT_EQ(rows.m_Last, 102);
    EXPECT_EQ(rows.m_Step, 3);
    EXPECT_EQ(candidateCount(rows), 35); // rows 0, 3, ..., 102
    EXPECT_EQ(candidateRow(rows, 34), 102);
    EXPECT_EQ(nonGroupedRowData(99, 3).m_Last, 99);
    // A last row below the first is an empty range and counts as 0, not as a negative number.
    EXPECT_EQ(candidateCount({5, 4, 1}), 0);
}

TEST(CudaLaunchShapes, ScanlineRowKernelsAndBlockCounts)
{
    EXPECT_EQ(scanlineRowsShape(500), (LaunchShapeT{2, 256, 0}));
    EXPECT_EQ(scanlineRowsShape(256), (LaunchShapeT{1, 256, 0}));
    EXPECT_EQ(bestRowBlocks(513), 2u);
    EXPECT_EQ(findLocationShape(8).m_Grid, 1u);
    EXPECT_EQ(findLocationShape(9).m_Grid, 2u);
}

// The remainder of x by the step decides: up to 5 keeps x, more moves it up to the next multiple.
// 69 is 64 + 5 and stays, 70 is 64 + 6 and becomes 128, 140 is 128 + 12 and becomes 192.
TEST(CudaLaunchShapes, SnapKeepsXWithinFiveUnitsPastAPixelBoundary)
{
    struct CaseT
    {
        int m_X;
        int m_Snapped;
    } const cases[] = {{140, 192}, {67, 67}, {128, 128}, {70, 128}, {69, 69}, {0, 0}, {3, 3}, {6, 64}};
    for (CaseT const& c : cases)
    {
        int x = c.m_X;
        SnapXToPixelT{64}(x);
        EXPECT_EQ(x, c.m_Snapped) << c.m_X;
        x = c.m_X;
        KeepXT{}(x);
        EXPECT_EQ(x, c.m_X);
    }
}

TEST(CudaLaunchShapes, PixelStepOfAPixelSize)
{
    EXPECT_EQ(pixelStepOf(1.0f / 1024.0f), 1024);
    EXPECT_EQ(pixelStepOf(2.5f / 1048576.0f), 3); // half away from zero
    EXPECT_EQ(pixelStepOf(0.0f), 0);
    EXPECT_EQ(pixelStepOf(-0.5f), 0);
    // Below half a unit the step would be 0: no snapping rather than a
    // division by zero.
    EXPECT_EQ(pixelStepOf(1.0e-9f), 0);
}

TEST(CudaLaunchShapes, EmulationRefusesShapesAGpuWouldNotRun)
{
    MatrixT target({{0, 4}});
    MatrixT island({{0, 1}});
    std::vector<int> x(32);
    std::vector<float> measure(32);
    RowDataT const rows{0, 0, 1};
    LaunchShapeT const good = findLocationShape(1);
    // In turn: no blocks at all, a block that is not a whole number of 32-lane warps, less shared
    // memory than the 4160 bytes the kernel needs, and a block above CUDA's limit of 1024 threads.
    for (LaunchShapeT const bad : {LaunchShapeT{0, 256, 4160}, LaunchShapeT{1, 250, 4160},
                                   LaunchShapeT{1, 256, 1000}, LaunchShapeT{1, 2048, 65536}})
        EXPECT_THROW(
            emulation::findLocation(bad, rows, target.access(), island.access(), x.data(), measure.data(), 0),
            std::invalid_argument);
    emulation::findLocation(good, rows, target.access(), island.access(), x.data(), measure.data(), 0);
    EXPECT_EQ(x[0], 4);
}

TEST(CudaLaunchShapes, LaunchersCheckTheLaunchAndPickTheForm)
{
    EmulatedRuntimeT emulated;
    ScopedRuntimeT const scope(emulated);
    MatrixT target({{0, 140}});
    MatrixT island({{0, 1}});
    std::vector<int> x(32);
    std::vector<float> measure(32);
    RowDataT const rows{0, 0, 1};
    LaunchShapeT const shape = findLocationShape(1);
    KernelLaunchParamsT const launch{shape.m_Grid, shape.m_Block, shape.m_SharedBytes, nullptr};

    // The pixel size becomes step 64, so the free position 140 snaps to 192. The second launch
    // reuses x with pixel size 0, which selects the form without snapping and overwrites the entry
    // with 140.
    launchFindLocationKernel<CudaFindLocationLanuncherT>(launch, 64.0f / 1048576.0f, rows, target.access(),
                                                         island.access(), x.data(), measure.data());
    EXPECT_EQ(x[0], 192);
    launchFindLocationKernel<CudaFindLocationLanuncherT>(launch, 0.0f, rows, target.access(), island.access(),
                                                         x.data(), measure.data());
    EXPECT_EQ(x[0], 140);
    std::vector<KernelLaunchRecordT> const launches = emulated.stats().m_Launches;
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[0].m_PixelStep, 64);
    EXPECT_EQ(launches[1].m_PixelStep, 0);
    EXPECT_EQ(launches[0].m_Launch.m_SharedBytes, 4160u);

    // A shape the kernel cannot run with fails the launch: "Cuda error".
    KernelLaunchParamsT tooLittleShared = launch;
    tooLittleShared.m_SharedBytes = 100;
    try
    {
        launchFindLocationKernel<CudaFindLocationLanuncherT>(tooLittleShared, 0.0f, rows, target.access(),
                                                             island.access(), x.data(), measure.data());
        ADD_FAILURE() << "a launch without enough shared memory succeeded";
    }
    catch (std::runtime_error const& e)
    {
        EXPECT_STREQ(e.what(), "Cuda error");
    }
    EXPECT_EQ(emulated.getLastError(), kCudaSuccess); // the launcher took the error
}

} // namespace
