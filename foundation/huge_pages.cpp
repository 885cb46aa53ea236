#include "foundation/huge_pages.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

namespace tgrx_core
{

namespace
{

// The x86-64 and arm64 transparent huge page size.
constexpr std::uintptr_t kHugePageBytes = std::uintptr_t(2) << 20;

} // namespace

void adviseHugePages(void const* data, std::size_t bytes)
{
    auto const start = reinterpret_cast<std::uintptr_t>(data);
    std::uintptr_t const first = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    std::uintptr_t const last = (start + bytes) & ~(kHugePageBytes - 1);
    if (data == nullptr || last <= first)
        return;
    // A refusal (no transparent huge pages in this kernel) leaves ordinary pages.
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void setUpProcessHeap()
{
    // A refusal leaves glibc's default (128 kB) steps.
    ::mallopt(M_TOP_PAD, 16 << 20);
}

} // namespace tgrx_core
