#pragma once
// Fails a real allocation of oneTBB: the small-object allocations of the
// tasks that task_group::run, task_arena::enqueue and parallel_for make.
// Their entry points are defined here, in the test executable (or a
// library preloaded into the engine), where they take precedence over the
// library's for every call the executable (and the engine's static
// libraries in it) makes; each call is counted and, when it is the armed
// one, throws std::bad_alloc instead of reaching the library. Include this
// header in one source of a test executable (or library) only.
//
// A failure that leaves a oneTBB wait blocked would hang the test: a
// HangWatchT ends the process with a message instead.

#include "foundation/deadline.hpp"

#include <oneapi/tbb/detail/_small_object_pool.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace tbb_allocation_faults
{

namespace detail
{

inline std::atomic<long> g_Calls{0};
// The calls left until the one that fails (0: none fails).
inline std::atomic<long> g_Countdown{0};
inline std::atomic<bool> g_Failed{false};

inline void countCall()
{
    g_Calls.fetch_add(1);
    long left = g_Countdown.load();
    while (left > 0 && !g_Countdown.compare_exchange_weak(left, left - 1))
    {
    }
    if (left == 1)
    {
        g_Failed.store(true);
        std::fprintf(stderr, "oneTBB's allocation %ld fails\n", g_Calls.load());
        throw std::bad_alloc();
    }
}

template <class FunctionT> FunctionT library(char const* symbol)
{
    auto const function = reinterpret_cast<FunctionT>(dlsym(RTLD_NEXT, symbol));
    if (function == nullptr)
    {
        std::fprintf(stderr, "oneTBB's %s not found\n", symbol);
        std::abort();
    }
    return function;
}

} // namespace detail

// Counts oneTBB's allocations from now on; the nth (1: the next) throws
// std::bad_alloc, none when nth is 0.
inline void failAllocation(long nth)
{
    detail::g_Failed.store(false);
    detail::g_Calls.store(0);
    detail::g_Countdown.store(nth);
}

// Whether the armed allocation came and failed.
inline bool failed()
{
    return detail::g_Failed.load();
}

// The allocations since failAllocation.
inline long allocations()
{
    return detail::g_Calls.load();
}

// Ends the process, naming what hung, when it is not destroyed within the
// limit.
class HangWatchT
{
public:
    HangWatchT(char const* what, std::chrono::seconds limit)
        : m_Deadline(limit,
                     [what, limit]
                     {
                         std::fprintf(stderr, "%s did not end within %lld s\n", what,
                                      static_cast<long long>(limit.count()));
                         std::abort();
                     })
    {
    }

private:
    DeadlineT m_Deadline;
};

} // namespace tbb_allocation_faults

namespace tbb::detail::r1
{

void* allocate(d1::small_object_pool*& pool, std::size_t bytes)
{
    using AllocateT = void* (*)(d1::small_object_pool*&, std::size_t);
    static AllocateT const real = tbb_allocation_faults::detail::library<AllocateT>(
        "_ZN3tbb6detail2r18allocateERPNS0_2d117small_object_poolEm");
    tbb_allocation_faults::detail::countCall();
    return real(pool, bytes);
}

void* allocate(d1::small_object_pool*& pool, std::size_t bytes, d1::execution_data const& data)
{
    using AllocateT = void* (*)(d1::small_object_pool*&, std::size_t, d1::execution_data const&);
    static AllocateT const real = tbb_allocation_faults::detail::library<AllocateT>(
        "_ZN3tbb6detail2r18allocateERPNS0_2d117small_object_poolEmRKNS2_14execution_dataE");
    tbb_allocation_faults::detail::countCall();
    return real(pool, bytes, data);
}

} // namespace tbb::detail::r1
