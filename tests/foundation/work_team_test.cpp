// The work team with plain threads as helpers: these tests need nothing but
// the standard library, so that they also run under ThreadSanitizer
// (scripts/setup.sh tsan), which a oneTBB not built for it would flood.

#include "foundation/work_team.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace tgrx_core;

namespace
{

// Helpers on threads of their own, numbered round 1..members - 1; threads
// that ended are joined as new ones start, the rest when the launcher
// goes, after the team was told to stop.
class ThreadLauncherT final : public WorkTeamT::LauncherT
{
public:
    ~ThreadLauncherT() override
    {
        if (m_pTeam != nullptr)
            m_pTeam->stop();
        for (HelperT& helper : m_Helpers)
            helper.m_Thread.join();
    }
    // Launches from the nth on (1: the next) throw std::bad_alloc, as a
    // helper's task that finds no memory does; 0: none.
    void failFrom(std::size_t nth) { m_FailFrom = nth == 0 ? 0 : m_Launched + m_Failed + nth; }
    void launch(WorkTeamT& team) override
    {
        if (m_FailFrom != 0 && m_Launched + m_Failed + 1 >= m_FailFrom)
        {
            ++m_Failed;
            throw std::bad_alloc();
        }
        m_pTeam = &team;
        std::erase_if(m_Helpers,
                      [](HelperT& helper)
                      {
                          if (!helper.m_pEnded->load())
                              return false;
                          helper.m_Thread.join();
                          return true;
                      });
        std::size_t const member = 1 + m_Launched++ % (team.members() - 1);
        auto ended = std::make_shared<std::atomic<bool>>(false);
        m_Helpers.push_back({std::thread(
                                 [&team, member, ended]
                                 {
                                     team.help(member);
                                     ended->store(true);
                                 }),
                             ended});
    }
    std::size_t launched() const { return m_Launched; }

private:
    struct HelperT
    {
        std::thread m_Thread;
        std::shared_ptr<std::atomic<bool>> m_pEnded;
    };
    WorkTeamT* m_pTeam = nullptr;
    std::vector<HelperT> m_Helpers;
    std::size_t m_Launched = 0;
    std::size_t m_Failed = 0;
    std::size_t m_FailFrom = 0;
};

// A team of members, helpers on threads; always sharing unless told.
struct TeamRigT
{
    explicit TeamRigT(std::size_t members, bool alwaysShare = true) : m_Team(members, m_Launcher)
    {
        m_Team.setAlwaysShare(alwaysShare);
    }
    // Members declared in this order: the launcher joins its threads
    // before the team goes.
    ThreadLauncherT m_Launcher;
    WorkTeamT m_Team;
};

// What a run's items did, on the heap: a thread that read it after the run
// ended would read freed memory, which AddressSanitizer reports.
struct RunRecordT
{
    explicit RunRecordT(std::size_t items) : m_Runs(items) {}
    std::vector<std::atomic<int>> m_Runs;
    std::atomic<std::size_t> m_ByHelpers{0};
    std::atomic<std::size_t> m_Tails{0};
};

// Runs items that count themselves, with a tail that counts the threads.
void countingRun(WorkTeamT& team, RunRecordT& record, std::size_t items)
{
    std::atomic<std::size_t> next{0};
    WorkTeamT::RecentT recent{0};
    team.share(
        next, items,
        [&record](std::size_t c, std::size_t member)
        {
            record.m_Runs[c].fetch_add(1, std::memory_order_relaxed);
            if (member != 0)
                record.m_ByHelpers.fetch_add(1, std::memory_order_relaxed);
        },
        [] { return true; },
        [&record](std::size_t)
        {
            record.m_Tails.fetch_add(1, std::memory_order_relaxed);
            return std::size_t(0);
        },
        0, recent);
}

} // namespace

// Every item runs once, whoever takes it, over many runs in a row (helpers
// stay from run to run); with several members, helpers take items too.
TEST(WorkTeam, EveryItemRunsOnceInRunsInARow)
{
    for (std::size_t members : {std::size_t(1), std::size_t(2), std::size_t(4), std::size_t(8)})
    {
        TeamRigT rig(members);
        std::size_t byHelpers = 0;
        for (int run = 0; run < 300; ++run)
        {
            std::size_t const items = static_cast<std::size_t>(run % 37);
            auto record = std::make_unique<RunRecordT>(items);
            countingRun(rig.m_Team, *record, items);
            for (std::size_t c = 0; c < items; ++c)
                ASSERT_EQ(record->m_Runs[c].load(), 1) << "members " << members << " run " << run;
            ASSERT_GE(record->m_Tails.load(), 1u);
            ASSERT_LE(record->m_Tails.load(), members);
            byHelpers += record->m_ByHelpers.load();
        }
        if (members == 1)
        {
            EXPECT_EQ(byHelpers, 0u);
            EXPECT_EQ(rig.m_Launcher.launched(), 0u);
        }
    }
}

