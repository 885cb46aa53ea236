/*
 * Callers ask expired(), which runs the virtual check() until one call sets the flag and
 * afterwards answers from the flag alone. The heuristic driver adds a second limit to the fixed
 * one, and whichever is passed first expires it.
 */
#include "pack/timeout_driver.hpp"

#include "pack/pack_run_config.hpp"
#include "pack/pack_task.hpp"
#include "pack/policy.hpp"

#include <algorithm>
#include <chrono>

namespace tgrx_core
{

float secondsBetween(SteadyTimeT from, SteadyTimeT to)
{
    // Single precision rounds long spans: near 100 seconds neighbouring values lie 8192
    // nanoseconds apart.
    auto const nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
    return static_cast<float>(nanoseconds) / 1e9f;
}

TimeoutDriverT::TimeoutDriverT(PackTaskT& task, std::int32_t timeoutSeconds)
    : m_Task(task), m_Config(task.checkConfig()), m_TimeoutSeconds(timeoutSeconds)
{
}

bool TimeoutDriverT::expired(PolicyT const& policy)
{
    return expired(policy, SteadyClockT::now());
}

bool TimeoutDriverT::expired(PolicyT const& policy, SteadyTimeT now)
{
    if (!m_ExpiredFlag)
        check(policy, now);
    return m_ExpiredFlag;
}

void StdTimeoutDriverT::check(PolicyT const& policy, SteadyTimeT now)
{
    std::int32_t const limit = getTimeoutSeconds();
    // With a limit of 10, exactly 10.0 seconds is still in time and 10.5 is not.
    if (limit >= 1 && policy.secondsSinceStart(now) > static_cast<float>(limit))
        expire();
}

HeuristicTimeoutDriverT::HeuristicTimeoutDriverT(PackTaskT& task)
    : StdTimeoutDriverT(task, std::max(task.checkConfig().getHeuristicSearchTime(), 0))
{
}

void HeuristicTimeoutDriverT::check(PolicyT const& policy, SteadyTimeT now)
{
    StdTimeoutDriverT::check(policy, now);
    std::int32_t const maxWait = config().getHeuristicMaxWaitTime();
    PackTaskRegistryHandleT const& registry = task().getRegistryHandle();
    // The entry is tested for null before its last result time is read.
    if (maxWait >= 1 && registry.m_pEntry != nullptr &&
        secondsBetween(registry.m_pEntry->m_LastResultTime, now) > static_cast<float>(maxWait))
        expire();
}

} // namespace tgrx_core
