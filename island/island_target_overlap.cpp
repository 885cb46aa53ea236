// IslandT: overlap with the boxes of a stage target.

#include "island/island.hpp"

#include "pack/stage_target.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tgrx_core
{

namespace
{

// Index range [first, last) of the tiles of an endless target that can
// share a point with the box `bounds`: tile i lies i x step tile sizes from
// tile 0 on each axis. Walking all 2^31 tiles of an island that touches none
// would never end. The range is widened by one tile on each side against
// rounding; the tiles in it are still tested exactly.
void narrowToBounds(InfStageTargetT const& target, BoxT const& bounds, std::int64_t& first, std::int64_t& last)
{
    if (!(bounds.m_Min.m_X <= bounds.m_Max.m_X && bounds.m_Min.m_Y <= bounds.m_Max.m_Y))
    {
        last = first; // no geometry: nothing to overlap
        return;
    }
    BoxT const& tile = target.box();
    auto const axis = [&](std::int32_t step, double size, double tileMin, double tileMax, double lo, double hi) {
        if (step == 0)
        {
            // Every tile shares this coordinate range.
            if (tileMin > hi || tileMax < lo)
                last = first;
            return;
        }
        // tileMin + i step size <= hi and tileMax + i step size >= lo.
        double const stride = static_cast<double>(step) * size;
        double a = (lo - tileMax) / stride;
        double b = (hi - tileMin) / stride;
        if (a > b)
            std::swap(a, b);
        double const from = std::max(std::floor(a) - 1.0, static_cast<double>(first));
        double const to = std::min(std::ceil(b) + 2.0, static_cast<double>(last));
        first = static_cast<std::int64_t>(from);
        last = std::max(first, static_cast<std::int64_t>(to));
    };
    axis(target.stepX(), tile.width(), tile.m_Min.m_X, tile.m_Max.m_X, bounds.m_Min.m_X, bounds.m_Max.m_X);
    axis(target.stepY(), tile.height(), tile.m_Min.m_Y, tile.m_Max.m_Y, bounds.m_Min.m_Y, bounds.m_Max.m_Y);
}

} // namespace

bool IslandT::overlaps(StageTargetT const& target) const
{
    std::int64_t first = 0;
    std::int64_t last = target.end().index();
    if (auto const* endless = dynamic_cast<InfStageTargetT const*>(&target))
        narrowToBounds(*endless, getBbox(), first, last);
    for (std::int64_t i = first; i < last; ++i)
        if (overlaps(target.boxAt(StageTargetIteratorT(&target, static_cast<std::uint32_t>(i)))))
            return true;
    return false;
}

} // namespace tgrx_core
