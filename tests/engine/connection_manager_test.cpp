#include "engine/connection_manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace tgrx_core;

namespace
{

std::atomic<int> g_Destroyed{0};

// A message that carries a producer tag and counts its destructions.
class TaggedMessageT final : public QuzMessageT
{
public:
    TaggedMessageT(int producer, int sequence, std::size_t bytes = 64)
        : QuzMessageT(QuzMessageTypeT::JSON), m_Producer(producer), m_Sequence(sequence), m_Bytes(bytes)
    {
    }
    ~TaggedMessageT() override { ++g_Destroyed; }
    void serialize(std::ostream&) const override {}
    std::size_t heldBytes() const override { return m_Bytes; }

    int m_Producer;
    int m_Sequence;
    std::size_t m_Bytes;
};

// Handler context: records what reached the handler. Hooks run on the sender
// thread before the message is recorded.
struct RecorderT
{
    std::mutex m_Mutex;
    std::vector<std::vector<char>> m_Frames;
    std::vector<std::pair<int, int>> m_Tags;
    std::function<void(QuzMessageT const&, std::size_t index)> m_Hook;

    std::size_t handled()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Frames.size();
    }
};

void recordingHandler(void* context, QuzMessageT* raw)
{
    std::unique_ptr<QuzMessageT> message(raw); // the handler owns it
    auto& recorder = *static_cast<RecorderT*>(context);
    std::size_t index;
    {
        std::lock_guard<std::mutex> lock(recorder.m_Mutex);
        index = recorder.m_Frames.size();
    }
    if (recorder.m_Hook)
        recorder.m_Hook(*message, index);
    ArrayT<char> frame = QuzMessageT::frame(*message);
    std::lock_guard<std::mutex> lock(recorder.m_Mutex);
    recorder.m_Frames.emplace_back(frame.begin(), frame.end());
    if (auto const* tagged = dynamic_cast<TaggedMessageT const*>(message.get()))
        recorder.m_Tags.emplace_back(tagged->m_Producer, tagged->m_Sequence);
}

// A one-shot gate the sender thread can wait on.
struct GateT
{
    std::promise<void> m_Open;
    std::shared_future<void> m_Opened = m_Open.get_future().share();
};

// A host that takes message 0 and holds it until it reads on, so that the
// queue behind it fills as the test posts.
struct HostHoldingFirstT
{
    std::promise<void> m_Taken;
    GateT m_Reads;

    explicit HostHoldingFirstT(RecorderT& recorder)
    {
        recorder.m_Hook = [this](QuzMessageT const&, std::size_t index)
        {
            if (index == 0)
            {
                m_Taken.set_value();
                m_Reads.m_Opened.wait();
            }
        };
    }
    void waitUntilFirstTaken() { m_Taken.get_future().wait(); }
    void readOn() { m_Reads.m_Open.set_value(); }
};

class ConnectionManager : public ::testing::Test
{
protected:
    void SetUp() override { g_Destroyed = 0; }
    RecorderT m_Recorder;
};

std::int32_t frameType(std::vector<char> const& frame) { return frame.at(4); }
std::int32_t firstPayloadI32(std::vector<char> const& frame) { return static_cast<unsigned char>(frame.at(8)); }

TEST_F(ConnectionManager, StopDeliversEverythingInPostingOrder)
{
    ConnectionManagerT sender(&m_Recorder, &recordingHandler);
    sender.sendPhase(0);
    sender.sendLog(1, "one", 0);
    sender.sendLog(1, std::string("two"), 0);
    sender.sendLog(3, "three", 1);
    sender.sendPhase(2);
    sender.stop();

    ASSERT_EQ(m_Recorder.m_Frames.size(), 5u);
    std::vector<std::int32_t> types;
    for (auto const& frame : m_Recorder.m_Frames)
        types.push_back(frameType(frame));
    EXPECT_THAT(types, ::testing::ElementsAre(0, 5, 5, 5, 0));
    EXPECT_EQ(firstPayloadI32(m_Recorder.m_Frames.front()), 0);
    EXPECT_EQ(firstPayloadI32(m_Recorder.m_Frames.back()), 2);
    ArrayT<char> const two = QuzMessageT::frame(QuzLogMessageT(1, "two", 0));
    EXPECT_EQ(m_Recorder.m_Frames[2], std::vector<char>(two.begin(), two.end()));
}

TEST_F(ConnectionManager, StopOnEmptyQueueThenAgainReturns)
{
    ConnectionManagerT sender(&m_Recorder, &recordingHandler);
    sender.stop();
    sender.stop();
    EXPECT_EQ(m_Recorder.handled(), 0u);
}

TEST_F(ConnectionManager, PostAfterStopIsNeverHandledAndDestructorDiscardsIt)
{
    {
        ConnectionManagerT sender(&m_Recorder, &recordingHandler);
        sender.post(std::make_unique<TaggedMessageT>(0, 0));
        sender.stop();
        ASSERT_EQ(m_Recorder.handled(), 1u);
        ASSERT_EQ(g_Destroyed, 1);
        sender.post(std::make_unique<TaggedMessageT>(0, 1));
        EXPECT_EQ(g_Destroyed, 1);
    }
    EXPECT_EQ(m_Recorder.handled(), 1u);
    EXPECT_EQ(g_Destroyed, 2);
}

