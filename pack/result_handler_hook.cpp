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
    if (g_pHook->invoke(call) != ResultHandlerOutcomeT::Failed)
        return;
    std::fputs("Error in result handler:\n", stderr);
    std::fflush(stderr);
    throw std::runtime_error("Error in result handler");
}

} // namespace tgrx_core
