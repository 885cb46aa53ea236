// IslandT: the transformed shapes that packing and similarity work on, and
// their caches. Each kind of shape names its key, its cache and how a value
// is made; every getter goes through one path (shareOf or pinnedOf), which
// takes the island's lock. How values are kept and freed:
// island/island_shape_cache.hpp.

#include "island/island.hpp"

#include "island/topology/topology_chunk.hpp"
#include "foundation/errors.hpp"
#include "island/island_shape_cache.hpp"
#include "foundation/polygon_offset.hpp"
#include "foundation/shape_cover.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <optional>
#include <set>

namespace tgrx_core
{

namespace
{

// A growth for the turns of a list that falls short of the growth for any
// turn by more than this (packing units, a raster unit across) is worth its
// own offset of the cover.
constexpr double kGrowthRefinement = 0x1p-20;

// Edges flatter or steeper than this (UV) count as level or upright.
constexpr double kEdgeLevelTolerance = 1e-5;
// Edge rotations closer than this (0.0002 as float) to one already taken
// are not tried again.
constexpr double kEdgeAngleTolerance = 0.00019999999494757503;

double sign(double v) { return v > 0.0 ? 1.0 : (v < 0.0 ? -1.0 : 0.0); }

void requireFinite(double v)
{
    if (!std::isfinite(v))
        throw InputErrorT("Shape key values must be finite");
}

void checkKey(OffsetPolygonsKeyT const& key)
{
    requireFinite(key.m_Margin);
    requireFinite(key.m_ScaleX);
    requireFinite(key.m_ScaleY);
}

void checkRowHeight(double rowHeight)
{
    requireFinite(rowHeight);
    if (!(rowHeight > 0.0))
        throw InputErrorT("Shape row height must be positive");
}

void checkKey(IslandShapeKeyT const& key)
{
    checkKey(key.offsetKey());
    checkRowHeight(key.m_RowHeight);
    requireFinite(key.m_Angle);
    requireFinite(key.m_PostScaleX);
    requireFinite(key.m_PostScaleY);
}

void checkConditions(PackConditionsScanWidthT const& c)
{
    checkKey(OffsetPolygonsKeyT{c.m_Margin, c.m_ScaleX, c.m_ScaleY});
    checkRowHeight(c.m_RowHeight);
    if (std::isnan(c.m_ShapeDiffThreshold))
        throw InputErrorT("Shape key values must be finite");
}

// An empty list of shapes made under c, once c is checked.
OrientationContainerT checkedList(PackConditionsScanWidthT const& c)
{
    checkConditions(c);
    OrientationContainerT list;
    list.m_Conditions = c;
    return list;
}

// Packing shapes stand for an island where it lands: of one that double
// collapses they would stand for a point where its faces span some length.
void requireUncollapsed(IslandT const& island)
{
    if (island.canBeShaped())
        return;
    std::optional<CollapsedSpanT> const collapsed = island.getCollapsedSpan();
    if (!collapsed)
        return; // the shapes fail for what else stops them
    char text[160];
    std::snprintf(text, sizeof text,
                  "Double precision collapses the island: a span of %g is 0 at %g, where doubles lie %g apart",
                  collapsed->m_Span, collapsed->m_At, collapsed->m_Spacing);
    throw InputErrorT(text);
}

// Where the cover lies (island units).
CoverExtentT coverExtent(ShapeCoverT const& cover)
{
    // The flipped box of an empty list is neutral to combine.
    BoxT box = polygonsBbox(cover.m_Areas);
    box.combine(polygonsBbox(cover.m_Lines));
    CoverExtentT extent;
    if (box.m_Min.m_X > box.m_Max.m_X)
        return extent; // no points
    extent.m_Reach = boxReach(box);
    extent.m_Size = std::max(box.width(), box.height());
    return extent;
}

// The point a shape turns about: the island's pivot where the shape's scale
// takes it (the matrix turns the scaled geometry), rounded through single
// precision as the matrix takes it (OrientationT::shapeMatrix), so that
// polygons and matrix turn about the same point. The island's own pivot
// would keep a shape scaled down from far out at the island's distance from
// the origin, where single precision is coarse.
PointT shapePivot(PointT const& pivot, double scaleX, double scaleY)
{
    return PointT(static_cast<double>(static_cast<float>(pivot.m_X * scaleX)),
                  static_cast<double>(static_cast<float>(pivot.m_Y * scaleY)));
}

PackConditionsScanWidthT mirrored(PackConditionsScanWidthT c)
{
    c.m_ScaleX = -c.m_ScaleX;
    return c;
}

// With a positive threshold, new scanlines are dropped when they are similar
// (row-extent measure) to those of a shape already in the list.
bool passesDuplicateTest(ScanlineArrayT const& scanlines, OrientationContainerT const& list)
{
    double const threshold = list.m_Conditions.m_ShapeDiffThreshold;
    if (threshold <= 0.0)
        return true;
    for (OrientationT const* kept : list.m_Orientations)
        if (scanlines.isSimilar(kept->getScanlines(), false, static_cast<float>(threshold)))
            return false;
    return true;
}

} // namespace

std::size_t PackConditionsHashT::operator()(PackConditionsT const& key) const
{
    std::size_t seed = 0;
    hashCombine(seed, hashValue(static_cast<PackConditionsScanWidthT const&>(key)));
    hashCombine(seed, static_cast<std::size_t>(key.m_RotationEnable));
    hashCombine(seed, static_cast<std::size_t>(key.m_RotationStep));
    hashCombine(seed, static_cast<std::size_t>(key.m_PreRotationDisable));
    hashCombine(seed, std::hash<double>()(key.m_Rounding.m_TargetReach + 0.0));
    hashCombine(seed, std::hash<double>()(key.m_Rounding.m_TargetExtent + 0.0));
    hashCombine(seed, std::hash<double>()(key.m_Rounding.m_FitScale + 0.0));
    return seed;
}

// The state of one rotation pass of a shape list: a working copy of the
// offset polygons, rotated step by step by the difference of the keys'
// (normalised) angles instead of copied again for every angle.
class ShapeListBuilderT
{
public:
    // cancelled as for IslandT::sharePackShapes.
    ShapeListBuilderT(IslandT const& island, OrientationContainerT& list, PackConditionsScanWidthT const& c,
                      std::function<bool()> const* cancelled = nullptr)
        : m_Island(island), m_List(list), m_Conditions(c), m_Cancelled(cancelled)
    {
    }

