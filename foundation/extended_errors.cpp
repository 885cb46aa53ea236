/*
 * Errors that carry an island set guarded by a mutex of their own: copying, assigning and reading
 * take the lock of the error they read from. The topology variants only fix the message and hand
 * the set on to the base.
 */
#include "foundation/extended_errors.hpp"

#include <functional>
#include <utility>

namespace tgrx_core
{

InvalidIslandsExtendedErrorT::InvalidIslandsExtendedErrorT() = default;

InvalidIslandsExtendedErrorT::InvalidIslandsExtendedErrorT(PyWrapperT<IslandSetT> invalidIslands)
    : m_InvalidIslands(std::move(invalidIslands))
{
}

InvalidIslandsExtendedErrorT::InvalidIslandsExtendedErrorT(std::string const& message,
                                                           PyWrapperT<IslandSetT> invalidIslands)
    : InvalidIslandsErrorT(message), m_InvalidIslands(std::move(invalidIslands))
{
}

// The set comes through the getter, which locks other; reading the member directly could meet an
// addIsland on another thread.
InvalidIslandsExtendedErrorT::InvalidIslandsExtendedErrorT(InvalidIslandsExtendedErrorT const& other)
    : InvalidIslandsErrorT(other), LockableT<true, true>(other), m_InvalidIslands(other.getInvalidIslands())
{
}

InvalidIslandsExtendedErrorT& InvalidIslandsExtendedErrorT::operator=(InvalidIslandsExtendedErrorT const& other)
{
    if (this == &other)
        return *this;
    InvalidIslandsErrorT::operator=(other);
    // Two objects of one kind: lower address first.
    bool const thisFirst = std::less<void const*>()(this, &other);
    // With one fixed order, a = b on one thread and b = a on another go for the same mutex first,
    // so neither holds one while waiting for the other.
    ObjectLockT first = thisFirst ? lock() : other.lock();
    ObjectLockT second = thisFirst ? other.lock() : lock();
    m_InvalidIslands = other.m_InvalidIslands;
    return *this;
}

InvalidIslandsExtendedErrorT::~InvalidIslandsExtendedErrorT() = default;

PyWrapperT<IslandSetT> InvalidIslandsExtendedErrorT::getInvalidIslands() const
{
    ObjectLockT held = lock();
    return m_InvalidIslands;
}

InvalidTopologyExtendedErrorT::InvalidTopologyExtendedErrorT()
    : InvalidIslandsExtendedErrorT("Topology error", PyWrapperT<IslandSetT>())
{
}

InvalidTopologyExtendedErrorT::InvalidTopologyExtendedErrorT(PyWrapperT<IslandSetT> invalidIslands)
    : InvalidIslandsExtendedErrorT("Topology error", std::move(invalidIslands))
{
}

InvalidTopologyExtendedErrorT::~InvalidTopologyExtendedErrorT() = default;

} // namespace tgrx_core
