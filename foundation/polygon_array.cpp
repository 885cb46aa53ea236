/*
 * Keeps a list of polygons with its lazily computed values behind one mutex, and supplies the ring
 * arithmetic (area, orientation, rotation) that its edits rely on. Public members take the lock
 * and then work directly or through an Unlocked body; operations on two arrays get both locks from
 * lockPair. An edit first folds a cached union into the raw polygons, changes them, and then
 * drops, adjusts or keeps each cached value according to what the change does to it. The merged
 * flag tells readers whether the raw polygons can be taken as they are.
 */
#include "foundation/polygon_array.hpp"

#include "foundation/errors.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>

namespace tgrx_core
{

namespace
{

// 2 pi rounded to single precision: whole turns are recognised against it.
constexpr double kTwoPiF = 6.2831854820251465;
// Rotations within this fraction of a whole turn leave rings untouched.
constexpr double kWholeTurnTolerance = 1e-5;

// The starting point for extendBox: the first finite point replaces all four bounds.
BoxT noPointBox()
{
    return BoxT{{DBL_MAX, DBL_MAX}, {-DBL_MAX, -DBL_MAX}};
}

void extendBox(BoxT& box, RingT const& ring)
{
    for (PointT const& p : ring)
    {
        // The stored bound goes first on purpose: std::min and std::max return their first
        // argument when a comparison fails, so a NaN coordinate leaves the box unchanged.
        box.m_Min.m_X = std::min(box.m_Min.m_X, p.m_X);
        box.m_Min.m_Y = std::min(box.m_Min.m_Y, p.m_Y);
        box.m_Max.m_X = std::max(box.m_Max.m_X, p.m_X);
        box.m_Max.m_Y = std::max(box.m_Max.m_Y, p.m_Y);
    }
}

template <typename PointFn> void forEachRing(PolygonArrayT::PolygonsT& polygons, PointFn&& fn)
{
    for (PolygonT& polygon : polygons)
    {
        fn(polygon.m_Outer, true);
        for (RingT& hole : polygon.m_Inners)
            fn(hole, false);
    }
}

// One inverted axis is enough. The box of a single point has min equal to max and does not count.
bool isInverted(BoxT const& box)
{
    return box.m_Min.m_X > box.m_Max.m_X || box.m_Min.m_Y > box.m_Max.m_Y;
}

} // namespace

// ---- ring helpers -------------------------------------------------------------

double ringArea(RingT const& ring)
{
    if (ring.size() < 4)
        return 0.0;
    double sum = 0.0;
    // No step joins the last point to the first, so the ring must already be closed. For the
    // clockwise unit square (0,0) (0,1) (1,1) (1,0) (0,0) the terms are 0, 0, 2, 0, which gives
    // area 1.
    for (std::size_t i = 0; i + 1 < ring.size(); ++i)
        sum += (ring[i].m_X + ring[i + 1].m_X) * (ring[i].m_Y - ring[i + 1].m_Y);
    return sum * 0.5;
}

double polygonArea(PolygonT const& polygon)
{
    double area = ringArea(polygon.m_Outer);
    for (RingT const& hole : polygon.m_Inners)
        area += ringArea(hole);
    return area;
}

bool coordinatesEqual(double a, double b)
{
    if (a == b)
        return true;
    // With one infinite operand both the difference and the tolerance below would be infinite, and
    // the test would call any two such values equal.
    if (!std::isfinite(a) || !std::isfinite(b))
        return false;
    // Relative above magnitude 1 and absolute below it: around 1000 the tolerance is about
    // 2.2e-13, around 0.001 it is still 2.2e-16.
    return std::fabs(a - b) <= DBL_EPSILON * std::max({1.0, std::fabs(a), std::fabs(b)});
}

bool pointsEqual(PointT const& a, PointT const& b)
{
    return coordinatesEqual(a.m_X, b.m_X) && coordinatesEqual(a.m_Y, b.m_Y);
}

void correctRing(RingT& ring, bool isOuter)
{
    // Closing comes before measuring, because ringArea leaves out an absent closing edge and gives
    // 0 for three points.
    if (ring.size() >= 3 && !pointsEqual(ring.front(), ring.back()))
        ring.push_back(ring.front());
    double const area = ringArea(ring);
    // A ring of zero or NaN area fails both tests and keeps its order.
    if ((isOuter && area < 0.0) || (!isOuter && area > 0.0))
        std::reverse(ring.begin(), ring.end());
}

void correctPolygon(PolygonT& polygon)
{
    correctRing(polygon.m_Outer, true);
    for (RingT& hole : polygon.m_Inners)
        correctRing(hole, false);
}

Matrix3x3T multiplyMatrix3x3(Matrix3x3T const& a, Matrix3x3T const& b)
{
    Matrix3x3T r;
    // Terms are added strictly left to right, which fixes the rounding; starting from 0.0 turns a
    // sum of negative zeros into +0.0.
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j)
            r(i, j) = ((0.0 + a(i, 0) * b(0, j)) + a(i, 1) * b(1, j)) + a(i, 2) * b(2, j);
    return r;
}

