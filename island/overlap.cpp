#include "island/overlap.hpp"

#include "foundation/errors.hpp"
#include "foundation/parallel.hpp"
#include "foundation/polygon_array.hpp"
#include "island/iparam_descriptor.hpp"
#include "island/island.hpp"
#include "island/island_set.hpp"
#include "island/overlap_broad_phase.hpp"
#include "island/overlap_groups.hpp"
#include "island/topology/outline_extraction.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>

#include <cmath>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace tgrx_core
{

namespace
{

bool withinTolerance(double a, double b, double tolerance)
{
    // False for a NaN difference.
    return std::fabs(a - b) <= tolerance;
}

IslandT const& islandAt(IslandHandlesT const& islands, std::size_t index)
{
    if (!islands[index])
        throw std::invalid_argument("Island set holds an empty island handle");
    return *islands[index];
}

// The broad-phase list of islands: each island's geometry box, keyed by the
// island object (builds and caches every geometry).
std::vector<OverlapCandidateT> candidatesOf(IslandHandlesT const& islands)
{
    std::vector<OverlapCandidateT> result;
    result.reserve(islands.size());
    for (std::size_t i = 0; i < islands.size(); ++i)
    {
        IslandT const& island = islandAt(islands, i);
        result.push_back({island.getBbox(), &island});
    }
    return result;
}

// A new set of the islands whose flag is set, in list order, each island once.
IslandSetHandleT markedIslands(IslandHandlesT const& islands, std::vector<char> const& marked)
{
    IslandSetHandleT result = IslandSetT::create();
    std::unordered_set<IslandT const*> seen;
    for (std::size_t i = 0; i < islands.size(); ++i)
    {
        if (marked[i] && seen.insert(islands[i].get()).second)
            result->pushBack(islands[i]);
    }
    return result;
}

} // namespace

bool islandsOverlapExactly(IslandT const& a, IslandT const& b)
{
    if (&a == &b)
        throw OpNotSupportedExceptionT(kOperandsMustDiffer);
    // Each geometry is built under its own lock first: building takes the
    // locks of the island's ancestors, and one operand may be an ancestor of
    // the other, whose lock the pair would already hold.
    a.prepareGeometry();
    b.prepareGeometry();
    bool const aFirst = a.locksBefore(b);
    ObjectLockT const first = (aFirst ? a : b).lock();
    ObjectLockT const second = (aFirst ? b : a).lock();
    PolygonArrayT const& geometryA = a.geometryUnlocked();
    PolygonArrayT const& geometryB = b.geometryUnlocked();
    BoxT const boxA = geometryA.bbox();
    BoxT const boxB = geometryB.bbox();
    return withinTolerance(boxA.m_Min.m_X, boxB.m_Min.m_X, kExactOverlapBoxTolerance) &&
           withinTolerance(boxA.m_Min.m_Y, boxB.m_Min.m_Y, kExactOverlapBoxTolerance) &&
           withinTolerance(boxA.m_Max.m_X, boxB.m_Max.m_X, kExactOverlapBoxTolerance) &&
           withinTolerance(boxA.m_Max.m_Y, boxB.m_Max.m_Y, kExactOverlapBoxTolerance) &&
           withinTolerance(geometryA.area(), geometryB.area(), kExactOverlapAreaTolerance);
}

bool islandsOverlap(IslandT const& a, IslandT const& b, TGRX_OVERLAP_DETECTION_MODE mode)
{
    if (mode == TGRX_OVERLAP_DETECTION_MODE::DISABLED)
        throw std::invalid_argument("overlapMode");
    if (mode == TGRX_OVERLAP_DETECTION_MODE::ANY_PART)
        return a.overlaps(b);
    return islandsOverlapExactly(a, b);
}

// ---- island-set operations ----------------------------------------------------

IslandOverlapMapT IslandSetT::overlappingMap(TGRX_OVERLAP_DETECTION_MODE mode) const
{
    if (mode == TGRX_OVERLAP_DETECTION_MODE::DISABLED)
        throw std::invalid_argument("overlapMode");
    ObjectLockT const held = accessLock();
    IslandOverlapMapT map;
    for (std::size_t i = 0; i < m_Islands.size(); ++i)
        map.try_emplace(m_Islands[i], IslandSetT::create());
    std::vector<OverlapCandidateT> const candidates = candidatesOf(m_Islands);
    // The result sets are new and seen by no other thread: no lock needed.
    forEachCandidatePair(candidates, nullptr,
                         [&](std::size_t i, std::size_t j)
                         {
                             PyWrapperT<IslandT> const& a = m_Islands[i];
                             PyWrapperT<IslandT> const& b = m_Islands[j];
                             if (!islandsOverlap(*a, *b, mode))
                                 return;
                             map[a]->appendUnlocked(b);
                             map[b]->appendUnlocked(a);
                         });
    return map;
}

IslandSetPairT IslandSetT::overlappingIslands(IslandSetT const& other) const
{
    if (&other == this)
    {
        ObjectLockT const held = accessLock();
        std::vector<OverlapCandidateT> const candidates = candidatesOf(m_Islands);
        std::vector<char> marked(m_Islands.size(), 0);
        forEachCandidatePair(candidates, nullptr,
                             [&](std::size_t i, std::size_t j)
                             {
                                 if (!m_Islands[i]->overlaps(*m_Islands[j]))
                                     return;
                                 marked[i] = 1;
                                 marked[j] = 1;
                             });
        // There is no second set: the empty handle stands for None, never
        // for an island set.
        return {markedIslands(m_Islands, marked), IslandSetHandleT()};
    }

    // Two sets: both access locks, lower address first.
    bool const thisFirst = std::less<IslandSetT const*>()(this, &other);
    ObjectLockT const first = thisFirst ? accessLock() : other.accessLock();
    ObjectLockT const second = thisFirst ? other.accessLock() : accessLock();
    IslandHandlesT const& listA = m_Islands;
    IslandHandlesT const& listB = other.m_Islands;
    if (listA.empty() || listB.empty())
        return {IslandSetT::create(), IslandSetT::create()};

    std::vector<OverlapCandidateT> const candidatesA = candidatesOf(listA);
    std::vector<OverlapCandidateT> const candidatesB = candidatesOf(listB);
    std::vector<char> markedA(listA.size(), 0);
    std::vector<char> markedB(listB.size(), 0);
    forEachCandidatePair(candidatesA, &candidatesB,
                         [&](std::size_t i, std::size_t j)
                         {
                             if (!listA[i]->overlaps(*listB[j]))
                                 return;
                             markedA[i] = 1;
                             markedB[j] = 1;
                         });
    return {markedIslands(listA, markedA), markedIslands(listB, markedB)};
}

template <typename T>
IslandGroupsAndRestT IslandSetT::splitByOverlapping(TGRX_OVERLAP_DETECTION_MODE mode,
                                                    IParamDescriptorT<T> const* desc) const
{
    ObjectLockT const held = accessLock();
    if (mode == TGRX_OVERLAP_DETECTION_MODE::DISABLED && desc == nullptr)
        return {{}, cloneUnlocked()};

    std::size_t const count = m_Islands.size();
    OverlapGroupsT groups(count);
    std::vector<OverlapCandidateT> candidates(count);
    std::vector<T> values(desc ? count : 0);
    bool const warmGeometry = mode != TGRX_OVERLAP_DETECTION_MODE::DISABLED;

    // Workers touch only their own island's locks (and its ancestors'):
    // geometry and box built once here, so that the pair pass finds them
    // cached; the parameter value read once per island.
    tbb::enumerable_thread_specific<TopoParserHelperT> helpers;
    parallelFor(tbb::blocked_range<std::size_t>(0, count, 1),
                [&](tbb::blocked_range<std::size_t> const& range)
                {
                    for (std::size_t i = range.begin(); i != range.end(); ++i)
                    {
                        IslandT const& island = islandAt(m_Islands, i);
                        if (warmGeometry)
                        {
                            island.prepareGeometry(&helpers.local());
                            candidates[i] = {island.getBbox(), &island};
                        }
                        if (desc)
                            values[i] = island.getIParam(*desc);
                    }
                });

    if (desc)
    {
        // Islands sharing a value other than the default form one value group
        // (all linked with each other); the default links nothing.
        std::map<T, std::int32_t> groupOfValue;
        for (std::size_t i = 0; i < count; ++i)
        {
            if (values[i] == desc->getDefaultValue())
                continue;
            auto const inserted =
                groupOfValue.try_emplace(values[i], static_cast<std::int32_t>(groupOfValue.size())).first;
            groups.setValueGroup(static_cast<std::int32_t>(i), inserted->second);
        }
    }

    OverlapGroupsT::PairTestT test;
    if (mode == TGRX_OVERLAP_DETECTION_MODE::ANY_PART || mode == TGRX_OVERLAP_DETECTION_MODE::EXACT)
    {
        // Candidates by their boxes; the merge tests only the pairs whose
        // answer can still change which groups it joins.
        forEachCandidatePair(candidates, nullptr,
                             [&](std::size_t i, std::size_t j)
                             { groups.addCandidate(static_cast<std::int32_t>(i), static_cast<std::int32_t>(j)); });
        test = [&](std::int32_t i, std::int32_t j)
        {
            return islandsOverlap(*m_Islands[static_cast<std::size_t>(i)], *m_Islands[static_cast<std::size_t>(j)],
                                  mode);
        };
    }

    groups.merge(test);

    IslandGroupsAndRestT result{{}, IslandSetT::create()};
    for (std::vector<std::int32_t> const& group : groups.groups())
    {
        IslandSetHandleT set = IslandSetT::create();
        for (std::int32_t i : group)
            set->pushBack(m_Islands[static_cast<std::size_t>(i)]);
        result.first.push_back(std::move(set));
    }
    for (std::int32_t i : groups.singles())
        result.second->pushBack(m_Islands[static_cast<std::size_t>(i)]);
    return result;
}

template IslandGroupsAndRestT IslandSetT::splitByOverlapping<int>(TGRX_OVERLAP_DETECTION_MODE,
                                                                  IParamDescriptorT<int> const*) const;

} // namespace tgrx_core
