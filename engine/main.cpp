// The engine executable: one operation per process. Reads the command line
// and, for every operation but 0, the host's input stream; runs the operation
// on the main thread and exits with its return code (1 for any failure
// around the operation, 255 from the parent watchdog). SIGQUIT cancels the
// running operation; with -E the process waits for "fin" before it exits.
// Started as tgrx-python, it is a Python interpreter instead
// (engine/python_mode.hpp).

#include "engine/process_entry.hpp"
#include "engine/process_main.hpp"
#include "foundation/huge_pages.hpp"

// SIGQUIT must be blocked in every thread so that only the cancel thread
// takes it, also in threads that shared libraries start while they load;
// those threads also need their full stacks and must not die of a failed
// write (engine/process_entry.hpp).
[[gnu::section(".preinit_array"),
  gnu::used]] static void (*const kPrepareProcessAtLoad)(int, char**,
                                                         char**) = &tgrx_core::prepareProcessAtLoad;

int main(int argc, char* argv[])
{
    // How the heap grows (foundation/huge_pages.hpp).
    tgrx_core::setUpProcessHeap();
    return tgrx_core::runEngineProcess(argc, argv);
}
