/*
 * Checks how a strategy and a start corner become a transform into a packing frame, and how the
 * extents of the packed region start and grow in that frame. The transform tests compare matrices
 * with ones built by the helpers here, then map the corners of a box there and back. The extent
 * tests use plain numbers, since the growth rule depends on the strategy and on whether packing
 * fails on no space. The last test builds the controller from a task's stage instead of from
 * explicit parameters.
 */
#include "pack/pack_strategy_controller.hpp"

#include "pack_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

using namespace tgrx_core;

namespace
{

using S = TGRX_PACK_STRATEGY;
using C = TGRX_BOX_CORNER;

// These are not exactly 0 and 1: FixedPointImages pins kC to about -4.37e-08 and kS to just under
// 1. Expected matrices must use the same constants, because they are compared exactly.
constexpr double kC = PackStrategyControllerT::kQuarterTurnCos;
constexpr double kS = PackStrategyControllerT::kQuarterTurnSin;

PackStrategyParamsT strategy(S s, C c)
{
    PackStrategyParamsT params;
    params.setStrategy(s);
    params.setStartCorner(c);
    return params;
}

// With factors of 1 or -1 the matrix is its own inverse, which is why the table lists the same
// mirror twice. mirror(1, 1) is the identity.
std::array<double, 9> mirror(double a, double b)
{
    return {a, 0.0, 0.0, 0.0, b, 0.0, 0.0, 0.0, 1.0};
}

// D(a, b) R(theta) and its inverse R(-theta) D(a, b).
std::array<double, 9> mirroredTurn(double a, double b)
{
    // Values are in row order. For a = -1, b = 1 the point (x, y) goes to nearly (y, x), which
    // swaps the axes and keeps the bottom left corner at the minimum.
    return {a * kC, -a * kS, 0.0, b * kS, b * kC, 0.0, 0.0, 0.0, 1.0};
}
std::array<double, 9> mirroredTurnInverse(double a, double b)
{
    // The inverse of a product reverses the factors, so the signs a and b scale columns here,
    // where they scale rows in the forward matrix.
    return {kC * a, kS * b, 0.0, -kS * a, kC * b, 0.0, 0.0, 0.0, 1.0};
}

PointT corner(BoxT const& box, C c)
{
    switch (c)
    {
    case C::BOTTOM_LEFT:
        return box.m_Min;
    case C::BOTTOM_RIGHT:
        return {box.m_Max.m_X, box.m_Min.m_Y};
    case C::TOP_RIGHT:
        return box.m_Max;
    case C::TOP_LEFT:
        return {box.m_Min.m_X, box.m_Max.m_Y};
    }
    // Reached only for a value that matches none of the cases.
    return {};
}

} // namespace