bool isWholeTurn(double angle)
{
    double const turns = angle / kTwoPiF;
    // Zero turns count too: 6e-5 radians is about 0.0000095 of a turn and is ignored. A
    // double-precision 2 pi misses the constant by only about 3e-8 of a turn. A NaN angle is not a
    // whole turn.
    return std::fabs(turns - std::round(turns)) <= kWholeTurnTolerance;
}

void rotateRing(RingT& ring, PointT const& centre, double angle)
{
    if (isWholeTurn(angle))
        return;
    // Read from right to left: the centre moves to the origin, the ring turns there, and the
    // centre moves back.
    Matrix3x3T const m = multiplyMatrix3x3(
        multiplyMatrix3x3(Matrix3x3T::translation(centre.m_X, centre.m_Y), Matrix3x3T::rotation(angle)),
        Matrix3x3T::translation(-centre.m_X, -centre.m_Y));
    for (PointT& p : ring)
        p = m.apply(p);
}

void rotatePolygon(PolygonT& polygon, PointT const& centre, double angle)
{
    rotateRing(polygon.m_Outer, centre, angle);
    for (RingT& hole : polygon.m_Inners)
        rotateRing(hole, centre, angle);
}

// ---- construction, assignment, locking ------------------------------------------

PolygonArrayT::PolygonArrayT(PolygonArrayT const& other)
{
    // The members are assigned in the body, not in an initialiser list, so that the source is read
    // only once its lock is held. The new object needs no lock of its own yet.
    LockT const sourceLock(other.m_Mutex);
    m_MergedFlag = other.m_MergedFlag;
    m_Raw = other.m_Raw;
    m_Cache = other.m_Cache;
}

PolygonArrayT::PolygonArrayT(PolygonArrayT&& other)
{
    LockT const sourceLock(other.m_Mutex);
    m_MergedFlag = other.m_MergedFlag;
    m_Raw = std::move(other.m_Raw);
    m_Cache = std::move(other.m_Cache);
    // Moving from an engaged optional leaves it engaged, so the source's caches must be reset
    // explicitly or they would describe polygons it no longer has.
    other.clearUnlocked();
}

PolygonArrayT& PolygonArrayT::operator=(PolygonArrayT const& other)
{
    auto const locks = lockPair(*this, other);
    copyAssignUnlocked(other);
    return *this;
}

PolygonArrayT& PolygonArrayT::operator=(PolygonArrayT&& other)
{
    auto const locks = lockPair(*this, other);
    moveAssignUnlocked(std::move(other));
    return *this;
}

void PolygonArrayT::copyAssignUnlocked(PolygonArrayT const& other)
{
    // The cached values travel with the polygons they describe, which spares the target from
    // computing them again.
    m_MergedFlag = other.m_MergedFlag;
    m_Raw = other.m_Raw;
    m_Cache = other.m_Cache;
}

void PolygonArrayT::moveAssignUnlocked(PolygonArrayT&& other)
{
    m_MergedFlag = other.m_MergedFlag;
    m_Raw = std::move(other.m_Raw);
    m_Cache = std::move(other.m_Cache);
    other.clearUnlocked();
}

void PolygonArrayT::refuseSame(PolygonArrayT const& a, PolygonArrayT const& b)
{
    // Compares addresses without locking, and has to come before any lock: taking the same
    // non-recursive mutex twice would block the thread on itself.
    if (&a == &b)
        throw OpNotSupportedExceptionT(kOperandsMustDiffer);
}

std::pair<PolygonArrayT::LockT, PolygonArrayT::LockT> PolygonArrayT::lockPair(PolygonArrayT const& a,
                                                                              PolygonArrayT const& b)
{
    refuseSame(a, b);
    // Address order, so two threads locking the same pair cannot deadlock.
    bool const aFirst = std::less<PolygonArrayT const*>()(&a, &b);
    PolygonArrayT const& first = aFirst ? a : b;
    PolygonArrayT const& second = aFirst ? b : a;
    LockT firstLock(first.m_Mutex);
    LockT secondLock(second.m_Mutex);
    // The pair is destroyed back to front, so the second lock goes first.
    return {std::move(firstLock), std::move(secondLock)};
}

