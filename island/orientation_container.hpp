#pragma once
// A shape list: the transformed shapes of one island for one set of
// conditions, in the order they were added. The shapes live in the island's
// shape cache, so a list is valid exactly as long as its island.

#include "island/shape_keys.hpp"

#include <cstddef>
#include <vector>

namespace tgrx_core
{

class OrientationT;

struct OrientationContainerT
{
    std::vector<OrientationT const*> m_Orientations;
    // The conditions the list was built for; its shape-difference threshold
    // drives the duplicate test.
    PackConditionsScanWidthT m_Conditions;

    std::size_t size() const { return m_Orientations.size(); }
    bool empty() const { return m_Orientations.empty(); }
    OrientationT const& operator[](std::size_t i) const { return *m_Orientations[i]; }
    auto begin() const { return m_Orientations.begin(); }
    auto end() const { return m_Orientations.end(); }
};

} // namespace tgrx_core
