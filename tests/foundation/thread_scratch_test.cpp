/*
 * Counts how often a scratch object is made and deleted across two nested threads.
 */
#include "foundation/thread_scratch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace tgrx_core;

namespace
{

std::atomic<int> g_Made{0};
std::atomic<int> g_Deleted{0};

struct CountedT
{
    CountedT() { ++g_Made; }
    ~CountedT() { ++g_Deleted; }
    int m_Value = 0;
};

struct TagAT;
struct TagBT;
using ScratchAT = ThreadScratchT<CountedT, TagAT>;
using ScratchBT = ThreadScratchT<CountedT, TagBT>;

// One object per thread and tag, kept between calls, deleted when its
// thread ends.
TEST(ThreadScratch, OneObjectPerThreadAndTagDeletedWithItsThread)
{
    // A thread of its own, so that its two objects are already deleted when join returns.
    std::thread(
        []
        {
            CountedT& a = ScratchAT::get();
            a.m_Value = 7;
            EXPECT_EQ(&ScratchAT::get(), &a);
            EXPECT_EQ(ScratchAT::get().m_Value, 7);
            EXPECT_NE(&ScratchBT::get(), &a);
            std::thread([&a] { EXPECT_NE(&ScratchAT::get(), &a); }).join();
            // Three made: this thread's two, one per tag, and the inner thread's for TagAT, the
            // one already deleted since that thread was joined.
            EXPECT_EQ(g_Made.load(), 3);
            EXPECT_EQ(g_Deleted.load(), 1);
        })
        .join();
    EXPECT_EQ(g_Deleted.load(), 3);
}

} // namespace
