#pragma once
// PackTaskT: one packing job of the engine script: an ordered list of stages,
// the task-wide parameters, and the search that produces the task's best
// PackResultT.
//
// The task's own thread does no packing: it chooses a search policy,
// registers with the pack manager and sleeps until the task is done. The pack
// manager's thread asks the task for work items (getNextSubtask), has packer
// threads pack them and hands each finished one back (onSubtaskResult),
// where the policy decides what to keep and when to stop; the task stores its
// best result and at last marks itself done, which wakes its thread.
//
// The script's real-time result handler runs on the task's own thread: the
// manager's thread only queues each stored result for it. Script code, which
// may be slow or call back into the engine, thus never runs inside the
// manager's pass, where it would hold up the packing of every task. The task
// thread hands the queued results over in order, each once, before its run
// ends; a failing handler ends the task with FATAL_ERROR.
//
// Threads and locks:
// - engine thread: construction, addStage (under the task's modify lock; a
//   started task is protected and refuses it), reading the result;
// - the task's thread: checks, preparation, startPolicy, registration, the
//   wait (holding the task's mutex, released while waiting), which ends when
//   the task is done and its results handed over, its thread is stopped or
//   the operation is cancelled; the result handler, with no lock of the task
//   held (lock order there: the result-handler mutex, the interpreter lock);
// - the pack manager's thread: getNextSubtask, onSubtaskResult, storeResult
//   and finish, inside the manager's pass. Lock order there: the manager's
//   locks, the task's mutex (finish, the handler queue);
// - packer threads read the stages and parameters through their work items.
// The policy and the stage data are used by the task's thread only before it
// registers and by the manager's thread afterwards: they have no lock. The
// result handle is loaded and stored atomically, so the script may read it
// while the manager's thread replaces it.

