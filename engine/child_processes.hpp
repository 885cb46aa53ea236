#pragma once
// The signal mask of the processes that the engine package starts.
//
// The engine blocks its own signals (SIGQUIT, SIGINT, SIGXCPU) in every
// thread, and a new process inherits the mask of the thread that starts it,
// across exec too: a program the package starts could never be interrupted.
// Once unblockEngineSignalsInChildren has run, every child starts with those
// signals unblocked and the rest of its mask as inherited (what the host gave
// the engine, and what the package's thread blocked itself):
// - a forked child at once, in a fork handler (os.fork, multiprocessing's
//   fork method, subprocess when it forks);
// - an executed program from its first instruction: the engine defines
//   execve, execv and fexecve, posix_spawn and posix_spawnp, and system,
//   which take the place of the C library's for every call the interpreter
//   and its extension modules make (subprocess, which starts its children
//   with vfork and no fork handlers, os.exec*, os.posix_spawn, os.system).
//   Each unblocks the signals only for the new program: an exec that fails
//   leaves the calling thread's mask as it was.
// Calls from inside the C library itself (its popen, say) are not reached.
// Before the call, and in a process that never makes it (the interpreter
// mode, tests), the definitions do what the C library's do.

#include <csignal>

namespace tgrx_core
{

// The engine's signals in the set; called once, before the engine package
// runs.
void unblockEngineSignalsInChildren(sigset_t const& engineSignals);

} // namespace tgrx_core
