#pragma once
// The operation's two-way map between strings and ids, used by the string
// island parameters.

#include <cstdint>
#include <string>
#include <unordered_map>

namespace tgrx_core
{

class StringIdMapT
{
public:
    // Enters a pair. An id below 0, a known id or a known string throws
    // "String ID map: invalid state".
    void add(std::int32_t id, std::string const& text);
    // The id of text; a text not yet in the map gets the next free id.
    std::int32_t idFor(std::string const& text);
    // std::out_of_range for an unknown id.
    std::string const& text(std::int32_t id) const { return m_IdToText.at(id); }
    bool contains(std::int32_t id) const { return m_IdToText.count(id) != 0; }

    std::int32_t nextFreeId() const { return m_NextFreeId; }
    std::size_t size() const { return m_IdToText.size(); }
    std::unordered_map<std::int32_t, std::string> const& entries() const { return m_IdToText; }

    void clear()
    {
        m_IdToText.clear();
        m_TextToId.clear();
        m_NextFreeId = 0;
    }

private:
    std::unordered_map<std::int32_t, std::string> m_IdToText;
    std::unordered_map<std::string, std::int32_t> m_TextToId;
    std::int32_t m_NextFreeId = 0;
};

} // namespace tgrx_core
