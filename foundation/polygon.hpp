#pragma once
// Rings and polygons made of the engine's points.
//
// A ring is closed (the last point repeats the first). With the v axis up,
// outer rings run clockwise and holes counter-clockwise. A std::vector of
// polygons serves as multi-polygon. foundation/geometry_bg.hpp adapts these
// types to Boost.Geometry.

#include "foundation/geometry.hpp"

#include <vector>

namespace tgrx_core
{

using RingT = std::vector<PointT>;

struct PolygonT
{
    RingT m_Outer;
    std::vector<RingT> m_Inners;

    RingT& outer() { return m_Outer; }
    RingT const& outer() const { return m_Outer; }
    std::vector<RingT>& inners() { return m_Inners; }
    std::vector<RingT> const& inners() const { return m_Inners; }

    bool operator==(PolygonT const&) const = default;
};

using MultiPolygonT = std::vector<PolygonT>;

} // namespace tgrx_core
