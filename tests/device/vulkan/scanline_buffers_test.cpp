/*
 * Tests the host and device scanline matrices and the copies between them on lavapipe. Dims are
 * {columns, rows}, and cells lie column by column: cell (c, r) is word c * stride + r, column 0
 * holds a row's entry count and entry k sits in column k + 1. An update writes the host half, then
 * sends either the whole matrix or a band of rows through a staging pair and a compute pipeline.
 * Copies are queued, so device contents are read back only after synchronize().
 */
#include "device/vulkan/scanline_buffers.hpp"

#include "foundation/scanline_fixtures.hpp"
#include "lavapipe_fixture.hpp"

#include <gtest/gtest.h>

#include <new>
#include <random>
#include <vector>

using namespace tgrx_core;
using namespace tgrx_core::vulkan;
using tgrx_core::vulkan::testing::kLavapipeSubgroup;
using tgrx_core::vulkan::testing::LavapipeTest;

namespace
{

class ScanlineBuffersTest : public LavapipeTest
{
protected:
    void SetUp() override
    {
        // The base creates the device that the queue and the pipeline are built on, so it runs
        // first.
        LavapipeTest::SetUp();
        makeQueue();
        m_CopyPipeline.emplace(device(), kLavapipeSubgroup.m_SubgroupSize);
    }
    void TearDown() override
    {
        // The queue goes before the pipeline and the memory its jobs use; the base then resets an
        // already empty slot, which does nothing.
        m_Queue.reset();
        m_CopyPipeline.reset();
        LavapipeTest::TearDown();
    }

    // The device buffer's whole matrix, copied back through host memory.
    std::vector<std::int32_t> readBack(DeviceScanlinesBufferT const& buffer)
    {
        auto const staging = hostWords(static_cast<std::size_t>(buffer.size()));
        m_Memory->CopyAsync(*staging, *buffer.allocation(), static_cast<std::uint64_t>(buffer.size()) * 4);
        // The queued copy must have run before the host memory is read and before the staging
        // buffer is destroyed on return.
        m_Memory->synchronize();
        return readWords(*staging, static_cast<std::size_t>(buffer.size()));
    }

    // Every row of the array reads back from the device buffer as the same
    // count and entries; rows past the array read as empty.
    void expectMirrors(HostDeviceScanlinesBufferT const& pair, ScanlineArrayT const& array)
    {
        DeviceScanlinesBufferT const& buffer = pair.deviceBuffer();
        // A failed ASSERT_ leaves only this helper; the calling test goes on.
        ASSERT_GE(buffer.rows(), array.rowCount());
        std::vector<std::int32_t> const cells = readBack(buffer);
        auto const cell = [&](std::int32_t c, std::int32_t r) { return cells[c * buffer.stride() + r]; };
        for (std::int32_t r = 0; r < buffer.rows(); ++r)
        {
            std::vector<std::uint32_t> const runs =
                r < array.rowCount() ? array.row(r).m_Runs.toVector() : std::vector<std::uint32_t>{};
            ASSERT_EQ(cell(0, r), static_cast<std::int32_t>(runs.size())) << "row " << r;
            // Used columns include the count column, so a row of 4 runs needs 5 of them: the
            // comparison is strict.
            ASSERT_LT(static_cast<std::int32_t>(runs.size()), pair.host().usedColumns()) << "row " << r;
            for (std::size_t k = 0; k < runs.size(); ++k)
                ASSERT_EQ(cell(static_cast<std::int32_t>(k) + 1, r), static_cast<std::int32_t>(runs[k]))
                    << "row " << r << " entry " << k;
        }
    }

