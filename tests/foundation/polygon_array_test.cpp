// PolygonArrayT: conventions, cached values, edits, transforms, copying.

#include "foundation/errors.hpp"
#include "foundation/polygon_array.hpp"

#include "polygon_fixtures.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <thread>

namespace tgrx_core
{
namespace
{

// The unit square with a counter-clockwise hole (0.25, 0.25)-(0.75, 0.75).
PolygonT squareWithHole()
{
    // Signed ring areas here are 1.0 for the outer ring and -0.25 for the hole, so the polygon's
    // area is 0.75, the number the tests below build on.
    return PolygonT{box(0, 0, 1, 1), {reversed(box(0.25, 0.25, 0.75, 0.75))}};
}

// Compares each coordinate within an absolute 1e-12, because a quarter turn goes through a cosine
// that is not exactly zero. That suits the small coordinates used here; values in the millions
// would need a looser bound.
void expectPointNear(PointT const& actual, PointT const& expected)
{
    EXPECT_NEAR(actual.m_X, expected.m_X, 1e-12);
    EXPECT_NEAR(actual.m_Y, expected.m_Y, 1e-12);
}

// Checks every ring of the array for closure and orientation. The view keeps the array locked
// until the function returns, so a caller must not hold a view or the lock itself. Rings must have
// points, since front() and back() are read even after a failed area check.
void expectConventions(PolygonArrayT const& a)
{
    auto const view = a.polygons();
    for (PolygonT const& p : view)
    {
        EXPECT_GT(ringArea(p.m_Outer), 0.0) << "outer ring must run clockwise";
        EXPECT_EQ(p.m_Outer.front(), p.m_Outer.back());
        for (RingT const& hole : p.m_Inners)
        {
            EXPECT_LT(ringArea(hole), 0.0) << "hole must run counter-clockwise";
            EXPECT_EQ(hole.front(), hole.back());
        }
    }
}

// Builds the whole text expected from what(), so a change to either the prefix or the constant
// shows up in the refusal test.
std::string notSupportedMessage()
{
    return std::string("Operation not supported: ") + kOperandsMustDiffer;
}

// ---- ring helpers ---------------------------------------------------------------------

TEST(RingHelpers, AreaSignFollowsOrientation)
{
    // A clockwise ring counts as positive, the opposite of the usual shoelace sign with y up; the
    // same box reversed gives -2.
    EXPECT_DOUBLE_EQ(ringArea(box(0, 0, 2, 1)), 2.0);
    EXPECT_DOUBLE_EQ(ringArea(reversed(box(0, 0, 2, 1))), -2.0);
    EXPECT_DOUBLE_EQ(ringArea(RingT{{0, 0}, {0, 1}, {0, 0}}), 0.0); // fewer than four points
    // The hole's negative area is simply added: 1.0 + (-0.25) = 0.75.
    EXPECT_DOUBLE_EQ(polygonArea(squareWithHole()), 0.75);
}

// Near 1e6 neighbouring doubles are about 1.16e-10 apart, so the third pair differs by one such
// step, far above DBL_EPSILON yet equal by the relative rule. The pair at 1.0 differs by four
// epsilons and must already count as different.
TEST(RingHelpers, CoordinateEquality)
{
    struct Case
    {
        double a, b;
        bool equal;
    };
    // Infinity minus infinity is NaN, which fails any tolerance test, so equal infinities need a
    // check for identical values.
    double const inf = INFINITY;
    Case const cases[] = {
        {1.0, 1.0, true},
        {0.0, DBL_EPSILON, true},          // absolute tolerance near zero
        {1e6, 1e6 + 1e-10, true},          // relative tolerance
        {1.0, 1.0 + 4 * DBL_EPSILON, false},
        {inf, inf, true},                  // identical
        {inf, DBL_MAX, false},
        {NAN, NAN, false},
    };
    for (Case const& c : cases)
        EXPECT_EQ(coordinatesEqual(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

// Positive angles turn counter-clockwise with y up: about (1, 1), the point (2, 1) has offset (1,
// 0), which becomes (0, 1) and gives (1, 2). In the last row the angle misses two whole turns by
// about 1.3e-5, which would move the point by some 3.6e-5; expecting it unmoved shows that whole
// turns are recognised with a tolerance.
TEST(RingHelpers, RotateRingWholeTurnsAndQuarterTurns)
{
    struct Case
    {
        PointT centre;
        double angle;
        PointT from, to;
    };
    double const halfPi = std::acos(0.0);
    Case const cases[] = {
        {{0, 0}, halfPi, {1, 0}, {0, 1}},
        {{1, 1}, halfPi, {2, 1}, {1, 2}},
        {{0, 0}, -halfPi, {0, 1}, {1, 0}},
        // A whole turn against 2 pi in single precision leaves the point alone.
        {{0, 0}, 6.2831854820251465, {1, 0}, {1, 0}},
        {{5, 5}, 2 * 6.2831854820251465 * (1 + 1e-6), {3, 7}, {3, 7}},
    };
    for (Case const& c : cases)
    {
        // One point is enough here: rotation needs neither a closed ring nor a minimum size.
        RingT ring{c.from};
        rotateRing(ring, c.centre, c.angle);
        expectPointNear(ring[0], c.to);
    }
}

// With t * s the point (1, 1) is scaled to (2, 2) and then moved to (3, 2). With s * t it is moved
// to (2, 1) first and then scaled to (4, 2).
TEST(RingHelpers, MultiplyMatrixAppliesRightOperandFirst)
{
    Matrix3x3T const t = Matrix3x3T::translation(1, 0);
    Matrix3x3T const s = Matrix3x3T::scaling(2, 2);
    expectPointNear(multiplyMatrix3x3(t, s).apply({1, 1}), {3, 2});
    expectPointNear(multiplyMatrix3x3(s, t).apply({1, 1}), {4, 2});
}

// ---- construction and reading -------------------------------------------------------

TEST(PolygonArray, DefaultIsEmptyMergedWithNoPointBox)
{
    // The minimum above the maximum marks a box without points, and joining any real point to it
    // gives just that point.
    PolygonArrayT const a;
    EXPECT_TRUE(a.isEmpty());
    EXPECT_TRUE(a.isMerged());
    BoxT const b = a.bbox();
    EXPECT_EQ(b.m_Min, PointT(DBL_MAX, DBL_MAX));
    EXPECT_EQ(b.m_Max, PointT(-DBL_MAX, -DBL_MAX));
}

// Holes count only when a lone polygon has an empty outer ring: the boxes (1, 1)-(2, 2) and (3,
// -1)-(4, 0) then join to (1, -1)-(4, 2). In the two-polygon case the hole reaches (3, 3), yet the
// expected maximum stays (1, 1).
TEST(PolygonArray, BoundingBoxRules)
{
    struct Case
    {
        char const* name;
        std::vector<PolygonT> polygons;
        BoxT expected;
    };
    // A hole that sticks out of its outer ring shows which rings are visited.
    PolygonT const holeOutside{box(0, 0, 1, 1), {reversed(box(0.5, 0.5, 3, 3))}};
    Case const cases[] = {
        {"one polygon: outer ring", {squareWithHole()}, {0, 0, 1, 1}},
        {"empty outer ring: holes", {PolygonT{{}, {reversed(box(1, 1, 2, 2)), reversed(box(3, -1, 4, 0))}}},
         {1, -1, 4, 2}},
        {"two polygons: holes never visited", {holeOutside, square(-2, -2, -1, -1)}, {-2, -2, 1, 1}},
        {"only empty rings: no point", {PolygonT{}, PolygonT{}}, {DBL_MAX, DBL_MAX, -DBL_MAX, -DBL_MAX}},
    };
    for (Case const& c : cases)
        EXPECT_EQ(arrayOf(c.polygons).bbox(), c.expected) << c.name;
}

TEST(PolygonArray, SetPolygonsMergedFlagAndCaches)
{
    PolygonArrayT a = arrayOf({square(0, 0, 1, 1)});
    EXPECT_TRUE(a.isMerged());
    // Both values are computed only to fill the caches, so that their absence after setPolygons
    // proves they were dropped.
    a.bbox();
    a.area();
    std::vector<PolygonT> two{square(0, 0, 1, 1), square(0.5, 0, 1.5, 1)};
    a.setPolygons(std::move(two));
    EXPECT_TRUE(two.empty()) << "the argument is left empty";
    EXPECT_FALSE(a.isMerged());
    // Taken before area() runs below, since that call fills the caches again.
    auto const cache = a.cachedValues();
    EXPECT_FALSE(cache.m_Bbox);
    EXPECT_FALSE(cache.m_Area);
    // The two unit squares overlap in half a square, so the union has area 1.5 where a plain sum
    // would give 2.
    EXPECT_DOUBLE_EQ(a.area(), 1.5) << "area merges first";
    EXPECT_TRUE(a.cachedValues().m_Merged);
}

TEST(PolygonArray, PolygonsViewHoldsTheLock)
{
    // The inner scope matters: the view's destructor is what releases the mutex, so the second
    // try_lock can only succeed after the block ends.
    PolygonArrayT a = arrayOf({square(0, 0, 1, 1)});
    {
        auto const view = a.polygons();
        EXPECT_EQ(view.size(), 1u);
        EXPECT_FALSE(a.mutex().try_lock());
    }
    // Must be fatal, because the unlock that follows is only valid if this call took the mutex.
    ASSERT_TRUE(a.mutex().try_lock());
    a.mutex().unlock();
}

// ---- edits ----------------------------------------------------------------------------

TEST(PolygonArray, AddPolygonFoldsCachedUnionFirst)
{
    PolygonArrayT a = arrayOf({square(0, 0, 1, 1), square(0.5, 0, 1.5, 1)});
    a.area(); // caches the union (one polygon)
    a.addPolygon(square(5, 5, 6, 6));
    // The Unlocked accessors take no lock themselves, so the test holds it for all the reads that
    // follow.
    auto const l = a.lock();
    // Had the raw squares been kept, there would be three polygons: two overlapping squares and
    // the new one.
    ASSERT_EQ(a.rawPolygonsUnlocked().size(), 2u) << "union folded, new polygon appended";
    EXPECT_EQ(a.rawPolygonsUnlocked()[1], square(5, 5, 6, 6));
    // The new square touches nothing, yet the flag is false, so false does not by itself mean that
    // polygons overlap.
    EXPECT_FALSE(a.isMergedUnlocked());
    EXPECT_FALSE(a.cachedValuesUnlocked().m_Area);
    EXPECT_FALSE(a.cachedValuesUnlocked().m_Merged);
}

TEST(PolygonArray, ClearDropsEverything)
{
    PolygonArrayT a = arrayOf({square(0, 0, 1, 1), square(2, 0, 3, 1)});
    // Fills the area cache first; otherwise the last check would pass even if clear() left caches
    // alone.
    a.area();
    a.clear();
    EXPECT_TRUE(a.isEmpty());
    EXPECT_TRUE(a.isMerged());
    EXPECT_FALSE(a.cachedValues().m_Area);
}

// An empty target has nothing to combine with, so the source's union and area stay valid and
// travel along. The source must end up like a new array: empty, merged and without an area.
TEST(PolygonArray, AppendMoveIntoEmptyTakesCachedValues)
{
    PolygonArrayT src = arrayOf({square(0, 0, 1, 1), square(0.5, 0, 1.5, 1)});
    src.area();
    PolygonArrayT dst;
    dst.append(std::move(src));
    EXPECT_TRUE(src.isEmpty());
    EXPECT_TRUE(src.isMerged());
    EXPECT_FALSE(src.cachedValues().m_Area);
    auto const cache = dst.cachedValues();
    // Fatal, because the next line dereferences the value.
    ASSERT_TRUE(cache.m_Area);
    EXPECT_DOUBLE_EQ(*cache.m_Area, 1.5);
    EXPECT_TRUE(cache.m_Merged);
}

// A target with content gets one raw polygon of its own plus two from the source, in order, making
// three; using the source's cached union would give two. The merge flag and the box describe the
// old content and must go.
TEST(PolygonArray, AppendMoveIntoNonEmptyTakesRawPolygons)
{
    PolygonArrayT src = arrayOf({square(0, 0, 1, 1), square(0.5, 0, 1.5, 1)});
    src.area(); // a cached union that must not be used
    PolygonArrayT dst = arrayOf({square(5, 5, 6, 6)});
    dst.bbox();
    dst.append(std::move(src));
    EXPECT_TRUE(src.isEmpty());
    auto const l = dst.lock();
    ASSERT_EQ(dst.rawPolygonsUnlocked().size(), 3u);
    EXPECT_EQ(dst.rawPolygonsUnlocked()[2], square(0.5, 0, 1.5, 1));
    EXPECT_FALSE(dst.isMergedUnlocked());
    EXPECT_FALSE(dst.cachedValuesUnlocked().m_Bbox);
}

TEST(PolygonArray, AppendCopyTakesPolygonsToRead)
{
    PolygonArrayT src = arrayOf({square(0, 0, 1, 1), square(0.5, 0, 1.5, 1)});
    src.area(); // polygons to read: the cached union, one polygon
    PolygonArrayT dst = arrayOf({square(5, 5, 6, 6)});
    // The cast makes the argument const, so the copying overload is the one under test. The
    // target's one square and the source's one-polygon union make two.
    dst.append(static_cast<PolygonArrayT const&>(src));
    EXPECT_EQ(dst.polygons().size(), 2u);
    EXPECT_FALSE(dst.isMerged());
    EXPECT_EQ(src.polygons().size(), 1u) << "source unchanged";
    EXPECT_FALSE(src.isEmpty());

    PolygonArrayT empty;
    empty.append(static_cast<PolygonArrayT const&>(src));
    EXPECT_TRUE(empty.cachedValues().m_Area) << "into an empty array: a copy with cached values";
}

// All four two-array operations must throw when both sides are one object, before anything is
// changed. A move that went ahead would empty the array it was about to fill.
TEST(PolygonArray, SameObjectIsRefusedAndLeftAlone)
{
    PolygonArrayT a = arrayOf({square(0, 0, 1, 1)});
    // A reference passes the same object as both operands without writing a = a, which compilers
    // may warn about.
    PolygonArrayT& alias = a;
    // Fails if the operation returns normally; any other exception type escapes the lambda and
    // fails the test too. The size check afterwards takes the lock, so it would hang if a refused
    // operation left the array locked.
    auto expectRefused = [&](auto&& op) {
        try
        {
            op();
            ADD_FAILURE() << "expected OpNotSupportedExceptionT";
        }
        catch (OpNotSupportedExceptionT const& e)
        {
            EXPECT_EQ(e.what(), notSupportedMessage());
        }
        EXPECT_EQ(a.polygons().size(), 1u);
    };
    expectRefused([&] { a = alias; });
    expectRefused([&] { a = std::move(alias); });
    expectRefused([&] { a.append(static_cast<PolygonArrayT const&>(alias)); });
    expectRefused([&] { a.append(std::move(alias)); });
}

TEST(PolygonArray, CopyAndMove)
{
    PolygonArrayT src = arrayOf({square(0, 0, 1, 1), square(0.5, 0, 1.5, 1)});
    src.area();
    PolygonArrayT const copy(src);
    // Compares the optional values themselves, so present against absent would also fail.
    EXPECT_EQ(copy.cachedValues().m_Area, src.cachedValues().m_Area);
    EXPECT_EQ(copy.isMerged(), src.isMerged());

    PolygonArrayT moved(std::move(src));
    EXPECT_TRUE(src.isEmpty());
    EXPECT_FALSE(src.cachedValues().m_Area);
    EXPECT_DOUBLE_EQ(*moved.cachedValues().m_Area, 1.5);

    // The target starts with a square of its own, so the assignments must replace content and not
    // add to it.
    PolygonArrayT assigned = arrayOf({square(7, 7, 8, 8)});
    assigned = copy;
    EXPECT_DOUBLE_EQ(*assigned.cachedValues().m_Area, 1.5);
    EXPECT_FALSE(assigned.cachedValues().m_Bbox) << "absent values are copied as absent";
    assigned = std::move(moved);
    EXPECT_TRUE(moved.isEmpty());
    // One polygon, not two: the cached union survived both the move construction and the move
    // assignment.
    EXPECT_EQ(assigned.polygons().size(), 1u);
}

// Two threads working on the same pair in opposite roles must not deadlock:
// both lock the lower address first.
TEST(PolygonArray, OppositeTwoArrayOperationsDoNotDeadlock)
{
    PolygonArrayT a = arrayOf({square(0, 0, 1, 1)});
    PolygonArrayT b = arrayOf({square(0.5, 0, 1.5, 1)});
    // A deadlock shows up as a test that hangs, not as a failed check, so many rounds are run to
    // make the two threads meet in the critical moment.
    constexpr int kRounds = 2000;
    std::thread t1([&] {
        for (int i = 0; i < kRounds; ++i)
        {
            a = b;
            a.intersects(b);
        }
    });
    std::thread t2([&] {
        for (int i = 0; i < kRounds; ++i)
        {
            b = a;
            b.within(a);
        }
    });
    // Both joins must come before the arrays are read, and before they go out of scope, as the
    // threads use them by reference.
    t1.join();
    t2.join();
    // Both arrays start with one square and assignment replaces the whole content, so the count is
    // one whichever thread came last.
    EXPECT_EQ(a.polygons().size(), 1u);
    EXPECT_EQ(b.polygons().size(), 1u);
}

// ---- transforms -----------------------------------------------------------------------

TEST(PolygonArray, RotateByZeroChangesNothing)
{
    PolygonArrayT a = arrayOf({square(0, 0, 1, 1)});
    a.bbox();
    a.principalAngle();
    // With an angle of zero the centre is irrelevant and even values that depend on direction, the
    // box and the principal angle, stay cached.
    a.rotate({3, 4}, 0.0);
    auto const cache = a.cachedValues();
    EXPECT_TRUE(cache.m_Bbox);
    EXPECT_TRUE(cache.m_PrincipalAngle);
    EXPECT_EQ(a.polygons()->front(), square(0, 0, 1, 1));
}

// Unlike an angle of zero, a whole turn goes through the cache handling of a real rotation: box
// and principal angle are dropped, while the area, which no rotation changes, is kept. The points
// must still come out equal to the originals.
TEST(PolygonArray, RotateByWholeTurnKeepsPointsDropsBoxAndAngle)
{
    PolygonArrayT a = arrayOf({square(0, 0, 1, 1)});
    a.bbox();
    a.principalAngle();
    a.area();
    a.rotate({0.3, 0.2}, 2 * 3.14159265358979);
    auto const cache = a.cachedValues();
    EXPECT_FALSE(cache.m_Bbox);
    EXPECT_FALSE(cache.m_PrincipalAngle);
    EXPECT_TRUE(cache.m_Area);
    EXPECT_EQ(a.polygons()->front(), square(0, 0, 1, 1));
}

TEST(PolygonArray, RotateMovesPointsAndHull)
{
    PolygonArrayT a = arrayOf({square(1, 0, 2, 1)});
    // Caches the hull ring as well as its area, both of which are checked after the rotation.
    a.hullArea();
    a.rotate({0, 0}, std::acos(0.0));
    // The temporary view gives up the lock at the end of this statement, while the reference still
    // points at the array's ring. Nothing may change the array as long as it is in use.
    RingT const& outer = a.polygons()->front().m_Outer;
    // A quarter turn about the origin maps (x, y) to (-y, x), so (1, 0) becomes (0, 1) and (2, 1)
    // becomes (-1, 2).
    expectPointNear(outer[0], {0, 1});
    expectPointNear(outer[2], {-1, 2});
    auto const cache = a.cachedValues();
    ASSERT_TRUE(cache.m_Hull);
    // A new array has no caches, so its hull is computed from the rotated points and checks the
    // rotated cached hull independently.
    PolygonArrayT fresh = arrayOf({PolygonT{outer, {}}});
    EXPECT_NEAR(ringArea(*cache.m_Hull), fresh.hullArea(), 1e-12);
    EXPECT_DOUBLE_EQ(*cache.m_HullArea, 1.0) << "kept";
    BoxT const b = a.bbox();
    EXPECT_NEAR(b.m_Min.m_X, -1, 1e-12);
    EXPECT_NEAR(b.m_Max.m_Y, 2, 1e-12);
}

TEST(PolygonArray, ScaleIdentityAndMirror)
{
    PolygonArrayT a = arrayOf({square(0, 0, 1, 1)});
    a.bbox();
    a.area();
    a.perimeter();
    a.scale(1.0, 1.0);
    EXPECT_TRUE(a.cachedValues().m_Perimeter) << "identity scale is a no-op";

    // Negating x swaps the box's left and right sides, giving (-1, 0)-(0, 1), and turns each
    // ring's orientation round, so rings must be reversed to keep the conventions. The area factor
    // is |-1 * 1| = 1, but the perimeter is dropped.
    a.scale(-1.0, 1.0);
    expectConventions(a);
    auto const cache = a.cachedValues();
    EXPECT_DOUBLE_EQ(*cache.m_Area, 1.0);
    EXPECT_EQ(*cache.m_Bbox, BoxT(-1, 0, 0, 1));
    EXPECT_FALSE(cache.m_Perimeter);
}

TEST(PolygonArray, ScaleUpdatesAreaBoxAndHull)
{
    PolygonArrayT a = arrayOf({squareWithHole()});
    a.area();
    a.hullArea();
    a.bbox();
    // Areas grow by |2 * -3| = 6, so 0.75 becomes 4.5 and the hull's 1 becomes 6. The y range 0..1
    // maps to 0..-3 and has to be reordered to -3..0.
    a.scale(2.0, -3.0);
    expectConventions(a);
    auto const cache = a.cachedValues();
    EXPECT_DOUBLE_EQ(*cache.m_Area, 0.75 * 6);
    EXPECT_DOUBLE_EQ(*cache.m_HullArea, 6.0);
    EXPECT_EQ(*cache.m_Bbox, BoxT(0, -3, 2, 0));
    EXPECT_GT(ringArea(*cache.m_Hull), 0.0);
    // Copies the polygons out while the view is alive, so that area() is computed from the scaled
    // points and not read from the cache.
    PolygonArrayT fresh = arrayOf(std::vector<PolygonT>(a.polygons().get()));
    EXPECT_DOUBLE_EQ(fresh.area(), *cache.m_Area);
}

// Fault: mirroring the cached no-point box of an empty array used to turn it
// into the whole plane (-DBL_MAX..DBL_MAX), which readers take as a real box.
TEST(PolygonArray, ScaleOfEmptyArrayKeepsNoPointBox)
{
    PolygonArrayT a;
    a.bbox();
    // The factor of 2 matters as well: DBL_MAX * 2 overflows to infinity if the no-point box is
    // scaled like a real one.
    a.scale(-1.0, 2.0);
    BoxT const b = a.bbox();
    EXPECT_EQ(b.m_Min, PointT(DBL_MAX, DBL_MAX));
    EXPECT_EQ(b.m_Max, PointT(-DBL_MAX, -DBL_MAX));
}

TEST(PolygonArray, MirroringTransformRestoresOrientationAndClosesRings)
{
    Matrix3x3T const mirrorX({-1, 0, 0, 0, 1, 0, 0, 0, 1});
    PolygonT open = square(0, 0, 1, 1);
    // Removing the closing point leaves four points, so five after the mirror means the ring was
    // closed.
    open.m_Outer.pop_back();
    PolygonArrayT a = arrayOf({squareWithHole(), open});
    a.transform(mirrorX);
    expectConventions(a);
    // No area was asked for, so there is no cached union to fold and the open square is still the
    // second polygon.
    EXPECT_EQ(a.polygons()->at(1).m_Outer.size(), 5u) << "open ring closed";

    PolygonArrayT b = arrayOf({open});
    b.transform(Matrix3x3T::translation(1, 1));
    EXPECT_EQ(b.polygons()->front().m_Outer.size(), 4u) << "no mirror: open rings stay open";
}

// Unlike scale(1, 1), an identity matrix is no shortcut: perimeter, box and principal angle are
// dropped. The area stays because its factor is 1.
TEST(PolygonArray, IdentityTransformKeepsPointsAndArea)
{
    PolygonArrayT a = arrayOf({squareWithHole()});
    a.area();
    a.perimeter();
    a.bbox();
    a.principalAngle();
    a.transform(Matrix3x3T::identity());
    EXPECT_EQ(a.polygons()->front(), squareWithHole());
    auto const cache = a.cachedValues();
    EXPECT_DOUBLE_EQ(*cache.m_Area, 0.75);
    EXPECT_FALSE(cache.m_Perimeter);
    EXPECT_FALSE(cache.m_Bbox);
    EXPECT_FALSE(cache.m_PrincipalAngle);
}

// Fault: cached areas were multiplied by the product of the row lengths of
// the linear part, which is wrong for shears and rotated non-uniform scales;
// an affine map scales areas by |det|.
TEST(PolygonArray, TransformScalesCachedAreasByDeterminant)
{
    double const c = std::cos(0.5);
    double const s = std::sin(0.5);
    struct Case
    {
        char const* name;
        Matrix3x3T m;
    };
    // The values of |det| are 1, 1, 3 and 4 in this order, so the area 0.75 becomes 0.75, 0.75,
    // 2.25 and 3. For the shear the row lengths are sqrt(2) and 1, whose product would wrongly
    // give a factor of about 1.41.
    Case const cases[] = {
        {"shear", Matrix3x3T({1, 1, 0, 0, 1, 0, 0, 0, 1})},
        {"rotated non-uniform scale",
         multiplyMatrix3x3(Matrix3x3T::rotation(0.5), Matrix3x3T::scaling(2, 0.5)) *
             Matrix3x3T::rotation(-0.5)},
        {"mirror with translation", Matrix3x3T({-2, 0, 3, 0, 1.5, -1, 0, 0, 1})},
        {"rotation and scale", Matrix3x3T({2 * c, -2 * s, 1, 2 * s, 2 * c, 1, 0, 0, 1})},
    };
    for (Case const& k : cases)
    {
        PolygonArrayT a = arrayOf({squareWithHole()});
        a.area();
        a.hullArea();
        a.transform(k.m);
        expectConventions(a);
        auto const cache = a.cachedValues();
        PolygonArrayT fresh = arrayOf(std::vector<PolygonT>(a.polygons().get()));
        EXPECT_NEAR(*cache.m_Area, fresh.area(), 1e-12) << k.name;
        EXPECT_NEAR(*cache.m_HullArea, fresh.hullArea(), 1e-12) << k.name;
        // The hull ring itself is mapped along with its area, and a mirror must leave it
        // clockwise, or this signed area would be negative.
        EXPECT_NEAR(ringArea(*cache.m_Hull), fresh.hullArea(), 1e-12) << k.name;
    }
}

// The divisor is 0.5 * x + 1, so the scale differs from place to place and no single factor can
// update the areas. At (1, 1) it is 1.5, which gives the expected corner (1 / 1.5, 1 / 1.5).
TEST(PolygonArray, ProjectiveTransformDropsAreaCaches)
{
    PolygonArrayT a = arrayOf({square(0, 0, 1, 1)});
    a.area();
    a.hullArea();
    a.transform(Matrix3x3T({1, 0, 0, 0, 1, 0, 0.5, 0, 1}));
    auto const cache = a.cachedValues();
    EXPECT_FALSE(cache.m_Area);
    EXPECT_FALSE(cache.m_HullArea);
    expectPointNear(a.polygons()->front().m_Outer[2], {1 / 1.5, 1 / 1.5});
}

// Swapping x and y is a reflection: areas stay the same, here 2 - 0.5 = 1.5, but each ring's
// orientation flips and must be restored. The 2 by 1 box becomes 1 by 2.
TEST(PolygonArray, SwapUVMirrorsAcrossDiagonal)
{
    PolygonArrayT a = arrayOf({PolygonT{box(0, 0, 2, 1), {reversed(box(0.5, 0.25, 1.5, 0.75))}}});
    a.bbox();
    a.area();
    a.hullArea();
    a.swapUV();
    expectConventions(a);
    auto const cache = a.cachedValues();
    EXPECT_EQ(*cache.m_Bbox, BoxT(0, 0, 1, 2));
    EXPECT_DOUBLE_EQ(*cache.m_Area, 1.5);
    EXPECT_GT(ringArea(*cache.m_Hull), 0.0);
    PolygonArrayT fresh = arrayOf(std::vector<PolygonT>(a.polygons().get()));
    EXPECT_EQ(fresh.bbox(), BoxT(0, 0, 1, 2));
    EXPECT_DOUBLE_EQ(fresh.area(), 1.5);
}

TEST(PolygonArray, TransformsFoldTheCachedUnion)
{
    PolygonArrayT a = arrayOf({square(0, 0, 1, 1), square(0.5, 0, 1.5, 1)});
    a.area();
    // The union of area 1.5 is what gets scaled, by 2 * 2, which gives 6 from a single polygon;
    // the raw squares are gone afterwards.
    a.scale(2.0, 2.0);
    EXPECT_TRUE(a.isMerged());
    EXPECT_EQ(a.polygons().size(), 1u);
    EXPECT_DOUBLE_EQ(a.area(), 6.0);
}

} // namespace
} // namespace tgrx_core
