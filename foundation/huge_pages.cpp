#include "foundation/huge_pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace tgrx_core
{

namespace
{

// The x86-64 and arm64 transparent huge page size.
constexpr std::uintptr_t kHugePageBytes = std::uintptr_t(2) << 20;

char kTunables[] = "GLIBC_TUNABLES=glibc.malloc.hugetlb=1:glibc.malloc.top_pad=16777216";
// Set in the re-executed process, so that it never re-executes again (glibc
// drops its tunables from the environment of privileged processes).
char kRestarted[] = "TGRX_HUGE_PAGE_HEAP=1";

bool startsWith(char const* entry, std::string_view prefix)
{
    return std::string_view(entry).substr(0, prefix.size()) == prefix;
}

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

bool wantsHugePageHeap(char const* const* environment)
{
    for (char const* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry)
    {
        if (startsWith(*entry, "GLIBC_TUNABLES=") || startsWith(*entry, "LD_PRELOAD=") ||
            startsWith(*entry, "TGRX_HUGE_PAGE_HEAP="))
            return false;
    }
    return true;
}

void restartWithHugePageHeap(char* const* argv, char* const* environment)
{
    if (argv == nullptr || argv[0] == nullptr || !wantsHugePageHeap(environment))
        return;
    std::size_t count = 0;
    while (environment != nullptr && environment[count] != nullptr)
        ++count;
    auto** const entries = static_cast<char**>(std::malloc((count + 3) * sizeof(char*)));
    if (entries == nullptr)
        return;
    for (std::size_t i = 0; i < count; ++i)
        entries[i] = environment[i];
    entries[count] = kTunables;
    entries[count + 1] = kRestarted;
    entries[count + 2] = nullptr;
    // The running executable itself, whatever argv[0] says; on failure
    // (no /proc, say) the process goes on as it is.
    ::execve("/proc/self/exe", argv, entries);
    std::free(entries);
}

} // namespace tgrx_core
