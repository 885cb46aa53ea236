#pragma once
// The real-time result handler as the pack model sees it. The script's
// handler is an object of the scripting layer; the embedded interpreter
// installs a hook that calls it, and the pack task calls the hook on its own
// thread (never inside the pack manager's pass) with the process-wide
// result-handler mutex held (one handler call at a time across all tasks).
// Lock order: the result-handler mutex, then the interpreter lock, which the
// hook takes. A handler may call back into the engine: the engine thread
// releases the interpreter lock in every wait, so the call cannot deadlock on
// it; the waits for tasks that could never end inside a handler refuse to
// start there (isInResultHandler).

#include "foundation/py_wrapper.hpp"
#include "foundation/script_object.hpp"

#include <string>

namespace tgrx_core
{

class PackResultT;
class PackTaskT;

// One call: handler(arg, task, result).
struct ResultHandlerCallT
{
    ScriptObjectHandleT const& m_Handler;
    ScriptObjectHandleT const& m_Arg;
    PyWrapperT<PackTaskT> m_Task;
    PyWrapperT<PackResultT> m_Result;
};

enum class ResultHandlerOutcomeT
{
    NotCalled, // the handler is false in the script's truth test
    Called,
    Failed, // the call raised
};

class ResultHandlerHookT
{
public:
    virtual ~ResultHandlerHookT() = default;
    // Takes the interpreter lock; when the handler is true in the script's
    // truth test, calls it with the three arguments (its return value is
    // dropped); releases the lock before it returns. An error of the truth
    // test itself propagates as an exception, with the lock released. On
    // Failed, failure holds the script's error as the interpreter prints it
    // (its traceback), ending with a line break.
    virtual ResultHandlerOutcomeT invoke(ResultHandlerCallT const& call, std::string& failure) = 0;
};

// Installs the process-wide hook (null removes it). The hook must stay alive
// until it is removed; removal waits for a call in progress to end.
void setResultHandlerHook(ResultHandlerHookT* hook);

// Calls the installed hook under the result-handler mutex. Without a hook
// nothing can evaluate the handler and nothing happens. On Failed, writes "Error in
// result handler:", a line break and the hook's failure text to standard
// error and throws std::runtime_error "Error in result handler".
void callResultHandler(ResultHandlerCallT const& call);

// True on a thread while it runs a result handler through callResultHandler.
// Such a thread holds the result-handler mutex, which every task's handler
// call needs: a handler that waits for a task to finish could wait for good,
// so the engine refuses those waits there.
bool isInResultHandler();

} // namespace tgrx_core
