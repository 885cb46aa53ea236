#pragma once
// The forms of operator new and delete that a test executable replacing
// operator new(std::size_t) and operator delete(void*) must replace too:
// nothrow, array and sized, each through those two, so that every block is
// allocated and freed by the same pair. A form left to the runtime is served
// by the runtime's own allocator: std::stable_sort's temporary buffer comes
// from the nothrow new, and under AddressSanitizer freeing it through the
// replaced delete is an alloc-dealloc mismatch. (The aligned forms, left to
// the runtime, pair among themselves.) Include this header in the one source
// of the executable that defines the two.

#include <cstddef>
#include <new>

// The replaced pair allocates with malloc and frees with free: GCC, seeing
// free called on a block from new once the calls are inlined, would warn.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size, std::nothrow_t const&) noexcept
{
    try
    {
        return ::operator new(size);
    }
    catch (...)
    {
        return nullptr;
    }
}

void* operator new[](std::size_t size)
{
    return ::operator new(size);
}

void* operator new[](std::size_t size, std::nothrow_t const& nothrow) noexcept
{
    return ::operator new(size, nothrow);
}

void operator delete(void* block, std::size_t) noexcept
{
    ::operator delete(block);
}

void operator delete(void* block, std::nothrow_t const&) noexcept
{
    ::operator delete(block);
}

void operator delete[](void* block) noexcept
{
    ::operator delete(block);
}

void operator delete[](void* block, std::size_t) noexcept
{
    ::operator delete(block);
}

void operator delete[](void* block, std::nothrow_t const&) noexcept
{
    ::operator delete(block);
}
