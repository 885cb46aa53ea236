#pragma once
// Small polygons shared by the polygon array, operation and offset tests.

#include "foundation/polygon.hpp"
#include "foundation/polygon_array.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace tgrx_core
{

// Clockwise (y up) closed ring of the box (x0, y0)-(x1, y1).
inline RingT box(double x0, double y0, double x1, double y1)
{
    return {{x0, y0}, {x0, y1}, {x1, y1}, {x1, y0}, {x0, y0}};
}

inline RingT reversed(RingT ring)
{
    std::reverse(ring.begin(), ring.end());
    return ring;
}

inline PolygonT square(double x0, double y0, double x1, double y1)
{
    return PolygonT{box(x0, y0, x1, y1), {}};
}

inline PolygonArrayT arrayOf(std::vector<PolygonT> polygons)
{
    PolygonArrayT a;
    a.setPolygons(std::move(polygons));
    return a;
}

} // namespace tgrx_core
