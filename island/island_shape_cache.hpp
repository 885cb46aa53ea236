#pragma once
// The five shape caches of an island: offset polygons, single shapes and the
// three kinds of shape lists. Each maps its key to a shared value that never
// moves, and remembers the entry used last, so asking again with the same key
// costs one comparison. Guarded by the island's lock. Included only by the
// island's own sources and their tests.
//
// Lifetimes. An entry handed out by reference (the island's reference
// getters) is pinned: it stays until the island dies, as those references
// promise. Every other entry is held by whoever took a handle to it (a stage
// runner holds its shape lists, a list holds its shapes) and is idle once
// only the cache holds it. Idle entries beyond a small budget per island are
// dropped, least recently used first, whenever a handle getter has added an
// entry: a search that asks for a new scale with every attempt would
// otherwise keep a shape of every island for every scale it ever tried.
// Dropping an entry only forgets it: a handle still holding it keeps it
// alive, so nothing in use is ever freed.

#include "foundation/polygon_array.hpp"
#include "island/orientation.hpp"
#include "island/orientation_container.hpp"
#include "island/shape_keys.hpp"
#include "island/pack_conditions.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tgrx_core
{

// Idle entries kept per island. A search moves on to new conditions with
// nearly every attempt and rarely comes back to old ones, so a couple of
// idle lists suffice; their shapes are held by the lists, not counted here.
inline constexpr std::size_t kIdlePackShapeLists = 2;
inline constexpr std::size_t kIdleShapes = 4;
inline constexpr std::size_t kIdleOffsetPolygons = 2;

template <typename KeyT, typename ValueT, typename HashT = ShapeKeyHashT> class LastHitMapT
{
public:
    using HandleT = std::shared_ptr<ValueT>;

    struct EntryT
    {
        HandleT m_pValue;
        std::uint64_t m_LastUse = 0;
        // Handed out by reference: kept for the island's life.
        bool m_Pinned = false;
    };
    using MapT = std::unordered_map<KeyT, EntryT, HashT>;

    LastHitMapT() = default;
    // A copy shares the values, pins none of them and has no last hit (that
    // one pointed into the source's map).
    LastHitMapT(LastHitMapT const& other) : m_Map(other.m_Map)
    {
        for (auto& [key, entry] : m_Map)
            entry.m_Pinned = false;
    }
    LastHitMapT& operator=(LastHitMapT const&) = delete;

    // The value of key, or null; a hit becomes the last hit.
    ValueT* find(KeyT const& key)
    {
        HandleT const* handle = findHandle(key);
        return handle != nullptr ? handle->get() : nullptr;
    }
    HandleT const* findHandle(KeyT const& key)
    {
        if (m_pLastHit != nullptr && m_pLastHit->first == key)
            return use(*m_pLastHit);
        auto it = m_Map.find(key);
        if (it == m_Map.end())
            return nullptr;
        m_pLastHit = &*it;
        return use(*it);
    }

    // Stores value under key (a present entry is kept) and makes it the last hit.
    ValueT& insert(KeyT const& key, ValueT&& value)
    {
        return *insertHandle(key, std::make_shared<ValueT>(std::move(value)));
    }
    HandleT const& insertHandle(KeyT const& key, HandleT value)
    {
        auto const [it, inserted] = m_Map.try_emplace(key, EntryT{std::move(value)});
        m_Insertions += inserted ? 1 : 0;
        m_pLastHit = &*it;
        return *use(*it);
    }

    // Keeps the entry of key for the island's life.
    void pin(KeyT const& key)
    {
        auto it = m_Map.find(key);
        if (it != m_Map.end())
            it->second.m_Pinned = true;
    }

    // Forgets the entry of key when it is idle.
    void dropIdle(KeyT const& key)
    {
        auto it = m_Map.find(key);
        if (it == m_Map.end() || !isIdle(it->second))
            return;
        if (m_pLastHit == &*it)
            m_pLastHit = nullptr;
        m_Map.erase(it);
    }

    // Drops the idle entries (not pinned, held by the cache alone) beyond
    // the budget, least recently used first.
    void trim(std::size_t budget)
    {
        std::size_t idle = 0;
        for (auto const& [key, entry] : m_Map)
            idle += isIdle(entry) ? 1 : 0;
        if (idle <= budget)
            return;
        std::vector<typename MapT::iterator> candidates;
        candidates.reserve(idle);
        for (auto it = m_Map.begin(); it != m_Map.end(); ++it)
        {
            if (isIdle(it->second))
                candidates.push_back(it);
        }
        std::sort(candidates.begin(), candidates.end(),
                  [](auto const& a, auto const& b) { return a->second.m_LastUse < b->second.m_LastUse; });
        for (std::size_t i = 0; i + budget < candidates.size(); ++i)
        {
            if (m_pLastHit == &*candidates[i])
                m_pLastHit = nullptr;
            m_Map.erase(candidates[i]);
        }
    }

    std::size_t size() const { return m_Map.size(); }
    // Entries added so far.
    std::uint64_t insertions() const { return m_Insertions; }

private:
    // Only the cache holds it. Holders add references only under the
    // island's lock, which the caller holds, so a count of 1 stays 1.
    static bool isIdle(EntryT const& entry) { return !entry.m_Pinned && entry.m_pValue.use_count() == 1; }

    HandleT const* use(typename MapT::value_type& entry)
    {
        entry.second.m_LastUse = ++m_Clock;
        return &entry.second.m_pValue;
    }

    MapT m_Map;
    typename MapT::value_type* m_pLastHit = nullptr; // node addresses survive rehashing
    std::uint64_t m_Clock = 0;
    std::uint64_t m_Insertions = 0;
};

struct PackConditionsHashT
{
    std::size_t operator()(PackConditionsT const& key) const;
};

struct IslandShapeCachesT
{
    LastHitMapT<OffsetPolygonsKeyT, PolygonArrayT> m_OffsetPolygons;
    LastHitMapT<IslandShapeKeyT, OrientationT> m_Shapes;
    LastHitMapT<PackConditionsT, OrientationContainerT, PackConditionsHashT> m_PackShapes;
    LastHitMapT<PackConditionsScanWidthT, OrientationContainerT> m_EdgeAlignedShapes;
    LastHitMapT<AxisShapeConditionsT, OrientationContainerT> m_AxisAlignedShapes;

    IslandShapeCachesT() = default;
    // What a copy of an island keeps: the offset polygons only.
    explicit IslandShapeCachesT(LastHitMapT<OffsetPolygonsKeyT, PolygonArrayT> const& offsetPolygons)
        : m_OffsetPolygons(offsetPolygons)
    {
    }

    // Drops idle entries beyond the budgets once something was added since
    // the last trim (a hit adds nothing to drop). Lists go first: the shapes
    // they alone held become idle with them. The edge- and axis-aligned lists
    // are only handed out by reference, so they stay.
    void trim()
    {
        std::uint64_t const insertions =
            m_OffsetPolygons.insertions() + m_Shapes.insertions() + m_PackShapes.insertions();
        if (insertions == m_InsertionsAtTrim)
            return;
        m_InsertionsAtTrim = insertions;
        m_PackShapes.trim(kIdlePackShapeLists);
        m_Shapes.trim(kIdleShapes);
        m_OffsetPolygons.trim(kIdleOffsetPolygons);
    }

private:
    std::uint64_t m_InsertionsAtTrim = 0;
};

} // namespace tgrx_core
