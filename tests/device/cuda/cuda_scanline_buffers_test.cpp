// Scanline buffers of the CUDA device on the emulated runtime.

#include "device/cuda/emulated_runtime.hpp"
#include "device/cuda/scanline_buffers.hpp"
#include "foundation/scanline_array.hpp"
#include "foundation/scanline_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <random>
#include <stdexcept>
#include <vector>

using namespace tgrx_core;
using namespace tgrx_core::cuda;

namespace
{

// Checks that scanline rows written to a host matrix arrive unchanged in its device copy, with
// allocations, copies, launches and synchronizations counted by an emulated runtime. The matrix is
// column-major: column 0 holds the run count of each row, the following columns its runs, and the
// stride is the row count padded to a multiple of 32. The first tests cover single buffers, the
// later ones band updates, where changed rows go through a small staging pair and a kernel
// scatters them into the full buffer. Asynchronous copies leave a pending flag on a pair, which
// the next update must honour before it rewrites host memory.
constexpr int kPoison = -77;

// Each test gets its own runtime, so the counters start fresh and a forced allocation failure
// cannot leak into another test.
class CudaScanlineBuffersTest : public ::testing::Test
{
protected:
    // The device buffer's whole padded matrix, copied back to the host.
    std::vector<int> readBack(DeviceScanlinesBufferT const& buffer)
    {
        // The size includes the padding rows, so a cell of the result is found at column * stride
        // + row. An empty buffer has a null data pointer and is not copied.
        std::vector<int> cells(static_cast<std::size_t>(buffer.size()));
        if (!cells.empty())
            checkError(m_Runtime.memcpy(cells.data(), buffer.data(), cells.size() * sizeof(int),
                                        MemcpyKindT::DeviceToHost));
        return cells;
    }

    // Every row of the array reads back from the device buffer with its
    // count and entries; rows beyond the array read as empty.
    void expectMirrors(ScanlinesBufferPairT const& pair, ScanlineArrayT const& array)
    {
        DeviceScanlinesBufferT const& device = pair.m_Device;
        ASSERT_GE(device.rows(), array.rowCount());
        std::vector<int> const cells = readBack(device);
        for (std::int32_t r = 0; r < device.rows(); ++r)
        {
            // The device buffer may have more rows than the array, since growth rounds up. Those
            // extra rows must have count 0, or a kernel would read leftover cells as spans.
            std::vector<std::uint32_t> const runs =
                r < array.rowCount() ? array.row(static_cast<std::size_t>(r)).m_Runs.toVector()
                                     : std::vector<std::uint32_t>{};
            ASSERT_EQ(cells[static_cast<std::size_t>(r)], static_cast<int>(runs.size())) << "row " << r;
            // The count takes a column of its own, so a row of n runs needs n + 1 columns.
            ASSERT_LT(static_cast<std::int32_t>(runs.size()), device.columns()) << "row " << r;
            for (std::size_t k = 0; k < runs.size(); ++k)
                ASSERT_EQ(
                    cells[(k + 1) * static_cast<std::size_t>(device.stride()) + static_cast<std::size_t>(r)],
                    static_cast<int>(runs[k]))
                    << "row " << r << " entry " << k;
        }
    }

