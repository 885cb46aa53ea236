// The engine executable: one operation per process. Reads the command line
// and, for every operation but 0, the host's input stream; runs the operation
// on the main thread and exits with its return code (1 for any failure
// around the operation, 255 from the parent watchdog). SIGQUIT cancels the
// running operation; with -E the process waits for "fin" before it exits.

#include "engine/process_entry.hpp"
#include "engine/process_main.hpp"
#include "foundation/huge_pages.hpp"

// SIGQUIT must be blocked in every thread so that only the cancel thread
// takes it, also in threads that shared libraries start while they load.
[[gnu::section(".preinit_array"),
  gnu::used]] static void (*const kBlockQuitSignalAtLoad)(int, char**,
                                                          char**) = &tgrx_core::blockQuitSignalAtLoad;

// The heap on huge pages (foundation/huge_pages.hpp): the process restarts,
// when it does, before any library's constructor runs and before anything
// is read (the host's input waits in the pipe).
[[gnu::section(".preinit_array"), gnu::used]] static void (*const kHugePageHeapAtLoad)(int, char**, char**) =
    [](int, char** argv, char** envp) { tgrx_core::restartWithHugePageHeap(argv, envp); };

int main(int argc, char* argv[])
{
    return tgrx_core::runEngineProcess(argc, argv);
}
