#include "foundation/interpreter_lock.hpp"

#include <mutex>
#include <stdexcept>

namespace tgrx_core
{

namespace
{

struct InterpreterLockHooksT
{
    InterpreterReleaseFnT m_Release = nullptr;
    InterpreterRestoreFnT m_Restore = nullptr;
};

// The pair changes together, so it is read and written under one mutex (waits
// are rare; the cost does not matter).
std::mutex g_HooksMutex;
InterpreterLockHooksT g_Hooks;

InterpreterLockHooksT currentHooks()
{
    std::lock_guard<std::mutex> guard(g_HooksMutex);
    return g_Hooks;
}

} // namespace

void setInterpreterLockHooks(InterpreterReleaseFnT release, InterpreterRestoreFnT restore)
{
    if ((release == nullptr) != (restore == nullptr))
        throw std::invalid_argument("Interpreter lock hooks must be set or cleared together");
    std::lock_guard<std::mutex> guard(g_HooksMutex);
    g_Hooks = {release, restore};
}

InterpreterLockReleaseT::InterpreterLockReleaseT()
{
    InterpreterLockHooksT const hooks = currentHooks();
    if (hooks.m_Release == nullptr)
        return;
    m_SavedState = hooks.m_Release();
    // Set only once the release has happened: a release that throws leaves
    // nothing to restore.
    m_Restore = hooks.m_Restore;
}

InterpreterLockReleaseT::~InterpreterLockReleaseT()
{
    if (m_Restore != nullptr)
        m_Restore(m_SavedState);
}

} // namespace tgrx_core
