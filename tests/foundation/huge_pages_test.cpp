#include "foundation/huge_pages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tgrx_core;

namespace
{

std::optional<std::vector<std::string>> environmentOf(std::vector<char const*> entries)
{
    entries.push_back(nullptr);
    return hugePageHeapEnvironment(entries.data());
}

} // namespace

TEST(HugePageHeap, AddsTheTunablesAndKeepsTheEnvironment)
{
    auto const out = environmentOf({"PATH=/usr/bin", "HOME=/root"});
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->size(), 4u);
    EXPECT_EQ((*out)[0], "PATH=/usr/bin");
    EXPECT_EQ((*out)[1], "HOME=/root");
    EXPECT_EQ((*out)[2], "GLIBC_TUNABLES=glibc.malloc.hugetlb=1:glibc.malloc.top_pad=16777216");
    EXPECT_EQ((*out)[3], "TGRX_HUGE_PAGE_HEAP=1");
    EXPECT_TRUE(environmentOf({}).has_value());
}

TEST(HugePageHeap, LeavesTheProcessAsItIsWhenTheEnvironmentDecides)
{
    // The caller's tunables, a preloaded tool or allocator, and the
    // re-executed process itself (which would otherwise loop).
    for (char const* entry : {"GLIBC_TUNABLES=glibc.malloc.hugetlb=0", "LD_PRELOAD=/usr/lib/libjemalloc.so",
                              "TGRX_HUGE_PAGE_HEAP=1"})
        EXPECT_FALSE(environmentOf({"PATH=/usr/bin", entry}).has_value()) << entry;
    // Names that only start alike do not count.
    EXPECT_TRUE(environmentOf({"GLIBC_TUNABLES_X=1", "LD_PRELOADED=1"}).has_value());
}
