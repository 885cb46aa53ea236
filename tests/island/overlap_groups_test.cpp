// Linked index sets of the overlap split: their iteration order, and that
// merging yields exactly the connected groups whatever the links.

#include "island/overlap_groups.hpp"

#include <gtest/gtest.h>

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

using namespace tgrx_core;

namespace
{

using LinksT = std::vector<std::pair<int, int>>;

// Connected groups by union-find, each sorted, groups sorted: the reference.
std::vector<std::vector<int>> componentsOf(int n, LinksT const& links)
{
    std::vector<int> parent(static_cast<std::size_t>(n));
    std::iota(parent.begin(), parent.end(), 0);
    auto find = [&](int x)
    {
        while (parent[static_cast<std::size_t>(x)] != x)
            x = parent[static_cast<std::size_t>(x)];
        return x;
    };
    for (auto const& [a, b] : links)
        parent[static_cast<std::size_t>(find(a))] = find(b);
    std::vector<std::vector<int>> byRoot(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        byRoot[static_cast<std::size_t>(find(i))].push_back(i);
    std::vector<std::vector<int>> result;
    for (auto& group : byRoot)
        if (!group.empty())
            result.push_back(group);
    std::sort(result.begin(), result.end());
    return result;
}

// Groups and singles of merged sets, each sorted, groups sorted.
std::vector<std::vector<int>> mergedComponents(OverlapGroupsT const& groups)
{
    std::vector<std::vector<int>> result;
    for (auto group : groups.groups())
    {
        std::sort(group.begin(), group.end());
        result.push_back(group);
    }
    for (int single : groups.singles())
        result.push_back({single});
    std::sort(result.begin(), result.end());
    return result;
}

} // namespace

TEST(OverlapIndexOrder, IndicesIterateInBitReversedOrder)
{
    OverlapIndexSetT set;
    for (int i = 7; i >= 0; --i)
        set.insert(i);
    EXPECT_EQ(std::vector<int>(set.begin(), set.end()), (std::vector<int>{0, 4, 2, 6, 1, 5, 3, 7}));
    EXPECT_EQ(reverseBits64(1), 0x8000000000000000ULL);
    EXPECT_EQ(reverseBits64(0x00000000000000F0ULL), 0x0F00000000000000ULL);
}

struct GroupCaseT
{
    char const* m_Name;
    int m_Count;
    LinksT m_Links;
    std::vector<std::vector<int>> m_Groups; // as groups() gives them
    std::vector<int> m_Singles;
};

class OverlapGroupsCases : public ::testing::TestWithParam<GroupCaseT>
{
};

TEST_P(OverlapGroupsCases, MergeGivesGroupsInOrder)
{
    GroupCaseT const& c = GetParam();
    OverlapGroupsT groups(static_cast<std::size_t>(c.m_Count));
    for (auto const& [a, b] : c.m_Links)
        groups.link(a, b);
    groups.merge();
    EXPECT_EQ(groups.groups(), c.m_Groups);
    EXPECT_EQ(groups.singles(), c.m_Singles);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OverlapGroupsCases,
    ::testing::Values(GroupCaseT{"NoIndices", 0, {}, {}, {}}, GroupCaseT{"NoLinks", 3, {}, {}, {0, 1, 2}},
                      // 0-1 and 1-2: one group held by 0, in bit-reversed order.
                      GroupCaseT{"ChainOfThree", 4, {{0, 1}, {1, 2}}, {{0, 2, 1}}, {3}},
                      GroupCaseT{"ChainLinkedBackwards", 4, {{2, 1}, {3, 2}}, {{2, 1, 3}}, {0}},
                      GroupCaseT{"TwoGroups", 6, {{0, 5}, {1, 3}, {3, 4}}, {{0, 5}, {4, 1, 3}}, {2}},
                      GroupCaseT{"RepeatedLink", 2, {{0, 1}, {1, 0}, {0, 1}}, {{0, 1}}, {}}),
    [](auto const& info) { return info.param.m_Name; });

TEST(OverlapGroups, MergeMatchesConnectedComponentsOfRandomLinks)
{
    std::mt19937 random(20240611);
    for (int round = 0; round < 300; ++round)
    {
        int const n = std::uniform_int_distribution<int>(1, 40)(random);
        int const linkCount = std::uniform_int_distribution<int>(0, 2 * n)(random);
        std::uniform_int_distribution<int> index(0, n - 1);
        LinksT links;
        for (int k = 0; k < linkCount; ++k)
        {
            int const a = index(random);
            int const b = index(random);
            if (a != b)
                links.emplace_back(a, b);
        }
        OverlapGroupsT groups(static_cast<std::size_t>(n));
        for (auto const& [a, b] : links)
            groups.link(a, b);
        groups.merge();
        ASSERT_EQ(mergedComponents(groups), componentsOf(n, links)) << "round " << round;
        for (auto const& group : groups.groups())
        {
            ASSERT_TRUE(std::is_sorted(group.begin(), group.end(), BitReversedLessT())) << "round " << round;
        }
    }
}

TEST(OverlapGroups, LinksFromManyThreadsGiveTheSameGroupsAsFromOne)
{
    int const n = 500;
    // Every index linked to the next multiple of 7 below it: groups of seven.
    OverlapGroupsT parallel(n);
    tbb::parallel_for(0, n, [&](int i) { parallel.link(i, i - i % 7); });
    OverlapGroupsT sequential(n);
    for (int i = 0; i < n; ++i)
        sequential.link(i, i - i % 7);
    parallel.merge();
    sequential.merge();
    EXPECT_EQ(parallel.groups(), sequential.groups());
    EXPECT_EQ(parallel.groups().size(), static_cast<std::size_t>((n + 6) / 7));
}

TEST(OverlapGroups, LinkOutsideTheIndicesIsRefused)
{
    OverlapGroupsT groups(2);
    EXPECT_THROW(groups.link(0, 2), std::out_of_range);
    EXPECT_THROW(groups.link(-1, 0), std::out_of_range);
}
