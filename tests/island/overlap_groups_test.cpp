// Groups of the overlap split: the index order, and that the merge gives the
// connected groups, in the order the merge of linked index sets gives them.

#include "island/overlap_groups.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <set>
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

// Shown in test logs instead of the raw bytes of the case.
void PrintTo(GroupCaseT const& c, std::ostream* os)
{
    *os << c.m_Name;
}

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

// The merge as linked index sets do it, set by set: the slow, plain
// reference for the order of groups and of islands inside them.
struct ReferenceGroupsT
{
    std::vector<std::vector<int>> m_Groups;
    std::vector<int> m_Singles;
};

ReferenceGroupsT referenceMerge(int n, LinksT const& links)
{
    std::vector<OverlapIndexSetT> sets(static_cast<std::size_t>(n));
    auto at = [&](int i) -> OverlapIndexSetT& { return sets[static_cast<std::size_t>(i)]; };
    for (int i = 0; i < n; ++i)
        at(i).insert(i);
    for (auto const& [a, b] : links)
    {
        at(a).insert(b);
        at(b).insert(a);
    }
    for (bool changed = true; changed;)
    {
        changed = false;
        for (int i = 0; i < n; ++i)
        {
            if (at(i).empty())
                continue;
            auto const found = std::find_if(at(i).begin(), at(i).end(), [&](int j) { return j != i && !at(j).empty(); });
            if (found == at(i).end())
                continue;
            int const j = *found;
            std::vector<int> const absorbed(at(j).begin(), at(j).end());
            for (int k : absorbed)
                if (k != i && !at(k).empty())
                    at(k).insert(i);
            at(i).insert(absorbed.begin(), absorbed.end());
            at(j).clear();
            changed = true;
        }
    }
    ReferenceGroupsT result;
    for (int i = 0; i < n; ++i)
    {
        if (at(i).size() >= 2)
            result.m_Groups.emplace_back(at(i).begin(), at(i).end());
        else if (at(i).size() == 1)
            result.m_Singles.push_back(i);
    }
    return result;
}

// Random links, some known, some to be tested, plus value groups (every pair
// of a group linked): the same groups in the same order as the reference, and
// no pair tested twice.
TEST(OverlapGroups, MergeMatchesTheReferenceOrderForRandomLinksAndValueGroups)
{
    std::mt19937 random(20240611);
    for (int round = 0; round < 400; ++round)
    {
        int const n = std::uniform_int_distribution<int>(1, 40)(random);
        int const linkCount = std::uniform_int_distribution<int>(0, 2 * n)(random);
        int const valueGroups = std::uniform_int_distribution<int>(0, 4)(random);
        std::uniform_int_distribution<int> index(0, n - 1);
        std::uniform_int_distribution<int> coin(0, 2);

        OverlapGroupsT groups(static_cast<std::size_t>(n));
        LinksT links;
        std::set<std::pair<int, int>> candidates;
        std::set<std::pair<int, int>> linkedCandidates;
        std::vector<int> groupOf(static_cast<std::size_t>(n), -1);
        for (int i = 0; valueGroups > 0 && i < n; ++i)
        {
            int const group = std::uniform_int_distribution<int>(-1, valueGroups - 1)(random);
            if (group < 0)
                continue;
            groupOf[static_cast<std::size_t>(i)] = group;
            groups.setValueGroup(i, group);
        }
        for (int i = 0; i < n; ++i)
            for (int j = i + 1; j < n; ++j)
                if (groupOf[static_cast<std::size_t>(i)] >= 0 &&
                    groupOf[static_cast<std::size_t>(i)] == groupOf[static_cast<std::size_t>(j)])
                    links.emplace_back(i, j);
        for (int k = 0; k < linkCount; ++k)
        {
            int const a = index(random);
            int const b = index(random);
            if (a == b)
                continue;
            int const kind = coin(random);
            if (kind == 0)
            {
                groups.link(a, b);
                links.emplace_back(a, b);
            }
            else if (candidates.insert(std::minmax(a, b)).second)
            {
                // Candidates, each pair once: a third of them do not link.
                groups.addCandidate(a, b);
                if (kind == 1)
                {
                    linkedCandidates.insert(std::minmax(a, b));
                    links.emplace_back(a, b);
                }
            }
        }

        std::map<std::pair<int, int>, int> asked;
        groups.merge(
            [&](std::int32_t a, std::int32_t b)
            {
                ++asked[std::minmax(a, b)];
                return linkedCandidates.count(std::minmax(a, b)) > 0;
            });
        ReferenceGroupsT const reference = referenceMerge(n, links);
        ASSERT_EQ(groups.groups(), reference.m_Groups) << "round " << round;
        ASSERT_EQ(groups.singles(), reference.m_Singles) << "round " << round;
        ASSERT_EQ(mergedComponents(groups), componentsOf(n, links)) << "round " << round;
        for (auto const& [pair, count] : asked)
            ASSERT_EQ(count, 1) << "round " << round;
    }
}

// A large value group and islands that all overlap: the merge asks for far
// fewer tests than there are pairs, with the groups the links give.
TEST(OverlapGroups, LargeGroupsNeedFewTests)
{
    int const n = 1000;
    OverlapGroupsT groups(n);
    for (int i = 0; i < n; ++i)
    {
        if (i % 2 == 0)
            groups.setValueGroup(i, 0);
        else
            for (int j = 1; j < i; j += 2)
                groups.addCandidate(j, i);
    }
    std::size_t tests = 0;
    groups.merge(
        [&](std::int32_t, std::int32_t)
        {
            ++tests;
            return true;
        });
    auto const result = groups.groups();
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0].size() + result[1].size(), static_cast<std::size_t>(n));
    EXPECT_TRUE(groups.singles().empty());
    EXPECT_LT(tests, static_cast<std::size_t>(10 * n)); // of n^2 / 8 candidate pairs
}