// ---- reading ----------------------------------------------------------------------

bool PolygonArrayT::isEmpty() const
{
    LockT const l(m_Mutex);
    return m_Raw.empty();
}

bool PolygonArrayT::isMerged() const
{
    LockT const l(m_Mutex);
    return m_MergedFlag;
}

PolygonArrayT::LockedPolygonsT PolygonArrayT::polygons() const
{
    LockT l(m_Mutex);
    PolygonsT const& polygons = polygonsUnlocked();
    // The mutex stays in the array and only its ownership moves into the view, so the reference
    // remains protected after this function returns.
    return LockedPolygonsT(std::move(l), polygons);
}

PolygonArrayT::PolygonsT const& PolygonArrayT::polygonsUnlocked() const
{
    // Computes no union: an unmerged array without a cached one hands out raw polygons that may
    // overlap.
    if (!m_MergedFlag && m_Cache.m_Merged)
        return *m_Cache.m_Merged;
    return m_Raw;
}

PolygonArrayT::CachedValuesT PolygonArrayT::cachedValues() const
{
    LockT const l(m_Mutex);
    // The copy is complete before the lock is released.
    return m_Cache;
}

BoxT PolygonArrayT::bbox() const
{
    LockT const l(m_Mutex);
    return computeBboxUnlocked();
}

BoxT const& PolygonArrayT::computeBboxUnlocked() const
{
    if (m_Cache.m_Bbox)
        return *m_Cache.m_Bbox;
    // The reference returned points into the cache, so it is good only while the lock is held and
    // no edit resets the box.
    m_Cache.m_Bbox = polygonsBbox(polygonsUnlocked());
    return *m_Cache.m_Bbox;
}

BoxT polygonsBbox(std::vector<PolygonT> const& polygons)
{
    BoxT box = noPointBox();
    // Only a lone polygon falls back to its holes; among several, one without an outer ring adds
    // nothing to the box.
    if (polygons.size() == 1)
    {
        PolygonT const& polygon = polygons.front();
        extendBox(box, polygon.m_Outer);
        if (polygon.m_Outer.empty())
            for (RingT const& hole : polygon.m_Inners)
                extendBox(box, hole);
    }
    else
    {
        // Holes lie inside their outer rings and are not visited.
        for (PolygonT const& polygon : polygons)
            extendBox(box, polygon.m_Outer);
    }
    return box;
}

// ---- edits ------------------------------------------------------------------------

void PolygonArrayT::foldMergedIntoRaw()
{
    if (m_MergedFlag || !m_Cache.m_Merged)
        return;
    // From here on the union is the array's content and the overlapping originals are gone. The
    // emptied optional is reset because a move leaves it engaged.
    m_Raw = std::move(*m_Cache.m_Merged);
    m_Cache.m_Merged.reset();
    m_MergedFlag = true;
}

void PolygonArrayT::dropCaches()
{
    // This discards the cached union as well, so an edit that builds on the existing polygons must
    // call foldMergedIntoRaw first.
    m_Cache = CachedValuesT();
}

void PolygonArrayT::setPolygons(PolygonsT&& polygons)
{
    LockT const l(m_Mutex);
    setPolygonsUnlocked(std::move(polygons));
}

void PolygonArrayT::setPolygonsUnlocked(PolygonsT&& polygons)
{
    m_Raw = std::move(polygons);
    polygons.clear();
    dropCaches();
    // Fewer than two polygons cannot overlap one another, so 0 or 1 counts as merged and 2 or more
    // does not.
    m_MergedFlag = m_Raw.size() < 2;
}

void PolygonArrayT::setUnitedPolygons(PolygonsT&& polygons)
{
    LockT const l(m_Mutex);
    setPolygonsUnlocked(std::move(polygons));
    // Must follow the call above, which sets the flag from the count. Both happen under one lock,
    // so no other thread sees the interim flag.
    m_MergedFlag = true;
}

void PolygonArrayT::addPolygon(PolygonT const& polygon)
{
    LockT const l(m_Mutex);
    addPolygonUnlocked(polygon);
}