    // Declared before the scope, because members are built in order and destroyed in reverse: the
    // runtime exists before it is installed and outlives its installation.
    EmulatedRuntimeT m_Runtime;
    ScopedRuntimeT m_Scope{m_Runtime};
};

TEST_F(CudaScanlineBuffersTest, LayoutOfAnArrayWithAnEmptyRow)
{
    ScanlineArrayT const rows = array({{1, 2}, {}, {3, 4, 5, 6}});
    HostScanlinesBufferT buffer(true);
    buffer.resize({5, 3});
    // The poison shows which cells setScanlines touches. It works only because the buffer already
    // has the dims of the array, 4 runs + 1 column by 3 rows; a new allocation would discard the
    // pattern.
    std::fill(buffer.data(), buffer.data() + buffer.size(), kPoison);
    buffer.setScanlines(rows, 1.0f); // same dims: the storage stays
    EXPECT_EQ(buffer.columns(), 5);
    EXPECT_EQ(buffer.stride(), 32);
    EXPECT_EQ(buffer.size(), 160);
    EXPECT_EQ(buffer.usedColumns(), 5);
    gpu::ScanlineRegionT const cells = buffer.region();
    EXPECT_EQ(cells.at(0, 0), 2);
    EXPECT_EQ(cells.at(0, 1), 0);
    EXPECT_EQ(cells.at(0, 2), 4);
    EXPECT_EQ(cells.at(4, 2), 6);
    for (int c = 1; c < 5; ++c)
        EXPECT_EQ(cells.at(c, 1), kPoison) << "column " << c; // never written

    // 33 rows pass the first multiple of 32, so the stride becomes 64. An array without rows gives
    // stride 0 and no storage at all.
    HostScanlinesBufferT const tall(array(std::vector<Runs>(33, Runs{0, 1})), false);
    EXPECT_EQ(tall.stride(), 64);
    HostScanlinesBufferT const none(ScanlineArrayT({0.0, 0.0}, 0.25), true);
    EXPECT_EQ(none.stride(), 0);
    EXPECT_EQ(none.size(), 0);
    EXPECT_EQ(none.data(), nullptr);
}

TEST_F(CudaScanlineBuffersTest, ResizeKeepsOrReplacesStorage)
{
    HostScanlinesBufferT buffer({4, 40}, true);
    EXPECT_EQ(buffer.stride(), 64);
    EXPECT_EQ(buffer.capacity(), 256);
    EXPECT_EQ(buffer.usedColumns(), 1);

    int const* const storage = buffer.data();
    buffer.resize({4, 40}); // same dims: nothing changes, usedColumns neither
    EXPECT_EQ(buffer.usedColumns(), 1);
    // Two columns at stride 32 need 64 cells of the 256 held, so the pointer stays. A real change
    // of dims does drop the content, which is why usedColumns falls to 0.
    buffer.resize({2, 10}); // smaller: within the capacity
    EXPECT_EQ(buffer.data(), storage);
    EXPECT_EQ(buffer.size(), 64);
    EXPECT_EQ(buffer.usedColumns(), 0);

    // Beyond the capacity with a growth factor: stride(int(60 * 1.2)) *
    // int(1.2 * 5) = 96 * 6.
    buffer.resize({5, 60}, 1.2f);
    EXPECT_EQ(buffer.size(), 320);
    EXPECT_EQ(buffer.capacity(), 576);
    EXPECT_NE(buffer.data(), storage);
    // The replaced block has been freed; only the new one is live.
    EXPECT_EQ(m_Runtime.stats().m_LivePinnedAllocations, 1u);
}

// The old storage may be given up only after the new allocation has succeeded. Pointer, dims,
// content and usedColumns must therefore all survive a failed grow and a failed resize.
TEST_F(CudaScanlineBuffersTest, FailedAllocationLeavesTheBufferAsItWas)
{
    ScanlineArrayT const rows = array({{0, 3}, {1, 1, 1, 1}});
    HostScanlinesBufferT buffer(rows, true);
    int const* const storage = buffer.data();
    m_Runtime.failAllocationsAfter(0);
    try
    {
        buffer.grow({10, 100});
        ADD_FAILURE() << "grew without memory";
    }
    catch (std::runtime_error const& e)
    {
        EXPECT_STREQ(e.what(), "Cuda error");
    }
    EXPECT_THROW(buffer.resize({10, 100}), std::runtime_error);
    EXPECT_EQ(buffer.data(), storage);
    EXPECT_EQ(buffer.dims(), (ScanlineDimsT{5, 2}));
    EXPECT_EQ(buffer.region().at(2, 1), 1);
    EXPECT_EQ(buffer.usedColumns(), 5);

    // A device buffer that never held anything must stay empty when its first upload fails, rather
    // than report the dims of the host buffer without storage behind them.
    DeviceScanlinesBufferT device;
    EXPECT_THROW(device.upload(buffer, false), std::runtime_error);
    EXPECT_EQ(device.data(), nullptr);
    EXPECT_EQ(device.rows(), 0);
    m_Runtime.failAllocationsAfter(std::nullopt);
}

TEST_F(CudaScanlineBuffersTest, GrowKeepsContentAndEmptiesNewRows)
{
    ScanlineArrayT const rows = array({{0, 3}, {1, 1, 1, 1}, {}});
    HostScanlinesBufferT buffer(rows, false);
    buffer.grow({2, 3}); // big enough already
    EXPECT_EQ(buffer.dims(), (ScanlineDimsT{5, 3}));
    // A dimension that is too small becomes the larger of the request and twice its old value: 7
    // columns against 2 * 5 give 10, 4 rows against 2 * 3 give 6.
    buffer.grow({7, 4});
    EXPECT_EQ(buffer.dims(), (ScanlineDimsT{10, 6}));
    EXPECT_EQ(buffer.capacity(), 10 * 32); // exact
    EXPECT_EQ(buffer.usedColumns(), 5);
    EXPECT_EQ(buffer.region().at(0, 1), 4);
    EXPECT_EQ(buffer.region().at(4, 1), 1);
    // Row 2 was empty before and rows 3 to 5 are new. Their counts must be written as 0, because
    // fresh storage has no defined content.
    for (int r = 2; r < 6; ++r)
        EXPECT_EQ(buffer.region().at(0, r), 0) << r;
}

TEST_F(CudaScanlineBuffersTest, UploadMakesAnExactCopy)
{
    ScanlineArrayT const rows = array({{0, 3}, {1, 1, 1, 1}, {}});
    HostScanlinesBufferT host(rows, true);
    DeviceScanlinesBufferT device;
    device.upload(host, true);
    EXPECT_EQ(device.dims(), host.dims());
    EXPECT_EQ(device.capacity(), host.size());
    EXPECT_EQ(device.usedColumns(), 5);
    std::vector<int> const cells = readBack(device);
    EXPECT_TRUE(std::equal(cells.begin(), cells.end(), host.data()));
    // The padding travels too: 5 columns * 32 * 4 bytes = 640 bytes, not just the 3 used rows.
    EXPECT_EQ(m_Runtime.stats().m_BytesToDevice, static_cast<std::uint64_t>(host.size()) * 4u);
}

TEST_F(CudaScanlineBuffersTest, ResetZeroesTheCountColumnOnTheDevice)
{
    ScanlinesBufferSetT set(kFullSetDims, kStagingSetDims, true);
    EXPECT_EQ(set.m_Full.m_Device.dims(), kFullSetDims);
    EXPECT_EQ(set.m_Full.m_Device.capacity(), 64 * 512);
    // The host side starts with its count column valid, so usedColumns is 1; the device side has
    // received nothing yet and says 0.
    EXPECT_EQ(set.m_Staging.m_Host.usedColumns(), 1);
    EXPECT_EQ(set.m_Staging.m_Device.usedColumns(), 0);
    std::uint64_t const syncs = m_Runtime.stats().m_Synchronizations;

    // A synchronous reset waits for the device exactly once. It zeroes only the counts, which is
    // enough to make a row empty, whatever its other cells hold.
    resetScanlines(set.m_Full.m_Device, false);
    std::vector<int> const cells = readBack(set.m_Full.m_Device);
    EXPECT_TRUE(std::all_of(cells.begin(), cells.begin() + 500, [](int c) { return c == 0; }));
    EXPECT_EQ(m_Runtime.stats().m_Synchronizations, syncs + 1);
    std::vector<KernelLaunchRecordT> const launches = m_Runtime.stats().m_Launches;
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].m_Kernel, KernelIdT::ResetScanlines);
    EXPECT_EQ(launches[0].m_Launch.m_Grid, 2u); // 500 rows
    EXPECT_EQ(launches[0].m_Launch.m_Block, 256u);

    DeviceScanlinesBufferT empty;
    resetScanlines(empty, true); // nothing to zero, no launch of zero blocks
    EXPECT_EQ(m_Runtime.stats().m_Launches.size(), 1u);
}

