#pragma once
// Invalid-islands errors that carry the offending islands, so that the engine
// script can catch them, read the island set and show it to the user.

#include "foundation/errors.hpp"
#include "foundation/lockable.hpp"
#include "foundation/py_wrapper.hpp"

#include <string>

namespace tgrx_core
{

class IslandSetT;
class IslandT;

// Islands are added from parallel workers, hence the error's own mutex. A copy
// (every throw and catch by value makes one) shares the island set and gets a
// mutex of its own.
class InvalidIslandsExtendedErrorT : public InvalidIslandsErrorT, private LockableT<true, true>
{
public:
    // "Invalid islands", no island set yet.
    InvalidIslandsExtendedErrorT();
    // "Invalid islands", carrying the given set (may be empty).
    explicit InvalidIslandsExtendedErrorT(PyWrapperT<IslandSetT> invalidIslands);
    InvalidIslandsExtendedErrorT(InvalidIslandsExtendedErrorT const& other);
    InvalidIslandsExtendedErrorT& operator=(InvalidIslandsExtendedErrorT const& other);
    ~InvalidIslandsExtendedErrorT() override;

    // The carried set; empty until the first island was added.
    PyWrapperT<IslandSetT> getInvalidIslands() const;

    // Under the error's mutex: creates the set on first use and appends the
    // island. Defined by the island-set library, which knows IslandSetT.
    void addIsland(PyWrapperT<IslandT> const& island);

protected:
    InvalidIslandsExtendedErrorT(std::string const& message, PyWrapperT<IslandSetT> invalidIslands);

private:
    PyWrapperT<IslandSetT> m_InvalidIslands;
};

// An invalid outline found by topology analysis: "Topology error".
class InvalidTopologyExtendedErrorT : public InvalidIslandsExtendedErrorT
{
public:
    InvalidTopologyExtendedErrorT();
    explicit InvalidTopologyExtendedErrorT(PyWrapperT<IslandSetT> invalidIslands);
    InvalidTopologyExtendedErrorT(InvalidTopologyExtendedErrorT const& other) = default;
    InvalidTopologyExtendedErrorT& operator=(InvalidTopologyExtendedErrorT const& other) = default;
    ~InvalidTopologyExtendedErrorT() override;
};

} // namespace tgrx_core
