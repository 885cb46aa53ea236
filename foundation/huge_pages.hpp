#pragma once
// Transparent huge pages, so that the first touch of every 2 MB costs one
// page fault instead of 512: advice for the project's own large arrays that
// are filled at once. Only advice: where huge pages are off, or an array is
// too small to hold a whole aligned huge page, nothing changes. And how the
// process's heap grows.

#include <cstddef>
#include <vector>

namespace tgrx_core
{

// Advises the whole huge pages inside [data, data + bytes); best called
// before the memory is first written.
void adviseHugePages(void const* data, std::size_t bytes);

// Gives v room for count elements, advised before any of the new block is
// touched: the elements already there are moved into it after the advice.
// Never shrinks.
template <typename T> void reserveHugePages(std::vector<T>& v, std::size_t count)
{
    if (count <= v.capacity())
        return;
    std::vector<T> grown;
    grown.reserve(count);
    adviseHugePages(grown.data(), count * sizeof(T));
    for (T& element : v)
        grown.push_back(std::move(element));
    v.swap(grown);
}

// The process's heap as the engine runs with it, set once at the top of
// main: glibc's heap grows in steps of 16 MB (M_TOP_PAD), so that a pack
// that fills it with thousands of small shapes, rasters and indexes at once
// asks the kernel for more far less often. Under an address-space limit
// (RLIMIT_AS at start) it keeps to one malloc arena per 512 MB of the limit
// (M_ARENA_MAX), so that the arenas' reservations leave the work its memory
// and a lack of memory ends the run as quickly as its success would. The
// environment is left as it is: a child process of an engine package gets
// the host's.
void setUpProcessHeap();

} // namespace tgrx_core
