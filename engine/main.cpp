// The engine executable: one operation per process. Reads the command line
// and, for every operation but 0, the host's input stream; runs the operation
// on the main thread and exits with its return code (1 for any failure
// around the operation, 255 from the parent watchdog). SIGQUIT cancels the
// running operation; with -E the process waits for "fin" before it exits.

#include "engine/process_entry.hpp"
#include "engine/process_main.hpp"

namespace
{

// SIGQUIT must be blocked in every thread so that only the cancel thread
// takes it. Shared libraries may start threads in their own initialisers,
// which run before any static constructor of this executable; the dynamic
// loader runs an executable's pre-initialisers before all of them, while the
// process has its one thread.
void blockQuitSignalAtLoad(int, char**, char**)
{
    tgrx_core::blockQuitSignal();
}

[[gnu::section(".preinit_array"),
  gnu::used]] void (*const kBlockQuitSignalAtLoad)(int, char**, char**) = &blockQuitSignalAtLoad;

} // namespace

int main(int argc, char* argv[])
{
    return tgrx_core::runEngineProcess(argc, argv);
}
