#include "pack/pack_task.hpp"

#include "foundation/error_stream.hpp"
#include "foundation/errors.hpp"
#include "foundation/polygon_offset.hpp"
#include "foundation/task_host.hpp"
#include "foundation/task_run_entry.hpp"
#include "foundation/threadable.hpp"
#include "island/island.hpp"
#include "island/placement_rounding.hpp"
#include "pack/adaptive_scale/policy.hpp"
#include "pack/multi_adaptive_scale/policy.hpp"
#include "pack/result_handler_hook.hpp"
#include "pack/work_item.hpp"

#include <boost/chrono/system_clocks.hpp>
#include <boost/thread/exceptions.hpp>

#include <cmath>
#include <cstdio>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace tgrx_core
{

namespace
{

// The task's thread tests the operation's cancel flag this often while it
// waits: a task whose heuristic search has no time limit ends when the
// operation is cancelled or ends, even if nobody stops its thread.
constexpr boost::chrono::milliseconds kCancelPollInterval(50);

// The exception being handled ends the task's search: its error flag is set
// and the host learns why.
void reportSearchFailure(PackTaskT& task) noexcept
{
    try
    {
        try
        {
            throw;
        }
        catch (std::exception const& e)
        {
            ErrorStreamT(task) << "Exception caught in the pack task's search: " << failureText(e);
        }
        catch (...)
        {
            ErrorStreamT(task) << "Exception caught in the pack task's search";
        }
    }
    catch (...)
    {
        // The text could not be built: memory ran out. The flag must still
        // be set.
        task.reportError(kOutOfMemory);
    }
}

} // namespace

PackTaskT::PackTaskT(std::int32_t id, PackParamsT const& params)
    : TaskWithResultAndConfigT<PackResultT, PackRunConfigT>(id), m_Params(params), m_Subtasks(this),
      m_Clusters(this)
{
}

PackTaskT::~PackTaskT()
{
    // The thread reads the members destroyed below.
    stop();
}

void PackTaskT::addStage(StageT const& source, std::function<bool()> const* cancelled)
{
    ObjectLockT held = modifyLock();
    StageT& stage = m_Stages.emplace_back(source, *this, cancelled);
    try
    {
        // Every earlier stage is tested, in order of addition: edges point
        // from a stage to earlier ones only, so no walk through the graph
        // could reach a stage that a plain scan misses.
        std::vector<std::uint32_t> linked;
        std::uint32_t vertex = 0;
        for (StageT const* earlier : m_StageGraph.m_Vertices)
        {
            if (stage.targetIntersects(*earlier))
            {
                stage.m_Dependencies.push_back(earlier);
                linked.push_back(vertex);
            }
            ++vertex;
        }
        m_Clusters.addStage(stage);
        m_StageGraph.m_Vertices.push_back(&stage);
        m_StageGraph.m_Edges.push_back(std::move(linked));
        m_InputIslands.reserve(m_InputIslands.size() + stage.getInputIslandSet()->size());
        for (IslandHandleT const& island : *stage.getInputIslandSet())
            m_InputIslands.insert(island.get());
    }
    catch (...)
    {
        // A stage in neither the graph nor a cluster would break every later
        // run of the task.
        if (m_StageGraph.m_Vertices.size() == m_Stages.size())
        {
            m_StageGraph.m_Vertices.pop_back();
            m_StageGraph.m_Edges.resize(m_StageGraph.m_Vertices.size());
        }
        m_Stages.pop_back();
        throw;
    }
}

void PackTaskT::checkNewInputIslands(IslandHandlesT const& islands) const
{
    std::unordered_set<IslandT const*> seen;
    seen.reserve(islands.size());
    for (IslandHandleT const& island : islands)
    {
        if (island && !seen.insert(island.get()).second)
            throw InputErrorT("The same island is given more than once as input of a stage");
    }
    for (IslandT const* island : seen)
    {
        if (m_InputIslands.count(island) != 0)
            throw InputErrorT("The same island is given as input of two stages of a pack task");
    }
}

void PackTaskT::validate()
{
    if (m_Stages.empty())
        throwTaskValidationError("No stages provided for the pack task");
    // The host gets this text: with several stages it must know which one.
    std::size_t number = 0;
    for (StageT const& stage : m_Stages)
    {
        ++number;
        try
        {
            stage.validate();
        }
        catch (TaskValidationErrorT const& e)
        {
            throwTaskValidationError("stage " + std::to_string(number) + " of " +
                                     std::to_string(m_Stages.size()) + ": " + e.what());
        }
    }
}

void PackTaskT::prepare()
{
    double total = 0.0;
    for (StageT const& stage : m_Stages)
        total += stage.getArea();
    m_TotalArea = total;
}

void PackTaskT::startPolicy()
{
    if (m_pPolicy)
    {
        m_pPolicy->start();
        return;
    }
    std::unique_ptr<PolicyT> policy;
    if (m_Clusters.size() != 1)
        policy = std::make_unique<multi_adaptive_scale::InitPolicyT>(*this);
    else if (m_Clusters[0].needsAdaptivePolicy(checkConfig()))
        policy = std::make_unique<adaptive_scale::PolicyT>(*this);
    else
        policy = std::make_unique<StdPolicyT>(*this);
    startPolicy(std::move(policy));
}

void PackTaskT::startPolicy(std::unique_ptr<PolicyT> policy)
{
    if (!policy)
        throw std::logic_error("Pack task without a policy");
    m_FailOnNoSpace = policy->failOnNoSpace();
    m_pPolicy = std::move(policy);
    m_pPolicy->start();
}

PackManagerInterfaceT& PackTaskT::packManager()
{
    TaskRunEntryT* const entry = getRunEntry();
    auto* const host = entry != nullptr ? dynamic_cast<PackManagerHostT*>(entry->getPacker()) : nullptr;
    if (host == nullptr)
        throw std::runtime_error("Packing requested during a non-packing operation");
    return host->getPackManager();
}

bool PackTaskT::isCancelled() const
{
    TaskRunEntryT const* const entry = getRunEntry();
    return entry != nullptr && entry->getPacker()->isCancelled();
}

bool PackTaskT::waitUntilDone()
{
    TaskRunEntryT const* const entry = getRunEntry();
    ObjectLockT held(getMutex());
    for (;;)
    {
        if (entry->getPacker()->isCancelled())
            return true;
        if (!m_HandlerQueue.empty())
        {
            std::shared_ptr<PackResultT> const result = std::move(m_HandlerQueue.front());
            m_HandlerQueue.pop_front();
            // The handler may call back into the task (its id, its result).
            held.unlock();
            bool const called = callResultHandler(result);
            held.lock();
            if (!called)
                return false;
            continue;
        }
        if (m_Registry.m_pEntry->m_Done.load())
            return true;
        waitFor(held, boost::chrono::system_clock::now() + kCancelPollInterval);
    }
}

void PackTaskT::run()
{
    PackManagerInterfaceT* manager = nullptr;
    bool handlerFailed = false;
    {
        std::lock_guard<std::mutex> const held(m_OutOfReachMutex);
        m_OutOfReach.reset();
        m_OutOfReachStage = 0;
    }
    try
    {
        if (!refuseUnheldIslands())
        {
            startPolicy();
            manager = &packManager();
            manager->addTask(*this, m_Registry);
            handlerFailed = !waitUntilDone();
        }
    }
    catch (OpFailedExceptionT const& e)
    {
        setResult(e.retCode());
    }
    catch (OpCancelledExceptionT const&)
    {
        // Cancelled while the policy prepared its search: no result, which
        // the run reports as CANCELLED.
    }
    catch (boost::thread_interrupted const&)
    {
        // Stopped by the owner: the run just ends.
    }
    catch (std::bad_alloc const&)
    {
        // The pack ran out of memory (the scale search's bounds, the
        // policy's shapes): told as a device's lack of memory is, with no
        // text to build that could fail in turn.
        ThreadableT::reportError(std::string());
        if (TaskRunEntryT const* const entry = getRunEntry())
            entry->getPacker()->reportFailure("Packing failed: ", "out of memory");
    }
    catch (std::exception const& e)
    {
        ErrorStreamT(*this) << "Exception caught in a pack task thread: " << failureText(e);
    }
    catch (...)
    {
        ErrorStreamT(*this) << "Exception caught in a pack task thread";
    }
    if (m_Registry.m_Registered)
        manager->removeTask(m_Registry);
    // Unregistered, the task is the manager's no longer: nothing is queued
    // from here on, and the result may be replaced on this thread.
    {
        ObjectLockT held(getMutex());
        m_HandlerQueue.clear();
    }
    tellWhyIslandsLieOutOfReach();
    if (handlerFailed)
        setResult(FATAL_ERROR);
}

void PackTaskT::noteIslandsOutOfReach(StageT const& stage, OutOfReachT note) noexcept
{
    // The stages never change while the task runs.
    std::size_t number = 0;
    std::size_t at = 0;
    for (StageT const& own : m_Stages)
    {
        ++at;
        if (&own == &stage)
            number = at;
    }
    std::lock_guard<std::mutex> const held(m_OutOfReachMutex);
    // The earliest stage's; one not found (0) comes last.
    auto const rank = [](std::size_t stageNumber) { return stageNumber - 1; };
    if (m_OutOfReach && rank(m_OutOfReachStage) <= rank(number))
        return;
    m_OutOfReach = std::move(note);
    m_OutOfReachStage = number;
}

void PackTaskT::tellWhyIslandsLieOutOfReach() noexcept
{
    std::optional<OutOfReachT> note;
    std::size_t stage = 0;
    {
        std::lock_guard<std::mutex> const held(m_OutOfReachMutex);
        note.swap(m_OutOfReach);
        stage = m_OutOfReachStage;
    }
    std::shared_ptr<PackResultT> const result = getResult();
    if (!note || !result || result->getRetCode() != INVALID_ISLANDS)
        return;
    try
    {
        // "stage 1 of 1: 300 island(s) cannot be packed; the first, of input
        // island 0, lies at inf: " and why; where it lies when that is beyond
        // where polygons can be grown at scale 1.
        char where[96] = "";
        if (std::isnan(note->m_Farthest))
            std::snprintf(where, sizeof where, ", has a corner that is not a number");
        else if (!(std::fabs(note->m_Farthest) <= kClipperReach))
            std::snprintf(where, sizeof where, ", lies at %g", note->m_Farthest);
        std::string why = stage == 0 ? std::string()
                                     : "stage " + std::to_string(stage) + " of " + std::to_string(m_Stages.size()) +
                                           ": ";
        why += std::to_string(note->m_Count) + " island(s) cannot be packed; the first, of input island " +
               std::to_string(note->m_InputIsland) + where;
        if (!note->m_Reason.empty())
            why.append(": ").append(note->m_Reason);
        tellHost("found invalid islands", why.c_str());
    }
    catch (std::bad_alloc const&)
    {
        // The result still names the islands; only the words are missing.
    }
}

bool PackTaskT::refuseUnheldIslands()
{
    // Such an island would be packed with a growth of what rounding can do
    // there (some 100 UV for one 0.004 across at 1e9): minutes of rasters
    // many times its size, and a layout no float can hold.
    IslandHandlesT refused;
    std::string why;
    std::size_t number = 0;
    for (StageT const& stage : m_Stages)
    {
        ++number;
        IslandSetHandleT const& islands = stage.getInputIslandSet();
        if (!islands)
            continue;
        std::size_t count = 0;
        std::optional<UnheldSpanT> first;
        for (IslandHandleT const& island : *islands)
        {
            // The outline first (at hand); it gives a face collapsed to a
            // line or a point some width, which floats need not hold, so the
            // corners decide.
            if (!unheldSpan(island->getBbox()))
                continue;
            std::optional<UnheldSpanT> const unheld = unheldSpan(island->getCornerBox());
            if (!unheld)
                continue;
            if (!first)
                first = unheld;
            ++count;
            refused.push_back(island);
        }
        if (count == 0 || !why.empty())
            continue;
        char text[256];
        std::snprintf(text, sizeof text,
                      "stage %zu of %zu: %zu island(s) lie where single precision cannot hold them (one spans %g "
                      "at %g, where floats lie %g apart)",
                      number, m_Stages.size(), count, first->m_Span, first->m_At, first->m_Spacing);
        why = text;
    }
    if (refused.empty())
        return false;
    auto result = std::make_shared<PackResultT>(INVALID_INPUT);
    result->setInvalidIslands(IslandSetT::create(std::move(refused)));
    replaceResult(std::move(result));
    tellHost("did not run", why.c_str());
    return true;
}

void PackTaskT::afterRun()
{
    m_Subtasks.clear();
}

std::unique_ptr<SubtaskWorkItemT> PackTaskT::getNextSubtask()
{
    if (isDone())
        return nullptr;
    if (hasResult() && m_pPolicy && m_pPolicy->isTimedOut())
    {
        finish();
        return nullptr;
    }
    if (m_Stages.size() == 1 && m_Registry.m_pEntry != nullptr && m_Registry.m_pEntry->m_ParkedCount > 0)
        return nullptr;
    for (;;)
    {
        try
        {
            if (!m_pPolicy)
                throw std::logic_error("Pack task without a policy");
            return m_pPolicy->nextSubtask();
        }
        catch (ChangePolicyExceptionT& change)
        {
            replacePolicy(change.takePolicy());
        }
        catch (PackResultExceptionT& final)
        {
            storeResult(final.takeResult(), true, false);
            return nullptr;
        }
        catch (OpFailedExceptionT const& e)
        {
            finishWithRetCode(e.retCode());
            return nullptr;
        }
        catch (...)
        {
            reportSearchFailure(*this);
            finishWithRetCode(FATAL_ERROR);
            return nullptr;
        }
    }
}

void PackTaskT::replacePolicy(std::unique_ptr<PolicyT> successor)
{
    if (!successor)
        throw std::logic_error("Policy change without a successor");
    m_pPolicy = std::move(successor);
}

void PackTaskT::onSubtaskResult(SubtaskWorkItemT& item)
{
    try
    {
        if (!m_pPolicy)
            throw std::logic_error("Pack task without a policy");
        if (!m_pPolicy->acceptsStaleResults(item) && item.getPolicyGeneration() != m_pPolicy->getGeneration())
            return;
        if (!solutionAvailable(item.getResult().getRetCode()))
            storeResult(std::move(item.getResult()), true, false);
        else
            m_pPolicy->handleSubtaskResult(item);
    }
    catch (ChangePolicyExceptionT& change)
    {
        try
        {
            replacePolicy(change.takePolicy());
        }
        catch (...)
        {
            reportSearchFailure(*this);
            finishWithRetCode(FATAL_ERROR);
        }
    }
    catch (OpFailedExceptionT const& e)
    {
        finishWithRetCode(e.retCode());
    }
    catch (...)
    {
        reportSearchFailure(*this);
        finishWithRetCode(FATAL_ERROR);
    }
}

void PackTaskT::storeResult(PackResultT&& result, bool finishTask, bool callHandler)
{
    if (m_Registry.m_Registered)
        m_Registry.m_pEntry->m_LastResultTime = SteadyClockT::now();
    auto stored = std::make_shared<PackResultT>(std::move(result));
    replaceResult(stored);
    if (callHandler && solutionAvailable(stored->getRetCode()) && checkConfig().getRealtimeSolution() &&
        checkConfig().getResultHandler())
    {
        // The task's own thread calls the handler (see the file comment).
        ObjectLockT held(getMutex());
        m_HandlerQueue.push_back(std::move(stored));
        notifyAll();
    }
    if (finishTask)
        finish();
}

bool PackTaskT::callResultHandler(std::shared_ptr<PackResultT> const& result)
{
    PackRunConfigT const& config = checkConfig();
    auto self = std::static_pointer_cast<PackTaskT>(shared_from_this());
    try
    {
        tgrx_core::callResultHandler({config.getResultHandler(), config.getResultHandlerArg(),
                                      PyWrapperT<PackTaskT>(std::move(self)), PyWrapperT<PackResultT>(result)});
    }
    catch (std::exception const&)
    {
        // "Error in result handler" (already reported on standard error), or
        // the call could not be made.
        return false;
    }
    return true;
}

void PackTaskT::finish()
{
    // A successful result always carries a placed set. The stored object is
    // replaced, not changed: the script may hold and read it right now.
    std::shared_ptr<PackResultT> const current = getResult();
    if (current && solutionAvailable(current->getRetCode()) && !current->getIslands())
        replaceResult(current->copyWithIslands(IslandSetT::create()));
    if (m_Registry.m_pEntry != nullptr)
        m_Registry.m_pEntry->m_Done.store(true);
    notifyAllLocked();
}

void PackTaskT::finishWithRetCode(TGRX_RETCODE code)
{
    storeResult(PackResultT(code), true, false);
}

std::unique_ptr<SubtaskWorkItemT> PackTaskT::createWorkItem(StageT const& stage,
                                                            BasePackConditionsT const& base)
{
    if (!m_pPolicy)
        throw std::logic_error("Pack task without a policy");
    return m_pPolicy->createWorkItem(stage, base);
}

bool PackTaskT::isDone() const
{
    return m_Registry.m_pEntry != nullptr && m_Registry.m_pEntry->m_Done.load();
}

PackTaskRegistryStateT PackTaskT::getRegistryState() const
{
    PackTaskRegistryEntryDataT const* const entry = m_Registry.m_pEntry;
    if (entry == nullptr)
        return {};
    return {entry->m_Done.load(), entry->m_ParkedCount, entry->m_LastResultTime};
}

} // namespace tgrx_core