// Helpers that cannot be launched (no memory for them) are left out: the
// run goes on with those launched before, or the owner alone, and every
// item runs once; once launches work again, helpers come back.
TEST(WorkTeam, RunsGoOnWithoutHelpersThatCannotBeLaunched)
{
    for (std::size_t const failFrom : {std::size_t(1), std::size_t(2), std::size_t(3)})
    {
        TeamRigT rig(4);
        rig.m_Launcher.failFrom(failFrom);
        for (int run = 0; run < 20; ++run)
        {
            auto record = std::make_unique<RunRecordT>(64);
            ASSERT_NO_THROW(countingRun(rig.m_Team, *record, 64)) << failFrom;
            for (std::size_t c = 0; c < 64; ++c)
                ASSERT_EQ(record->m_Runs[c].load(), 1) << failFrom << " run " << run;
        }
        EXPECT_LT(rig.m_Launcher.launched(), failFrom);
        rig.m_Launcher.failFrom(0);
        auto record = std::make_unique<RunRecordT>(64);
        countingRun(rig.m_Team, *record, 64);
        for (std::size_t c = 0; c < 64; ++c)
            ASSERT_EQ(record->m_Runs[c].load(), 1) << failFrom;
    }
}

// An item that waits for one a helper runs: the run ends only once a helper
// joined, which an always-sharing team makes sure of on a busy machine too.
TEST(WorkTeam, HelpersTakePartWhenAlwaysSharing)
{
    for (std::size_t members : {std::size_t(2), std::size_t(3), std::size_t(16)})
    {
        TeamRigT rig(members);
        for (int run = 0; run < 20; ++run)
        {
            WorkTeamT::FlagT helped(rig.m_Team);
            std::atomic<std::size_t> next{0};
            WorkTeamT::RecentT recent{0};
            rig.m_Team.share(
                next, 4,
                [&](std::size_t c, std::size_t member)
                {
                    if (member != 0)
                        helped.set();
                    else if (c == 0)
                        rig.m_Team.waitUntil(helped);
                },
                [] { return true; }, [](std::size_t) { return std::size_t(0); }, 0, recent);
            ASSERT_TRUE(helped.isSet()) << members;
        }
    }
}

namespace
{

// Where a failing run throws.
enum class ThrowerT
{
    Owner,      // the owner's first step (an item, or its tail without one), after a helper came
    OwnerTail,  // the owner's tail, after a helper came
    Helper,     // the first step any helper runs
    HelperTail, // the first helper tail
};

// A run whose thrower throws while the other threads wait, in their items
// or tails, for a flag that only the end of the (never finished) work
// would set: every wait must leave, the run must end with the thrower's
// error, and nothing of the run's heap record may be read after the run.
void failingRun(WorkTeamT& team, ThrowerT thrower, std::size_t items)
{
    auto record = std::make_unique<RunRecordT>(items);
    WorkTeamT::FlagT helperIn(team);
    WorkTeamT::FlagT const never(team);
    std::atomic<bool> helperThrew{false};
    bool ownerStepped = false; // the owner's alone
    std::atomic<std::size_t> next{0};
    WorkTeamT::RecentT recent{0};
    bool const byOwner = thrower == ThrowerT::Owner || thrower == ThrowerT::OwnerTail;
    bool const inTail = thrower == ThrowerT::OwnerTail || thrower == ThrowerT::HelperTail;
    // Runs one step; throws when it is the thrower's, else waits for ever
    // (the thrower's own kind of thread passes the steps before its own).
    auto const step = [&](std::size_t member, bool tail)
    {
        if (member != 0)
            helperIn.set();
        bool const throwerKind = (member == 0) == byOwner;
        if (throwerKind && !tail && inTail)
            return;
        if (throwerKind && member == 0)
        {
            // Past seats taken: once a helper is in.
            team.waitUntil(helperIn);
            if (!std::exchange(ownerStepped, true))
                throw std::runtime_error("owner");
        }
        if (throwerKind && member != 0 && !helperThrew.exchange(true))
            throw std::runtime_error("helper");
        team.waitUntil(never);
    };
    auto const item = [&](std::size_t c, std::size_t member)
    {
        record->m_Runs[c].fetch_add(1);
        step(member, false);
    };
    auto const tail = [&](std::size_t member)
    {
        record->m_Tails.fetch_add(1);
        step(member, true);
        return std::size_t(0);
    };
    try
    {
        team.share(
            next, items, item, [] { return true; }, tail, 4, recent);
        ADD_FAILURE() << "no error";
    }
    catch (std::runtime_error const& error)
    {
        EXPECT_EQ(std::string(error.what()), byOwner ? "owner" : "helper");
    }
    record.reset();
}

} // namespace