#include "foundation/task_templates.hpp"
#include "pack/pack_manager_interface.hpp"
#include "pack/pack_params.hpp"
#include "pack/pack_result.hpp"
#include "pack/pack_run_config.hpp"
#include "pack/policy.hpp"
#include "pack/stage.hpp"
#include "pack/subtask.hpp"
#include "pack/texel_density_cluster.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace tgrx_core
{

// The stages of a task as a directed graph: one vertex per stage in order of
// addition, an edge from each stage to every earlier stage it depends on.
struct StageGraphT
{
    std::vector<StageT const*> m_Vertices;
    std::vector<std::vector<std::uint32_t>> m_Edges; // per vertex, the earlier vertices

    std::size_t vertexCount() const { return m_Vertices.size(); }
};

// The registry entry's values the policies read.
struct PackTaskRegistryStateT
{
    bool m_Done = false;
    std::int32_t m_ParkedCount = 0;
    SteadyTimeT m_LastResultTime{};
};

class PackTaskT : public TaskWithResultAndConfigT<PackResultT, PackRunConfigT>
{
public:
    // The script's PackTask(id, params): no stages, no result, no policy.
    PackTaskT(std::int32_t id, PackParamsT const& params);
    ~PackTaskT() override;

    // Appends the task's copy of the stage, links it to every earlier stage
    // whose target intersects its own and adds it to its texel-density
    // cluster. Fails with "Trying to modify a protected object" once the
    // task was started, with the copy's errors, UnsupportedFunctionErrorT for
    // an infinite target among several stages, or "Texel density cluster:
    // unconsistent scale mode setting"; a failed call leaves the task as it
    // was. An island given twice as input, in one stage or in two, is
    // refused (InputErrorT): the host would receive it placed twice.
    // cancelled as for the stage copy (StageT).
    void addStage(StageT const& stage, std::function<bool()> const* cancelled = nullptr);
    // InputErrorT when an island of a new stage's input appears twice in it
    // or is input of a stage already added. Run by the stage copy before it
    // protects anything.
    void checkNewInputIslands(IslandHandlesT const& islands) const;

    // ---- the run (task thread) ----------------------------------------------
    // Starts the current policy, or chooses and starts the first one.
    void startPolicy();
    // Makes the given policy the task's current one and starts it, for a run
    // whose search its caller chooses; the task's fail-on-no-space value
    // comes from the first policy it gets.
    void startPolicy(std::unique_ptr<PolicyT> policy);

    // Whether the operation running the task was cancelled; false outside a
    // run. A plain atomic read.
    bool isCancelled() const;

    // ---- the pack manager's side (manager thread) ---------------------------
    // The next work item, or nothing for now (also once the task is done).
    std::unique_ptr<SubtaskWorkItemT> getNextSubtask();
    // A finished work item of this task; the caller destroys it afterwards.
    void onSubtaskResult(SubtaskWorkItemT& item);
    // Replaces the task's result with a new object moved from result (left
    // empty), queues it for the result handler when asked (SUCCESS or
    // NO_SPACE with realtime_solution set and a handler) and finishes the
    // task when asked.
    void storeResult(PackResultT&& result, bool finish, bool callHandler);
    // Marks the task done and wakes its thread. A successful result without
    // placed islands is replaced by one with an empty set first.
    void finish();
    // Ends the task with a result holding only the code.
    void finishWithRetCode(TGRX_RETCODE code);
    // A work item of the current policy.
    std::unique_ptr<SubtaskWorkItemT> createWorkItem(StageT const& stage, BasePackConditionsT const& base);

    // ---- accessors -------------------------------------------------------------
    std::list<StageT> const& getStages() const { return m_Stages; }
    std::size_t getStageCount() const { return m_Stages.size(); }
    StageGraphT const& getStageGraph() const { return m_StageGraph; }
    // The task's own copy (the script's PackTask.params).
    PackParamsT const& getParams() const { return m_Params; }
    PackParamsT& getParams() { return m_Params; }
    // The registry entry's done flag; false while not registered.
    bool isDone() const;
    PackTaskRegistryStateT getRegistryState() const;
    PackTaskRegistryHandleT const& getRegistryHandle() const { return m_Registry; }
    // Summed input-island area of the stages, from the first preparation.
    double getTotalArea() const { return m_TotalArea; }
    TexelDensityClusterTableT& getClusters() { return m_Clusters; }
    TexelDensityClusterTableT const& getClusters() const { return m_Clusters; }
    PolicyT* getPolicy() const { return m_pPolicy.get(); }
    // The subtasks of the current run; cleared when a run ends.
    SubtaskRegistryT& getSubtasks() { return m_Subtasks; }
    SubtaskRegistryT const& getSubtasks() const { return m_Subtasks; }
    // Empty until the first policy started.
    std::optional<bool> getFailOnNoSpace() const { return m_FailOnNoSpace; }

    // A finished pack task may be started again.
    std::int32_t finishedState() const override { return kStateRestartable; }

    // Islands of a stage that cannot be packed where they lie: coordinates
    // no shape can be made at, at the scale packed (not numbers, infinite,
    // or far beyond the UV origin).
    struct OutOfReachT
    {
        std::size_t m_Count = 0;
        // The first of them in the order the stage is packed: its input
        // island, the coordinate of its corner farthest out (or not a
        // number) and why.
        std::int32_t m_InputIsland = 0;
        double m_Farthest = 0.0;
        std::string m_Reason;
    };
    // From a packer thread, before its work item ends with INVALID_ISLANDS.
    // The earliest stage's note of a run is kept.
    void noteIslandsOutOfReach(StageT const& stage, OutOfReachT note) noexcept;

protected:
    // Registers with the pack manager and waits until done, cancelled or
    // stopped; failures become the result or the error flag.
    void run() override;
    // Destroys the run's subtasks; the next run numbers them from 0 again.
    void afterRun() override;
    // TaskValidationErrorT "No stages provided for the pack task", or a
    // stage's own after the stage's place: "stage 2 of 3: ...".
    void validate() override;
    void prepare() override;

private:
    // The operation's pack manager, through the run entry's engine object.
    PackManagerInterfaceT& packManager();
    // Islands single precision cannot hold where they lie (island/
    // placement_rounding.hpp) are input no pack can take: the result becomes
    // INVALID_INPUT with them as its invalid islands, the host is told why,
    // and true is returned. The stages' outlines are known by then.
    bool refuseUnheldIslands();
    // Once the run's result is INVALID_ISLANDS, the host is told why for
    // islands that cannot be packed where they lie (the note below); no
    // word for islands whose outline is invalid, which the analysis names.
    void tellWhyIslandsLieOutOfReach() noexcept;
    // Waits until the task is done and every queued result was handed to the
    // result handler; returns early on cancel, and (false) once the handler
    // failed.
    bool waitUntilDone();
    // Task thread: the handler call for one stored result; false when it failed.
    bool callResultHandler(std::shared_ptr<PackResultT> const& result);
    void replacePolicy(std::unique_ptr<PolicyT> successor);

    PackTaskRegistryHandleT m_Registry;
    std::unique_ptr<PolicyT> m_pPolicy;
    PackParamsT m_Params;
    StageGraphT m_StageGraph;
    // List nodes never move: the graph, clusters, work items and bound
    // parameters refer to stages by address.
    std::list<StageT> m_Stages;
    double m_TotalArea = 0.0;
    SubtaskRegistryT m_Subtasks;
    TexelDensityClusterTableT m_Clusters;
    std::optional<bool> m_FailOnNoSpace;
    // Stored results not yet handed to the result handler, oldest first.
    // Guarded by the task's object mutex.
    std::deque<std::shared_ptr<PackResultT>> m_HandlerQueue;
    // The input islands of the stages added so far (held by the stages).
    std::unordered_set<IslandT const*> m_InputIslands;
    // The stage runner's note of the current run (noteIslandsOutOfReach)
    // and its stage's number from 1 (0: not a stage of the task).
    std::mutex m_OutOfReachMutex;
    std::optional<OutOfReachT> m_OutOfReach;
    std::size_t m_OutOfReachStage = 0;
};

} // namespace tgrx_core