    void addRotation(double angle)
    {
        IslandShapeKeyT const key(m_Conditions.m_Margin, m_Conditions.m_ScaleX, m_Conditions.m_ScaleY,
                                  m_Conditions.m_RowHeight, angle);
        IslandShapeCachesT::ShapesCacheT& shapes = m_Island.shapeCachesUnlocked().m_Shapes;
        if (std::shared_ptr<OrientationT> const* cached = shapes.findHandle(key))
        {
            // Angles that normalise alike (a hair below a whole turn and 0)
            // give one shape, listed once.
            bool const listed = std::find(m_List.begin(), m_List.end(), cached->get()) != m_List.end();
            if (!listed && passesDuplicateTest((*cached)->getScanlines(), m_List))
                m_List.add(*cached);
            return;
        }
        // The copy turns by the difference of the keys' angles. A difference
        // that counts as whole turns would leave the copy where it is while
        // the key moved on: such a step starts again from the unturned
        // polygons, so the copy always stands at its key's angle.
        double const turn = key.m_Angle - m_LastAngle;
        if (!m_Working || (turn != 0.0 && isWholeTurn(turn)))
        {
            m_Working.emplace(m_Island.offsetPolygonsUnlocked(key.offsetKey(), m_Cancelled));
            m_Pivot = shapePivot(m_Island.pivotUnlocked(), m_Conditions.m_ScaleX, m_Conditions.m_ScaleY);
            m_Working->rotate(m_Pivot, key.m_Angle);
        }
        else
            m_Working->rotate(m_Pivot, turn);
        m_LastAngle = key.m_Angle;
        ScanlineArrayT scanlines(*m_Working, m_Conditions.m_RowHeight, ScanlineCoverT::Outer, m_Cancelled);
        if (!passesDuplicateTest(scanlines, m_List))
            return;
        m_List.add(shapes.findOrAdd(key,
                                    [&] {
                                        return std::make_shared<OrientationT>(&m_Island, key, *m_Working,
                                                                              std::move(scanlines), m_Pivot);
                                    }));
    }

