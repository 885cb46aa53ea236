#pragma once
// ArenaTeamT: a work team (work_team.hpp) whose helpers are oneTBB tasks in
// an arena of the team's own, of the team's size with one slot reserved
// for a thread that enters it (none does), so that at most members - 1
// workers, the helpers, run in it. A helper's member id is its slot in the
// arena: unique among the helpers running at once, and the same from run
// to run as long as the worker keeps its slot (oneTBB gives a worker back
// the slot it had). The owner never enters the arena (it enqueues the
// helpers' tasks), so it never takes up a helper task while it waits in a
// run. The team counts the helper tasks it launched itself, and its
// destructor waits for that count: a launch whose task finds no memory
// throws and leaves nothing counted (its run goes on without that helper,
// WorkTeamT). A helper runs its jobs inside
// this_task_arena::isolate: a oneTBB algorithm in a job (none uses one
// today) waits for its own tasks only, and never takes up another helper
// task, which would start a second job of the run on the same thread under
// the same member id.

#include "foundation/work_team.hpp"

#include <cstddef>
#include <memory>

namespace tgrx_core
{

class ArenaTeamT final : private WorkTeamT::LauncherT
{
public:
    // members: the owner and up to members - 1 helpers, at most as many as
    // oneTBB allows threads.
    explicit ArenaTeamT(std::size_t members);
    // Helpers waiting for a run end, and are waited for.
    ~ArenaTeamT() override;
    ArenaTeamT(ArenaTeamT const&) = delete;
    ArenaTeamT& operator=(ArenaTeamT const&) = delete;

    WorkTeamT& team() { return m_Team; }

private:
    void launch(WorkTeamT& team) override;

    struct ArenaT;
    std::unique_ptr<ArenaT> m_pArena;
    WorkTeamT m_Team;
};

} // namespace tgrx_core
