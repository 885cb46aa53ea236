#pragma once
// Transparent huge pages, so that the first touch of every 2 MB costs one
// page fault instead of 512: advice for large arrays that are filled at
// once, and the whole heap of a process that restarts itself with glibc's
// tunables set. Only advice: where huge pages are off, or an array is too
// small to hold a whole aligned huge page, nothing changes.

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

// glibc's allocator takes its settings (tunables) only when a process
// starts, from the environment. A pack fills its heap with thousands of
// small shapes, rasters and indexes at once; on 4 KB pages every page is a
// fault (which costs a virtual machine several microseconds) and the
// searches miss the TLB. With hugetlb=1 the heap is advised for huge pages,
// and with a top_pad of 16 MB it grows in steps that hold whole ones.
//
// Whether a process started with this environment should re-execute itself
// with those tunables: not when the environment already sets glibc's
// tunables (the caller's choice) or preloads a library (a tool such as
// valgrind, or another allocator), nor in the re-executed process.
bool wantsHugePageHeap(char const* const* environment);

// Re-executes the process's own executable with the same arguments in the
// environment plus the tunables, when wantsHugePageHeap says so. Returns
// when it does not, or when the re-execution failed, and the process then
// runs as it is. Uses only malloc and execve, so that it can run from the
// executable's .preinit_array, before any library's constructor: a restart
// then costs little more than loading the libraries again.
void restartWithHugePageHeap(char* const* argv, char* const* environment);

} // namespace tgrx_core
