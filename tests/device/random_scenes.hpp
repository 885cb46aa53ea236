#pragma once
// Random scenes for the tests that hold a location search against another:
// islands of three kinds (L shapes, rings, strips), the orientations a trial
// packs them in, and box rows.

#include "placement/placement_fixtures.hpp"

#include "device/location_search_reference.hpp"
#include "island/pack_conditions.hpp"

#include <random>
#include <vector>

namespace random_scenes
{

using namespace placement_fixtures;

// count islands, L shape, ring and strip in turn, of sizes drawn from
// [minSize, maxSize]; a strip is stripRatio times as high as it is wide.
inline std::vector<IslandHandleT> randomIslands(island_fixtures::HostIslandsT& host, std::mt19937& random,
                                                int count, float minSize, float maxSize, float stripRatio)
{
    std::uniform_real_distribution<float> size(minSize, maxSize);
    std::vector<IslandHandleT> islands;
    for (int i = 0; i < count; ++i)
    {
        float const s = size(random);
        islands.push_back(i % 3 == 0   ? host.island(lShape(0, 0, s))
                          : i % 3 == 1 ? host.island(ringShape(0, 0, s))
                                       : host.island({rect(0, 0, s, s * stripRatio)}));
    }
    return islands;
}

// Rotated by 90 degree steps and flipped, with the margin.
inline PackConditionsT trialConditions(float rowHeight, double margin)
{
    PackConditionsT conditions;
    conditions.m_Margin = margin;
    conditions.m_RowHeight = rowHeight;
    conditions.m_RotationEnable = true;
    conditions.m_RotationStep = 90;
    conditions.m_FlippingEnable = true;
    return conditions;
}

// Up to 70 rows of up to 8 spans each, runs of up to 9000 units.
inline std::vector<ScanlineRowT> randomBoxRows(std::mt19937& random)
{
    std::uniform_int_distribution<int> rowCount(0, 70);
    std::uniform_int_distribution<int> spans(0, 8);
    std::vector<ScanlineRowT> rows;
    int const n = rowCount(random);
    for (int r = 0; r < n; ++r)
        rows.push_back(location_search_reference::randomRow(random, spans(random), 9000));
    return rows;
}

} // namespace random_scenes
