#pragma once
// Constrained Delaunay triangulation of one outline, behind a narrow header:
// the CGAL types stay inside cdt_triangulator.cpp, the only unit that is
// compiled with CGAL's flags.

#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace tgrx_core
{

// The outlines the triangulation refuses. The face triangulation answers
// every one of them with its ear-clipping fallback.
class CdtErrorT : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Two vertices at one position. The triangulation would merge them and lose
// one index (or, for two neighbours on the outline, fail on the zero-length
// edge), so this is reported before any edge is inserted.
class CdtDuplicateVertexErrorT : public CdtErrorT
{
public:
    CdtDuplicateVertexErrorT(std::uint32_t first, std::uint32_t second);

    std::uint32_t first() const { return m_First; }
    std::uint32_t second() const { return m_Second; }

private:
    std::uint32_t m_First;
    std::uint32_t m_Second;
};

// Two constraint edges cross in their interiors (a self-crossing outline).
class CdtIntersectingConstraintsErrorT : public CdtErrorT
{
public:
    CdtIntersectingConstraintsErrorT();
};

// A vertex coordinate is NaN or infinite.
class CdtNonFiniteVertexErrorT : public CdtErrorT
{
public:
    explicit CdtNonFiniteVertexErrorT(std::uint32_t vertex);
};

using CdtVertexT = std::array<double, 2>;
using CdtEdgeT = std::array<std::uint32_t, 2>;

// Triangulates the vertices with the edges as constraints and keeps the
// triangles that cannot be reached from outside the vertices' hull without
// crossing a constraint edge. `triangles` is cleared and receives three
// vertex positions per triangle, counter-clockwise with v up. An edge whose
// ends are equal is ignored; a corner lying on an edge, or two edges running
// along each other, split the edge there and are accepted. Fewer than three
// vertices, or all of them on one line, give no triangle.
// Throws a CdtErrorT for the cases above and std::out_of_range for an edge
// that names a missing vertex.
void cdtTriangulate(std::vector<CdtVertexT> const& vertices, std::vector<CdtEdgeT> const& edges,
                    std::vector<std::uint32_t>& triangles);

} // namespace tgrx_core
