/*
 * Counts failed allocations from inside the new handler, in a counter per thread and a flag for
 * the process. A watch compares its thread's counter with the value at its start, so other
 * threads' failures do not show.
 */
#include "foundation/allocation_failures.hpp"

#include <atomic>

namespace tgrx_core
{

namespace
{

// A plain integer of the thread's own: read and written by its thread only.
thread_local std::uint64_t t_Failures = 0;
std::atomic<bool> g_AnyFailed{false};

void countAndThrow()
{
    ++t_Failures;
    g_AnyFailed.store(true, std::memory_order_relaxed);
    throw std::bad_alloc();
}

} // namespace

void countAllocationFailures() noexcept
{
    if (std::get_new_handler() != &countAndThrow)
        std::set_new_handler(&countAndThrow);
}

bool anyAllocationFailed() noexcept
{
    return g_AnyFailed.load(std::memory_order_relaxed);
}

AllocationFailureWatchT::AllocationFailureWatchT() noexcept
{
    countAllocationFailures();
    m_Start = t_Failures;
}

bool AllocationFailureWatchT::failed() const noexcept
{
    // Comparing instead of resetting lets watches nest without hiding failures from each other.
    return t_Failures != m_Start;
}

void AllocationFailureWatchT::throwIfFailed() const
{
    if (failed())
        throw std::bad_alloc();
}

} // namespace tgrx_core
