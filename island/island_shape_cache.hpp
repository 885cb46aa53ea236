#pragma once
// The five shape caches of an island: offset polygons, single shapes and the
// three kinds of shape lists. Each maps its key to a value that never moves
// and is never removed, and remembers the entry used last, so asking again
// with the same key costs one comparison. Guarded by the island's lock.
// Included only by the island's own sources.

#include "foundation/polygon_array.hpp"
#include "island/orientation.hpp"
#include "island/orientation_container.hpp"
#include "island/shape_keys.hpp"
#include "island/pack_conditions.hpp"

#include <memory>
#include <unordered_map>
#include <utility>

namespace tgrx_core
{

template <typename KeyT, typename ValueT, typename HashT = ShapeKeyHashT> class LastHitMapT
{
public:
    using MapT = std::unordered_map<KeyT, ValueT, HashT>;

    LastHitMapT() = default;
    // A copy has the same entries and no last hit (that one pointed into the
    // source's map).
    LastHitMapT(LastHitMapT const& other) : m_Map(other.m_Map) {}
    LastHitMapT& operator=(LastHitMapT const&) = delete;

    // The value of key, or null; a hit becomes the last hit.
    ValueT* find(KeyT const& key)
    {
        if (m_pLastHit != nullptr && m_pLastHit->first == key)
            return &m_pLastHit->second;
        auto it = m_Map.find(key);
        if (it == m_Map.end())
            return nullptr;
        m_pLastHit = &*it;
        return &it->second;
    }

    // Stores value under key (a present entry is kept) and makes it the last hit.
    ValueT& insert(KeyT const& key, ValueT&& value)
    {
        auto it = m_Map.try_emplace(key, std::move(value)).first;
        m_pLastHit = &*it;
        return it->second;
    }

    std::size_t size() const { return m_Map.size(); }

private:
    MapT m_Map;
    typename MapT::value_type* m_pLastHit = nullptr; // node addresses survive rehashing
};

struct PackConditionsHashT
{
    std::size_t operator()(PackConditionsT const& key) const;
};

struct IslandShapeCachesT
{
    LastHitMapT<OffsetPolygonsKeyT, PolygonArrayT> m_OffsetPolygons;
    LastHitMapT<IslandShapeKeyT, std::unique_ptr<OrientationT>> m_Shapes;
    LastHitMapT<PackConditionsT, OrientationContainerT, PackConditionsHashT> m_PackShapes;
    LastHitMapT<PackConditionsScanWidthT, OrientationContainerT> m_EdgeAlignedShapes;
    LastHitMapT<AxisShapeConditionsT, OrientationContainerT> m_AxisAlignedShapes;

    IslandShapeCachesT() = default;
    // What a copy of an island keeps: the offset polygons only.
    explicit IslandShapeCachesT(LastHitMapT<OffsetPolygonsKeyT, PolygonArrayT> const& offsetPolygons)
        : m_OffsetPolygons(offsetPolygons)
    {
    }
};

} // namespace tgrx_core
