#include "foundation/huge_pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>

extern char** environ;

namespace tgrx_core
{

namespace
{

// The x86-64 and arm64 transparent huge page size.
constexpr std::uintptr_t kHugePageBytes = std::uintptr_t(2) << 20;

constexpr std::string_view kTunables = "GLIBC_TUNABLES=glibc.malloc.hugetlb=1:glibc.malloc.top_pad=16777216";
// Set in the re-executed process, so that it never re-executes again (glibc
// drops its tunables from the environment of privileged processes).
constexpr std::string_view kRestarted = "TGRX_HUGE_PAGE_HEAP=1";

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

std::optional<std::vector<std::string>> hugePageHeapEnvironment(char const* const* environment)
{
    std::vector<std::string> out;
    for (char const* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry)
    {
        if (startsWith(*entry, "GLIBC_TUNABLES=") || startsWith(*entry, "LD_PRELOAD=") ||
            startsWith(*entry, "TGRX_HUGE_PAGE_HEAP="))
            return std::nullopt;
        out.emplace_back(*entry);
    }
    out.emplace_back(kTunables);
    out.emplace_back(kRestarted);
    return out;
}

void restartWithHugePageHeap(char* const* argv)
{
    std::optional<std::vector<std::string>> const environment = hugePageHeapEnvironment(environ);
    if (!environment || argv == nullptr || argv[0] == nullptr)
        return;
    std::vector<char*> entries;
    entries.reserve(environment->size() + 1);
    for (std::string const& entry : *environment)
        entries.push_back(const_cast<char*>(entry.c_str()));
    entries.push_back(nullptr);
    // The running executable itself, whatever argv[0] says; on failure
    // (no /proc, say) the process goes on as it is.
    ::execve("/proc/self/exe", argv, entries.data());
}

} // namespace tgrx_core
