/*
 * Checks when the timeout drivers of a pack run report expiry, using made-up times instead of
 * waiting. The driver tests each start a one-stage run through whileRunning, so that the task, its
 * registry entry and its policy are in place. Inside the pack callback, expectMoments rewrites the
 * entry's last result time and asks a fresh driver about a chosen "now". The callback then packs
 * the item and expires the policy's own driver.
 */
#include "pack_fixtures.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

using namespace tgrx_core;
using namespace pack_fixtures;

namespace
{

// Moves a time by fractional seconds; a negative value goes back, which is how expectMoments
// places the last result. The cast cuts toward zero, so a decimal value can land up to one clock
// tick short.
SteadyTimeT after(SteadyTimeT from, double seconds)
{
    return from + std::chrono::duration_cast<SteadyClockT::duration>(std::chrono::duration<double>(seconds));
}

// A point in time seen by a driver: seconds since the policy started and
// since the task's last stored result.
struct MomentT
{
    double sinceStart;
    double sinceResult;
    bool expired;
};

class TimeoutDriverFixture : public ::testing::Test
{
protected:
    // Runs a one-stage task with the configuration and calls check on the
    // manager's thread while the task runs, with its policy in place.
    void whileRunning(PackRunConfigT const& config, std::function<void(PackTaskT&, PolicyT&)> const& check)
    {
        bool checked = false;
        m_Manager.setPack([&](PackTaskT& task, SubtaskWorkItemT& item) {
            // The check runs on the first call alone and before the item is packed, so the times
            // it sets are not mixed with results of this run.
            if (!checked)
                check(task, *task.getPolicy());
            checked = true;
            packAll(task, item);
            // With search time and maximum wait both 0 the driver never expires by itself, so it
            // is expired by hand once the item is packed. A policy may have no driver, hence the
            // test.
            if (TimeoutDriverT* driver = task.getPolicy()->getTimeoutDriver())
                driver->expire();
        });
        auto task = std::make_shared<PackTaskT>(0, PackParamsT());
        task->addStage(*m_Stages.unitStage());
        m_Host.runTask(task, config);
        // Had pack never been called, the expectations inside check would have been skipped and
        // the test would pass without testing anything.
        EXPECT_TRUE(checked);
    }

    // A fresh driver per moment: expiry is for good.
    void expectMoments(PackTaskT& task, PolicyT& policy, std::function<std::unique_ptr<TimeoutDriverT>()> const& make,
                       std::vector<MomentT> const& moments)
    {
        PackTaskRegistryEntryDataT& entry = *task.getRegistryHandle().m_pEntry;
        for (MomentT const& m : moments)
        {
            // For {5.0, 3.001}, now is start + 5 s and the last result lies at start + 1.999 s. A
            // sinceResult above sinceStart puts the result before the start.
            SteadyTimeT const now = after(policy.getStartTime(), m.sinceStart);
            entry.m_LastResultTime = after(now, -m.sinceResult);
            std::unique_ptr<TimeoutDriverT> driver = make();
            EXPECT_EQ(driver->expired(policy, now), m.expired)
                << m.sinceStart << " s since start, " << m.sinceResult << " s since the last result";
        }
    }

    PackStagesT m_Stages;
    TestPackManagerT m_Manager;
    // Keep this below m_Manager: members are destroyed in reverse order, so the host goes before
    // the manager it points to.
    TestHostT m_Host{&m_Manager};
};

PackRunConfigT heuristic(int searchTime, int maxWait)
{
    PackRunConfigT config;
    config.setHeuristicSearchTime(searchTime);
    config.setHeuristicMaxWaitTime(maxWait);
    return config;
}

} // namespace

