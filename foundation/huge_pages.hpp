#pragma once
// Advice for large arrays that are filled at once: back them with
// transparent huge pages, so that the first touch of every 2 MB costs one
// page fault instead of 512. Only advice: where huge pages are off, or the
// array is too small to hold a whole aligned huge page, nothing changes.

#include <cstddef>

namespace tgrx_core
{

// Advises the whole huge pages inside [data, data + bytes); best called
// before the memory is first written.
void adviseHugePages(void const* data, std::size_t bytes);

} // namespace tgrx_core