// A step that throws, on the owner or a helper, in an item or a tail, ends
// the run with its error on every member count: the other threads leave
// their waits, and the team runs the next run as if nothing happened.
TEST(WorkTeam, AStepThatThrowsEndsTheRunWithItsError)
{
    for (std::size_t members : {std::size_t(2), std::size_t(3), std::size_t(8)})
    {
        TeamRigT rig(members);
        for (ThrowerT thrower :
             {ThrowerT::Owner, ThrowerT::OwnerTail, ThrowerT::Helper, ThrowerT::HelperTail})
        {
            for (std::size_t items : {std::size_t(0), std::size_t(1), std::size_t(5)})
            {
                for (int repeat = 0; repeat < 5; ++repeat)
                    failingRun(rig.m_Team, thrower, items);
                auto record = std::make_unique<RunRecordT>(9);
                countingRun(rig.m_Team, *record, 9);
                for (std::size_t c = 0; c < 9; ++c)
                    ASSERT_EQ(record->m_Runs[c].load(), 1);
                if (::testing::Test::HasFailure())
                    FAIL() << "members " << members << " thrower " << int(thrower) << " items " << items;
            }
        }
    }
}

// Once a run failed, errors that threads throw as they leave it (here
// instead of the team's stop) do not replace its first error.
TEST(WorkTeam, TheFirstErrorOfARunIsTheOneThatLeavesIt)
{
    TeamRigT rig(4);
    WorkTeamT::FlagT const never(rig.m_Team);
    for (int run = 0; run < 50; ++run)
    {
        std::atomic<std::size_t> next{0};
        WorkTeamT::RecentT recent{0};
        auto const item = [&](std::size_t c, std::size_t)
        {
            if (c == 0)
                throw std::runtime_error("first");
            try
            {
                rig.m_Team.waitUntil(never);
            }
            catch (WorkTeamStoppedT const&)
            {
                throw std::runtime_error("later");
            }
        };
        auto const tail = [&](std::size_t) { return item(1, 0), std::size_t(0); };
        try
        {
            rig.m_Team.share(
                next, 8, item, [] { return true; }, tail, 0, recent);
            FAIL() << "no error";
        }
        catch (std::runtime_error const& error)
        {
            EXPECT_EQ(std::string(error.what()), "first") << run;
        }
    }
}

// A run scope the owner leaves by an exception of its own, past seats
// taken, waits for the helpers before its job goes; the next run works.
TEST(WorkTeam, ARunLeftByTheOwnersExceptionWaitsForItsHelpers)
{
    TeamRigT rig(3);
    WorkTeamT::FlagT const never(rig.m_Team);
    for (int run = 0; run < 50; ++run)
    {
        auto state = std::make_unique<std::atomic<int>>(0);
        WorkTeamT::FlagT in(rig.m_Team);
        try
        {
            auto const job = [&, p = state.get()](std::size_t)
            {
                in.set();
                // Leaves once the owner's exception failed the run.
                rig.m_Team.waitUntil(never);
                p->fetch_add(1);
            };
            WorkTeamT::RunT scope(rig.m_Team, job);
            scope.offer(2);
            rig.m_Team.waitUntil(in);
            throw std::logic_error("owner");
        }
        catch (std::logic_error const&)
        {
        }
        EXPECT_EQ(state->load(), 0);
        state.reset();
    }
    auto record = std::make_unique<RunRecordT>(5);
    countingRun(rig.m_Team, *record, 5);
    for (std::size_t c = 0; c < 5; ++c)
        EXPECT_EQ(record->m_Runs[c].load(), 1);
}

// Helpers left waiting for a run end when the team stops; a team whose
// helpers linger goes without a hang.
TEST(WorkTeam, LingeringHelpersEndWhenTheTeamGoes)
{
    for (int round = 0; round < 20; ++round)
    {
        TeamRigT rig(4);
        auto record = std::make_unique<RunRecordT>(12);
        countingRun(rig.m_Team, *record, 12);
    }
}

