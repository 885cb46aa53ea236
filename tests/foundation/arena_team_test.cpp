// The work team with oneTBB workers as helpers (ArenaTeamT). The team's own
// tests, with plain threads as helpers, are in work_team_test.cpp.

#include "foundation/arena_team.hpp"
#include "foundation/tbb_allocation_faults.hpp"

#include <gtest/gtest.h>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <new>
#include <string>
#include <vector>

using namespace tgrx_core;

namespace
{

// How many jobs of the team this thread is in.
thread_local int t_Jobs = 0;

} // namespace

// A job that runs a oneTBB algorithm: while a helper waits for the loop's
// tasks, it takes up no other helper task, whose seat of the same run
// would start a second job on its thread, under the same member id (the
// arena slot). So each member runs one job at a time, and no job runs
// inside another, with seats offered at once and up to eight members.
TEST(ArenaTeam, AJobsParallelLoopStartsNoOtherJobOnItsThread)
{
    oneapi::tbb::global_control const parallelism(oneapi::tbb::global_control::max_allowed_parallelism, 8);
    ArenaTeamT arena(8);
    WorkTeamT& team = arena.team();
    team.setAlwaysShare(true);
    std::vector<std::atomic<int>> inJob(team.members());
    std::atomic<int> nested{0};
    std::atomic<int> shared{0};
    std::atomic<std::size_t> byHelpers{0};
    for (int run = 0; run < 300; ++run)
    {
        std::atomic<std::size_t> next{0};
        WorkTeamT::RecentT recent{0};
        team.share(
            next, 16,
            [&](std::size_t, std::size_t member)
            {
                if (t_Jobs++ > 0)
                    nested.fetch_add(1);
                if (inJob[member].fetch_add(1) > 0)
                    shared.fetch_add(1);
                if (member != 0)
                    byHelpers.fetch_add(1);
                oneapi::tbb::parallel_for(0, 16,
                                          [](int)
                                          {
                                              auto const until = std::chrono::steady_clock::now() +
                                                                 std::chrono::microseconds(5);
                                              while (std::chrono::steady_clock::now() < until)
                                              {
                                              }
                                          });
                inJob[member].fetch_sub(1);
                --t_Jobs;
            },
            [] { return true; }, [](std::size_t) { return std::size_t(0); }, 0, recent);
    }
    EXPECT_EQ(nested.load(), 0) << "jobs started inside a job";
    EXPECT_EQ(shared.load(), 0) << "jobs started on a member in a job";
    if (team.members() > 1)
    {
        EXPECT_GT(byHelpers.load(), 0u);
    }
}

// A helper whose launch finds no memory (oneTBB's allocation of its task
// fails: the first launch, or one after others) is left out: the run goes
// on with the helpers launched before, or the owner alone, and every item
// runs once. The team goes without a hang: it waits for the helpers
// launched, not for the one that never was. Every helper holds its seat
// until the owner is done, so that each seat takes a launch of its own. A
// later run of the team works.
TEST(ArenaTeam, AHelperLaunchWithoutMemoryLeavesTheRunToTheOthers)
{
    using namespace tbb_allocation_faults;
    oneapi::tbb::global_control const parallelism(oneapi::tbb::global_control::max_allowed_parallelism, 8);
    for (long nth = 1; nth < 8; ++nth)
    {
        std::string const what = "launch " + std::to_string(nth);
        HangWatchT const watch(what.c_str(), std::chrono::seconds(120));
        ArenaTeamT arena(8);
        WorkTeamT& team = arena.team();
        if (static_cast<std::size_t>(nth) >= team.members())
            break;
        team.setAlwaysShare(true);
        WorkTeamT::FlagT ownerDone(team);
        std::atomic<std::size_t> next{0};
        WorkTeamT::RecentT recent{0};
        std::vector<std::atomic<int>> items(team.members());
        failAllocation(nth);
        EXPECT_NO_THROW(team.share(
            next, items.size(), [&](std::size_t c, std::size_t) { items[c].fetch_add(1); },
            [] { return true; },
            [&](std::size_t member)
            {
                if (member == 0)
                    ownerDone.set();
                else
                    team.waitUntil(ownerDone);
                return std::size_t(0);
            },
            0, recent))
            << what;
        EXPECT_TRUE(failed()) << what;
        for (std::atomic<int> const& ran : items)
            EXPECT_EQ(ran.load(), 1) << what;
        failAllocation(0);
        std::vector<std::atomic<int>> runs(16);
        std::atomic<std::size_t> again{0};
        team.share(
            again, runs.size(), [&](std::size_t c, std::size_t) { runs[c].fetch_add(1); },
            [] { return true; }, [](std::size_t) { return std::size_t(0); }, 0, recent);
        for (std::atomic<int> const& ran : runs)
            EXPECT_EQ(ran.load(), 1) << what;
    }
}
