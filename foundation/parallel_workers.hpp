#pragma once
// oneTBB starts its worker threads when parallel work first asks for them,
// and ends the whole process when one cannot be started: pthread_create
// failing for lack of memory throws in the worker that was starting the
// next, where nothing can catch it. An operation starts them all at its
// start instead, while memory is plentiful; they then serve every later
// parallel loop of the process and never end before it.

namespace tgrx_core
{

// Brings oneTBB's workers up to the current parallelism limit (at most the
// machine's thread count minus the caller). Returns once every one has run
// a task, or after a short wait when some are slow to come (they are started
// by then). The calling thread stays registered with oneTBB, which keeps
// the workers. Nothing to do at a limit of 1.
void startParallelWorkers();

} // namespace tgrx_core
