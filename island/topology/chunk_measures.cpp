/*
 * Turns a chunk's face rings and triangles into areas, normals and direction maps from 3D to UV,
 * then sums the areas into totals and texel densities. Face measures walk a ring as a fan around
 * its first corner. Triangle maps build on each other: the UV map needs the frame inverse, which
 * needs the linear solver, and both results, or the failure, are kept per coordinate space in the
 * triangle record the caller passes in. The chunk-level area sums and the single-chunk density
 * take the mutex and then call the data methods, which do no locking themselves.
 */
#include "island/topology/chunk_measures.hpp"

#include "island/topology/topology_chunk.hpp"

#include <cmath>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tgrx_core
{

Float3T sub3(Float3T const& a, Float3T const& b)
{
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

Float3T cross3(Float3T const& a, Float3T const& b)
{
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

std::optional<Float2x3T> solveFrameInverse(Float3T const& e1, Float3T const& e2, Float3T const& n)
{
    // Equation 3j + r reads row r of T against frame vector j:
    // sum_c T[r][c] f_j[c] = (j == r). Unknown 3r + c is T[r][c].
    constexpr int N = 9;
    // With e1 = (2,0,0), e2 = (0,4,0) and n = (0,0,8), the solution starts 0.5, 0, 0, 0, 0.25, 0:
    // row 0 measures how far a vector goes along e1, row 1 how far along e2.
    float a[N][N] = {};
    float x[N] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    Float3T const* frame[3] = {&e1, &e2, &n};
    for (int j = 0; j < 3; ++j)
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                a[3 * j + r][3 * r + c] = (*frame[j])[static_cast<std::size_t>(c)];

    // perm[i] is the original equation now sitting in row i; the right-hand side is left unswapped
    // and read through it later.
    int perm[N];
    for (int i = 0; i < N; ++i)
        perm[i] = i;
    for (int k = 0; k < N; ++k)
    {
        int pivot = k;
        for (int i = k + 1; i < N; ++i)
            if (std::fabs(a[i][k]) > std::fabs(a[pivot][k]))
                pivot = i;
        // The pivot is the largest entry left in the column, so zero here means the whole rest of
        // the column is zero. The test is exact: a nearly flat frame still gets a solution, with
        // large entries.
        if (a[pivot][k] == 0.0f)
            return std::nullopt;
        if (pivot != k)
        {
            // Whole rows are swapped, including the multipliers already stored left of the
            // diagonal, so that they stay with their equation.
            for (int c = 0; c < N; ++c)
                std::swap(a[k][c], a[pivot][c]);
            std::swap(perm[k], perm[pivot]);
        }
        for (int i = k + 1; i < N; ++i)
        {
            // The multiplier takes the place of the entry it eliminates; forward substitution
            // reads it back from there.
            a[i][k] /= a[k][k];
            float const l = a[i][k];
            if (l == 0.0f)
                continue;
            for (int c = k + 1; c < N; ++c)
                a[i][c] -= l * a[k][c];
        }
    }

    // Forward substitution with the unit lower factor on the permuted
    // right-hand side, then back substitution with the upper factor.
    float y[N];
    for (int i = 0; i < N; ++i)
    {
        float s = x[perm[i]];
        for (int c = 0; c < i; ++c)
            s -= a[i][c] * y[c];
        y[i] = s;
    }
    float t[N];
    for (int i = N - 1; i >= 0; --i)
    {
        float s = y[i];
        for (int c = i + 1; c < N; ++c)
            s -= a[i][c] * t[c];
        t[i] = s / a[i][i];
    }
    // Entries 6 to 8, the row that belongs to n, are solved too but dropped.
    return Float2x3T{t[0], t[1], t[2], t[3], t[4], t[5]};
}

namespace
{

// {3D area, UV area} of one face, as the texel density weighs them.
using AreaPairT = std::pair<float, float>;

void checkCornerCount(std::size_t n, ArrayT<int> const& ring)
{
    // A ring stores one entry more than it has corners, so a triangle (n = 3) needs at least four
    // entries.
    if (n + 1 > ring.size())
        throw std::out_of_range("Topology chunk: corner count larger than the face ring");
}

// Appends to pairs and adds to uvSum without resetting either, which lets a caller pool the faces
// of several chunks.
void collectAreaPairs(TopoChunkDataT const& data, TGRX_COORD_SPACE space, std::vector<AreaPairT>& pairs,
                      float& uvSum)
{
    for (auto const& [faceId, ring] : data.m_Faces)
    {
        std::size_t const n = ring.size() - 1;
        auto const a = static_cast<float>(data.faceArea3d(n, ring, space));
        auto const u = static_cast<float>(data.faceUvArea(n, ring));
        pairs.emplace_back(a, u);
        uvSum += u;
    }
}

// UV-area-weighted mean of sqrt(UV area / 3D area) over the faces.
float texelDensityOf(std::vector<AreaPairT> const& pairs, float uvSum)
{
    if (uvSum < kMinTexelArea)
        return 0.0f;
    float density = 0.0f;
    for (auto const& [a, u] : pairs)
    {
        // Leaving out a tiny 3D area avoids a huge quotient, but the face's UV share then pulls
        // the mean down. Pairs (4, 1) and (0, 1) give 0.5 * 1/2 = 0.25, not 0.5.
        if (a >= kMinTexelArea)
            density += std::sqrt(u) / std::sqrt(a) * u / uvSum;
    }
    return density;
}

// Checks the corners before handing out the cache record, so that the callers can index the
// vertices directly afterwards.
TopoTriangleSpaceT& triangleSpace(TopoTriangleT& tri, TGRX_COORD_SPACE space, std::size_t vertCount)
{
    for (std::int32_t corner : tri.m_Corners)
        if (corner < 0 || static_cast<std::size_t>(corner) >= vertCount)
            throw std::out_of_range("Topology chunk: triangle corner outside the chunk's vertices");
    return tri.space(space);
}

} // namespace

// ---------------------------------------------------------------------------
// Per-face areas

double TopoChunkDataT::faceUvArea(std::size_t n, ArrayT<int> const& ring) const
{
    checkCornerCount(n, ring);
    if (n < 3)
        return 0.0;
    auto uv = [this, &ring](std::size_t k) { return m_Vertices[static_cast<std::size_t>(ring[k])].m_Uv; };
    UvCoordT const p0 = uv(0);
    // The fan terms keep their sign until the end, so a concave ring comes out right: triangles
    // that reach outside it are subtracted again. For the unit square the two terms are 1 and 1, z
    // is 2 and the area 1. The absolute value makes mirrored faces count as positive.
    float z = 0.0f;
    for (std::size_t k = 2; k < n; ++k)
    {
        UvCoordT const p1 = uv(k - 1);
        UvCoordT const p2 = uv(k);
        z += (p1.m_U - p0.m_U) * (p2.m_V - p0.m_V) - (p1.m_V - p0.m_V) * (p2.m_U - p0.m_U);
    }
    return 0.5 * std::fabs(static_cast<double>(z));
}

double TopoChunkDataT::faceArea3d(std::size_t n, ArrayT<int> const& ring, TGRX_COORD_SPACE space) const
{
    checkCornerCount(n, ring);
    coordSpaceIndex(space);
    if (n < 3)
        return 0.0;
    auto pos = [this, &ring, space](std::size_t k)
    { return position(m_Vertices[static_cast<std::size_t>(ring[k])], space); };
    Float3T const p0 = pos(0);
    // The cross products are added as vectors and measured once, so that parts of a flat concave
    // face cancel as they do in UV. On a bent face the result can be smaller than the sum of the
    // triangle areas.
    Float3T sum{0.0f, 0.0f, 0.0f};
    for (std::size_t k = 2; k < n; ++k)
    {
        Float3T const c = cross3(sub3(pos(k - 1), p0), sub3(pos(k), p0));
        sum[0] += c[0];
        sum[1] += c[1];
        sum[2] += c[2];
    }
    double const x = sum[0];
    double const y = sum[1];
    double const z = sum[2];
    return 0.5 * std::sqrt(x * x + y * y + z * z);
}

// ---------------------------------------------------------------------------
// Per-triangle maps

Float3T TopoChunkDataT::triangleNormal(TopoTriangleT const& tri, TGRX_COORD_SPACE space) const
{
    for (std::int32_t corner : tri.m_Corners)
        if (corner < 0 || static_cast<std::size_t>(corner) >= m_Vertices.size())
            throw std::out_of_range("Topology chunk: triangle corner outside the chunk's vertices");
    Float3T const p0 = position(m_Vertices[static_cast<std::size_t>(tri.m_Corners[0])], space);
    Float3T const p1 = position(m_Vertices[static_cast<std::size_t>(tri.m_Corners[1])], space);
    Float3T const p2 = position(m_Vertices[static_cast<std::size_t>(tri.m_Corners[2])], space);
    Float3T const m = cross3(sub3(p1, p0), sub3(p2, p0));
    float const length = std::sqrt(m[0] * m[0] + m[1] * m[1] + m[2] * m[2]);
    // The length is twice the triangle's area: legs of 0.003 at a right angle give 9e-6 and thus
    // the zero normal. In axisMatch such a triangle still adds its area to the weight but nothing
    // to the sum.
    if (length > kMinNormalLength)
        return {m[0] / length, m[1] / length, m[2] / length};
    return {0.0f, 0.0f, 0.0f};
}

Float2x3T TopoChunkDataT::frameInverse(TopoTriangleT& tri, TGRX_COORD_SPACE space) const
{
    TopoTriangleSpaceT& cache = triangleSpace(tri, space, m_Vertices.size());
    // A failure is remembered like a result, so a degenerate triangle is solved once per space and
    // throws at once on later calls.
    if (cache.m_Invalid)
        throw TopoIslandChunkT::TriMatrixInvalidErrorT();
    if (cache.m_FrameInverse)
        return *cache.m_FrameInverse;
    Float3T const p0 = position(m_Vertices[static_cast<std::size_t>(tri.m_Corners[0])], space);
    Float3T const p1 = position(m_Vertices[static_cast<std::size_t>(tri.m_Corners[1])], space);
    Float3T const p2 = position(m_Vertices[static_cast<std::size_t>(tri.m_Corners[2])], space);
    Float3T const e1 = sub3(p1, p0);
    Float3T const e2 = sub3(p2, p0);
    // The cross product needs no normalising: its length affects just the third row, which the
    // solver drops. Collinear corners make it zero and the frame singular.
    std::optional<Float2x3T> inverse = solveFrameInverse(e1, e2, cross3(e1, e2));
    if (!inverse)
    {
        cache.m_Invalid = true;
        throw TopoIslandChunkT::TriMatrixInvalidErrorT();
    }
    cache.m_FrameInverse = inverse;
    return *inverse;
}

Float2x3T TopoChunkDataT::triMatrix(TopoTriangleT& tri, TGRX_COORD_SPACE space) const
{
    TopoTriangleSpaceT& cache = triangleSpace(tri, space, m_Vertices.size());
    if (cache.m_Invalid)
        throw TopoIslandChunkT::TriMatrixInvalidErrorT();
    if (cache.m_TriMatrix)
        return *cache.m_TriMatrix;
    UvCoordT const& t0 = m_Vertices[static_cast<std::size_t>(tri.m_Corners[0])].m_Uv;
    UvCoordT const& t1 = m_Vertices[static_cast<std::size_t>(tri.m_Corners[1])].m_Uv;
    UvCoordT const& t2 = m_Vertices[static_cast<std::size_t>(tri.m_Corners[2])].m_Uv;
    // The columns are the triangle's two UV edges, matching e1 and e2 of the 3D frame.
    float const e[2][2] = {{t1.m_U - t0.m_U, t2.m_U - t0.m_U}, {t1.m_V - t0.m_V, t2.m_V - t0.m_V}};
    // This may throw and mark the record invalid; nothing has been stored as the TriMatrix by
    // then.
    Float2x3T const f = frameInverse(tri, space);
    // The frame inverse splits a 3D direction into shares of e1 and e2, and the UV edges turn
    // those shares into a UV direction. If e1 = (2,0,0) maps to the UV edge (1,0) and e2 = (0,4,0)
    // to (0,1), one unit along X moves 0.5 in u. A triangle without UV area gets a matrix too, one
    // that flattens directions.
    Float2x3T m;
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c)
            m[static_cast<std::size_t>(3 * r + c)] =
                e[r][0] * f[static_cast<std::size_t>(c)] + e[r][1] * f[static_cast<std::size_t>(3 + c)];
    cache.m_TriMatrix = m;
    return m;
}

// ---------------------------------------------------------------------------
// Cached sums and texel density

float TopoIslandChunkT::facesArea()
{
    std::lock_guard lock(m_Mutex);
    if (!m_UvArea)
    {
        float sum = 0.0f;
        for (auto const& [faceId, ring] : m_Data.m_Faces)
            sum += static_cast<float>(m_Data.faceUvArea(ring.size() - 1, ring));
        m_UvArea = sum;
    }
    return *m_UvArea;
}

float TopoIslandChunkT::faces3dArea(TGRX_COORD_SPACE space)
{
    std::size_t const s = coordSpaceIndex(space);
    std::lock_guard lock(m_Mutex);
    // Each coordinate space has its own slot, filled on the first request.
    if (!m_Area3d[s])
    {
        float sum = 0.0f;
        for (auto const& [faceId, ring] : m_Data.m_Faces)
            sum += static_cast<float>(m_Data.faceArea3d(ring.size() - 1, ring, space));
        m_Area3d[s] = sum;
    }
    return *m_Area3d[s];
}

float TopoIslandChunkT::texelDensity(TGRX_COORD_SPACE space)
{
    coordSpaceIndex(space);
    std::lock_guard lock(m_Mutex);
    // Unlike the area sums, the density is not cached; every call measures all faces again.
    std::vector<AreaPairT> pairs;
    pairs.reserve(m_Data.faceCount());
    float uvSum = 0.0f;
    collectAreaPairs(m_Data, space, pairs, uvSum);
    return texelDensityOf(pairs, uvSum);
}

float TopoIslandChunkT::combinedTexelDensity(std::vector<TopoIslandChunkT> const& chunks,
                                             TGRX_COORD_SPACE space)
{
    coordSpaceIndex(space);
    std::size_t faces = 0;
    for (TopoIslandChunkT const& chunk : chunks)
        faces += chunk.m_Data.faceCount();
    // Faces are pooled before weighting, so the result is not the plain mean of the chunks'
    // densities. Chunks with one face each, (4, 1) and (1, 4), have densities 0.5 and 2; together
    // they give 0.5 * 1/5 + 2 * 4/5 = 1.7. An empty list gives 0.
    std::vector<AreaPairT> pairs;
    pairs.reserve(faces);
    float uvSum = 0.0f;
    for (TopoIslandChunkT const& chunk : chunks)
        collectAreaPairs(chunk.m_Data, space, pairs, uvSum);
    return texelDensityOf(pairs, uvSum);
}

} // namespace tgrx_core
