#pragma once
// The merged result of an island's orientations, shared by the CPU device's
// searches with and without groups.

#include "placement/device.hpp"

#include <cstddef>
#include <limits>

namespace tgrx_core
{

// Of equal costs the lower orientation index wins, as if the orientations
// had been searched in order, so the result does not depend on the order in
// which threads finish them. Not synchronised: callers that merge from
// several threads hold a lock around merge.
class OrientationMergeT
{
public:
    explicit OrientationMergeT(LocationSearchResultT const& initial) : m_Result(initial) {}

    void merge(std::size_t index, LocationSearchResultT const& candidate)
    {
        if (candidate.m_Cost < m_Result.m_Cost ||
            (candidate.m_Cost == m_Result.m_Cost && candidate.m_pOrientation != nullptr && index < m_Index))
        {
            m_Result.take(candidate);
            m_Index = index;
        }
    }
    LocationSearchResultT const& result() const { return m_Result; }

private:
    LocationSearchResultT m_Result;
    std::size_t m_Index = std::numeric_limits<std::size_t>::max();
};

} // namespace tgrx_core
