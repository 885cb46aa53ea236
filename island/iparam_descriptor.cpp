/*
 * Translates between an island's string slots and their text, and checks values before they are
 * stored; string ids pass the same integer check through the id descriptor.
 */
#include "island/iparam_descriptor.hpp"

#include "foundation/errors.hpp"
#include "island/iparam_error.hpp"

#include <climits>
#include <stdexcept>

namespace tgrx_core
{

namespace
{
// The id a string slot holds for the descriptor's default string.
constexpr std::int32_t kDefaultStringId = -1;
} // namespace

void throwMissingKey()
{
    throw std::out_of_range("_Map_base::at");
}

void IParamDescriptorT<int>::checkValue(std::int32_t value) const
{
    // Tested before the range, since a minimum of INT_MIN would otherwise let the unset mark
    // through.
    if (value == kIParamUnset)
        throw IParamErrorT(kIParamInvalidValue);
    if (value < m_MinValue || value > m_MaxValue)
        throw IParamErrorT(kIParamValueOutOfBounds);
}

// The base is initialised first and copies name and label, which leaves them intact to be moved
// into the id descriptor.
IParamDescriptorT<std::string>::IParamDescriptorT(std::string name, std::string label,
                                                  std::string defaultValue, std::int32_t index)
    : IParamDescriptorBaseT<std::string>(name, label, std::move(defaultValue), index),
      m_IdDescriptor(std::move(name), std::move(label), kDefaultStringId, INT_MAX, kDefaultStringId, index)
{
}

std::string const& IParamDescriptorT<std::string>::textOfSlot(std::int32_t slot) const
{
    // While the id descriptor's default is -1, an INT_MIN slot becomes -1 here and yields the
    // default string without a map.
    std::int32_t const id = m_IdDescriptor.valueOfSlot(slot);
    if (id == kDefaultStringId)
        return defaultValue();
    // A descriptor without a map fails like a map without the id.
    if (m_pStringIdMap == nullptr || !m_pStringIdMap->contains(id))
        throwMissingKey();
    return m_pStringIdMap->text(id);
}

std::int32_t IParamDescriptorT<std::string>::idForText(std::string const& text) const
{
    if (m_pStringIdMap == nullptr)
        throwStringIdMapInvalidState();
    std::int32_t const id = m_pStringIdMap->idFor(text);
    m_IdDescriptor.checkValue(id);
    return id;
}

} // namespace tgrx_core