void PolygonArrayT::addPolygon(PolygonT&& polygon)
{
    LockT const l(m_Mutex);
    addPolygonUnlocked(std::move(polygon));
}

void PolygonArrayT::addPolygonUnlocked(PolygonT const& polygon)
{
    // The copy is made before the array changes, so the argument may even be one of its own raw
    // polygons.
    addPolygonUnlocked(PolygonT(polygon));
}

void PolygonArrayT::addPolygonUnlocked(PolygonT&& polygon)
{
    foldMergedIntoRaw();
    m_Raw.push_back(std::move(polygon));
    dropCaches();
    // Three polygons folded into a union of one, plus the new one, make two: unmerged again, since
    // the newcomer may overlap the rest.
    m_MergedFlag = m_Raw.size() < 2;
}

PolygonArrayT& PolygonArrayT::append(PolygonArrayT&& other)
{
    auto const locks = lockPair(*this, other);
    // An empty target takes over the other's merged flag and caches too, which the general path
    // below would lose.
    if (m_Raw.empty())
    {
        moveAssignUnlocked(std::move(other));
        return *this;
    }
    foldMergedIntoRaw();
    // The other's raw polygons, never its cached union: it is cleared anyway.
    m_Raw.reserve(m_Raw.size() + other.m_Raw.size());
    for (PolygonT& polygon : other.m_Raw)
        m_Raw.push_back(std::move(polygon));
    other.clearUnlocked();
    dropCaches();
    // Judged by the count alone, so a united array of two or more becomes unmerged even when the
    // other array was empty.
    m_MergedFlag = m_Raw.size() < 2;
    return *this;
}

PolygonArrayT& PolygonArrayT::append(PolygonArrayT const& other)
{
    auto const locks = lockPair(*this, other);
    if (m_Raw.empty())
    {
        copyAssignUnlocked(other);
        return *this;
    }
    foldMergedIntoRaw();
    // The other array is const and cannot be folded, but its cached union is copied when it has
    // one, leaving less to merge later.
    PolygonsT const& source = other.polygonsUnlocked();
    m_Raw.insert(m_Raw.end(), source.begin(), source.end());
    dropCaches();
    m_MergedFlag = m_Raw.size() < 2;
    return *this;
}

void PolygonArrayT::clear()
{
    LockT const l(m_Mutex);
    clearUnlocked();
}

void PolygonArrayT::clearUnlocked()
{
    m_Raw.clear();
    dropCaches();
    m_MergedFlag = true;
}

PolygonArrayT::PolygonsT PolygonArrayT::releasePolygons()
{
    LockT const l(m_Mutex);
    // The caller receives the union if one was cached; otherwise the raw polygons, which may still
    // overlap.
    foldMergedIntoRaw();
    PolygonsT polygons = std::move(m_Raw);
    clearUnlocked();
    return polygons;
}

// ---- transforms -------------------------------------------------------------------

void PolygonArrayT::swapUV()
{
    LockT const l(m_Mutex);
    // Folding first leaves one set of polygons to transform, with no separate union to keep in
    // step.
    foldMergedIntoRaw();
    auto swapRing = [](RingT& ring) {
        for (PointT& p : ring)
            std::swap(p.m_X, p.m_Y);
        // The mirror flips orientation; reversing restores it.
        std::reverse(ring.begin(), ring.end());
    };
    forEachRing(m_Raw, [&](RingT& ring, bool) { swapRing(ring); });
    if (m_Cache.m_Bbox)
    {
        // Swapping axes keeps min below max: (1,2)-(3,5) becomes (2,1)-(5,3). The no-point box
        // stays as it is.
        BoxT& box = *m_Cache.m_Bbox;
        std::swap(box.m_Min.m_X, box.m_Min.m_Y);
        std::swap(box.m_Max.m_X, box.m_Max.m_Y);
    }
    if (m_Cache.m_Hull)
        swapRing(*m_Cache.m_Hull);
    // Areas and perimeter survive a mirror and are kept; the angle does not.
    m_Cache.m_PrincipalAngle.reset();
}

void PolygonArrayT::rotate(PointT const& centre, double angle)
{
    if (angle == 0.0)
        return;
    LockT const l(m_Mutex);
    foldMergedIntoRaw();
    for (PolygonT& polygon : m_Raw)
        rotatePolygon(polygon, centre, angle);
    // The hull of rotated points is the rotated hull, and lengths and areas do not change, so
    // those caches stay.
    if (m_Cache.m_Hull)
        rotateRing(*m_Cache.m_Hull, centre, angle);
    // A box around turned points is not the turned box, so it has to be computed afresh.
    m_Cache.m_Bbox.reset();
    m_Cache.m_PrincipalAngle.reset();
}