TEST_F(ConnectionManager, ConcurrentProducersKeepTheirOwnOrder)
{
    constexpr int kPerProducer = 2000;
    {
        ConnectionManagerT sender(&m_Recorder, &recordingHandler);
        auto produce = [&sender](int producer)
        {
            for (int i = 0; i < kPerProducer; ++i)
                sender.post(std::make_unique<TaggedMessageT>(producer, i));
        };
        std::thread a(produce, 1);
        std::thread b(produce, 2);
        a.join();
        b.join();
        sender.stop();
    }
    ASSERT_EQ(m_Recorder.m_Tags.size(), 2u * kPerProducer);
    int next[3] = {0, 0, 0};
    for (auto const& [producer, sequence] : m_Recorder.m_Tags)
        ASSERT_EQ(sequence, next[producer]++) << "producer " << producer;
    EXPECT_EQ(g_Destroyed, 2 * kPerProducer);
}

// Once the handler fails the host's stream has lost a message: the sender
// says so once on standard error, tells its listener, and hands nothing over
// any more; later messages are discarded as they come, without leaks.
TEST_F(ConnectionManager, ThrowingHandlerFailsTheSenderForGood)
{
    std::promise<void> firstTaken;
    GateT releaseFirst;
    std::promise<void> thrown;
    m_Recorder.m_Hook = [&](QuzMessageT const&, std::size_t index)
    {
        if (index == 0)
        {
            firstTaken.set_value();
            releaseFirst.m_Opened.wait();
        }
        if (index == 2)
        {
            thrown.set_value();
            throw std::runtime_error("pipe gone");
        }
    };
    int failures = 0;
    {
        ConnectionManagerT sender(&m_Recorder, &recordingHandler);
        sender.setFailureListener([&failures] { ++failures; });
        sender.post(std::make_unique<TaggedMessageT>(0, 0));
        firstTaken.get_future().wait();
        EXPECT_FALSE(sender.hasFailed());
        // The sender is busy with message 0, so these three form the next batch.
        sender.post(std::make_unique<TaggedMessageT>(0, 1));
        sender.post(std::make_unique<TaggedMessageT>(0, 2)); // 2nd of the batch: the handler throws
        sender.post(std::make_unique<TaggedMessageT>(0, 3));
        ::testing::internal::CaptureStderr();
        releaseFirst.m_Open.set_value();
        thrown.get_future().wait();
        sender.post(std::make_unique<TaggedMessageT>(0, 4)); // after the failure
        sender.stop();
        sender.stop();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Messages to the host are lost: pipe gone\n");
        EXPECT_TRUE(sender.hasFailed());
        // 0 and 1 handled, 2 dropped by the handler, 3 and 4 discarded unhandled.
        EXPECT_EQ(g_Destroyed, 5);
        // A producer learns that its message goes nowhere, even one that must go.
        EXPECT_FALSE(sender.post(std::make_unique<TaggedMessageT>(0, 5), true));
        EXPECT_EQ(sender.dropReason(), "Messages to the host are lost: nothing more can be sent");
        EXPECT_EQ(g_Destroyed, 6);
    }
    EXPECT_THAT(m_Recorder.m_Tags, ::testing::ElementsAre(std::pair(0, 0), std::pair(0, 1)));
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(g_Destroyed, 6);
}

// Once the bound no longer holds posts back (the operation is cancelled), a
// host that reads no more must not make the queue grow without end: a
// message is queued while the queue holds less than the bound, dropped and
// counted beyond it, unless it must go (the operation's last messages).
TEST_F(ConnectionManager, AfterTheBoundIsLiftedAFullQueueDropsWhatNeedNotGo)
{
    constexpr std::size_t kBound = 100;
    HostHoldingFirstT host(m_Recorder);
    ConnectionManagerT sender(&m_Recorder, &recordingHandler, kBound);
    EXPECT_TRUE(sender.post(std::make_unique<TaggedMessageT>(0, 0, 60)));
    host.waitUntilFirstTaken();
    sender.stopBounding();
    // 60 held: room for one more, which may go beyond the bound.
    EXPECT_TRUE(sender.post(std::make_unique<TaggedMessageT>(0, 1, 30)));
    EXPECT_TRUE(sender.post(std::make_unique<TaggedMessageT>(0, 2, 30)));
    EXPECT_FALSE(sender.post(std::make_unique<TaggedMessageT>(0, 3, 30)));
    EXPECT_FALSE(sender.post(std::make_unique<TaggedMessageT>(0, 4, 1)));
    EXPECT_EQ(sender.dropReason(), "The message was not sent: the operation is cancelled and the host has "
                                   "not read what was sent before");
    EXPECT_TRUE(sender.post(std::make_unique<TaggedMessageT>(0, 5, 30), true));
    EXPECT_EQ(g_Destroyed, 2);
    ::testing::internal::CaptureStderr();
    host.readOn();
    sender.stop();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "2 messages to the host were dropped: the host did not read the frames\n");
    EXPECT_THAT(m_Recorder.m_Tags,
                ::testing::ElementsAre(std::pair(0, 0), std::pair(0, 1), std::pair(0, 2), std::pair(0, 5)));
    EXPECT_FALSE(sender.hasFailed());
}

