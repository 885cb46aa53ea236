// The engine executable for end-to-end tests of the script's tasks: the real
// engine plus a built-in module "tgrx_test", which an engine package written
// by a test imports. Its tasks derive from tgrx_core.Task and run on the
// engine's task framework like the engine's own tasks:
// - WaitTask(id, millis): works for millis milliseconds, or until the
//   operation is cancelled (result CANCELLED) or its thread is interrupted;
//   when its run ends it writes "task <id> ended" to standard error.
// - HandlerTask(id, calls, handler, context): calls handler(context, task)
//   `calls` times from its own thread, as a real-time result handler is
//   called: under a process-wide mutex, then with the interpreter lock.
// Both can be run again after they have finished; wait_until_running()
// returns once a run has begun its work.
// - ResultHandlerTask(id, pack_task, code): run with a PackRunConfig, hands
//   a new pack result with the code to the configuration's real-time result
//   handler, through the pack model's hook as a pack task's search does
//   (from its own thread, under the result-handler mutex); its own result is
//   SUCCESS, or FATAL_ERROR when the handler failed.
// raise_engine_error(kind) throws one of the engine's exception classes, so
// that a test sees how each reaches Python.
// packing_unavailable_reason() asks the packer for its pack manager the way
// a started pack task does: "" when the operation can pack, else the error
// text. Tests of real packing skip themselves while it is not "".

#include "engine/packer.hpp"
#include "engine/process_entry.hpp"
#include "engine/process_main.hpp"
#include "engine/scripting/bindings.hpp"
#include "foundation/errors.hpp"
#include "foundation/extended_errors.hpp"
#include "foundation/interpreter_lock.hpp"
#include "foundation/run_config.hpp"
#include "foundation/task_host.hpp"
#include "foundation/task_result.hpp"
#include "foundation/task_templates.hpp"
#include "island/iparam_error.hpp"
#include "island/island_set.hpp"
#include "pack/pack_manager_interface.hpp"
#include "pack/pack_result.hpp"
#include "pack/pack_run_config.hpp"
#include "pack/pack_task.hpp"
#include "pack/result_handler_hook.hpp"

#include <boost/chrono.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace bp = boost::python;
using namespace tgrx_core;

namespace
{

class TestTaskT : public TaskWithResultAndConfigT<TaskResultT, RunConfigT>
{
public:
    using TaskWithResultAndConfigT::TaskWithResultAndConfigT;

    std::int32_t finishedState() const override { return kStateRestartable; }
    PyWrapperT<TaskResultT> result() const { return PyWrapperT<TaskResultT>(getResult()); }

    // Blocks until a run of the task has begun its work (a task started
    // after a cancellation never does); releases the interpreter lock.
    void waitUntilRunning()
    {
        InterpreterLockReleaseT interpreterReleased;
        boost::unique_lock<boost::mutex> held(m_RunningMutex);
        while (!m_Running)
            m_RunningCondition.wait(held);
    }

protected:
    void validate() override {}
    void prepare() override {}
    void store(TGRX_RETCODE code) { replaceResult(std::make_shared<TaskResultT>(code)); }
    void markRunning()
    {
        boost::lock_guard<boost::mutex> guard(m_RunningMutex);
        m_Running = true;
        m_RunningCondition.notify_all();
    }

private:
    boost::mutex m_RunningMutex;
    boost::condition_variable m_RunningCondition;
    bool m_Running = false;
};

class WaitTaskT : public TestTaskT
{
public:
    WaitTaskT(std::int32_t id, int millis) : TestTaskT(id), m_Millis(millis) {}
    ~WaitTaskT() override { stop(); }

protected:
    void run() override
    {
        struct EndReportT
        {
            std::int32_t m_Id;
            // One write, so that lines of tasks ending together do not mix.
            ~EndReportT()
            {
                std::string const line = "task " + std::to_string(m_Id) + " ended\n";
                [[maybe_unused]] ssize_t const written = ::write(STDERR_FILENO, line.data(), line.size());
            }
        } const report{getId()};
        markRunning();

        TaskHostT const* host = getRunEntry()->getPacker();
        auto const deadline = boost::chrono::steady_clock::now() + boost::chrono::milliseconds(m_Millis);
        while (boost::chrono::steady_clock::now() < deadline)
        {
            // Polled between steps, as packing polls between islands.
            if (host->isCancelled())
            {
                store(CANCELLED);
                return;
            }
            boost::this_thread::sleep_for(boost::chrono::milliseconds(1));
        }
        store(SUCCESS);
    }

private:
    int m_Millis;
};

// The process-wide lock taken before the interpreter lock by every thread
// that calls a script's handler.
std::mutex g_HandlerMutex;

class HandlerTaskT : public TestTaskT
{
public:
    HandlerTaskT(std::int32_t id, int calls, bp::object handler, bp::object context)
        : TestTaskT(id), m_Calls(calls), m_Handler(std::move(handler)), m_Context(std::move(context))
    {
    }
    ~HandlerTaskT() override
    {
        stop();
        // The Python objects are released with the interpreter lock held.
        PyGILState_STATE const state = PyGILState_Ensure();
        m_Handler = bp::object();
        m_Context = bp::object();
        PyGILState_Release(state);
    }

protected:
    void run() override
    {
        markRunning();
        for (int call = 0; call < m_Calls; ++call)
        {
            std::lock_guard<std::mutex> handlerLock(g_HandlerMutex);
            PyGILState_STATE const state = PyGILState_Ensure();
            bool failed = false;
            try
            {
                auto const self = std::static_pointer_cast<HandlerTaskT>(shared_from_this());
                m_Handler(m_Context, PyWrapperT<HandlerTaskT>(self));
            }
            catch (bp::error_already_set const&)
            {
                PyErr_Print();
                failed = true;
            }
            PyGILState_Release(state);
            if (failed)
                throw std::runtime_error("Error in handler");
        }
        store(SUCCESS);
    }

private:
    int m_Calls;
    bp::object m_Handler;
    bp::object m_Context;
};

class ResultHandlerTaskT : public TaskWithResultAndConfigT<TaskResultT, PackRunConfigT>
{
public:
    ResultHandlerTaskT(std::int32_t id, PyWrapperT<PackTaskT> packTask, TGRX_RETCODE code)
        : TaskWithResultAndConfigT(id), m_PackTask(std::move(packTask)), m_Code(code)
    {
    }
    ~ResultHandlerTaskT() override { stop(); }

