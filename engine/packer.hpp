#pragma once
// PackerT: the engine object of one operation. It owns the operation's
// settings, the message sender, the device list, the island-parameter
// registries, the String ID map, the embedded interpreter's objects and the
// book of the script's tasks, and runs the operation on the main thread with
// execute(). Every failure inside the operation becomes a return code;
// execute() never throws for it. The lower layers reach the packer only
// through OperationServicesT (cancel flag, log channel to the host) and
// TaskHostT (cancel flag, end of a task's run).
//
// Threads: the main thread runs execute(); operation 1 runs the engine
// package on the engine thread (the private ThreadableT base) and every
// script task on a thread of its own.
// Locks, in the order they may be taken: the interpreter lock, then the
// packer lock (the object mutex), then a task's own mutex. The main thread
// holds the interpreter lock while it starts the interpreter and again after
// every other thread has been joined; the waits for tasks release it.

#include "device/device_list.hpp"
#include "engine/connection_manager.hpp"
#include "engine/engine_input.hpp"
#include "engine/packer_config.hpp"
#include "foundation/conditionable.hpp"
#include "foundation/operation_services.hpp"
#include "foundation/py_wrapper.hpp"
#include "foundation/ret_code.hpp"
#include "foundation/string_id_map.hpp"
#include "foundation/task_host.hpp"
#include "foundation/task_run_entry.hpp"
#include "foundation/threadable.hpp"
#include "island/iparams_manager.hpp"
#include "island/island_set.hpp"
#include "pack/pack_manager_interface.hpp"
#include "placement/pack_manager_owner.hpp"

