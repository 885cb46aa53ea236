#pragma once
// TargetBoxesT: the boxes an island can be tested against for overlap. The
// pack model's stage targets implement it; the island model needs no more of
// them than this.

#include "foundation/geometry.hpp"

#include <cstdint>

namespace tgrx_core
{

class TargetBoxesT
{
public:
    virtual ~TargetBoxesT() = default;

    // The index range [first, last) of the boxes that can share a point with
    // `bounds`, in target order. Every box in it is still tested exactly, so
    // an implementation may return more than the boxes that touch.
    virtual void candidateBoxes(BoxT const& bounds, std::int64_t& first, std::int64_t& last) const = 0;
    virtual BoxT boxAtIndex(std::uint32_t index) const = 0;
};

} // namespace tgrx_core
