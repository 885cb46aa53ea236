#pragma once
// The five shape caches of an island: offset polygons, single shapes and the
// three kinds of shape lists. Each maps its key to a shared value that never
// moves, and remembers the entry used last, so asking again with the same key
// costs one comparison. The entries lie in one array, searched in turn while
// they are few (a pack keeps these maps for every island, and a hash table
// for a handful of entries cost more than the entries). Guarded by the
// island's lock. Included only by the island's own sources and their tests.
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
        KeyT m_Key;
        HandleT m_pValue;
        std::uint64_t m_LastUse = 0;
        // Handed out by reference: kept for the island's life.
        bool m_Pinned = false;
    };

    // Entries up to which a lookup walks them all. Most maps of an island
    // hold a handful, and a hash table costs a node and a bucket array per
    // map; lists of many rotations get an index.
    static constexpr std::size_t kLinearEntries = 16;

    LastHitMapT() = default;
    // A copy shares the values, pins none of them and has no last hit. It
    // goes on with the copied clock, so that entries it adds count as used
    // after the copied ones, whose order of use it keeps.
    LastHitMapT(LastHitMapT const& other) : m_Entries(other.m_Entries), m_Clock(other.m_Clock)
    {
        for (EntryT& entry : m_Entries)
            entry.m_Pinned = false;
        rebuildIndex();
    }
    LastHitMapT& operator=(LastHitMapT const&) = delete;

    // The value of key, or null; a hit becomes the last hit.
    ValueT* find(KeyT const& key)
    {
        HandleT const* handle = findHandle(key);
        return handle != nullptr ? handle->get() : nullptr;
    }
    // The handle of key, or null; valid until the next insertion or drop.
    HandleT const* findHandle(KeyT const& key)
    {
        std::size_t const at = indexOf(key);
        if (at == kNone)
            return nullptr;
        m_LastHit = at;
        return use(m_Entries[at]);
    }

    // Stores value under key (a present entry is kept) and makes it the last hit.
    ValueT& insert(KeyT const& key, ValueT&& value)
    {
        return *insertHandle(key, std::make_shared<ValueT>(std::move(value)));
    }
    // The handle stored under key; valid until the next insertion or drop.
    HandleT const& insertHandle(KeyT const& key, HandleT value)
    {
        std::size_t at = indexOf(key);
        if (at == kNone)
        {
            at = m_Entries.size();
            m_Entries.push_back(EntryT{key, std::move(value)});
            ++m_Insertions;
            if (m_pIndex)
                m_pIndex->emplace(key, at);
            else if (m_Entries.size() > kLinearEntries)
                rebuildIndex();
        }
        m_LastHit = at;
        return *use(m_Entries[at]);
    }

    // Keeps the entry of key for the island's life.
    void pin(KeyT const& key)
    {
        std::size_t const at = indexOf(key);
        if (at != kNone)
            m_Entries[at].m_Pinned = true;
    }

    // Forgets the entry of key when it is idle.
    void dropIdle(KeyT const& key)
    {
        std::size_t const at = indexOf(key);
        if (at == kNone || !isIdle(m_Entries[at]))
            return;
        m_Entries.erase(m_Entries.begin() + static_cast<std::ptrdiff_t>(at));
        m_LastHit = kNone;
        rebuildIndex();
    }

    // Drops the idle entries (not pinned, held by the cache alone) beyond
    // the budget, least recently used first.
    void trim(std::size_t budget)
    {
        std::vector<std::uint64_t> idleUses;
        for (EntryT const& entry : m_Entries)
        {
            if (isIdle(entry))
                idleUses.push_back(entry.m_LastUse);
        }
        if (idleUses.size() <= budget)
            return;
        // Uses are distinct, so the idle entries used before the budget's
        // oldest one are exactly those to drop.
        std::size_t const drop = idleUses.size() - budget;
        std::nth_element(idleUses.begin(), idleUses.begin() + static_cast<std::ptrdiff_t>(drop - 1),
                         idleUses.end());
        std::uint64_t const newestDropped = idleUses[drop - 1];
        eraseIf([newestDropped](EntryT const& entry)
                { return isIdle(entry) && entry.m_LastUse <= newestDropped; });
    }

    std::size_t size() const { return m_Entries.size(); }
    // Entries added so far.
    std::uint64_t insertions() const { return m_Insertions; }

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    using IndexT = std::unordered_map<KeyT, std::size_t, HashT>;

    // Only the cache holds it. Holders add references only under the
    // island's lock, which the caller holds, so a count of 1 stays 1.
    static bool isIdle(EntryT const& entry) { return !entry.m_Pinned && entry.m_pValue.use_count() == 1; }

    std::size_t indexOf(KeyT const& key) const
    {
        if (m_LastHit != kNone && m_Entries[m_LastHit].m_Key == key)
            return m_LastHit;
        if (m_pIndex)
        {
            auto const it = m_pIndex->find(key);
            return it != m_pIndex->end() ? it->second : kNone;
        }
        for (std::size_t i = 0; i < m_Entries.size(); ++i)
        {
            if (m_Entries[i].m_Key == key)
                return i;
        }
        return kNone;
    }

    HandleT const* use(EntryT& entry)
    {
        entry.m_LastUse = ++m_Clock;
        return &entry.m_pValue;
    }

    // Removes the entries the predicate names, keeping the others' order;
    // the last hit is forgotten and the index made again.
    template <typename PredicateT> void eraseIf(PredicateT&& erase)
    {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < m_Entries.size(); ++i)
        {
            if (erase(m_Entries[i]))
                continue;
            if (kept != i)
                m_Entries[kept] = std::move(m_Entries[i]);
            ++kept;
        }
        m_Entries.resize(kept);
        m_LastHit = kNone;
        rebuildIndex();
    }

    void rebuildIndex()
    {
        if (m_Entries.size() <= kLinearEntries)
        {
            m_pIndex.reset();
            return;
        }
        auto index = std::make_unique<IndexT>();
        index->reserve(m_Entries.size());
        for (std::size_t i = 0; i < m_Entries.size(); ++i)
            index->emplace(m_Entries[i].m_Key, i);
        m_pIndex = std::move(index);
    }

    std::vector<EntryT> m_Entries;
    std::unique_ptr<IndexT> m_pIndex; // key -> entry, above kLinearEntries
    std::size_t m_LastHit = kNone;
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
    // Made on first use: packing never asks for these lists, and every
    // island of a pack would hold the empty maps.
    std::unique_ptr<LastHitMapT<PackConditionsScanWidthT, OrientationContainerT>> m_pEdgeAlignedShapes;
    std::unique_ptr<LastHitMapT<AxisShapeConditionsT, OrientationContainerT>> m_pAxisAlignedShapes;

    IslandShapeCachesT() = default;
    // What a copy of an island keeps: the offset polygons only.
    explicit IslandShapeCachesT(LastHitMapT<OffsetPolygonsKeyT, PolygonArrayT> const& offsetPolygons)
        : m_OffsetPolygons(offsetPolygons)
    {
    }

    // The map a pointer above holds, made when missing.
    template <typename MapT> static MapT& made(std::unique_ptr<MapT>& map)
    {
        if (!map)
            map = std::make_unique<MapT>();
        return *map;
    }

    // Drops idle entries beyond the budgets once something was added since
    // the last trim (a hit adds nothing to drop). Lists go first: the shapes
    // they alone held become idle with them.
    void trim()
    {
        std::uint64_t const insertions =
            m_OffsetPolygons.insertions() + m_Shapes.insertions() + m_PackShapes.insertions() +
            (m_pEdgeAlignedShapes ? m_pEdgeAlignedShapes->insertions() : 0) +
            (m_pAxisAlignedShapes ? m_pAxisAlignedShapes->insertions() : 0);
        if (insertions == m_InsertionsAtTrim)
            return;
        m_InsertionsAtTrim = insertions;
        m_PackShapes.trim(kIdlePackShapeLists);
        if (m_pEdgeAlignedShapes)
            m_pEdgeAlignedShapes->trim(kIdlePackShapeLists);
        if (m_pAxisAlignedShapes)
            m_pAxisAlignedShapes->trim(kIdlePackShapeLists);
        m_Shapes.trim(kIdleShapes);
        m_OffsetPolygons.trim(kIdleOffsetPolygons);
    }

private:
    std::uint64_t m_InsertionsAtTrim = 0;
};

} // namespace tgrx_core
