#pragma once
// WorkTeamT: the threads that share one thread's short runs of work. A
// location search is a run of many small items (microseconds each) that
// the calling thread, its owner, starts alone; helpers join it while it
// runs, and a run ends when the owner has its result. Runs follow one
// another every few tens of microseconds, so helpers stay awake a while
// between them instead of being started for each.
//
// How a run goes (share):
// - Every member, the owner and the helpers that join, runs one loop: it
//   takes items from a shared counter, next up to items, and runs
//   item(c, member); then it runs tail(member), work of its own that may
//   take parts of items still in work, and returns how many pieces it ran.
//   The owner alone offers seats, between its items.
// - The owner starts alone: work that ends within about a helper's wake-up
//   (kSoloTime) wakes none, nor work whose ready() does not hold yet. When
//   runs of the kind took long of late (recent > kLongRun) it offers seats
//   at once. While the machine seems busy with other work (helpers ran far
//   less than their share over a window of kHelpWindow), it works alone for
//   a solo spell. setAlwaysShare (tests) offers seats at once, always.
// - Seats: the owner publishes the run (its job and how many seats) in one
//   word, the run's generation in the high 32 bits and the seats left in
//   the low ones; a helper takes a seat with a compare-and-swap of that
//   word and runs the job once. The owner closes the run by swapping the
//   seats left to 0 and waits for every seat taken to be done: the job, a
//   lambda in the owner's frame, is never run after the run was closed.
// - Helpers (at most members - 1 alive) are started through the launcher
//   when a run offers more seats than there are helpers. A helper that
//   finds no seat waits kLinger for the next run (longer than an owner
//   takes between two runs) and then ends; the check of the live helpers
//   when seats are offered and a helper's last look for seats as it ends
//   are sequentially consistent, so no seat is left without a helper.
// - Errors: the first exception of any thread in a run (an error, or the
//   operation's cancel) marks the run failed and is kept. Every item loop
//   stops taking items, every wait inside the run (waitUntil) looks at the
//   mark before its condition and leaves with WorkTeamStoppedT, and so does
//   checkRun, which a job calls before each step of its own (its tails,
//   its steals): after an error no thread starts more work of the run than
//   the step it is in, and none waits for work that will never be done.
//   The owner's close waits for the helpers and then rethrows the kept
//   error. Should the owner's own part throw, the run scope (RunT) marks
//   the run failed and waits for the helpers as it is destroyed, before
//   the frame the job lives in goes away. A helper that cannot be
//   launched (no memory for its task) is not retried in that run: the run
//   goes on with the helpers it has, or the owner alone.
// - Member ids: the owner is 0, a helper what the launcher gives it: the
//   oneTBB arena's slot (ArenaTeamT), in which a worker mostly comes
//   back to the slot it had, so that the rows a helper walks as "its own"
//   from run to run stay in its cache.
//
// Waits and wake-ups (the team's concurrency in one place):
// - What a wait inside a run can wait for is a FlagT (set once) or a
//   CountDownT (done at zero), of the team or of a job: its set() or
//   countDown() stores the change and wakes the sleeping waits in one
//   call, so that no change can be left unsignalled. The team's own
//   conditions are the same types: the run's failure mark (a FlagT), and
//   the seats not yet done (a CountDownT of the seats offered, counted
//   down by each helper that ends its seat and, at the close, by the
//   owner for the seats no helper took).
// - A wait (the owner's close, waitUntil) spins first, looking at its
//   condition between pauses (BackOffT), for at most kSpinTime, and then
//   sleeps in the kernel on the team's wake word (m_Wake, with
//   std::atomic::wait) until a change raises it. No wake-up is lost: a
//   waiter reads the word, then looks at its condition, then sleeps only
//   while the word still holds what it read; a change is stored before
//   the raise that follows it (release, and the waiter's read is
//   acquire), so either the waiter's look sees the change, or the raise
//   comes after its read and the sleep ends at once or by the notify that
//   follows the raise. The wait has no timeout: every condition it can
//   wait for is raised by a call that also wakes it, and the thread that
//   will make the change is already running the step that makes it (or
//   fails the run, which wakes every wait too).
// - kSpinTime, 50 us (why that long): a sleep costs a wait the time until
//   the scheduler runs the waiter again after the notify, and its waker a
//   system call: here (bench/work_team_bench, 8 CPUs) 7 us at the median
//   and 11 us at the 90th percentile, 2 us for the waker, on a machine
//   doing little else, and 15, 30 and 6 us beside other work. A spin of
//   about that cost wastes at most about as much as a sleep would have
//   (and far less than a long stall). Most waits are far shorter and
//   never sleep: of the waits that did not end at once in the whole-pack
//   benchmark (10,000 islands, 2 to 8 threads, also 8 threads on 2 CPUs),
//   84% or more ended within 20 us and 98.5% or more within 50 us (at 2
//   threads 98% and all but a few). One that outlasts it is a stall (the
//   awaited thread was preempted, or its item is long): the sleeping
//   thread gives its CPU to other work (another process, or this one's
//   other threads), while its oneTBB worker stays in the run.
// - A helper's wait for the next run (kLinger) only spins, reading the
//   seats word, and then ends the helper.
//
// The team is used by one owner thread at a time; only the owner calls
// share, RunT, setAlwaysShare and stop.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>

