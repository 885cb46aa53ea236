/*
 * Registers parameter descriptors under a unique name and a unique slot index, and finds them
 * again by name. Both registration calls run through registerLocked, which checks everything
 * before it stores a copy, marks the slot in m_Used and remembers the entry in m_pLastEntry.
 * Lookups try that remembered entry before the map. One mutex guards all three members.
 */
#include "island/iparams_manager.hpp"

#include "island/iparam_error.hpp"

#include <algorithm>

namespace tgrx_core
{

template <typename T> IParamDescriptorT<T>* IParamsManagerBaseT<T>::getIParamDesc(std::string const& name)
{
    // Needed although this is a lookup: a hit in the map rewrites m_pLastEntry.
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_pLastEntry != nullptr && m_pLastEntry->getName() == name)
        return m_pLastEntry;
    auto const found = m_Descriptors.find(name);
    if (found == m_Descriptors.end())
        throwMissingKey();
    m_pLastEntry = &found->second;
    return m_pLastEntry;
}

template <typename T> std::vector<std::int32_t> IParamsManagerBaseT<T>::takeDirtyIndices()
{
    std::vector<std::int32_t> indices;
    // forEachIParamDesc takes m_Mutex itself; it is not recursive, so locking it here as well
    // would deadlock.
    forEachIParamDesc(
        [&](IParamDescriptorT<T>& desc)
        {
            if (desc.takeDirty())
                indices.push_back(desc.getIndex());
        });
    // The map yields its entries in no fixed order, so the ascending order is made here.
    std::sort(indices.begin(), indices.end());
    return indices;
}

template <typename T> std::size_t IParamsManagerBaseT<T>::size() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Descriptors.size();
}

template <typename T> bool IParamsManagerBaseT<T>::isIndexUsed(std::int32_t index) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // The range test comes first, so an index such as -1 or 16 gives false and never reaches the
    // array.
    return index >= 0 && index < kIParamSlotCount && m_Used[static_cast<std::size_t>(index)];
}

template <typename T>
IParamDescriptorT<T>* IParamsManagerT<T>::registerIParam(IParamDescriptorT<T> const& desc)
{
    return registerLocked(desc, true);
}

template <typename T>
IParamDescriptorT<T>* IParamsManagerT<T>::registerIParamAtIndex(IParamDescriptorT<T> const& desc)
{
    // With false, a negative index is not replaced and fails the range check.
    return registerLocked(desc, false);
}

template <typename T>
IParamDescriptorT<T>* IParamsManagerT<T>::registerLocked(IParamDescriptorT<T> const& desc, bool chooseIndex)
{
    std::lock_guard<std::mutex> lock(this->m_Mutex);
    auto& used = this->m_Used;

    std::int32_t index = desc.getIndex();
    // Index failures come before name failures: a seventeenth registration
    // reports the missing index even when its name is taken too.
    if (index < 0 && chooseIndex)
    {
        // With slots 0, 1 and 3 taken, the search stops at 2. An index that is already zero or
        // above skips this step and is kept.
        auto const freeSlot = std::find(used.begin(), used.end(), false);
        if (freeSlot == used.end())
            throw IParamErrorT(kIParamNoFreeIndex);
        index = static_cast<std::int32_t>(freeSlot - used.begin());
    }
    if (index < 0 || index >= kIParamSlotCount)
        throw IParamErrorT(kIParamInvalidDescriptor);
    if (used[static_cast<std::size_t>(index)])
        throw IParamErrorT(kIParamIndexTaken);

    std::string const& name = desc.getName();
    if (this->m_pLastEntry != nullptr && this->m_pLastEntry->getName() == name)
        throw IParamErrorT(kIParamNameTaken);
    if (auto const found = this->m_Descriptors.find(name); found != this->m_Descriptors.end())
    {
        // The name clash still moves the remembered entry, so a following lookup of this name
        // skips the map.
        this->m_pLastEntry = &found->second;
        throw IParamErrorT(kIParamNameTaken);
    }

    auto const inserted = this->m_Descriptors.emplace(name, desc).first;
    IParamDescriptorT<T>& stored = inserted->second;
    // The copy may still carry the negative index it came with; the caller's descriptor is left as
    // it was.
    stored.setIndex(index);
    // Marked only after emplace has succeeded: if that throws, the slot stays free.
    used[static_cast<std::size_t>(index)] = true;
    this->m_pLastEntry = &stored;
    return &stored;
}

// The member templates are defined in this source file and the header declares these
// instantiations extern, so another value type needs its own lines in both places.
template class IParamsManagerBaseT<int>;
template class IParamsManagerBaseT<std::string>;
template class IParamsManagerT<int>;
template class IParamsManagerT<std::string>;

} // namespace tgrx_core
