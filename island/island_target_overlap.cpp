// IslandT: overlap with the boxes of a target.

#include "island/island.hpp"
#include "island/target_boxes.hpp"

#include <cstdint>

namespace tgrx_core
{

bool IslandT::overlaps(TargetBoxesT const& target) const
{
    std::int64_t first = 0;
    std::int64_t last = 0;
    target.candidateBoxes(getBbox(), first, last);
    for (std::int64_t i = first; i < last; ++i)
        if (overlaps(target.boxAtIndex(static_cast<std::uint32_t>(i))))
            return true;
    return false;
}

} // namespace tgrx_core
