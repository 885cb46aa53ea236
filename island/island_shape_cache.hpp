#pragma once
// The shape caches of an island: one PinnedLruCacheT per kind of shape
// (island/pinned_lru_cache.hpp), each with its idle budget. Guarded by the
// island's lock. Included only by the island's own sources and their tests.
//
// How an island's shapes are made, kept and freed:
//   - Made on first request, under the island's lock, from the kinds below
//     them: a shape list (pack, edge-aligned or axis-aligned) holds shapes,
//     a shape is cut from offset polygons, offset polygons grow the island's
//     cover. What a value is made from is cached too, as idle entries.
//   - Kept pinned when handed out by reference (the island's get... getters):
//     those references live as long as the island, so the entry does too.
//   - Kept held while someone keeps a handle (the share... getters): a stage
//     runner holds its shape lists, a list holds its shapes, a similarity
//     match the one shape it matched.
//   - Freed once idle (only the cache holds it) and beyond its kind's
//     budget, least recently used first, whenever a share... getter has added
//     an entry: a search that asks for a new scale with every attempt would
//     otherwise keep a shape of every island for every scale it ever tried.
//     Lists go first, so that the shapes they alone held are idle in the
//     same trim.
// Dropping an entry only forgets it: a handle still holding it keeps it
// alive, so nothing in use is ever freed.

#include "foundation/polygon_array.hpp"
#include "island/orientation.hpp"
#include "island/orientation_container.hpp"
#include "island/pack_conditions.hpp"
#include "island/pinned_lru_cache.hpp"
#include "island/shape_keys.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tgrx_core
{

// Idle entries kept per island. A search moves on to new conditions with
// nearly every attempt and rarely comes back to old ones, so a couple of
// idle lists suffice; their shapes are held by the lists, not counted here.
inline constexpr std::size_t kIdlePackShapeLists = 2;
inline constexpr std::size_t kIdleShapes = 4;
inline constexpr std::size_t kIdleOffsetPolygons = 2;

struct PackConditionsHashT
{
    std::size_t operator()(PackConditionsT const& key) const;
};

struct IslandShapeCachesT
{
    using OffsetPolygonsCacheT = PinnedLruCacheT<OffsetPolygonsKeyT, PolygonArrayT, ShapeKeyHashT>;
    using ShapesCacheT = PinnedLruCacheT<IslandShapeKeyT, OrientationT, ShapeKeyHashT>;
    using PackShapesCacheT = PinnedLruCacheT<PackConditionsT, OrientationContainerT, PackConditionsHashT>;
    using EdgeAlignedShapesCacheT =
        PinnedLruCacheT<PackConditionsScanWidthT, OrientationContainerT, ShapeKeyHashT>;
    using AxisAlignedShapesCacheT =
        PinnedLruCacheT<AxisShapeConditionsT, OrientationContainerT, ShapeKeyHashT>;

    // The lists only similarity asks for, made on first use: every island of
    // a pack would otherwise hold these empty caches.
    struct AlignedShapesT
    {
        EdgeAlignedShapesCacheT m_EdgeAligned{kIdlePackShapeLists};
        AxisAlignedShapesCacheT m_AxisAligned{kIdlePackShapeLists};
    };

    OffsetPolygonsCacheT m_OffsetPolygons{kIdleOffsetPolygons};
    ShapesCacheT m_Shapes{kIdleShapes};
    PackShapesCacheT m_PackShapes{kIdlePackShapeLists};
    std::unique_ptr<AlignedShapesT> m_pAligned;

    IslandShapeCachesT() = default;
    // What a copy of an island keeps: the offset polygons only.
    explicit IslandShapeCachesT(OffsetPolygonsCacheT const& offsetPolygons) : m_OffsetPolygons(offsetPolygons)
    {
    }

    AlignedShapesT& aligned()
    {
        if (!m_pAligned)
            m_pAligned = std::make_unique<AlignedShapesT>();
        return *m_pAligned;
    }

    // Drops idle entries beyond each kind's budget once something was added
    // since the last trim (a hit adds nothing to drop). Lists go first: the
    // shapes they alone held become idle with them.
    void trimIdle()
    {
        std::uint64_t const additions =
            m_OffsetPolygons.additions() + m_Shapes.additions() + m_PackShapes.additions() +
            (m_pAligned ? m_pAligned->m_EdgeAligned.additions() + m_pAligned->m_AxisAligned.additions() : 0);
        if (additions == m_AdditionsAtTrim)
            return;
        m_AdditionsAtTrim = additions;
        m_PackShapes.trimIdle();
        if (m_pAligned)
        {
            m_pAligned->m_EdgeAligned.trimIdle();
            m_pAligned->m_AxisAligned.trimIdle();
        }
        m_Shapes.trimIdle();
        m_OffsetPolygons.trimIdle();
    }

private:
    std::uint64_t m_AdditionsAtTrim = 0;
};

} // namespace tgrx_core
