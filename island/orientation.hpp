#pragma once
// OrientationT: one transformed shape of an island, for one shape key: the
// island outline scaled, grown by half the margin, rotated about the pivot
// and post-scaled, with its raster and the matrix that maps the island's
// geometry onto it. Made and owned by the island's shape cache; everyone
// else holds plain pointers, valid while the island lives.
//
// An island keeps one per rotation it may be packed in, and a pack keeps
// them for every island at once, so the record stays small: the polygons
// are a plain list (their bounding box kept beside them), the matrix and
// the placement record are made from the key and the pivot when asked for,
// and the swapped raster, which only grouped packing asks for, is a pointer
// filled once.
//
// Matrices are row-major homogeneous 2D transforms of column vectors.
// Translations and scale factors that enter them are rounded through single
// precision, f(v) = double(float(v)); rotations use the double angle.

#include "foundation/geometry.hpp"
#include "foundation/polygon_array.hpp"
#include "foundation/scanline_array.hpp"
#include "island/shape_keys.hpp"

#include <atomic>
#include <memory>

namespace tgrx_core
{

class IslandT;
class TopoIslandChunkT;

// Where a shape lands: 16 doubles. A shape's own record has offset and
// origin (0, 0) and scale 1; the stage runner fills them when it places it.
struct ShapePlacementT
{
    IslandShapeKeyT m_Key;
    PointT m_Pivot;   // rotation pivot: the island geometry's first vertex at the key's scale
    PointT m_BboxMin; // minimum corner of the shape polygons' bounding box
    PointT m_Offset;  // where m_BboxMin lands, relative to the box origin
    PointT m_Origin;  // the box origin
    double m_Scale = 1.0; // the placed layout is divided by it; > 0
};

class OrientationT
{
public:
    // polygons: the finished shape polygons (copied); scanlines: their raster
    // with the key's row height; pivot: the island geometry's first vertex
    // at the key's scale, about which the scaled geometry turns.
    OrientationT(IslandT const* island, IslandShapeKeyT const& key, PolygonArrayT const& polygons,
                 ScanlineArrayT&& scanlines, PointT const& pivot);
    OrientationT(OrientationT const&) = delete;
    OrientationT& operator=(OrientationT const&) = delete;
    ~OrientationT();

    IslandT const* getIsland() const { return m_pIsland; }
    IslandShapeKeyT const& getKey() const { return m_Key; }
    ScanlineArrayT const& getScanlines() const { return m_Scanlines; }
    // The shape's polygons as they were rasterised.
    PolygonArrayT::PolygonsT const& getPolygons() const { return *m_pPolygons; }
    // The same, held on their own: a placed island keeps them (not the
    // raster) as the obstacle it makes for later stages.
    std::shared_ptr<PolygonArrayT::PolygonsT const> sharePolygons() const { return m_pPolygons; }
    // The shape's own record: its key, pivot and bounding-box minimum.
    ShapePlacementT getPlacement() const;
    // Island geometry -> shape (the margin growth aside).
    Matrix3x3T getMatrix() const;
    // Bounding box of the shape's polygons.
    BoxT const& getBbox() const { return m_Bbox; }

    // shapeDifference of this raster against other's (0 for identical ones).
    float difference(OrientationT const& other, bool exact) const;

    // The polygons with u and v exchanged, rasterised with the same row
    // height; built once and then shared. Threads that ask at the same time
    // may each build it, but all get the one that was stored first.
    ScanlineArrayT const& getSwappedScanlines() const;

    // D(post) T(p) R(angle) T(-p) D(scale) of the record's key and pivot.
    static Matrix3x3T shapeMatrix(ShapePlacementT const& placement);
    // The matrix of a placed shape: a shape point q lands at
    // origin + (q - bboxMin + offset) / scale. std::invalid_argument for a
    // scale that is not positive and finite.
    static Matrix3x3T placementMatrix(ShapePlacementT const& placement);
    // The part of it that moves the shape's own points (polygons already
    // turned and scaled): q -> origin + (q - bboxMin + offset) / scale,
    // rounded as placementMatrix rounds it. The same std::invalid_argument.
    static Matrix3x3T placedShapeMatrix(ShapePlacementT const& placement);
    // The transform that moves island a onto island b's position through
    // their shapes: inverse(M_b) T(cB - cA) M_a, with cA, cB the centres of
    // the shapes' boxes. std::invalid_argument when b's key has a zero scale.
    static Matrix3x3T relativeTransform(OrientationT const& a, OrientationT const& b);

private:
    friend class IslandT;

    IslandT const* m_pIsland;
    ScanlineArrayT m_Scanlines;
    std::shared_ptr<PolygonArrayT::PolygonsT const> m_pPolygons;
    BoxT m_Bbox;
    IslandShapeKeyT m_Key;
    PointT m_Pivot;
    // The shape's topology, filled once by the owning island under the
    // island's lock (IslandT::getShapeTopology); never touched otherwise.
    mutable std::unique_ptr<TopoIslandChunkT> m_pTopology;
    // Null until built; set once (owned from then on), then only read.
    mutable std::atomic<ScanlineArrayT const*> m_pSwapped{nullptr};
};

} // namespace tgrx_core
