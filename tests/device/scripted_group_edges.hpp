#pragma once
// Candidate rows and edge walks of a test's choosing, in place of the CPU's
// grouped search, for the grouped searches of the GPU devices.

#include "device/group_edge_search.hpp"
#include "foundation/scanline_array.hpp"

#include <cstdint>
#include <limits>
#include <vector>

namespace group_edge_fixtures
{

using namespace tgrx_core;

class ScriptedEdgesT : public GroupEdgeSearchT
{
public:
    struct CallT
    {
        std::int32_t m_Y;
        ScanlineRowT const* m_pGroupRow;
        ScanlineRowT const* m_pIslandRow;
    };

    RowRangeT searchRowRange(BucketScanlinesT const&, OrientationT const&) const override { return m_Range; }

    void findLocationAtGroupEdge(BucketScanlinesT const&, OrientationT const& orientation, std::int32_t y,
                                 ScanlineRowT const& groupEdgeRow, ScanlineRowT const& islandEdgeRow,
                                 LocationSearchResultT& best) const override
    {
        m_Calls.push_back({y, &groupEdgeRow, &islandEdgeRow});
        if (m_EdgeCost < best.m_Cost)
        {
            best.m_pOrientation = &orientation;
            best.m_Cost = m_EdgeCost;
            best.m_Overflow = 0.0;
            best.m_X = kEdgeX;
            best.m_Y = y;
        }
    }

    static constexpr std::int32_t kEdgeX = 123457;
    RowRangeT m_Range;
    // What the edge walk finds; +infinity: nothing.
    double m_EdgeCost = std::numeric_limits<double>::infinity();
    mutable std::vector<CallT> m_Calls;
};

} // namespace group_edge_fixtures
