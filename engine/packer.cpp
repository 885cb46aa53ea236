#include "engine/packer.hpp"

#include "placement/pack_manager.hpp"

#include "algorithms/island_set_builder.hpp"
#include "engine/device_report.hpp"
#include "engine/edition.hpp"
#include "engine/iparam_consistency.hpp"
#include "foundation/errors.hpp"
#include "foundation/interpreter_lock.hpp"
#include "foundation/parallel_workers.hpp"
#include "foundation/run_config.hpp"
#include "foundation/task.hpp"
#include "island/iparam_error.hpp"
#include "island/out_islands.hpp"
#include "island/topology_analysis.hpp"
#include "pack/result_handler_hook.hpp"

#include <boost/chrono/system_clocks.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/thread.hpp>

#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <stdexcept>

namespace tgrx_core
{

namespace
{

// Phases of the operation as the host sees them.
constexpr std::int32_t kPhaseStarted = 0;
constexpr std::int32_t kPhaseFinished = 2;

} // namespace

PackerT::PackerT(EngineInputT const& input)
    : m_Config(input), m_pInput(&input), m_Connection(input.m_pContext, input.m_pMessageHandler),
      m_StringIds(input.m_StringIds)
{
    // Work whose results can no longer reach the host is not worth going on
    // with. Nothing is posted before execute(), so the sender cannot fail
    // before every member exists.
    m_Connection.setFailureListener([this] { cancel(); });
}

PackerT::~PackerT()
{
    // The sender's failure listener refers to members destroyed before it.
    try
    {
        m_Connection.stop();
    }
    catch (...)
    {
        // Only a destructor run on the sender thread itself fails here.
    }
}

TGRX_RETCODE PackerT::execute()
{
    TGRX_RETCODE code = FATAL_ERROR;
    try
    {
        code = runOperation();
    }
    catch (OpCancelledExceptionT const&)
    {
        code = CANCELLED;
    }
    catch (InvalidIslandsErrorT const&)
    {
        code = INVALID_ISLANDS;
    }
    catch (OpFailedExceptionT const& failure)
    {
        code = failure.retCode();
    }
    catch (InputErrorT const& e)
    {
        // The host's input, refused before the script runs (a face without
        // corners): the text names what is wrong.
        reportFailure("The input is invalid: ", e.what());
        code = INVALID_INPUT;
    }
    catch (std::exception const& e)
    {
        // std::runtime_error and std::logic_error among others.
        reportOperationFailure(e);
        code = FATAL_ERROR;
    }
    catch (IParamErrorT const& e)
    {
        reportFailure("The operation failed: ", e.message());
        code = FATAL_ERROR;
    }
    catch (...)
    {
        code = FATAL_ERROR;
    }
    if (char const* const reason = m_pStopFailure.load())
    {
        reportFailure("The operation failed: ", reason);
        code = FATAL_ERROR;
    }

    try
    {
        m_Connection.sendPhase(kPhaseFinished);
        // Every message queued so far reaches the host before this returns.
        m_Connection.stop();
    }
    catch (...)
    {
        return FATAL_ERROR;
    }
    // The host did not get everything the operation sent: whatever the
    // operation's own outcome, the host must not take it for one.
    if (m_Connection.hasFailed())
        return FATAL_ERROR;
    return code;
}

TGRX_RETCODE PackerT::runOperation()
{
    if (m_pInput->m_PrintFeatures)
        printFeatureReport();
    m_Connection.sendPhase(kPhaseStarted);
    if (m_Config.isEngineOp())
        startWorkerThreads();

    if (m_Config.isVersionOp() || m_pInput->m_PackingEnabled)
        enumerateDevices(m_Devices, m_Config.isVulkanEnabled());

    registerIParams();

    if (m_Config.isEngineOp())
        prepareEngineOp();

    return (this->*m_Config.handler())();
}

void PackerT::reportOperationFailure(std::exception const& failure) noexcept
{
    if (dynamic_cast<std::bad_alloc const*>(&failure) != nullptr)
        reportFailure("The operation ran out of memory");
    else if (dynamic_cast<boost::thread_resource_error const*>(&failure) != nullptr)
        reportFailure("The operation could not start a thread: ", failure.what());
    else
        reportFailure("The operation failed: ", failure.what());
}

void PackerT::reportFailure(std::string_view head, std::string_view detail) noexcept
{
    m_FailureReported.store(true);
    while (!detail.empty() && detail.back() == '\n')
        detail.remove_suffix(1);
    if (detail.empty())
        while (!head.empty() && head.back() == '\n')
            head.remove_suffix(1);
    // One write where the line fits a buffer on the stack, so that no other
    // writer's text comes between its parts.
    char line[1024];
    std::size_t const length = head.size() + detail.size();
    flockfile(stderr);
    if (length < sizeof line)
    {
        // copy, not memcpy: an empty view's data() may be null.
        head.copy(line, head.size());
        detail.copy(line + head.size(), detail.size());
        line[length] = '\n';
        std::fwrite(line, 1, length + 1, stderr);
    }
    else
    {
        std::fwrite(head.data(), 1, head.size(), stderr);
        std::fwrite(detail.data(), 1, detail.size(), stderr);
        std::fputc('\n', stderr);
    }
    std::fflush(stderr);
    funlockfile(stderr);
    try
    {
        std::string text;
        text.reserve(length);
        text.append(head).append(detail);
        // The reason goes even when a cancel found the queue full.
        m_Connection.sendLog(static_cast<int>(TGRX_LOG_TYPE::ERROR), text, 0, true);
    }
    catch (...)
    {
        // The operation still ends with FATAL_ERROR; the standard error has it.
    }
}

void PackerT::reportPackingFailure(char const* reason) noexcept
{
    reportFailure("Packing failed: ", reason);
}

void PackerT::startWorkerThreads()
{
    try
    {
        startParallelWorkers();
    }
    catch (std::exception const& e)
    {
        reportFailure("The engine could not start its worker threads: ", failureText(e));
        throw OpFailedExceptionT(FATAL_ERROR);
    }
}

void PackerT::prepareEngineOp()
{
    if (m_pInput->m_Mesh.m_FaceCount == 0)
        throw OpFailedExceptionT(NO_UVS);

    // The old builder goes first: its islands must not outlive it.
    m_pIslandSetBuilder.reset();
    m_pIslandSetBuilder = std::make_unique<IslandSetBuilderT>(
        m_pInput->m_EdgeConnectivity, m_pInput->m_Mesh, m_pInput->m_UvMergeTolerance, m_pInput->m_GroupNames,
        m_pInput->m_IntIParams, m_pInput->m_StrIParams);
    IslandSetBuilderT& builder = *m_pIslandSetBuilder;
    m_Connection.sendIslands(builder);

    for (IntIParamRecordT const& record : m_pInput->m_IntIParams)
    {
        IslandSetHandleT const& inconsistent = builder.intInconsistent(record.getIndex());
        if (!inconsistent->empty())
        {
            checkIParamConsistency<int>(*this, builder.mainSet(), inconsistent, record);
            throwInvalidIslandsError();
        }
    }
    for (StrIParamRecordT const& record : m_pInput->m_StrIParams)
    {
        IslandSetHandleT const& inconsistent = builder.strInconsistent(record.getIdDescriptor().getIndex());
        if (!inconsistent->empty())
        {
            checkIParamConsistency<std::string>(*this, builder.mainSet(), inconsistent, record);
            throwInvalidIslandsError();
        }
    }
}

void PackerT::registerIParams()
{
    for (IntIParamRecordT const& record : m_pInput->m_IntIParams)
        m_IntIParamsManager.registerIParamAtIndex(record);
    for (StrIParamRecordT const& record : m_pInput->m_StrIParams)
    {
        StrIParamRecordT descriptor(record);
        descriptor.setStringIdMap(&m_StringIds);
        m_StrIParamsManager.registerIParamAtIndex(descriptor);
    }
}

TGRX_RETCODE PackerT::executeVersionOp()
{
    m_Connection.sendVersion(kEngineVersion.m_Major, kEngineVersion.m_Minor, kEngineVersion.m_Patch,
                             getEditionCode(), getFeatureIds(), describeDevices(m_Devices));
    return SUCCESS;
}

void PackerT::stopWithFailure(char const* reason)
{
    m_pStopFailure.store(reason);
    cancel();
}

void PackerT::cancel()
{
    m_Cancelled.store(true, std::memory_order_seq_cst);
    // A producer waiting for room in the message queue must not hold up the
    // cancellation while the host reads slowly, or not at all.
    m_Connection.stopBounding();
    m_RunCondition.notifyAllLocked();
}

void PackerT::runTask(PyWrapperT<TaskT> const& task, PyWrapperT<RunConfigT> const& config)
{
    if (!task || !config)
        throw std::invalid_argument("Task and run configuration expected");
    // The handler's thread holds the result-handler mutex, which the new
    // task's own handler calls would wait for.
    if (!config->getAsyn() && isInResultHandler())
        throw std::runtime_error(
            "A result handler cannot run a task synchronously: use an asynchronous run configuration");
    // The task runs with its own copy: later changes of the script's object
    // do not reach it.
    std::shared_ptr<RunConfigT> const copy = config->cloneShared();
    RunningTasksT single;
    auto const created = single.try_emplace(task.get(), this, task.shared(), copy).first;
    {
        ObjectLockT held(getMutex());
        // Once the engine stops, nobody would join a new task's thread.
        if (m_Stopping)
            throw std::runtime_error("The engine is stopping: no task can be started");
        // Room in both maps before the thread starts: once it runs, moving
        // its entry must not fail, or the entry would die under it.
        m_RunningTasks.reserve(m_RunningTasks.size() + 1);
        m_FinishedTasks.reserve(m_FinishedTasks.size() + m_RunningTasks.size() + 1);
        created->second.start();
        // Recorded before the lock is released, so the end hook of a task that
        // finishes at once always finds its entry.
        m_RunningTasks.insert(single.extract(created));
    }
    if (!copy->getAsyn())
        task->waitForFinish();
}

void PackerT::onTaskFinished(TaskRunEntryT& entry)
{
    ObjectLockT held(getMutex());
    auto const running = m_RunningTasks.find(entry.getTask());
    // Cannot fail: runTask made room for every running entry.
    if (running != m_RunningTasks.end())
        m_FinishedTasks.insert(m_RunningTasks.extract(running));
    m_TasksCondition.notify_all();
    entry.markFinished();
}

bool PackerT::waitForAllTasks(int waitTime)
{
    // The task whose handler runs cannot finish before the handler returns.
    if (waitTime < 0 && isInResultHandler())
        throw std::runtime_error("A result handler cannot wait for all tasks without a time limit");
    boost::this_thread::disable_interruption noInterruption;
    // Released before the packer lock is taken and taken back after it was
    // released: task threads may call into the interpreter meanwhile.
    InterpreterLockReleaseT interpreterReleased;
    ObjectLockT held(getMutex());
    auto const deadline = boost::chrono::steady_clock::now() + boost::chrono::milliseconds(waitTime);
    while (!m_RunningTasks.empty())
    {
        if (waitTime == 0)
            return false;
        if (waitTime < 0)
            m_TasksCondition.wait(held);
        else if (m_TasksCondition.wait_until(held, deadline) == boost::cv_status::timeout)
            return false;
    }
    return true;
}

std::size_t PackerT::stopAllTasks()
{
    // In address order, each task once.
    std::map<TaskT*, std::shared_ptr<TaskT>> tasks;
    std::size_t running = 0;
    {
        ObjectLockT held(getMutex());
        running = m_RunningTasks.size();
        for (auto& [task, entry] : m_RunningTasks)
        {
            task->requestStop();
            tasks.try_emplace(task, task->shared_from_this());
        }
        for (auto& [task, entry] : m_FinishedTasks)
            tasks.try_emplace(task, task->shared_from_this());
    }
    // Outside the lock: a finishing task takes it in its end hook.
    for (auto& [address, task] : tasks)
        task->join();
    return running;
}

void PackerT::refuseNewTasks()
{
    ObjectLockT held(getMutex());
    m_Stopping = true;
}

std::size_t PackerT::finishedRunCount(TaskT* task) const
{
    ObjectLockT held(getMutex());
    return m_FinishedTasks.count(task);
}

PackManagerInterfaceT& PackerT::getPackManager()
{
    if (!m_pPackManager)
        throw std::runtime_error("Packing requested during a non-packing operation");
    return *m_pPackManager;
}

void PackerT::parseIslandTopology(IslandSetHandleT const& set)
{
    if (!set)
        throw std::invalid_argument("Island set expected");
    tgrx_core::parseIslandTopology(*set, *this);
}

bool PackerT::sendOutIslands(IslandSetHandleT const& set, bool sendTransform, bool sendIParams,
                             bool sendFlags, bool sendVertices)
{
    if (islandSetLength(set) == 0)
        return true;
    return sendOutIslandSets({set}, sendTransform, sendIParams, sendFlags, sendVertices);
}

bool PackerT::sendOutIslands(std::vector<IslandSetHandleT> const& sets, bool sendTransform, bool sendIParams,
                             bool sendFlags, bool sendVertices)
{
    std::vector<IslandSetHandleT> present;
    present.reserve(sets.size());
    for (IslandSetHandleT const& set : sets)
    {
        if (set)
            present.push_back(set);
    }
    return sendOutIslandSets(present, sendTransform, sendIParams, sendFlags, sendVertices);
}

bool PackerT::sendOutIslandSets(std::vector<IslandSetHandleT> const& sets, bool sendTransform,
                                bool sendIParams, bool sendFlags, bool sendVertices)
{
    std::size_t islands = 0;
    for (IslandSetHandleT const& set : sets)
    {
        if (!set)
            throw std::invalid_argument("Island set expected");
        islands += set->size();
    }
    if (islands == 0)
        return true;
    return m_Connection.sendOutIslands(buildOutIslandsData(sets, sendTransform, sendIParams, sendFlags,
                                                           sendVertices, m_IntIParamsManager, m_StringIds));
}

bool PackerT::sendJson(char const* text)
{
    return m_Connection.sendJson(text);
}

bool PackerT::sendJson(std::string_view text)
{
    return m_Connection.sendJson(text);
}

void PackerT::sendLog(int logType, std::string const& text, int flags)
{
    m_Connection.sendLog(logType, text, flags);
}

bool PackerT::sendLog(int logType, char const* text, int flags)
{
    return m_Connection.sendLog(logType, text, flags);
}

bool PackerT::sendLog(int logType, std::string_view text, int flags)
{
    return m_Connection.sendLog(logType, text, flags);
}

void PackerT::sendBenchmark(ArrayT<BenchmarkEntryT>&& entries)
{
    m_Connection.sendBenchmark(std::move(entries));
}

} // namespace tgrx_core