namespace tgrx_core
{

// The rounds of a spin: a pause, and now and then a yield for a busy
// machine's other work (a yield alone would return later than most waits
// end), for at most the spin's time from its first round; then the waiter
// sleeps, or gives up (see WorkTeamT).
class BackOffT
{
public:
    explicit BackOffT(std::chrono::microseconds limit);
    // One round; false, without a pause, once the spin has lasted its time.
    bool pause();

private:
    std::chrono::microseconds m_Limit;
    std::chrono::steady_clock::time_point m_Until{};
    unsigned m_Round = 0;
    bool m_Over = false;
};

// What a wait inside a failed run throws, so that the thread leaves its
// part; the run's kept error is what the owner sees.
struct WorkTeamStoppedT
{
};

class WorkTeamT
{
public:
    // How long the owner works alone before it offers seats.
    static constexpr std::chrono::microseconds kSoloTime{15};
    // When runs of a kind took longer than this of late, the next offers
    // its seats at once.
    static constexpr std::chrono::microseconds kLongRun{30};
    // How long a helper waits, awake, for the next run.
    static constexpr std::chrono::microseconds kLinger{60};
    // How long a wait inside a run spins before it sleeps (see above).
    static constexpr std::chrono::microseconds kSpinTime{50};
    // Sharing is judged over windows of at least kHelpWindow: when helpers
    // ran less than kMinHelpedShare of the items they would have run were
    // they as fast as the owner, they did not get CPUs, and waking them
    // costs the owner more than they save. The owner then works alone for
    // kFirstSolo, or twice as long as last time (halved by every good
    // window), at most kMaxSolo.
    static constexpr std::chrono::milliseconds kHelpWindow{20};
    static constexpr double kMinHelpedShare = 0.4;
    static constexpr std::chrono::milliseconds kFirstSolo{50};
    static constexpr std::chrono::milliseconds kMaxSolo{1000};

    using RecentT = std::chrono::duration<float, std::micro>;

    // Starts helper threads for a team.
    class LauncherT
    {
    public:
        virtual ~LauncherT() = default;
        // Starts one thread that calls team.help(member) once, member in
        // [1, team.members()).
        virtual void launch(WorkTeamT& team) = 0;
    };

    // members: the owner and at most members - 1 helpers.
    WorkTeamT(std::size_t members, LauncherT& launcher);
    WorkTeamT(WorkTeamT const&) = delete;
    WorkTeamT& operator=(WorkTeamT const&) = delete;

    std::size_t members() const { return m_Members; }

    // Tests: every run offers its seats at once (once ready), and no solo
    // spell is taken, so that helpers share the work on a busy machine too.
    void setAlwaysShare(bool always) { m_AlwaysShare = always; }

    // Helpers waiting for a run end; the launcher waits for them before the
    // team goes.
    void stop() { m_Stop.store(true, std::memory_order_relaxed); }

    // A helper thread's body: takes seats, and waits kLinger for more,
    // until none come (or stop).
    void help(std::size_t member);

    // A flag that waits inside a run can wait for (waitUntil): set() stores
    // it and wakes the waits in the same call.
    class FlagT
    {
    public:
        explicit FlagT(WorkTeamT& team) : m_Team(team) {}
        FlagT(FlagT const&) = delete;
        FlagT& operator=(FlagT const&) = delete;

        // Lowers it, while no thread looks at it (before a run uses it).
        void reset() { m_Set.store(false, std::memory_order_relaxed); }
        // Raises it and wakes the waits; whether this call raised it.
        bool set()
        {
            if (m_Set.exchange(true, std::memory_order_acq_rel))
                return false;
            m_Team.signal();
            return true;
        }
        bool isSet() const { return m_Set.load(std::memory_order_acquire); }

    private:
        WorkTeamT& m_Team;
        std::atomic<bool> m_Set{false};
    };

    // A count that waits inside a run can wait for down to zero
    // (waitUntil): the count-down that reaches zero wakes them in the same
    // call.
    class CountDownT
    {
    public:
        explicit CountDownT(WorkTeamT& team) : m_Team(team) {}
        CountDownT(CountDownT const&) = delete;
        CountDownT& operator=(CountDownT const&) = delete;

