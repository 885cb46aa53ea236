#pragma once
// IslandSetT: the ordered collection of island handles that every stage of the
// engine passes around (the script's IslandSet). A set owns nothing but
// handles: islands are shared between sets, and operations that change
// geometry return new sets of new derived islands.
//
// Locking (object mutex from ProtectableT):
// - access lock: taken only while the set is unprotected; every reading walk.
// - modify lock: append, clear, destination of +=; a protected set throws
//   "Trying to modify a protected object".
// - plain lock: the cached area and perimeter, also on protected sets.
// A set's mutex is taken before the mutexes of its islands, never after; two
// sets are locked lower address first. The scanline-cutter cache has a mutex
// of its own, taken before the set's mutex (the raster reads the island list
// under the access lock) and so before any island lock. Changes of the island
// list never take it: they count up the set's change generation, and the
// next cutter lookup drops the rasters of an older generation.
//
// Length, iterators and indexing take no lock: they are for sets no other
// thread changes (protected sets, or sets being built). A walk over a set that
// others may change (the script iterating while it appends) goes over
// snapshot().

#include "foundation/protectable.hpp"
#include "foundation/py_wrapper.hpp"
#include "island/shape_keys.hpp"

#include <boost/thread/mutex.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tgrx_core
{

class IslandT;
class IslandSetT;
class ScanlineCutterT;
struct OutIslandsDataT;
template <typename T> class IParamDescriptorT;
enum class TGRX_COORD_SPACE : int;            // foundation/axis.hpp
enum class TGRX_OVERLAP_DETECTION_MODE : int; // island/overlap.hpp

using IslandSetHandleT = PyWrapperT<IslandSetT>;
using IslandHandlesT = std::vector<PyWrapperT<IslandT>>;

// Per island, the set of the islands that overlap it (one entry per distinct
// island of the scanned set).
using IslandOverlapMapT = std::unordered_map<PyWrapperT<IslandT>, IslandSetHandleT>;
// Two results side by side. The second handle may be empty (None for the
// script) where an operation has no second set to give.
using IslandSetPairT = std::pair<IslandSetHandleT, IslandSetHandleT>;
// Groups of linked islands and the set of the remaining ones.
using IslandGroupsAndRestT = std::pair<std::vector<IslandSetHandleT>, IslandSetHandleT>;
// Islands by their value of one integer parameter.
using IslandSetsByValueT = std::unordered_map<int, IslandSetHandleT>;

class IslandSetT : public ProtectableT, public std::enable_shared_from_this<IslandSetT>
{
public:
    using ConstIteratorT = IslandHandlesT::const_iterator;

    IslandSetT();
    // A set holding the handles in sequence order.
    explicit IslandSetT(IslandHandlesT islands);
    IslandSetT(IslandSetT const&) = delete;
    IslandSetT& operator=(IslandSetT const&) = delete;
    ~IslandSetT();

    // New empty set (the script's IslandSet()), or one holding the handles.
    static IslandSetHandleT create();
    static IslandSetHandleT create(IslandHandlesT islands);
    // This set's own handle; std::bad_weak_ptr for a set held by no handle.
    IslandSetHandleT handle();

    // ---- filling -------------------------------------------------------------
    // Modify lock; drops the cached measures.
    void append(PyWrapperT<IslandT> const& island);
    // The same without locking, for a set no other thread can see yet.
    void appendUnlocked(PyWrapperT<IslandT> const& island);
    // No lock, cached measures kept: only for a set being filled
    // from scratch.
    void pushBack(PyWrapperT<IslandT> const& island);
    // Appends the other set's handles in their order. The same set twice:
    // OpNotSupportedExceptionT "Operation not supported: Operands must be
    // different objects". This set takes the modify lock, the other a plain
    // lock, lower address first. Cached measures become the sums when both
    // sets know theirs, else they are dropped.
    IslandSetT& operator+=(IslandSetT const& other);
    // The same without locking and without the same-object test (appending a
    // set to itself doubles it).
    void appendSetUnlocked(IslandSetT const& other);
    // Modify lock; releases every handle and drops the cached values.
    void clear();

    // ---- reading (no lock; see the header comment) --------------------------
    std::size_t size() const { return m_Islands.size(); }
    bool empty() const { return m_Islands.empty(); }
    ConstIteratorT begin() const { return m_Islands.cbegin(); }
    ConstIteratorT end() const { return m_Islands.cend(); }
    ConstIteratorT cbegin() const { return m_Islands.cbegin(); }
    ConstIteratorT cend() const { return m_Islands.cend(); }
    // No bounds check.
    PyWrapperT<IslandT> const& operator[](std::size_t index) const { return m_Islands[index]; }
    // A copy of the handles taken under the access lock: what the script
    // iterates, so that appending to or clearing the set inside the loop is
    // safe (the loop sees the islands of the moment it started).
    IslandHandlesT snapshot() const;

    // ---- protection and copies -------------------------------------------------
    // One-way, under the object mutex. The first protection sets the flag and,
    // when deep, protects every island; a set already protected stays as it
    // is (a deep protection after a shallow one does not reach the islands).
    void protect(bool deep);
    // New unprotected set with the same handles (islands shared, not copied)
    // and the same cached area and perimeter; access lock.
    IslandSetHandleT clone() const;
    IslandSetHandleT cloneUnlocked() const;
    // New island merged from all islands of the set, in set order (each is
    // protected); std::runtime_error "Invalid parent count" for an empty set.
    PyWrapperT<IslandT> merge() const;

    // ---- flags and parameters over all islands (access lock) ---------------
    // Flags change also on protected islands.
    void setFlags(int mask);
    void clearFlags(int mask);
    // IslandT::setIParam on every island in order; the first failure leaves
    // the islands before it changed.
    void setIParam(IParamDescriptorT<int> const& desc, int value);
    // Every island: its value of src (the default for an unset slot) is
    // written to dst.
    void copyIParam(IParamDescriptorT<int> const& dst, IParamDescriptorT<int> const& src);
    // Per value of desc (an unset slot counts as the default), a new set of
    // the islands with that value, in set order; this set is unchanged and
    // shares its islands with the new sets. Nothing for an empty set.
    IslandSetsByValueT splitByIParam(IParamDescriptorT<int> const& desc) const;

    // ---- measures ------------------------------------------------------------
    // Largest bounding-box side over the islands (the box of the geometry
    // rotated by its principal angle when aligned); -infinity for an empty set.
    double maxIslandDimension(bool aligned) const;
    // maxIslandDimension(true) over the islands that can be shaped
    // (IslandT::canBeShaped): what a layout of them spans at least, within
    // a factor of 2. -infinity for a set without such islands.
    double maxShapedDimension() const;
    // What the largest packing shape spans at scale 1 beyond the margin,
    // within a factor of 2: maxShapedDimension, or twice an island's
    // placement growth (IslandT::getPlacementGrowth) where that is larger
    // (an island far from the UV origin, whose faces collapse there). Near
    // the origin it is maxIslandDimension(true). -infinity for a set without
    // islands that can be shaped.
    double maxPackedSpan() const;
    // Sums of the islands' areas / perimeters in set order, cached in the set
    // (plain lock); an empty set gives 0.0.
    double getArea() const;
    double getPerimeter() const;
    // The same over the islands that can be shaped (IslandT::canBeShaped),
    // what a pack places: one that cannot be shaped, as large as 1e11, would
    // leave the others no room.
    double getShapedArea() const;
    double getShapedPerimeter() const;
    // What the islands that can be shaped take at scale 1 with the margin m
    // (which scales with them): each grown by r = m / 2 + g, g its placement
    // growth (IslandT::getPlacementGrowth), takes its area, its perimeter
    // times r and pi r^2. Its sums are cached with the area's; a set without
    // such islands gives 0.0.
    double getPackedArea(double margin) const;

    // ---- new sets of derived islands (access lock) ---------------------------
    // Each island scaled by (sx, sy) about the origin, in order.
    IslandSetHandleT scale(double sx, double sy) const;
    // Every island scaled uniformly about its box centre so that all get the
    // set's ratio of 3D area (in space) to UV area; desc, when not null, then
    // scales each island by its value in percent. Islands (or a whole set)
    // with a UV or 3D area below 1e-9 are copied (cloned) unscaled.
    IslandSetHandleT normalize(TGRX_COORD_SPACE space, IParamDescriptorT<int> const* desc) const;

    // ---- out-island records (island/out_islands.cpp) -------------------------
    // Appends the records of the set's islands, in set order, to the payload
    // under its send options. All or nothing: on failure (OpNotSupportedExceptionT
    // "Operation not supported" for a transform of a rewritten topology, or
    // vertices of a merged island) the payload is left as it was.
    void collectOutIslands(OutIslandsDataT& payload) const;

    // ---- overlaps (island/overlap*.cpp) ----------------------------------------
    // std::invalid_argument "overlapMode" for DISABLED.
    IslandOverlapMapT overlappingMap(TGRX_OVERLAP_DETECTION_MODE mode) const;
    // {islands of this set overlapping other, islands of other overlapping
    // this set}. With other being this set: {islands overlapping another island
    // of the set, empty handle}.
    IslandSetPairT overlappingIslands(IslandSetT const& other) const;
    // Groups of islands linked by overlap (mode) or by an equal non-default
    // value of desc (may be null), and the rest.
    template <typename T>
    IslandGroupsAndRestT splitByOverlapping(TGRX_OVERLAP_DETECTION_MODE mode, IParamDescriptorT<T> const* desc) const;

    // ---- set raster (island/island_set_scanlines.cpp) ------------------------
    // The union of the islands' shapes for the key as a cutter, built once per
    // key and island list under the cutter-cache mutex. A change of the set
    // (append, +=, clear, pushBack) makes the next lookup build afresh; the
    // cutters handed out before stay valid, with the islands they were built
    // from, as long as the set.
    ScanlineCutterT& getScanlineCutter(ShapeBaseKeyT const& key) const;

private:
    // The cached measures: NaN while unknown. Filled under the plain
    // lock; atomic so that readers that hold no lock (copies of a protected
    // set) never see a torn value.
    static constexpr double kNotCached = std::numeric_limits<double>::quiet_NaN();

    // Rasters of the set per shape key, for the island list of one change
    // generation. Rasters of an older generation move to the retired list
    // instead of being destroyed, so the cutters handed out stay valid as
    // long as the set.
    struct CutterCacheT
    {
        using MapT = std::unordered_map<ShapeBaseKeyT, std::unique_ptr<ScanlineCutterT>, ShapeKeyHashT>;

        boost::mutex m_Mutex;
        MapT m_Cutters;
        MapT::value_type* m_pLastHit = nullptr;
        std::uint64_t m_Generation = 0; // the island list the cutters describe
        std::vector<std::unique_ptr<ScanlineCutterT>> m_Retired;
    };

    void dropCachedMeasuresUnlocked();
    // Every change of the island list calls it (under the modify lock, or on a
    // set no other thread sees).
    void islandsChangedUnlocked() { m_Generation.fetch_add(1); }
    // Under the cache mutex: retires the cutters unless they describe the
    // island list of generation.
    void retireCuttersUnlocked(std::uint64_t generation) const;

    IslandHandlesT m_Islands;
    // The sums of the measures, in set order.
    enum CachedSumT : std::size_t
    {
        kArea,
        kPerimeter,
        // Over the islands that can be shaped: area, perimeter and count,
        // and of getPackedArea perimeter g + pi g^2 and g.
        kShapedArea,
        kShapedPerimeter,
        kShapedCount,
        kGrowthBand,
        kGrowthSum,
        kCachedSums
    };
    struct CachedValueT
    {
        std::atomic<double> m_Value{kNotCached};
    };
    // Filled by const getters under the plain lock.
    mutable std::array<CachedValueT, kCachedSums> m_Cached;
    // Counts the changes of the island list; read by the cutter lookup.
    std::atomic<std::uint64_t> m_Generation{0};
    // Filled by a const lookup; guarded by its own mutex.
    mutable CutterCacheT m_CutterCache;
};

// Number of islands of the set (no lock); 0 for an empty handle.
std::size_t islandSetLength(IslandSetHandleT const& set);

// dst += src. Nothing happens for an empty src; an empty dst first receives a
// new set (so src's set is never shared). Errors as for +=.
void appendIslandSet(IslandSetHandleT& dst, IslandSetHandleT const& src);

} // namespace tgrx_core
