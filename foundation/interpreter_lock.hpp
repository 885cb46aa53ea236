#pragma once
// The interpreter lock as the lower layers see it: a process-wide pair of
// hooks that release the lock of the calling thread (returning its saved
// state) and take it back. Until the embedded interpreter installs its hooks
// both do nothing, so native waits run the same without an interpreter.

namespace tgrx_core
{

// Releases the calling thread's interpreter lock; returns the state to restore.
using InterpreterReleaseFnT = void* (*)();
// Takes the interpreter lock back with the state that the release returned.
using InterpreterRestoreFnT = void (*)(void* savedState);

// Installs both hooks; two nulls go back to doing nothing. Only one of the two
// set throws std::invalid_argument: a release must always have its restore.
void setInterpreterLockHooks(InterpreterReleaseFnT release, InterpreterRestoreFnT restore);

// Releases the interpreter lock for its scope, for a long native wait. The
// restore runs in the destructor, so it also happens when an exception leaves
// the wait. The restore hook is the one installed at release time.
class InterpreterLockReleaseT
{
public:
    InterpreterLockReleaseT();
    ~InterpreterLockReleaseT();
    InterpreterLockReleaseT(InterpreterLockReleaseT const&) = delete;
    InterpreterLockReleaseT& operator=(InterpreterLockReleaseT const&) = delete;

private:
    InterpreterRestoreFnT m_Restore = nullptr;
    void* m_SavedState = nullptr;
};

} // namespace tgrx_core
