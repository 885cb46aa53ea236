#pragma once
// The engine executable started under the name kPythonModeName (a link
// beside it) is a plain Python 3.11 interpreter with the module tgrx_core
// built in. It is the engine package's sys.executable, on which
// multiprocessing's spawn and forkserver methods start their workers: a
// worker can then import the package, "import tgrx_core" and all, to run
// the package's own functions. In such a worker "import engine" loads the
// engine package from the path the engine process passed on as sys.argv[0].

namespace tgrx_core
{

inline constexpr char kPythonModeName[] = "tgrx-python";

// Whether argv0, a process's argv[0], names the executable in that mode.
bool isPythonMode(char const* argv0);

// The interpreter's main with the process's command line; returns the exit
// status.
int runPythonMode(int argc, char** argv);

} // namespace tgrx_core
