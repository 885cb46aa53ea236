#include "engine/connection_manager.hpp"

#include "algorithms/island_set_builder.hpp"
#include "foundation/parallel.hpp"
#include "foundation/threadable.hpp"

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/locks.hpp>
#include <oneapi/tbb/blocked_range.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <span>
#include <stdexcept>
#include <utility>

namespace tgrx_core
{

namespace
{

// Islands gathered by one task at least: most islands are a few faces.
constexpr std::size_t kIslandsPerTask = 256;

} // namespace

ConnectionManagerT::ConnectionManagerT(void* handlerContext, MessageHandlerT handler, std::size_t queueBound)
    : m_QueueBound(queueBound), m_pHandlerContext(handlerContext), m_pHandler(handler)
{
    if (m_pHandler == nullptr)
        throw std::invalid_argument("Message handler is null");
    // Started last: every member the thread reads exists by now.
    m_Thread = boost::thread(&ConnectionManagerT::run, this);
}

ConnectionManagerT::~ConnectionManagerT()
{
    try
    {
        stop();
    }
    catch (...)
    {
        // Only a destructor run on the sender thread itself fails to join;
        // detach rather than terminate the process.
        m_Thread.detach();
    }
    // m_Queue's destructor discards what is left; it is never handed over.
}

bool ConnectionManagerT::mustWait(std::size_t bytes) const
{
    if (!m_Bounded || m_Stop || m_Failed.load())
        return false;
    // A message above the whole bound waits for an empty queue only.
    return m_QueuedBytes != 0 && bytes > m_QueueBound - std::min(m_QueuedBytes, m_QueueBound);
}

bool ConnectionManagerT::post(std::unique_ptr<QuzMessageT> message, bool always)
{
    std::size_t const bytes = message->heldBytes();
    // A post ends in the queue or is dropped, also on a thread being
    // stopped: the wait ends with the operation's cancel, which comes before
    // any stop.
    boost::this_thread::disable_interruption noInterruption;
    boost::unique_lock<boost::mutex> lock(m_QueueMutex);
    while (mustWait(bytes))
        m_Room.wait(lock);
    // Nothing would hand it over any more.
    if (m_Failed.load())
        return false;
    if ((!m_Bounded || m_Stop) && !always && !hasRoomWithoutWaiting())
    {
        ++m_Dropped;
        return false;
    }
    m_Queue.push_back({std::move(message), bytes});
    m_QueuedBytes += bytes;
    m_WakeUp.notify_all();
    return true;
}

std::string ConnectionManagerT::dropReason() const
{
    if (m_Failed.load())
        return "Messages to the host are lost: nothing more can be sent";
    return "The message was not sent: the operation is cancelled and the host has not read what was sent "
           "before";
}

void ConnectionManagerT::stopBounding()
{
    boost::lock_guard<boost::mutex> lock(m_QueueMutex);
    m_Bounded = false;
    m_Room.notify_all();
}

void ConnectionManagerT::stop()
{
    {
        boost::lock_guard<boost::mutex> lock(m_QueueMutex);
        m_Stop = true;
        m_WakeUp.notify_all();
        m_Room.notify_all();
    }
    if (!m_Thread.joinable())
        return;
    m_Thread.join();
    std::size_t dropped = 0;
    {
        boost::lock_guard<boost::mutex> lock(m_QueueMutex);
        dropped = std::exchange(m_Dropped, 0);
    }
    if (dropped != 0)
    {
        std::fprintf(stderr, "%zu messages to the host were dropped: the host did not read the frames\n",
                     dropped);
        std::fflush(stderr);
    }
}

void ConnectionManagerT::setFailureListener(std::function<void()> listener)
{
    boost::lock_guard<boost::mutex> lock(m_QueueMutex);
    m_FailureListener = std::move(listener);
}

void ConnectionManagerT::run()
{
    try
    {
        for (;;)
        {
            QueueT batch;
            {
                boost::unique_lock<boost::mutex> lock(m_QueueMutex);
                while (m_Queue.empty())
                {
                    if (m_Stop)
                        return;
                    m_WakeUp.wait(lock);
                }
                batch.swap(m_Queue);
            }
            // Outside the lock: producers go on posting while the host reads.
            for (QueuedT& queued : batch)
                handOver(std::move(queued));
        }
    }
    catch (...)
    {
        // Only the queue's own synchronisation can fail here.
        fail("the message queue failed");
    }
}

void ConnectionManagerT::handOver(QueuedT queued)
{
    if (!m_Failed.load())
    {
        try
        {
            m_pHandler(m_pHandlerContext, queued.m_pMessage.release());
        }
        catch (std::exception const& e)
        {
            fail(failureText(e));
        }
        catch (...)
        {
            fail("unknown error");
        }
    }
    queued.m_pMessage.reset();
    boost::lock_guard<boost::mutex> lock(m_QueueMutex);
    m_QueuedBytes -= queued.m_Bytes;
    m_Room.notify_all();
}

void ConnectionManagerT::fail(char const* reason) noexcept
{
    if (m_Failed.exchange(true))
        return;
    // Standard error reaches the host's log even when the frames do not.
    std::fprintf(stderr, "Messages to the host are lost: %s\n", reason);
    std::fflush(stderr);
    try
    {
        std::function<void()> listener;
        {
            boost::lock_guard<boost::mutex> lock(m_QueueMutex);
            listener = m_FailureListener;
            // Waiting producers go on: nothing will be sent any more.
            m_Room.notify_all();
        }
        if (listener)
            listener();
    }
    catch (...)
    {
        // The failure flag is set; the owner still finds it when the operation ends.
    }
}

bool ConnectionManagerT::sendPhase(std::int32_t phase)
{
    return post(std::make_unique<QuzPhaseMessageT>(phase), true);
}

bool ConnectionManagerT::sendVersion(std::int32_t major, std::int32_t minor, std::int32_t patch,
                                     std::int32_t editionCode, std::vector<std::uint32_t> const& featureIds,
                                     ArrayT<DeviceInfoRecordT> const& devices)
{
    ArrayT<std::uint32_t> ids;
    ids.reserve(featureIds.size());
    for (std::uint32_t id : featureIds)
        ids.pushBack(id);
    return post(
        std::make_unique<QuzVersionMessageT>(major, minor, patch, editionCode, std::move(ids), devices));
}

bool ConnectionManagerT::sendBenchmark(ArrayT<BenchmarkEntryT>&& entries)
{
    return post(std::make_unique<QuzBenchmarkMessageT>(std::move(entries)));
}

bool ConnectionManagerT::sendIslands(IslandSetBuilderT& builder)
{
    UvMeshT const& mesh = builder.inputMesh();
    std::span<IslandInputT> const records = builder.islandInputs();
    // Each island's list is its own: gathered in parallel, in place.
    ArrayT<ArrayT<int>> faceLists(records.size());
    ArrayT<int> values(records.size());
    parallelFor(tbb::blocked_range<std::size_t>(0, records.size(), kIslandsPerTask),
                [&](tbb::blocked_range<std::size_t> const& range)
                {
                    for (std::size_t k = range.begin(); k != range.end(); ++k)
                    {
                        ArrayT<int> faces = records[k].m_Chunk.inputFaceIds();
                        // Every island has its seed face; the face came from this mesh.
                        values[k] = faces.isEmpty() ? 0 : mesh.m_pFaceArray[faces.first()].m_Value;
                        faceLists[k] = std::move(faces);
                    }
                });
    ArrayT<std::size_t> groupCounts;
    groupCounts.reserve(builder.groups().size());
    for (IslandGroupT const& group : builder.groups())
        groupCounts.pushBack(group.islands()->size());
    return post(std::make_unique<QuzIslandsMessageT>(std::move(groupCounts), std::move(faceLists),
                                                     std::move(values)));
}

bool ConnectionManagerT::sendOutIslands(OutIslandsDataT&& data)
{
    return post(std::make_unique<QuzOutIslandsMessageT>(std::move(data)));
}

bool ConnectionManagerT::sendLog(std::int32_t logType, char const* text, std::int32_t flags, bool always)
{
    return post(std::make_unique<QuzLogMessageT>(logType, text, flags), always);
}

bool ConnectionManagerT::sendLog(std::int32_t logType, std::string_view text, std::int32_t flags, bool always)
{
    return post(std::make_unique<QuzLogMessageT>(logType, text, flags), always);
}

bool ConnectionManagerT::sendJson(char const* text)
{
    return post(std::make_unique<QuzJsonMessageT>(text));
}

bool ConnectionManagerT::sendJson(std::string_view text)
{
    return post(std::make_unique<QuzJsonMessageT>(text));
}

} // namespace tgrx_core
