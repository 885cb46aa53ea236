#pragma once
// The sixteen parameter slots of one kind that an island holds. Integer
// slots hold values, string slots hold string ids (-1 = the default string);
// kIParamUnset (INT_MIN) marks an unset slot in both.
//
// The slots live in an immutable block shared copy-on-write: an island, the
// islands derived from it and its input record, and the input islands whose
// seed faces carry equal values, all point at one block, and a write gives
// the written holder a fresh copy. No block at all stands for sixteen unset
// slots. A large input with few distinct values so keeps one block per
// distinct value set instead of one per island and copy.

#include "foundation/uv_mesh.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

namespace tgrx_core
{

using IParamSlotsT = std::array<std::int32_t, kIParamSlotCount>;
// A shared, never changed block of slots; null for sixteen unset slots.
using IParamSlotsPtrT = std::shared_ptr<IParamSlotsT const>;

// Sixteen unset slots.
IParamSlotsT const& unsetIParamSlots();
// A block with these values: null when every slot is unset, else a new block.
IParamSlotsPtrT makeIParamSlots(IParamSlotsT const& slots);
// The slots a block stands for.
inline IParamSlotsT const& iparamSlotsOf(IParamSlotsPtrT const& block)
{
    return block ? *block : unsetIParamSlots();
}

template <typename T> class IParamsHolderT
{
public:
    using SlotsT = IParamSlotsT;

    IParamsHolderT() = default;
    explicit IParamsHolderT(IParamSlotsPtrT slots) : m_pSlots(std::move(slots)) {}

    SlotsT const& slots() const { return iparamSlotsOf(m_pSlots); }
    // The block itself, to share it with another holder.
    IParamSlotsPtrT const& sharedSlots() const { return m_pSlots; }
    // Writes one slot into a fresh copy of the block, so no other holder of
    // the block sees the change; the owner serialises writes and reads.
    void setSlot(std::size_t index, std::int32_t value)
    {
        auto copy = std::make_shared<SlotsT>(slots());
        (*copy)[index] = value;
        m_pSlots = std::move(copy);
    }

private:
    IParamSlotsPtrT m_pSlots; // null: all unset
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
