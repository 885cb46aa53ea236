#pragma once
// PolygonArrayT: the engine's planar region, a list of polygons in UV space
// guarded by its own mutex, with derived values computed on first use and
// kept until an edit makes them stale.
//
// Raw polygons may overlap while the merged flag is false; their union is
// computed on demand into a cache and folded into the raw polygons by the
// next edit (or by mergeInPlace), so a union is never computed twice.
//
// Locking: every member whose name does not end in Unlocked takes the array's
// mutex for its whole run; the Unlocked members (and foldMergedIntoRaw /
// dropCaches) expect the caller to hold it. The mutex is not recursive.
// Operations on two arrays refuse the same array twice (OpNotSupportedExceptionT
// "Operands must be different objects") and lock the lower address first.
//
// Cached values live in mutable members of const getters on purpose: every
// write to them happens under the array's own mutex.

#include "foundation/geometry.hpp"
#include "foundation/polygon.hpp"

#include <boost/thread/lock_types.hpp>
#include <boost/thread/mutex.hpp>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace tgrx_core
{

// Ring area: half the sum over consecutive points of (x_i + x_i+1)(y_i - y_i+1).
// Positive for a clockwise ring (y up), negative for a counter-clockwise one,
// 0 for a ring of fewer than four points.
double ringArea(RingT const& ring);
// Outer ring area plus the (negative) hole areas.
double polygonArea(PolygonT const& polygon);

// Identical, or both finite and within DBL_EPSILON x max(1, |a|, |b|).
bool coordinatesEqual(double a, double b);
bool pointsEqual(PointT const& a, PointT const& b);

// Bounding box of polygons as an array reads them: their outer rings, or the
// holes of a single polygon without an outer ring; the inverted box (min
// +DBL_MAX, max -DBL_MAX) when there is no point.
BoxT polygonsBbox(std::vector<PolygonT> const& polygons);

// Restores the ring conventions after a mirror: a ring of at least three
// points whose last point differs from its first is closed; an outer ring of
// negative area, or a hole of positive area, is reversed.
void correctRing(RingT& ring, bool isOuter);
void correctPolygon(PolygonT& polygon);

// The product a x b of two 3x3 row-major matrices (b applies first).
Matrix3x3T multiplyMatrix3x3(Matrix3x3T const& a, Matrix3x3T const& b);

// Rotates counter-clockwise (y up) by angle radians about centre. An angle
// within 1e-5 of a whole turn (against 2 pi in single precision) leaves the
// ring exactly as it is.
// Whether a rotation by angle (radians) counts as whole turns and leaves
// rings as they are: within 1e-5 of a turn of 2 pi rounded to single
// precision. Whoever records a rotation beside the rotated rings (a shape's
// matrix) asks this too, so that both show the same turn.
bool isWholeTurn(double angle);
void rotateRing(RingT& ring, PointT const& centre, double angle);
void rotatePolygon(PolygonT& polygon, PointT const& centre, double angle);

class PolygonArrayT
{
public:
    using PolygonsT = std::vector<PolygonT>;
    using MutexT = boost::mutex;
    using LockT = boost::unique_lock<MutexT>;

    // The array's lock together with the polygons to read; the lock is held
    // until the view is destroyed.
    class LockedPolygonsT
    {
    public:
        LockedPolygonsT(LockT&& lock, PolygonsT const& polygons) : m_Lock(std::move(lock)), m_Polygons(&polygons) {}

        PolygonsT const& get() const { return *m_Polygons; }
        PolygonsT const& operator*() const { return *m_Polygons; }
        PolygonsT const* operator->() const { return m_Polygons; }
        PolygonsT::const_iterator begin() const { return m_Polygons->begin(); }
        PolygonsT::const_iterator end() const { return m_Polygons->end(); }
        std::size_t size() const { return m_Polygons->size(); }
        bool empty() const { return m_Polygons->empty(); }

    private:
        LockT m_Lock;
        PolygonsT const* m_Polygons;
    };

    // The seven derived values (plus the cached union). Absent = not computed
    // or made stale by an edit.
    struct CachedValuesT
    {
        std::optional<PolygonsT> m_Merged;
        std::optional<double> m_Area;
        std::optional<double> m_Perimeter;
        std::optional<double> m_HullArea;
        std::optional<BoxT> m_Bbox;
        std::optional<RingT> m_Hull;
        std::optional<double> m_PrincipalAngle;
    };

    PolygonArrayT() = default;
    // Copies under the source's lock; the copy has its own mutex.
    PolygonArrayT(PolygonArrayT const& other);
    // Takes everything under the source's lock and leaves the source empty.
    PolygonArrayT(PolygonArrayT&& other);
    // Both refuse the same object, then lock both arrays.
    PolygonArrayT& operator=(PolygonArrayT const& other);
    PolygonArrayT& operator=(PolygonArrayT&& other);
    ~PolygonArrayT() = default;

    // The array's mutex, for callers that use the Unlocked members.
    LockT lock() const { return LockT(m_Mutex); }
    MutexT& mutex() const { return m_Mutex; }

    // ---- reading ------------------------------------------------------------
    // True when there are no raw polygons.
    bool isEmpty() const;
    bool isEmptyUnlocked() const { return m_Raw.empty(); }
    // True when the raw polygons need no merging.
    bool isMerged() const;
    bool isMergedUnlocked() const { return m_MergedFlag; }
    LockedPolygonsT polygons() const;
    // Raw polygons when merged; else the cached union when present, else raw.
    PolygonsT const& polygonsUnlocked() const;
    // The polygons as given, whatever the merged flag.
    PolygonsT const& rawPolygonsUnlocked() const { return m_Raw; }
    // A snapshot of the cached values (copied under the lock).
    CachedValuesT cachedValues() const;
    CachedValuesT const& cachedValuesUnlocked() const { return m_Cache; }

    // Bounding box of the polygons to read; the inverted box (min +DBL_MAX,
    // max -DBL_MAX) when there is no point.
    BoxT bbox() const;
    BoxT const& computeBboxUnlocked() const;

    // ---- edits --------------------------------------------------------------
    // The vector's polygons become the raw ones (the argument is left empty).
    void setPolygons(PolygonsT&& polygons);
    void setPolygonsUnlocked(PolygonsT&& polygons);
    // The same for polygons the caller has already united: the merged flag is
    // set whatever their number.
    void setUnitedPolygons(PolygonsT&& polygons);
    void addPolygon(PolygonT const& polygon);
    void addPolygon(PolygonT&& polygon);
    void addPolygonUnlocked(PolygonT const& polygon);
    void addPolygonUnlocked(PolygonT&& polygon);
    // Moves the other array's raw polygons in; the other is left empty.
    PolygonArrayT& append(PolygonArrayT&& other);
    // Copies the other array's polygons to read in.
    PolygonArrayT& append(PolygonArrayT const& other);
    void clear();
    void clearUnlocked();
    // The polygons to read, moved out; the array is left empty.
    PolygonsT releasePolygons();

    // ---- transforms (each folds first) ----------------------------------------
    // Mirror across x = y; rings are reversed to keep their orientation.
    void swapUV();
    // Counter-clockwise about centre; a no-op without locking for angle == 0.
    void rotate(PointT const& centre, double angle);
    // Every point through the homogeneous matrix; mirrors are corrected.
    void transform(Matrix3x3T const& m);
    // About the origin; a no-op without locking for (1, 1).
    void scale(double sx, double sy);

    // Cached union -> raw polygons, merged flag true. Caller holds the lock.
    void foldMergedIntoRaw();
    // Empties every cached value. Caller holds the lock.
    void dropCaches();
    // Bodies of the assignments; the caller holds both locks.
    void copyAssignUnlocked(PolygonArrayT const& other);
    void moveAssignUnlocked(PolygonArrayT&& other);

    // ---- operations on the region (foundation/polygon_ops.cpp) ----------------
    // The union of the raw polygons, computed and cached when absent.
    PolygonsT const& mergedPolygonsUnlocked() const;
    // Replaces the raw polygons by their union; other cached values are kept.
    void mergeInPlace();
    // Area and perimeter of the union (merging first when needed).
    double area() const;
    double areaUnlocked() const;
    double perimeter() const;
    double perimeterUnlocked() const;
    // Closed clockwise convex hull of the polygons to read.
    RingT const& convexHullUnlocked() const;
    double hullArea() const;
    double hullAreaUnlocked() const;
    // Radians in [-pi/2, pi/2]: the rotation that makes the edge of the hull's
    // minimum-area rectangle parallel to the x axis.
    double principalAngle() const;
    double principalAngleUnlocked() const;
    // Boundaries cross or touch, or one lies inside the other.
    bool intersects(PolygonArrayT const& other) const;
    // DE-9IM T*F**F***: this array's union lies within the other's.
    bool within(PolygonArrayT const& other) const;
    // Drops outer-ring vertices where the direction turns by 0.2 degree or less.
    // cancelled as for simplifyRing (foundation/polygon_offset.hpp).
    void simplify(std::function<bool()> const* cancelled = nullptr);
    // out receives this array grown by distance (copied as is for distance <= 0).
    void offset(PolygonArrayT& out, double distance) const;

private:
    // Locks two different arrays, lower address first.
    static std::pair<LockT, LockT> lockPair(PolygonArrayT const& a, PolygonArrayT const& b);
    static void refuseSame(PolygonArrayT const& a, PolygonArrayT const& b);

    mutable MutexT m_Mutex;
    bool m_MergedFlag = true;
    PolygonsT m_Raw;
    mutable CachedValuesT m_Cache;
};

} // namespace tgrx_core