    PolygonArrayT const& offsetPolygons() const
    {
        return m_Island.offsetPolygonsUnlocked(
            OffsetPolygonsKeyT{m_Conditions.m_Margin, m_Conditions.m_ScaleX, m_Conditions.m_ScaleY},
            m_Cancelled);
    }

private:
    IslandT const& m_Island;
    OrientationContainerT& m_List;
    PackConditionsScanWidthT m_Conditions;
    std::function<bool()> const* m_Cancelled;
    std::optional<PolygonArrayT> m_Working;
    PointT m_Pivot;
    double m_LastAngle = 0.0;
};

namespace
{

// The turns of a pack list: for each side (mirrored too with flipping) the
// start angle, then with rotation on every step up to a full turn. The start
// angle is the principal angle of the cover grown by c's margin. Angles as
// the list's builder is given them (raw) and as the shape keys hold them.
// outlineOf(side) gives the offset polygons of a side's conditions.
struct PackTurnsT
{
    std::vector<double> m_Raw;
    std::vector<ShapeTurnT> m_Turns;
};

template <typename OutlineOfT>
PackTurnsT packTurns(PackConditionsScanWidthT const& c, PackConditionsT const& rotation,
                     OutlineOfT&& outlineOf)
{
    PackTurnsT turns;
    for (bool const mirror : {false, true})
    {
        if (mirror && !c.m_FlippingEnable)
            break;
        PackConditionsScanWidthT const side = mirror ? mirrored(c) : c;
        double angle = 0.0;
        if (rotation.m_RotationEnable && !rotation.m_PreRotationDisable)
            angle = outlineOf(side).principalAngle();
        auto const add = [&](double a)
        {
            turns.m_Raw.push_back(a);
            turns.m_Turns.push_back({normaliseShapeAngle(a), mirror});
        };
        add(angle);
        if (!rotation.m_RotationEnable || rotation.m_RotationStep <= 0)
            continue;
        int const count = 360 / rotation.m_RotationStep;
        double const step = static_cast<double>(rotation.m_RotationStep) * kDegToRadF;
        for (int i = 1; i < count; ++i)
        {
            angle = std::fmod(angle + step, kTwoPiF);
            add(angle);
        }
    }
    return turns;
}

// The shapes of the turns, each side with its own builder.
void addPackRotations(IslandT const& island, OrientationContainerT& list, PackConditionsScanWidthT const& c,
                      PackTurnsT const& turns, std::function<bool()> const* cancelled)
{
    std::optional<ShapeListBuilderT> builder;
    bool side = false;
    for (std::size_t i = 0; i < turns.m_Turns.size(); ++i)
    {
        bool const mirror = turns.m_Turns[i].m_Mirrored;
        if (!builder || mirror != side)
        {
            builder.emplace(island, list, mirror ? mirrored(c) : c, cancelled);
            side = mirror;
        }
        else
            throwIfCancelled(cancelled);
        builder->addRotation(turns.m_Raw[i]);
    }
}

// The rotations that make an outer-ring edge level, each tried once.
void addEdgeRotations(IslandT const& island, OrientationContainerT& list, PackConditionsScanWidthT const& c,
                      std::function<bool()> const* cancelled)
{
    ShapeListBuilderT builder(island, list, c, cancelled);
    std::set<double> taken;
    auto const isTaken = [&taken](double a) {
        auto const next = taken.lower_bound(a);
        if (next != taken.end() && *next - a < kEdgeAngleTolerance)
            return true;
        return next != taken.begin() && a - *std::prev(next) < kEdgeAngleTolerance;
    };

    // Angles are collected first: the builder rotates its own copy, and the
    // offset polygons' lock must not be held while it takes others.
    std::vector<double> angles;
    {
        auto const polygons = builder.offsetPolygons().polygons();
        for (PolygonT const& polygon : polygons)
        {
            RingT const& ring = polygon.m_Outer;
            for (std::size_t i = 1; i < ring.size(); ++i)
            {
                double const dy = ring[i - 1].m_Y - ring[i].m_Y;
                double const dx = ring[i - 1].m_X - ring[i].m_X;
                double edge;
                if (std::fabs(dy) <= kEdgeLevelTolerance)
                    edge = 0.0;
                else if (std::fabs(dx) <= kEdgeLevelTolerance)
                    edge = kHalfPiF;
                else
                    edge = -std::atan(dy / dx);
                for (double const turn : {0.0, kPiF})
                {
                    double const a = std::fmod(std::fmod(edge + turn, kTwoPiF) + kTwoPiF, kTwoPiF);
                    if (!isTaken(a))
                    {
                        taken.insert(a);
                        angles.push_back(a);
                    }
                }
            }
        }
    }
    for (double const a : angles)
    {
        throwIfCancelled(cancelled);
        builder.addRotation(a);
    }
}

} // namespace

// ---- the kinds of shapes: key, value, cache and how a value is made ----------

struct IslandT::OffsetPolygonsKindT
{
    using KeyT = OffsetPolygonsKeyT;
    using ValueT = PolygonArrayT;

