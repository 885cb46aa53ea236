#include "engine/process_entry.hpp"

#include "engine/engine_input.hpp"
#include "engine/messages.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <exception>
#include <latch>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

using namespace tgrx_core;

namespace
{

void dropMessage(void*, QuzMessageT* message)
{
    delete message;
}

EngineInputT versionInput()
{
    EngineInputT input;
    input.m_Opcode = 0;
    input.m_pMessageHandler = &dropMessage;
    return input;
}

TEST(ProcessEntry, CancelWaitsForPublicationThenCancelsOnce)
{
    PublishedEngineT published;
    EngineInputT const input = versionInput();
    std::thread canceller([&published] { published.cancelWhenPublished(); });
    // The canceller holds back until an engine exists.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(published.isPublished());
    EngineT& engine = published.create(input);
    canceller.join();
    // A cancelled operation still runs to its end and reports its outcome.
    EXPECT_EQ(engine.execute(), SUCCESS);
    EXPECT_THROW(published.create(input), std::logic_error);
    published.destroy();
    EXPECT_FALSE(published.isPublished());
    published.destroy();
}

TEST(ProcessEntry, FailedEngineCreationPublishesNothing)
{
    PublishedEngineT published;
    EngineInputT input = versionInput();
    input.m_Opcode = 7;
    EXPECT_THROW(published.create(input), std::runtime_error);
    EXPECT_FALSE(published.isPublished());
}

TEST(ProcessEntry, FinHandshakeReadsAlignedChunks)
{
    struct CaseT
    {
        std::string m_Input;
        std::string m_Left; // what the handshake leaves unread
    } const cases[] = {
        {"fin", ""},        {"finmore", "more"}, {"abcfinxyz", "xyz"},
        {"xfin", ""},       // a stray byte shifts every chunk: no match, read to the end
        {"xfinfin", ""},    // shifted: "xfi" "nfi" "n" ends the input
        {"xfinfinfin", ""}, // "xfi" "nfi" "nfi" "n"
        {"xxfinfin", ""},   // "xxf" "inf", then the short "in" ends the wait
        {"", ""},           {"fi", ""},
    };
    for (CaseT const& c : cases)
    {
        std::istringstream in(c.m_Input);
        waitForFin(in);
        in.clear();
        std::string const left((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(left, c.m_Left) << '"' << c.m_Input << '"';
    }
}

TEST(ProcessEntry, FinHandshakeReadsOnFromAFailedStream)
{
    std::istringstream in("finrest");
    in.setstate(std::ios::failbit);
    waitForFin(in);
    std::string rest;
    in >> rest;
    EXPECT_EQ(rest, "rest");
}

TEST(ProcessEntry, CancelSignalsBlockedForLaterThreads)
{
    blockQuitSignal();
    sigset_t mask;
    std::thread([&mask] { pthread_sigmask(SIG_BLOCK, nullptr, &mask); }).join();
    EXPECT_EQ(sigismember(&mask, SIGQUIT), 1);
    EXPECT_EQ(sigismember(&mask, SIGINT), 1);
}

// An exception that ends in std::terminate for lack of memory or threads
// (oneTBB's worker that could not start the next one throws in its own
// thread) ends the process with FATAL_ERROR and the reason; anything else
// still aborts.
TEST(ProcessEntryDeathTest, TerminateForLackOfResourcesEndsWithFatalError)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto const throwInAThread = [](auto failure)
    {
        endForLackOfResourcesOnTerminate();
        std::thread([failure] { throw failure; }).join();
    };
    EXPECT_EXIT(
        throwInAThread(std::runtime_error("pthread_create has failed: Resource temporarily unavailable")),
        ::testing::ExitedWithCode(1),
        "^Fatal error: pthread_create has failed: Resource temporarily unavailable\n$");
    EXPECT_EXIT(throwInAThread(std::bad_alloc()), ::testing::ExitedWithCode(1),
                "^Fatal error: out of memory\n$");
    EXPECT_EXIT(throwInAThread(std::runtime_error("something else")), ::testing::KilledBySignal(SIGABRT),
                "something else");
}

// Once the operation's result is out (its closing phase sent), a library
// thread that cannot start another as the process winds down does not take
// the result back: a warning on the standard error, and the result's code.
TEST(ProcessEntryDeathTest, LackOfResourcesAfterTheResultKeepsTheResultsCode)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto const throwInAThreadAfterTheResult = [](auto failure, int code)
    {
        endForLackOfResourcesOnTerminate();
        keepEndCode(code);
        std::thread([failure] { throw failure; }).join();
    };
    EXPECT_EXIT(throwInAThreadAfterTheResult(
                    std::runtime_error("pthread_create has failed: Resource temporarily unavailable"), 0),
                ::testing::ExitedWithCode(0),
                "^Warning: pthread_create has failed: Resource temporarily unavailable, after the operation "
                "ended\n$");
    EXPECT_EXIT(throwInAThreadAfterTheResult(std::bad_alloc(), 2), ::testing::ExitedWithCode(2),
                "^Warning: out of memory, after the operation ended\n$");
}

// oneTBB's workers that cannot start the next one fail together: one line
// tells why, not a prefix of each interleaved with the others' reasons.
// Each round is a race of its own; the interleaving shows in most of them.
TEST(ProcessEntryDeathTest, SeveralThreadsFailingAtOnceTellOneReason)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int round = 0; round < 5 && !HasFailure(); ++round)
        EXPECT_EXIT(
            {
                endForLackOfResourcesOnTerminate();
                constexpr int kThreads = 64;
                std::latch start(kThreads);
                std::vector<std::thread> threads;
                for (int i = 0; i < kThreads; ++i)
                    threads.emplace_back(
                        [&start]
                        {
                            start.arrive_and_wait();
                            throw std::runtime_error(
                                "pthread_create has failed: Resource temporarily unavailable");
                        });
                for (std::thread& thread : threads)
                    thread.join();
            },
            ::testing::ExitedWithCode(1),
            "^Fatal error: pthread_create has failed: Resource temporarily unavailable\n$");
}

// The runtime terminates without an exception when it finds no memory for
// the exception a failed allocation throws: once an allocation has failed,
// such a terminate ends with FATAL_ERROR and "out of memory" too; before,
// it still aborts.
TEST(ProcessEntryDeathTest, TerminateWithoutAnExceptionAfterAFailedAllocationIsOutOfMemory)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            endForLackOfResourcesOnTerminate();
            std::terminate();
        },
        ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_EXIT(
        {
            endForLackOfResourcesOnTerminate();
            try
            {
                // What operator new does when it finds no memory.
                std::get_new_handler()();
            }
            catch (std::bad_alloc const&)
            {
            }
            std::terminate();
        },
        ::testing::ExitedWithCode(1), "^Fatal error: out of memory\n$");
}

} // namespace