#include <boost/thread/condition_variable.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tgrx_core
{

class IslandSetBuilderT;
class PackManagerT;
class RunConfigT;
class TaskT;

// The interpreter objects of operation 1; defined with the interpreter.
struct PythonStateT;
struct PythonStateDeleterT
{
    void operator()(PythonStateT* state) const;
};

// The private ThreadableT base serves the engine thread; its object mutex is
// the packer lock.
class PackerT : public OperationServicesT,
                public TaskHostT,
                public PackManagerOwnerT,
                public PackManagerHostT,
                private ThreadableT
{
public:
    // Builds the settings (which may throw: invalid operation code, unknown
    // hardware thread count; no sender exists yet then, so no frame is
    // written), then starts the message sender on the input's handler.
    explicit PackerT(EngineInputT const& input);
    ~PackerT() override;
    PackerT(PackerT const&) = delete;
    PackerT& operator=(PackerT const&) = delete;

    // Runs the operation: the -P report, Phase 0, the device list, the
    // registration of the input's island parameters, the operation's handler,
    // then Phase 2 and the drain of the sender. Returns the operation's code.
    TGRX_RETCODE execute();
    // Operation 0: posts the Version message; SUCCESS.
    TGRX_RETCODE executeVersionOp();
    // Operation 1: runs the engine package in the embedded interpreter.
    TGRX_RETCODE executeEngineOp();

    // Sets the cancel flag (it never goes back to false), lets messages be
    // posted without waiting for room, and wakes the run loop.
    void cancel();
    // Cancels, and the operation ends with FATAL_ERROR and "The operation
    // failed: " and the reason (a limit the process reached), whatever the
    // cancel made of it. The text must live as long as the packer.
    void stopWithFailure(char const* reason);
    bool isCancelled() const override { return m_Cancelled.load(std::memory_order_seq_cst); }
    // Every failure of the operation or of a task is told here: head and
    // detail, one line, on the standard error and as an ERROR log message,
    // so that the host learns why whether it reads its frames or its
    // standard error. The standard error gets it without an allocation: the
    // failure may be the lack of memory.
    void reportFailure(std::string_view head, std::string_view detail = {}) noexcept override;
    // Whether reportFailure has told a failure of this operation.
    bool failureReported() const { return m_FailureReported.load(); }

    // Starts a run of the task with a copy of the configuration and records
    // it as running; with a synchronous configuration, returns once the task
    // has finished (the interpreter lock is released meanwhile). Throws what
    // starting the task throws ("Task already started"), and
    // std::runtime_error "The engine is stopping: no task can be started"
    // once the engine stops (see refuseNewTasks); inside a result handler a
    // synchronous run is refused with std::runtime_error (a wait there could
    // last for good); nothing is recorded then.
    void runTask(PyWrapperT<TaskT> const& task, PyWrapperT<RunConfigT> const& config);
    // Moves the run's entry to the finished runs and wakes the waiters.
    void onTaskFinished(TaskRunEntryT& entry) override;
    // True once no task runs. waitTime in milliseconds: negative waits
    // without limit, 0 only tests, positive waits at most that long. Not
    // interruptible; the interpreter lock is released while waiting. Inside
    // a result handler a wait without limit is refused (std::runtime_error).
    bool waitForAllTasks(int waitTime);
    // Asks every running task to stop and joins every task thread started so
    // far, outside the packer lock; returns how many tasks were running.
    std::size_t stopAllTasks();
    // From now on runTask refuses to start tasks: threads of the script's
    // own may outlive the engine thread, and a task they started after the
    // last sweep would run on while the packer goes away.
    void refuseNewTasks();
    // The number of finished runs of the task (a task run twice has two).
    std::size_t finishedRunCount(TaskT* task) const;

    // The pack manager of a packing run; std::runtime_error "Packing
    // requested during a non-packing operation" when the operation has none.
    PackManagerInterfaceT& getPackManager() override;

    // Computes the outlines of the set's islands, logging progress to the
    // host; InvalidTopologyExtendedErrorT for invalid outlines,
    // OpCancelledExceptionT once the operation is cancelled.
    void parseIslandTopology(IslandSetHandleT const& set);

    // The code stored by the script (engine thread); NOT_SET until then.
    void setRetCode(TGRX_RETCODE code) { m_RetCode = code; }
    TGRX_RETCODE getRetCode() const { return m_RetCode; }

    IParamsManagerT<int>& intIParamsManager() { return m_IntIParamsManager; }
    IParamsManagerT<std::string>& strIParamsManager() { return m_StrIParamsManager; }
    // The operation's String ID map, which the string parameters resolve through.
    StringIdMapT& stringIds() { return m_StringIds; }

    PackerConfigT const& config() const { return m_Config; }
    DeviceListT& devices() { return m_Devices; }
    DeviceListT const& devices() const override { return m_Devices; }
    // The resolved thread count, which the CPU device reads.
    std::size_t getThreadCount() const override { return static_cast<std::size_t>(m_Config.threadCount()); }
    EngineInputT const& input() const { return *m_pInput; }

    // The builder of operation 1's input islands; null before it is built.
    IslandSetBuilderT* islandSetBuilder() const { return m_pIslandSetBuilder.get(); }

    // Result islands to the host as one OutIslands message, with the
    // sections the four options ask for. With iparams, the indices of the
    // integer parameters marked dirty go along (their marks are cleared) and
    // so does the whole String ID map. Nothing is sent when there is no
    // island. A failure (OpNotSupportedExceptionT for a transform of a
    // rewritten topology or the vertices of a merged island) sends nothing
    // and leaves the dirty marks as they were. The sends return false when
    // the sender dropped the message (ConnectionManagerT::post).
    bool sendOutIslands(IslandSetHandleT const& set, bool sendTransform, bool sendIParams, bool sendFlags,
                        bool sendVertices);
    // The sets of a list, in order; empty handles stand for None and are skipped.
    bool sendOutIslands(std::vector<IslandSetHandleT> const& sets, bool sendTransform, bool sendIParams,
                        bool sendFlags, bool sendVertices);
    // The sets in order; std::invalid_argument "Island set expected" for an
    // empty handle.
    bool sendOutIslandSets(std::vector<IslandSetHandleT> const& sets, bool sendTransform, bool sendIParams,
                           bool sendFlags, bool sendVertices);

    void sendLog(int logType, std::string const& text, int flags) override;
    // A C text up to its first zero byte, any other whole (a script's, which
    // may hold zero bytes).
    bool sendLog(int logType, char const* text, int flags);
    bool sendLog(int logType, std::string_view text, int flags);
    // "Packing failed: " and the reason, as every failure is told (reportFailure).
    void reportPackingFailure(char const* reason) noexcept override;
    // As sendLog: a C text up to its first zero byte, any other whole.
    bool sendJson(char const* text);
    bool sendJson(std::string_view text);
    // Posts the progress entries of the packer threads as a Benchmark message.
    void sendBenchmark(ArrayT<BenchmarkEntryT>&& entries) override;

    ConnectionManagerT& connection() { return m_Connection; }

private:
    // Runs task entries keyed by the task; node-based, so an entry keeps its
    // address while its node moves between the two maps.
    using RunningTasksT = std::unordered_map<TaskT*, TaskRunEntryT>;
    using FinishedTasksT = std::unordered_multimap<TaskT*, TaskRunEntryT>;

    // The engine thread's body: sets tgrx_core.packer, builds the engine
    // context cx and runs the engine package's run(cx).
    void threadMain() override;

    // Starts the interpreter with the scripting module and parses the JSON
    // parameters; the calling thread then holds the interpreter lock.
    void initPython();
    // Fills the parameters dictionary and applies "__device_settings" and
    // "__sys_path" (failures of those two are reported and passed over).
    void parseGlobalParams();
    // Waits until a watched thread has finished or the operation is cancelled.
    void runUntilFinishedOrCancelled(std::vector<ThreadableT*> const& watched);
    // Cancels, stops and joins the tasks and the watched threads, the engine
    // thread first; false when a stop failed.
    bool stopEverything(std::vector<ThreadableT*> const& watched) noexcept;

    // Steps of execute that may fail; their failures become return codes.
    TGRX_RETCODE runOperation();
    // oneTBB's workers, before operation 1 needs memory (see
    // foundation/parallel_workers.hpp); a failure is reported and ends the
    // operation with FATAL_ERROR.
    void startWorkerThreads();
    // Reports why the operation fails: for lack of memory or threads, or
    // "The operation failed:" and its text.
    void reportOperationFailure(std::exception const& failure) noexcept;
    // Operation 1 before its handler: NO_UVS without faces; builds the input
    // islands, sends the Islands message and stops with INVALID_ISLANDS at
    // the first parameter (integer ones first, in record order) whose values
    // disagree within an island, after reporting it to the host.
    void prepareEngineOp();
    // Copies of the input's parameter records become the registries'
    // descriptors, in record order; IParamErrorT on an invalid index, a taken
    // index or a taken name.
    void registerIParams();

    PackerConfigT m_Config;
    DeviceListT m_Devices;
    EngineInputT const* m_pInput;
    ConnectionManagerT m_Connection;
    // Outlives every island of the operation: the islands point into it.
    std::unique_ptr<IslandSetBuilderT> m_pIslandSetBuilder;
    std::atomic<bool> m_Cancelled{false};
    std::atomic<bool> m_FailureReported{false};
    // Set by stopWithFailure.
    std::atomic<char const*> m_pStopFailure{nullptr};
    TGRX_RETCODE m_RetCode = NOT_SET;
    // Wakes the main thread's run loop: on cancel and when a watched thread ends.
    ConditionableT m_RunCondition;
    // Null until the interpreter has started.
    std::unique_ptr<PythonStateT, PythonStateDeleterT> m_pPython;
    // With -p, from the start of the interpreter to the end of operation 1;
    // it holds the packer threads.
    std::unique_ptr<PackManagerT> m_pPackManager;
    // Notified (waited on with the packer lock) when a task finishes.
    boost::condition_variable m_TasksCondition;
    // Guarded by the packer lock.
    RunningTasksT m_RunningTasks;
    FinishedTasksT m_FinishedTasks;
    bool m_Stopping = false;
    IParamsManagerT<int> m_IntIParamsManager;
    IParamsManagerT<std::string> m_StrIParamsManager;
    StringIdMapT m_StringIds;
};

} // namespace tgrx_core
