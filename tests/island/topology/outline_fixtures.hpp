#pragma once
// Small UV meshes for the outline tests, and the checks the tests share: a
// valid outline, its area, and how much of the faces it leaves uncovered.
// The mesh must outlive the chunk data made from it (the data points to it).

#include "island/topology/mesh_fixtures.hpp"
#include "island/topology/topology_chunk.hpp"
#include "foundation/geometry_bg.hpp"
#include "foundation/polygon_array.hpp"
#include "foundation/uv_mesh.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace outline_fixtures
{

using namespace tgrx_core;

// The outline code reads UVs only: vertices keep 3D positions at the origin.
class OutlineMeshT : public mesh_fixtures::TestMeshT
{
public:
    int vert(double u, double v)
    {
        return vert3(static_cast<float>(u), static_cast<float>(v), {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f});
    }
    // A face given by its corner positions, each a new vertex unless an
    // existing vertex has exactly that UV (so neighbours share indices).
    int faceAt(std::vector<std::pair<double, double>> const& corners)
    {
        std::vector<int> ids;
        for (auto const& [u, v] : corners)
            ids.push_back(vertexAt(u, v));
        return face(ids);
    }
    int vertexAt(double u, double v)
    {
        for (std::size_t i = 0; i < m_Verts.size(); ++i)
            if (m_Verts[i].m_U == static_cast<float>(u) && m_Verts[i].m_V == static_cast<float>(v))
                return static_cast<int>(i);
        return vert(u, v);
    }
    // An axis-aligned unit cell (x, y)-(x + 1, y + 1) as a quad, counter-clockwise.
    int cell(int x, int y)
    {
        return faceAt({{x, y}, {x + 1, y}, {x + 1, y + 1}, {x, y + 1}});
    }

    // The faces as polygons in UV (orientation corrected), for coverage checks.
    std::vector<PolygonT> facePolygons() const
    {
        std::vector<PolygonT> out;
        for (UvFaceT const& f : m_Faces)
        {
            PolygonT p;
            for (std::size_t k = 0; k < f.m_Corners.size(); ++k)
            {
                UvVertT const& v = m_Verts[static_cast<std::size_t>(f.m_Corners[k])];
                p.m_Outer.push_back(PointT{v.m_U, v.m_V});
            }
            boost::geometry::correct(p);
            out.push_back(std::move(p));
        }
        return out;
    }
};

inline std::vector<PolygonT> polygonsOf(PolygonArrayT const& array)
{
    auto locked = array.polygons();
    return std::vector<PolygonT>(locked.begin(), locked.end());
}

// Every polygon valid by Boost.Geometry (clockwise outer rings), with a reason.
inline ::testing::AssertionResult allValid(std::vector<PolygonT> const& polygons)
{
    for (std::size_t i = 0; i < polygons.size(); ++i)
    {
        std::string reason;
        if (!boost::geometry::is_valid(polygons[i], reason))
            return ::testing::AssertionFailure() << "polygon " << i << ": " << reason;
    }
    return ::testing::AssertionSuccess();
}

inline double areaOf(std::vector<PolygonT> const& polygons)
{
    double area = 0.0;
    for (PolygonT const& p : polygons)
        area += boost::geometry::area(p);
    return area;
}

// Area of the faces' union that the outline does not cover.
inline double uncoveredArea(std::vector<PolygonT> const& faces, std::vector<PolygonT> const& outline)
{
    MultiPolygonT facesUnion;
    for (PolygonT const& f : faces)
    {
        MultiPolygonT next;
        boost::geometry::union_(facesUnion, f, next);
        facesUnion = std::move(next);
    }
    MultiPolygonT outlineMp(outline.begin(), outline.end());
    MultiPolygonT rest;
    boost::geometry::difference(facesUnion, outlineMp, rest);
    return boost::geometry::area(rest);
}

} // namespace outline_fixtures
