/*
 * Checks points, boxes and 3x3 matrices on small values worked out by hand. Results that come out
 * exact are compared for equality, while matrix products and inverses, which round on the way, get
 * a tolerance of 1e-12. Several cases fix choices a caller may trip over: script accessors that
 * narrow to float, strict against inclusive box tests, and the order in which a matrix product
 * applies its factors.
 */
#include "foundation/geometry.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <stdexcept>

using namespace tgrx_core;

namespace
{
BoxT box(double x0, double y0, double x1, double y1) { return {{x0, y0}, {x1, y1}}; }
} // namespace

TEST(Point, ScriptAccessorsRoundThroughFloat)
{
    // 0.1 has no exact binary form, and its nearest float and nearest double differ, so a trip
    // through float becomes visible.
    PointT p(0.1, 0.2);
    EXPECT_EQ(p.m_X, 0.1); // constructed values stay doubles
    EXPECT_EQ(p.x(), 0.1f);
    p.setX(0.1f);
    EXPECT_EQ(p.m_X, double(0.1f));
    EXPECT_NE(p.m_X, 0.1);
}

TEST(Point, ArithmeticAndSignedZero)
{
    // 0.0 and -0.0 compare equal, so only signbit can tell a true negation from a subtraction from
    // zero.
    PointT const n = -PointT(0.0, 0.0);
    EXPECT_TRUE(std::signbit(n.m_X) && std::signbit(n.m_Y));
    // (1, 2) becomes (4, 6), then (3, 5), then (6, 10).
    PointT a(1, 2);
    a += PointT(3, 4);
    a -= PointT(1, 1);
    a *= 2.0f;
    EXPECT_EQ(a, PointT(6, 10));
    EXPECT_EQ(0.5f * a, PointT(3, 5));
}

TEST(Box, Measures)
{
    BoxT const b = box(1, 2, 4, 8);
    EXPECT_EQ(b.width(), 3);
    EXPECT_EQ(b.height(), 6);
    EXPECT_EQ(b.area(), 18);
    EXPECT_EQ(b.center(), PointT(2.5, 5));
}

TEST(Box, FlippedBoxIsNeutralForCombine)
{
    // These values fit a low corner at plus infinity and a high corner at minus infinity: two
    // negative infinite sides multiply to a positive area, and the centre adds opposite
    // infinities, which gives NaN.
    BoxT const& f = BoxT::flippedBox();
    EXPECT_EQ(f.width(), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(f.area(), std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(f.center().m_X));

    BoxT b = box(0, 0, 1, 2);
    b.combine(f);
    EXPECT_EQ(b, box(0, 0, 1, 2));
    BoxT g = f;
    g.combine(box(-1, 3, 2, 4));
    EXPECT_EQ(g, box(-1, 3, 2, 4));
}

TEST(Box, IntersectsIsStrict)
{
    struct Case
    {
        BoxT a, b;
        bool expected;
    } const cases[] = {
        {box(0, 0, 1, 1), box(1, 0, 2, 1), false},       // shared edge
        {box(0, 0, 1, 1), box(1, 1, 2, 2), false},       // shared corner
        {box(0, 0, 1, 1), box(0.999, 0.999, 2, 2), true}, // any positive overlap
        {box(0, 0, 1, 1), box(0.2, 0.2, 0.4, 0.4), true}, // inside
        {box(0, 0, 1, 1), box(2, 2, 3, 3), false},
    };
    // Both orders are tried, since the answer must not depend on which box asks.
    for (auto const& c : cases)
    {
        EXPECT_EQ(c.a.intersects(c.b), c.expected);
        EXPECT_EQ(c.b.intersects(c.a), c.expected);
    }
}

TEST(Box, WithinIsInclusiveForNonDegenerateBoxes)
{
    BoxT const outer = box(0, 0, 2, 2);
    // Equal edges count as within, unlike intersects, for which touching edges do not count.
    EXPECT_TRUE(outer.within(outer));
    EXPECT_TRUE(box(0, 0, 1, 2).within(outer));
    EXPECT_FALSE(box(0, 0, 0, 1).within(outer)); // zero width: never within
    EXPECT_FALSE(box(0, 0, 0, 1).within(box(0, 0, 0, 1)));
    EXPECT_FALSE(box(-0.1, 0, 1, 1).within(outer));
}

TEST(Box, TilingTruncatesTowardZero)
{
    BoxT const b = box(0, 0, 2, 3);
    // The second argument is the number of columns: 7 % 3 = 1 and 7 / 3 = 2 give tile (1, 2),
    // whose corner lies at 1 * 2 = 2 and 2 * 3 = 6. For -1 the remainder is -1 and the quotient 0.
    EXPECT_EQ(b.tileFromNumber(7, 3), b.tile(1, 2));
    EXPECT_EQ(b.tileFromNumber(-1, 3), b.tile(-1, 0));
    EXPECT_EQ(b.tile(1, 2), box(2, 6, 4, 9));
    EXPECT_THROW(b.tileFromNumber(1, 0), std::invalid_argument);
    // INT_MIN / -1 does not fit an int and is undefined in C++, so it is refused just like the
    // zero divisor.
    EXPECT_THROW(b.tileFromNumber(INT_MIN, -1), std::invalid_argument);
}

TEST(Matrix, DefaultIsIdentity)
{
    EXPECT_EQ(Matrix3x3T(), Matrix3x3T::identity());
}

TEST(Matrix, ProductAppliesRightOperandFirst)
{
    // Rotation and uneven scaling do not commute, so a product with its factors swapped would move
    // p elsewhere.
    Matrix3x3T const a = Matrix3x3T::translation(1, 2) * Matrix3x3T::rotation(0.3);
    Matrix3x3T const b = Matrix3x3T::scaling(2, -3) * Matrix3x3T::translation(-0.5, 4);
    PointT const p(0.7, -1.3);
    PointT const lhs = (a * b).apply(p);
    PointT const rhs = a.apply(b.apply(p));
    EXPECT_NEAR(lhs.m_X, rhs.m_X, 1e-12);
    EXPECT_NEAR(lhs.m_Y, rhs.m_Y, 1e-12);
}

TEST(Matrix, Inverse)
{
    Matrix3x3T const m = Matrix3x3T::translation(3, -2) * Matrix3x3T::rotation(1.1) * Matrix3x3T::scaling(2, 5);
    Matrix3x3T const id = m * m.inverse();
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j)
            EXPECT_NEAR(id(i, j), i == j ? 1.0 : 0.0, 1e-12);

    // Row swap: the pivot search swaps rows instead of failing on the zero.
    Matrix3x3T const swap({0, 1, 0, 1, 0, 0, 0, 0, 1});
    // Swapping x and y twice restores them, so this matrix is its own inverse.
    EXPECT_EQ(swap.inverse(), swap);
}

TEST(Matrix, SingularThrows)
{
    Matrix3x3T const zero({0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_THROW(
        {
            try
            {
                zero.inverse();
            }
            catch (std::invalid_argument const& e)
            {
                // EXPECT_THROW sees only the type, so the message is checked here and the
                // exception thrown on for the macro to catch.
                EXPECT_STREQ(e.what(), "Matrix not inversible");
                throw;
            }
        },
        std::invalid_argument);
    // The second row is twice the first, so no entry pattern gives the singularity away; it shows
    // only once elimination leaves 4 - 2 * 2 = 0.
    Matrix3x3T const rank2({1, 2, 0, 2, 4, 0, 0, 0, 1});
    EXPECT_THROW(rank2.inverse(), std::invalid_argument);
}
