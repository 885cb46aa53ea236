#pragma once
// Advice for large arrays that are filled at once: back them with
// transparent huge pages, so that the first touch of every 2 MB costs one
// page fault instead of 512. Only advice: where huge pages are off, or the
// array is too small to hold a whole aligned huge page, nothing changes.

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

} // namespace tgrx_core
