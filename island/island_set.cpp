#include "island/island_set.hpp"

#include "foundation/axis.hpp"
#include "foundation/errors.hpp"
#include "foundation/parallel.hpp"
#include "foundation/scanline_cutter.hpp"
#include "island/iparam_descriptor.hpp"
#include "island/island.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

namespace tgrx_core
{

namespace
{

// UV and 3D areas below this count as zero: such islands (or sets) have no
// meaningful texel density and are copied unscaled.
constexpr double kMinNormalizeArea = 1e-9;

bool isCached(double value) { return !std::isnan(value); }

// Sets of at least this many islands are measured in parallel.
constexpr std::size_t kParallelMeasures = 64;

// The sum of one measure over the islands, taken from the cache when known and
// stored there otherwise; the caller holds the set's plain lock. A first
// measure may build the island's outline, so the islands are measured in
// parallel; the sum is taken in their order, the same on every run.
template <typename MeasureT>
double cachedSum(std::atomic<double>& cache, IslandHandlesT const& islands, MeasureT measure)
{
    double const cached = cache.load();
    if (isCached(cached))
        return cached;
    double sum = 0.0;
    if (islands.size() < kParallelMeasures)
    {
        // A few islands cost less than the tasks would.
        for (PyWrapperT<IslandT> const& island : islands)
            sum += measure(*island);
    }
    else
    {
        std::vector<double> measures(islands.size());
        // Isolated (foundation/parallel.hpp): while it waits, this thread
        // (which holds the lock) takes no outside task that might want it.
        parallelFor(std::size_t(0), islands.size(),
                    [&](std::size_t i) { measures[i] = measure(*islands[i]); });
        for (double const value : measures)
            sum += value;
    }
    cache.store(sum);
    return sum;
}

// A measure of the islands that can be shaped, 0 for the others.
template <typename MeasureT> auto ofShaped(MeasureT measure)
{
    return [measure](IslandT const& island) { return island.canBeShaped() ? measure(island) : 0.0; };
}

// The largest measure over the islands that can be shaped, -infinity
// without any; the caller holds the set's access lock.
template <typename MeasureT> double largestOfShaped(IslandHandlesT const& islands, MeasureT measure)
{
    double result = -std::numeric_limits<double>::infinity();
    for (PyWrapperT<IslandT> const& island : islands)
    {
        if (island->canBeShaped())
            result = std::max(result, measure(*island));
    }
    return result;
}

} // namespace

IslandSetT::IslandSetT() = default;

IslandSetT::IslandSetT(IslandHandlesT islands) : m_Islands(std::move(islands)) {}

// Out of line: the cutter cache destroys cutters, complete only here.
IslandSetT::~IslandSetT() = default;

IslandSetHandleT IslandSetT::create() { return IslandSetHandleT(std::make_shared<IslandSetT>()); }

IslandSetHandleT IslandSetT::create(IslandHandlesT islands)
{
    return IslandSetHandleT(std::make_shared<IslandSetT>(std::move(islands)));
}

IslandSetHandleT IslandSetT::handle() { return IslandSetHandleT(shared_from_this()); }

void IslandSetT::dropCachedMeasuresUnlocked()
{
    for (CachedValueT& cached : m_Cached)
        cached.m_Value.store(kNotCached);
}

void IslandSetT::append(PyWrapperT<IslandT> const& island)
{
    ObjectLockT held = modifyLock();
    appendUnlocked(island);
}

void IslandSetT::appendUnlocked(PyWrapperT<IslandT> const& island)
{
    m_Islands.push_back(island);
    dropCachedMeasuresUnlocked();
    islandsChangedUnlocked();
}

void IslandSetT::pushBack(PyWrapperT<IslandT> const& island)
{
    m_Islands.push_back(island);
    islandsChangedUnlocked();
}

IslandSetT& IslandSetT::operator+=(IslandSetT const& other)
{
    if (&other == this)
        throw OpNotSupportedExceptionT(kOperandsMustDiffer);
    // Lower address first. A protected destination throws from modifyLock;
    // a lock already taken is released by unwinding.
    bool const thisFirst = std::less<void const*>()(this, &other);
    ObjectLockT first = thisFirst ? modifyLock() : other.lock();
    ObjectLockT second = thisFirst ? other.lock() : modifyLock();
    appendSetUnlocked(other);
    return *this;
}

void IslandSetT::appendSetUnlocked(IslandSetT const& other)
{
    std::array<double, kCachedSums> sums;
    for (std::size_t i = 0; i < kCachedSums; ++i)
        sums[i] = m_Cached[i].m_Value.load() + other.m_Cached[i].m_Value.load();

    if (&other == this)
    {
        // Inserting a vector's own range into it is undefined; copy first.
        IslandHandlesT const copy = m_Islands;
        m_Islands.insert(m_Islands.end(), copy.begin(), copy.end());
    }
    else
    {
        m_Islands.reserve(m_Islands.size() + other.m_Islands.size());
        m_Islands.insert(m_Islands.end(), other.m_Islands.begin(), other.m_Islands.end());
    }

    // NaN (unknown) on either side propagates into the sum: dropped.
    for (std::size_t i = 0; i < kCachedSums; ++i)
        m_Cached[i].m_Value.store(sums[i]);
    islandsChangedUnlocked();
}

void IslandSetT::clear()
{
    ObjectLockT held = modifyLock();
    m_Islands.clear();
    dropCachedMeasuresUnlocked();
    islandsChangedUnlocked();
}

IslandHandlesT IslandSetT::snapshot() const
{
    ObjectLockT held = accessLock();
    return m_Islands;
}

void IslandSetT::protect(bool deep)
{
    ProtectableT::protect([this, deep] {
        if (!deep)
            return;
        for (PyWrapperT<IslandT> const& island : m_Islands)
            island->protect();
    });
}

IslandSetHandleT IslandSetT::clone() const
{
    ObjectLockT held = accessLock();
    return cloneUnlocked();
}

IslandSetHandleT IslandSetT::cloneUnlocked() const
{
    IslandSetHandleT copy = create(m_Islands);
    for (std::size_t i = 0; i < kCachedSums; ++i)
        copy->m_Cached[i].m_Value.store(m_Cached[i].m_Value.load());
    return copy;
}

PyWrapperT<IslandT> IslandSetT::merge() const
{
    ObjectLockT held = accessLock();
    return IslandT::merge(m_Islands);
}

void IslandSetT::setFlags(int mask)
{
    ObjectLockT held = accessLock();
    for (PyWrapperT<IslandT> const& island : m_Islands)
        island->setFlags(mask);
}

void IslandSetT::clearFlags(int mask)
{
    ObjectLockT held = accessLock();
    for (PyWrapperT<IslandT> const& island : m_Islands)
        island->clearFlags(mask);
}

void IslandSetT::setIParam(IParamDescriptorT<int> const& desc, int value)
{
    ObjectLockT held = accessLock();
    for (PyWrapperT<IslandT> const& island : m_Islands)
        island->setIParam(desc, value);
}

void IslandSetT::copyIParam(IParamDescriptorT<int> const& dst, IParamDescriptorT<int> const& src)
{
    ObjectLockT held = accessLock();
    for (PyWrapperT<IslandT> const& island : m_Islands)
        island->setIParam(dst, island->getIParam(src));
}

IslandSetsByValueT IslandSetT::splitByIParam(IParamDescriptorT<int> const& desc) const
{
    ObjectLockT held = accessLock();
    IslandSetsByValueT result;
    for (PyWrapperT<IslandT> const& island : m_Islands)
    {
        IslandSetHandleT& set = result[island->getIParam(desc)];
        if (!set)
            set = create();
        // The new sets are seen by nobody else yet.
        set->pushBack(island);
    }
    return result;
}

double IslandSetT::maxIslandDimension(bool aligned) const
{
    ObjectLockT held = accessLock();
    double result = -std::numeric_limits<double>::infinity();
    for (PyWrapperT<IslandT> const& island : m_Islands)
    {
        BoxT const box = aligned ? island->getAlignedBbox() : island->getBbox();
        result = std::max({result, box.width(), box.height()});
    }
    return result;
}

double IslandSetT::maxShapedDimension() const
{
    ObjectLockT held = accessLock();
    return largestOfShaped(m_Islands,
                           [](IslandT const& island)
                           {
                               BoxT const box = island.getAlignedBbox();
                               return std::max(box.width(), box.height());
                           });
}

double IslandSetT::maxPackedSpan() const
{
    ObjectLockT held = accessLock();
    return largestOfShaped(m_Islands,
                           [](IslandT const& island)
                           {
                               BoxT const box = island.getAlignedBbox();
                               return std::max({box.width(), box.height(), 2.0 * island.getPlacementGrowth()});
                           });
}

double IslandSetT::getArea() const
{
    ObjectLockT held = lock();
    return cachedSum(m_Cached[kArea].m_Value, m_Islands, [](IslandT const& island) { return island.getArea(); });
}

double IslandSetT::getPerimeter() const
{
    ObjectLockT held = lock();
    return cachedSum(m_Cached[kPerimeter].m_Value, m_Islands,
                     [](IslandT const& island) { return island.getPerimeter(); });
}

double IslandSetT::getShapedArea() const
{
    ObjectLockT held = lock();
    return cachedSum(m_Cached[kShapedArea].m_Value, m_Islands,
                     ofShaped([](IslandT const& island) { return island.getArea(); }));
}

double IslandSetT::getShapedPerimeter() const
{
    ObjectLockT held = lock();
    return cachedSum(m_Cached[kShapedPerimeter].m_Value, m_Islands,
                     ofShaped([](IslandT const& island) { return island.getPerimeter(); }));
}

double IslandSetT::getPackedArea(double margin) const
{
    constexpr double kPi = 3.14159265358979323846;
    double const area = getShapedArea();
    double const perimeter = getShapedPerimeter();
    ObjectLockT held = lock();
    double const count =
        cachedSum(m_Cached[kShapedCount].m_Value, m_Islands, ofShaped([](IslandT const&) { return 1.0; }));
    // The parts that do not depend on the margin, each cached.
    double const band = cachedSum(m_Cached[kGrowthBand].m_Value, m_Islands,
                                  ofShaped(
                                      [](IslandT const& island)
                                      {
                                          double const g = island.getPlacementGrowth();
                                          return island.getPerimeter() * g + kPi * g * g;
                                      }));
    double const growth = cachedSum(m_Cached[kGrowthSum].m_Value, m_Islands,
                                    ofShaped([](IslandT const& island) { return island.getPlacementGrowth(); }));
    // Grown by half the margin, then by the growth beyond that band.
    double const grown = area + 0.5 * margin * perimeter + 0.25 * kPi * margin * margin * count;
    return grown + (band + kPi * margin * growth);
}

IslandSetHandleT IslandSetT::scale(double sx, double sy) const
{
    ObjectLockT held = accessLock();
    IslandSetHandleT result = create();
    result->m_Islands.reserve(m_Islands.size());
    for (PyWrapperT<IslandT> const& island : m_Islands)
        result->pushBack(island->scale(sx, sy));
    return result;
}

IslandSetHandleT IslandSetT::normalize(TGRX_COORD_SPACE space, IParamDescriptorT<int> const* desc) const
{
    ObjectLockT held = accessLock();
    IslandSetHandleT result = create();
    if (m_Islands.empty())
        return result;
    if (m_Islands.size() == 1)
    {
        result->pushBack(m_Islands.front()->clone());
        return result;
    }

    double uvTotal = 0.0;
    double area3dTotal = 0.0;
    for (PyWrapperT<IslandT> const& island : m_Islands)
    {
        uvTotal += island->getFacesArea();
        area3dTotal += island->getFaces3dArea(space);
    }
    if (uvTotal < kMinNormalizeArea || area3dTotal < kMinNormalizeArea)
        return cloneUnlocked();
    double const ratio = area3dTotal / uvTotal;

    result->m_Islands.reserve(m_Islands.size());
    for (PyWrapperT<IslandT> const& island : m_Islands)
    {
        double const uv = island->getFacesArea();
        double const area3d = island->getFaces3dArea(space);
        if (uv < kMinNormalizeArea || area3d < kMinNormalizeArea)
        {
            result->pushBack(island->clone());
            continue;
        }
        double s = std::sqrt((area3d / uv) / ratio);
        if (desc)
            s *= island->getIParam(*desc) / 100.0;
        PointT pivot;
        {
            // Released before deriving: the new island locks this one.
            IslandT::LockedGeometryT const geometry = island->lockGeometry();
            BoxT const box = geometry.m_Geometry.bbox();
            pivot = PointT((box.m_Min.m_X + box.m_Max.m_X) * 0.5, (box.m_Min.m_Y + box.m_Max.m_Y) * 0.5);
        }
        result->pushBack(island->scale(s, s, pivot));
    }
    return result;
}

std::size_t islandSetLength(IslandSetHandleT const& set) { return set ? set->size() : 0; }

void appendIslandSet(IslandSetHandleT& dst, IslandSetHandleT const& src)
{
    if (!src)
        return;
    if (!dst)
        dst = IslandSetT::create();
    *dst += *src;
}

} // namespace tgrx_core
