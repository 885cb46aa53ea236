#include "pack/policy.hpp"

#include "foundation/errors.hpp"
#include "pack/pack_result.hpp"
#include "pack/pack_run_config.hpp"
#include "pack/pack_task.hpp"
#include "pack/stage.hpp"
#include "pack/work_item.hpp"

#include <utility>

namespace tgrx_core
{

PolicyT::~PolicyT() = default;

bool PolicyT::acceptsStaleResults(SubtaskWorkItemT const&) const
{
    return false;
}

void PolicyT::start()
{
    m_pTimeoutDriver.reset();
    m_StartTime = SteadyClockT::now();
    createTimeoutDriver();
    onStart();
}

bool PolicyT::isTimedOut()
{
    return m_pTimeoutDriver && m_pTimeoutDriver->expired(*this);
}

float PolicyT::secondsSinceStart(SteadyTimeT now) const
{
    return secondsBetween(m_StartTime, now);
}

std::unique_ptr<SubtaskWorkItemT> PolicyT::createWorkItem(StageT const& stage,
                                                          BasePackConditionsT const& base)
{
    ++m_CreatedCount;
    return std::make_unique<SubtaskWorkItemT>(m_pTask->getRegistryHandle(), stage, *stage.getTarget(), base,
                                              m_Generation);
}

void PolicyT::handleSubtaskResult(SubtaskWorkItemT& item)
{
    ++m_ResultCount;
    onSubtaskResult(item);
}

PackRunConfigT& PolicyT::getRunConfig() const
{
    return m_pTask->checkConfig();
}

void PolicyT::finishTask()
{
    m_pTask->finish();
}

void PolicyT::storeTaskResult(PackResultT&& result, bool finish, bool callHandler)
{
    m_pTask->storeResult(std::move(result), finish, callHandler);
}

void PolicyT::takeOver(PolicyT& predecessor)
{
    m_pTask = predecessor.m_pTask;
    m_Generation = predecessor.m_Generation;
    m_CreatedCount = predecessor.m_CreatedCount;
    m_ResultCount = predecessor.m_ResultCount;
    m_pTimeoutDriver = std::move(predecessor.m_pTimeoutDriver);
    m_StartTime = predecessor.m_StartTime;
}

std::unique_ptr<SubtaskWorkItemT> StdPolicyT::nextSubtask()
{
    StageT const& stage = getTask().getStages().front();
    std::unique_ptr<SubtaskWorkItemT> item =
        createWorkItem(stage, BasePackConditionsT::initBase(*stage.getParams()));
    item->getSearchFlags().init(getRunConfig(), *stage.getParams());
    return item;
}

void StdPolicyT::createTimeoutDriver()
{
    setTimeoutDriver(std::make_unique<HeuristicTimeoutDriverT>(getTask()));
}

void StdPolicyT::onSubtaskResult(SubtaskWorkItemT& item)
{
    PackResultT& result = item.getResult();
    TGRX_RETCODE const code = result.getRetCode();
    if (code != SUCCESS && code != NO_SPACE)
        throw OpFailedExceptionT(FATAL_ERROR);

    std::shared_ptr<PackResultT> const best = getTask().getResult();
    if (!best || best->isWorseThan(result))
        storeTaskResult(std::move(result), false, true);

    if (!getRunConfig().heuristicSearchEnabled())
    {
        finishTask();
        return;
    }
    if (isTimedOut())
        finishTask();
}

} // namespace tgrx_core
