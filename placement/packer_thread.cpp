#include "placement/packer_thread.hpp"

#include "foundation/error_stream.hpp"
#include "foundation/errors.hpp"
#include "pack/pack_task.hpp"
#include "pack/stage.hpp"
#include "placement/pack_manager.hpp"
#include "placement/stage_runner.hpp"

#include <boost/thread/exceptions.hpp>

#include <utility>

namespace tgrx_core
{

namespace
{

// The minimal-standard generator's modulus; its state must not be 0.
constexpr std::uint32_t kMinStdModulus = 2147483647u;

std::uint32_t drawSeed()
{
    std::random_device device("default");
    return static_cast<std::uint32_t>(device());
}

std::uint32_t minStdSeed()
{
    std::uint32_t const seed = drawSeed() % kMinStdModulus;
    return seed == 0 ? 1u : seed;
}

} // namespace

RealRandomT::RealRandomT(std::uint32_t seed) : m_Engine(seed) {}

PackerThreadT::PackerThreadT(PackManagerT& manager, DeviceDescT const& desc)
    : m_pManager(&manager), m_pDeviceDesc(&desc), m_Runners(1), m_RandomEngine(drawSeed()),
      m_RealRandom(minStdSeed())
{
    m_Runners.max_load_factor(1.0f);
    // Points at the description's own text, which outlives the thread.
    m_Progress.m_Entry.m_pDeviceId = desc.id().c_str();
    start();
}

PackerThreadT::~PackerThreadT()
{
    stop();
    m_Runners.clear();
    m_WorkItem.reset();
}

void PackerThreadT::giveWorkItem(std::unique_ptr<SubtaskWorkItemT> item)
{
    m_WorkItem = std::move(item);
    m_State = kStatePacking;
    notifyAll();
}

std::unique_ptr<SubtaskWorkItemT>& PackerThreadT::takeWorkItem()
{
    m_State = kStateIdle;
    return m_WorkItem;
}

bool PackerThreadT::canRun(SubtaskWorkItemT const& item) const
{
    return m_pDeviceDesc->canRun(item.getStage().getGroupsTogether());
}

std::unique_ptr<DeviceT> PackerThreadT::createDevice(StageRunnerT& runner) const
{
    return m_pDeviceDesc->createDevice(runner);
}

StageRunnerT& PackerThreadT::runnerFor(StageT const& stage)
{
    std::weak_ptr<TaskT> task;
    bool hasTask = false;
    if (PackTaskT* const owner = stage.getTask())
    {
        task = owner->weak_from_this();
        hasTask = !task.expired();
    }

    auto found = m_Runners.find(&stage);
    if (found != m_Runners.end())
    {
        // While the runner's task lives, no other stage can have its address.
        RunnerSlotT const& slot = found->second;
        if (!slot.m_HasTask || !slot.m_Task.expired())
            return *slot.m_pRunner;
        m_Runners.erase(found);
    }
    // Runners of stages whose task has gone are dropped before a new one is
    // built: their islands would only hold memory.
    for (auto it = m_Runners.begin(); it != m_Runners.end();)
    {
        if (it->second.m_HasTask && it->second.m_Task.expired())
            it = m_Runners.erase(it);
        else
            ++it;
    }
    RunnerSlotT slot;
    slot.m_Task = std::move(task);
    slot.m_HasTask = hasTask;
    slot.m_pRunner = std::make_unique<StageRunnerT>(*this, stage);
    return *m_Runners.emplace(&stage, std::move(slot)).first->second.m_pRunner;
}

void PackerThreadT::threadMain()
{
    if (std::optional<std::int32_t> const& hint = m_pDeviceDesc->threadHint())
        emptyHook(*this, *hint);
    try
    {
        for (;;)
        {
            SubtaskWorkItemT* item = nullptr;
            {
                ObjectLockT held(getMutex());
                while (m_State != kStatePacking)
                    wait(held);
                item = m_WorkItem.get();
            }
            runnerFor(item->getStage()).runSubtask(*item);
            {
                ObjectLockT held(getMutex());
                m_State = kStatePacked;
            }
            m_pManager->wake();
        }
    }
    catch (boost::thread_interrupted const&)
    {
        // Stopped while waiting for work.
    }
    catch (OpCancelledExceptionT const&)
    {
        // The operation was cancelled between two islands: the item is not
        // delivered.
    }
    catch (std::exception const& e)
    {
        fail(failureText(e));
    }
    catch (...)
    {
        fail("unknown error");
    }
}

void PackerThreadT::fail(char const* reason) noexcept
{
    try
    {
        ObjectLockT held(getMutex());
        m_Failure = reason;
    }
    catch (...)
    {
        // No room for the text: the error is still reported below.
    }
    try
    {
        ErrorStreamT(*this) << "Exception caught in a packer thread: " << reason;
    }
    catch (...)
    {
        reportError(std::string());
    }
}

} // namespace tgrx_core