// AUTOMATIC resolves to the vertical strategy when packing fails on no space and to SQUARE
// otherwise, and in both cases the requested corner is dropped for the bottom left. Explicit
// strategies keep their corner. Vertical and square need no transform at the bottom left and a
// plain mirror elsewhere; horizontal needs a turn at every corner.
TEST(PackStrategyController, TransformPerStrategyAndCorner)
{
    struct CaseT
    {
        S strategy;
        C corner;
        bool failOnNoSpace;
        S resolved;
        C resolvedCorner;
        bool transform;
        std::array<double, 9> matrix, inverse;
    };
    // Fills the matrix columns of rows without a transform; those rows leave the loop body before
    // matrices are compared.
    std::array<double, 9> const none = mirror(1.0, 1.0);
    std::vector<CaseT> const cases = {
        {S::AUTOMATIC, C::TOP_RIGHT, true, S::SIDE_TO_SIDE_VERT, C::BOTTOM_LEFT, false, none, none},
        {S::AUTOMATIC, C::TOP_LEFT, false, S::SQUARE, C::BOTTOM_LEFT, false, none, none},
        {S::SIDE_TO_SIDE_VERT, C::BOTTOM_LEFT, true, S::SIDE_TO_SIDE_VERT, C::BOTTOM_LEFT, false, none, none},
        {S::SIDE_TO_SIDE_VERT, C::BOTTOM_RIGHT, true, S::SIDE_TO_SIDE_VERT, C::BOTTOM_RIGHT, true, mirror(-1, 1),
         mirror(-1, 1)},
        {S::SIDE_TO_SIDE_VERT, C::TOP_RIGHT, false, S::SIDE_TO_SIDE_VERT, C::TOP_RIGHT, true, mirror(-1, -1),
         mirror(-1, -1)},
        {S::SIDE_TO_SIDE_VERT, C::TOP_LEFT, false, S::SIDE_TO_SIDE_VERT, C::TOP_LEFT, true, mirror(1, -1),
         mirror(1, -1)},
        {S::SQUARE, C::BOTTOM_LEFT, false, S::SQUARE, C::BOTTOM_LEFT, false, none, none},
        {S::SQUARE, C::BOTTOM_RIGHT, false, S::SQUARE, C::BOTTOM_RIGHT, true, mirror(-1, 1), mirror(-1, 1)},
        {S::SQUARE, C::TOP_RIGHT, true, S::SQUARE, C::TOP_RIGHT, true, mirror(-1, -1), mirror(-1, -1)},
        {S::SQUARE, C::TOP_LEFT, true, S::SQUARE, C::TOP_LEFT, true, mirror(1, -1), mirror(1, -1)},
        {S::SIDE_TO_SIDE_HORI, C::BOTTOM_LEFT, true, S::SIDE_TO_SIDE_HORI, C::BOTTOM_LEFT, true,
         mirroredTurn(-1, 1), mirroredTurnInverse(-1, 1)},
        {S::SIDE_TO_SIDE_HORI, C::BOTTOM_RIGHT, false, S::SIDE_TO_SIDE_HORI, C::BOTTOM_RIGHT, true,
         mirroredTurn(-1, -1), mirroredTurnInverse(-1, -1)},
        {S::SIDE_TO_SIDE_HORI, C::TOP_RIGHT, true, S::SIDE_TO_SIDE_HORI, C::TOP_RIGHT, true, mirroredTurn(1, -1),
         mirroredTurnInverse(1, -1)},
        {S::SIDE_TO_SIDE_HORI, C::TOP_LEFT, false, S::SIDE_TO_SIDE_HORI, C::TOP_LEFT, true, mirroredTurn(1, 1),
         mirroredTurnInverse(1, 1)},
    };
    // Off the origin, with unequal sides and four different coordinates, so that a swapped axis or
    // a wrong sign moves a corner visibly.
    BoxT const box(0.5, 1.0, 1.5, 3.0);
    for (auto const& c : cases)
    {
        SCOPED_TRACE(std::to_string(int(c.strategy)) + "/" + std::to_string(int(c.corner)) + " fail " +
                     std::to_string(c.failOnNoSpace));
        PackStrategyControllerT const controller(strategy(c.strategy, c.corner), c.failOnNoSpace, 1.0);
        EXPECT_EQ(controller.getStrategy(), c.resolved);
        EXPECT_EQ(controller.getStartCorner(), c.resolvedCorner);
        // An assertion, not an expectation: with the wrong answer here the matrix checks below
        // would mean nothing, so the test stops.
        ASSERT_EQ(controller.hasTransform(), c.transform);
        if (!c.transform)
            continue;
        EXPECT_EQ(controller.getMatrix().values(), c.matrix);
        EXPECT_EQ(controller.getInverse().values(), c.inverse);

        // The requested corner becomes the minimum corner of the frame box.
        std::array<PointT, 4> images;
        // The casts rely on the four corner enumerators having the values 0 to 3; images is
        // indexed by the same values.
        for (int i = 0; i < 4; ++i)
            images[i] = controller.getMatrix().apply(corner(box, static_cast<C>(i)));
        // For the square strategy at the top right, (1.5, 3) maps to (-1.5, -3), which is the
        // minimum of the mirrored box.
        PointT const start = images[static_cast<int>(c.corner)];
        for (PointT const& p : images)
        {
            // The slack covers kC not being zero: times a coordinate of at most 3 it shifts an
            // image by about 1.3e-07.
            EXPECT_GE(p.m_X, start.m_X - 1e-6);
            EXPECT_GE(p.m_Y, start.m_Y - 1e-6);
        }
        // And back.
        for (int i = 0; i < 4; ++i)
        {
            PointT const back = controller.getInverse().apply(images[i]);
            PointT const original = corner(box, static_cast<C>(i));
            // This can be much tighter than the check above, since the squares of kC and kS add up
            // to 1 almost exactly and the round trip cancels the shift.
            EXPECT_NEAR(back.m_X, original.m_X, 1e-12);
            EXPECT_NEAR(back.m_Y, original.m_Y, 1e-12);
        }
    }
}