    static IslandShapeCachesT::OffsetPolygonsCacheT& cache(IslandShapeCachesT& caches)
    {
        return caches.m_OffsetPolygons;
    }

    static PolygonArrayT make(IslandT const& island, KeyT const& key, std::function<bool()> const* cancelled)
    {
        checkKey(key);
        if (key.m_ScaleX < 0.0 || key.m_ScaleY < 0.0)
        {
            // Mirror the cached unmirrored polygons instead of offsetting again.
            PolygonArrayT result = island.offsetPolygonsUnlocked(
                {key.m_Margin, std::fabs(key.m_ScaleX), std::fabs(key.m_ScaleY)}, cancelled);
            result.scale(sign(key.m_ScaleX), sign(key.m_ScaleY));
            return result;
        }
        // Packing keeps every face free, folded or thin, and the whole
        // margin however small: the cover of the faces, grown.
        ShapeCoverT const& cover = island.coverUnlocked(cancelled);
        double const grow = std::max(key.m_Margin * 0.5, 0.0);
        if (key.m_ScaleX == 1.0 && key.m_ScaleY == 1.0)
            return growCover(cover, grow, cancelled);
        ShapeCoverT scaled(cover);
        scaled.scale(key.m_ScaleX, key.m_ScaleY);
        return growCover(scaled, grow, cancelled);
    }
};

struct IslandT::ShapeKindT
{
    using KeyT = IslandShapeKeyT;
    using ValueT = OrientationT;

    static IslandShapeCachesT::ShapesCacheT& cache(IslandShapeCachesT& caches) { return caches.m_Shapes; }
    // Keys whose angle field was set directly are normalised like the rest.
    static KeyT normalised(KeyT const& requested)
    {
        IslandShapeKeyT key = requested;
        key.m_Angle = normaliseShapeAngle(requested.m_Angle);
        return key;
    }

    static std::shared_ptr<OrientationT> make(IslandT const& island, KeyT const& key,
                                              std::function<bool()> const* cancelled)
    {
        checkKey(key);
        PolygonArrayT polygons(island.offsetPolygonsUnlocked(key.offsetKey(), cancelled));
        PointT const pivot = shapePivot(island.pivotUnlocked(), key.m_ScaleX, key.m_ScaleY);
        polygons.rotate(pivot, key.m_Angle);
        polygons.scale(key.m_PostScaleX, key.m_PostScaleY);
        throwIfCancelled(cancelled);
        ScanlineArrayT scanlines(polygons, key.m_RowHeight, ScanlineCoverT::Outer, cancelled);
        return std::make_shared<OrientationT>(&island, key, polygons, std::move(scanlines), pivot);
    }
};

struct IslandT::PackShapesKindT
{
    using KeyT = PackConditionsT;
    using ValueT = OrientationContainerT;

