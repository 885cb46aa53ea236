#pragma once
// The body of the engine executable's main function, shared with test
// executables that add built-in modules of their own before it runs.

namespace tgrx_core
{

// Reads the command line and, for every operation but 0, the host's input
// stream; runs the operation on the calling (main) thread and returns the
// process's exit code: the operation's return code, 1 for any failure
// around the operation. SIGQUIT cancels the running operation; with -E the
// process waits for "fin" before it returns. SIGQUIT must already be blocked
// in every thread of the process (see blockQuitSignal).
int runEngineProcess(int argc, char* argv[]);

} // namespace tgrx_core