namespace
{

// The scheduler's state of a thread of this process: 'R' running or
// waiting for a CPU (a spinning thread), 'S' asleep in the kernel.
char threadState(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string const text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::size_t const end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() ? text[end + 2] : '?';
}

} // namespace

// A wait of a run that never failed, asleep in the kernel, ends by the
// change it waits for alone: a flag's set, or the count-down that brings a
// count to zero (those before it leave the wait asleep). The change wakes
// it in the same call; nothing else here could.
TEST(WorkTeam, AWaitEndsByTheChangeItWaitsFor)
{
    struct CaseT
    {
        char const* m_Name;
        std::size_t m_Count; // 0: a flag
    };
    for (CaseT const c : {CaseT{"flag", 0}, CaseT{"count of 1", 1}, CaseT{"count of 3", 3}})
    {
        TeamRigT rig(2);
        WorkTeamT::FlagT flag(rig.m_Team);
        WorkTeamT::CountDownT count(rig.m_Team);
        count.reset(c.m_Count);
        std::atomic<pid_t> waiter{0};
        std::atomic<bool> ended{false};
        std::thread thread(
            [&]
            {
                waiter.store(gettid());
                if (c.m_Count == 0)
                    rig.m_Team.waitUntil(flag);
                else
                    rig.m_Team.waitUntil(count);
                ended.store(true);
            });
        auto const asleep = [&]
        {
            auto const until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
            while (std::chrono::steady_clock::now() < until && !ended.load() &&
                   (waiter.load() == 0 || threadState(waiter.load()) != 'S'))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return !ended.load() && waiter.load() != 0 && threadState(waiter.load()) == 'S';
        };
        EXPECT_TRUE(asleep()) << c.m_Name;
        for (std::size_t k = 1; k < c.m_Count; ++k)
        {
            count.countDown();
            EXPECT_TRUE(asleep()) << c.m_Name << ", " << k << " counted down";
        }
        if (c.m_Count == 0)
            flag.set();
        else
            count.countDown();
        thread.join();
        EXPECT_TRUE(ended.load()) << c.m_Name;
    }
}

// One thread holds its item (the owner, or a helper) until every other
// thread of the run is asleep in the kernel: the helpers that wait for it
// in their items, and the owner in its item or its close. They spin only
// briefly and then sleep, and its release wakes them all: the run ends.
// (Without a bound on the spin, the holder would never see them asleep;
// it gives up after a minute.)
TEST(WorkTeam, WaitersSleepWhileAnItemIsHeldAndWakeWhenItIsDone)
{
    for (bool const ownerHolds : {true, false})
    {
        TeamRigT rig(4);
        std::mutex mutex;
        std::vector<pid_t> waiters;
        WorkTeamT::FlagT released(rig.m_Team);
        std::atomic<bool> held{false};
        bool allSlept = false;
        if (!ownerHolds)
            waiters.push_back(gettid()); // the owner
        auto const hold = [&]
        {
            auto const until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
            while (!allSlept && std::chrono::steady_clock::now() < until)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                std::lock_guard<std::mutex> lock(mutex);
                allSlept = !waiters.empty() && std::all_of(waiters.begin(), waiters.end(),
                                                           [](pid_t t) { return threadState(t) == 'S'; });
            }
            released.set();
        };
        // The owner holds in its first item, or its tail if it had none;
        // a helper in its first item.
        auto const item = [&](std::size_t member)
        {
            if ((member == 0) == ownerHolds)
            {
                if (!held.exchange(true))
                    hold();
                if (ownerHolds)
                    return;
            }
            if (member != 0)
            {
                std::lock_guard<std::mutex> lock(mutex);
                waiters.push_back(gettid());
            }
            rig.m_Team.waitUntil(released);
        };
        std::atomic<std::size_t> next{0};
        WorkTeamT::RecentT recent{0};
        rig.m_Team.share(
            next, 4, [&](std::size_t, std::size_t member) { item(member); }, [] { return true; },
            [&](std::size_t member)
            {
                if (member == 0 && ownerHolds && !held.exchange(true))
                    hold();
                return std::size_t(0);
            },
            0, recent);
        EXPECT_TRUE(released.isSet());
        EXPECT_TRUE(allSlept) << (ownerHolds ? "owner holds" : "a helper holds");
    }
}
