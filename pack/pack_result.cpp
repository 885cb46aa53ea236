/*
 * Combines, ranks and copies pack results. Placed area decides the ranking, with used area as the
 * tie-break, and the two setters protect the island sets they store.
 */
#include "pack/pack_result.hpp"

#include <cmath>
#include <utility>

namespace tgrx_core
{

namespace
{

void protectDeep(IslandSetHandleT const& islands)
{
    if (islands)
        islands->protect(true);
}

} // namespace

PackResultT& PackResultT::merge(PackResultT const& other)
{
    IslandsResultT::append(other);
    appendIslandSet(m_NonPackedIslands, other.m_NonPackedIslands);
    appendIslandSet(m_InvalidIslands, other.m_InvalidIslands);
    m_UsedArea += other.m_UsedArea;
    return *this;
}

bool PackResultT::isWorseThan(PackResultT const& other) const
{
    double const mine = getPlacedArea();
    double const theirs = other.getPlacedArea();
    // Placed areas within kAreaTolerance count as equal; then the larger used area is worse, and
    // with equal used areas neither result is worse.
    if (std::fabs(mine - theirs) > kAreaTolerance)
        return theirs > mine;
    return m_UsedArea > other.m_UsedArea;
}

double PackResultT::getPlacedArea() const
{
    IslandSetHandleT const& islands = getIslands();
    // Without an island set the result ranks as having placed nothing.
    return islands ? islands->getArea() : 0.0;
}

void PackResultT::setNonPackedIslands(IslandSetHandleT islands)
{
    protectDeep(islands);
    m_NonPackedIslands = std::move(islands);
}

void PackResultT::setInvalidIslands(IslandSetHandleT islands)
{
    protectDeep(islands);
    m_InvalidIslands = std::move(islands);
}

std::shared_ptr<PackResultT> PackResultT::copyWithIslands(IslandSetHandleT islands) const
{
    auto copy = std::make_shared<PackResultT>(getRetCode());
    copy->setIslands(std::move(islands));
    copy->m_UsedArea = m_UsedArea;
    // Only the handles are copied, so both results refer to the same non-packed and invalid sets.
    copy->m_NonPackedIslands = m_NonPackedIslands;
    copy->m_InvalidIslands = m_InvalidIslands;
    return copy;
}

PackResultExceptionT::PackResultExceptionT(PackResultT&& result)
    : m_Result(std::make_shared<PackResultT>(std::move(result)))
{
}

} // namespace tgrx_core
