/*
 * Holds one rasterised shape of an island and computes the matrices tied to it. The constructor
 * snapshots the polygons and their box, and the swapped raster is built on first request without a
 * lock. The matrices are not stored: shapeMatrix composes key and pivot, and placementMatrix and
 * placedShapeMatrix both continue through landed, so they round alike. relativeTransform undoes
 * one shape's matrix step by step after applying the other's.
 */
#include "island/orientation.hpp"

#include "island/topology/topology_chunk.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>

namespace tgrx_core
{

namespace
{

double f(double value) { return static_cast<double>(static_cast<float>(value)); }

// Left multiplications that keep the rounding the formulas prescribe.
void addTranslation(Matrix3x3T& m, double tx, double ty)
{
    // Adding to the last column equals a left translation only while the bottom row is (0, 0, 1),
    // which holds for these matrices.
    m(0, 2) += tx;
    m(1, 2) += ty;
}

Matrix3x3T diag(double sx, double sy) { return Matrix3x3T::scaling(sx, sy); }

} // namespace

OrientationT::OrientationT(IslandT const* island, IslandShapeKeyT const& key, PolygonArrayT const& polygons,
                           ScanlineArrayT&& scanlines, PointT const& pivot)
    : m_pIsland(island), m_Scanlines(std::move(scanlines)), m_Key(key), m_Pivot(pivot)
{
    // The polygons the raster was made of: those an array reads.
    PolygonArrayT::LockT const lock = polygons.lock();
    // List and box are read under one lock, so they describe the same polygons.
    m_pPolygons = std::make_shared<PolygonArrayT::PolygonsT const>(polygons.polygonsUnlocked());
    m_Bbox = polygons.computeBboxUnlocked();
}

OrientationT::~OrientationT()
{
    delete m_pSwapped.load(std::memory_order_acquire);
}

ShapePlacementT OrientationT::getPlacement() const
{
    ShapePlacementT placement;
    placement.m_Key = m_Key;
    placement.m_Pivot = m_Pivot;
    placement.m_BboxMin = m_Bbox.m_Min;
    return placement;
}

Matrix3x3T OrientationT::getMatrix() const
{
    return shapeMatrix(getPlacement());
}

float OrientationT::difference(OrientationT const& other, bool exact) const
{
    return m_Scanlines.shapeDifference(other.m_Scanlines, exact);
}

ScanlineArrayT const& OrientationT::getSwappedScanlines() const
{
    // Acquire pairs with the release of the storing exchange, so a non-null pointer leads to a
    // fully built raster.
    if (ScanlineArrayT const* swapped = m_pSwapped.load(std::memory_order_acquire))
        return *swapped;
    PolygonArrayT polygons;
    // Swapping works on a copy, because m_pPolygons is shared with its holders and must stay
    // unchanged.
    polygons.setPolygons(PolygonArrayT::PolygonsT(*m_pPolygons));
    polygons.swapUV();
    auto built =
        std::make_unique<ScanlineArrayT const>(polygons, static_cast<double>(m_Scanlines.rowHeight()));
    // The first one stored wins; a thread that built one too drops its own.
    ScanlineArrayT const* stored = nullptr;
    // On success release() hands the raster to m_pSwapped, which the destructor deletes; on
    // failure stored receives the winner's pointer.
    if (m_pSwapped.compare_exchange_strong(stored, built.get(), std::memory_order_acq_rel,
                                           std::memory_order_acquire))
        return *built.release();
    return *stored;
}

Matrix3x3T OrientationT::shapeMatrix(ShapePlacementT const& placement)
{
    IslandShapeKeyT const& key = placement.m_Key;
    PointT const& pivot = placement.m_Pivot;
    // The pivot is in scaled coordinates. With scale 2, pivot x 2 and post-scale 3, vertex x 1
    // goes to 2, 0, stays 0 when turned, returns to 2 and ends at 6.
    Matrix3x3T m = diag(f(key.m_ScaleX), f(key.m_ScaleY));
    addTranslation(m, f(-pivot.m_X), f(-pivot.m_Y));
    m = Matrix3x3T::rotation(key.m_Angle) * m;
    addTranslation(m, f(pivot.m_X), f(pivot.m_Y));
    return diag(f(key.m_PostScaleX), f(key.m_PostScaleY)) * m;
}

namespace
{

// m followed by the steps from the shape's frame to where the placement
// lands it, rounded as the host's single-precision transform is.
Matrix3x3T landed(Matrix3x3T m, ShapePlacementT const& placement)
{
    // The difference is taken in double and rounded once. For q 4, box minimum 2, offset 1, scale
    // 2 and origin 10: 4 - 1 = 3, then 1.5, then 11.5.
    addTranslation(m, f(placement.m_Offset.m_X - placement.m_BboxMin.m_X),
                   f(placement.m_Offset.m_Y - placement.m_BboxMin.m_Y));
    double const inv = f(1.0 / placement.m_Scale);
    m = diag(inv, inv) * m;
    addTranslation(m, f(placement.m_Origin.m_X), f(placement.m_Origin.m_Y));
    return m;
}

void checkPlacementScale(ShapePlacementT const& placement)
{
    // The negated test also refuses NaN, which compares false with everything.
    if (!(placement.m_Scale > 0.0) || !std::isfinite(placement.m_Scale))
        throw std::invalid_argument("Placement scale must be positive and finite");
}

} // namespace

Matrix3x3T OrientationT::placementMatrix(ShapePlacementT const& placement)
{
    checkPlacementScale(placement);
    return landed(shapeMatrix(placement), placement);
}

Matrix3x3T OrientationT::placedShapeMatrix(ShapePlacementT const& placement)
{
    checkPlacementScale(placement);
    return landed(Matrix3x3T(), placement);
}

Matrix3x3T OrientationT::relativeTransform(OrientationT const& a, OrientationT const& b)
{
    IslandShapeKeyT const& kb = b.getKey();
    // Only b's matrix is inverted, so only its factors must be non-zero for the reciprocals below.
    if (kb.m_ScaleX == 0.0 || kb.m_ScaleY == 0.0 || kb.m_PostScaleX == 0.0 || kb.m_PostScaleY == 0.0)
        throw std::invalid_argument("Shape scale must not be zero");
    BoxT const boxA = a.getBbox();
    BoxT const boxB = b.getBbox();
    double const cax = (boxA.m_Min.m_X + boxA.m_Max.m_X) * 0.5;
    double const cay = (boxA.m_Min.m_Y + boxA.m_Max.m_Y) * 0.5;
    double const cbx = (boxB.m_Min.m_X + boxB.m_Max.m_X) * 0.5;
    double const cby = (boxB.m_Min.m_Y + boxB.m_Max.m_Y) * 0.5;

    PointT const& pb = b.m_Pivot;
    Matrix3x3T x = Matrix3x3T::translation(f(cbx - cax), f(cby - cay));
    // From here b's steps are undone in reverse order: post-scale, rotation about its pivot, then
    // scale.
    x = diag(f(1.0 / kb.m_PostScaleX), f(1.0 / kb.m_PostScaleY)) * x;
    addTranslation(x, f(-pb.m_X), f(-pb.m_Y));
    x = Matrix3x3T::rotation(-kb.m_Angle) * x;
    addTranslation(x, f(pb.m_X), f(pb.m_Y));
    x = diag(f(1.0 / kb.m_ScaleX), f(1.0 / kb.m_ScaleY)) * x;
    return x * a.getMatrix();
}

} // namespace tgrx_core
