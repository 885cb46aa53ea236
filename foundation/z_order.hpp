#pragma once
// Z-order (Morton) codes of grid cells: the bits of the two cell indices
// interleaved, so that cells near one another in the plane mostly get codes
// near one another, and a code is monotone in x and in y: a cell inside a
// box has a code between those of the box's lower and upper corners.

#include "foundation/geometry.hpp"

#include <algorithm>
#include <cstdint>

namespace tgrx_core
{

// Cells per axis of zOrderCode's grid over a box.
inline constexpr double kZOrderSteps = 2147483647.0; // 2^31 - 1

// The z-order code of cell (x, y): x on the even bits, y on the odd ones.
inline std::uint64_t zOrderCode(std::uint32_t x, std::uint32_t y)
{
    auto const spread = [](std::uint64_t v)
    {
        v = (v | (v << 16)) & 0x0000ffff0000ffffULL;
        v = (v | (v << 8)) & 0x00ff00ff00ff00ffULL;
        v = (v | (v << 4)) & 0x0f0f0f0f0f0f0f0fULL;
        v = (v | (v << 2)) & 0x3333333333333333ULL;
        v = (v | (v << 1)) & 0x5555555555555555ULL;
        return v;
    };
    return spread(x) | (spread(y) << 1);
}

// The z-order code of p's cell on a grid of kZOrderSteps cells per axis over
// the box, each axis on its own scale; a coordinate off the box or not
// finite is clamped to it.
inline std::uint64_t zOrderCode(PointT const& p, BoxT const& box)
{
    auto const step = [](double v, double lo, double hi)
    {
        double const t = hi > lo ? (v - lo) / (hi - lo) * kZOrderSteps : 0.0;
        return t > 0.0 ? static_cast<std::uint32_t>(std::min(t, kZOrderSteps)) : std::uint32_t(0);
    };
    return zOrderCode(step(p.m_X, box.m_Min.m_X, box.m_Max.m_X), step(p.m_Y, box.m_Min.m_Y, box.m_Max.m_Y));
}

} // namespace tgrx_core
