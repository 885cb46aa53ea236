#include "island/topology/chunk_axes.hpp"

#include "island/topology/face_triangulation.hpp"
#include "island/topology/topology_chunk.hpp"

#include <cmath>
#include <mutex>
#include <stdexcept>

namespace tgrx_core
{

namespace
{

// Below this total UV area (single precision) a chunk has no axis image: the
// image is normalised by sqrt(3D area / UV area).
constexpr float kAxisImageMinUvArea = 1e-5f;
// An averaged, size-normalised image shorter than this belongs to an axis
// (nearly) perpendicular to the surface; its direction is noise.
constexpr float kAxisImageMinLength = 0.05f;
// A shorter axis vector has no direction to match.
constexpr float kAxisMatchMinLength = 1e-5f;
// Below this total triangle area in 3D the surface has no orientation.
constexpr float kAxisMatchMinArea = 1e-5f;

// UV direction angles, rounded to single precision: pi/2, pi, 3pi/2.
constexpr float kHalfPi = 1.5707963705062866f;
constexpr float kPi = 3.1415927410125732f;
constexpr float kThreeHalvesPi = 4.71238899230957f;

std::size_t cornerCountOf(ArrayT<int> const& ring)
{
    return ring.isEmpty() ? 0 : ring.size() - 1;
}

float dot(Float3T const& a, Float3T const& b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

} // namespace

Float3T axis3dVector(int axis)
{
    switch (axis)
    {
    case 1:
        return {1.0f, 0.0f, 0.0f};
    case 2:
        return {0.0f, 1.0f, 0.0f};
    case 4:
        return {0.0f, 0.0f, 1.0f};
    case 8:
        return {-1.0f, 0.0f, 0.0f};
    case 16:
        return {0.0f, -1.0f, 0.0f};
    case 32:
        return {0.0f, 0.0f, -1.0f};
    default:
        throw std::invalid_argument("axis");
    }
}

float axis2dAngle(int axis2d)
{
    switch (axis2d)
    {
    case 1:
        return 0.0f;
    case 2:
        return kHalfPi;
    case 8:
        return kPi;
    case 16:
        return kThreeHalvesPi;
    default:
        throw std::invalid_argument("axis2d");
    }
}

// The image is the mean over the triangles of TriMatrix . axis, scaled by
// sqrt(3D area / UV area) so that it does not depend on the chunk's UV size,
// then normalised. Triangles without a 3D frame add nothing but still count
// in the mean. Empty results are cached like valid ones.
std::optional<Float2T> const& TopoChunkDataT::axisImage(Float3T const& axis, TGRX_COORD_SPACE space)
{
    TopoAxisImageCacheT& cache = axisImages()[coordSpaceIndex(space)];
    if (std::optional<Float2T>* hit = cache.find(axis))
        return *hit;

    std::vector<TopoTriangleT>& triangles = getTriangles();
    if (triangles.empty())
        return cache.store(axis, std::nullopt);

    float uvArea = 0.0f;
    for (auto const& [faceId, ring] : m_Faces)
        uvArea += static_cast<float>(faceUvArea(cornerCountOf(ring), ring));
    if (uvArea < kAxisImageMinUvArea)
        return cache.store(axis, std::nullopt);

    float area3d = 0.0f;
    for (auto const& [faceId, ring] : m_Faces)
        area3d += static_cast<float>(faceArea3d(cornerCountOf(ring), ring, space));
    float const scale = std::sqrt(area3d / uvArea);

    float sumU = 0.0f;
    float sumV = 0.0f;
    for (TopoTriangleT& tri : triangles)
    {
        try
        {
            Float2x3T const m = triMatrix(tri, space);
            sumU += m[0] * axis[0] + m[1] * axis[1] + m[2] * axis[2];
            sumV += m[3] * axis[0] + m[4] * axis[1] + m[5] * axis[2];
        }
        catch (TopoIslandChunkT::TriMatrixInvalidErrorT const&)
        {
            // No 3D frame (collinear corners): this triangle has no image.
        }
    }
    auto const count = static_cast<float>(triangles.size());
    float const meanU = scale * sumU / count;
    float const meanV = scale * sumV / count;
    float const length = std::sqrt(meanU * meanU + meanV * meanV);
    if (length < kAxisImageMinLength)
        return cache.store(axis, std::nullopt);
    return cache.store(axis, Float2T{meanU / length, meanV / length});
}

std::optional<float> TopoChunkDataT::alignAxisAngle(int axis2d, int axis3d, TGRX_COORD_SPACE space, bool flip)
{
    std::optional<Float2T> const& image = axisImage(axis3dVector(axis3d), space);
    // Without an image the 2D flag is not even looked at.
    if (!image)
        return std::nullopt;
    float const u = flip ? -(*image)[0] : (*image)[0];
    float const angle = std::atan2((*image)[1], u);
    float const target = axis2dAngle(axis2d);
    return static_cast<float>(static_cast<double>(target) - static_cast<double>(angle));
}

// |sum of area x (normal . axis)| / sum of area over the triangles: 1 when
// the axis is the surface normal everywhere, 0 when it lies in the surface.
// A triangle's normal follows its corner order, hence the absolute value.
float TopoChunkDataT::axisMatch(Float3T const& axis, TGRX_COORD_SPACE space)
{
    std::size_t const s = coordSpaceIndex(space);
    float const length = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    if (length < kAxisMatchMinLength)
        return 0.0f;
    Float3T const unit{axis[0] / length, axis[1] / length, axis[2] / length};

    std::vector<TopoTriangleT>& triangles = getTriangles();
    if (triangles.empty())
        return 0.0f;

    float weight = 0.0f;
    float sum = 0.0f;
    for (TopoTriangleT& tri : triangles)
    {
        TopoTriangleSpaceT& cache = tri.m_Spaces[s];
        if (!cache.m_Area3d)
        {
            cache.m_Area3d =
                static_cast<float>(triangleArea3d(position(m_Vertices.at(tri.m_Corners[0]), space),
                                                  position(m_Vertices.at(tri.m_Corners[1]), space),
                                                  position(m_Vertices.at(tri.m_Corners[2]), space)));
        }
        if (!cache.m_Normal)
            cache.m_Normal = triangleNormal(tri, space);
        float const area = *cache.m_Area3d;
        weight += area;
        sum += area * dot(*cache.m_Normal, unit);
    }
    return weight >= kAxisMatchMinArea ? std::fabs(sum) / weight : 0.0f;
}

std::optional<Float2T> TopoIslandChunkT::axisImage(int axis, TGRX_COORD_SPACE space)
{
    Float3T const vector = axis3dVector(axis);
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Data.axisImage(vector, space);
}

std::optional<float> TopoIslandChunkT::alignAxisAngle(int axis2d, int axis3d, TGRX_COORD_SPACE space,
                                                      bool flip)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Data.alignAxisAngle(axis2d, axis3d, space, flip);
}

float TopoIslandChunkT::axisMatch(int axis, TGRX_COORD_SPACE space)
{
    Float3T const vector = axis3dVector(axis);
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Data.axisMatch(vector, space);
}

// Warms the cache for a later query (the similarity search asks the same axis
// of every island); flags that are not 3D axes are ignored.
void TopoIslandChunkT::prepareAxisImage(int axis, TGRX_COORD_SPACE space)
{
    if (axis != 1 && axis != 2 && axis != 4 && axis != 8 && axis != 16 && axis != 32)
        return;
    Float3T const vector = axis3dVector(axis);
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Data.axisImage(vector, space);
}

} // namespace tgrx_core
