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

// Every island's obstacle polygons for {margin, scaleX, scaleY} (its offset
// polygons, or the packing shape it was placed with where that holds them:
// IslandT::shareObstaclePolygons), rasterised
// (as obstacles: every row covers all the shape reaches within it) on the
// grid of rows and units through the UV origin, and united. Origin: the grid
// point at or below and left of the smallest offset-polygon minimum
// (+infinity for no island); row height: the key's. InputErrorT for a key
// with a value that is not finite or a row height that is not positive; the
// island errors of its shapes.
ScanlineArrayT buildIslandSetScanlines(IslandHandlesT const& islands, ShapeBaseKeyT const& key);

} // namespace tgrx_core
