#include "engine/process_entry.hpp"

#include "engine/python_mode.hpp"
#include "foundation/allocation_failures.hpp"
#include "foundation/ret_code.hpp"

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/locks.hpp>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <istream>
#include <new>
#include <stdexcept>

#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

namespace tgrx_core
{

namespace
{

// How often the watchdog looks at its parent, in seconds.
constexpr std::time_t kParentPollSeconds = 5;

// Exit code of a process whose host went away.
constexpr int kParentGoneExitCode = 255;

constexpr char kFin[3] = {'f', 'i', 'n'};

// Why the operation fails when the CPU time limit is reached.
constexpr char kCpuTimeLimitReached[] = "the CPU time limit was reached (SIGXCPU)";

// Dynamically initialised during static initialisation and never deleted.
PublishedEngineT* const g_ProcessEngine = new PublishedEngineT;

} // namespace

EngineT& PublishedEngineT::create(EngineInputT const& input)
{
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    if (m_pEngine)
        throw std::logic_error("An engine is already published");
    m_pEngine = std::make_unique<EngineT>(input);
    m_Published.notify_all();
    return *m_pEngine;
}

void PublishedEngineT::cancelWhenPublished(char const* failure)
{
    m_pFailure.store(failure);
    if (m_CancelNotice >= 0)
    {
        std::uint64_t const one = 1;
        while (::write(m_CancelNotice, &one, sizeof one) < 0 && errno == EINTR)
        {
        }
    }
    boost::unique_lock<boost::mutex> lock(m_Mutex);
    while (!m_pEngine)
        m_Published.wait(lock);
    if (failure != nullptr)
        m_pEngine->stopWithFailure(failure);
    else
        m_pEngine->cancel();
}

void PublishedEngineT::destroy()
{
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    m_pEngine.reset();
}

int PublishedEngineT::cancelNotice()
{
    if (m_CancelNotice < 0)
    {
        int const notice = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // Never one of the standard descriptors, which a host may have left
        // closed and which the engine reads and writes by number.
        m_CancelNotice = notice > STDERR_FILENO || notice < 0
                             ? notice
                             : ::fcntl(notice, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (notice >= 0 && notice != m_CancelNotice)
            ::close(notice);
    }
    return m_CancelNotice;
}

bool PublishedEngineT::isPublished() const
{
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    return static_cast<bool>(m_pEngine);
}

PublishedEngineT& processEngine()
{
    return *g_ProcessEngine;
}

sigset_t engineSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGXCPU);
    return set;
}

