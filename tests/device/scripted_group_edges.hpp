#pragma once
// Candidate rows and edge walks of a test's choosing, in place of the CPU's
// grouped search, for the grouped searches of the GPU devices; a scene of
// one group in a box, and the checks both GPU devices share.

#include "device/gpu_device_fixtures.hpp"
#include "device/group_edge_search.hpp"
#include "foundation/scanline_array.hpp"

#include <cfloat>
#include <cstdint>
#include <limits>
#include <memory>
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

// A grouped rig (RigT: a DeviceRigT of a GPU device) with a box and one
// island entry, at the start of a group.
template <class RigT> struct GroupedSceneT
{
    explicit GroupedSceneT(gpu_device_fixtures::StageOptionsT options = {.m_Grouped = true},
                           BoxT const& uv = BoxT(0, 0, 1, 1), std::vector<ScanlineRowT> boxRows = {})
        : m_Rig(options)
    {
        m_pBox = m_Rig.box(std::move(boxRows), 1.0, 1.0, uv);
        m_Island = m_Rig.host().island(placement_fixtures::lShape(0, 0, 0.03f));
        m_One = gpu_device_fixtures::containerOf({&m_Rig.shape(m_Island)});
        m_pEntry = m_Rig.entry(m_One);
        // A new group: the runner empties its arrays and tells the device.
        m_Rig.device().scanlinesReset();
    }

    // An island of the group placed at (x, y) in the box.
    void placeInGroup(std::int32_t x, std::int32_t y)
    {
        LocationSearchResultT at;
        at.m_pOrientation = &m_One[0];
        at.m_RowHeight = m_Rig.rowHeight();
        at.m_X = x;
        at.m_Y = y;
        m_pBox->placeIsland(*m_pEntry, at);
        m_Rig.device().islandPlaced(*m_pBox, *m_pEntry, at);
    }

    LocationSearchResultT search(ScriptedEdgesT const& edges)
    {
        return m_Rig.device().findLocationForIslandGrouped(*m_pBox, *m_pEntry, edges);
    }

    RigT m_Rig;
    std::unique_ptr<BucketScanlinesT> m_pBox;
    IslandHandleT m_Island;
    OrientationContainerT m_One;
    std::unique_ptr<BucketIslandT> m_pEntry;
};

// A range of one row flagged as both edges leaves the GPU nothing: only the
// two edge walks run, below the group pairing its first non-empty row with
// the island's top row, above it pairing its last row with the island's
// bottom row. When they find nothing either, the result is the initial one.
// noGpuWork: whether the device did no GPU search work in the last search.
template <class RigT, class NoGpuWorkT> void expectEdgeRowsWalkedOnTheCpu(NoGpuWorkT const& noGpuWork)
{
    GroupedSceneT<RigT> scene;
    scene.placeInGroup(200000, 30);
    ScanlineArrayT const& group = scene.m_Rig.runner().getGroupScanlines();
    ScanlineArrayT const& shape = scene.m_One[0].getScanlines();
    ScriptedEdgesT edges;
    edges.m_Range = {10, 10, 1, true, true};
    LocationSearchResultT result = scene.search(edges);
    EXPECT_TRUE(noGpuWork(scene.m_Rig));
    EXPECT_EQ(result.m_pOrientation, nullptr);
    EXPECT_EQ(result.m_Cost, std::numeric_limits<double>::infinity());
    EXPECT_EQ(result.m_Overflow, std::numeric_limits<double>::infinity());
    ASSERT_EQ(edges.m_Calls.size(), 2u);
    EXPECT_EQ(edges.m_Calls[0].m_Y, 10);
    EXPECT_EQ(edges.m_Calls[0].m_pGroupRow, &group.row(std::size_t(group.firstNonEmptyRow())));
    EXPECT_EQ(edges.m_Calls[0].m_pIslandRow, &shape.row(std::size_t(shape.rowCount() - 1)));
    EXPECT_EQ(edges.m_Calls[1].m_Y, 10);
    EXPECT_EQ(edges.m_Calls[1].m_pGroupRow, &group.row(std::size_t(group.rowCount() - 1)));
    EXPECT_EQ(edges.m_Calls[1].m_pIslandRow, &shape.row(0));

    edges.m_EdgeCost = 7.0;
    result = scene.search(edges);
    EXPECT_EQ(result.m_pOrientation, &scene.m_One[0]);
    EXPECT_EQ(result.m_Cost, 7.0);
    EXPECT_EQ(result.m_X, ScriptedEdgesT::kEdgeX);
}

// Beside a group the GPU finds a touching position; an edge position of the
// same cost is kept, a cheaper one wins, a dearer one loses.
template <class RigT> void expectEdgePositionKeepsTies()
{
    GroupedSceneT<RigT> scene;
    scene.placeInGroup(200000, 30);
    ScriptedEdgesT edges;
    edges.m_Range = {0, 60, 1, true, true};
    LocationSearchResultT const gpu = scene.search(edges);
    ASSERT_EQ(gpu.m_pOrientation, &scene.m_One[0]);
    ASSERT_LT(gpu.m_Cost, DBL_MAX);
    EXPECT_GE(gpu.m_Y, 1);
    EXPECT_LE(gpu.m_Y, 59);
    ASSERT_EQ(edges.m_Calls.size(), 2u);
    EXPECT_EQ(edges.m_Calls[0].m_Y, 0);
    EXPECT_EQ(edges.m_Calls[1].m_Y, 60);

    struct CaseT
    {
        double m_EdgeCost;
        bool m_EdgeWins;
    } const cases[] = {{gpu.m_Cost, true}, {gpu.m_Cost - 1.0, true}, {gpu.m_Cost + 1.0, false}};
    for (CaseT const& c : cases)
    {
        edges.m_EdgeCost = c.m_EdgeCost;
        LocationSearchResultT const result = scene.search(edges);
        EXPECT_EQ(result.m_X == ScriptedEdgesT::kEdgeX, c.m_EdgeWins) << c.m_EdgeCost;
        EXPECT_EQ(result.m_Cost, c.m_EdgeWins ? c.m_EdgeCost : gpu.m_Cost);
        EXPECT_EQ(result.m_Y, c.m_EdgeWins ? 0 : gpu.m_Y);
    }
}

// With fail-on-no-space, GPU positions outside the box come back as the
// largest double (cost and overflow), and lose to anything cheaper.
template <class RigT> void expectGroupedPositionsOutsideTheBox()
{
    GroupedSceneT<RigT> scene({.m_FailOnNoSpace = true, .m_Grouped = true}, BoxT(0, 0, 0.02, 0.02));
    ScriptedEdgesT edges;
    edges.m_Range = {0, 4, 1, false, false};
    LocationSearchResultT result = scene.search(edges);
    EXPECT_EQ(result.m_pOrientation, &scene.m_One[0]);
    EXPECT_EQ(result.m_Cost, DBL_MAX);
    EXPECT_EQ(result.m_Overflow, DBL_MAX);

    scene.placeInGroup(0, 30);
    edges.m_Range = {0, 40, 1, true, false};
    edges.m_EdgeCost = 5.0;
    result = scene.search(edges);
    EXPECT_EQ(result.m_Cost, 5.0);
    EXPECT_EQ(result.m_X, ScriptedEdgesT::kEdgeX);
}

} // namespace group_edge_fixtures
