#include "island/island_set_scanlines.hpp"

#include "foundation/errors.hpp"
#include "foundation/polygon_array.hpp"
#include "foundation/scanline_cutter.hpp"
#include "island/island.hpp"
#include "island/orientation.hpp"

#include <boost/thread/lock_guard.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

namespace tgrx_core
{

namespace
{

void checkKey(ShapeBaseKeyT const& key)
{
    if (!std::isfinite(key.m_Margin) || !std::isfinite(key.m_ScaleX) || !std::isfinite(key.m_ScaleY) ||
        !std::isfinite(key.m_RowHeight))
        throw InputErrorT("Shape key values must be finite");
    if (!(key.m_RowHeight > 0.0))
        throw InputErrorT("Shape row height must be positive");
}

// A rounded row or column offset as int32. Negative offsets become -1, which
// ScanlineArrayT::add reports ("location.y" before "location.x"); offsets
// beyond int32 cannot be represented in the row format.
std::int32_t toLocation(double rounded)
{
    if (std::isnan(rounded))
        throw std::runtime_error("Scanlines add: location is not a number");
    if (rounded < 0.0)
        return -1;
    if (rounded > static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        throw std::runtime_error("Scanlines add: the united raster exceeds the 32-bit row format");
    return static_cast<std::int32_t>(rounded);
}

} // namespace

ScanlineArrayT buildIslandSetScanlines(IslandHandlesT const& islands, ShapeBaseKeyT const& key)
{
    checkKey(key);
    for (PyWrapperT<IslandT> const& island : islands)
    {
        if (!island)
            throw std::invalid_argument("Island set holds an empty island handle");
    }

    OffsetPolygonsKeyT const offsetKey{key.m_Margin, key.m_ScaleX, key.m_ScaleY};
    double minX = std::numeric_limits<double>::infinity();
    double minY = std::numeric_limits<double>::infinity();
    // Held until every island is rasterised: the cache keeps only a few
    // values nobody holds, so asking again would grow most islands twice.
    std::vector<std::shared_ptr<PolygonArrayT const>> grown;
    grown.reserve(islands.size());
    for (PyWrapperT<IslandT> const& island : islands)
    {
        grown.push_back(island->shareObstaclePolygons(offsetKey));
        BoxT const box = grown.back()->bbox();
        minX = std::min(minX, box.m_Min.m_X);
        minY = std::min(minY, box.m_Min.m_Y);
    }

    ScanlineArrayT result(PointT(minX, minY), key.m_RowHeight);
    if (islands.empty())
        return result;
    // Every island is rasterised on the grid of the UV origin, so the rows
    // of all of them line up and none is shifted to a row boundary. Boxes
    // on the same grid (whole UV positions, tiles) then cut the set exactly.
    double const rowHeight = static_cast<double>(result.rowHeight());
    PointT const grid(0.0, 0.0);
    result.origin() = PointT(std::floor(minX * ScanlineArrayT::kUnitsPerUv) / ScanlineArrayT::kUnitsPerUv,
                             std::floor(minY / rowHeight) * rowHeight);
    for (std::shared_ptr<PolygonArrayT const> const& polygons : grown)
    {
        ScanlineArrayT const shape(*polygons, key.m_RowHeight, grid);
        PointT const& origin = shape.origin();
        ScanlineLocationT at;
        at.m_RowHeight = result.rowHeight();
        at.m_Y = toLocation(std::round((origin.m_Y - result.origin().m_Y) / rowHeight));
        at.m_X = toLocation(std::round((origin.m_X - result.origin().m_X) * ScanlineArrayT::kUnitsPerUv));
        result.add(shape, at);
    }
    return result;
}

void IslandSetT::retireCuttersUnlocked(std::uint64_t generation) const
{
    CutterCacheT& cache = m_CutterCache;
    if (cache.m_Generation == generation)
        return;
    cache.m_Generation = generation;
    cache.m_pLastHit = nullptr;
    for (auto& entry : cache.m_Cutters)
        cache.m_Retired.push_back(std::move(entry.second));
    cache.m_Cutters.clear();
}

// Lock order: the cutter-cache mutex, then (while a raster is built) the
// set's object mutex for the snapshot of its islands, then island locks. No
// path takes the cache mutex while holding the object mutex.
ScanlineCutterT& IslandSetT::getScanlineCutter(ShapeBaseKeyT const& key) const
{
    CutterCacheT& cache = m_CutterCache;
    boost::lock_guard<boost::mutex> const held(cache.m_Mutex);
    retireCuttersUnlocked(m_Generation.load());
    if (cache.m_pLastHit && cache.m_pLastHit->first == key)
        return *cache.m_pLastHit->second;
    auto const found = cache.m_Cutters.find(key);
    if (found != cache.m_Cutters.end())
    {
        cache.m_pLastHit = &*found;
        return *found->second;
    }

    checkKey(key);
    // The island list is read under the set's access lock (none for a
    // protected set), together with the generation it belongs to; the raster
    // keeps what the set held at this moment.
    IslandHandlesT islands;
    {
        ObjectLockT const listLock = accessLock();
        islands = m_Islands;
        retireCuttersUnlocked(m_Generation.load());
    }
    auto cutter = std::make_unique<ScanlineCutterT>(buildIslandSetScanlines(islands, key));
    auto const inserted = cache.m_Cutters.emplace(key, std::move(cutter)).first;
    cache.m_pLastHit = &*inserted;
    return *inserted->second;
}

} // namespace tgrx_core
