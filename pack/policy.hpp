#pragma once
// Search policies: a pack task always has one current policy that decides
// which work items to hand out, what to do with each finished one and when
// the task is done. StdPolicyT packs the task's single stage with the
// stage's own conditions, keeping the best result under its timeouts.
//
// Policies never return failures: they throw OpFailedExceptionT (a code),
// ChangePolicyExceptionT (a successor takes over) or PackResultExceptionT (a
// final result); the task catches all three.
//
// A policy is used on the pack manager's thread only, apart from start,
// which the task's thread calls before the task registers: no locks.

#include "pack/pack_manager_interface.hpp"
#include "pack/timeout_driver.hpp"

#include <cstdint>
#include <memory>

namespace tgrx_core
{

class PackResultT;
class PackRunConfigT;
class PackTaskT;
class StageT;
class SubtaskWorkItemT;
struct BasePackConditionsT;

// The scale at which the stage's largest island (on its principal axes, or
// by what single precision may move it where it lands where that is more:
// IslandSetT::maxPackedSpan) spans the largest side of the target's largest
// box; 0 without islands of any size. Islands that cannot be shaped
// (IslandT::canBeShaped) count for neither scale.
double spanningScale(StageT const& stage);
// The scale at which the stage's islands, each grown by half the margin and
// by what single precision may move it where it lands, cover the target's
// area (IslandSetT::getPackedArea); for islands without area, or a target
// without an end, spanningScale.
double fillingScale(StageT const& stage);
// 1 while the scale lies in [1/4, 4]; otherwise the power of two nearest to
// it in ratio, 2^round(log2 scale) (exact in floating point, within a factor
// of 2^0.5 of the scale), kept within 2^+-60. NaN, 0 and infinity give 1.
double unitScale(double scale);
// The scale the standard policy packs the stage's islands at:
// unitScale(fillingScale), so that the raster's size and the packing's time
// depend on the precision and the box, not on the units of the input; a
// scale above 1 no larger than the power of two at or below spanningScale,
// so that the largest island never spans more than the box's longer side.
double standardPackingScale(StageT const& stage);

class PolicyT
{
public:
    explicit PolicyT(PackTaskT& task) : m_pTask(&task) {}
    virtual ~PolicyT();
    PolicyT(PolicyT const&) = delete;
    PolicyT& operator=(PolicyT const&) = delete;

    // The next work item, or nothing for now.
    virtual std::unique_ptr<SubtaskWorkItemT> nextSubtask() = 0;
    // Whether results of items made by an earlier policy generation count.
    virtual bool acceptsStaleResults(SubtaskWorkItemT const& item) const;
    // Whether the stage runner fails islands that leave the box; the task
    // keeps its first policy's answer.
    virtual bool failOnNoSpace() const { return false; }
    // Sets the policy's timeout driver, or leaves it without one.
    virtual void createTimeoutDriver() {}
    // A finished item whose code is SUCCESS or NO_SPACE.
    virtual void onSubtaskResult(SubtaskWorkItemT& item) = 0;

    // Starts a run: a new start time and timeout driver.
    void start();
    // A timeout driver exists and says it expired.
    bool isTimedOut();
    float secondsSinceStart(SteadyTimeT now) const;
    SteadyTimeT getStartTime() const { return m_StartTime; }

    // A new work item for the stage, of this policy's generation.
    std::unique_ptr<SubtaskWorkItemT> createWorkItem(StageT const& stage, BasePackConditionsT const& base);
    // Counts the result, then onSubtaskResult.
    void handleSubtaskResult(SubtaskWorkItemT& item);

    // Makes the items of earlier generations stale for this policy.
    void bumpGeneration() { ++m_Generation; }
    std::uint32_t getGeneration() const { return m_Generation; }
    std::uint32_t getCreatedCount() const { return m_CreatedCount; }
    std::uint32_t getResultCount() const { return m_ResultCount; }
    PackTaskT& getTask() const { return *m_pTask; }
    // The task's run configuration (while it runs).
    PackRunConfigT& getRunConfig() const;
    TimeoutDriverT* getTimeoutDriver() const { return m_pTimeoutDriver.get(); }

    // Forwarders to the task.
    void finishTask();
    void storeTaskResult(PackResultT&& result, bool finish, bool callHandler);

protected:
    // Run at the end of start: a policy started again for a later run of its
    // task finds the subtasks of the earlier run gone (the task clears them).
    virtual void onStart() {}

    // A successor built from its predecessor takes over its task, generation,
    // counters, timeout driver and start time; the thrower then bumps the
    // successor's generation.
    void takeOver(PolicyT& predecessor);
    void setTimeoutDriver(std::unique_ptr<TimeoutDriverT> driver) { m_pTimeoutDriver = std::move(driver); }

private:
    PackTaskT* m_pTask;
    std::uint32_t m_Generation = 0;
    std::uint32_t m_CreatedCount = 0;
    std::uint32_t m_ResultCount = 0;
    std::unique_ptr<TimeoutDriverT> m_pTimeoutDriver;
    SteadyTimeT m_StartTime{};
};

// The standard policy: every request gets a work item of the task's first
// stage with the stage's base conditions. With the heuristic search off the
// first result ends the task; with it on, results are compared until the
// heuristic timeout driver expires.
class StdPolicyT : public PolicyT
{
public:
    using PolicyT::PolicyT;

    std::unique_ptr<SubtaskWorkItemT> nextSubtask() override;
    void createTimeoutDriver() override;
    void onSubtaskResult(SubtaskWorkItemT& item) override;
};

// Thrown by a policy to hand its task to a successor. Not a std::exception:
// generic handlers must not swallow it. Copies share the one successor; it
// is destroyed with the last copy unless someone took it out.
class ChangePolicyExceptionT
{
public:
    explicit ChangePolicyExceptionT(std::unique_ptr<PolicyT> policy)
        : m_Policy(std::make_shared<std::unique_ptr<PolicyT>>(std::move(policy)))
    {
    }
    // The successor; empty once taken.
    std::unique_ptr<PolicyT> takePolicy() { return std::move(*m_Policy); }

private:
    std::shared_ptr<std::unique_ptr<PolicyT>> m_Policy;
};

} // namespace tgrx_core
