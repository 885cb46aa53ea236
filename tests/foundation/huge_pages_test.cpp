#include "foundation/huge_pages.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace tgrx_core;

// Growing a vector for huge pages moves its elements into the new block in
// order (move-only ones too), and never shrinks it.
TEST(HugePages, ReservingKeepsTheElements)
{
    std::vector<std::unique_ptr<std::string>> v;
    for (int i = 0; i < 5; ++i)
        v.push_back(std::make_unique<std::string>(std::to_string(i)));
    std::size_t const count = (std::size_t(3) << 20) / sizeof(v[0]);
    reserveHugePages(v, count);
    EXPECT_GE(v.capacity(), count);
    ASSERT_EQ(v.size(), 5u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(*v[std::size_t(i)], std::to_string(i));
    std::size_t const capacity = v.capacity();
    reserveHugePages(v, 10);
    EXPECT_EQ(v.capacity(), capacity);
}

// Advice for ranges that hold no whole huge page, or none at all, changes
// nothing and fails nothing.
TEST(HugePages, AdviceForSmallRangesIsHarmless)
{
    adviseHugePages(nullptr, std::size_t(8) << 20);
    std::vector<char> small(4096, 'x');
    adviseHugePages(small.data(), small.size());
    EXPECT_EQ(small[4095], 'x');
}