    static IslandShapeCachesT::PackShapesCacheT& cache(IslandShapeCachesT& caches)
    {
        return caches.m_PackShapes;
    }

    static OrientationContainerT make(IslandT const& island, KeyT const& conditions,
                                      std::function<bool()> const* cancelled)
    {
        OrientationContainerT list = checkedList(conditions);
        // Packing shapes are placed, so they grow by what single precision may
        // move them (island/placement_rounding.hpp); their keys carry that in
        // the margin, which keeps them apart in the caches from shapes of the
        // plain margin (similarity compares those, wherever the islands lie).
        // The growth for any turn gives the start angle; the turns taken then
        // may need less.
        double const margin = std::max(conditions.m_Margin, 0.0);
        CoverExtentT const extent = coverExtent(island.coverUnlocked(cancelled));
        HostInputT const host = island.hostInputUnlocked();
        double const anyTurn = placementGrowthAnyTurn(conditions.m_Rounding, host, extent,
                                                      conditions.m_ScaleX, conditions.m_ScaleY, margin);
        PackConditionsScanWidthT angled = conditions;
        angled.m_Margin = margin + 2.0 * anyTurn;
        PackTurnsT const turns =
            packTurns(angled, conditions,
                      [&](PackConditionsScanWidthT const& side) -> PolygonArrayT const&
                      {
                          return island.offsetPolygonsUnlocked(
                              OffsetPolygonsKeyT{side.m_Margin, side.m_ScaleX, side.m_ScaleY}, cancelled);
                      });
        double const growth = placementGrowth(conditions.m_Rounding, host, extent, conditions.m_ScaleX,
                                              conditions.m_ScaleY, margin, turns.m_Turns);
        PackConditionsScanWidthT c = angled;
        if (growth > anyTurn || anyTurn - growth > kGrowthRefinement)
            c.m_Margin = margin + 2.0 * growth;
        addPackRotations(island, list, c, turns, cancelled);
        // The grown outlines served this list alone (its margin carries the
        // packing growth) and its shapes hold their own polygons: kept, they
        // would only hold memory for every island of a pack.
        IslandShapeCachesT::OffsetPolygonsCacheT& outlines = island.shapeCachesUnlocked().m_OffsetPolygons;
        for (PackConditionsScanWidthT const& used : {angled, mirrored(angled), c, mirrored(c)})
            outlines.dropIdle(OffsetPolygonsKeyT{used.m_Margin, used.m_ScaleX, used.m_ScaleY});
        return list;
    }
};

struct IslandT::EdgeAlignedShapesKindT
{
    using KeyT = PackConditionsScanWidthT;
    using ValueT = OrientationContainerT;

    static IslandShapeCachesT::EdgeAlignedShapesCacheT& cache(IslandShapeCachesT& caches)
    {
        return caches.aligned().m_EdgeAligned;
    }

    static OrientationContainerT make(IslandT const& island, KeyT const& conditions,
                                      std::function<bool()> const* cancelled)
    {
        OrientationContainerT list = checkedList(conditions);
        addEdgeRotations(island, list, conditions, cancelled);
        if (conditions.m_FlippingEnable)
            addEdgeRotations(island, list, mirrored(conditions), cancelled);
        return list;
    }
};

struct IslandT::AxisAlignedShapesKindT
{
    using KeyT = AxisShapeConditionsT;
    using ValueT = OrientationContainerT;

    static IslandShapeCachesT::AxisAlignedShapesCacheT& cache(IslandShapeCachesT& caches)
    {
        return caches.aligned().m_AxisAligned;
    }

