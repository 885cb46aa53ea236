#pragma once
// VulkanQueueT: all GPU work of a Vulkan packing device goes through one
// queue of its logical device. Callers never record or submit command buffers
// themselves: they enqueue recording jobs, functions that record commands into
// the command buffer handed to them.
//
// Timeline: every job gets the next value (1, 2, ...). A flush closes the jobs
// enqueued since the previous flush into a batch whose value is that of its
// last job; one batch is one command buffer and one submission, which signals
// the queue's timeline semaphore to the batch's value. Batches are submitted in
// order, so once the semaphore has reached v, every job up to v has completed.
// Command buffers are pooled: a submitted one is reused (reset) once the
// semaphore has passed its value.
//
// Modes: inline (the thread that enqueues and flushes records and submits;
// what the packing device uses) or threaded (a thread of the queue's own
// does, woken by flush).
//
// Failure: a Vulkan error while recording or submitting, or a recording
// function that throws, fails the queue for good. The half-recorded command
// buffer is dropped, the jobs not yet submitted are discarded, and enqueue,
// flush and waitIdle rethrow the first failure from then on; waitIdle still
// waits for the batches submitted before it, so neither a packer thread nor
// the destructor ever waits for a value that will not be signalled.
//
// Lock: the object mutex guards the containers and counters. It is never held
// while a job records, while a batch ends and is submitted, or while waitIdle
// waits. Only one thread records and submits at a time (the inline caller or
// the queue thread), which is what Vulkan's external synchronisation of the
// pool, its buffers and the queue rests on.

#include "foundation/threadable.hpp"

#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <vector>

namespace tgrx_core::vulkan
{

// Records commands into the command buffer handed in.
using RecordFunctionT = std::function<void(vk::CommandBuffer&)>;

// Work counters, for tests and benchmarks.
struct QueueStatsT
{
    std::uint64_t m_Submissions = 0;
    std::uint64_t m_CommandBuffersAllocated = 0;
};

class VulkanQueueT : private ThreadableT
{
public:
    // The device handle is referred to, not copied: it must outlive the
    // queue. Throws the Vulkan errors of the pool and semaphore creation.
    VulkanQueueT(vk::Device const& device, std::uint32_t queueFamilyIndex, std::uint32_t queueIndex,
                 bool threaded);
    // Submits what was enqueued and waits for everything submitted, then
    // releases the command buffers, the pool and the semaphore.
    ~VulkanQueueT() override;

    // Appends a job. Inline, it has been recorded when enqueue returns; it is
    // submitted with the next flush. isCopy counts it in queuedCopyCount.
    void enqueue(RecordFunctionT function, bool isCopy = false);
    // Closes the jobs enqueued since the last flush into a batch. Inline, the
    // batch has been submitted on return; threaded, the queue thread is woken.
    // Nothing enqueued since the last flush: nothing happens.
    void flush();
    // Returns once the device has completed every batch closed before the
    // call (jobs not flushed are not waited for). Records and submits nothing.
    void waitIdle();
    // Records the jobs in order, each into its batch's command buffer, and
    // submits the closed batches; returns when nothing is left to do.
    void processQueue();

    // Copy jobs enqueued since the last submission.
    std::uint64_t queuedCopyCount() const;
    std::uint64_t lastJobValue() const;
    std::uint64_t lastSubmittedValue() const;
    QueueStatsT stats() const;
    bool hasFailed() const;
    // The timeline semaphore's current counter.
    std::uint64_t semaphoreValue() const;

    // Whether the queue thread ended on an error (threaded mode).
    using ThreadableT::isErrorReported;

private:
    // A primary command buffer of the queue's pool; frees it when destroyed.
    class CommandBufferT
    {
    public:
        explicit CommandBufferT(VulkanQueueT* queue) : m_pQueue(queue) {}
        CommandBufferT(CommandBufferT&& other) noexcept;
        CommandBufferT& operator=(CommandBufferT&& other) noexcept;
        ~CommandBufferT();

        void allocate();
        void begin();
        void end();
        void resetAndBegin();

        vk::CommandBuffer handle() const { return m_Handle; }
        std::uint64_t signalValue() const { return m_SignalValue; }
        void setSignalValue(std::uint64_t value) { m_SignalValue = value; }

    private:
        void release() noexcept;

        VulkanQueueT* m_pQueue;
        vk::CommandBuffer m_Handle;
        std::uint64_t m_SignalValue = 0;
    };

    struct QueueJobT
    {
        RecordFunctionT m_Function;
        std::uint64_t m_Value;
    };

    void threadMain() override;
    // Caller holds the lock. Makes currentCommandBuffer a begun buffer.
    void prepareCommandBuffer();
    // Submits the oldest pending batch once all its jobs are recorded.
    void submit();
    // Caller holds the lock. Records the first failure, drops the current
    // buffer and the unsubmitted work, wakes waiters.
    void failLocked(std::exception_ptr failure);
    // Caller holds the lock: rethrows the failure, if any.
    void throwIfFailedLocked() const;
    // Value of the newest closed batch.
    std::uint64_t lastClosedValueLocked() const;

    std::uint64_t m_QueuedCopyCount = 0;
    vk::Device const& m_Device;
    vk::Queue m_Queue;
    vk::CommandPool m_CommandPool;
    vk::Semaphore m_TimelineSemaphore;
    std::deque<QueueJobT> m_Jobs;
    // Values of the closed batches not yet submitted, oldest first.
    std::deque<std::uint64_t> m_PendingBatches;
    bool m_Threaded;
    CommandBufferT m_CurrentCommandBuffer;
    std::vector<CommandBufferT> m_FreeCommandBuffers;
    std::deque<CommandBufferT> m_InFlightCommandBuffers;
    std::uint64_t m_LastJobValue = 0;
    // The last batch taken for submission.
    std::uint64_t m_LastSubmittedValue = 0;
    // The last batch whose submission succeeded: the semaphore reaches it.
    std::uint64_t m_SignalledValue = 0;
    std::exception_ptr m_Failure;
    QueueStatsT m_Stats;
};

} // namespace tgrx_core::vulkan
