#pragma once
// What packing must keep free of other islands: the region an island's faces
// cover, and the lines left by faces too thin to hold area.
//
// The region is the union of the faces (nonzero coverage), not the fill of
// the outline's loops: faces that fold over one another count once, and
// nothing they cover is lost to an even-odd fill or to a simplified outline.
// Faces thinner than kThinFaceWidth (slivers, collapsed faces, lines of
// faces) would vanish on the offset grid; they are kept as lines, which
// growCover turns into thin regions, so that they take room at any margin.

#include "foundation/geometry.hpp"
#include "foundation/polygon.hpp"
#include "foundation/polygon_array.hpp"

#include <functional>
#include <vector>

namespace tgrx_core
{

// A face this thin (twice its area over its longest edge, UV) counts as a line.
inline constexpr double kThinFaceWidth = 2.384185791015625e-7; // 2^-22
// Lines grow by at least this much (UV, one raster unit) on every side.
inline constexpr double kMinLineGrowth = 9.5367431640625e-07; // 2^-20

struct ShapeCoverT
{
    // United regions: outer rings clockwise, holes counter-clockwise.
    PolygonArrayT m_Areas;
    // One polygon per thin face: its closed corner ring, without area.
    PolygonArrayT m_Lines;

    void transform(Matrix3x3T const& m);
    void scale(double sx, double sy);
    void append(ShapeCoverT const& other);
};

// The cover of a set of faces, each a closed ring of UV points. InputErrorT
// for a coordinate that does not fit the offset grid.
ShapeCoverT uniteFaces(std::vector<RingT> const& faces);

// The cover grown by distance (UV, >= 0), as polygons that may overlap:
// areas by distance, however small, lines by at least kMinLineGrowth; an
// area scaled so small that the offset grid keeps none of it grows as lines.
// Joins are mitred, so the result holds every point within distance of the
// cover. Areas of very many points grow piece by piece, the pieces not
// united, asking cancelled (may be null) before each: OpCancelledExceptionT.
PolygonArrayT growCover(ShapeCoverT const& cover, double distance,
                        std::function<bool()> const* cancelled = nullptr);

} // namespace tgrx_core
