#pragma once
// The engine's parallel algorithms: oneTBB's, each run isolated.
//
// The rule: no thread waits for a parallel algorithm in a way that lets it
// take up work from outside that algorithm. Callers hold locks while they
// wait: an island builds its outline, cover and shapes, whose unions run in
// parallel (TreeUnionT), under its own non-recursive lock; a similarity
// query holds its set's access lock throughout; a pack stage builds the
// shapes of its islands in parallel, each under its island's lock. A thread
// waiting in a oneTBB algorithm without isolation runs any task of the arena
// meanwhile, such as another comparison of the very island whose lock it
// holds: that task waits for the lock, the lock for the algorithm, the
// algorithm for the task. No cancel ends such a wait.
//
// Isolated (this_task_arena::isolate), a waiting thread runs only the tasks
// its own algorithm spawned. Those take no lock their caller holds: every
// body takes only locks that come after the caller's in the engine's lock
// order (a set's access lock before its islands' locks, an island's before
// its parents'; see island/island.hpp), or none (the unions of a tree). So
// whatever lock a caller holds, its wait ends once its own tasks are done,
// which other threads may run as well.
//
// Every parallel algorithm of the engine is called through these functions;
// the test parallel_rule (tests/parallel_rule.py) fails for a oneTBB
// algorithm called anywhere else. What isolation costs: a thread that waits
// for a task another thread took idles instead of taking outer work; the
// engine's nested loops are short, so the cost is within noise (the
// similarity and whole-pack benchmarks).
//
// Not algorithms in this sense: a task arena's enqueued tasks, which nobody
// waits for inside oneTBB (ArenaTeamT), and enumerable_thread_specific.

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/parallel_sort.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <utility>

namespace tgrx_core
{

// oneapi::tbb::parallel_for with the same arguments, isolated.
template <typename... ArgsT> void parallelFor(ArgsT&&... args)
{
    oneapi::tbb::this_task_arena::isolate([&] { oneapi::tbb::parallel_for(std::forward<ArgsT>(args)...); });
}

// oneapi::tbb::parallel_invoke with the same functions, isolated.
template <typename... FunctionsT> void parallelInvoke(FunctionsT&&... functions)
{
    oneapi::tbb::this_task_arena::isolate(
        [&] { oneapi::tbb::parallel_invoke(std::forward<FunctionsT>(functions)...); });
}

// oneapi::tbb::parallel_sort with the same arguments, isolated.
template <typename... ArgsT> void parallelSort(ArgsT&&... args)
{
    oneapi::tbb::this_task_arena::isolate([&] { oneapi::tbb::parallel_sort(std::forward<ArgsT>(args)...); });
}

} // namespace tgrx_core
