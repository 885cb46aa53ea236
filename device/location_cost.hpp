#pragma once
// What the CPU location searches share about a position: the checks of its
// offsets and the overflow part of its cost. Used by the search without
// groups and by the grouped search (which the GPU devices call too).

#include "placement/stage_runner.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace tgrx_core
{

// Overflow beyond the box's current extents costs this much per UV unit.
constexpr double kOverflowWeight = 1000000.0;
// Cost weight of the position terms (left gaps and bottom without groups,
// right and top edges with groups).
constexpr float kPositionWeight = 10.0f;

// The overflow cost of a shape whose top and right edges (UV, from the box
// origin) reach top and right: 0 inside the extents.
inline double overflowCost(double top, double right, BucketScanlinesT const& box)
{
    double const d = std::max(top - box.m_ExtentH, right - box.m_ExtentW);
    return d < 0.0 ? 0.0 : kOverflowWeight * d;
}

// A row offset must not be negative; the row is checked before x.
inline void checkLocationRow(std::int32_t y)
{
    if (y < 0)
        throw std::runtime_error("Scanlines check: location.y cannot be less than 0");
}

inline void checkLocationX(std::int32_t x)
{
    if (x < 0)
        throw std::runtime_error("Scanlines check: location.x cannot be less than 0");
}

} // namespace tgrx_core
