// IslandT: the outline geometry, the topology and the measures an island
// computes from its sources and caches.

#include "island/island.hpp"

#include "island/topology/outline_extraction.hpp"
#include "island/topology/topology_chunk.hpp"
#include "foundation/errors.hpp"
#include "foundation/geometry_bg.hpp"
#include "foundation/polygon_offset.hpp"
#include "island/double_lock.hpp"
#include "island/island_caches.hpp"
#include "island/orientation.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tgrx_core
{

namespace
{

double f(double value) { return static_cast<double>(static_cast<float>(value)); }

std::size_t spaceIndex(TGRX_COORD_SPACE space)
{
    auto const i = static_cast<int>(space);
    if (i != 0 && i != 1)
        throw std::invalid_argument("coordinate space");
    return static_cast<std::size_t>(i);
}

} // namespace

// ---- geometry -------------------------------------------------------------

PolygonArrayT const& IslandT::geometryUnlocked(TopoParserHelperT* helper) const
{
    CachesT& caches = cachesUnlocked();
    if (caches.m_Geometry)
        return *caches.m_Geometry;
    // The outline of a chunk in place is the geometry: shared, not copied.
    if (m_OwnChunk)
    {
        // The baked chunk is already in place: no matrix.
        caches.m_Geometry = m_pChunk->sharePolygons(helper);
        return *caches.m_Geometry;
    }
    if (m_Parents.empty() && m_Identity)
    {
        caches.m_Geometry = m_pInput->m_Chunk.sharePolygons(helper);
        return *caches.m_Geometry;
    }
    PolygonArrayT geometry;
    if (!m_Parents.empty())
    {
        // Appended, not united: the array unites lazily when a measure needs it.
        for (HandleT const& parent : m_Parents)
            geometry.append(parent->lockGeometry(helper).m_Geometry);
    }
    else
        geometry = m_pInput->m_Chunk.polygons(helper);
    if (!m_Identity)
        geometry.transform(getMatrix());
    caches.m_Geometry = std::make_shared<PolygonArrayT const>(std::move(geometry));
    return *caches.m_Geometry;
}

ShapeCoverT const& IslandT::coverUnlocked(std::function<bool()> const* cancelled) const
{
    CachesT& caches = cachesUnlocked();
    if (caches.m_Cover)
        return *caches.m_Cover;
    // An island without a valid outline stays invalid for packing too. Its
    // outline may not be made yet, and takes seconds for many faces.
    TopoParserHelperT helper;
    helper.m_pCancelled = cancelled;
    geometryUnlocked(&helper);
    ShapeCoverT cover;
    if (m_OwnChunk)
    {
        // The baked chunk is already in place: no matrix.
        caches.m_Cover = std::make_unique<ShapeCoverT>(uniteFaces(m_pChunk->faceRings(), cancelled));
        return *caches.m_Cover;
    }
    if (!m_Parents.empty())
    {
        // Appended, not united: the raster unites what overlaps.
        for (HandleT const& parent : m_Parents)
        {
            ObjectLockT const held = parent->lock();
            cover.append(parent->coverUnlocked(cancelled));
        }
    }
    else
        cover = uniteFaces(m_pInput->m_Chunk.faceRings(), cancelled);
    if (!m_Identity)
        cover.transform(getMatrix());
    caches.m_Cover = std::make_unique<ShapeCoverT>(std::move(cover));
    return *caches.m_Cover;
}

namespace
{

// Whether the matrix only swaps and negates axes: each row and column of its
// linear part one entry of +-1 and one 0, no translation, affine.
bool swapsAxes(Matrix3x3T const& m)
{
    if (m(0, 2) != 0.0 || m(1, 2) != 0.0 || m(2, 0) != 0.0 || m(2, 1) != 0.0 || m(2, 2) != 1.0)
        return false;
    auto unit = [](double v) { return v == 1.0 || v == -1.0; };
    bool const straight = unit(m(0, 0)) && unit(m(1, 1)) && m(0, 1) == 0.0 && m(1, 0) == 0.0;
    bool const swapped = unit(m(0, 1)) && unit(m(1, 0)) && m(0, 0) == 0.0 && m(1, 1) == 0.0;
    return straight || swapped;
}

// The largest row sum of the linear part: how much it can enlarge the
// largest |coordinate| of a point.
double rowSumNorm(Matrix3x3T const& m)
{
    return std::max(std::fabs(m(0, 0)) + std::fabs(m(0, 1)), std::fabs(m(1, 0)) + std::fabs(m(1, 1)));
}

} // namespace

HostInputT IslandT::hostInputUnlocked() const
{
    CachesT& caches = cachesUnlocked();
    if (caches.m_HostInput)
        return *caches.m_HostInput;
    // The host gets one matrix per source island (the product down the
    // derivation) and applies it to that island's UVs; an island with its
    // own baked topology is sent as it lies. Walked with a stack: chains of
    // derivation may be long. Parents, matrices and records never change,
    // so no lock of theirs is needed; a chunk locks itself.
    HostInputT host;
    struct StepT
    {
        IslandT const* m_pIsland;
        double m_Norm;
    };
    std::vector<StepT> pending{{this, 1.0}};
    while (!pending.empty())
    {
        StepT const step = pending.back();
        pending.pop_back();
        IslandT const& island = *step.m_pIsland;
        if (island.m_OwnChunk || island.m_Parents.empty())
        {
            BoxT const box = island.m_OwnChunk ? island.m_pChunk->uvBox() : island.m_pInput->m_Chunk.uvBox();
            host.m_Reach = std::max(host.m_Reach, step.m_Norm * boxReach(box));
            host.m_SourceReach = std::max(host.m_SourceReach, boxReach(box));
            continue;
        }
        double norm = step.m_Norm;
        if (!island.m_Identity)
        {
            Matrix3x3T const& m = island.getMatrix();
            host.m_AxesExact = host.m_AxesExact && swapsAxes(m);
            norm *= rowSumNorm(m);
        }
        for (HandleT const& parent : island.m_Parents)
            pending.push_back({parent.get(), norm});
    }
    caches.m_HostInput = host;
    return host;
}

IslandT::LockedGeometryT IslandT::lockGeometry(TopoParserHelperT* helper) const
{
    ObjectLockT held = lock();
    PolygonArrayT const& geometry = geometryUnlocked(helper);
    return LockedGeometryT{std::move(held), geometry};
}

void IslandT::prepareGeometry(TopoParserHelperT* helper) const
{
    ObjectLockT held = lock();
    geometryUnlocked(helper);
}

PolygonArrayT const& IslandT::getGeometry(TopoParserHelperT* helper) const
{
    ObjectLockT held = lock();
    return geometryUnlocked(helper);
}

double IslandT::getArea() const
{
    return getGeometry().area();
}

double IslandT::getHullArea() const
{
    return getGeometry().hullArea();
}

double IslandT::getPerimeter() const
{
    return getGeometry().perimeter();
}

BoxT IslandT::getBbox() const
{
    return getGeometry().bbox();
}

double IslandT::getPlacementGrowth() const
{
    // Fitted by a factor not yet known, every rounding counts as 2^-24 of
    // its value (the target's own place adds nothing at this scale).
    PlacementRoundingT rounding;
    rounding.m_FitScale = 1.0;
    ObjectLockT held = lock();
    BoxT const box = geometryUnlocked().bbox();
    CoverExtentT extent;
    if (box.m_Min.m_X <= box.m_Max.m_X && box.m_Min.m_Y <= box.m_Max.m_Y)
        extent = CoverExtentT{boxReach(box), std::max(box.width(), box.height())};
    return placementGrowthAnyTurn(rounding, hostInputUnlocked(), extent, 1.0, 1.0, 0.0);
}

PointT IslandT::pivotUnlocked() const
{
    PolygonArrayT const& geometry = geometryUnlocked();
    auto const polygons = geometry.polygons();
    if (polygons.empty() || polygons.get().front().m_Outer.empty())
        throwInvalidIslandsError();
    return polygons.get().front().m_Outer.front();
}

PointT IslandT::getPivot() const
{
    ObjectLockT held = lock();
    return pivotUnlocked();
}

BoxT IslandT::getAlignedBbox() const
{
    ObjectLockT held = lock();
    CachesT& caches = cachesUnlocked();
    if (!caches.m_AlignedBox)
    {
        PolygonArrayT const& geometry = geometryUnlocked();
        PolygonArrayT rotated(geometry);
        rotated.rotate(pivotUnlocked(), geometry.principalAngle());
        caches.m_AlignedBox = rotated.bbox();
    }
    return *caches.m_AlignedBox;
}

// ---- topology -------------------------------------------------------------

TopoIslandChunkT& IslandT::topologyUnlocked() const
{
    if (m_OwnChunk)
        return *m_pChunk;
    if (m_Parents.size() > 1)
        throw OpNotSupportedExceptionT();
    TopoIslandChunkT& source = m_Parents.empty() ? m_pInput->m_Chunk : m_Parents.front()->getTopology();
    if (m_Identity)
        return source;
    if (!m_pChunk)
    {
        auto chunk = std::make_unique<TopoIslandChunkT>(source);
        chunk->transform(getMatrix());
        m_pChunk = std::move(chunk);
    }
    return *m_pChunk;
}

TopoIslandChunkT& IslandT::getTopology() const
{
    ObjectLockT held = lock();
    return topologyUnlocked();
}

IslandT::FaceCornersT IslandT::getFaceCorners() const
{
    // Down the derivation chain to the topology this island's is a moved
    // copy of (one kept, or the host's), then its UVs up through every
    // matrix on the way, as the copies would have them. The island holds
    // its ancestors alive, and parents never change.
    std::vector<IslandT const*> moved; // islands whose matrix applies, this one first
    IslandT const* source = this;
    TopoIslandChunkT* topology = nullptr;
    while (topology == nullptr)
    {
        ObjectLockT held = source->lock();
        if (source->m_OwnChunk || source->m_pChunk || source->m_Parents.empty())
        {
            topology = &source->topologyUnlocked();
            break;
        }
        if (source->m_Parents.size() > 1)
            throw OpNotSupportedExceptionT();
        if (!source->m_Identity)
            moved.push_back(source);
        source = source->m_Parents.front().get();
    }
    FaceCornersT corners{topology->inputFaceIds(), topology->cornerUvs()};
    for (auto island = moved.rbegin(); island != moved.rend(); ++island)
    {
        Matrix3x3T const& matrix = (*island)->getMatrix();
        for (UvCoordT& uv : corners.m_Uvs)
            uv = TopoIslandChunkT::transformUv(matrix, uv);
    }
    return corners;
}

template <typename VisitT> void IslandT::visitPaths(VisitT&& visit) const
{
    // Every derivation path down to a topology (a merged island has several
    // parents), walked with a list of pending islands and the matrices above
    // each.
    struct PathT
    {
        IslandT const* m_pIsland = nullptr;
        std::vector<Matrix3x3T> m_Moves; // nearest to the source last
    };
    std::vector<PathT> pending;
    pending.push_back({this, {}});
    while (!pending.empty())
    {
        PathT path = std::move(pending.back());
        pending.pop_back();
        TopoIslandChunkT* topology = nullptr;
        {
            ObjectLockT held = path.m_pIsland->lock();
            IslandT const& source = *path.m_pIsland;
            if (source.m_OwnChunk || source.m_pChunk || source.m_Parents.empty())
            {
                topology = &source.topologyUnlocked();
            }
            else
            {
                if (!source.m_Identity)
                    path.m_Moves.push_back(source.getMatrix());
                for (HandleT const& parent : source.m_Parents)
                    pending.push_back({parent.get(), path.m_Moves});
            }
        }
        if (topology != nullptr)
            visit(*topology, std::span<Matrix3x3T const>(path.m_Moves));
    }
}

namespace
{

// A corner carried up through the moves (nearest to the source last) in
// double; with linearOnly, through their linear parts alone.
PointT carriedUp(UvCoordT const& uv, std::span<Matrix3x3T const> moves, bool linearOnly = false)
{
    double u = uv.m_U;
    double v = uv.m_V;
    for (auto m = moves.rbegin(); m != moves.rend(); ++m)
    {
        Matrix3x3T const& a = *m;
        double const w = linearOnly ? 1.0 : a(2, 0) * u + a(2, 1) * v + a(2, 2);
        double const dx = linearOnly ? 0.0 : a(0, 2);
        double const dy = linearOnly ? 0.0 : a(1, 2);
        double const x = (a(0, 0) * u + a(0, 1) * v + dx) / w;
        double const y = (a(1, 0) * u + a(1, 1) * v + dy) / w;
        u = x;
        v = y;
    }
    return PointT(u, v);
}

} // namespace

template <typename VisitT> void IslandT::visitCorners(VisitT&& visit) const
{
    // Each topology's corners up through the matrices above it.
    visitPaths(
        [&visit](TopoIslandChunkT& topology, std::span<Matrix3x3T const> moves)
        {
            for (UvCoordT const& uv : topology.cornerUvs())
            {
                PointT const p = carriedUp(uv, moves);
                visit(p.m_X, p.m_Y);
            }
        });
}

BoxT IslandT::getCornerBox() const
{
    BoxT box = BoxT::flippedBox();
    visitCorners([&box](double u, double v) { box.combine(BoxT(u, v, u, v)); });
    return box;
}

double IslandT::getFarthestCornerCoordinate() const
{
    double farthest = 0.0;
    visitCorners(
        [&farthest](double u, double v)
        {
            // Not a number wins over any number.
            for (double const coordinate : {u, v})
                if (!std::isnan(farthest) && (std::isnan(coordinate) || std::fabs(coordinate) > std::fabs(farthest)))
                    farthest = coordinate;
        });
    return farthest;
}

std::optional<CollapsedSpanT> IslandT::getCollapsedSpan() const
{
    // Path by path: the corners where they lie, and carried through the
    // linear parts alone, whose spans are the island's own. Translations
    // are what carry an island far out; a matrix that is not affine has no
    // such parts and is left alone, as is a path without moves (its corners
    // are the topology's own).
    std::optional<CollapsedSpanT> collapsed;
    visitPaths(
        [&collapsed](TopoIslandChunkT& topology, std::span<Matrix3x3T const> moves)
        {
            if (collapsed || moves.empty())
                return;
            for (Matrix3x3T const& a : moves)
                if (a(2, 0) != 0.0 || a(2, 1) != 0.0 || a(2, 2) != 1.0)
                    return;
            BoxT placed = BoxT::flippedBox();
            BoxT own = BoxT::flippedBox();
            for (UvCoordT const& uv : topology.cornerUvs())
            {
                PointT const p = carriedUp(uv, moves);
                PointT const q = carriedUp(uv, moves, true);
                placed.combine(BoxT(p.m_X, p.m_Y, p.m_X, p.m_Y));
                own.combine(BoxT(q.m_X, q.m_Y, q.m_X, q.m_Y));
            }
            collapsed = collapsedSpan(placed, own);
        });
    return collapsed;
}

bool IslandT::canBeShaped() const
{
    bool shaped = true;
    {
        ObjectLockT held = lock();
        CachesT& caches = cachesUnlocked();
        if (caches.m_Shaped)
            return *caches.m_Shaped;
        // Its cover is united where its source UVs lie.
        shaped = hostInputUnlocked().m_SourceReach <= kClipperReach;
    }
    // Its corners, not its outline: that may not be made yet, and takes
    // seconds for many faces.
    shaped = shaped && std::isfinite(getFarthestCornerCoordinate()) && !getCollapsedSpan();
    ObjectLockT held = lock();
    cachesUnlocked().m_Shaped = shaped;
    return shaped;
}

int IslandT::getVertCount() const
{
    return static_cast<int>(getTopology().vertCount());
}

TopoIslandChunkT& IslandT::getShapeTopology(OrientationT const& shape) const
{
    if (shape.getIsland() != this)
        throw std::invalid_argument("The shape belongs to another island");
    ObjectLockT held = lock();
    if (!shape.m_pTopology)
    {
        BoxT const box = shape.getBbox();
        Matrix3x3T m = shape.getMatrix();
        m(0, 2) += f(-(box.m_Min.m_X + box.m_Max.m_X) / 2.0);
        m(1, 2) += f(-(box.m_Min.m_Y + box.m_Max.m_Y) / 2.0);
        auto chunk = std::make_unique<TopoIslandChunkT>(topologyUnlocked());
        chunk->transform(m);
        shape.m_pTopology = std::move(chunk);
    }
    return *shape.m_pTopology;
}

// ---- areas and densities ----------------------------------------------------

float IslandT::facesAreaUnlocked() const
{
    CachesT& caches = cachesUnlocked();
    if (!caches.m_FacesArea)
    {
        float base = 0.0f;
        if (m_Parents.empty())
            base = m_pInput->m_Chunk.facesArea();
        else
            for (HandleT const& parent : m_Parents)
                base += parent->getFacesArea();
        // Island matrices are affine (built from scales, rotations and moves):
        // every area scales by |det| of the linear part, shears included.
        caches.m_FacesArea =
            static_cast<float>(static_cast<double>(base) * std::fabs(getMatrix().linearDeterminant()));
    }
    return *caches.m_FacesArea;
}

float IslandT::getFacesArea() const
{
    ObjectLockT held = lock();
    return facesAreaUnlocked();
}

float IslandT::faces3dAreaUnlocked(std::size_t space) const
{
    CachesT& caches = cachesUnlocked();
    if (!caches.m_Faces3dArea[space])
    {
        auto const coordSpace = static_cast<TGRX_COORD_SPACE>(space);
        float area = 0.0f;
        if (m_Parents.empty())
            area = m_pInput->m_Chunk.faces3dArea(coordSpace);
        else
            for (HandleT const& parent : m_Parents)
                area += parent->getFaces3dArea(coordSpace);
        caches.m_Faces3dArea[space] = area;
    }
    return *caches.m_Faces3dArea[space];
}

float IslandT::getFaces3dArea(TGRX_COORD_SPACE space) const
{
    std::size_t const index = spaceIndex(space);
    ObjectLockT held = lock();
    return faces3dAreaUnlocked(index);
}

std::vector<TopoIslandChunkT> const& IslandT::parentChunksUnlocked() const
{
    CachesT& caches = cachesUnlocked();
    if (!caches.m_pParentChunks)
    {
        auto chunks = std::make_unique<std::vector<TopoIslandChunkT>>();
        if (m_Parents.empty())
            chunks->emplace_back(m_pInput->m_Chunk);
        else
            for (HandleT const& parent : m_Parents)
                for (TopoIslandChunkT const& chunk : parent->getParentChunks())
                {
                    chunks->emplace_back(chunk);
                    if (!m_Identity)
                        chunks->back().transform(getMatrix());
                }
        caches.m_pParentChunks = std::move(chunks);
    }
    return *caches.m_pParentChunks;
}

std::vector<TopoIslandChunkT> const& IslandT::getParentChunks() const
{
    ObjectLockT held = lock();
    return parentChunksUnlocked();
}

float IslandT::texelDensityUnlocked(TGRX_COORD_SPACE space) const
{
    std::size_t const index = spaceIndex(space);
    CachesT& caches = cachesUnlocked();
    if (!caches.m_TexelDensity[index])
    {
        float density;
        try
        {
            density = topologyUnlocked().texelDensity(space);
        }
        catch (OpNotSupportedExceptionT const&)
        {
            density = TopoIslandChunkT::combinedTexelDensity(parentChunksUnlocked(), space);
        }
        caches.m_TexelDensity[index] = density;
    }
    return *caches.m_TexelDensity[index];
}

float IslandT::getTexelDensity(TGRX_COORD_SPACE space) const
{
    spaceIndex(space);
    ObjectLockT held = lock();
    return texelDensityUnlocked(space);
}

// ---- overlap tests ----------------------------------------------------------

bool IslandT::overlaps(IslandT const& other) const
{
    if (&other == this)
        throw OpNotSupportedExceptionT(kOperandsMustDiffer);
    // Geometry first, each under its own lock: computing it takes the locks
    // of the island's ancestors, and one operand may be an ancestor of the
    // other, whose lock the pair would already hold.
    prepareGeometry();
    other.prepareGeometry();
    DoubleLockT pair(this, getMutex(), &other, other.getMutex(), [&] { return locksBefore(other); });
    return m_pCaches->m_Geometry->intersects(*other.m_pCaches->m_Geometry);
}

bool IslandT::overlaps(BoxT const& box) const
{
    if (!std::isfinite(box.m_Min.m_X) || !std::isfinite(box.m_Min.m_Y) || !std::isfinite(box.m_Max.m_X) ||
        !std::isfinite(box.m_Max.m_Y))
        throw InputErrorT("Box coordinates must be finite");
    ObjectLockT held = lock();
    auto const polygons = geometryUnlocked().polygons();
    return boost::geometry::intersects(polygons.get(), box);
}

} // namespace tgrx_core