TEST(PackStrategyController, FixedPointImages)
{
    PackStrategyControllerT const square(strategy(S::SQUARE, C::TOP_LEFT), false, 1.0);
    EXPECT_EQ(square.getMatrix().apply({0.0, 2.0}), PointT(0.0, -2.0));
    EXPECT_EQ(square.getMatrix().apply({1.0, 0.0}), PointT(1.0, -0.0));

    PackStrategyControllerT const horizontal(strategy(S::SIDE_TO_SIDE_HORI, C::BOTTOM_LEFT), true, 1.0);
    // The image of (1, 0) is the first column of the matrix, here -kC and kS, so this fixes the
    // sign and the exact value of both constants.
    PointT const u = horizontal.getMatrix().apply({1.0, 0.0});
    EXPECT_EQ(u.m_X, 4.371139000186241e-08);
    EXPECT_EQ(u.m_Y, 0.999999999999999);
}

// The second box number acts as a width to height ratio. Strip strategies that fail on no space
// keep the box width and let only the height follow the top. The other rows keep the ratio: for
// right 3, top 1 and ratio 2 the width is max(3, 1 * 2) = 3 and the height 3 / 2 = 1.5. With area
// extents the start fits the island area: sqrt(8 * 2) = 4 wide and 4 / 2 = 2 high.
TEST(PackStrategyController, Extents)
{
    struct CaseT
    {
        char const* what;
        S strategy;
        bool failOnNoSpace;
        double area;
        StrategyBoxT box;
        ExtentsT init;
        double right, top;
        ExtentsT grown;
    } const cases[] = {
        {"automatic, fail on no space", S::AUTOMATIC, true, 5.0, {3.0, 2.0}, {3.0, 0.0}, 1.0, 0.5, {3.0, 0.5}},
        {"vertical", S::SIDE_TO_SIDE_VERT, true, 5.0, {3.0, 2.0}, {3.0, 0.0}, 2.0, 0.7, {3.0, 0.7}},
        {"horizontal", S::SIDE_TO_SIDE_HORI, true, 5.0, {1.0, 0.5}, {1.0, 0.0}, 0.2, 1.5, {1.0, 1.5}},
        {"square, wide shape", S::SQUARE, true, 5.0, {4.0, 2.0}, {0.0, 0.0}, 3.0, 1.0, {3.0, 1.5}},
        {"square, tall shape", S::SQUARE, true, 5.0, {4.0, 2.0}, {0.0, 0.0}, 1.0, 1.0, {2.0, 1.0}},
        {"automatic, area extents", S::AUTOMATIC, false, 8.0, {4.0, 2.0}, {4.0, 2.0}, 3.0, 1.0, {3.0, 1.5}},
        {"vertical, area extents", S::SIDE_TO_SIDE_VERT, false, 8.0, {4.0, 2.0}, {4.0, 2.0}, 1.0, 1.0, {2.0, 1.0}},
        {"no area", S::SQUARE, false, 0.0, {4.0, 2.0}, {0.0, 0.0}, 0.0, 0.0, {0.0, 0.0}},
    };
    for (auto const& c : cases)
    {
        PackStrategyControllerT const controller(strategy(c.strategy, C::BOTTOM_LEFT), c.failOnNoSpace, c.area);
        EXPECT_EQ(controller.initExtents(c.box), c.init) << c.what;
        EXPECT_EQ(controller.growExtents(c.box, c.right, c.top), c.grown) << c.what;
    }
}

// Built from a task's stage: the standard policy does not fail on no space,
// so the extents start from the stage's island area.
TEST(PackStrategyController, FromAStage)
{
    pack_fixtures::PackStagesT stages;
    auto params = std::make_shared<StageParamsT>();
    params->setPackStrategy(strategy(S::SQUARE, C::TOP_RIGHT));
    PackTaskT task(0, PackParamsT());
    task.addStage(*pack_fixtures::PackStagesT::stage({stages.strips({2.0f})},
                                                     pack_fixtures::PackStagesT::target({BoxT(0, 0, 1, 1)}), 0, params));
    PackStrategyControllerT const controller(task.getStages().front());
    EXPECT_TRUE(controller.hasTransform());
    // Mirroring both axes shows that the strategy and corner were read from the stage's own
    // parameters.
    EXPECT_EQ(controller.getMatrix().values(), mirror(-1, -1));
    // The ratio is 0.5 and the expected extents cover an area of 2: sqrt(2 * 0.5) = 1 wide and 1 /
    // 0.5 = 2 high.
    ExtentsT const init = controller.initExtents({1.0, 0.5});
    EXPECT_DOUBLE_EQ(init.m_Width, 1.0);
    EXPECT_DOUBLE_EQ(init.m_Height, 2.0);
}