// Floats between 8 and 16 lie about 1e-6 apart: a nanosecond is lost, while a 1 ms overshoot such
// as 10.001 still shows.
TEST(SecondsBetween, SinglePrecision)
{
    SteadyTimeT const t0{};
    EXPECT_EQ(secondsBetween(t0, after(t0, 10.0)), 10.0f);
    // Ten seconds and a nanosecond round to ten seconds in float.
    EXPECT_EQ(secondsBetween(t0, t0 + std::chrono::nanoseconds(10'000'000'001)), 10.0f);
    EXPECT_EQ(secondsBetween(t0, t0 + std::chrono::milliseconds(1500)), 1.5f);
}

// A fixed limit expires only once strictly exceeded; below 1 second never.
TEST_F(TimeoutDriverFixture, StandardDriver)
{
    whileRunning(PackRunConfigT(), [&](PackTaskT& task, PolicyT& policy) {
        expectMoments(task, policy, [&] { return std::make_unique<StdTimeoutDriverT>(task, 10); },
                      {{9.5, 0.0, false}, {10.0, 0.0, false}, {10.001, 0.0, true}});
        expectMoments(task, policy, [&] { return std::make_unique<StdTimeoutDriverT>(task, 0); },
                      {{1e6, 0.0, false}});
    });
}

TEST_F(TimeoutDriverFixture, HeuristicDriverSearchTime)
{
    whileRunning(heuristic(10, 0), [&](PackTaskT& task, PolicyT& policy) {
        // A maximum wait of 0 switches that limit off: 1e5 s without a result does not expire a
        // run that is 1 s old.
        expectMoments(task, policy, [&] { return std::make_unique<HeuristicTimeoutDriverT>(task); },
                      {{10.0, 10.0, false}, {10.001, 10.001, true}, {1.0, 1e5, false}});
        EXPECT_NE(dynamic_cast<HeuristicTimeoutDriverT*>(policy.getTimeoutDriver()), nullptr);
        EXPECT_EQ(policy.getTimeoutDriver()->getTimeoutSeconds(), 10);
    });
}

TEST_F(TimeoutDriverFixture, HeuristicDriverMaximumWait)
{
    whileRunning(heuristic(10, 3), [&](PackTaskT& task, PolicyT& policy) {
        // Either limit is enough: 3.001 s without a result expires at 5 s, well inside the search
        // time, and 10.001 s expires although a result has just come in.
        expectMoments(task, policy, [&] { return std::make_unique<HeuristicTimeoutDriverT>(task); },
                      {{5.0, 3.0, false}, {5.0, 3.001, true}, {10.001, 0.0, true}});
    });
}

// heuristic_search_time 0 and heuristic_max_wait_time 0: no limit at all.
TEST_F(TimeoutDriverFixture, HeuristicDriverWithoutLimits)
{
    whileRunning(heuristic(0, 0), [&](PackTaskT& task, PolicyT& policy) {
        expectMoments(task, policy, [&] { return std::make_unique<HeuristicTimeoutDriverT>(task); },
                      {{1e6, 1e6, false}});
        EXPECT_EQ(policy.getTimeoutDriver()->getTimeoutSeconds(), 0);
    });
}

TEST_F(TimeoutDriverFixture, ExpiryIsForGood)
{
    whileRunning(heuristic(10, 0), [&](PackTaskT& task, PolicyT& policy) {
        HeuristicTimeoutDriverT driver(task);
        SteadyTimeT const start = policy.getStartTime();
        EXPECT_FALSE(driver.expired(policy, after(start, 1.0)));
        EXPECT_TRUE(driver.expired(policy, after(start, 11.0)));
        // The same moment as in the first call, which gave false: the 11 s call has latched the
        // driver, so an earlier time no longer matters.
        EXPECT_TRUE(driver.expired(policy, after(start, 1.0)));
        HeuristicTimeoutDriverT other(task);
        other.expire();
        EXPECT_TRUE(other.isExpired());
        EXPECT_TRUE(other.expired(policy, start));
        // The policy times out only through its own driver.
        EXPECT_FALSE(policy.isTimedOut());
    });
}
