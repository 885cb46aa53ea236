#pragma once
// The pack data of a placed island: the stage parameters and the target box
// of the stage that placed it, and the packing shape it was placed with.
// Result islands can outlive their pack task, so the parameters are held by
// a shared handle, never a raw pointer.

#include "foundation/geometry.hpp"
#include "foundation/polygon.hpp"
#include "foundation/py_wrapper.hpp"

#include <memory>
#include <vector>

namespace tgrx_core
{

class StageParamsT;

// The packing shape of a placed island where it landed. Its polygons hold
// every point within m_Margin / 2 of the island's faces as a host that
// applies the island's matrix in single precision sees them: they were grown
// by m_Grown / 2, which adds to half the margin what that rounding may move
// a corner by. Later stages block it as an obstacle instead of growing the
// island's outline once more (island/island_shapes.cpp).
struct PlacedShapeT
{
    // The shape's polygons as they were rasterised (packing units).
    std::shared_ptr<std::vector<PolygonT> const> m_Polygons;
    // Shape -> the placed island's position.
    Matrix3x3T m_Matrix;
    // The margin the shape was packed with and its key's margin, which
    // carries the rounding growth twice (packing units).
    double m_Margin = 0.0;
    double m_Grown = 0.0;
};

struct IslandPackDataT
{
    PyWrapperT<StageParamsT> m_StageParams;
    BoxT m_TargetBox;
    // Null for islands placed otherwise.
    std::shared_ptr<PlacedShapeT const> m_PlacedShape;
};

} // namespace tgrx_core
