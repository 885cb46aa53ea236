#pragma once
// Keys of an island's transformed shapes and the conditions of its shape
// lists. Every comparison is exact on every field (0.0 and -0.0 compare and
// hash alike). The fourth shape field is the scanline row height in UV
// (1 / resolution).

#include <cstddef>
#include <cstdint>

namespace tgrx_core
{

// Single-precision values of the angle constants, widened: the engine works
// with the float values throughout.
inline constexpr double kTwoPiF = 6.2831854820251465;    // float(2 pi)
inline constexpr double kPiF = 3.1415927410125732;       // float(pi)
inline constexpr double kHalfPiF = 1.5707963705062866;   // float(pi / 2)
inline constexpr double kDegToRadF = 0.017453293005625408; // float(pi / 180)

// fmod(angle, 2 pi as float), moved into [0, 2 pi); 0 for an angle that
// counts as whole turns (isWholeTurn), whose rotation leaves the polygons as
// they are, so that a shape's key and matrix never show a turn its polygons
// did not take.
double normaliseShapeAngle(double angle);

// Boost's hash_combine step, and the hash of a double that sends both zeros
// to 0.
void hashCombine(std::size_t& seed, std::size_t value);
std::size_t hashDouble(double value);

// The island geometry scaled about the origin and grown by margin / 2.
struct OffsetPolygonsKeyT
{
    double m_Margin = 0.0;
    double m_ScaleX = 1.0;
    double m_ScaleY = 1.0;

    bool operator==(OffsetPolygonsKeyT const&) const = default;
};

// A shape at angle 0 without post-scale.
struct ShapeBaseKeyT
{
    double m_Margin = 0.0;
    double m_ScaleX = 1.0;
    double m_ScaleY = 1.0;
    double m_RowHeight = 0.0;

    bool operator==(ShapeBaseKeyT const&) const = default;
};

// One transformed shape: offset polygons rotated by m_Angle about the
// island's pivot, then scaled about the origin by the post-scales.
struct IslandShapeKeyT
{
    double m_Margin = 0.0;
    double m_ScaleX = 1.0;
    double m_ScaleY = 1.0;
    double m_RowHeight = 0.0;
    double m_Angle = 0.0; // radians, in [0, 2 pi as float)
    double m_PostScaleX = 1.0;
    double m_PostScaleY = 1.0;

    IslandShapeKeyT() = default;
    // The angle is normalised into [0, 2 pi).
    IslandShapeKeyT(double margin, double scaleX, double scaleY, double rowHeight, double angle,
                    double postScaleX = 1.0, double postScaleY = 1.0);
    explicit IslandShapeKeyT(ShapeBaseKeyT const& base);

    OffsetPolygonsKeyT offsetKey() const { return {m_Margin, m_ScaleX, m_ScaleY}; }
    bool operator==(IslandShapeKeyT const&) const = default;
};

// The shape conditions of similarity: key of the edge-aligned shape lists and
// the part of any conditions that a shape list keeps.
struct PackConditionsScanWidthT
{
    double m_Margin = 0.0;
    double m_ScaleX = 1.0;
    double m_ScaleY = 1.0;
    // A rotated shape whose raster differs from a kept one by less than this
    // is dropped; <= 0 keeps every shape.
    double m_ShapeDiffThreshold = 0.0;
    double m_RowHeight = 0.0;
    bool m_FlippingEnable = false;

    bool operator==(PackConditionsScanWidthT const&) const = default;
};

// Conditions of the 3D-axis-aligned shape lists: the UV direction (TGRX_AXIS
// value 1, 2, 8 or 16) onto which the 3D axis (TGRX_AXIS, 1..32) is turned,
// in a TGRX_COORD_SPACE.
struct AxisShapeConditionsT : PackConditionsScanWidthT
{
    std::int32_t m_Axis2d = 1;
    std::int32_t m_Axis3d = 0;
    std::int32_t m_CoordSpace = 0;

    bool operator==(AxisShapeConditionsT const&) const = default;
};

std::size_t hashValue(OffsetPolygonsKeyT const& key);
std::size_t hashValue(ShapeBaseKeyT const& key);
std::size_t hashValue(IslandShapeKeyT const& key);
std::size_t hashValue(PackConditionsScanWidthT const& key);
std::size_t hashValue(AxisShapeConditionsT const& key);

// Hash functor for the unordered maps of the shape caches.
struct ShapeKeyHashT
{
    template <typename KeyT> std::size_t operator()(KeyT const& key) const { return hashValue(key); }
};

} // namespace tgrx_core
