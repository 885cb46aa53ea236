// The geometry value classes of tgrx_core: Point, Box, Matrix3x3 and
// PolygonArray. Each Python object holds its own copy of the value; only a
// box's corners are read by reference (they keep the box alive), so that
// `b.min_corner.x = 5.0` changes the box.

#include "engine/scripting/bindings.hpp"
#include "foundation/geometry.hpp"
#include "foundation/polygon_array.hpp"

namespace tgrx_core
{

namespace bp = boost::python;

namespace
{

PointT& boxMinCorner(BoxT& box)
{
    return box.minCorner();
}

PointT& boxMaxCorner(BoxT& box)
{
    return box.maxCorner();
}

BoxT unitBox()
{
    return BoxT::unitBox();
}

BoxT flippedBox()
{
    return BoxT::flippedBox();
}

} // namespace

void defineGeometryClasses()
{
    // Coordinates are read and written in single precision; the constructor
    // keeps the doubles it is given.
    bp::class_<PointT>("Point", bp::init<double, double>())
        .add_property("x", &PointT::x, &PointT::setX)
        .add_property("y", &PointT::y, &PointT::setY)
        .def(bp::self + bp::self)
        .def(bp::self += bp::self)
        .def(bp::self - bp::self)
        .def(bp::self -= bp::self)
        .def(-bp::self)
        .def(bp::self *= float())
        // Only factor * point: there is no point * factor.
        .def(float() * bp::self);

    bp::class_<BoxT>("Box", bp::init<PointT, PointT>())
        .add_property("max_corner", bp::make_function(&boxMaxCorner, bp::return_internal_reference<1>()),
                      &BoxT::setMaxCorner)
        .add_property("min_corner", bp::make_function(&boxMinCorner, bp::return_internal_reference<1>()),
                      &BoxT::setMinCorner)
        // ValueError for 0 columns and for INT_MIN over -1.
        .def("tile_from_number", &BoxT::tileFromNumber)
        .def("tile", &BoxT::tile)
        .def("center", &BoxT::center)
        .def("within", &BoxT::within)
        .def("width", &BoxT::width)
        .def("height", &BoxT::height)
        .def("area", &BoxT::area)
        .def("combine", &BoxT::combine)
        .def("intersects", &BoxT::intersects)
        .def("flipped_box", &flippedBox)
        .staticmethod("flipped_box")
        .def("unit_box", &unitBox)
        .staticmethod("unit_box");

    // A default matrix is the identity.
    bp::class_<Matrix3x3T>("Matrix3x3", bp::init<>())
        .def("inverse", &Matrix3x3T::inverse)
        .def(bp::self * bp::self)
        .def("identity", &Matrix3x3T::identity)
        .staticmethod("identity");

    bp::class_<PolygonArrayT>("PolygonArray", bp::init<>())
        .def("within", &PolygonArrayT::within)
        .def("area", static_cast<double (PolygonArrayT::*)() const>(&PolygonArrayT::area));
}

} // namespace tgrx_core
