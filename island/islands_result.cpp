// IslandsResultT::append lives with the island sets: merging the islands of
// two results is an island-set concatenation.

#include "foundation/islands_result.hpp"

#include "island/island_set.hpp"

namespace tgrx_core
{

void IslandsResultT::append(IslandsResultT const& other)
{
    // The islands first: a failing append (a protected set of ours) then
    // leaves this result entirely as it was.
    PyWrapperT<IslandSetT> source = other.m_Islands;
    if (source && source == m_Islands)
    {
        // The same set on both sides (a result appended to itself, or two
        // results sharing one set): += refuses one set twice, so append a copy
        // of its handles.
        source = source->clone();
    }
    PyWrapperT<IslandSetT> islands = m_Islands;
    appendIslandSet(islands, source);
    m_Islands = std::move(islands);
    TaskResultT::append(other);
}

} // namespace tgrx_core
