#include "foundation/arena_team.hpp"

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace tgrx_core
{

namespace
{

// The helper tasks launched that have not ended, shared with each of them:
// the last one wakes the team's destructor, which may free the team at once,
// so the count lives as long as the last task that holds it.
class LaunchedT
{
public:
    void add() { m_Count.fetch_add(1); }
    // A helper task ended, or its launch failed.
    void remove()
    {
        if (m_Count.fetch_sub(1) == 1)
            m_Count.notify_all();
    }
    // Until every launched task has ended.
    void waitNone() const
    {
        for (std::uint32_t count = m_Count.load(); count != 0; count = m_Count.load())
            m_Count.wait(count);
    }

private:
    std::atomic<std::uint32_t> m_Count{0};
};

// No more members than oneTBB has threads for (the operation's thread count
// may be far more: -t -1).
std::size_t teamSize(std::size_t members)
{
    std::size_t const threads =
        oneapi::tbb::global_control::active_value(oneapi::tbb::global_control::max_allowed_parallelism);
    return std::clamp<std::size_t>(members, 1, std::max<std::size_t>(threads, 1));
}

} // namespace

struct ArenaTeamT::ArenaT
{
    explicit ArenaT(std::size_t members) : m_Arena(static_cast<int>(members), 1) {}
    oneapi::tbb::task_arena m_Arena;
    std::shared_ptr<LaunchedT> m_pLaunched = std::make_shared<LaunchedT>();
};

ArenaTeamT::ArenaTeamT(std::size_t members) : m_Team(teamSize(members), *this)
{
    // A team of one never starts helpers.
    if (m_Team.members() > 1)
        m_pArena = std::make_unique<ArenaT>(m_Team.members());
}

ArenaTeamT::~ArenaTeamT()
{
    if (m_pArena == nullptr)
        return;
    // Helpers waiting for a run end, and so does a helper task that starts
    // from now on: the team goes once none is left.
    m_Team.stop();
    m_pArena->m_pLaunched->waitNone();
}

void ArenaTeamT::launch(WorkTeamT& team)
{
    std::size_t const top = team.members() - 1;
    std::shared_ptr<LaunchedT> launched = m_pArena->m_pLaunched;
    // Counted before the task exists, so that the destructor waits for it
    // from the moment it may run; a launch that throws (no memory for the
    // task) counts it out again and throws on. oneTBB's task_group would
    // count it in a count of its own before it allocates the task, and keep
    // that count when the allocation fails: its wait would never return.
    launched->add();
    try
    {
        m_pArena->m_Arena.enqueue(
            [&team, top, launched]
            {
                // Counted out however the task ends: the team's destructor
                // waits for the count.
                struct CountOutT
                {
                    LaunchedT& m_Launched;
                    ~CountOutT() { m_Launched.remove(); }
                } const countOut{*launched};
                int const slot = oneapi::tbb::this_task_arena::current_thread_index();
                std::size_t const member =
                    std::clamp<std::size_t>(static_cast<std::size_t>(std::max(slot, 1)), 1, top);
                // Isolated: a oneTBB algorithm in a job waits for its own
                // tasks only, never taking up another helper task here.
                oneapi::tbb::this_task_arena::isolate([&team, member] { team.help(member); });
            });
    }
    catch (...)
    {
        launched->remove();
        throw;
    }
}

} // namespace tgrx_core
