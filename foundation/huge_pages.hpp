#pragma once
// Advice for large arrays that are filled at once: back them with
// transparent huge pages, so that the first touch of every 2 MB costs one
// page fault instead of 512. Only advice: where huge pages are off, or the
// array is too small to hold a whole aligned huge page, nothing changes.

#include <cstddef>
#include <optional>
#include <string>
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
// The environment to re-execute in, given the current one: it adds those
// tunables. Nothing when the process should run as it is: the environment
// already sets glibc's tunables (the caller's choice) or preloads a library
// (a tool such as valgrind, or another allocator), or it is the
// re-executed process.
std::optional<std::vector<std::string>> hugePageHeapEnvironment(char const* const* environment);

// Called first thing in main: re-executes the process's own executable with
// the same arguments in that environment. Returns when there is nothing to
// do or the re-execution failed, and the process then runs as it is.
void restartWithHugePageHeap(char* const* argv);

} // namespace tgrx_core
