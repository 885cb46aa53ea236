#pragma once
// What packing must keep free of other islands: the region an island's faces
// cover, and the lines left by faces too thin to hold area.
//
// The region is the union of the faces (nonzero coverage), not the fill of
// the outline's loops: faces that fold over one another count once, and
// nothing they cover is lost to an even-odd fill or to a simplified outline.
// A face covers what its edges enclose whichever way they wind: both lobes
// of a face that crosses itself, even when their signed areas cancel.
// Faces thinner than kThinFaceWidth (slivers, collapsed faces, lines of
// faces) would vanish on the offset grid; they are kept as lines, which
// growCover turns into thin regions, so that they take room at any margin.
// So are the edges where a face with area runs out and straight back (a
// spike, a bridge between two lobes), which its union would leave out, and
// every face with area that is thinner than the grid across somewhere (a
// strip along a zigzag of steep teeth, thin on average, or a sliver between
// two of its edges): Clipper's unions keep part of it or none.

#include "foundation/geometry.hpp"
#include "foundation/polygon.hpp"
#include "foundation/polygon_array.hpp"

#include <functional>
#include <vector>

namespace tgrx_core
{

// A face this thin (twice its area over its longest edge, UV) counts as a
// line; one this thin on average (twice its area over its perimeter) as a
// line as well as an area.
inline constexpr double kThinFaceWidth = 2.384185791015625e-7; // 2^-22
// Lines grow by at least this much (UV, one raster unit) on every side.
inline constexpr double kMinLineGrowth = 9.5367431640625e-07; // 2^-20

// Plain polygon lists, read under their owner's lock: an island keeps its
// cover for its life, and two polygon arrays, each with a lock and caches of
// its own, took 480 bytes an island, more than a small island's polygons.
struct ShapeCoverT
{
    // United regions: outer rings clockwise, holes counter-clockwise.
    PolygonArrayT::PolygonsT m_Areas;
    // One polygon per thin face (its closed corner ring) and per edge of a
    // face that doubles back on it (the edge there and back), without area;
    // the closed corner ring too of a face whose area unions may lose.
    PolygonArrayT::PolygonsT m_Lines;
    // Whether the areas overlap nowhere: the covers of several islands
    // appended may overlap, and what reads their polygons as one region
    // unites them first.
    bool m_AreasUnited = true;

    void transform(Matrix3x3T const& m);
    void scale(double sx, double sy);
    void append(ShapeCoverT const& other);
};

// The cover of a set of faces, each a closed ring of UV points, in time
// near-linear in the faces (their union is built in parallel). One face
// whose union Clipper would take long to make (a comb of thin teeth) and
// that is simple on Clipper's grid is its own union, with the points
// Clipper's union keeps. InputErrorT for a coordinate that does not fit the
// offset grid. cancelled, when given, is asked between the steps of the
// union, from several threads at once, and while such a face, or a face of
// many corners for slivers, is tested: once it answers true the union ends
// with OpCancelledExceptionT.
ShapeCoverT uniteFaces(std::vector<RingT> const& faces, std::function<bool()> const* cancelled = nullptr);

// The cover grown by distance (UV, >= 0), as polygons that may overlap:
// areas by distance, however small, lines by at least kMinLineGrowth; an
// area scaled so small that the offset grid keeps none of it grows as lines.
// Joins are mitred, so the result holds every point within distance of the
// cover. Near-linear in the cover's polygons and lines; a polygon of many
// points, and very many lines, grow piece by piece, the pieces not united.
// Such a polygon grows from its rings thinned by 1/64 of the distance, by
// that much more: a long smooth outline keeps few points, at a margin a
// sixty-fourth wider. cancelled as for uniteFaces.
PolygonArrayT growCover(ShapeCoverT const& cover, double distance,
                        std::function<bool()> const* cancelled = nullptr);

} // namespace tgrx_core