    std::optional<PooledComputePipelineT> m_CopyPipeline;
};

TEST_F(ScanlineBuffersTest, ResizeKeepsOrReplacesStorage)
{
    HostScanlinesBufferT buffer(*m_Memory);
    // The stride is the row count padded to a multiple of 32: 40 rows give 64, and 4 columns take
    // 4 * 64 = 256 words.
    buffer.resize({4, 40});
    EXPECT_EQ(buffer.stride(), 64);
    EXPECT_EQ(buffer.size(), 256);
    EXPECT_EQ(buffer.capacity(), 256);
    buffer.reset();
    // After reset() only the count column is in use, since each row is empty.
    EXPECT_EQ(buffer.usedColumns(), 1);

    VkAllocationT const* const storage = buffer.allocation();
    buffer.resize({4, 40}); // same dims: nothing changes
    EXPECT_EQ(buffer.usedColumns(), 1);
    // 10 rows pad to 32, so 2 columns need 64 of the 256 words. Changed dims give the old cells a
    // new meaning, so no column counts as used any more.
    buffer.resize({2, 10}); // smaller: the storage stays
    EXPECT_EQ(buffer.allocation(), storage);
    EXPECT_EQ(buffer.size(), 64);
    EXPECT_EQ(buffer.capacity(), 256);
    EXPECT_EQ(buffer.usedColumns(), 0);
    // 33 rows pad to 64, and 5 * 64 = 320 exceeds the capacity of 256.
    buffer.resize({5, 33}); // 320 elements: new storage of exactly that
    EXPECT_EQ(buffer.capacity(), 320);
    EXPECT_EQ(buffer.dims(), (ScanlineDimsT{5, 33}));

    DeviceScanlinesBufferT empty(*m_Memory);
    // Vulkan has no buffers of size zero, so a matrix without rows gets no allocation.
    empty.resize({3, 0});
    EXPECT_EQ(empty.size(), 0);
    EXPECT_EQ(empty.allocation(), nullptr);
}

TEST_F(ScanlineBuffersTest, SetScanlinesGrowsAndSkipsStagingOnlyWhenNeeded)
{
    HostScanlinesBufferT buffer(*m_Memory);
    buffer.resize({3, 4});
    buffer.reset();
    HostScanlinesBufferT staging(*m_Memory);
    staging.resize({2, 2});

    // Row 1 has 4 entries (5 columns): more than the buffer's 3 columns.
    ScanlineArrayT const wide = array({{1, 2}, {1, 2, 3, 4}, {}, {5, 6}});
    buffer.setScanlines(wide, 1, 1, &staging);
    EXPECT_EQ(buffer.dims(), (ScanlineDimsT{6, 4}));  // at least twice the columns
    EXPECT_EQ(staging.dims(), (ScanlineDimsT{2, 2})); // the whole buffer travels instead
    {
        // The inner scope ends this view before the buffer is written again.
        MappedScanlinesT const cells(buffer);
        EXPECT_EQ(cells.at(0, 0), 0); // rows outside the band were kept (empty)
        EXPECT_EQ(cells.at(0, 1), 4);
        EXPECT_EQ(cells.at(4, 1), 4);
    }

    // A band that fits goes into the staging buffer as well, at its row 0.
    buffer.setScanlines(wide, 2, 3, &staging);
    // Rows 2 and 3 hold 0 and 2 runs, so the band takes 1 + 2 columns and 2 rows; row 3 of the
    // array is row 1 here.
    EXPECT_EQ(staging.dims(), (ScanlineDimsT{3, 2}));
    EXPECT_EQ(staging.usedColumns(), 3);
    MappedScanlinesT const band(staging);
    EXPECT_EQ(band.at(0, 0), 0);
    EXPECT_EQ(band.at(0, 1), 2);
    EXPECT_EQ(band.at(2, 1), 6);
    // Row 1 still occupies 5 columns, so a narrower band must not lower the number.
    EXPECT_EQ(buffer.usedColumns(), 5);

    // The array's last row is 3.
    EXPECT_THROW(buffer.setScanlines(wide, 3, 4, nullptr), std::out_of_range);
}

TEST_F(ScanlineBuffersTest, GrowKeepsContentAndClearsNewRows)
{
    HostScanlinesBufferT buffer(*m_Memory);
    ScanlineArrayT const rows = array({{1, 2}, {3, 4, 5, 6}});
    buffer.resize({5, 2});
    buffer.reset();
    buffer.setScanlines(rows, 0, ScanlineArrayT::kLastRow, nullptr);
    // Columns go to max(6, 2 * 5) = 10. The stride goes from 32 to 64, so kept cells have to move:
    // (4, 1) from word 129 to word 257.
    buffer.grow({6, 40});
    EXPECT_EQ(buffer.dims(), (ScanlineDimsT{10, 40}));
    EXPECT_EQ(buffer.usedColumns(), 5);
    MappedScanlinesT const cells(buffer);
    EXPECT_EQ(cells.at(0, 1), 4);
    EXPECT_EQ(cells.at(4, 1), 6);
    // A zero count is what makes a row empty, whatever its entry cells hold.
    for (std::int32_t r = 2; r < 40; ++r)
        ASSERT_EQ(cells.at(0, r), 0);
}

TEST_F(ScanlineBuffersTest, UpdatesCopyTheWholeBufferAfterGrowthAndBandsOtherwise)
{
    HostDeviceScanlinesBufferT full(*m_Memory, {4, 8});
    HostDeviceScanlinesBufferT staging(*m_Memory, {2, 4});
    VulkanQueueT& queue = *m_Queue;

    ScanlineArrayT target = array({{0, 3}, {}, {2, 2, 1, 1}});
    target.add(array({{1, 1, 2, 8}}), {target.rowHeight(), 0, 11}); // 12 rows: the host buffer grows
    // No uploadWhole() is needed first: growth replaces the host storage, so the device half
    // receives the whole matrix.
    full.updateScanlines(target, 0, ScanlineArrayT::kLastRow, staging, *m_CopyPipeline, false);
    EXPECT_EQ(full.deviceBuffer().dims(), full.host().dims());
    EXPECT_EQ(staging.deviceBuffer().dims(), (ScanlineDimsT{2, 4})); // the staging pair was not used
    expectMirrors(full, target);

    // Taken after expectMirrors, whose read-back queues a copy of its own.
    std::uint64_t const before = queue.lastJobValue();
    target.add(array({{0, 1}, {0, 2}}), {target.rowHeight(), 50, 1});
    // Row 2 becomes {2, 2, 1, 1, 44, 2}: its runs ended at 6 and the piece starts at 50. With the
    // count that is 7 columns, which the grown host buffer can hold, so just the band travels.
    full.updateScanlines(target, 1, 2, staging, *m_CopyPipeline, false);
    EXPECT_EQ(queue.lastJobValue() - before, 2u);                    // one staging copy, one scatter
    EXPECT_EQ(staging.deviceBuffer().dims(), (ScanlineDimsT{7, 2})); // row 2 now has 6 entries
    expectMirrors(full, target);
}

TEST_F(ScanlineBuffersTest, RandomBandsKeepTheDeviceCopyEqualToTheArray)
{
    // Placements as a packer makes them: a piece is added to the target and
    // only the rows it covers are sent; after every update the GPU copy
    // matches the array row for row.
    std::mt19937 random(20);
    std::uniform_int_distribution<std::uint32_t> length(1, 40);
    std::uniform_int_distribution<std::int32_t> rowOf(0, 300);
    std::uniform_int_distribution<int> heightOf(1, 40);

    // Pieces reach up to row 300 + 40 - 1 = 339, so the 64 rows have to grow along the way.
    HostDeviceScanlinesBufferT full(*m_Memory, {4, 64});
    HostDeviceScanlinesBufferT staging(*m_Memory, {4, 16});
    // expectMirrors also checks rows that no band has covered yet, and those must read as empty.
    full.uploadWhole(false); // the device half starts undefined
    ScanlineArrayT target = array({{}});
    for (int step = 0; step < 40; ++step)
    {
        std::vector<Runs> piece(static_cast<std::size_t>(heightOf(random)));
        for (Runs& runs : piece)
            runs = {0, length(random)};
        std::int32_t const y = rowOf(random);
        // Every fifth step has x = 0, so pieces overlap there; the others spread up to 40 * 3 * 4
        // = 480 and add runs to a row.
        std::int32_t const x = static_cast<std::int32_t>(length(random) * 3 * (step % 5));
        target.add(array(piece), {target.rowHeight(), x, y});
        // The last row is inclusive, hence the - 1.
        full.updateScanlines(target, static_cast<std::uint64_t>(y),
                             static_cast<std::uint64_t>(y) + piece.size() - 1, staging, *m_CopyPipeline,
                             step % 2 == 0);
        if (step % 2 == 0)
            expectMirrors(full, target);
        else
            m_Memory->synchronize(); // an async update before the staging pair is written again
        // Both branches above have waited for the queue, so no pending job still uses the sets
        // being recycled.
        m_CopyPipeline->recycleDescriptorSets();
    }
}

TEST_F(ScanlineBuffersTest, AnArrayWithoutRowsSendsNothing)
{
    HostDeviceScanlinesBufferT full(*m_Memory, {4, 8});
    HostDeviceScanlinesBufferT staging(*m_Memory, {2, 4});
    full.uploadWhole(false);
    ScanlineArrayT const rows = array({{1, 2}, {3, 4}});
    full.updateScanlines(rows, 0, 1, staging, *m_CopyPipeline, false);
    std::uint64_t const before = m_Queue->lastJobValue();

    ScanlineArrayT const none({0.0, 0.0}, 0.25);
    // Row 0 does not exist in this array, yet the call neither throws nor queues a job, and the
    // device keeps the earlier rows.
    full.updateScanlines(none, 0, 0, staging, *m_CopyPipeline, false);
    EXPECT_EQ(m_Queue->lastJobValue(), before);
    expectMirrors(full, rows);
}

TEST_F(ScanlineBuffersTest, CopiesFlushAfterFiftyInABatch)
{
    auto const from = hostWords(4);
    auto const to = hostWords(4);
    // The fixture makes a new queue for each test, so submissions count from 0, and 50 copies just
    // collect.
    for (int i = 0; i < 50; ++i)
        m_Memory->CopyAsync(*to, *from, 16);
    EXPECT_EQ(m_Queue->stats().m_Submissions, 0u);
    // The 51st copy triggers the submission and is not left behind in the queue.
    m_Memory->CopyAsync(*to, *from, 16);
    EXPECT_EQ(m_Queue->stats().m_Submissions, 1u);
    EXPECT_EQ(m_Queue->queuedCopyCount(), 0u);
    // The submitted copies use both buffers, which are destroyed when the test body ends.
    m_Memory->synchronize();
}

TEST_F(ScanlineBuffersTest, FillScanlineColumnsWritesAnOrientationRegion)
{
    ScanlineArrayT const rows = array({{1, 2, 3, 4}, {}, {5, 6}});
    // Room for 3 columns at a stride of 32; the -1 reveals cells that were not written.
    std::vector<std::int32_t> words(3 * 32, -1);
    gpu::ScanlineRegionT const region{words.data(), 32};
    // Row 0 has 4 runs but only the first two fit beside the count, which still says 4.
    fillScanlineColumns(region, rows, 3);
    EXPECT_EQ(words[0], 4);
    EXPECT_EQ(words[1], 0);
    EXPECT_EQ(words[2], 2);
    EXPECT_EQ(words[32 + 0], 1);
    EXPECT_EQ(words[64 + 0], 2);
    EXPECT_EQ(words[32 + 2], 5);
    EXPECT_EQ(words[32 + 1], -1); // an empty row's entry cells stay untouched
    fillScanlineColumns(region, ScanlineArrayT({0.0, 0.0}, 0.25), 3); // no rows: nothing
}

// Memory properties narrowed to what a GPU might offer, on lavapipe's one
// memory type (which has every flag).
class NarrowMemoryTest : public LavapipeTest
{
protected:
    VulkanMemoryManagerT& narrowed(vk::MemoryPropertyFlags flags)
    {
        vk::PhysicalDeviceMemoryProperties properties = m_LogicalDevice.physicalDevice.getMemoryProperties();
        for (std::uint32_t i = 0; i < properties.memoryTypeCount; ++i)
            properties.memoryTypes[i].propertyFlags = flags;
        // A second call would destroy the manager that the first returned a reference to.
        return m_Narrowed.emplace(m_LogicalDevice, m_Queue, properties);
    }
    void TearDown() override
    {
        // Same order as in the base: the queue ends before the memory manager whose buffers its
        // jobs use.
        m_Queue.reset();
        m_Narrowed.reset();
        LavapipeTest::TearDown();
    }
    std::optional<VulkanMemoryManagerT> m_Narrowed;
};

TEST_F(NarrowMemoryTest, NonCoherentHostMemoryStillCarriesUpdates)
{
    using Flags = vk::MemoryPropertyFlagBits;
    // Without eHostCoherent, Vulkan requires a flush after host writes and an invalidate before
    // host reads.
    VulkanMemoryManagerT& memory = narrowed(Flags::eDeviceLocal | Flags::eHostVisible | Flags::eHostCached);
    makeQueue();
    PooledComputePipelineT copyPipeline(device(), kLavapipeSubgroup.m_SubgroupSize);
    HostDeviceScanlinesBufferT full(memory, {4, 8});
    HostDeviceScanlinesBufferT staging(memory, {2, 4});
    EXPECT_FALSE(full.host().allocation()->coherent());

    ScanlineArrayT const rows = array({{1, 2}, {3, 4, 5, 6}, {7, 8}});
    // Row 1 needs 5 columns and the buffer has 4, so this update grows and sends the whole matrix;
    // the next one fits and takes the staging path.
    full.updateScanlines(rows, 0, 2, staging, copyPipeline, false);
    full.updateScanlines(rows, 1, 1, staging, copyPipeline, false);
    auto const words = static_cast<std::size_t>(full.deviceBuffer().size());
    // hostWords() would ask the other manager for coherent memory, so the read-back buffer comes
    // from the narrowed one.
    auto const back = memory.allocator().createBuffer(words * 4, kStorageBufferUsage, Flags::eHostVisible);
    memory.CopyAsync(*back, *full.deviceBuffer().allocation(), words * 4);
    memory.synchronize();
    EXPECT_FALSE(back->coherent());
    std::vector<std::int32_t> const cells = readWords(*back, words);
    // Row 1's count, then its fourth run in column 4, then the first run of row 2.
    EXPECT_EQ(cells[1], 4);
    EXPECT_EQ(cells[4 * 32 + 1], 6);
    EXPECT_EQ(cells[32 + 2], 7);
}

TEST_F(NarrowMemoryTest, MissingMemoryTypesFailWithoutChangingTheBuffer)
{
    // No memory type offers host-visible or device-local memory now, so both kinds of buffer fail
    // to allocate.
    VulkanMemoryManagerT& memory = narrowed(vk::MemoryPropertyFlagBits::eProtected);
    HostScanlinesBufferT host(memory);
    // The dims must change only once the allocation has succeeded, or they would describe storage
    // that does not exist.
    EXPECT_THROW(host.resize({2, 8}), std::bad_alloc);
    EXPECT_EQ(host.dims(), (ScanlineDimsT{0, 0}));
    EXPECT_EQ(host.allocation(), nullptr);

    DeviceScanlinesBufferT deviceBuffer(memory);
    // EXPECT_THROW checks the type alone; the message needs a catch block, and ADD_FAILURE covers
    // the case where nothing is thrown.
    try
    {
        deviceBuffer.resize({2, 8});
        ADD_FAILURE() << "a device buffer without device-local memory";
    }
    catch (NoSuitableMemoryTypeErrorT const& e)
    {
        EXPECT_STREQ(e.what(), "ERROR: failed to find suitable memory type!");
    }
    EXPECT_EQ(deviceBuffer.capacity(), 0);
}

} // namespace
