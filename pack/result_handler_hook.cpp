#include "pack/result_handler_hook.hpp"

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include <cstdio>
#include <stdexcept>

namespace tgrx_core
{

namespace
{

// One handler call at a time across all tasks; also guards the hook pointer,
// so that removing the hook waits for a call in progress.
boost::mutex g_ResultHandlerMutex;
ResultHandlerHookT* g_pHook = nullptr;

thread_local bool t_InResultHandler = false;

// Marks the calling thread as running a handler for the scope.
class InResultHandlerScopeT
{
public:
    InResultHandlerScopeT() : m_Outer(t_InResultHandler) { t_InResultHandler = true; }
    ~InResultHandlerScopeT() { t_InResultHandler = m_Outer; }
    InResultHandlerScopeT(InResultHandlerScopeT const&) = delete;
    InResultHandlerScopeT& operator=(InResultHandlerScopeT const&) = delete;

private:
    bool m_Outer;
};

} // namespace

void setResultHandlerHook(ResultHandlerHookT* hook)
{
    boost::lock_guard<boost::mutex> guard(g_ResultHandlerMutex);
    g_pHook = hook;
}

void callResultHandler(ResultHandlerCallT const& call)
{
    boost::lock_guard<boost::mutex> guard(g_ResultHandlerMutex);
    if (g_pHook == nullptr)
        return;
    ResultHandlerOutcomeT outcome;
    std::string failure;
    {
        InResultHandlerScopeT inHandler;
        outcome = g_pHook->invoke(call, failure);
    }
    if (outcome != ResultHandlerOutcomeT::Failed)
        return;
    std::fputs("Error in result handler:\n", stderr);
    std::fwrite(failure.data(), 1, failure.size(), stderr);
    std::fflush(stderr);
    throw std::runtime_error("Error in result handler");
}

bool isInResultHandler()
{
    return t_InResultHandler;
}

} // namespace tgrx_core
