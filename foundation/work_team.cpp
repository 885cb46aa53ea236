#include "foundation/work_team.hpp"

#include <algorithm>
#include <thread>
#include <utility>

namespace tgrx_core
{

namespace
{

constexpr std::uint64_t kSeatMask = 0xffffffffu;

} // namespace

BackOffT::BackOffT(std::chrono::microseconds limit) : m_Limit(limit) {}

bool BackOffT::pause()
{
    if (m_Over)
        return false;
    // The clock is read at the first round and then every 64th: a pause
    // takes tens of nanoseconds, and the spin's end need not be exact.
    if (m_Round++ % 64 == 0)
    {
        auto const now = std::chrono::steady_clock::now();
        if (m_Round == 1)
        {
            m_Until = now + m_Limit;
        }
        else
        {
            if (now >= m_Until)
            {
                m_Over = true;
                return false;
            }
            std::this_thread::yield();
            return true;
        }
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
    return true;
}

WorkTeamT::WorkTeamT(std::size_t members, LauncherT& launcher)
    : m_Members(std::max<std::size_t>(members, 1)), m_Launcher(launcher)
{
}

WorkTeamT::RunT::RunT(WorkTeamT& team, void (*invoke)(void const*, std::size_t), void const* job)
    : m_Team(team)
{
    // Every helper of the last run is done with it (close or the
    // destructor waited): nothing reads these meanwhile.
    team.m_pInvoke = invoke;
    team.m_pJob = job;
    team.m_Seats = 0;
    team.m_SeatsLeft.reset(0);
    team.m_Failed.reset();
    team.m_Error = nullptr;
}

void WorkTeamT::RunT::offer(std::size_t seats)
{
    if (m_Offered || m_Closed)
        return;
    m_Offered = true;
    WorkTeamT& team = m_Team;
    seats = std::min<std::size_t>(seats, kSeatMask);
    team.m_Seats = seats;
    team.m_SeatsLeft.reset(seats);
    ++team.m_Generation;
    // Sequentially consistent with a helper's end (help): either it sees
    // these seats, or this sees it gone and starts another.
    team.m_Word.store(std::uint64_t(team.m_Generation) << 32 | seats);
    // Helpers enough for the seats; not more than seats in all, nor once
    // every seat is taken (helpers that end meanwhile lower the count).
    std::size_t alive = team.m_Helpers.load();
    for (std::size_t launched = 0;
         alive < seats && launched < seats && (team.m_Word.load() & kSeatMask) != 0;)
    {
        if (!team.m_Helpers.compare_exchange_weak(alive, alive + 1))
            continue;
        try
        {
            team.m_Launcher.launch(team);
        }
        catch (...)
        {
            // No memory for the helper's task (or no thread for it): the
            // run goes on with the helpers it has, or the owner alone, who
            // runs every item no helper takes; the seats no helper takes
            // are counted down at the close.
            team.m_Helpers.fetch_sub(1);
            break;
        }
        ++alive;
        ++launched;
    }
}

std::size_t WorkTeamT::RunT::close()
{
    std::size_t const taken = end();
    WorkTeamT& team = m_Team;
    if (team.failed() && team.m_Error)
        std::rethrow_exception(std::exchange(team.m_Error, nullptr));
    return taken;
}

std::size_t WorkTeamT::RunT::end()
{
    m_Closed = true;
    WorkTeamT& team = m_Team;
    std::size_t taken = 0;
    if (m_Offered)
    {
        std::uint64_t const left = team.m_Word.exchange(std::uint64_t(team.m_Generation) << 32) & kSeatMask;
        taken = team.m_Seats - static_cast<std::size_t>(left);
        // The helpers are in their last items or tails, or leave a failed
        // run at their next step or wait; each counts its seat down as it
        // ends it.
        team.m_SeatsLeft.countDown(static_cast<std::size_t>(left));
        team.await([&team] { return team.m_SeatsLeft.done(); }, [] { return false; });
    }
    return taken;
}

WorkTeamT::RunT::~RunT()
{
    if (m_Closed)
        return;
    // The owner's part threw past own: the helpers leave at their next
    // look at the mark, and are waited for before the job goes.
    m_Team.m_Failed.set();
    end();
}

void WorkTeamT::fail(std::exception_ptr error)
{
    // The first to fail the run keeps its error (the waits of the run
    // leave meanwhile); the owner reads it after the helpers' count-down
    // of their seats, or after its own part.
    if (m_Failed.set())
        m_Error = std::move(error);
}

bool WorkTeamT::takeSeat(std::size_t member)
{
    std::uint64_t word = m_Word.load();
    while ((word & kSeatMask) != 0)
    {
        // A seat of the run whose generation the word holds: its job lives
        // until close has seen this seat done.
        if (!m_Word.compare_exchange_weak(word, word - 1))
            continue;
        try
        {
            m_pInvoke(m_pJob, member);
        }
        catch (...)
        {
            fail(std::current_exception());
        }
        // The owner may sleep in its close.
        m_SeatsLeft.countDown();
        return true;
    }
    return false;
}

void WorkTeamT::help(std::size_t member)
{
    for (;;)
    {
        if (takeSeat(member))
            continue;
        bool seats = false;
        BackOffT backOff(kLinger);
        while (!m_Stop.load(std::memory_order_relaxed))
        {
            if ((m_Word.load(std::memory_order_relaxed) & kSeatMask) != 0)
            {
                seats = true;
                break;
            }
            if (!backOff.pause())
                break;
        }
        if (seats)
            continue;
        // Seats offered while it ends are taken (see RunT::offer).
        m_Helpers.fetch_sub(1);
        takeSeat(member);
        return;
    }
}

void WorkTeamT::judgeHelp(std::chrono::steady_clock::time_point start, std::size_t pieces,
                          std::size_t helpers, std::size_t helped)
{
    if (m_WindowPieces == 0)
        m_WindowStart = start;
    m_WindowPieces += pieces;
    // Helpers as fast as the owner would run this many.
    m_WindowFair += static_cast<double>(pieces * helpers) / static_cast<double>(helpers + 1);
    m_WindowHelped += helped;
    auto const now = std::chrono::steady_clock::now();
    if (now - m_WindowStart < kHelpWindow)
        return;
    if (static_cast<double>(m_WindowHelped) < kMinHelpedShare * m_WindowFair)
    {
        m_Solo = std::clamp(m_Solo * 2, std::chrono::milliseconds(kFirstSolo),
                            std::chrono::milliseconds(kMaxSolo));
        m_SoloUntil = now + m_Solo;
    }
    else
    {
        // One good window in a busy spell is no end of it.
        m_Solo /= 2;
    }
    m_WindowPieces = 0;
    m_WindowFair = 0.0;
    m_WindowHelped = 0;
}

} // namespace tgrx_core
