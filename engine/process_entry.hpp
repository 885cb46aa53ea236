#pragma once
// Process-level duties of the engine executable around its one operation:
// the published engine that SIGQUIT cancels, the cancel thread's wait for the
// signal, the parent watchdog and the closing "fin" handshake with the host.
//
// SIGINT cancels exactly as SIGQUIT does: a terminal's Ctrl-C reaches the
// host and the engine alike, and the engine must then end the way a host's
// SIGQUIT ends it, whatever it is doing at that moment (reading its input,
// running the script). SIGXCPU, which the kernel sends once the process
// has used its CPU time soft limit, cancels too, and turns the end into a
// failure that says so, instead of killing the process. Once the engine
// waits for "fin" the operation has ended and its frames are out, so a
// cancel changes nothing there: the host's "fin" or the end of its stream
// ends that wait. The three signals are blocked in every thread and taken by
// the cancel thread alone; the first of them counts, later ones of any kind
// stay pending without effect. Child processes start with them unblocked
// (engine/child_processes.hpp).

#include "engine/engine.hpp"

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>

namespace tgrx_core
{

struct EngineInputT;

// The engine of the run, guarded by the engine mutex: publication, cancel
// and deletion are serialised, so a cancel never meets an engine that is
// being deleted.
class PublishedEngineT
{
public:
    PublishedEngineT() = default;
    PublishedEngineT(PublishedEngineT const&) = delete;
    PublishedEngineT& operator=(PublishedEngineT const&) = delete;

    // Under the mutex: creates the engine, publishes it and wakes a waiting
    // canceller. The engine stays valid until destroy(). std::logic_error
    // when an engine is already published; the engine's own failures pass
    // through with nothing published.
    EngineT& create(EngineInputT const& input);
    // Makes the cancel notice readable, then waits until an engine is
    // published and cancels it while holding the mutex; with a failure (a
    // text that lives as long as the process), the cancel ends the
    // operation with FATAL_ERROR and that reason.
    void cancelWhenPublished(char const* failure = nullptr);
    // The failure a cancel came with, or null.
    char const* failure() const { return m_pFailure.load(); }
    // A descriptor that becomes readable once a cancel came (an eventfd
    // above the standard descriptors, close-on-exec), so that a read of the
    // input stream, before any engine exists, can wait for it beside its
    // input. Opened by the first call, which must come before a cancel can;
    // -1 when none could be opened.
    int cancelNotice();
    // Under the mutex: deletes the published engine, if any.
    void destroy();
    bool isPublished() const;

private:
    mutable boost::mutex m_Mutex;
    boost::condition_variable m_Published;
    std::unique_ptr<EngineT> m_pEngine;
    int m_CancelNotice = -1;
    std::atomic<char const*> m_pFailure{nullptr};
};

// The process's one published engine; created before main runs and never
// destroyed, so detached threads may still wait on it while the process exits.
PublishedEngineT& processEngine();

// SIGQUIT, SIGINT and SIGXCPU: the signals the engine takes for itself.
sigset_t engineSignals();
// Blocks the engine's signals in the calling thread's mask; threads created
// afterwards inherit it.
void blockQuitSignal();
// A write that fails must not kill the process: a host that closed its end
// of standard output (SIGPIPE), a file beyond the file size limit
// (SIGXFSZ). The writer sees the failure instead.
void ignoreFailedWriteSignals();
// The stack every thread needs, whatever the host's stack limit: a limit
// below it (ulimit -s) would give the threads that the engine and its
// libraries start with default attributes stacks of that size.
constexpr std::size_t kThreadStackBytes = std::size_t(8) << 20;
// Threads started with default attributes from now on get at least
// kThreadStackBytes of stack.
void ensureThreadStackSize();
// Everything the process needs before any other thread exists: the cancel
// signals blocked, failed writes reported instead of killing, and threads
// with enough stack; nothing in the interpreter mode (see
// engine/python_mode.hpp), which is a plain Python process. In the form of
// an entry of an executable's .preinit_array: the dynamic loader runs it
// before the initialisers of shared libraries, which may start threads,
// while the process has its one thread.
void prepareProcessAtLoad(int argc, char** argv, char** envp);
// Runs body on the calling thread when its stack may grow to
// kThreadStackBytes, else on a new thread with a stack of that size, which
// the caller joins; returns what body returns.
int runWithEnoughStack(int (*body)(void* argument), void* argument);
// std::terminate's handler for the process. An exception that nothing can
// catch, because it left a library's own thread (oneTBB's "pthread_create
// has failed", thrown in the worker that was starting the next one) or an
// allocation that failed where no handler exists (std::bad_alloc), means the
// machine ran out of memory or threads: the process then ends with
// FATAL_ERROR, saying why on the standard error, instead of aborting with a
// core dump. So does a terminate without an exception once an allocation has
// failed (counted from here on, foundation/allocation_failures.hpp): the
// runtime found no memory for the exception it was to throw. Any other
// reason terminates as before.
void endForLackOfResourcesOnTerminate();
// The code the process ends with once its operation has sent the closing
// phase: the host has the result then, and a failure after it (a library
// thread that cannot start another while the process winds down) must not
// take it back. The terminate handler above then writes "Warning: " and the
// reason on the standard error, no frame reaching a host that has read its
// last, and ends with this code instead of FATAL_ERROR.
void keepEndCode(int code) noexcept;

// The cancel thread's body: takes one of the engine's signals with sigwait
// (they must be blocked in every thread), then cancels the engine once it is
// published, for SIGXCPU with the failure that the CPU time limit was reached.
void waitForQuitAndCancel(PublishedEngineT& engine);

// The watchdog's body: while getppid() is parent, sleeps 5 s; as soon as it
// differs, ends the whole process with exit code 255.
[[noreturn]] void waitWhileParentAlive(std::int32_t parent);

// Reads in in chunks of exactly 3 bytes until a chunk reads "fin" or the
// input ends (or fails).
void waitForFin(std::istream& in);

} // namespace tgrx_core
