#include "foundation/arena_team.hpp"

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>

namespace tgrx_core
{

struct ArenaTeamT::ArenaT
{
    explicit ArenaT(std::size_t members) : m_Arena(static_cast<int>(members), 1) {}
    oneapi::tbb::task_arena m_Arena;
    oneapi::tbb::task_group m_Helpers;
};

namespace
{

// No more members than oneTBB has threads for (the operation's thread count
// may be far more: -t -1).
std::size_t teamSize(std::size_t members)
{
    std::size_t const threads =
        oneapi::tbb::global_control::active_value(oneapi::tbb::global_control::max_allowed_parallelism);
    return std::clamp<std::size_t>(members, 1, std::max<std::size_t>(threads, 1));
}

} // namespace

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
    m_Team.stop();
    // In the arena, so that this thread runs helper tasks not yet started
    // (they end at once) instead of waiting for a worker to come.
    try
    {
        m_pArena->m_Arena.execute([this] { m_pArena->m_Helpers.wait(); });
    }
    catch (...)
    {
        // Helpers keep what their runs throw for the run's owner.
    }
}

void ArenaTeamT::launch(WorkTeamT& team)
{
    std::size_t const top = team.members() - 1;
    m_pArena->m_Arena.execute(
        [this, &team, top]
        {
            m_pArena->m_Helpers.run(
                [&team, top]
                {
                    int const slot = oneapi::tbb::this_task_arena::current_thread_index();
                    std::size_t const member =
                        std::clamp<std::size_t>(static_cast<std::size_t>(std::max(slot, 1)), 1, top);
                    // Isolated: a oneTBB algorithm in a job waits for its own
                    // tasks only, never taking up another helper task here.
                    oneapi::tbb::this_task_arena::isolate([&team, member] { team.help(member); });
                });
        });
}

} // namespace tgrx_core
