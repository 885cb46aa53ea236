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

// oneTBB keeps the workers an arena asked for while the parallelism limit let
// none run (no worker came to find its work done), and starts them all once
// the limit is lifted. A process that lifted its operation's limit as the
// operation went would start threads while it ends: one that cannot start
// ends the process, one that starts races with oneTBB's teardown at exit.
// Keeps the limit in force now until the process exits; only the first call
// does anything.
void keepParallelismLimitUntilExit();

} // namespace tgrx_core
