// InvalidIslandsExtendedErrorT::addIsland lives with the island sets, which
// the foundation layer only forward-declares.

#include "foundation/extended_errors.hpp"

#include "island/island_set.hpp"

namespace tgrx_core
{

void InvalidIslandsExtendedErrorT::addIsland(PyWrapperT<IslandT> const& island)
{
    // Parallel workers add to one error: the error's mutex guards the handle,
    // the set's own modify lock its contents (readers of the carried set may
    // be walking it).
    ObjectLockT held = lock();
    if (!m_InvalidIslands)
        m_InvalidIslands = IslandSetT::create();
    m_InvalidIslands->append(island);
}

} // namespace tgrx_core