    std::int32_t finishedState() const override { return kStateRestartable; }
    PyWrapperT<TaskResultT> result() const { return PyWrapperT<TaskResultT>(getResult()); }

protected:
    void validate() override {}
    void prepare() override {}
    void run() override
    {
        PackRunConfigT const& config = checkConfig();
        TGRX_RETCODE outcome = SUCCESS;
        try
        {
            callResultHandler({config.getResultHandler(), config.getResultHandlerArg(), m_PackTask,
                               PyWrapperT<PackResultT>(std::make_shared<PackResultT>(m_Code))});
        }
        catch (std::runtime_error const&)
        {
            outcome = FATAL_ERROR;
        }
        replaceResult(std::make_shared<TaskResultT>(outcome));
    }

private:
    PyWrapperT<PackTaskT> m_PackTask;
    TGRX_RETCODE m_Code;
};

// A task class of the module: a handle class derived from Task, built by the
// factory, with its result.
template <typename T, typename FactoryT>
bp::class_<T, PyWrapperT<T>, bp::bases<TaskT>, boost::noncopyable> defineTaskClass(char const* name,
                                                                                   FactoryT factory)
{
    bp::class_<T, PyWrapperT<T>, bp::bases<TaskT>, boost::noncopyable> taskClass(name, bp::no_init);
    taskClass.def("__init__", bp::make_constructor(factory)).add_property("result", &T::result);
    bp::implicitly_convertible<PyWrapperT<T>, PyWrapperT<TaskT>>();
    return taskClass;
}

std::string packingUnavailableReason()
{
    PackerT& packer = bp::extract<PackerT&>(bp::import("tgrx_core").attr("packer"));
    auto* const host = dynamic_cast<PackManagerHostT*>(static_cast<TaskHostT*>(&packer));
    if (host == nullptr)
        return "Packing requested during a non-packing operation";
    try
    {
        host->getPackManager();
        return std::string();
    }
    catch (std::exception const& e)
    {
        return e.what();
    }
}

void raiseEngineError(std::string const& kind)
{
    static std::map<std::string, void (*)()> const throwers = {
        {"input", [] { throw InputErrorT("Bad value from the script"); }},
        {"cancelled", [] { throw OpCancelledExceptionT(); }},
        {"invalid_islands", [] { throwInvalidIslandsError(); }},
        // Without islands: the empty handle crosses as None.
        {"invalid_islands_extended", [] { throw InvalidIslandsExtendedErrorT(); }},
        {"invalid_topology", [] { throw InvalidTopologyExtendedErrorT(IslandSetT::create()); }},
        {"iparam", [] { throw IParamErrorT(kIParamValueOutOfBounds); }},
        {"op_failed", [] { throw OpFailedExceptionT(FATAL_ERROR); }},
        {"out_of_range", [] { throw std::out_of_range("_Map_base::at"); }},
        {"invalid_argument", [] { throw std::invalid_argument("Matrix not inversible"); }},
        {"bad_alloc", [] { throw std::bad_alloc(); }},
        {"runtime", [] { throw std::runtime_error("Invalid value"); }},
        {"not_supported", [] { throw OpNotSupportedExceptionT(); }},
        {"unsupported_function", [] { throw UnsupportedFunctionErrorT(); }},
    };
    throwers.at(kind)();
}

} // namespace

BOOST_PYTHON_MODULE(tgrx_test)
{
    // The base classes live there.
    bp::import("tgrx_core");

    defineTaskClass<WaitTaskT>("WaitTask", &newHandle<WaitTaskT, std::int32_t, int>)
        .def("wait_until_running", &WaitTaskT::waitUntilRunning);
    defineTaskClass<HandlerTaskT>("HandlerTask",
                                  &newHandle<HandlerTaskT, std::int32_t, int, bp::object, bp::object>)
        .def("wait_until_running", &HandlerTaskT::waitUntilRunning);
    defineTaskClass<ResultHandlerTaskT>(
        "ResultHandlerTask",
        &newHandle<ResultHandlerTaskT, std::int32_t, PyWrapperT<PackTaskT> const&, TGRX_RETCODE>);

    bp::def("raise_engine_error", &raiseEngineError);
    bp::def("packing_unavailable_reason", &packingUnavailableReason);
}

[[gnu::section(".preinit_array"),
  gnu::used]] static void (*const kPrepareProcessAtLoad)(int, char**,
                                                         char**) = &tgrx_core::prepareProcessAtLoad;

int main(int argc, char* argv[])
{
    PyImport_AppendInittab("tgrx_test", &PyInit_tgrx_test);
    return tgrx_core::runEngineProcess(argc, argv);
}
