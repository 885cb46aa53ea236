#include "island/topology/face_triangulation.hpp"

#include "island/topology/topology_chunk.hpp"

#include <algorithm>
#include <cmath>

namespace tgrx_core
{

namespace
{

// Below this UV area a triangle is degenerate: 1e-15 as the float the outline
// code uses, widened (not 1e-15 itself).
constexpr double kDegenerateTriangleUvArea = static_cast<double>(1e-15f);

// Corner count of a closed ring (the closing entry repeats the first).
std::size_t cornerCountOf(ArrayT<int> const& ring)
{
    return ring.isEmpty() ? 0 : ring.size() - 1;
}

TopoVertT const& vertexOf(std::vector<TopoVertT> const& vertices, int index)
{
    // A negative index turns into a huge one and is refused the same way.
    return vertices.at(static_cast<std::size_t>(index));
}

} // namespace

std::vector<TopoTriangleT>& TopoChunkDataT::getTriangles()
{
    if (m_Triangles)
        return *m_Triangles;

    std::vector<TopoTriangleT> triangles;
    triangles.reserve(fanTriangleCount());
    FaceTriangulatorT work;
    for (auto const& [faceId, ring] : m_Faces)
    {
        if (ring.size() == 4)
        {
            // Three corners: not triangulated, so the record keeps the face's
            // own corner order (and with it the face's normal).
            triangles.emplace_back(ring[0], ring[1], ring[2]);
            continue;
        }
        std::vector<std::uint32_t> const& indices = triangulateFace(work, m_Vertices, ring);
        for (std::size_t t = 0; t + 2 < indices.size(); t += 3)
            triangles.emplace_back(ring[indices[t]], ring[indices[t + 1]], ring[indices[t + 2]]);
    }
    m_Triangles = std::move(triangles);
    return *m_Triangles;
}

std::vector<std::uint32_t> const&
triangulateFace(FaceTriangulatorT& work, std::vector<TopoVertT> const& vertices, ArrayT<int> const& ring)
{
    std::size_t const n = cornerCountOf(ring);

    work.m_CdtVertices.clear();
    work.m_CdtVertices.reserve(n);
    for (std::size_t k = 0; k < n; ++k)
    {
        UvCoordT const& uv = vertexOf(vertices, ring[k]).m_Uv;
        work.m_CdtVertices.push_back({static_cast<double>(uv.m_U), static_cast<double>(uv.m_V)});
    }

    work.m_CdtEdges.clear();
    work.m_CdtEdges.reserve(n);
    for (std::size_t k = 0; k < n; ++k)
    {
        auto const a = static_cast<std::uint32_t>(k);
        auto const b = static_cast<std::uint32_t>((k + 1) % n);
        work.m_CdtEdges.push_back({std::min(a, b), std::max(a, b)});
    }

    try
    {
        cdtTriangulate(work.m_CdtVertices, work.m_CdtEdges, work.m_CdtIndices);
        return work.m_CdtIndices;
    }
    catch (CdtErrorT const&)
    {
        // Not an error of the face: pinched and self-crossing outlines still
        // get triangles, from the ear clipper.
        return earcutFace(work, vertices, ring);
    }
}

std::vector<std::uint32_t> const& earcutFace(FaceTriangulatorT& work, std::vector<TopoVertT> const& vertices,
                                             ArrayT<int> const& ring)
{
    std::size_t const n = cornerCountOf(ring);
    work.m_EarcutPolygon.clear();
    work.m_EarcutPolygon.reserve(n);
    for (std::size_t k = 0; k < n; ++k)
    {
        UvCoordT const& uv = vertexOf(vertices, ring[k]).m_Uv;
        work.m_EarcutPolygon.push_back({uv.m_U, uv.m_V});
    }
    return work.m_Earcut.triangulate(work.m_EarcutPolygon);
}

namespace
{

// Twice the signed area of (a, b, c), in double from the float coordinates.
double twiceSignedArea(Float2T const& a, Float2T const& b, Float2T const& c)
{
    double const ax = a[0], ay = a[1];
    return (static_cast<double>(b[0]) - ax) * (static_cast<double>(c[1]) - ay) -
           (static_cast<double>(b[1]) - ay) * (static_cast<double>(c[0]) - ax);
}

} // namespace

bool isCollinearWithinRounding(Float2T const& a, Float2T const& b, Float2T const& c)
{
    double const ax = a[0], ay = a[1], bx = b[0], by = b[1], cx = c[0], cy = c[1];
    double const rounding = std::fabs(ax) * std::fabs(by - cy) + std::fabs(ay) * std::fabs(cx - bx) +
                            std::fabs(bx) * std::fabs(cy - ay) + std::fabs(by) * std::fabs(ax - cx) +
                            std::fabs(cx) * std::fabs(ay - by) + std::fabs(cy) * std::fabs(bx - ax);
    return std::fabs(twiceSignedArea(a, b, c)) <= kCollinearRoundingFactor * rounding;
}

bool isDegenerateTriangle(Float2T const& a, Float2T const& b, Float2T const& c)
{
    // A line that is not axis-aligned has no exact float corners: its faces
    // keep the area of the rounding, which must not make them real faces.
    return 0.5 * std::fabs(twiceSignedArea(a, b, c)) < kDegenerateTriangleUvArea ||
           isCollinearWithinRounding(a, b, c);
}

double triangleArea3d(Float3T const& p0, Float3T const& p1, Float3T const& p2)
{
    float const e1x = p1[0] - p0[0], e1y = p1[1] - p0[1], e1z = p1[2] - p0[2];
    float const e2x = p2[0] - p0[0], e2y = p2[1] - p0[1], e2z = p2[2] - p0[2];
    float const cx = e1y * e2z - e1z * e2y;
    float const cy = e1z * e2x - e1x * e2z;
    float const cz = e1x * e2y - e1y * e2x;
    double const sum =
        static_cast<double>(cz) * cz + static_cast<double>(cy) * cy + static_cast<double>(cx) * cx;
    return 0.5 * std::sqrt(sum);
}

} // namespace tgrx_core
