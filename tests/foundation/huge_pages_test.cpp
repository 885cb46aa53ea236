#include "foundation/huge_pages.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace tgrx_core;

namespace
{

bool wants(std::vector<char const*> entries)
{
    entries.push_back(nullptr);
    return wantsHugePageHeap(entries.data());
}

} // namespace

TEST(HugePageHeap, RestartsUnlessTheEnvironmentDecides)
{
    EXPECT_TRUE(wants({"PATH=/usr/bin", "HOME=/root"}));
    EXPECT_TRUE(wants({}));
    EXPECT_TRUE(wantsHugePageHeap(nullptr));
    // The caller's tunables, a preloaded tool or allocator, and the
    // re-executed process itself (which would otherwise loop).
    for (char const* entry : {"GLIBC_TUNABLES=glibc.malloc.hugetlb=0", "LD_PRELOAD=/usr/lib/libjemalloc.so",
                              "TGRX_HUGE_PAGE_HEAP=1"})
        EXPECT_FALSE(wants({"PATH=/usr/bin", entry})) << entry;
    // Names that only start alike do not count.
    EXPECT_TRUE(wants({"GLIBC_TUNABLES_X=1", "LD_PRELOADED=1"}));
}
