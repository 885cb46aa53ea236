// The waits of the CPU device's work team (foundation/work_team.hpp), its
// helpers oneTBB workers (ArenaTeamT). Two tables:
//
// held: one run of a team of 8 members in which one item is held for 50 ms
// (it sleeps) while every other member waits for it: the helpers in their
// items (waitUntil), and when a helper holds, the owner in its item. Per
// case the wall time, the CPU time the waiting threads spent in their
// waits (each measures its own, RUSAGE_THREAD) and that of the whole
// process meanwhile (which adds oneTBB's own idle workers). A wait spins
// for at most WorkTeamT::kSpinTime and then sleeps, so the waiters should
// cost next to nothing, not 7 x 50 ms.
//
// wake-up: how long a thread asleep in std::atomic::wait takes to run again
// after another thread's notify, and what the notify costs the notifier,
// over 2,000 wake-ups, each after the sleeper has slept 1 ms (percentiles
// in microseconds): what a wait pays when it sleeps, against which
// kSpinTime is set.
//
//   work_team_bench [--held-ms 50] [--runs 5] [--members 8]

#include "foundation/arena_team.hpp"

#include <oneapi/tbb/global_control.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace
{

using namespace tgrx_core;
using ClockT = std::chrono::steady_clock;

double cpuMs(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    auto const ms = [](timeval const& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

struct HeldT
{
    double m_WallMs = 0.0;
    double m_WaitersCpuMs = 0.0;
    double m_ProcessCpuMs = 0.0;
    int m_Waiters = 0;
};

// One run of members items: the owner's first item holds (or a helper's),
// every other item waits for it.
HeldT heldRun(WorkTeamT& team, bool ownerHolds, std::chrono::milliseconds hold)
{
    std::atomic<bool> held{false};
    WorkTeamT::FlagT released(team);
    std::atomic<double> waitersCpu{0.0};
    std::atomic<int> waiters{0};
    auto const holdIt = [&]
    {
        std::this_thread::sleep_for(hold);
        released.set();
    };
    auto const item = [&](std::size_t member)
    {
        if ((member == 0) == ownerHolds && !held.exchange(true))
            return holdIt();
        double const before = cpuMs(RUSAGE_THREAD);
        team.waitUntil(released);
        double const spent = cpuMs(RUSAGE_THREAD) - before;
        double sum = waitersCpu.load();
        while (!waitersCpu.compare_exchange_weak(sum, sum + spent))
        {
        }
        waiters.fetch_add(1);
    };
    std::atomic<std::size_t> next{0};
    WorkTeamT::RecentT recent{0};
    double const cpu0 = cpuMs(RUSAGE_SELF);
    auto const t0 = ClockT::now();
    team.share(
        next, team.members(), [&](std::size_t, std::size_t member) { item(member); }, [] { return true; },
        [&](std::size_t member)
        {
            // An owner that took no item holds in its tail.
            if (member == 0 && ownerHolds && !held.exchange(true))
                holdIt();
            return std::size_t(0);
        },
        0, recent);
    HeldT r;
    r.m_WallMs = std::chrono::duration<double, std::milli>(ClockT::now() - t0).count();
    r.m_ProcessCpuMs = cpuMs(RUSAGE_SELF) - cpu0;
    r.m_WaitersCpuMs = waitersCpu.load();
    r.m_Waiters = waiters.load();
    return r;
}

void heldTable(std::size_t members, std::chrono::milliseconds hold, int runs)
{
    oneapi::tbb::global_control const parallelism(oneapi::tbb::global_control::max_allowed_parallelism,
                                                  members);
    ArenaTeamT arena(members);
    WorkTeamT& team = arena.team();
    team.setAlwaysShare(true);
    std::printf(
        "held: %zu members, one item held %lld ms, the others wait for it; WorkTeamT::kSpinTime %lld us\n",
        team.members(), static_cast<long long>(hold.count()),
        static_cast<long long>(WorkTeamT::kSpinTime.count()));
    std::printf("%-14s %4s %8s %10s %18s %18s\n", "holder", "run", "waiters", "wall [ms]",
                "waiters' CPU [ms]", "process CPU [ms]");
    for (bool const ownerHolds : {true, false})
    {
        for (int run = 0; run < runs; ++run)
        {
            HeldT const r = heldRun(team, ownerHolds, hold);
            std::printf("%-14s %4d %8d %10.1f %18.2f %18.2f\n", ownerHolds ? "owner" : "helper", run,
                        r.m_Waiters, r.m_WallMs, r.m_WaitersCpuMs, r.m_ProcessCpuMs);
        }
    }
}

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * double(values.size())))];
}

void wakeUpTable(int rounds)
{
    std::atomic<std::uint32_t> word{0};
    std::atomic<long long> notifiedAt{0};
    std::vector<double> latency(static_cast<std::size_t>(rounds));
    std::vector<double> notifyCost(static_cast<std::size_t>(rounds));
    auto const nanos = [] { return ClockT::now().time_since_epoch() / std::chrono::nanoseconds(1); };
    std::thread sleeper(
        [&]
        {
            for (int i = 0; i < rounds; ++i)
            {
                std::uint32_t const seen = static_cast<std::uint32_t>(i);
                while (word.load(std::memory_order_acquire) == seen)
                    word.wait(seen, std::memory_order_acquire);
                latency[static_cast<std::size_t>(i)] = double(nanos() - notifiedAt.load()) / 1e3;
            }
        });
    for (int i = 0; i < rounds; ++i)
    {
        // Long enough for the sleeper to be asleep in the kernel.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        long long const t = nanos();
        notifiedAt.store(t);
        word.fetch_add(1);
        word.notify_all();
        notifyCost[static_cast<std::size_t>(i)] = double(nanos() - t) / 1e3;
    }
    sleeper.join();
    std::printf("\nwake-up: %d wake-ups of a thread asleep in std::atomic::wait, us\n", rounds);
    std::printf("%-28s %8s %8s %8s %8s\n", "", "median", "90th", "99th", "max");
    for (auto const& [name, values] :
         {std::pair<char const*, std::vector<double> const&>{"notify to running", latency},
          {"notify (the notifier's)", notifyCost}})
        std::printf("%-28s %8.1f %8.1f %8.1f %8.1f\n", name, percentile(values, 0.5), percentile(values, 0.9),
                    percentile(values, 0.99), percentile(values, 1.0));
}

} // namespace

int main(int argc, char** argv)
{
    long heldMs = 50;
    int runs = 5;
    std::size_t members = 8;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        if (std::strcmp(argv[i], "--held-ms") == 0)
            heldMs = std::strtol(argv[i + 1], nullptr, 10);
        else if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--members") == 0)
            members = std::strtoul(argv[i + 1], nullptr, 10);
    }
    heldTable(members, std::chrono::milliseconds(heldMs), runs);
    wakeUpTable(2000);
    return 0;
}