TEST_F(CudaScanlineBuffersTest, BandTravelsThroughTheStagingPair)
{
    ScanlinesBufferSetT set(kFullSetDims, kStagingSetDims, true);
    ScanlineArrayT target = array({{0, 5}, {}, {2, 2, 2, 2}});
    // The first update covers the whole array and resets the rest, giving the later band update a
    // known state to build on.
    updateScanlines(set.m_Full, target, 0, ScanlineArrayT::kLastRow, set.m_Staging, true, true);
    expectMirrors(set.m_Full, target);

    // Rows 1 and 2 change: only a band of 2 rows travels, with the columns
    // those rows need.
    m_Runtime.clearLaunches();
    std::uint64_t const before = m_Runtime.stats().m_BytesToDevice;
    // Adding at x 10, y 1 changes rows 1 and 2. Row 2 had spans [2, 4) and [6, 8) and gains [10,
    // 11) and [13, 14): four spans, so 8 runs and 9 columns with the count.
    target.add(array({{0, 1}, {0, 1, 2, 1}}), {0.25f, 10, 1});
    updateScanlines(set.m_Full, target, 1, 2, set.m_Staging, false, false);
    expectMirrors(set.m_Full, target);
    auto const bandColumns = static_cast<std::uint64_t>(target.maxRunCount(1, 2)) + 1;
    EXPECT_EQ(bandColumns, 9u);
    // 9 columns * stride 32 * 4 bytes = 1152 bytes, where the full matrix of 64 * 512 cells would
    // take 131072.
    EXPECT_EQ(m_Runtime.stats().m_BytesToDevice - before, bandColumns * 32u * 4u);
    std::vector<KernelLaunchRecordT> const launches = m_Runtime.stats().m_Launches;
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].m_Kernel, KernelIdT::CopyScanlines);
    EXPECT_EQ(launches[0].m_Launch.m_Grid, 1u);
    EXPECT_EQ(set.m_Staging.m_Device.usedColumns(), 1 + static_cast<std::int32_t>(target.maxRunCount(1, 2)));
    EXPECT_EQ(set.m_Full.m_Host.dims(), kFullSetDims);
}