        // Starts it at count, while no thread looks at it (before a run
        // uses it, or before it is published).
        void reset(std::size_t count) { m_Left.store(count, std::memory_order_relaxed); }
        // Counts n (at most what is left) down; at zero, wakes the waits.
        void countDown(std::size_t n = 1)
        {
            if (n != 0 && m_Left.fetch_sub(n, std::memory_order_acq_rel) == n)
                m_Team.signal();
        }
        bool done() const { return m_Left.load(std::memory_order_acquire) == 0; }

    private:
        WorkTeamT& m_Team;
        std::atomic<std::size_t> m_Left{0};
    };

    // Whether the current run failed: its items should end.
    bool failed() const { return m_Failed.isSet(); }
    // Throws WorkTeamStoppedT when the run failed: a job calls it before
    // each step of its own.
    void checkRun() const
    {
        if (failed())
            throw WorkTeamStoppedT{};
    }
    // Waits inside a run until the flag is set, or the count done; leaves
    // with WorkTeamStoppedT when the run fails meanwhile (also when the
    // condition holds by then).
    void waitUntil(FlagT const& flag) const
    {
        waitInRun([&flag] { return flag.isSet(); }, [] { return false; });
    }
    void waitUntil(CountDownT const& count) const
    {
        waitInRun([&count] { return count.done(); }, [] { return false; });
    }
    // The same, running meanwhile() (which says whether it did some work)
    // instead of backing off while it finds work; work it does not find
    // when it looks does not wake the wait.
    template <class MeanwhileT> void waitUntil(CountDownT const& count, MeanwhileT const& meanwhile) const
    {
        waitInRun([&count] { return count.done(); }, meanwhile);
    }

    // One run of shared work, by the owner: the seats it offers to helpers
    // and the end that every path out of it goes through.
    class RunT
    {
    public:
        // job(member): a helper's part of the run; it lives until the run
        // is closed.
        template <class JobT>
        RunT(WorkTeamT& team, JobT const& job)
            : RunT(
                  team, [](void const* p, std::size_t member) { (*static_cast<JobT const*>(p))(member); },
                  &job)
        {
        }
        RunT(RunT const&) = delete;
        RunT& operator=(RunT const&) = delete;
        // When the run was not closed (the owner's part threw): the run
        // fails, and the helpers in it are waited for. Never throws.
        ~RunT();

        // Offers seats to up to seats helpers, once.
        void offer(std::size_t seats);
        bool offered() const { return m_Offered; }
        // The owner's own part: what it throws fails the run and is kept
        // (the first error of the run wins) for close.
        template <class PartT> void own(PartT const& part)
        {
            try
            {
                part();
            }
            catch (...)
            {
                m_Team.fail(std::current_exception());
            }
        }
        // Closes the seats and waits for the helpers that took one; how
        // many did. Rethrows the run's first error.
        std::size_t close();

    private:
        RunT(WorkTeamT& team, void (*invoke)(void const*, std::size_t), void const* job);
        // close without the rethrow.
        std::size_t end();

        WorkTeamT& m_Team;
        bool m_Offered = false;
        bool m_Closed = false;
    };

    // A shared run of items (see the design above): item(c, member) for c
    // from next up to items, then tail(member) on every thread, which
    // returns how many pieces of work it ran; tailItems: the most of them
    // that helpers could take. recent: how long runs of this kind took of
    // late, updated. Rethrows the first error of any thread.
    template <class ItemT, class ReadyT, class TailT>
    void share(std::atomic<std::size_t>& next, std::size_t items, ItemT const& item, ReadyT const& ready,
               TailT const& tail, std::size_t tailItems, RecentT& recent);

private:
    // Wakes the waits that sleep, to look at their conditions again: only
    // FlagT and CountDownT call it, as they change.
    void signal()
    {
        m_Wake.fetch_add(1);
        m_Wake.notify_all();
    }
    // await, leaving a failed run (see waitUntil).
    template <class DoneT, class MeanwhileT>
    void waitInRun(DoneT const& done, MeanwhileT const& meanwhile) const
    {
        await(
            [&]
            {
                checkRun();
                return done();
            },
            meanwhile);
    }
    // Spins, then sleeps on m_Wake, until done() holds (see above).
    template <class DoneT, class MeanwhileT> void await(DoneT const& done, MeanwhileT const& meanwhile) const
    {
        BackOffT backOff(kSpinTime);
        for (;;)
        {
            std::uint32_t const wake = m_Wake.load(std::memory_order_acquire);
            if (done())
                return;
            if (!meanwhile() && !backOff.pause())
                m_Wake.wait(wake, std::memory_order_acquire);
        }
    }
    // Keeps the run's first error and marks the run failed.
    void fail(std::exception_ptr error);
    // Takes a seat of the current run and runs its job; whether there was one.
    bool takeSeat(std::size_t member);
    // Counts a run that offered seats (helpers of them; pieces of work in
    // all, helped of them run by helpers) and, at the end of a window,
    // decides on a solo spell.
    void judgeHelp(std::chrono::steady_clock::time_point start, std::size_t pieces, std::size_t helpers,
                   std::size_t helped);
    // Whether the owner works alone now.
    bool solo(std::chrono::steady_clock::time_point now) const { return !m_AlwaysShare && now < m_SoloUntil; }
    bool shareAtOnce() const { return m_AlwaysShare || m_Solo.count() == 0; }

