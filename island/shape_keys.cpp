/*
 * Brings shape angles into one range and reduces shape keys and list conditions to hashes for
 * unordered maps. A key's hash starts from seed 0 and folds in its fields through hashCombine,
 * doubles by way of hashDouble; larger keys fold in the hash of a smaller key first. Angles are
 * normalised on construction, so hashing takes the stored value as it is.
 */
#include "island/shape_keys.hpp"

#include "foundation/polygon_array.hpp"

#include <cmath>
#include <functional>

namespace tgrx_core
{

double normaliseShapeAngle(double angle)
{
    if (isWholeTurn(angle))
        return 0.0;
    double r = std::fmod(angle, kTwoPiF);
    // fmod keeps the sign of the angle: -kHalfPiF stays about -1.571 and becomes about 4.712 here.
    if (r < 0.0)
        r += kTwoPiF;
    return r;
}

void hashCombine(std::size_t& seed, std::size_t value)
{
    // The added constant lets a zero field change the seed too, and the shifts make the result
    // depend on the order of the fields.
    seed ^= value + 0x9e3779b9 + (seed << 6) + (seed >> 2);
}

std::size_t hashDouble(double value)
{
    // Keys holding 0.0 and -0.0 compare equal, so their hashes must agree or a map lookup would
    // miss.
    return value == 0.0 ? 0 : std::hash<double>()(value);
}

IslandShapeKeyT::IslandShapeKeyT(double margin, double scaleX, double scaleY, double rowHeight, double angle,
                                 double postScaleX, double postScaleY)
    : m_Margin(margin), m_ScaleX(scaleX), m_ScaleY(scaleY), m_RowHeight(rowHeight),
      m_Angle(normaliseShapeAngle(angle)), m_PostScaleX(postScaleX), m_PostScaleY(postScaleY)
{
}

IslandShapeKeyT::IslandShapeKeyT(ShapeBaseKeyT const& base)
    : IslandShapeKeyT(base.m_Margin, base.m_ScaleX, base.m_ScaleY, base.m_RowHeight, 0.0)
{
}

std::size_t hashValue(OffsetPolygonsKeyT const& key)
{
    std::size_t seed = 0;
    hashCombine(seed, hashDouble(key.m_Margin));
    hashCombine(seed, hashDouble(key.m_ScaleX));
    hashCombine(seed, hashDouble(key.m_ScaleY));
    return seed;
}

std::size_t hashValue(ShapeBaseKeyT const& key)
{
    std::size_t seed = 0;
    // The braces fill the key by position, so the order must follow the declaration: margin, x
    // scale, y scale.
    hashCombine(seed, hashValue(OffsetPolygonsKeyT{key.m_Margin, key.m_ScaleX, key.m_ScaleY}));
    hashCombine(seed, hashDouble(key.m_RowHeight));
    return seed;
}

std::size_t hashValue(IslandShapeKeyT const& key)
{
    std::size_t seed = 0;
    hashCombine(seed, hashValue(ShapeBaseKeyT{key.m_Margin, key.m_ScaleX, key.m_ScaleY, key.m_RowHeight}));
    hashCombine(seed, hashDouble(key.m_Angle));
    hashCombine(seed, hashDouble(key.m_PostScaleX));
    hashCombine(seed, hashDouble(key.m_PostScaleY));
    return seed;
}

std::size_t hashValue(PackConditionsScanWidthT const& key)
{
    std::size_t seed = 0;
    hashCombine(seed, hashDouble(key.m_Margin));
    hashCombine(seed, hashDouble(key.m_ScaleX));
    hashCombine(seed, hashDouble(key.m_ScaleY));
    hashCombine(seed, hashDouble(key.m_ShapeDiffThreshold));
    hashCombine(seed, hashDouble(key.m_RowHeight));
    hashCombine(seed, static_cast<std::size_t>(key.m_FlippingEnable));
    return seed;
}

std::size_t hashValue(AxisShapeConditionsT const& key)
{
    std::size_t seed = 0;
    // The cast selects the overload for the base; without it this function would call itself
    // without end.
    hashCombine(seed, hashValue(static_cast<PackConditionsScanWidthT const&>(key)));
    hashCombine(seed, static_cast<std::size_t>(key.m_Axis2d));
    hashCombine(seed, static_cast<std::size_t>(key.m_Axis3d));
    hashCombine(seed, static_cast<std::size_t>(key.m_CoordSpace));
    return seed;
}

} // namespace tgrx_core