// An asynchronous copy reads the pinned host buffer later: a second band
// waits for the device before the host rows change under it, and a
// synchronous update leaves nothing to wait for.
TEST_F(CudaScanlineBuffersTest, NextBandWaitsForAnAsynchronousCopy)
{
    ScanlinesBufferSetT set(kFullSetDims, kStagingSetDims, true);
    ScanlineArrayT target = array({{0, 5}, {}, {2, 2, 2, 2}});
    updateScanlines(set.m_Full, target, 0, ScanlineArrayT::kLastRow, set.m_Staging, true, true);
    EXPECT_TRUE(set.m_Full.m_HostReadPending || set.m_Staging.m_HostReadPending);

    std::uint64_t const before = m_Runtime.stats().m_Synchronizations;
    target.add(array({{0, 1}, {0, 1, 2, 1}}), {0.25f, 10, 1});
    // This update finds the pending flag of the first one and must wait once. Writing the host
    // rows without waiting could let the earlier copy pick up the new values.
    updateScanlines(set.m_Full, target, 1, 2, set.m_Staging, true, false);
    EXPECT_EQ(m_Runtime.stats().m_Synchronizations, before + 1);
    expectMirrors(set.m_Full, target);

    // A synchronous update clears the flags on both pairs, so the asynchronous one after it has no
    // reason to wait and the counter stays put.
    updateScanlines(set.m_Full, target, 0, 0, set.m_Staging, false, false);
    EXPECT_FALSE(set.m_Full.m_HostReadPending || set.m_Staging.m_HostReadPending);
    std::uint64_t const synchronised = m_Runtime.stats().m_Synchronizations;
    updateScanlines(set.m_Full, target, 0, 0, set.m_Staging, true, false);
    EXPECT_EQ(m_Runtime.stats().m_Synchronizations, synchronised);
}

