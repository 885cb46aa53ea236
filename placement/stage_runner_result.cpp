// Placing found locations and writing the result of a work item.

#include "placement/stage_runner.hpp"

#include "foundation/parallel.hpp"
#include "island/island.hpp"
#include "island/island_flags.hpp"
#include "island/island_pack_data.hpp"
#include "island/orientation_container.hpp"
#include "pack/pack_result.hpp"
#include "pack/stage_params.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace tgrx_core
{

namespace
{

// A shape at least this fraction of the box's width or height marks its
// island NEAR_BOX_SIZE (after multiplying the shape by it).
constexpr double kNearBoxSizeFactor = 1.03;

// The packing shape the entry was placed with, mapped by matrix to where
// the island lands; null for a shape without the margin of its list.
std::shared_ptr<PlacedShapeT const> placedShape(BucketIslandT const& entry, Matrix3x3T const& matrix)
{
    OrientationContainerT const* list = entry.orientations();
    if (list == nullptr)
        return nullptr;
    OrientationT const& shape = *entry.m_pPlacedOrientation;
    double const margin = std::max(list->m_Conditions.m_Margin, 0.0);
    double const grown = shape.getKey().m_Margin;
    if (!(grown >= margin))
        return nullptr;
    return std::make_shared<PlacedShapeT const>(PlacedShapeT{shape.sharePolygons(), matrix, margin, grown});
}

} // namespace

void BucketScanlinesT::growExtents(LocationSearchResultT const& result)
{
    ScanlineArrayT const& shape = result.m_pOrientation->getScanlines();
    float const right = static_cast<float>(result.m_X) * ScanlineArrayT::kUvPerUnit + shape.width();
    float const top = result.m_RowHeight * static_cast<float>(result.m_Y) + shape.height();
    ExtentsT const grown = m_pRunner->getController().growExtents(
        {m_Width, m_Aspect}, static_cast<double>(right), static_cast<double>(top));
    if (grown.m_Width > m_ExtentW || grown.m_Height > m_ExtentH)
        setExtents(grown);
}

void BucketScanlinesT::placeIsland(BucketIslandT& island, LocationSearchResultT const& result, bool beside)
{
    growExtents(result);
    OrientationT const& orientation = *result.m_pOrientation;
    ScanlineArrayT const& shape = orientation.getScanlines();
    if (static_cast<double>(shape.width()) * kNearBoxSizeFactor >= m_Width ||
        static_cast<double>(shape.height()) * kNearBoxSizeFactor >= m_Height)
        island.m_Flags |= static_cast<std::uint32_t>(flagBits(TGRX_ISLAND_FLAGS::NEAR_BOX_SIZE));

    island.m_pPlacedOrientation = &orientation;
    island.m_Placement = orientation.getPlacement();
    island.m_Placement.m_Offset =
        PointT(static_cast<double>(static_cast<float>(result.m_X) * ScanlineArrayT::kUvPerUnit),
               static_cast<double>(static_cast<float>(result.m_Y) * result.m_RowHeight));
    island.m_Placement.m_Origin = m_FrameBox.m_Min;
    island.m_Box = m_Box;

    ScanlineLocationT const at{result.m_RowHeight, result.m_X, result.m_Y};
    StageRunnerT& runner = *m_pRunner;
    if (!runner.groupsTogether())
    {
        if (!beside)
        {
            m_Scanlines.add(shape, at);
            return;
        }
        m_Scanlines.growForAdd(shape, at);
        runner.getDevice().uniteBeside(m_Scanlines, island, result);
        return;
    }
    // A group goes into the runner's rasters until it is placed whole; the
    // swapped raster holds it with rows and columns exchanged.
    runner.m_GroupScanlines.add(shape, at);
    runner.m_GroupShapeScanlines.add(orientation.getSwappedScanlines(),
                                     swappedLocation(result.m_RowHeight, result.m_X, result.m_Y));
}

void BucketScanlinesT::commitGroup()
{
    StageRunnerT const& runner = *m_pRunner;
    ScanlineLocationT const origin{runner.getRowHeight(), 0, 0};
    m_Scanlines.add(runner.getGroupScanlines(), origin);
    m_GroupShapeScanlines.add(runner.getGroupShapeScanlines(), origin);
}

void StageRunnerT::fillResult(TGRX_RETCODE status, SubtaskWorkItemT& item, bool roundingHeld)
{
    PackResultT& result = item.getResult();
    result.setRetCode(status);
    if (status != SUCCESS && status != NO_SPACE)
        return;

    // Without fail-on-no-space the layout was built inside extents shaped
    // like the box; dividing by this makes them exactly as high as the box.
    // A work item without islands prepares no box and places nothing.
    double scale = 1.0;
    auto const first = m_Boxes.find(0);
    if (!m_pStage->failOnNoSpace() && first != m_Boxes.end() && !first->second.m_NeedsPreparation)
        scale = first->second.m_ExtentH / first->second.m_Height;
    double usedArea = 0.0;
    for (auto const& [index, box] : m_Boxes)
    {
        if (!box.m_NeedsPreparation)
            usedArea += box.m_ExtentW * box.m_ExtentH;
    }

    // Each entry's island is derived on its own (deriving protects the
    // parent under its own lock), in parallel: with many islands this is a
    // noticeable part of a pack. The sets keep the entries' order.
    std::vector<IslandHandleT> derived(m_Entries.size());
    parallelFor(std::size_t(0), m_Entries.size(),
                [&](std::size_t i)
                {
                    BucketIslandT const& entry = m_Entries[i];
                    if (!entry.isPlaced())
                    {
                        derived[i] = IslandT::create(entry.m_Island, Matrix3x3T::identity());
                        return;
                    }
                    ShapePlacementT placement = entry.m_Placement;
                    placement.m_Scale = scale;
                    Matrix3x3T matrix = OrientationT::placementMatrix(placement);
                    if (m_Controller.hasTransform())
                        matrix = m_Controller.getInverse() * matrix * m_Controller.getMatrix();
                    std::shared_ptr<PlacedShapeT const> shape;
                    if (roundingHeld)
                    {
                        Matrix3x3T shapeMatrix = OrientationT::placedShapeMatrix(placement);
                        if (m_Controller.hasTransform())
                            shapeMatrix = m_Controller.getInverse() * shapeMatrix;
                        shape = placedShape(entry, shapeMatrix);
                    }
                    IslandHandleT placed = IslandT::create(
                        entry.m_Island, matrix, IslandPackDataT{m_pStage->getParams(), entry.m_Box, std::move(shape)});
                    placed->setFlags(static_cast<int>(entry.m_Flags));
                    derived[i] = std::move(placed);
                });
    IslandHandlesT packed;
    packed.reserve(m_Entries.size());
    IslandHandlesT nonPacked;
    for (std::size_t i = 0; i < m_Entries.size(); ++i)
    {
        if (m_Entries[i].isPlaced())
        {
            packed.push_back(std::move(derived[i]));
            continue;
        }
        if (nonPacked.empty())
            nonPacked.reserve(m_Entries.size());
        nonPacked.push_back(std::move(derived[i]));
    }
    result.setIslands(IslandSetT::create(std::move(packed)));
    if (!nonPacked.empty())
        result.setNonPackedIslands(IslandSetT::create(std::move(nonPacked)));
    result.setUsedArea(usedArea);
}

} // namespace tgrx_core
