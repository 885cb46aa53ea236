#pragma once
// The sixteen parameter slots of one kind that an island holds. Integer
// slots hold values, string slots hold string ids (-1 = the default string);
// kIParamUnset (INT_MIN) marks an unset slot in both.

#include "foundation/uv_mesh.hpp"

#include <array>
#include <cstdint>
#include <string>

namespace tgrx_core
{

template <typename T> class IParamsHolderT
{
public:
    using SlotsT = std::array<std::int32_t, kIParamSlotCount>;

    IParamsHolderT() { m_Slots.fill(kIParamUnset); }
    explicit IParamsHolderT(SlotsT const& slots) : m_Slots(slots) {}

    SlotsT const& slots() const { return m_Slots; }
    SlotsT& slots() { return m_Slots; }

private:
    SlotsT m_Slots;
};

// One holder per parameter kind, picked by the kind's type.
template <typename IntHolderT, typename StrHolderT> class IParamByTypeT : public IntHolderT, public StrHolderT
{
public:
    IParamByTypeT() = default;
    IParamByTypeT(IntHolderT const& ints, StrHolderT const& strs) : IntHolderT(ints), StrHolderT(strs) {}

    template <typename T> auto& holder()
    {
        if constexpr (std::is_same_v<T, int>)
            return static_cast<IntHolderT&>(*this);
        else
            return static_cast<StrHolderT&>(*this);
    }
    template <typename T> auto const& holder() const
    {
        if constexpr (std::is_same_v<T, int>)
            return static_cast<IntHolderT const&>(*this);
        else
            return static_cast<StrHolderT const&>(*this);
    }
};

using IParamsHoldersT = IParamByTypeT<IParamsHolderT<int>, IParamsHolderT<std::string>>;

} // namespace tgrx_core
