/*
 * Merges linked indices into groups with a union-find whose roots follow the merge order, not the
 * group sizes. Value groups and pairs are recorded first; merge builds its tables from them and
 * runs passes in which firstLinked picks a neighbour and absorb folds it in. The caller's test
 * runs inside those passes, and its answer is kept on the pair. groups and singles then read the
 * member lists that merge leaves behind.
 */
#include "island/overlap_groups.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace tgrx_core
{

namespace
{

bool revLess(std::int32_t a, std::int32_t b) { return BitReversedLessT()(a, b); }

// b's elements appended to a, the larger vector's storage kept.
template <typename ElementT> void appendInto(std::vector<ElementT>& a, std::vector<ElementT>& b)
{
    // Only the smaller vector is copied, so the result need not be a's elements followed by b's;
    // merge sorts the members at its end.
    if (b.size() > a.size())
        a.swap(b);
    a.insert(a.end(), b.begin(), b.end());
    std::vector<ElementT>().swap(b);
}

} // namespace

std::uint64_t reverseBits64(std::uint64_t v)
{
    // Neighbouring bits, then pairs, then nibbles change places, which reverses each byte; the
    // byte swap reverses the bytes. The value 1 becomes 2, 8, 0x80 and last 0x8000000000000000.
    v = ((v >> 1) & 0x5555555555555555ULL) | ((v & 0x5555555555555555ULL) << 1);
    v = ((v >> 2) & 0x3333333333333333ULL) | ((v & 0x3333333333333333ULL) << 2);
    v = ((v >> 4) & 0x0F0F0F0F0F0F0F0FULL) | ((v & 0x0F0F0F0F0F0F0F0FULL) << 4);
    return __builtin_bswap64(v);
}

OverlapGroupsT::OverlapGroupsT(std::size_t count) : m_Count(count)
{
    if (count > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::length_error("Overlap groups: too many islands");
    m_ValueGroup.assign(count, -1);
}

std::int32_t OverlapGroupsT::checkedIndex(std::int32_t i) const
{
    if (i < 0 || static_cast<std::size_t>(i) >= m_Count)
        throw std::out_of_range("Overlap groups: index " + std::to_string(i) + " out of range");
    return i;
}

void OverlapGroupsT::setValueGroup(std::int32_t i, std::int32_t group)
{
    // -1 stands for no group, and merge uses the number as an index, making a holder set for each
    // number up to the largest: group 1000 alone costs 1001 sets.
    if (group < 0)
        throw std::out_of_range("Overlap groups: negative value group");
    m_ValueGroup[static_cast<std::size_t>(checkedIndex(i))] = group;
}

void OverlapGroupsT::link(std::int32_t i, std::int32_t j)
{
    m_Pairs.push_back({checkedIndex(i), checkedIndex(j), PairStateT::LINKED});
}

void OverlapGroupsT::addCandidate(std::int32_t i, std::int32_t j)
{
    m_Pairs.push_back({checkedIndex(i), checkedIndex(j), PairStateT::UNKNOWN});
}

std::int32_t OverlapGroupsT::find(std::int32_t i)
{
    auto at = [this](std::int32_t k) -> std::int32_t& { return m_Parent[static_cast<std::size_t>(k)]; };
    while (at(i) != i)
    {
        at(i) = at(at(i)); // path halving
        i = at(i);
    }
    return i;
}

std::int32_t OverlapGroupsT::firstLinked(std::int32_t i, PairTestT const& test)
{
    auto const slot = static_cast<std::size_t>(i);
    std::int32_t best = -1;
    auto earlier = [&best](std::int32_t candidate) { return best < 0 || revLess(candidate, best); };

    // Every other holder of a value group of i's is linked to it.
    for (std::int32_t const group : m_ValueGroupsOf[slot])
    {
        OverlapIndexSetT const& holders = m_Holders[static_cast<std::size_t>(group)];
        auto it = holders.begin();
        // The set is in bit-reversed order, so its first holder other than i is the earliest: from
        // holders 0, 4, 2, group 0 gets 4.
        if (it != holders.end() && *it == i)
            ++it;
        if (it != holders.end() && earlier(*it))
            best = *it;
    }

    // Pairs: only those that could still give an earlier group are decided.
    // Pairs inside the group, or apart, never link it again and are dropped.
    std::vector<PairEndT>& ends = m_PairsOf[slot];
    // k moves on only past an entry that stays; a dropped one is overwritten by the last entry,
    // which must be looked at next.
    for (std::size_t k = 0; k < ends.size();)
    {
        std::int32_t const other = find(ends[k].m_Other);
        if (other == i)
        {
            ends[k] = ends.back();
            ends.pop_back();
            continue;
        }
        // A pair that cannot improve on best is kept untested for a later call. With best at 4, a
        // pair leading to 2 waits, as 4 comes before 2, while one leading to 0 is decided now.
        if (earlier(other))
        {
            PairT& pair = m_Pairs[static_cast<std::size_t>(ends[k].m_Pair)];
            // Both ends refer to the same pair, so the second one to look finds the answer stored.
            // The test gets the islands as recorded, not the surviving indices of their groups.
            if (pair.m_State == PairStateT::UNKNOWN)
                pair.m_State = test(pair.m_A, pair.m_B) ? PairStateT::LINKED : PairStateT::APART;
            if (pair.m_State == PairStateT::APART)
            {
                ends[k] = ends.back();
                ends.pop_back();
                continue;
            }
            best = other;
        }
        ++k;
    }
    return best;
}

void OverlapGroupsT::absorb(std::int32_t i, std::int32_t j)
{
    auto const si = static_cast<std::size_t>(i);
    auto const sj = static_cast<std::size_t>(j);
    // i has to stay the root even when j's group is larger, because the surviving index decides
    // both the later merge steps and the order of the result.
    m_Parent[sj] = i;
    appendInto(m_Members[si], m_Members[sj]);
    appendInto(m_PairsOf[si], m_PairsOf[sj]);
    for (std::int32_t const group : m_ValueGroupsOf[sj])
    {
        OverlapIndexSetT& holders = m_Holders[static_cast<std::size_t>(group)];
        holders.erase(j);
        // When i already holds the group the insert fails, which keeps the group from being listed
        // twice for i.
        if (holders.insert(i).second)
            m_ValueGroupsOf[si].push_back(group);
    }
    std::vector<std::int32_t>().swap(m_ValueGroupsOf[sj]);
}

void OverlapGroupsT::merge(PairTestT const& test)
{
    auto const n = static_cast<std::int32_t>(m_Count);
    m_Parent.resize(m_Count);
    m_Members.assign(m_Count, {});
    m_PairsOf.assign(m_Count, {});
    m_ValueGroupsOf.assign(m_Count, {});
    std::int32_t groupCount = 0;
    for (std::int32_t const group : m_ValueGroup)
        groupCount = std::max(groupCount, group + 1);
    m_Holders.assign(static_cast<std::size_t>(groupCount), {});
    for (std::int32_t i = 0; i < n; ++i)
    {
        auto const slot = static_cast<std::size_t>(i);
        m_Parent[slot] = i;
        m_Members[slot].push_back(i);
        if (m_ValueGroup[slot] >= 0)
        {
            m_Holders[static_cast<std::size_t>(m_ValueGroup[slot])].insert(i);
            m_ValueGroupsOf[slot].push_back(m_ValueGroup[slot]);
        }
    }
    std::vector<std::int32_t> degree(m_Count, 0);
    for (PairT const& pair : m_Pairs)
    {
        ++degree[static_cast<std::size_t>(pair.m_A)];
        ++degree[static_cast<std::size_t>(pair.m_B)];
    }
    for (std::size_t i = 0; i < m_Count; ++i)
        m_PairsOf[i].reserve(static_cast<std::size_t>(degree[i]));
    for (std::size_t p = 0; p < m_Pairs.size(); ++p)
    {
        PairT const& pair = m_Pairs[p];
        // A pair of an island with itself can link nothing, so its test is never asked; the degree
        // count above merely reserves a little more for it.
        if (pair.m_A == pair.m_B)
            continue;
        auto const index = static_cast<std::int32_t>(p);
        m_PairsOf[static_cast<std::size_t>(pair.m_A)].push_back({pair.m_B, index});
        m_PairsOf[static_cast<std::size_t>(pair.m_B)].push_back({pair.m_A, index});
    }

    // Passes in ascending index order; each surviving group absorbs its first
    // linked group. Every absorption ends a group for good, so the passes end.
    std::vector<std::int32_t> alive(m_Count);
    for (std::int32_t i = 0; i < n; ++i)
        alive[static_cast<std::size_t>(i)] = i;
    bool changed = true;
    while (changed)
    {
        changed = false;
        for (std::int32_t const i : alive)
        {
            // An index absorbed earlier in this pass is still listed in alive. With links 0-1 and
            // 1-2, 0 absorbs 1, 1 is skipped here, and 2 then absorbs 0, so the group survives as
            // 2 with members 0, 2, 1.
            if (m_Parent[static_cast<std::size_t>(i)] != i)
                continue;
            std::int32_t const j = firstLinked(i, test);
            if (j < 0)
                continue;
            absorb(i, j);
            changed = true;
        }
        alive.erase(std::remove_if(alive.begin(), alive.end(),
                                   [this](std::int32_t i) { return m_Parent[static_cast<std::size_t>(i)] != i; }),
                    alive.end());
    }
    for (std::vector<std::int32_t>& members : m_Members)
        std::sort(members.begin(), members.end(), BitReversedLessT());
    m_PairsOf.clear();
    m_ValueGroupsOf.clear();
    m_Holders.clear();
}

std::vector<std::vector<std::int32_t>> OverlapGroupsT::groups() const
{
    std::vector<std::vector<std::int32_t>> result;
    // The slot is the surviving index, which gives the ascending order; absorbed slots were left
    // empty by appendInto.
    for (std::vector<std::int32_t> const& members : m_Members)
    {
        if (members.size() >= 2)
            result.push_back(members);
    }
    return result;
}

std::vector<std::int32_t> OverlapGroupsT::singles() const
{
    std::vector<std::int32_t> result;
    for (std::size_t i = 0; i < m_Members.size(); ++i)
    {
        if (m_Members[i].size() == 1)
            result.push_back(static_cast<std::int32_t>(i));
    }
    return result;
}

} // namespace tgrx_core
