#pragma once
// The registry of one kind of island parameter. It hands out the slot index
// (0..15) and keeps the descriptors; the packer owns one for integer and one
// for string parameters. An integer and a string parameter may share a name
// or an index: they address different slot arrays.

#include "island/iparam_descriptor.hpp"

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace tgrx_core
{

template <typename T> class IParamsManagerBaseT
{
public:
    IParamsManagerBaseT() = default;
    IParamsManagerBaseT(IParamsManagerBaseT const&) = delete;
    IParamsManagerBaseT& operator=(IParamsManagerBaseT const&) = delete;

    // The stored descriptor (valid as long as the manager: entries are never
    // removed and the map's nodes do not move); std::out_of_range
    // "_Map_base::at" for a name that is not registered.
    IParamDescriptorT<T>* getIParamDesc(std::string const& name);

    // Calls fn(IParamDescriptorT<T>&) for every descriptor, in no fixed
    // order, with the manager's mutex held: fn must not call back into the
    // manager.
    template <typename Fn> void forEachIParamDesc(Fn&& fn)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (auto& entry : m_Descriptors)
            fn(entry.second);
    }

    // The indices, ascending, of the descriptors whose dirty mark is set;
    // the marks are cleared. What the out-island sender tells the host.
    std::vector<std::int32_t> takeDirtyIndices();

    std::size_t size() const;
    bool isIndexUsed(std::int32_t index) const;

protected:
    ~IParamsManagerBaseT() = default;

    mutable std::mutex m_Mutex;
    std::unordered_map<std::string, IParamDescriptorT<T>> m_Descriptors;
    // Entry last registered or last found by name; compared first.
    IParamDescriptorT<T>* m_pLastEntry = nullptr;
    std::array<bool, kIParamSlotCount> m_Used{};
};

template <typename T> class IParamsManagerT : public IParamsManagerBaseT<T>
{
public:
    // Stores a copy of desc. A negative index takes the lowest free one
    // ("No free island parameter index found" when all sixteen are taken).
    // IParamErrorT "Invalid island parameter descriptor" (index above 15),
    // "Island parameter index already taken", "Island parameter name already
    // registered", checked in this order; on failure nothing is stored.
    IParamDescriptorT<T>* registerIParam(IParamDescriptorT<T> const& desc);

    // A host record, kept at the index the host gave it: an index outside
    // 0..15 fails with "Invalid island parameter descriptor"; then the same
    // checks as above.
    IParamDescriptorT<T>* registerIParamAtIndex(IParamDescriptorT<T> const& desc);

    // The script's register_iparam: a new descriptor (index chosen, host
    // value 0, not dirty). min <= default <= max is not required.
    IParamDescriptorT<int>* registerIParam(std::string const& name, std::string const& label,
                                           std::int32_t minValue, std::int32_t maxValue,
                                           std::int32_t defaultValue) requires std::is_same_v<T, int>
    {
        return registerIParam(IParamDescriptorT<int>(name, label, minValue, maxValue, defaultValue, -1));
    }

private:
    IParamDescriptorT<T>* registerLocked(IParamDescriptorT<T> const& desc, bool chooseIndex);
};

extern template class IParamsManagerBaseT<int>;
extern template class IParamsManagerBaseT<std::string>;
extern template class IParamsManagerT<int>;
extern template class IParamsManagerT<std::string>;

} // namespace tgrx_core
