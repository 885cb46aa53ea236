/*
 * Turns recording jobs into submitted command buffers, using one rising value so that a single
 * timeline semaphore tells how far the device has got. Enqueueing stamps a job with the next value
 * and flushing marks the newest value as the end of a batch; processQueue compares the two to
 * choose between recording and submitting. A command buffer moves from current to in flight to
 * free and back, and its signal value decides when it may be reused. The caller drives that loop
 * in inline mode and threadMain in threaded mode; a failure in either is kept and rethrown to
 * later callers.
 */
#include "device/vulkan/vulkan_queue.hpp"

#include <boost/thread/exceptions.hpp>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

namespace tgrx_core::vulkan
{

// ---------------------------------------------------------------------------
// Command buffers

VulkanQueueT::CommandBufferT::CommandBufferT(CommandBufferT&& other) noexcept
    : m_pQueue(other.m_pQueue), m_Handle(std::exchange(other.m_Handle, nullptr)),
      m_SignalValue(other.m_SignalValue)
{
}

VulkanQueueT::CommandBufferT& VulkanQueueT::CommandBufferT::operator=(CommandBufferT&& other) noexcept
{
    if (this != &other)
    {
        // The target may still own a buffer, which would stay allocated in the pool if its handle
        // were simply overwritten.
        release();
        m_pQueue = other.m_pQueue;
        // Nulling the source leaves one owner per handle; the source keeps its queue pointer, so
        // allocate can be called on it again.
        m_Handle = std::exchange(other.m_Handle, nullptr);
        m_SignalValue = other.m_SignalValue;
    }
    return *this;
}

VulkanQueueT::CommandBufferT::~CommandBufferT()
{
    release();
}

void VulkanQueueT::CommandBufferT::release() noexcept
{
    if (m_Handle)
    {
        m_pQueue->m_Device.freeCommandBuffers(m_pQueue->m_CommandPool, m_Handle);
        m_Handle = nullptr;
    }
}

void VulkanQueueT::CommandBufferT::allocate()
{
    vk::CommandBufferAllocateInfo const info(m_pQueue->m_CommandPool, vk::CommandBufferLevel::ePrimary, 1);
    // Overwrites the handle without freeing it, so the wrapper must be empty here. If begin
    // throws, the handle is already stored and release frees it.
    m_Handle = m_pQueue->m_Device.allocateCommandBuffers(info).front();
    begin();
}

void VulkanQueueT::CommandBufferT::begin()
{
    m_Handle.begin(vk::CommandBufferBeginInfo(vk::CommandBufferUsageFlagBits::eOneTimeSubmit));
}

void VulkanQueueT::CommandBufferT::end()
{
    m_Handle.end();
}

void VulkanQueueT::CommandBufferT::resetAndBegin()
{
    m_Handle.reset({});
    begin();
}

// ---------------------------------------------------------------------------
// Construction and destruction

VulkanQueueT::VulkanQueueT(vk::Device const& device, std::uint32_t queueFamilyIndex, std::uint32_t queueIndex,
                           bool threaded)
    : m_Device(device), m_Threaded(threaded), m_CurrentCommandBuffer(this)
{
    m_Queue = m_Device.getQueue(queueFamilyIndex, queueIndex);
    // The flag permits resetting single buffers, which resetAndBegin relies on while others of the
    // pool are still in flight.
    m_CommandPool = m_Device.createCommandPool(
        vk::CommandPoolCreateInfo(vk::CommandPoolCreateFlagBits::eResetCommandBuffer, queueFamilyIndex));
    try
    {
        // The counter starts at 0 and the first job gets 1, so no job counts as completed before
        // its batch has signalled.
        vk::SemaphoreTypeCreateInfo const timeline(vk::SemaphoreType::eTimeline, m_LastJobValue);
        m_TimelineSemaphore = m_Device.createSemaphore(vk::SemaphoreCreateInfo({}, &timeline));
        if (m_Threaded)
        {
            // The end of the thread wakes a waitIdle that waits for it.
            setFinishListener(this);
            // Started last, because threadMain may use the pool and the semaphore at once.
            start();
        }
    }
    catch (...)
    {
        if (m_TimelineSemaphore)
            m_Device.destroySemaphore(m_TimelineSemaphore);
        m_Device.destroyCommandPool(m_CommandPool);
        throw;
    }
}

VulkanQueueT::~VulkanQueueT()
{
    // A failed queue rethrows from both; waitIdle has waited for every
    // submitted batch by then, so nothing the device still runs is freed.
    try
    {
        flush();
    }
    catch (...)
    {
    }
    try
    {
        waitIdle();
    }
    catch (...)
    {
    }
    // The queue thread uses the same containers and pool, so it has to end before they are taken
    // apart.
    if (m_Threaded)
        stop();

    // The wrappers are emptied here because members are destroyed after this body, when their
    // release would free buffers into a pool that no longer exists.
    m_CurrentCommandBuffer = CommandBufferT(this);
    m_FreeCommandBuffers.clear();
    m_InFlightCommandBuffers.clear();
    try
    {
        m_Device.resetCommandPool(m_CommandPool);
    }
    catch (...)
    {
        // Destroying the pool frees its buffers all the same.
    }
    m_Device.destroyCommandPool(m_CommandPool);
    m_Device.destroySemaphore(m_TimelineSemaphore);
}

// ---------------------------------------------------------------------------
// Enqueue, flush, wait

void VulkanQueueT::enqueue(RecordFunctionT function, bool isCopy)
{
    {
        ObjectLockT const guard = lock();
        throwIfFailedLocked();
        m_Jobs.push_back(QueueJobT{std::move(function), m_LastJobValue + 1});
        // Raised only after push_back has succeeded, so a throwing push leaves no value without a
        // job.
        ++m_LastJobValue;
        if (isCopy)
            ++m_QueuedCopyCount;
    }
    if (!m_Threaded)
        processQueue();
}

void VulkanQueueT::flush()
{
    ObjectLockT guard = lock();
    throwIfFailedLocked();
    // With jobs 1 to 3 enqueued and nothing closed, 0 < 3 closes batch 3; a second flush finds 3
    // >= 3 and returns. Each batch therefore has at least one job, and submit finds a begun
    // buffer.
    if (lastClosedValueLocked() >= m_LastJobValue)
        return;
    m_PendingBatches.push_back(m_LastJobValue);
    if (m_Threaded)
    {
        notifyAll();
        return;
    }
    guard.unlock();
    processQueue();
}

void VulkanQueueT::waitIdle()
{
    ObjectLockT guard = lock();
    std::uint64_t const target = lastClosedValueLocked();
    // Only the queue thread submits in threaded mode: wait for it to have
    // submitted the batches closed so far, or to end (which a failure makes
    // it do at once).
    if (m_Threaded)
        while (!isFinished() && (m_Failure || m_SignalledValue < target))
            wait(guard);
    // If batches 3 and 5 were closed and submitting 5 failed, the target is 5 but only 3 will be
    // signalled, so the wait is for 3. In threaded mode later batches may also have raised
    // m_SignalledValue past the target, which the minimum ignores.
    std::uint64_t const value = std::min(target, m_SignalledValue);
    std::exception_ptr const failure = m_Failure;
    guard.unlock();

    vk::SemaphoreWaitInfo const info({}, m_TimelineSemaphore, value);
    // Success and time-out both return; other results throw.
    static_cast<void>(m_Device.waitSemaphores(info, std::numeric_limits<std::uint64_t>::max()));
    if (failure)
        std::rethrow_exception(failure);
}

// ---------------------------------------------------------------------------
// Processing

void VulkanQueueT::processQueue()
{
    for (;;)
    {
        ObjectLockT guard = lock();
        throwIfFailedLocked();
        if (m_Jobs.empty())
        {
            if (m_PendingBatches.empty())
                return;
            guard.unlock();
            submit();
            continue;
        }
        // With no closed batch every job belongs to the open one and may be recorded. With batch 3
        // pending, job 4 exceeds the limit, so batch 3 is submitted first; otherwise job 4 would
        // land in its command buffer.
        std::uint64_t const limit =
            m_PendingBatches.empty() ? std::numeric_limits<std::uint64_t>::max() : m_PendingBatches.front();
        if (m_Jobs.front().m_Value > limit)
        {
            // Every job of the oldest pending batch is recorded.
            guard.unlock();
            submit();
            continue;
        }
        try
        {
            prepareCommandBuffer();
        }
        catch (...)
        {
            failLocked(std::current_exception());
            throw;
        }
        // Taken out of the deque before unlocking, since other threads may enqueue while the job
        // records.
        QueueJobT job = std::move(m_Jobs.front());
        m_Jobs.pop_front();
        vk::CommandBuffer commandBuffer = m_CurrentCommandBuffer.handle();
        guard.unlock();
        try
        {
            job.m_Function(commandBuffer);
        }
        catch (...)
        {
            // The buffer holds part of a batch that can no longer be whole.
            guard.lock();
            failLocked(std::current_exception());
            throw;
        }
    }
}

void VulkanQueueT::prepareCommandBuffer()
{
    // The jobs of a batch share one buffer: it stays current until submit moves it out or a
    // failure drops it.
    if (m_CurrentCommandBuffer.handle())
        return;
    if (!m_InFlightCommandBuffers.empty())
    {
        std::uint64_t const reached = m_Device.getSemaphoreCounterValue(m_TimelineSemaphore);
        // Batches are submitted in order, so signal values rise from the front and the first one
        // not reached ends the search. With 3, 5 and 8 in flight and the counter at 5, two buffers
        // become free and 8 stays.
        while (!m_InFlightCommandBuffers.empty() && m_InFlightCommandBuffers.front().signalValue() <= reached)
        {
            m_FreeCommandBuffers.push_back(std::move(m_InFlightCommandBuffers.front()));
            m_InFlightCommandBuffers.pop_front();
        }
    }
    if (m_FreeCommandBuffers.empty())
    {
        m_CurrentCommandBuffer.allocate();
        ++m_Stats.m_CommandBuffersAllocated;
    }
    else
    {
        m_CurrentCommandBuffer = std::move(m_FreeCommandBuffers.back());
        m_FreeCommandBuffers.pop_back();
        m_CurrentCommandBuffer.resetAndBegin();
    }
}

void VulkanQueueT::submit()
{
    ObjectLockT guard = lock();
    if (m_PendingBatches.empty())
        return;
    if (!m_Jobs.empty() && m_Jobs.front().m_Value <= m_PendingBatches.front())
        return; // the batch still has jobs to record
    std::uint64_t const value = m_PendingBatches.front();
    m_PendingBatches.pop_front();
    // Leaves the current wrapper empty, which makes prepareCommandBuffer supply another buffer for
    // the next batch.
    CommandBufferT commandBuffer = std::move(m_CurrentCommandBuffer);
    m_QueuedCopyCount = 0;
    // Set in the same locked section that removes the batch from the pending list, so
    // lastClosedValueLocked still counts it while it is being submitted. m_SignalledValue follows
    // only once the submission has succeeded.
    m_LastSubmittedValue = value;
    guard.unlock();

    try
    {
        commandBuffer.end();
        vk::CommandBuffer const handle = commandBuffer.handle();
        // The submit info only points to value, handle and this structure, so all three are locals
        // that outlive the submit call.
        vk::TimelineSemaphoreSubmitInfo const timeline(0, nullptr, 1, &value);
        vk::SubmitInfo info;
        info.setCommandBuffers(handle).setSignalSemaphores(m_TimelineSemaphore).setPNext(&timeline);
        m_Queue.submit(info);
    }
    catch (...)
    {
        // The semaphore will never reach this value; the local holder frees
        // the buffer.
        guard.lock();
        failLocked(std::current_exception());
        throw;
    }

    guard.lock();
    m_SignalledValue = value;
    ++m_Stats.m_Submissions;
    commandBuffer.setSignalValue(value);
    m_InFlightCommandBuffers.push_back(std::move(commandBuffer));
    notifyAll();
}

void VulkanQueueT::threadMain()
{
    try
    {
        for (;;)
        {
            {
                ObjectLockT guard = lock();
                // The condition is tested again after each wake-up, as a notification may be meant
                // for waitIdle. Enqueue itself notifies nobody; a sleeping thread gets to new jobs
                // when flush wakes it.
                while (m_Jobs.empty() && m_PendingBatches.empty())
                    wait(guard);
            }
            // An exception from here leaves the loop and ends the thread; waitIdle then sees it
            // finished and rethrows the stored failure.
            processQueue();
        }
    }
    catch (boost::thread_interrupted const&)
    {
        // Stopped by the destructor.
    }
    catch (std::exception const& e)
    {
        reportError(std::string("Exception caught in a queue thread: ") + e.what());
    }
    catch (...)
    {
        reportError("Exception caught in a queue thread");
    }
}

// ---------------------------------------------------------------------------
// Failure and state

void VulkanQueueT::failLocked(std::exception_ptr failure)
{
    // A later error does not replace the first, so callers keep seeing the original cause.
    if (!m_Failure)
        m_Failure = std::move(failure);
    // Assigning an empty wrapper frees the buffer being recorded, which is allowed because it was
    // never submitted. After a failed submission the current wrapper is already empty.
    m_CurrentCommandBuffer = CommandBufferT(this);
    m_Jobs.clear();
    m_PendingBatches.clear();
    notifyAll();
}

void VulkanQueueT::throwIfFailedLocked() const
{
    if (m_Failure)
        std::rethrow_exception(m_Failure);
}

std::uint64_t VulkanQueueT::lastClosedValueLocked() const
{
    // With 3 submitted and 5 and 8 pending this gives 8; once both are taken for submission,
    // m_LastSubmittedValue gives the same 8.
    return m_PendingBatches.empty() ? m_LastSubmittedValue : m_PendingBatches.back();
}

std::uint64_t VulkanQueueT::queuedCopyCount() const
{
    ObjectLockT const guard = lock();
    return m_QueuedCopyCount;
}

std::uint64_t VulkanQueueT::lastJobValue() const
{
    ObjectLockT const guard = lock();
    return m_LastJobValue;
}

std::uint64_t VulkanQueueT::lastSubmittedValue() const
{
    ObjectLockT const guard = lock();
    return m_LastSubmittedValue;
}

QueueStatsT VulkanQueueT::stats() const
{
    ObjectLockT const guard = lock();
    return m_Stats;
}

bool VulkanQueueT::hasFailed() const
{
    ObjectLockT const guard = lock();
    return static_cast<bool>(m_Failure);
}

std::uint64_t VulkanQueueT::semaphoreValue() const
{
    // Needs no lock: the semaphore handle is fixed after construction, and the device advances the
    // counter on its own, so the result may be outdated on return.
    return m_Device.getSemaphoreCounterValue(m_TimelineSemaphore);
}

} // namespace tgrx_core::vulkan