    std::size_t m_Members;
    LauncherT& m_Launcher;
    bool m_AlwaysShare = false;

    // The run's seats, on cache lines of their own: waiting helpers read
    // the word all the time.
    alignas(64) std::atomic<std::uint64_t> m_Word{0};
    std::uint32_t m_Generation = 0;
    std::size_t m_Seats = 0;
    void (*m_pInvoke)(void const*, std::size_t) = nullptr;
    void const* m_pJob = nullptr;
    // The seats offered that are not done yet: taken ones count down as
    // their helpers end them, the others at the close.
    alignas(64) CountDownT m_SeatsLeft{*this};
    FlagT m_Failed{*this};
    std::exception_ptr m_Error;
    // Raised by signal(); the waits of a run that spun kSpinTime sleep on
    // it.
    alignas(64) std::atomic<std::uint32_t> m_Wake{0};
    // Helpers alive (started, in a run or waiting for one), and whether
    // they are to end.
    alignas(64) std::atomic<std::size_t> m_Helpers{0};
    std::atomic<bool> m_Stop{false};

    // The owner's judgement of how much helpers help (kHelpWindow).
    std::chrono::steady_clock::time_point m_WindowStart{};
    std::size_t m_WindowPieces = 0;
    double m_WindowFair = 0.0;
    std::size_t m_WindowHelped = 0;
    std::chrono::steady_clock::time_point m_SoloUntil{};
    std::chrono::milliseconds m_Solo{0};
};

template <class ItemT, class ReadyT, class TailT>
void WorkTeamT::share(std::atomic<std::size_t>& next, std::size_t items, ItemT const& item,
                      ReadyT const& ready, TailT const& tail, std::size_t tailItems, RecentT& recent)
{
    auto const start = std::chrono::steady_clock::now();
    std::size_t const work = items + tailItems;
    std::size_t const helpers = solo(start) || work == 0 ? 0 : std::min(m_Members, work) - 1;
    // The tail pieces the helpers ran: the work of a run is mostly there,
    // while the owner often takes most of its short first items.
    std::atomic<std::size_t> helperTail{0};
    std::size_t own = 0;
    std::size_t ownTail = 0;
    RunT* pRun = nullptr;
    // Every member's part, the owner's and the helpers' jobs alike; the
    // owner (member 0) also offers the seats, once the run is worth it.
    auto const part = [&](std::size_t member)
    {
        for (std::size_t c = next.fetch_add(1); c < items && !failed(); c = next.fetch_add(1))
        {
            item(c, member);
            if (member != 0)
                continue;
            ++own;
            if (helpers > 0 && !pRun->offered() &&
                (m_AlwaysShare || std::chrono::steady_clock::now() - start > kSoloTime) && ready())
                pRun->offer(helpers);
        }
        if (failed())
            return;
        std::size_t const pieces = tail(member);
        if (member == 0)
            ownTail = pieces;
        else
            helperTail.fetch_add(pieces, std::memory_order_relaxed);
    };
    RunT run(*this, part);
    pRun = &run;
    run.own(
        [&]
        {
            // When runs of this kind took much longer than a wake-up of
            // late, the next (most likely as long) offers its seats at once:
            // to helpers still waiting from the last run, or woken ones, up
            // by the time the first item is done. Not in a busy spell: a
            // helper the system does not run would hold the first items,
            // which all others wait for.
            if (helpers > 0 && (recent > kLongRun || m_AlwaysShare) && shareAtOnce() && ready())
                run.offer(helpers);
            part(0);
        });
    run.close();
    if (run.offered() && !m_AlwaysShare)
    {
        std::size_t const theirTail = helperTail.load(std::memory_order_relaxed);
        judgeHelp(start, items + ownTail + theirTail, helpers, items - own + theirTail);
    }
    // A short run now and then (an island that fits low) does not change
    // what the next most likely takes.
    recent = 0.75f * recent + 0.25f * RecentT(std::chrono::steady_clock::now() - start);
}

} // namespace tgrx_core
