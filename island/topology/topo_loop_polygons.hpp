#pragma once
// Polygons from the loops of an outline repair. Each loop that is a valid
// ring (after orientation correction) becomes one polygon; a loop that is
// not is cut at its self-intersections and every piece must then be valid,
// or the island is invalid. Loops on one line and degenerate triangles
// become thin rectangles along their longest extent, faces too small for any
// loop tiny squares. The
// polygons have one clockwise outer ring and no holes and may overlap; the
// caller unites them with the rest of the outline.
//
// A ring is valid when Boost.Geometry's validity test of a clockwise closed
// ring finds no failure (finite coordinates, at least four points, closed,
// no spike, no self-intersection, positive area); consecutive duplicate
// points are accepted. A ring whose only defect is its orientation is
// reversed and tested again.

#include "island/topology/topo_loops.hpp"

#include <vector>

namespace tgrx_core
{

class PolygonArrayT;
class TopoRepairContextT;

// Half width of the rectangle standing for a degenerate triangle and half
// side of a tiny square: both are 1e-4 wide, about one texel at 8k.
inline constexpr double kRepairHalfWidth = 5e-5;
// A degenerate triangle whose longest side is shorter than this becomes a
// tiny square instead of a rectangle (the rectangle would have no length).
inline constexpr double kRepairMinRectangleLength = 1e-5;

// Adds a polygon for every loop whose ring is valid; cuts the others
// (splitLoop) and adds their pieces as buildPolygonsStrict does; collects in
// degenerate the loops whose nodes lie on one line (liesOnOneLine) and the
// degenerate triangles cut off. The loops are consumed. A loop with a
// non-finite coordinate, or a piece that is not a valid ring, throws
// InvalidIslandsErrorT ("Invalid islands"), abandoning the rest.
void buildPolygons(TopoRepairContextT& context, std::vector<TopoLoopT>& loops, PolygonArrayT& output,
                   std::vector<TopoLoopT>& degenerate);

// Adds a polygon for every loop; a loop whose ring is not valid (after
// orientation correction) throws InvalidIslandsErrorT, abandoning the rest.
void buildPolygonsStrict(TopoRepairContextT& context, std::vector<TopoLoopT>& loops, PolygonArrayT& output);

// addDegenerateLoop for each loop, in order. The loops and tiny squares
// below find the polygons that may cover them by their boxes, in time
// near-linear in the polygons and loops; a cancel is asked before each.
void addDegenerateLoops(TopoRepairContextT& context, PolygonArrayT& output, std::vector<TopoLoopT> const& loops);

// For the farthest pair P, Q of the loop's vertices (closing node excluded;
// the first pair in loop order wins a tie): when |PQ| >= 1e-5, a rectangle
// of half width 5e-5 along PQ unless PQ already lies within a polygon of the
// output; else addTinySquare at P. std::invalid_argument for an empty loop.
void addDegenerateLoop(TopoRepairContextT& context, PolygonArrayT& output, TopoLoopT const& loop);

// A square of half side 5e-5 centred on (x, y), unless the point lies
// strictly inside a polygon of the output (inside its outer ring, neither
// inside nor on one of its holes).
void addTinySquare(TopoRepairContextT& context, PolygonArrayT& output, double x, double y);

// addTinySquare for each centre of the context's tiny faces, in the set's
// order, as addDegenerateLoops does for loops.
void addTinySquares(TopoRepairContextT& context, PolygonArrayT& output);

} // namespace tgrx_core
