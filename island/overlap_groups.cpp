#include "island/overlap_groups.hpp"

#include <limits>
#include <stdexcept>
#include <string>

namespace tgrx_core
{

std::uint64_t reverseBits64(std::uint64_t v)
{
    v = ((v >> 1) & 0x5555555555555555ULL) | ((v & 0x5555555555555555ULL) << 1);
    v = ((v >> 2) & 0x3333333333333333ULL) | ((v & 0x3333333333333333ULL) << 2);
    v = ((v >> 4) & 0x0F0F0F0F0F0F0F0FULL) | ((v & 0x0F0F0F0F0F0F0F0FULL) << 4);
    return __builtin_bswap64(v);
}

OverlapGroupsT::OverlapGroupsT(std::size_t count) : m_Count(count)
{
    if (count > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::length_error("Overlap groups: too many islands");
    m_Slots = std::make_unique<SlotT[]>(count);
    for (std::size_t i = 0; i < count; ++i)
        m_Slots[i].m_Set.insert(static_cast<std::int32_t>(i));
}

OverlapGroupsT::SlotT& OverlapGroupsT::slot(std::int32_t i)
{
    if (i < 0 || static_cast<std::size_t>(i) >= m_Count)
        throw std::out_of_range("Overlap groups: index " + std::to_string(i) + " out of range");
    return m_Slots[static_cast<std::size_t>(i)];
}

OverlapGroupsT::SlotT const& OverlapGroupsT::slot(std::int32_t i) const
{
    return const_cast<OverlapGroupsT*>(this)->slot(i);
}

void OverlapGroupsT::link(std::int32_t i, std::int32_t j)
{
    SlotT& a = slot(i);
    SlotT& b = slot(j);
    {
        std::lock_guard<std::mutex> held(a.m_Mutex);
        a.m_Set.insert(j);
    }
    {
        std::lock_guard<std::mutex> held(b.m_Mutex);
        b.m_Set.insert(i);
    }
}

void OverlapGroupsT::merge()
{
    // Each absorption empties one set for good, so there are at most n - 1
    // of them and the loop ends.
    std::vector<std::int32_t> absorbed;
    bool changed = true;
    while (changed)
    {
        changed = false;
        for (std::size_t si = 0; si < m_Count; ++si)
        {
            auto const i = static_cast<std::int32_t>(si);
            OverlapIndexSetT& setI = m_Slots[si].m_Set;
            if (setI.empty())
                continue;
            std::int32_t j = -1;
            for (std::int32_t candidate : setI)
            {
                if (candidate != i && !m_Slots[static_cast<std::size_t>(candidate)].m_Set.empty())
                {
                    j = candidate;
                    break;
                }
            }
            if (j < 0)
                continue;

            OverlapIndexSetT& setJ = m_Slots[static_cast<std::size_t>(j)].m_Set;
            // Copied first: k may be j itself, whose set would change under the walk.
            absorbed.assign(setJ.begin(), setJ.end());
            for (std::int32_t k : absorbed)
            {
                OverlapIndexSetT& setK = m_Slots[static_cast<std::size_t>(k)].m_Set;
                if (k != i && !setK.empty())
                    setK.insert(i);
            }
            setI.insert(absorbed.begin(), absorbed.end());
            setJ.clear();
            changed = true;
        }
    }
}

std::vector<std::vector<std::int32_t>> OverlapGroupsT::groups() const
{
    std::vector<std::vector<std::int32_t>> result;
    for (std::size_t i = 0; i < m_Count; ++i)
    {
        OverlapIndexSetT const& s = m_Slots[i].m_Set;
        if (s.size() >= 2)
            result.emplace_back(s.begin(), s.end());
    }
    return result;
}

std::vector<std::int32_t> OverlapGroupsT::singles() const
{
    std::vector<std::int32_t> result;
    for (std::size_t i = 0; i < m_Count; ++i)
    {
        if (m_Slots[i].m_Set.size() == 1)
            result.push_back(static_cast<std::int32_t>(i));
    }
    return result;
}

} // namespace tgrx_core