TEST_F(CudaScanlineBuffersTest, WideBandGrowsTheBufferAndSendsItWhole)
{
    ScanlinesBufferSetT set({4, 8}, {2, 4}, false);
    std::vector<Runs> rows(3, Runs{0, 1});
    rows[1] = {0, 1, 1, 1, 1, 1, 1, 1}; // 8 runs: 9 columns
    ScanlineArrayT const target = array(rows);
    m_Runtime.clearLaunches();
    updateScanlines(set.m_Full, target, 1, 1, set.m_Staging, true, false);
    // Nine columns are needed and doubling gives only 8, so the request wins.
    EXPECT_EQ(set.m_Full.m_Host.columns(), 9); // at least twice 4
    EXPECT_EQ(set.m_Full.m_Device.dims(), set.m_Full.m_Host.dims());
    EXPECT_TRUE(m_Runtime.stats().m_Launches.empty()); // no band copy: the whole buffer went
    // Row 1 is the band; rows 0 and 2 were never sent and read as empty.
    std::vector<int> const cells = readBack(set.m_Full.m_Device);
    EXPECT_EQ(cells[0], 0);
    EXPECT_EQ(cells[1], 8);
    EXPECT_EQ(cells[2], 0);
    EXPECT_EQ(cells[7 * 32 + 1], 1);
}

TEST_F(CudaScanlineBuffersTest, ResetEmptiesRowsOutsideTheBand)
{
    ScanlinesBufferSetT set(kFullSetDims, kStagingSetDims, true);
    ScanlineArrayT const first = array({{0, 5}, {0, 5}, {0, 5}});
    updateScanlines(set.m_Full, first, 0, ScanlineArrayT::kLastRow, set.m_Staging, true, true);
    ScanlineArrayT const second = array({{}, {3, 1}});
    // Only row 1 is in the band. Without the reset, rows 0 and 2 would keep the count 2 of the
    // first array; the reset has to come before the band is scattered, or it would empty row 1 as
    // well.
    updateScanlines(set.m_Full, second, 1, 1, set.m_Staging, true, true);
    std::vector<int> const cells = readBack(set.m_Full.m_Device);
    EXPECT_EQ(cells[0], 0);
    EXPECT_EQ(cells[1], 2);
    EXPECT_EQ(cells[2], 0);
    EXPECT_EQ(cells[512 + 1], 3);
}

TEST_F(CudaScanlineBuffersTest, NothingToSendSendsNothing)
{
    ScanlinesBufferSetT set(kFullSetDims, kStagingSetDims, true);
    ScanlineArrayT const target = array({{0, 5}, {0, 6}, {0, 7}, {0, 8}});
    updateScanlines(set.m_Full, target, 2, 3, set.m_Staging, true, true);
    std::vector<int> const before = readBack(set.m_Full.m_Device);
    m_Runtime.clearLaunches();
    std::uint64_t const bytes = m_Runtime.stats().m_BytesToDevice;

    // The staging pair still holds rows 2 and 3: an array without rows must
    // not scatter that old band again (here to row 0), nor must a band whose
    // first row is the -1 of "no non-empty row".
    updateScanlines(set.m_Full, ScanlineArrayT({0.0, 0.0}, 0.25), 0, ScanlineArrayT::kLastRow, set.m_Staging,
                    true, false);
    // The cast turns -1 into the largest size_t. As a first row it means there is no band, so the
    // call returns quietly instead of throwing.
    updateScanlines(set.m_Full, target, static_cast<std::size_t>(-1), ScanlineArrayT::kLastRow, set.m_Staging,
                    true, false);
    EXPECT_EQ(readBack(set.m_Full.m_Device), before);
    EXPECT_TRUE(m_Runtime.stats().m_Launches.empty());
    EXPECT_EQ(m_Runtime.stats().m_BytesToDevice, bytes);

    // With reset the rows are emptied all the same.
    updateScanlines(set.m_Full, ScanlineArrayT({0.0, 0.0}, 0.25), 0, ScanlineArrayT::kLastRow, set.m_Staging,
                    false, true);
    std::vector<int> const cells = readBack(set.m_Full.m_Device);
    EXPECT_TRUE(std::all_of(cells.begin(), cells.begin() + 500, [](int c) { return c == 0; }));

    // The array has rows 0 to 3. An explicit last row of 4 is an error, unlike kLastRow, which
    // stands for the end of the array.
    EXPECT_THROW(updateScanlines(set.m_Full, target, 2, 4, set.m_Staging, true, false), std::out_of_range);
}

