#pragma once
// The message sender: producers on any thread post finished messages; one
// sender thread of its own hands them, in posting order, to the host message
// handler, which writes them to the host's pipe.
//
// The queue is bounded by the memory its messages hold (heldBytes), counted
// from posting until the handler has taken them: a producer whose message
// does not fit waits for the host to read (a message larger than the whole
// bound goes alone, into an empty queue). So a slow host holds the work back
// instead of the engine holding its unread frames. Nothing a producer holds
// while it waits is needed by the sender. Once stop() or stopBounding() was
// called (the operation is cancelled or ends: its last messages must never
// wait on a host that may read no more), no post waits: a message is queued
// while the queue holds less than the bound, so that the memory of unread
// frames stays below the bound and one message, and is dropped (and
// counted) beyond it; messages posted as "always" (the operation's last
// ones) are queued even then. A waiting producer goes on at once when that
// happens.
//
// When the handler fails (a frame could not be written, a message too large
// for a frame), the host's stream has lost a message: the sender is failed
// for good, writes one line about it to standard error, tells the failure
// listener, and drops every later message, queued or posted.
//
// A post tells whether its message was queued, so that a script's send can
// fail: a script that goes on sending to a host that reads no more must
// learn that its messages go nowhere.

#include "engine/messages.hpp"
#include "engine/wire_records.hpp"
#include "foundation/array.hpp"

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tgrx_core
{

class IslandSetBuilderT;

// Called on the sender thread only, one message at a time; takes ownership
// of the message.
using MessageHandlerT = void (*)(void* context, QuzMessageT* message);

class ConnectionManagerT
{
public:
    // The bound on the memory of queued messages: far above what a host
    // that reads as the frames come ever leaves queued.
    static constexpr std::size_t kDefaultQueueBound = std::size_t(64) << 20;

    // Starts the sender thread; boost::thread_resource_error when it cannot be
    // created, std::invalid_argument for a null handler. queueBound in bytes
    // (heldBytes of the queued messages).
    ConnectionManagerT(void* handlerContext, MessageHandlerT handler,
                       std::size_t queueBound = kDefaultQueueBound);
    // Stops the sender, then discards the messages still queued without handing them over.
    ~ConnectionManagerT();
    ConnectionManagerT(ConnectionManagerT const&) = delete;
    ConnectionManagerT& operator=(ConnectionManagerT const&) = delete;

    // Appends the message and wakes the sender; first waits while the queue
    // is bounded and has no room for it (see above). False when the message
    // was dropped instead: the sender has failed, or the queue is full after
    // the bound stopped holding posts back (not for an "always" message). A
    // message posted after the sender ended stays queued until the
    // destructor discards it.
    bool post(std::unique_ptr<QuzMessageT> message, bool always = false);
    // From now on no post waits, and waiting ones go on (see above). Never
    // blocks except on the queue mutex; may be called from any thread, also
    // by the failure listener.
    void stopBounding();
    // Why a post returned false, for the script that made it.
    std::string dropReason() const;

    // Lets the sender hand over everything queued before it saw the stop flag,
    // then joins it; says on standard error how many messages were dropped
    // for a full queue, if any. A second call returns at once. Called on the
    // sender thread itself it throws boost::thread_resource_error
    // ("boost thread: trying joining itself"). Called by the owner only.
    void stop();

    // True once a message could not be handed over; never goes back.
    bool hasFailed() const { return m_Failed.load(); }
    // Called once, on the sender thread, when the sender fails; replaces an
    // earlier listener. It must not call stop().
    void setFailureListener(std::function<void()> listener);

    // The builders post their message; what post returns. A phase is
    // always queued.
    bool sendPhase(std::int32_t phase);
    bool sendVersion(std::int32_t major, std::int32_t minor, std::int32_t patch, std::int32_t editionCode,
                     std::vector<std::uint32_t> const& featureIds, ArrayT<DeviceInfoRecordT> const& devices);
    bool sendBenchmark(ArrayT<BenchmarkEntryT>&& entries);
    // The Islands message of the input islands: per group its island count,
    // per island (in id order) its input face indices and the per-face value
    // of the first of them. Non-const: the islands' chunks lock when read.
    bool sendIslands(IslandSetBuilderT& builder);
    bool sendOutIslands(OutIslandsDataT&& data);
    // A C text is sent up to its first zero byte, any other whole, zero
    // bytes and all; always: see post.
    bool sendLog(std::int32_t logType, char const* text, std::int32_t flags, bool always = false);
    bool sendLog(std::int32_t logType, std::string_view text, std::int32_t flags, bool always = false);
    bool sendJson(char const* text);
    bool sendJson(std::string_view text);

private:
    struct QueuedT
    {
        std::unique_ptr<QuzMessageT> m_pMessage;
        // Its heldBytes when posted.
        std::size_t m_Bytes;
    };
    using QueueT = std::list<QueuedT>;

    // The sender thread's body. Ends when it finds the queue empty with the
    // stop flag set, or when the queue mutex throws.
    void run();
    // Hands one message to the handler unless the sender has failed; a
    // handler failure fails the sender. Then gives its bytes back.
    void handOver(QueuedT queued);
    void fail(char const* reason) noexcept;
    // Whether a post of that many bytes waits; under m_QueueMutex.
    bool mustWait(std::size_t bytes) const;
    // Whether the queue has room for a message that cannot wait; under m_QueueMutex.
    bool hasRoomWithoutWaiting() const { return m_QueuedBytes < m_QueueBound; }

    boost::thread m_Thread;
    boost::mutex m_QueueMutex;
    boost::condition_variable m_WakeUp;
    // Producers waiting for room.
    boost::condition_variable m_Room;
    bool m_Stop = false; // guarded by m_QueueMutex
    QueueT m_Queue;      // guarded by m_QueueMutex; owns the messages
    // Guarded by m_QueueMutex: the bytes of the messages posted and not yet
    // handed over (queued or in the sender's batch), and whether posts wait.
    std::size_t const m_QueueBound;
    std::size_t m_QueuedBytes = 0;
    bool m_Bounded = true;
    // Messages dropped for a full queue; guarded by m_QueueMutex.
    std::size_t m_Dropped = 0;
    void* m_pHandlerContext;
    MessageHandlerT m_pHandler;
    std::atomic<bool> m_Failed{false};
    std::function<void()> m_FailureListener; // guarded by m_QueueMutex
};

} // namespace tgrx_core
