#pragma once
// Face triangulation of a topology chunk: its faces (closed rings of local
// vertex indices, any corner count) become triangle records (TopoTriangleT,
// algorithms/topology_records.hpp). A face with three corners is one record
// in its own corner order; any other face is triangulated in UV space by a
// constrained Delaunay triangulation of its outline, and by ear clipping when
// that refuses the outline (two corners at one position, a self-crossing
// outline). TopoChunkDataT::getTriangles (defined in face_triangulation.cpp)
// builds and caches a chunk's list.
//
// Also here: the degenerate-triangle test of the outline code and the 3D area
// of a triangle.

#include "island/topology/cdt_triangulator.hpp"
#include "island/topology/ear_clipping.hpp"
#include "island/topology/topology_records.hpp"
#include "foundation/array.hpp"

#include <cstdint>
#include <utility>
#include <vector>

namespace tgrx_core
{

// Work object of one build of a triangle list; its vectors are cleared, not
// freed, between faces so that a build allocates per face only inside the
// triangulators.
struct FaceTriangulatorT
{
    std::vector<CdtVertexT> m_CdtVertices;   // the face's corner UVs, widened to double
    std::vector<CdtEdgeT> m_CdtEdges;        // the outline, smaller index first
    std::vector<std::uint32_t> m_CdtIndices; // three corner positions per triangle
    EarClipperT m_Earcut;                    // the fallback; its index vector is its result
    std::vector<UvPairFT> m_EarcutPolygon;   // the fallback's input ring, single precision
};

// Triangulates one face (closed ring of n + 1 local indices into vertices).
// Returns corner positions 0 .. n-1, three per triangle, counter-clockwise in
// UV; valid until the next call on the same work object. An outline that the
// constrained triangulation refuses is ear-clipped instead. Fewer than three
// corners give no triangle. std::out_of_range for an index outside vertices.
std::vector<std::uint32_t> const&
triangulateFace(FaceTriangulatorT& work, std::vector<TopoVertT> const& vertices, ArrayT<int> const& ring);

// The ear-clipping fallback alone, on the face's single-precision UVs; same
// result form. Empty when the ear clipper cannot split the face.
std::vector<std::uint32_t> const& earcutFace(FaceTriangulatorT& work, std::vector<TopoVertT> const& vertices,
                                             ArrayT<int> const& ring);

// Rounding a coordinate to float moves it by up to 2^-24 of its magnitude,
// which changes twice a triangle's area by that move times the coordinate's
// weight in the cross product. Four times the sum of those (allowing for a
// host whose own float arithmetic put the points there) counts as no area.
inline constexpr double kCollinearRoundingFactor = 0x1p-22;

// Whether a, b and c may be three points of one line rounded to float: the
// triangle they make has no more area than that rounding gives, so the
// points tell no side apart at any angle of the line.
bool isCollinearWithinRounding(Float2T const& a, Float2T const& b, Float2T const& c);

// Whether the UV triangle (a, b, c) has no area: an area below 1e-15 taken
// as a float (1.0000000036274937e-15), or isCollinearWithinRounding (so that
// a zero-area face is one at any angle). Computed in double from the float
// coordinates.
bool isDegenerateTriangle(Float2T const& a, Float2T const& b, Float2T const& c);

namespace detail
{
inline Float2T asFloat2(Float2T const& p)
{
    return p;
}
inline Float2T asFloat2(UvCoordT const& p)
{
    return {p.m_U, p.m_V};
}
} // namespace detail

// The degenerate-triangle test on a face ring of the outline code: the UVs of
// ring[0], ring[1] and ring[2] come from the work context's indexUv (chunk
// vertices below the vertex count, the context's extra points above it).
// Meant for rings of four entries (three corners); a shorter ring counts as
// degenerate.
template <typename ContextT> bool isDegenerateTriangle(ContextT&& context, ArrayT<int> const& ring)
{
    if (ring.size() < 3)
        return true;
    return isDegenerateTriangle(detail::asFloat2(context.indexUv(ring[0])),
                                detail::asFloat2(context.indexUv(ring[1])),
                                detail::asFloat2(context.indexUv(ring[2])));
}

// 3D area of the triangle (p0, p1, p2): edge vectors and cross product in
// single precision, the length in double.
double triangleArea3d(Float3T const& p0, Float3T const& p1, Float3T const& p2);

} // namespace tgrx_core
