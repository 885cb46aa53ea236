#pragma once
// Timeout drivers: decide when a search policy's time is up. A driver goes
// from running to expired once and never back; a policy gets a new one each
// time it starts. Used on the pack manager's thread only.

#include "pack/pack_manager_interface.hpp"

#include <cstdint>

namespace tgrx_core
{

class PackRunConfigT;
class PackTaskT;
class PolicyT;

// Seconds from `from` to `to`: the nanoseconds taken to single precision,
// then divided by 1e9 (also in single precision).
float secondsBetween(SteadyTimeT from, SteadyTimeT to);

class TimeoutDriverT
{
public:
    // Takes the task's run configuration (the task must be running).
    TimeoutDriverT(PackTaskT& task, std::int32_t timeoutSeconds);
    virtual ~TimeoutDriverT() = default;
    TimeoutDriverT(TimeoutDriverT const&) = delete;
    TimeoutDriverT& operator=(TimeoutDriverT const&) = delete;

    // True once expired; until then each call checks again at the time now.
    bool expired(PolicyT const& policy);
    bool expired(PolicyT const& policy, SteadyTimeT now);
    // Expires the driver for good.
    void expire() { m_ExpiredFlag = true; }
    bool isExpired() const { return m_ExpiredFlag; }
    std::int32_t getTimeoutSeconds() const { return m_TimeoutSeconds; }

protected:
    // May expire the driver.
    virtual void check(PolicyT const& policy, SteadyTimeT now) = 0;

    PackTaskT& task() const { return m_Task; }
    PackRunConfigT const& config() const { return m_Config; }

private:
    PackTaskT& m_Task;
    PackRunConfigT const& m_Config;
    bool m_ExpiredFlag = false;
    std::int32_t m_TimeoutSeconds;
};

// A fixed limit: expires once strictly more than the limit passed since the
// policy started; a limit below 1 never expires.
class StdTimeoutDriverT : public TimeoutDriverT
{
public:
    StdTimeoutDriverT(PackTaskT& task, std::int32_t timeoutSeconds) : TimeoutDriverT(task, timeoutSeconds) {}

protected:
    void check(PolicyT const& policy, SteadyTimeT now) override;
};

// The heuristic search's limits: the search time (0: none) since the policy
// started, and the longest wait (0: none) since the task's last stored
// result, or since registration before the first.
class HeuristicTimeoutDriverT : public StdTimeoutDriverT
{
public:
    explicit HeuristicTimeoutDriverT(PackTaskT& task);

protected:
    void check(PolicyT const& policy, SteadyTimeT now) override;
};

} // namespace tgrx_core
