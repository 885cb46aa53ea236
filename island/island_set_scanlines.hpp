#pragma once
// The raster of a whole island set: every island's packing shape for one
// shape key, each where the island lies, united into one scanline array.
// Packing uses it as one obstacle (the static islands of a stage) or to test
// whether a set reaches into a box. IslandSetT::getScanlineCutter caches one
// cutter of it per key (island/island_set_scanlines.cpp).

#include "foundation/scanline_array.hpp"
#include "island/island_set.hpp"
#include "island/shape_keys.hpp"

namespace tgrx_core
{

// Origin: the smallest minimum x and y of the islands' offset polygons for
// {margin, scaleX, scaleY} (+infinity for no island); row height: the key's.
// Each island's shape (angle 0, post-scale 1) is united in at row
// round((oy - miny) / h) and column roundf(float(ox - minx) * 2^20) of its
// raster origin (ox, oy). InputErrorT for a key with a value that is not
// finite or a row height that is not positive; std::runtime_error "Scanlines
// add: location.y cannot be less than 0" / "... location.x ..." for a shape
// that lies left of or below the origin; the island errors of its shape.
ScanlineArrayT buildIslandSetScanlines(IslandHandlesT const& islands, ShapeBaseKeyT const& key);

} // namespace tgrx_core
