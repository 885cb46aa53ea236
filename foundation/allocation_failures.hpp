#pragma once
// Allocations that failed, counted per thread and for the process.
//
// A library that turns every exception inside a call into a plain failure
// (Clipper's Execute returns false, and ClipperOffset's Execute, which runs a
// Clipper of its own, returns an empty result) hides a lack of memory behind
// what looks like invalid input. A watch around such a call tells the two
// apart: it sees whether an allocation failed on its thread during the call.
// The count is kept by the process's new handler, which operator new calls
// when it finds no memory; the handler counts and throws std::bad_alloc, as
// operator new does without one. It replaces any handler installed before.

#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace tgrx_core
{

// Installs the counting new handler (once; later calls do nothing).
void countAllocationFailures() noexcept;

// Whether an allocation has failed in the process since the counting began.
bool anyAllocationFailed() noexcept;

class AllocationFailureWatchT
{
public:
    // Starts watching the calling thread; installs the counting handler.
    AllocationFailureWatchT() noexcept;

    // Whether an allocation failed on this thread since construction.
    bool failed() const noexcept;
    // std::bad_alloc when one did.
    void throwIfFailed() const;

private:
    std::uint64_t m_Start;
};

// Runs call and returns what it returns; std::bad_alloc when an allocation
// failed on this thread meanwhile (which call may have swallowed).
template <typename CallT> decltype(auto) withAllocationsChecked(CallT&& call)
{
    AllocationFailureWatchT const watch;
    if constexpr (std::is_void_v<decltype(std::forward<CallT>(call)())>)
    {
        std::forward<CallT>(call)();
        watch.throwIfFailed();
    }
    else
    {
        auto result = std::forward<CallT>(call)();
        watch.throwIfFailed();
        return result;
    }
}

} // namespace tgrx_core
