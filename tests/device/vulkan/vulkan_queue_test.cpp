#include "device/vulkan/vulkan_queue.hpp"

#include "lavapipe_fixture.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

using namespace tgrx_core::vulkan;
using tgrx_core::vulkan::testing::LavapipeTest;

namespace
{

// A job that writes value into word `index` of the buffer.
RecordFunctionT fillWord(vk::Buffer buffer, std::uint32_t index, std::uint32_t value,
                         std::vector<int>* recorded = nullptr)
{
    return [=](vk::CommandBuffer& commandBuffer)
    {
        commandBuffer.fillBuffer(buffer, index * 4, 4, value);
        if (recorded)
            recorded->push_back(static_cast<int>(value));
    };
}

// A gate the test opens once; waiting needs no timing.
class GateT
{
public:
    void open()
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        m_Open = true;
        m_Condition.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> guard(m_Mutex);
        m_Condition.wait(guard, [this] { return m_Open; });
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Condition;
    bool m_Open = false;
};

using QueueTest = LavapipeTest;

TEST_F(QueueTest, FreshQueueWaitsForNothing)
{
    VulkanQueueT& queue = makeQueue();
    queue.waitIdle();
    EXPECT_EQ(queue.semaphoreValue(), 0u);
    queue.flush(); // nothing enqueued: no batch
    EXPECT_EQ(queue.stats().m_Submissions, 0u);
    EXPECT_EQ(queue.lastSubmittedValue(), 0u);
}

TEST_F(QueueTest, JobsRecordAtOnceAndTravelInOneBatchPerFlush)
{
    auto const words = hostWords(8);
    writeWords(*words, std::vector<std::int32_t>(8, 0));
    VulkanQueueT& queue = makeQueue();

    std::vector<int> recorded;
    for (std::uint32_t i = 0; i < 3; ++i)
        queue.enqueue(fillWord(words->buffer(), i, 10 + i, &recorded));
    // Recorded inline, not yet submitted.
    EXPECT_EQ(recorded, (std::vector<int>{10, 11, 12}));
    EXPECT_EQ(queue.lastJobValue(), 3u);
    EXPECT_EQ(queue.stats().m_Submissions, 0u);
    queue.waitIdle(); // nothing flushed: returns without waiting for the jobs
    EXPECT_EQ(readWords(*words, 3), (std::vector<std::int32_t>{0, 0, 0}));

    queue.flush();
    EXPECT_EQ(queue.stats().m_Submissions, 1u);
    EXPECT_EQ(queue.lastSubmittedValue(), 3u);
    queue.waitIdle();
    EXPECT_EQ(queue.semaphoreValue(), 3u);
    EXPECT_EQ(readWords(*words, 3), (std::vector<std::int32_t>{10, 11, 12}));

    queue.enqueue(fillWord(words->buffer(), 3, 13));
    queue.enqueue(fillWord(words->buffer(), 4, 14));
    queue.flush();
    queue.flush(); // nothing new: no second batch
    queue.waitIdle();
    QueueStatsT const stats = queue.stats();
    EXPECT_EQ(stats.m_Submissions, 2u);
    EXPECT_EQ(queue.lastSubmittedValue(), 5u);
    EXPECT_EQ(queue.semaphoreValue(), 5u);
    // The first buffer had completed, so the second batch reused it.
    EXPECT_EQ(stats.m_CommandBuffersAllocated, 1u);
    EXPECT_EQ(readWords(*words, 5), (std::vector<std::int32_t>{10, 11, 12, 13, 14}));
}

TEST_F(QueueTest, SecondCommandBufferOnlyWhileTheFirstIsInFlight)
{
    auto const words = hostWords(4);
    VulkanQueueT& queue = makeQueue();
    // The first batch waits on the GPU for an event the host sets later, so
    // it is certainly in flight when the next job needs a buffer.
    vk::Event const event = device().createEvent({});
    queue.enqueue(
        [event](vk::CommandBuffer& commandBuffer)
        {
            commandBuffer.waitEvents(event, vk::PipelineStageFlagBits::eHost,
                                     vk::PipelineStageFlagBits::eTransfer, {}, {}, {});
        });
    queue.enqueue(fillWord(words->buffer(), 0, 1));
    queue.flush();
    queue.enqueue(fillWord(words->buffer(), 1, 2));
    EXPECT_EQ(queue.stats().m_CommandBuffersAllocated, 2u);
    EXPECT_EQ(queue.semaphoreValue(), 0u);

    device().setEvent(event);
    queue.flush();
    queue.waitIdle();
    queue.enqueue(fillWord(words->buffer(), 2, 3));
    queue.flush();
    queue.waitIdle();
    EXPECT_EQ(queue.stats().m_CommandBuffersAllocated, 2u);
    EXPECT_EQ(readWords(*words, 3), (std::vector<std::int32_t>{1, 2, 3}));
    device().destroyEvent(event);
}

TEST_F(QueueTest, DestructorSubmitsUnflushedWork)
{
    auto const words = hostWords(2);
    writeWords(*words, {0, 0});
    for (bool threaded : {false, true})
    {
        makeQueue(threaded).enqueue(fillWord(words->buffer(), threaded ? 1 : 0, 7));
        m_Queue.reset();
    }
    EXPECT_EQ(readWords(*words, 2), (std::vector<std::int32_t>{7, 7}));
}

TEST_F(QueueTest, CopyCountCountsCopiesUntilTheNextSubmission)
{
    auto const words = hostWords(2);
    VulkanQueueT& queue = makeQueue();
    queue.enqueue(fillWord(words->buffer(), 0, 1), true);
    queue.enqueue(fillWord(words->buffer(), 1, 1));
    queue.enqueue(fillWord(words->buffer(), 0, 2), true);
    EXPECT_EQ(queue.queuedCopyCount(), 2u);
    queue.flush();
    EXPECT_EQ(queue.queuedCopyCount(), 0u);
    queue.enqueue(fillWord(words->buffer(), 1, 2));
    queue.flush(); // a batch without copies resets the count as well
    EXPECT_EQ(queue.queuedCopyCount(), 0u);
    queue.waitIdle();
}

TEST_F(QueueTest, RaisingJobFailsTheQueueWithoutHanging)
{
    auto const words = hostWords(2);
    writeWords(*words, {0, 0});
    VulkanQueueT& queue = makeQueue();
    queue.enqueue(fillWord(words->buffer(), 0, 5));
    queue.flush();

    queue.enqueue(fillWord(words->buffer(), 1, 6)); // shares the failing job's batch
    EXPECT_THROW(queue.enqueue([](vk::CommandBuffer&) { throw std::runtime_error("recording failed"); }),
                 std::runtime_error);
    EXPECT_TRUE(queue.hasFailed());
    // Every later call reports the failure instead of waiting for a value
    // that will never be signalled.
    EXPECT_THROW(queue.flush(), std::runtime_error);
    try
    {
        queue.waitIdle();
        ADD_FAILURE() << "waitIdle of a failed queue returned normally";
    }
    catch (std::runtime_error const& e)
    {
        EXPECT_STREQ(e.what(), "recording failed");
    }
    EXPECT_THROW(queue.enqueue(fillWord(words->buffer(), 1, 7)), std::runtime_error);
    // The batch submitted before the failure has run; the dropped one has not.
    EXPECT_EQ(queue.semaphoreValue(), 1u);
    EXPECT_EQ(readWords(*words, 2), (std::vector<std::int32_t>{5, 0}));
    m_Queue.reset(); // the destructor does not hang either
}

TEST_F(QueueTest, ThreadedQueueSubmitsOnFlush)
{
    auto const words = hostWords(3);
    VulkanQueueT& queue = makeQueue(true);
    for (std::uint32_t i = 0; i < 3; ++i)
        queue.enqueue(fillWord(words->buffer(), i, 20 + i));
    queue.flush();
    queue.waitIdle(); // waits for the queue thread to submit, then for the GPU
    EXPECT_EQ(queue.semaphoreValue(), 3u);
    EXPECT_EQ(readWords(*words, 3), (std::vector<std::int32_t>{20, 21, 22}));
}

TEST_F(QueueTest, ThreadedJobAfterAClosedBatchGoesIntoTheNextBuffer)
{
    auto const words = hostWords(2);
    VulkanQueueT& queue = makeQueue(true);
    GateT started;
    GateT release;
    std::vector<vk::CommandBuffer> buffers(2);
    queue.enqueue(
        [&](vk::CommandBuffer& commandBuffer)
        {
            buffers[0] = commandBuffer;
            started.open();
            release.wait();
        });
    queue.flush(); // batch 1 closed; the queue thread records it
    started.wait();
    queue.enqueue([&](vk::CommandBuffer& commandBuffer) { buffers[1] = commandBuffer; });
    // The job belongs to the second batch although the first is still being recorded.
    EXPECT_EQ(queue.lastJobValue(), 2u);
    queue.flush(); // batch 2 closed before batch 1 was submitted
    release.open();
    queue.waitIdle();

    EXPECT_EQ(queue.stats().m_Submissions, 2u);
    EXPECT_EQ(queue.semaphoreValue(), 2u);
    // Both jobs were recorded. The handles may be equal: once the first batch
    // has finished, its buffer can be reused for the second.
    EXPECT_TRUE(buffers[0]);
    EXPECT_TRUE(buffers[1]);
}

TEST_F(QueueTest, ThreadedRaisingJobEndsTheThreadAndWaitIdleReturns)
{
    VulkanQueueT& queue = makeQueue(true);
    queue.enqueue([](vk::CommandBuffer&) { throw std::runtime_error("recording failed"); });
    queue.flush();
    EXPECT_THROW(queue.waitIdle(), std::runtime_error);
    EXPECT_TRUE(queue.hasFailed());
    EXPECT_TRUE(queue.isErrorReported());
}

} // namespace
