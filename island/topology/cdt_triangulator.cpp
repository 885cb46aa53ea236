#include "island/topology/cdt_triangulator.hpp"

#include <CGAL/Constrained_Delaunay_triangulation_2.h>
#include <CGAL/Constrained_triangulation_face_base_2.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Triangulation_data_structure_2.h>
#include <CGAL/Triangulation_face_base_with_info_2.h>
#include <CGAL/Triangulation_vertex_base_with_info_2.h>

#include <cmath>
#include <limits>
#include <string>

namespace tgrx_core
{

CdtDuplicateVertexErrorT::CdtDuplicateVertexErrorT(std::uint32_t first, std::uint32_t second)
    : CdtErrorT("CDT: vertices " + std::to_string(first) + " and " + std::to_string(second) +
                " share one position"),
      m_First(first), m_Second(second)
{
}

CdtIntersectingConstraintsErrorT::CdtIntersectingConstraintsErrorT()
    : CdtErrorT("CDT: constraint edges intersect")
{
}

CdtNonFiniteVertexErrorT::CdtNonFiniteVertexErrorT(std::uint32_t vertex)
    : CdtErrorT("CDT: vertex " + std::to_string(vertex) + " is not finite")
{
}

namespace
{

constexpr std::uint32_t kNoIndex = std::numeric_limits<std::uint32_t>::max();

struct VertexInfoT
{
    // Position in the caller's vertex list; kNoIndex until the vertex is ours.
    // CGAL hands back an existing vertex for a repeated position, which is
    // how a duplicate shows.
    std::uint32_t m_Index = kNoIndex;
};

struct FaceInfoT
{
    bool m_Outside = false;
};

using KernelT = CGAL::Exact_predicates_inexact_constructions_kernel;
using VertexBaseT = CGAL::Triangulation_vertex_base_with_info_2<VertexInfoT, KernelT>;
using FaceInfoBaseT = CGAL::Triangulation_face_base_with_info_2<FaceInfoT, KernelT>;
using FaceBaseT = CGAL::Constrained_triangulation_face_base_2<KernelT, FaceInfoBaseT>;
using TdsT = CGAL::Triangulation_data_structure_2<VertexBaseT, FaceBaseT>;
// Edges may meet at existing vertices (a corner on an edge, overlapping edges)
// but never where a new point would have to be constructed.
using CdtT =
    CGAL::Constrained_Delaunay_triangulation_2<KernelT, TdsT,
                                               CGAL::No_constraint_intersection_requiring_constructions_tag>;

// Marks every face reachable from the infinite face without crossing a
// constrained edge: the outside of the outline.
void markOutside(CdtT& cdt)
{
    std::vector<CdtT::Face_handle> stack;
    CdtT::Face_handle const start = cdt.infinite_face();
    start->info().m_Outside = true;
    stack.push_back(start);
    while (!stack.empty())
    {
        CdtT::Face_handle const face = stack.back();
        stack.pop_back();
        for (int i = 0; i < 3; ++i)
        {
            if (face->is_constrained(i))
                continue;
            CdtT::Face_handle const other = face->neighbor(i);
            if (other->info().m_Outside)
                continue;
            other->info().m_Outside = true;
            stack.push_back(other);
        }
    }
}

} // namespace

void cdtTriangulate(std::vector<CdtVertexT> const& vertices, std::vector<CdtEdgeT> const& edges,
                    std::vector<std::uint32_t>& triangles)
{
    triangles.clear();
    std::size_t const n = vertices.size();
    if (n >= kNoIndex)
        throw std::length_error("CDT: too many vertices");
    for (CdtEdgeT const& edge : edges)
        if (edge[0] >= n || edge[1] >= n)
            throw std::out_of_range("CDT: edge names a missing vertex");
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(vertices[i][0]) || !std::isfinite(vertices[i][1]))
            throw CdtNonFiniteVertexErrorT(static_cast<std::uint32_t>(i));
    if (n < 3)
        return;

    CdtT cdt;
    std::vector<CdtT::Vertex_handle> handles;
    handles.reserve(n);
    CdtT::Face_handle hint;
    for (std::size_t i = 0; i < n; ++i)
    {
        CdtT::Vertex_handle const vh = cdt.insert(KernelT::Point_2(vertices[i][0], vertices[i][1]), hint);
        // Must be caught before any constraint: a zero-length constraint
        // between merged neighbours is undefined behaviour inside CGAL.
        if (vh->info().m_Index != kNoIndex)
            throw CdtDuplicateVertexErrorT(vh->info().m_Index, static_cast<std::uint32_t>(i));
        vh->info().m_Index = static_cast<std::uint32_t>(i);
        handles.push_back(vh);
        hint = vh->face();
    }

    try
    {
        for (CdtEdgeT const& edge : edges)
            if (edge[0] != edge[1])
                cdt.insert_constraint(handles[edge[0]], handles[edge[1]]);
    }
    catch (CdtT::Intersection_of_constraints_exception const&)
    {
        // Its what() is private to the class; the type says all we need.
        throw CdtIntersectingConstraintsErrorT();
    }

    if (cdt.dimension() < 2)
        return;
    markOutside(cdt);

    triangles.reserve(3 * (n - 2));
    for (CdtT::Finite_faces_iterator face = cdt.finite_faces_begin(); face != cdt.finite_faces_end(); ++face)
    {
        if (face->info().m_Outside)
            continue;
        for (int k = 0; k < 3; ++k)
            triangles.push_back(face->vertex(k)->info().m_Index);
    }
}

} // namespace tgrx_core
