#pragma once
// IslandT: one UV island. Either a host island (it points to the builder's
// input record) or an island derived from others by a transform, a merge or
// a vertex alignment. Islands never change their geometry: every geometric
// operation returns a new island that holds its source as a parent and
// protects it. What changes after construction is only the parameter slots
// and the flags; every cached value (geometry, topology, areas) is computed
// once and kept for the island's life. Shapes are cached too, but only those
// handed out by reference stay for the island's life; the rest go once idle
// (island/island_shape_cache.hpp).
//
// Locking: one object mutex per island. Cache fills take it (also on
// protected islands); parameter reads take the access lock, writes the
// modify lock. An operation that needs a parent's data calls the parent's
// own locked operation while holding the island's lock: always child first,
// then parent. Operations on two islands take both locks after preparing what
// they read, in the same spirit: the island of greater derivation depth first
// (a descendant is always deeper than its ancestors), lower address first
// between islands of equal depth (never related). Locks are so always taken
// in one total order, (depth descending, address ascending); an order by
// address alone for unrelated islands would close cycles through the
// child-then-parent rule. A cache fill waits for parallel work under the
// island's lock (the unions of its outline, cover and shapes): such work
// runs isolated (foundation/parallel.hpp), so that the waiting thread never
// takes up a task that wants the same lock.
//
// Islands are created inside a shared handle (the create functions) and know
// it, so that an operation can hand the island to a new derived island.