void PolygonArrayT::transform(Matrix3x3T const& m)
{
    LockT const l(m_Mutex);
    foldMergedIntoRaw();
    double const det = m.linearDeterminant();
    bool const mirrors = det < 0.0;
    auto mapRing = [&](RingT& ring) {
        for (PointT& p : ring)
        {
            // All three values are computed from the old point before p is overwritten.
            double const w = (m(2, 0) * p.m_X + m(2, 1) * p.m_Y) + m(2, 2);
            double const x = (m(0, 0) * p.m_X + m(0, 1) * p.m_Y) + m(0, 2);
            double const y = (m(1, 0) * p.m_X + m(1, 1) * p.m_Y) + m(1, 2);
            p = PointT(x / w, y / w);
        }
    };
    // Orientation is judged on the mapped points, hence mapping first and correcting after.
    forEachRing(m_Raw, [&](RingT& ring, bool isOuter) {
        mapRing(ring);
        if (mirrors)
            correctRing(ring, isOuter);
    });

    // An affine map scales every area by |det| of its linear part. A
    // projective one scales areas unevenly, so the area caches go.
    if (m.isAffine())
    {
        // Doubling both axes gives a determinant of 4, so a cached area of 3 becomes 12.
        double const factor = std::fabs(det);
        if (m_Cache.m_Area)
            *m_Cache.m_Area *= factor;
        if (m_Cache.m_HullArea)
            *m_Cache.m_HullArea *= factor;
    }
    else
    {
        m_Cache.m_Area.reset();
        m_Cache.m_HullArea.reset();
    }
    if (m_Cache.m_Hull)
    {
        mapRing(*m_Cache.m_Hull);
        if (mirrors)
            correctRing(*m_Cache.m_Hull, true);
    }
    // Lengths may change differently in each direction, so no single factor could update the
    // perimeter.
    m_Cache.m_Perimeter.reset();
    m_Cache.m_Bbox.reset();
    m_Cache.m_PrincipalAngle.reset();
}

void PolygonArrayT::scale(double sx, double sy)
{
    if (sx == 1.0 && sy == 1.0)
        return;
    LockT const l(m_Mutex);
    foldMergedIntoRaw();
    // Two negative factors amount to a half turn, not a mirror; correctRing then finds the
    // orientation intact and reverses nothing.
    bool const mirrors = sx < 0.0 || sy < 0.0;
    auto scaleRing = [&](RingT& ring, bool isOuter) {
        for (PointT& p : ring)
            p = PointT(p.m_X * sx, p.m_Y * sy);
        if (mirrors)
            correctRing(ring, isOuter);
    };
    forEachRing(m_Raw, scaleRing);

    if (m_Cache.m_Bbox)
    {
        BoxT& box = *m_Cache.m_Bbox;
        if (isInverted(box))
        {
            // The no-point box would turn into infinities or, mirrored, into
            // the whole plane; it is cheap to compute again.
            m_Cache.m_Bbox.reset();
        }
        else
        {
            // Scaling keeps the box's sides parallel to the axes, so its corners can be scaled
            // directly. With sx = -2, x from 1 to 3 becomes -2 to -6, which the swap below puts
            // back in order as -6 to -2.
            box = BoxT{{box.m_Min.m_X * sx, box.m_Min.m_Y * sy}, {box.m_Max.m_X * sx, box.m_Max.m_Y * sy}};
            if (mirrors)
            {
                if (box.m_Max.m_X < box.m_Min.m_X)
                    std::swap(box.m_Min.m_X, box.m_Max.m_X);
                if (box.m_Max.m_Y < box.m_Min.m_Y)
                    std::swap(box.m_Min.m_Y, box.m_Max.m_Y);
            }
        }
    }
    if (m_Cache.m_Hull)
        scaleRing(*m_Cache.m_Hull, true);
    // Factors -2 and 3 multiply areas by 6; the sign is dropped because the rings' orientation has
    // been restored.
    double const factor = std::fabs(sx * sy);
    if (m_Cache.m_Area)
        *m_Cache.m_Area *= factor;
    if (m_Cache.m_HullArea)
        *m_Cache.m_HullArea *= factor;
    m_Cache.m_Perimeter.reset();
    m_Cache.m_PrincipalAngle.reset();
}

} // namespace tgrx_core
