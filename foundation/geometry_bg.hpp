#pragma once
// Boost.Geometry adaptation of the engine's geometry values. Heavy: include it
// only in the few units that run Boost.Geometry algorithms.

#include "foundation/polygon.hpp"

// Boost 1.74's rescale policy trips a false -Wmaybe-uninitialized in GCC 12;
// the warning is decided where templates are instantiated, so it stays off
// for the units that include this header.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/geometry.hpp>
#include <boost/geometry/geometries/register/box.hpp>
#include <boost/geometry/geometries/register/point.hpp>
#include <boost/geometry/geometries/register/ring.hpp>
#include <boost/geometry/geometries/register/multi_polygon.hpp>

BOOST_GEOMETRY_REGISTER_POINT_2D(tgrx_core::PointT, double, boost::geometry::cs::cartesian, m_X, m_Y)
BOOST_GEOMETRY_REGISTER_BOX(tgrx_core::BoxT, tgrx_core::PointT, m_Min, m_Max)
BOOST_GEOMETRY_REGISTER_RING(tgrx_core::RingT)
BOOST_GEOMETRY_REGISTER_MULTI_POLYGON(tgrx_core::MultiPolygonT)

// PolygonT: clockwise, closed rings (Boost.Geometry's default polygon model).
namespace boost::geometry::traits
{
template <> struct tag<tgrx_core::PolygonT>
{
    using type = polygon_tag;
};
template <> struct ring_const_type<tgrx_core::PolygonT>
{
    using type = tgrx_core::RingT const&;
};
template <> struct ring_mutable_type<tgrx_core::PolygonT>
{
    using type = tgrx_core::RingT&;
};
template <> struct interior_const_type<tgrx_core::PolygonT>
{
    using type = std::vector<tgrx_core::RingT> const&;
};
template <> struct interior_mutable_type<tgrx_core::PolygonT>
{
    using type = std::vector<tgrx_core::RingT>&;
};
template <> struct exterior_ring<tgrx_core::PolygonT>
{
    static tgrx_core::RingT& get(tgrx_core::PolygonT& p) { return p.m_Outer; }
    static tgrx_core::RingT const& get(tgrx_core::PolygonT const& p) { return p.m_Outer; }
};
template <> struct interior_rings<tgrx_core::PolygonT>
{
    static std::vector<tgrx_core::RingT>& get(tgrx_core::PolygonT& p) { return p.m_Inners; }
    static std::vector<tgrx_core::RingT> const& get(tgrx_core::PolygonT const& p) { return p.m_Inners; }
};
} // namespace boost::geometry::traits
