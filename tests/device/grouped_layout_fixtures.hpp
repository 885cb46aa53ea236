#pragma once
// Grouped packing as a user sees it, for the tests of every device: groups
// of the host's islands, and the checks of a grouped layout (no overlap,
// inside the box with fail-on-no-space, each group in one piece).

#include "placement/layout_check.hpp"
#include "placement/placement_fixtures.hpp"

#include "pack/pack_params.hpp"
#include "pack/stage_params.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace grouped_layout_fixtures
{

using namespace placement_fixtures;

inline double segmentPointDistance(PointT const& a, PointT const& b, PointT const& p)
{
    double const dx = b.m_X - a.m_X;
    double const dy = b.m_Y - a.m_Y;
    double const length2 = dx * dx + dy * dy;
    double t = length2 > 0.0 ? ((p.m_X - a.m_X) * dx + (p.m_Y - a.m_Y) * dy) / length2 : 0.0;
    t = std::clamp(t, 0.0, 1.0);
    return std::hypot(a.m_X + t * dx - p.m_X, a.m_Y + t * dy - p.m_Y);
}

inline std::vector<std::pair<PointT, PointT>> outlineSegments(IslandT const& island)
{
    std::vector<std::pair<PointT, PointT>> segments;
    for (PolygonT const& polygon : island.getGeometry().polygons())
    {
        auto ring = [&](RingT const& r)
        {
            for (std::size_t i = 0; i + 1 < r.size(); ++i)
                segments.emplace_back(r[i], r[i + 1]);
        };
        ring(polygon.m_Outer);
        for (RingT const& inner : polygon.m_Inners)
            ring(inner);
    }
    return segments;
}

// The distance between two islands' outlines (which do not cross).
inline double outlineDistance(IslandT const& a, IslandT const& b)
{
    double d = INFINITY;
    auto const sa = outlineSegments(a);
    auto const sb = outlineSegments(b);
    for (auto const& [p, q] : sa)
        for (auto const& [r, s] : sb)
            d = std::min({d, segmentPointDistance(p, q, r), segmentPointDistance(p, q, s),
                          segmentPointDistance(r, s, p), segmentPointDistance(r, s, q)});
    return d;
}

// Groups of the host's islands, each a set; the island ids of each group.
struct GroupedInputT
{
    std::vector<IslandSetHandleT> m_Sets;
    std::map<std::int32_t, std::size_t> m_GroupOf;
};

inline GroupedInputT groupsOf(island_fixtures::HostIslandsT& host,
                              std::vector<std::vector<std::vector<FaceUvsT>>> const& groups)
{
    GroupedInputT input;
    for (std::size_t g = 0; g < groups.size(); ++g)
    {
        IslandSetHandleT set = IslandSetT::create();
        for (std::vector<FaceUvsT> const& faces : groups[g])
        {
            IslandHandleT const island = host.island(faces);
            input.m_GroupOf[island->getId()] = g;
            set->append(island);
        }
        input.m_Sets.push_back(set);
    }
    return input;
}

// Each group's placed islands, by group.
inline std::vector<std::vector<IslandHandleT>> placedGroups(IslandSetT const& placed,
                                                            GroupedInputT const& input)
{
    std::vector<std::vector<IslandHandleT>> groups(input.m_Sets.size());
    for (IslandHandleT const& island : placed)
        groups[input.m_GroupOf.at(island->getId())].push_back(island);
    return groups;
}

// Whether the islands form one piece when islands no farther apart than
// distance count as joined.
inline bool inOnePiece(std::vector<IslandHandleT> const& islands, double distance)
{
    std::vector<bool> reached(islands.size(), false);
    std::vector<std::size_t> open{0};
    reached[0] = true;
    while (!open.empty())
    {
        std::size_t const i = open.back();
        open.pop_back();
        for (std::size_t j = 0; j < islands.size(); ++j)
        {
            if (!reached[j] && outlineDistance(*islands[i], *islands[j]) <= distance)
            {
                reached[j] = true;
                open.push_back(j);
            }
        }
    }
    return std::find(reached.begin(), reached.end(), false) == reached.end();
}

inline double areaOf(GroupedInputT const& input)
{
    double area = 0.0;
    for (IslandSetHandleT const& set : input.m_Sets)
        for (IslandHandleT const& island : *set)
            area += island->getArea();
    return area;
}

// Four groups of mixed shapes (squares, L shapes, rings, strips).
inline std::vector<std::vector<std::vector<FaceUvsT>>> mixedGroups()
{
    std::vector<std::vector<std::vector<FaceUvsT>>> groups(4);
    for (std::size_t g = 0; g < groups.size(); ++g)
    {
        for (int i = 0; i < 6; ++i)
        {
            float const s = 0.04f + 0.015f * float((i + g) % 4);
            float const x = float(g) * 2.0f + float(i) * 0.3f;
            switch ((i + g) % 4)
            {
            case 0:
                groups[g].push_back({rect(x, 0, x + s, s)});
                break;
            case 1:
                groups[g].push_back(lShape(x, 0, s));
                break;
            case 2:
                groups[g].push_back(ringShape(x, 0, s));
                break;
            default:
                groups[g].push_back({rect(x, 0, x + 2.0f * s, 0.3f * s)});
                break;
            }
        }
    }
    return groups;
}

inline constexpr double kMargin = 0.005;

inline PackParamsT groupPackParams()
{
    PackParamsT params;
    params.setMargin(static_cast<float>(kMargin));
    return params;
}

inline PyWrapperT<StageParamsT> groupStageParams(float compactness)
{
    auto params = std::make_shared<StageParamsT>();
    params->setGroupsTogether(true);
    params->setGroupingCompactness(compactness);
    params->setRotationEnable(true);
    params->setRotationStep(90);
    return params;
}

// A grouped layout of the input in the unit box: every island placed, no two
// overlapping, every island inside the box when the stage fails on no space,
// and each group in one piece: its islands touch, up to the margin and a row
// or two of raster at 500 rows per UV (a sharp corner's margin reaches a
// little farther). Without fail-on-no-space the layout is scaled to the box
// at the end, margins included.
inline void expectGroupedLayout(PackResultT const& result, GroupedInputT const& input, bool failOnNoSpace,
                                std::string const& what)
{
    double const rowHeight = 1.0 / 500.0;
    double const joined = 1.5 * kMargin + 2.0 * rowHeight;
    ASSERT_TRUE(result.getIslands()) << what;
    IslandSetT const& placed = *result.getIslands();
    std::size_t islands = 0;
    for (IslandSetHandleT const& set : input.m_Sets)
        islands += set->size();
    ASSERT_EQ(placed.size(), islands) << what;
    layout_check::LayoutReportT const report =
        layout_check::checkLayout(placed, layout_check::CheckOptionsT().boxes({BoxT(0, 0, 1, 1)}));
    EXPECT_TRUE(report.separated()) << what << ": " << report.summary();
    EXPECT_EQ(report.m_NotCongruent, 0u) << what << ": " << report.summary();
    if (failOnNoSpace)
    {
        EXPECT_EQ(report.m_Outside, 0u) << what;
    }
    double const scale = std::sqrt(report.m_Area / areaOf(input));
    for (std::vector<IslandHandleT> const& group : placedGroups(placed, input))
        EXPECT_TRUE(inOnePiece(group, joined * scale)) << what;
}

// A device list without the GPUs: every work item packs on the CPU.
inline void cpuOnly(DeviceListT& list)
{
    list.erase(std::remove_if(list.begin(), list.end(), [](auto const& desc) { return desc->id() != "cpu"; }),
               list.end());
}

// The same groups (mixedGroups) packed on the GPU of the edited device list
// and on the CPU device, with and without fail-on-no-space: grouped layouts
// (expectGroupedLayout) on both.
inline void expectGroupedLayoutsLikeTheCpu(std::function<void(DeviceListT&)> const& gpuOnly,
                                           std::string const& gpuName)
{
    for (bool failOnNoSpace : {false, true})
    {
        for (bool gpu : {true, false})
        {
            island_fixtures::HostIslandsT host;
            GroupedInputT const input = groupsOf(host, mixedGroups());
            PackRigT rig(1, gpu ? gpuOnly : std::function<void(DeviceListT&)>(cpuOnly));
            auto task = rig.run({stageOf(input.m_Sets, {BoxT(0, 0, 1, 1)}, groupStageParams(0.5f))},
                                PackRunConfigT(), failOnNoSpace, groupPackParams());
            std::string const what =
                (gpu ? gpuName : std::string("CPU")) + (failOnNoSpace ? ", fail on no space" : "");
            ASSERT_EQ(resultCode(*task), SUCCESS) << what;
            expectGroupedLayout(*task->getResult(), input, failOnNoSpace, what);
            EXPECT_FALSE(rig.manager().isErrorReported()) << what;
        }
    }
}

} // namespace grouped_layout_fixtures