// The queue holds at most its bound of message bytes, counted until the
// handler has taken a message: a producer whose message does not fit waits
// for the host to read, and goes on once there is room, or at once when the
// bound is lifted or the sender is stopped, even while the host reads no more.
TEST_F(ConnectionManager, AProducerWaitsForRoomUntilTheHostReadsOrTheBoundIsLifted)
{
    enum class ReleaseT
    {
        HostReads,
        StopBounding,
        Stop,
    };
    struct CaseT
    {
        char const* m_Name;
        std::size_t m_Waiting; // bytes of the message that must wait
        ReleaseT m_Release;
    };
    constexpr std::size_t kBound = 100;
    CaseT const cases[] = {
        {"no room left", 30, ReleaseT::HostReads},
        // Larger than the whole bound: it goes alone, into an empty queue.
        {"above the bound", 500, ReleaseT::HostReads},
        {"bound lifted", 30, ReleaseT::StopBounding},
        {"stopped", 30, ReleaseT::Stop},
    };
    for (CaseT const& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        RecorderT recorder;
        HostHoldingFirstT host(recorder);
        ConnectionManagerT sender(&recorder, &recordingHandler, kBound);
        // 0 is taken by the handler and held there; 1 still fits beside it.
        sender.post(std::make_unique<TaggedMessageT>(0, 0, 60));
        host.waitUntilFirstTaken();
        sender.post(std::make_unique<TaggedMessageT>(0, 1, 30));
        std::future<void> waiting = std::async(
            std::launch::async, [&] { sender.post(std::make_unique<TaggedMessageT>(0, 2, c.m_Waiting)); });
        EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

        std::thread stopper;
        switch (c.m_Release)
        {
        case ReleaseT::HostReads:
            host.readOn();
            break;
        case ReleaseT::StopBounding:
            sender.stopBounding();
            break;
        case ReleaseT::Stop:
            // stop() joins the sender, which the host still holds up.
            stopper = std::thread([&sender] { sender.stop(); });
            break;
        }
        EXPECT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        if (c.m_Release != ReleaseT::HostReads)
            host.readOn();
        if (stopper.joinable())
            stopper.join();
        sender.stop();
        EXPECT_THAT(recorder.m_Tags,
                    ::testing::ElementsAre(std::pair(0, 0), std::pair(0, 1), std::pair(0, 2)));
    }
}

TEST_F(ConnectionManager, StopOnTheSenderThreadItselfFails)
{
    ConnectionManagerT* self = nullptr;
    std::string error;
    m_Recorder.m_Hook = [&](QuzMessageT const&, std::size_t)
    {
        try
        {
            self->stop();
        }
        catch (boost::thread_resource_error const& e)
        {
            error = e.what();
        }
    };
    ConnectionManagerT sender(&m_Recorder, &recordingHandler);
    self = &sender;
    sender.sendPhase(0);
    sender.stop();
    EXPECT_THAT(error, ::testing::HasSubstr("boost thread: trying joining itself"));
    EXPECT_EQ(m_Recorder.handled(), 1u);
}

TEST_F(ConnectionManager, NullHandlerIsRefused)
{
    EXPECT_THROW(ConnectionManagerT(&m_Recorder, nullptr), std::invalid_argument);
}

TEST_F(ConnectionManager, BuildersPostTheirMessageTypes)
{
    ConnectionManagerT sender(&m_Recorder, &recordingHandler);
    ArrayT<DeviceInfoRecordT> devices;
    devices.pushBack({"cpu", "CPU", true, true});
    sender.sendVersion(4, 0, 0, 1, {7, 9}, devices);
    ArrayT<BenchmarkEntryT> entries;
    entries.pushBack({"cpu", 10, 1, 2});
    sender.sendBenchmark(std::move(entries));
    sender.sendOutIslands(OutIslandsDataT());
    sender.sendJson("{}");
    sender.stop();

    ASSERT_EQ(m_Recorder.m_Frames.size(), 4u);
    EXPECT_EQ(frameType(m_Recorder.m_Frames[0]), 1);
    EXPECT_EQ(frameType(m_Recorder.m_Frames[1]), 2);
    EXPECT_EQ(frameType(m_Recorder.m_Frames[2]), 4);
    EXPECT_EQ(frameType(m_Recorder.m_Frames[3]), 6);
    // Version: 3 x i32 + edition byte, then the feature count and ids in order.
    std::vector<char> const& version = m_Recorder.m_Frames[0];
    EXPECT_EQ(version.at(8 + 12), 1);
    EXPECT_EQ(version.at(8 + 13), 2);
    EXPECT_EQ(version.at(8 + 17), 7);
    EXPECT_EQ(version.at(8 + 21), 9);
}

} // namespace