void blockQuitSignal()
{
    sigset_t const set = engineSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool isPythonMode(char const* argv0)
{
    if (argv0 == nullptr)
        return false;
    char const* const slash = std::strrchr(argv0, '/');
    return std::strcmp(slash != nullptr ? slash + 1 : argv0, kPythonModeName) == 0;
}

void ignoreFailedWriteSignals()
{
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

void ensureThreadStackSize()
{
    pthread_attr_t defaults;
    if (pthread_getattr_default_np(&defaults) != 0)
        return;
    std::size_t size = 0;
    if (pthread_attr_getstacksize(&defaults, &size) == 0 && size < kThreadStackBytes &&
        pthread_attr_setstacksize(&defaults, kThreadStackBytes) == 0)
        pthread_setattr_default_np(&defaults);
    pthread_attr_destroy(&defaults);
}

void prepareProcessAtLoad(int argc, char** argv, char** /*envp*/)
{
    if (argc > 0 && isPythonMode(argv[0]))
        return;
    blockQuitSignal();
    ignoreFailedWriteSignals();
    ensureThreadStackSize();
}

namespace
{

struct StackRunT
{
    int (*m_Body)(void*);
    void* m_pArgument;
    int m_Result = 1;
};

void* runStackRun(void* run)
{
    StackRunT& stackRun = *static_cast<StackRunT*>(run);
    stackRun.m_Result = stackRun.m_Body(stackRun.m_pArgument);
    return nullptr;
}

// Whether the calling (main) thread's stack may grow to kThreadStackBytes.
bool mainStackIsEnough()
{
    rlimit limit{};
    return ::getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
           limit.rlim_cur >= kThreadStackBytes;
}

} // namespace

int runWithEnoughStack(int (*body)(void* argument), void* argument)
{
    if (mainStackIsEnough())
        return body(argument);
    StackRunT run{body, argument};
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return body(argument);
    pthread_t thread;
    bool const started = pthread_attr_setstacksize(&attributes, kThreadStackBytes) == 0 &&
                         pthread_create(&thread, &attributes, &runStackRun, &run) == 0;
    pthread_attr_destroy(&attributes);
    // No thread to be had: the work may still fit in the stack there is.
    if (!started)
        return body(argument);
    pthread_join(thread, nullptr);
    return run.m_Result;
}

namespace
{

std::terminate_handler g_PreviousTerminate = nullptr;

// oneTBB's text for a worker thread it could not start.
constexpr char kThreadStartFailure[] = "pthread_create has failed";

// The text of an exception that tells of a lack of memory or threads, or null.
char const* lackOfResources(std::exception_ptr const& current) noexcept
{
    try
    {
        std::rethrow_exception(current);
    }
    catch (std::bad_alloc const&)
    {
        return "out of memory";
    }
    catch (std::runtime_error const& e)
    {
        if (std::strncmp(e.what(), kThreadStartFailure, sizeof kThreadStartFailure - 1) == 0)
            return e.what();
    }
    catch (...)
    {
    }
    return nullptr;
}

void writeToStandardError(char const* text) noexcept
{
    std::size_t left = std::strlen(text);
    while (left > 0)
    {
        ssize_t const n = ::write(STDERR_FILENO, text, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        left -= static_cast<std::size_t>(n);
    }
}

// The operation's code once its closing phase is out; -1 before.
std::atomic<int> g_EndCode{-1};

[[noreturn]] void endWithReason(char const* reason)
{
    // Several threads may fail at once (oneTBB's workers that cannot start
    // the next one): the first tells why, in one write, and ends the
    // process; the others wait for that.
    static std::atomic_flag ending = ATOMIC_FLAG_INIT;
    if (ending.test_and_set())
        for (;;)
            ::pause();
    // Before the result is out, a failure of the run; after it, a warning
    // beside the result's code.
    int const kept = g_EndCode.load();
    char line[320];
    int const length = kept < 0 ? std::snprintf(line, sizeof line, "Fatal error: %s\n", reason)
                                : std::snprintf(line, sizeof line, "Warning: %s, after the operation ended\n", reason);
    // A longer reason is cut short, its line ended all the same.
    if (length >= static_cast<int>(sizeof line))
        line[sizeof line - 2] = '\n';
    writeToStandardError(line);
    ::_exit(kept < 0 ? static_cast<int>(FATAL_ERROR) : kept);
}

[[noreturn]] void terminateProcess()
{
    if (std::exception_ptr const current = std::current_exception())
    {
        if (char const* const reason = lackOfResources(current))
            endWithReason(reason);
    }
    // Without an exception: the runtime could not make the exception a
    // failed allocation throws (no memory, and its reserve used up), and
    // terminates instead.
    else if (anyAllocationFailed())
    {
        endWithReason("out of memory");
    }
    if (g_PreviousTerminate != nullptr)
        g_PreviousTerminate();
    std::abort();
}

} // namespace

void endForLackOfResourcesOnTerminate()
{
    countAllocationFailures();
    std::terminate_handler const previous = std::set_terminate(&terminateProcess);
    if (previous != &terminateProcess)
        g_PreviousTerminate = previous;
}

void keepEndCode(int code) noexcept
{
    g_EndCode.store(code);
}

void waitForQuitAndCancel(PublishedEngineT& engine)
{
    sigset_t const set = engineSignals();
    int signal = 0;
    int result;
    while ((result = sigwait(&set, &signal)) == EINTR)
    {
    }
    if (result != 0)
        return;
    engine.cancelWhenPublished(signal == SIGXCPU ? kCpuTimeLimitReached : nullptr);
}

void waitWhileParentAlive(std::int32_t parent)
{
    while (getppid() == static_cast<pid_t>(parent))
    {
        timespec remaining{kParentPollSeconds, 0};
        // A signal handler may cut the sleep short; sleep on for the rest.
        while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR)
        {
        }
    }
    // The host's log gets the reason; it may be some other process's.
    char reason[160];
    std::snprintf(reason, sizeof reason,
                  "The engine ends: its parent, process %d (-b), is gone; its parent now is process %d\n",
                  static_cast<int>(parent), static_cast<int>(getppid()));
    writeToStandardError(reason);
    // Whatever the other threads are doing: no destructors, no flushing.
    _exit(kParentGoneExitCode);
}

void waitForFin(std::istream& in)
{
    // A failed read of the input stream may have left the stream failed while
    // bytes remain; the handshake reads on from where it stands.
    in.clear();
    char chunk[3];
    for (;;)
    {
        in.read(chunk, sizeof chunk);
        if (in.gcount() != static_cast<std::streamsize>(sizeof chunk))
            return;
        if (std::memcmp(chunk, kFin, sizeof chunk) == 0)
            return;
    }
}

} // namespace tgrx_core