#include "foundation/array.hpp"
#include "foundation/axis.hpp"
#include "foundation/geometry.hpp"
#include "foundation/polygon_array.hpp"
#include "foundation/protectable.hpp"
#include "foundation/py_wrapper.hpp"
#include "foundation/uv_coord.hpp"
#include "island/flags_container.hpp"
#include "island/iparam_descriptor.hpp"
#include "island/iparams_holder.hpp"
#include "island/island_input.hpp"
#include "island/island_pack_data.hpp"
#include "island/placement_rounding.hpp"
#include "island/shape_keys.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tgrx_core
{

class OrientationT;
class TargetBoxesT;
class TopoIslandChunkT;
struct AxisShapeConditionsT;
struct IslandShapeCachesT;
struct OrientationContainerT;
struct PackConditionsT;
struct ShapeCoverT;
struct TopoParserHelperT;
enum class TGRX_PIXEL_PERFECT_VERT_ALIGN_MODE : int;
enum class TGRX_PIXEL_PERFECT_ALIGN_TARGET : int;

class IslandT : public ProtectableT,
                public FlagsContainerT<int>,
                public IParamsHoldersT,
                public std::enable_shared_from_this<IslandT>
{
public:
    using HandleT = PyWrapperT<IslandT>;

    // The island's lock held together with its cached geometry.
    struct LockedGeometryT
    {
        ObjectLockT m_Lock;
        PolygonArrayT const& m_Geometry;
    };

    // ---- construction (each create function links the shared handle) -----
    // A host island: no parents, identity matrix, the record's parameter
    // slots, SELECTED when its faces carry the selection bit.
    explicit IslandT(IslandInputT& input);
    // Derived from parent with a transform relative to it (the identity flag
    // stays clear even for an identity matrix); protects the parent.
    IslandT(HandleT const& parent, Matrix3x3T const& matrix);
    // The same for an island placed by a pack stage.
    IslandT(HandleT const& parent, Matrix3x3T const& matrix, IslandPackDataT const& packData);
    // Derived from parent with its own baked topology (vertex alignment); its
    // matrix is the identity. Protects the parent.
    IslandT(HandleT const& parent, TopoIslandChunkT&& chunk);
    // A copy: same parents, record, matrix, flags and slots, and the cached
    // values that do not depend on the identity flag; an own baked chunk is
    // copied along. Shape caches other than the offset polygons start empty.
    IslandT(IslandT const& other);
    IslandT& operator=(IslandT const&) = delete;
    ~IslandT();

    static HandleT create(IslandInputT& input);
    static HandleT create(HandleT const& parent, Matrix3x3T const& matrix);
    static HandleT create(HandleT const& parent, Matrix3x3T const& matrix, IslandPackDataT const& packData);
    static HandleT create(HandleT const& parent, TopoIslandChunkT&& chunk);
    // The merge of islands (in order; the caller holds their set's access
    // lock): every island becomes a parent and is protected; the record,
    // flags and slots come from the first. std::runtime_error "Invalid parent
    // count" for no island, before anything is protected.
    static HandleT merge(std::vector<HandleT> const& islands);
    // A new handle to a copy of this island.
    HandleT clone() const;

    // ---- identity, record, state --------------------------------------------
    std::int32_t getId() const;
    IslandInputT* getInput() const { return m_pInput; }
    // The script object of the record (shared by every island of the same
    // host island); callers hold the interpreter lock. A merged island, and
    // every island derived from one, stands for several host islands: it
    // reads no metadata (an empty handle) and refuses to write any
    // (std::runtime_error "Island metadata not available for a merged island"),
    // which would otherwise land on its first source island's record.
    ScriptObjectHandleT getMetadata() const;
    void setMetadata(ScriptObjectHandleT metadata);
    bool isMerged() const { return m_Merged; }
    std::vector<HandleT> getParents() const;
    int getParentCount() const;
    // The transform relative to the parents; fixed at construction.
    Matrix3x3T const& getMatrix() const;
    bool isIdentity() const { return m_Identity; }
    // Derivation depth: 0 for a host island, else one more than the deepest
    // parent. Fixed at construction.
    int getDepth() const { return m_Depth; }
    // Whether this island's lock comes before other's when both are taken:
    // the deeper island first, the lower address between equal depths.
    bool locksBefore(IslandT const& other) const;
    bool hasOwnChunk() const { return m_OwnChunk; }
    std::optional<IslandPackDataT> const& getPackData() const;

    // Equal only to itself; the hash is the address.
    bool operator==(IslandT const& other) const { return this == &other; }
    std::size_t hash() const { return reinterpret_cast<std::size_t>(this); }

    // ---- island parameters ---------------------------------------------------
    // An unset slot reads as the descriptor's default.
    int getIParam(IParamDescriptorT<int> const& desc) const;
    // IParamErrorT "Invalid island param value to be set" (INT_MIN), "Island
    // param value out of bounds"; "Trying to modify a protected object".
    void setIParam(IParamDescriptorT<int> const& desc, int value);
    // std::out_of_range for an id missing from the String ID map (or a
    // descriptor without a map). Both kinds: IParamErrorT "Invalid island
    // parameter descriptor" for a descriptor that holds no slot index.
    std::string const& getIParam(IParamDescriptorT<std::string> const& desc) const;
    void setIParam(IParamDescriptorT<std::string> const& desc, std::string const& value);

    // ---- geometry and measures (all take the island's lock) -----------------
    // helper: the calling thread's outline scratch object, or null.
    LockedGeometryT lockGeometry(TopoParserHelperT* helper = nullptr) const;
    void prepareGeometry(TopoParserHelperT* helper = nullptr) const;
    // The cached geometry (computed when missing); the reference lives as
    // long as the island and the polygons never change.
    PolygonArrayT const& getGeometry(TopoParserHelperT* helper = nullptr) const;
    double getArea() const;
    double getHullArea() const;
    double getPerimeter() const;
    BoxT getBbox() const;
    // Bounding box of the geometry rotated by its principal angle about the
    // pivot.
    BoxT getAlignedBbox() const;
    // The first vertex of the first outer ring of the geometry.
    PointT getPivot() const;
    // The topology in the island's current position; OpNotSupportedExceptionT
    // for a merged island. Lives as long as the island.
    TopoIslandChunkT& getTopology() const;
    // The input face ids of the island's faces and their corner UVs in the
    // island's position, face by face (what the host is sent). Unlike
    // getTopology it keeps no transformed copy of the topology: a placed
    // island is sent once, and such a copy would stay as long as the island.
    // OpNotSupportedExceptionT for a merged island or for faces the engine
    // made.
    struct FaceCornersT
    {
        ArrayT<int> m_FaceIds;
        ArrayT<UvCoordT> m_Uvs;
    };
    FaceCornersT getFaceCorners() const;
    // The bounding box of the island's corners in its position, each carried
    // up from its source topology through every matrix in double (merged
    // islands too). Unlike getBbox it holds no outline: a face collapsed to a
    // line or a point adds no width of its own.
    BoxT getCornerBox() const;
    // The coordinate of largest magnitude among the corners, carried up as
    // getCornerBox carries them (0 without corners); not a number when any
    // corner's is not, which a box cannot show.
    double getFarthestCornerCoordinate() const;
    // What single precision may move the island by where a pack at scale 1
    // places it in a layout fitted to its box, on every side: what its
    // packing shapes grow by beyond half the margin
    // (island/placement_rounding.hpp), its cover judged by the box of its
    // geometry, in any orientation. A raster unit or less near the UV
    // origin; some 500 UV for an island of the input stream at 1e9, however
    // its faces collapse there. It scales with the packing scale.
    double getPlacementGrowth() const;
    // Where double collapses the island (island/placement_rounding.hpp):
    // moved so far from the UV origin that its corners meet along an axis
    // where its own faces span some length (0.02 across at 1e16). Nothing
    // for an island whose own faces meet there too (one of the input
    // stream at 1e9, collapsed in its float UVs). Walks every corner:
    // canBeShaped keeps the answer.
    std::optional<CollapsedSpanT> getCollapsedSpan() const;
    // Whether packing shapes of the island can be made at some scale: not
    // when its cover cannot be united (source UVs beyond Clipper's reach),
    // a corner is not finite (moved to infinity or to no number), or double
    // collapses it. Such an island is invalid in every pack and sets no
    // packing scale. Cached.
    bool canBeShaped() const;
    int getVertCount() const;
    // The topology moved by the shape's matrix so that the shape's box centre
    // lies at the origin; cached in the shape. The shape must be this island's
    // (std::invalid_argument otherwise).
    TopoIslandChunkT& getShapeTopology(OrientationT const& shape) const;
    float getFacesArea() const;
    float getFaces3dArea(TGRX_COORD_SPACE space) const;
    float getTexelDensity(TGRX_COORD_SPACE space) const;
    // The chunks of the leaf source islands in this island's position (the
    // texel density of merged islands).
    std::vector<TopoIslandChunkT> const& getParentChunks() const;

    // Whether the outlines intersect; OpNotSupportedExceptionT "Operation not
    // supported: Operands must be different objects" for the island itself.
    bool overlaps(IslandT const& other) const;
    // Whether the geometry and the box share a point (a box inside a hole does
    // not); InputErrorT for a box with a coordinate that is not finite.
    bool overlaps(BoxT const& box) const;
    // Whether any box of the target overlaps the island, in target order.
    bool overlaps(TargetBoxesT const& target) const;

    // ---- derived islands (each protects this island) ------------------------
    HandleT scale(double sx, double sy) const;
    HandleT scale(double sx, double sy, PointT const& pivot) const;
    HandleT offset(double dx, double dy) const;
    HandleT rotate(PointT const& pivot, double angle) const;
    HandleT pixelPerfectVertAlign(BoxT const& box, int textureSize, TGRX_PIXEL_PERFECT_VERT_ALIGN_MODE mode,
                                  TGRX_PIXEL_PERFECT_ALIGN_TARGET target) const;
    // One island per leaf source island, each derived so that it lands where
    // it lies in this island; an island without parents yields itself.
    std::vector<HandleT> unmerge() const;

    // ---- transformed shapes (take the island's lock). How they are made,
    // kept and freed: island/island_shape_cache.hpp. Per kind, share...
    // hands out a handle: the value lives while the handle does, and the
    // cache keeps only a few values nobody holds, so memory stays bounded
    // however many conditions a search or a comparison tries. get... hands
    // out a reference pinned for the island's life: only for conditions an
    // island keeps for good (never ones that change with every attempt).
    // Both give the same value for the same key. InputErrorT for a key with
    // a value that is not finite or a row height that is not positive.
    // cancelled, when given, is asked while the faces are united and before
    // each orientation is built (an island of many faces, or the
    // orientations of one large island, take seconds): OpCancelledExceptionT
    // once it answers true. The value is not cached then, but what was made
    // before the cancel may be (the island's cover and outlines, the shapes
    // of the orientations built so far, idle and so dropped beyond the
    // budget); a later call finds them. It may be asked from several threads
    // at once.
    PolygonArrayT const& getOffsetPolygons(OffsetPolygonsKeyT const& key) const;
    std::shared_ptr<PolygonArrayT const> shareOffsetPolygons(OffsetPolygonsKeyT const& key) const;
    // What an obstacle keeps free around the island: the offset polygons
    // for the key, or, for an island a pack stage placed with the key's
    // margin (or one derived from such an island by matrices alone), the
    // packing shape it was placed with, where it landed. That shape holds
    // the offset polygons and what single precision may move the island by
    // (island/island_pack_data.hpp), and costs no new offset of the outline.
    std::shared_ptr<PolygonArrayT const> shareObstaclePolygons(OffsetPolygonsKeyT const& key) const;

    OrientationT const& getShape(IslandShapeKeyT const& key) const;
    OrientationT const& getShape(ShapeBaseKeyT const& key) const { return getShape(IslandShapeKeyT(key)); }
    std::shared_ptr<OrientationT const> shareShape(IslandShapeKeyT const& key,
                                                   std::function<bool()> const* cancelled = nullptr) const;
    std::shared_ptr<OrientationT const> shareShape(ShapeBaseKeyT const& key,
                                                   std::function<bool()> const* cancelled = nullptr) const
    {
        return shareShape(IslandShapeKeyT(key), cancelled);
    }

    // The shapes an island is packed with; also InputErrorT, naming the
    // span, for an island double collapses (getCollapsedSpan).
    OrientationContainerT const& getPackShapes(PackConditionsT const& conditions) const;
    std::shared_ptr<OrientationContainerT const>
    sharePackShapes(PackConditionsT const& conditions,
                    std::function<bool()> const* cancelled = nullptr) const;

    // The lists of similarity comparisons.
    OrientationContainerT const& getEdgeAlignedShapes(PackConditionsScanWidthT const& conditions,
                                                      std::function<bool()> const* cancelled = nullptr) const;
    std::shared_ptr<OrientationContainerT const>
    shareEdgeAlignedShapes(PackConditionsScanWidthT const& conditions,
                           std::function<bool()> const* cancelled = nullptr) const;
    // OpNotSupportedExceptionT for a merged island; an empty list when the
    // axis has no usable image.
    OrientationContainerT const& getAxisAlignedShapes(AxisShapeConditionsT const& conditions,
                                                      std::function<bool()> const* cancelled = nullptr) const;
    std::shared_ptr<OrientationContainerT const>
    shareAxisAlignedShapes(AxisShapeConditionsT const& conditions,
                           std::function<bool()> const* cancelled = nullptr) const;

    // ---- for callers that hold the island's lock; the references hold
    // while the caller keeps the lock -----------------------------------------
    PolygonArrayT const& geometryUnlocked(TopoParserHelperT* helper = nullptr) const;
    // What packing keeps free of other islands: the union of the faces and
    // the lines of faces too thin to hold area, in the island's position.
    // cancelled as for sharePackShapes.
    ShapeCoverT const& coverUnlocked(std::function<bool()> const* cancelled = nullptr) const;
    // The UVs a host applies this island's matrix to (its source islands'),
    // as the linear part of its derivation maps them.
    HostInputT hostInputUnlocked() const;
    PointT pivotUnlocked() const;
    TopoIslandChunkT& topologyUnlocked() const;

    // The island's own mutex (the plain lock), for such callers.
    ObjectLockT lock() const { return LockableT<true, false>::lock(); }

private:
    friend class ShapeListBuilderT;

    // Calls visit(topology, moves) for every derivation path down to a
    // topology, with the matrices above it (std::span<Matrix3x3T const>,
    // nearest to the source last).
    template <typename VisitT> void visitPaths(VisitT&& visit) const;
    // Calls visit(u, v) for every corner in the island's position, each
    // carried up from its source topology through every matrix in double.
    template <typename VisitT> void visitCorners(VisitT&& visit) const;

    // The kinds of shapes an island caches, each with its key, value, cache
    // and maker (island/island_shapes.cpp).
    struct OffsetPolygonsKindT;
    struct ShapeKindT;
    struct PackShapesKindT;
    struct EdgeAlignedShapesKindT;
    struct AxisAlignedShapesKindT;
    // The one path of the shape getters: under the island's lock, the value
    // of the kind for key from its cache, made when missing; handed out as a
    // handle (then idle entries beyond the budgets go) or pinned.
    template <typename KindT>
    std::shared_ptr<typename KindT::ValueT const> shareOf(typename KindT::KeyT const& key,
                                                          std::function<bool()> const* cancelled) const;
    template <typename KindT>
    typename KindT::ValueT const& pinnedOf(typename KindT::KeyT const& key,
                                           std::function<bool()> const* cancelled) const;
    // Offset polygons for a value being made under the lock: cached, neither
    // pinned nor held, so valid only until the caches are next trimmed or
    // the entry dropped.
    PolygonArrayT const& offsetPolygonsUnlocked(OffsetPolygonsKeyT const& key,
                                                std::function<bool()> const* cancelled = nullptr) const;

    struct MergeTagT
    {
    };
    struct CachesT; // island/island_caches.hpp
    struct TransformT
    {
        Matrix3x3T m_Matrix;
        std::optional<IslandPackDataT> m_PackData;
    };
    IslandT(std::vector<HandleT> const& islands, MergeTagT);
    // The record of a matrix and pack data; null for the identity (bit for
    // bit: a -0.0 entry must survive into the transforms sent to the host)
    // without pack data.
    static std::unique_ptr<TransformT const> transformRecord(Matrix3x3T const& matrix,
                                                             std::optional<IslandPackDataT> packData);
    // Derived from parent with the given transform record; protects the parent.
    IslandT(HandleT const& parent, std::unique_ptr<TransformT const> transform);
    // The copy, with the source's lock held for its whole run.
    IslandT(IslandT const& other, ObjectLockT&& sourceLock);
    HandleT derive(Matrix3x3T const& matrix) const;
    // The caches and the shape caches, made on first use; the caller holds
    // the island's lock.
    CachesT& cachesUnlocked() const;
    IslandShapeCachesT& shapeCachesUnlocked() const;

    std::vector<TopoIslandChunkT> const& parentChunksUnlocked() const;
    float facesAreaUnlocked() const;
    float faces3dAreaUnlocked(std::size_t space) const;
    float texelDensityUnlocked(TGRX_COORD_SPACE space) const;

    // Cached values are filled under the island's lock by const operations:
    // the island is immutable in its geometry, so they never go stale.
    std::vector<HandleT> m_Parents;
    IslandInputT* m_pInput = nullptr; // not owned; shared along the derivation
    // The own baked topology when m_OwnChunk, else the transformed copy of
    // the source topology, made on first use.
    mutable std::unique_ptr<TopoIslandChunkT> m_pChunk;
    // Measures, geometry and shapes, held apart and made on first use: most
    // islands of a large input never need them, or need them only late, and
    // the island record stays small.
    mutable std::unique_ptr<CachesT> m_pCaches;
    // The matrix and pack data, held apart: null when the matrix is the
    // identity and there is no pack data (every host, merged and baked island).
    std::unique_ptr<TransformT const> m_pTransform;
    int m_Depth = 0;         // derivation depth, for the lock order of island pairs
    bool m_Identity = false; // the matrix is the identity and is not applied
    bool m_OwnChunk = false;
    bool m_Merged = false; // a merge, or derived from one
};

using IslandHandleT = PyWrapperT<IslandT>;

} // namespace tgrx_core
