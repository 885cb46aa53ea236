#include "engine/process_entry.hpp"

#include "foundation/allocation_failures.hpp"
#include "foundation/ret_code.hpp"

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/locks.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <istream>
#include <new>
#include <stdexcept>

#include <pthread.h>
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

// The signals that cancel the operation (see the header).
sigset_t quitSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGINT);
    return set;
}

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

void PublishedEngineT::cancelWhenPublished()
{
    boost::unique_lock<boost::mutex> lock(m_Mutex);
    while (!m_pEngine)
        m_Published.wait(lock);
    m_pEngine->cancel();
}

void PublishedEngineT::destroy()
{
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    m_pEngine.reset();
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

void blockQuitSignal()
{
    sigset_t const set = quitSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void blockQuitSignalAtLoad(int /*argc*/, char** /*argv*/, char** /*envp*/)
{
    blockQuitSignal();
}

void ignoreBrokenPipe()
{
    std::signal(SIGPIPE, SIG_IGN);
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

[[noreturn]] void endWithReason(char const* reason)
{
    writeToStandardError("Fatal error: ");
    writeToStandardError(reason);
    writeToStandardError("\n");
    ::_exit(static_cast<int>(FATAL_ERROR));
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

void waitForQuitAndCancel(PublishedEngineT& engine)
{
    sigset_t const set = quitSignalSet();
    int signal = 0;
    int result;
    while ((result = sigwait(&set, &signal)) == EINTR)
    {
    }
    if (result != 0)
        return;
    engine.cancelWhenPublished();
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
