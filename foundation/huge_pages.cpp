#include "foundation/huge_pages.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>

namespace tgrx_core
{

namespace
{

// The x86-64 and arm64 transparent huge page size.
constexpr std::uintptr_t kHugePageBytes = std::uintptr_t(2) << 20;

// Under an address-space limit, one malloc arena per this much of it. Each
// arena beyond the main one reserves 64 MB of address space (glibc's
// HEAP_MAX_SIZE on 64-bit), and glibc allows eight arenas per core: on 8
// cores, 4 GB of reservations that a limit of a few hundred MB cannot hold.
// The threads then fail in turn to make arenas and retry in the others, so
// that a run fails many seconds after the time its success would take, and
// fails where the memory it uses would fit. This way the reservations take
// at most an eighth of the limit.
constexpr rlim_t kAddressSpacePerArena = rlim_t(512) << 20;
// The most arenas mallopt is asked for: far more than any machine's cores.
constexpr rlim_t kMostArenas = 1024;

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
    // Without a limit glibc's default number of arenas stays: fewer make the
    // threads wait for one another's allocations.
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    {
        rlim_t const arenas = std::clamp(limit.rlim_cur / kAddressSpacePerArena, rlim_t(1), kMostArenas);
        ::mallopt(M_ARENA_MAX, static_cast<int>(arenas));
    }
}

} // namespace tgrx_core
