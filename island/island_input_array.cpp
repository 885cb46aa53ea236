/*
 * Keeps records in one raw aligned block, with a byte per record telling whether it was
 * constructed. The constructor only reserves memory, emplace constructs in place, and the
 * destructor destroys just the flagged records before freeing the block.
 */
#include "island/island_input_array.hpp"

#include "foundation/huge_pages.hpp"

#include <new>
#include <utility>

namespace tgrx_core
{

IslandInputArrayT::IslandInputArrayT(std::size_t count) : m_Built(count, 0)
{
    if (count == 0)
        return;
    std::size_t const bytes = count * sizeof(IslandInputT);
    m_pRecords = static_cast<IslandInputT*>(::operator new(bytes, std::align_val_t(alignof(IslandInputT))));
    // The records are written once each, in parallel: few and large pages.
    adviseHugePages(m_pRecords, bytes);
}

IslandInputArrayT& IslandInputArrayT::operator=(IslandInputArrayT&& other) noexcept
{
    // Two swaps leave other empty, and the old records die with taken on return; self-assignment
    // gets its own records back.
    IslandInputArrayT taken;
    taken.swap(other);
    swap(taken);
    return *this;
}

void IslandInputArrayT::swap(IslandInputArrayT& other) noexcept
{
    std::swap(m_pRecords, other.m_pRecords);
    m_Built.swap(other.m_Built);
}

IslandInputArrayT::~IslandInputArrayT()
{
    if (!m_pRecords)
        return;
    for (std::size_t k = 0; k < m_Built.size(); ++k)
        if (m_Built[k])
            m_pRecords[k].~IslandInputT();
    ::operator delete(m_pRecords, std::align_val_t(alignof(IslandInputT)));
}

IslandInputT& IslandInputArrayT::emplace(std::size_t index, TopoIslandChunkT&& chunk,
                                         IParamSlotsPtrT intParams, IParamSlotsPtrT strParams)
{
    auto* record = new (m_pRecords + index) IslandInputT(static_cast<std::int32_t>(index), std::move(chunk),
                                                         std::move(intParams), std::move(strParams));
    // Set only once construction has succeeded, so the destructor skips a record whose constructor
    // threw; separate chars let threads flag neighbouring records without a race.
    m_Built[index] = 1;
    return *record;
}

} // namespace tgrx_core