TEST_F(CudaScanlineBuffersTest, DeviceMirrorsAnArrayUnderRandomBandUpdates)
{
    // Islands added one by one, each followed by the band update of the rows
    // it covers, as after every placed island; the arrays grow past the
    // set's rows and columns on the way.
    std::mt19937 random(5);
    // The set starts at 4 columns and 16 rows, while islands reach row 45 (y 40 with 6 rows), so
    // both growth and plain band copies occur in one run.
    ScanlinesBufferSetT set({4, 16}, {2, 4}, true);
    ScanlineArrayT target({0.0, 0.0}, 0.25);
    updateScanlines(set.m_Full, target, 0, ScanlineArrayT::kLastRow, set.m_Staging, true, true);
    for (int step = 0; step < 120; ++step)
    {
        int const rows = std::uniform_int_distribution<int>(1, 6)(random);
        std::vector<Runs> shape;
        for (int r = 0; r < rows; ++r)
            shape.push_back({0, std::uniform_int_distribution<std::uint32_t>(1, 4)(random)});
        int const x = std::uniform_int_distribution<int>(0, 120)(random);
        int const y = std::uniform_int_distribution<int>(0, 40)(random);
        target.add(array(shape), {0.25f, x, y});
        // The last row is inclusive, hence y + rows - 1. Every third update is asynchronous, which
        // mixes updates that find a pending copy with updates that do not.
        updateScanlines(set.m_Full, target, static_cast<std::size_t>(y),
                        static_cast<std::size_t>(y + rows - 1), set.m_Staging, step % 3 == 0, false);
        expectMirrors(set.m_Full, target);
        // A failed ASSERT inside expectMirrors only leaves that helper. Without this check the
        // loop would go on and repeat the failure at each later step.
        if (::testing::Test::HasFatalFailure())
            return;
    }
    EXPECT_GT(set.m_Full.m_Host.columns(), 4);
    EXPECT_GE(set.m_Full.m_Host.rows(), target.rowCount());
}

TEST_F(CudaScanlineBuffersTest, BuffersReleaseWhatTheyHold)
{
    {
        // The inner block ends the lifetimes before the final counts are read. The set holds two
        // pairs and the vector two more, each with one pinned and one device allocation, so 4 of
        // each; the pageable buffer does not count as pinned.
        ScanlinesBufferSetT set(kFullSetDims, kStagingSetDims, true);
        HostScanlinesBufferT pageable({3, 3}, false);
        std::vector<ScanlinesBufferPairT> pairs;
        pairs.emplace_back(ScanlineDimsT{2, 2}, true);
        // The vector may relocate its first pair here. The move must hand over ownership, since a
        // copy would raise the counts and a shared pointer would be freed twice.
        pairs.emplace_back(ScanlineDimsT{2, 2}, true); // moves the first
        EXPECT_EQ(m_Runtime.stats().m_LivePinnedAllocations, 4u);
        EXPECT_EQ(m_Runtime.stats().m_LiveDeviceAllocations, 4u);
    }
    EXPECT_EQ(m_Runtime.stats().m_LivePinnedAllocations, 0u);
    EXPECT_EQ(m_Runtime.stats().m_LiveDeviceAllocations, 0u);
}

// Needs no runtime, so it is not part of the fixture. The message must be the same for different
// status codes and must not include the file and line passed in.
TEST(CudaScanlineBuffers, CheckErrorSaysCudaErrorOnly)
{
    EXPECT_NO_THROW(checkError(kCudaSuccess));
    for (CudaErrorT const status : {kCudaErrorMemoryAllocation, kCudaErrorInsufficientDriver})
    {
        try
        {
            checkError(status, __FILE__, __LINE__);
            ADD_FAILURE() << "no exception for status " << status;
        }
        catch (std::runtime_error const& e)
        {
            EXPECT_STREQ(e.what(), "Cuda error");
        }
    }
}

} // namespace
