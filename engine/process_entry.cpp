#include "engine/process_entry.hpp"

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/locks.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <istream>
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
