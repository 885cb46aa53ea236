#include "foundation/string_id_map.hpp"

#include "foundation/errors.hpp"

#include <algorithm>
#include <climits>

namespace tgrx_core
{

void StringIdMapT::add(std::int32_t id, std::string const& text)
{
    if (id < 0 || m_TextToId.count(text) || m_IdToText.count(id))
        throwStringIdMapInvalidState();
    m_IdToText.emplace(id, text);
    m_TextToId.emplace(text, id);
    // id < INT_MAX keeps id + 1 representable; a map that holds INT_MAX has
    // no free id left, which idFor() reports.
    if (id < INT_MAX)
        m_NextFreeId = std::max(m_NextFreeId, id + 1);
    else
        m_NextFreeId = INT_MAX;
}

std::int32_t StringIdMapT::idFor(std::string const& text)
{
    auto it = m_TextToId.find(text);
    if (it != m_TextToId.end())
        return it->second;
    std::int32_t const id = m_NextFreeId;
    add(id, text);
    return id;
}

} // namespace tgrx_core
