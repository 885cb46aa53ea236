/*
 * Maps sixteen unset slots to null without allocating, and iparamSlotsOf reads that null back as
 * the one static array.
 */
#include "island/iparams_holder.hpp"

#include <algorithm>

namespace tgrx_core
{

IParamSlotsT const& unsetIParamSlots()
{
    // Initialised once, even under concurrent first calls.
    static IParamSlotsT const unset = []
    {
        IParamSlotsT slots;
        slots.fill(kIParamUnset);
        return slots;
    }();
    return unset;
}

IParamSlotsPtrT makeIParamSlots(IParamSlotsT const& slots)
{
    if (slots == unsetIParamSlots())
        return nullptr;
    return std::make_shared<IParamSlotsT const>(slots);
}

} // namespace tgrx_core
