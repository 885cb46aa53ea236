#pragma once
// PackConditionsT: the per-island packing conditions of a stage, the key of
// an island's pack-shape list. Its first part, PackConditionsScanWidthT, and
// the axis-aligned conditions belong to the island model's shape keys.

#include "island/placement_rounding.hpp"
#include "island/shape_keys.hpp"

#include <cstdint>

namespace tgrx_core
{

// Margin, scales, shape-difference threshold, row height (1 / resolution,
// rounded through float) and flipping, then the rotation rules and where the
// islands land. Compared exactly on every field.
struct PackConditionsT : PackConditionsScanWidthT
{
    bool m_RotationEnable = false;
    std::int32_t m_RotationStep = 0; // degrees; <= 0 tries one rotation only
    bool m_PreRotationDisable = false;
    // Where the placed islands may land: packing shapes grow by what single
    // precision may move their corners there.
    PlacementRoundingT m_Rounding;

    bool operator==(PackConditionsT const&) const = default;
};

} // namespace tgrx_core