    static OrientationContainerT make(IslandT const& island, KeyT const& conditions,
                                      std::function<bool()> const* cancelled)
    {
        PackConditionsScanWidthT const& c = conditions;
        OrientationContainerT list = checkedList(c);
        TopoIslandChunkT& topology = island.topologyUnlocked();
        auto const space = static_cast<TGRX_COORD_SPACE>(conditions.m_CoordSpace);
        std::optional<float> const angle =
            topology.alignAxisAngle(conditions.m_Axis2d, conditions.m_Axis3d, space, false);
        if (!angle)
            return list;
        throwIfCancelled(cancelled);
        ShapeListBuilderT(island, list, c, cancelled).addRotation(*angle);
        if (c.m_FlippingEnable)
        {
            std::optional<float> const mirroredAngle =
                topology.alignAxisAngle(conditions.m_Axis2d, conditions.m_Axis3d, space, true);
            if (mirroredAngle)
            {
                throwIfCancelled(cancelled);
                ShapeListBuilderT(island, list, mirrored(c), cancelled).addRotation(*mirroredAngle);
            }
        }
        return list;
    }
};

// ---- the one path of every getter --------------------------------------------

namespace
{

// The key a kind keeps its value under: the requested one, unless the kind
// normalises keys.
template <typename KindT> typename KindT::KeyT keptKey(typename KindT::KeyT const& requested)
{
    if constexpr (requires { KindT::normalised(requested); })
        return KindT::normalised(requested);
    else
        return requested;
}

} // namespace

template <typename KindT>
std::shared_ptr<typename KindT::ValueT const> IslandT::shareOf(typename KindT::KeyT const& requested,
                                                               std::function<bool()> const* cancelled) const
{
    typename KindT::KeyT const key = keptKey<KindT>(requested);
    ObjectLockT held = lock();
    IslandShapeCachesT& caches = shapeCachesUnlocked();
    // Held before any trim; then every kind is trimmed once, this one and
    // the caches below it, where what the value was made from may be idle.
    std::shared_ptr<typename KindT::ValueT const> value =
        KindT::cache(caches).findOrAdd(key, [&] { return KindT::make(*this, key, cancelled); });
    caches.trimIdle();
    return value;
}

template <typename KindT>
typename KindT::ValueT const& IslandT::pinnedOf(typename KindT::KeyT const& requested,
                                                std::function<bool()> const* cancelled) const
{
    typename KindT::KeyT const key = keptKey<KindT>(requested);
    ObjectLockT held = lock();
    return KindT::cache(shapeCachesUnlocked())
        .pinned(key, [&] { return KindT::make(*this, key, cancelled); });
}

PolygonArrayT const& IslandT::offsetPolygonsUnlocked(OffsetPolygonsKeyT const& key,
                                                     std::function<bool()> const* cancelled) const
{
    return *shapeCachesUnlocked().m_OffsetPolygons.findOrAdd(
        key, [&] { return OffsetPolygonsKindT::make(*this, key, cancelled); });
}

// ---- the getters ---------------------------------------------------------------

PolygonArrayT const& IslandT::getOffsetPolygons(OffsetPolygonsKeyT const& key) const
{
    return pinnedOf<OffsetPolygonsKindT>(key, nullptr);
}

std::shared_ptr<PolygonArrayT const> IslandT::shareOffsetPolygons(OffsetPolygonsKeyT const& key) const
{
    return shareOf<OffsetPolygonsKindT>(key, nullptr);
}

OrientationT const& IslandT::getShape(IslandShapeKeyT const& key) const
{
    return pinnedOf<ShapeKindT>(key, nullptr);
}

std::shared_ptr<OrientationT const> IslandT::shareShape(IslandShapeKeyT const& key,
                                                        std::function<bool()> const* cancelled) const
{
    return shareOf<ShapeKindT>(key, cancelled);
}

OrientationContainerT const& IslandT::getPackShapes(PackConditionsT const& conditions) const
{
    requireUncollapsed(*this);
    return pinnedOf<PackShapesKindT>(conditions, nullptr);
}

OrientationContainerHandleT IslandT::sharePackShapes(PackConditionsT const& conditions,
                                                    std::function<bool()> const* cancelled) const
{
    requireUncollapsed(*this);
    return shareOf<PackShapesKindT>(conditions, cancelled);
}

OrientationContainerT const& IslandT::getEdgeAlignedShapes(PackConditionsScanWidthT const& conditions,
                                                           std::function<bool()> const* cancelled) const
{
    return pinnedOf<EdgeAlignedShapesKindT>(conditions, cancelled);
}

OrientationContainerHandleT IslandT::shareEdgeAlignedShapes(PackConditionsScanWidthT const& conditions,
                                                           std::function<bool()> const* cancelled) const
{
    return shareOf<EdgeAlignedShapesKindT>(conditions, cancelled);
}

OrientationContainerT const& IslandT::getAxisAlignedShapes(AxisShapeConditionsT const& conditions,
                                                           std::function<bool()> const* cancelled) const
{
    return pinnedOf<AxisAlignedShapesKindT>(conditions, cancelled);
}

OrientationContainerHandleT IslandT::shareAxisAlignedShapes(AxisShapeConditionsT const& conditions,
                                                           std::function<bool()> const* cancelled) const
{
    return shareOf<AxisAlignedShapesKindT>(conditions, cancelled);
}

namespace
{

// The placed packing shape that an obstacle of the island at key may stand
// for, mapped to the island's position: the island, or the ancestor it was
// derived from by matrices alone, was placed with such a shape, packed with
// the key's margin. The shape holds the island grown by half the margin it
// was packed with and by the rounding growth, which pays for where a host
// may see the island, not for any margin: so the margins compare (a map
// shrinks distances by at most its smallest singular value and stretches
// them by at most its largest), and the whole growth must still give lines
// their least width. A later stage's margin between the two would find half
// of it held around the island only as the engine places it. Matrices,
// parents and pack data never change.
std::optional<PolygonArrayT> placedObstacle(IslandT const& island, OffsetPolygonsKeyT const& key)
{
    if (key.m_ScaleX != 1.0 || key.m_ScaleY != 1.0 || !(key.m_Margin > 0.0))
        return std::nullopt;
    Matrix3x3T toIsland;
    IslandT const* at = &island;
    PlacedShapeT const* placed = nullptr;
    for (;;)
    {
        if (at->isMerged() || at->hasOwnChunk())
            return std::nullopt;
        std::optional<IslandPackDataT> const& data = at->getPackData();
        if (data && data->m_PlacedShape)
        {
            placed = data->m_PlacedShape.get();
            break;
        }
        std::vector<IslandT::HandleT> const parents = at->getParents();
        if (parents.size() != 1)
            return std::nullopt;
        toIsland = toIsland * at->getMatrix();
        at = parents.front().get();
    }
    Matrix3x3T const m = toIsland * placed->m_Matrix;
    if (!m.isAffine())
        return std::nullopt;
    // The singular values of the linear part, in a form without the
    // cancellation of a turn's entries; both within a relative 2^-40.
    double const a = m(0, 0), b = m(0, 1), c = m(1, 0), d = m(1, 1);
    double const turn = std::hypot(a + d, b - c);
    double const mirror = std::hypot(a - d, b + c);
    double const largest = 0.5 * (turn + mirror);
    double const smallest = 0.5 * std::fabs(turn - mirror);
    if (!std::isfinite(largest))
        return std::nullopt;
    // The singular values' error. What it may leave out, 2^-40 of half the
    // margin, lies far within the two Clipper units (of the packing scale)
    // that the rounding growth keeps in reserve (island/placement_rounding.cpp).
    constexpr double kSlack = 0x1p-40;
    double const need = 0.5 * key.m_Margin;
    bool const sameMargin = smallest * 0.5 * placed->m_Margin >= need * (1.0 - kSlack) &&
                            largest * 0.5 * placed->m_Margin <= need * (1.0 + kSlack);
    if (!sameMargin || !(smallest * (1.0 - kSlack) * 0.5 * placed->m_Grown >= kMinLineGrowth))
        return std::nullopt;
    std::optional<PolygonArrayT> polygons(std::in_place);
    polygons->setPolygons(PolygonArrayT::PolygonsT(*placed->m_Polygons));
    polygons->transform(m);
    return polygons;
}

} // namespace

std::shared_ptr<PolygonArrayT const> IslandT::shareObstaclePolygons(OffsetPolygonsKeyT const& key) const
{
    if (std::optional<PolygonArrayT> placed = placedObstacle(*this, key))
        return std::make_shared<PolygonArrayT const>(std::move(*placed));
    return shareOffsetPolygons(key);
}

} // namespace tgrx_core
