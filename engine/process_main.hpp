#pragma once
// The body of the engine executable's main function, shared with test
// executables that add built-in modules of their own before it runs.

namespace tgrx_core
{

// Reads the command line and, for every operation but 0, the host's input
// stream; runs the operation on the calling (main) thread, or on a thread
// with enough stack when the stack limit leaves the main thread too little,
// and returns the process's exit code: the operation's return code, 1 for
// any failure before or around the operation (said on the standard error),
// CANCELLED for a cancel while the input stream arrives. SIGQUIT cancels
// the running operation; with -E the process waits for "fin" before it
// returns, once the operation's closing phase went out. The process must
// have been prepared at load (prepareProcessAtLoad). Started as tgrx-python,
// it runs the interpreter instead (engine/python_mode.hpp).
int runEngineProcess(int argc, char* argv[]);

} // namespace tgrx_core
