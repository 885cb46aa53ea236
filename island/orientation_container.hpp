#pragma once
// A shape list: the transformed shapes of one island for one set of
// conditions, in the order they were added. The shapes come from the
// island's shape cache; the list shares them, so they live at least as long
// as the list, whether or not the cache still keeps them.

#include "island/shape_keys.hpp"

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace tgrx_core
{

class OrientationT;

struct OrientationContainerT
{
    // The shapes for the searches: plain pointers, kept alive by m_Owned (or,
    // for a list made by hand, by whoever made it).
    std::vector<OrientationT const*> m_Orientations;
    // The conditions the list was built for; its shape-difference threshold
    // drives the duplicate test.
    PackConditionsScanWidthT m_Conditions;
    std::vector<std::shared_ptr<OrientationT const>> m_Owned;

    void add(std::shared_ptr<OrientationT const> shape)
    {
        m_Orientations.push_back(shape.get());
        m_Owned.push_back(std::move(shape));
    }

    std::size_t size() const { return m_Orientations.size(); }
    bool empty() const { return m_Orientations.empty(); }
    OrientationT const& operator[](std::size_t i) const { return *m_Orientations[i]; }
    auto begin() const { return m_Orientations.begin(); }
    auto end() const { return m_Orientations.end(); }
};

// A shared shape list: holding it keeps the list and its shapes alive.
using OrientationContainerHandleT = std::shared_ptr<OrientationContainerT const>;

} // namespace tgrx_core
