// Orientation of islands to 3D space: which axis pair is tried first, the
// fallback when its axis has no image in UV, the angle margin, the pivot,
// islands left out, and the errors of bad axis flags.

#include "algorithms/orientation_3d.hpp"

#include "island/island.hpp"
#include "island/topology/topology_chunk.hpp"
#include "similarity_fixtures.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace similarity_fixtures;

namespace
{

constexpr auto kX = TGRX_AXIS::X;
constexpr auto kY = TGRX_AXIS::Y;
constexpr auto kZ = TGRX_AXIS::Z;
constexpr auto kU = TGRX_AXIS::X; // as a UV direction: +U
constexpr auto kV = TGRX_AXIS::Y; // as a UV direction: +V
constexpr auto kMinusX = static_cast<TGRX_AXIS>(8);
constexpr auto kLocal = TGRX_COORD_SPACE::LOCAL;

// The direction in which the 3D axis runs across the island in UV.
Float2T imageOf(IslandT const& island, TGRX_AXIS axis, TGRX_COORD_SPACE space = kLocal)
{
    std::optional<Float2T> const image = island.getTopology().axisImage(static_cast<int>(axis), space);
    EXPECT_TRUE(image.has_value());
    return image.value_or(Float2T{0.0f, 0.0f});
}

void expectImage(IslandT const& island, TGRX_AXIS axis, float u, float v, TGRX_COORD_SPACE space = kLocal)
{
    Float2T const image = imageOf(island, axis, space);
    EXPECT_NEAR(image[0], u, 1e-4);
    EXPECT_NEAR(image[1], v, 1e-4);
}

IslandHandleT onlyIsland(IslandSetHandleT const& set)
{
    EXPECT_EQ(set->size(), 1u);
    return set->empty() ? IslandHandleT() : (*set)[0];
}

} // namespace

// A flat island in the XY plane: Z is its normal (match 1), X lies in it
// (match 0), so the pair of X is tried first and X ends up along +U.
TEST(Orientation3d, AxisInTheSurfaceIsTriedFirst)
{
    IslandFactoryT factory;
    IslandHandleT const island = factory.island(lPiece(), {0.5, false, 0.3, 2.0, 1.0});
    expectImage(*island, kX, std::cos(0.5f), std::sin(0.5f));
    for (int const margin : {0, -30})
    {
        IslandHandleT const turned =
            onlyIsland(orientTo3dSpace(*setOf({island}), kZ, kV, kX, kU, kLocal, margin));
        ASSERT_TRUE(turned);
        expectImage(*turned, kX, 1.0f, 0.0f);
    }
}

// With a margin of 90 degrees every second axis counts as lying in the
// surface, so the first pair is tried first; Z has no image in a flat island
// and the second pair takes over.
TEST(Orientation3d, SecondPairServesWhenTheFirstAxisHasNoImage)
{
    IslandFactoryT factory;
    IslandHandleT const island = factory.island(lPiece(), {2.0, false, 0.3, 0.0, 0.0});
    IslandHandleT const turned = onlyIsland(orientTo3dSpace(*setOf({island}), kZ, kV, kX, kU, kLocal, 90));
    ASSERT_TRUE(turned);
    expectImage(*turned, kX, 1.0f, 0.0f);
}

// Both axes in the surface: a tie, and the first pair wins.
TEST(Orientation3d, FirstPairWinsATie)
{
    IslandFactoryT factory;
    IslandHandleT const island = factory.island(lPiece(), {1.0, true, 0.3, 0.0, 0.0});
    IslandHandleT const turned = onlyIsland(orientTo3dSpace(*setOf({island}), kX, kV, kY, kU, kLocal, 0));
    ASSERT_TRUE(turned);
    expectImage(*turned, kX, 0.0f, 1.0f);
}

struct DirectionCaseT
{
    TGRX_AXIS m_Axis3d;
    int m_Axis2d;
    TGRX_COORD_SPACE m_Space;
    float m_U; // where +X runs afterwards
    float m_V;
};

// Shown in test logs instead of the raw bytes of the case.
void PrintTo(DirectionCaseT const& c, std::ostream* os)
{
    *os << "axis " << static_cast<int>(c.m_Axis3d) << " to flags " << c.m_Axis2d << ", space "
        << static_cast<int>(c.m_Space) << ", +X along (" << c.m_U << ", " << c.m_V << ")";
}

class Orientation3dDirections : public ::testing::TestWithParam<DirectionCaseT>
{
};

TEST_P(Orientation3dDirections, AxisEndsUpAlongTheUvDirection)
{
    DirectionCaseT const& c = GetParam();
    IslandFactoryT factory;
    IslandHandleT const island =
        factory.island(starPiece({1, 0.4f, 0.9f, 0.5f, 0.7f}), {-0.8, false, 0.5, 1.0, 1.0});
    IslandHandleT const turned = onlyIsland(orientTo3dSpace(
        *setOf({island}), c.m_Axis3d, static_cast<TGRX_AXIS>(c.m_Axis2d), kZ, kU, c.m_Space, 0));
    ASSERT_TRUE(turned);
    expectImage(*turned, kX, c.m_U, c.m_V, c.m_Space);
    // Turned about the centre of its UV box, which stays where it was.
    PointT const pivot = island->getTopology().uvBox().center();
    PointT const moved = turned->getMatrix().apply(pivot);
    EXPECT_NEAR(moved.m_X, pivot.m_X, 1e-6);
    EXPECT_NEAR(moved.m_Y, pivot.m_Y, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Flags, Orientation3dDirections,
                         ::testing::Values(DirectionCaseT{kX, 1, kLocal, 1, 0},
                                           DirectionCaseT{kX, 2, kLocal, 0, 1},
                                           DirectionCaseT{kX, 8, kLocal, -1, 0},
                                           DirectionCaseT{kX, 16, TGRX_COORD_SPACE::GLOBAL, 0, -1},
                                           DirectionCaseT{kMinusX, 1, kLocal, -1, 0},
                                           DirectionCaseT{kY, 1, kLocal, 0, -1}));

// Many islands, turned in parallel: every island with 3D data is in the
// result once, derived from its input island; islands without 3D data are
// left out.
TEST(Orientation3d, EveryIslandWithAnImageIsTurned)
{
    IslandFactoryT factory;
    std::vector<IslandHandleT> islands;
    std::set<IslandT const*> expected;
    for (int i = 0; i < 40; ++i)
    {
        bool const with3d = i % 5 != 0;
        islands.push_back(factory.island(lPiece(), {0.37 * i, i % 2 == 1, 0.2, 0.7 * i, 0.0},
                                         IslandFactoryT::unsetSlots(), with3d));
        if (with3d)
            expected.insert(islands.back().get());
    }
    IslandSetHandleT const result = orientTo3dSpace(*setOf(islands), kX, kU, kY, kV, kLocal, 10);
    std::set<IslandT const*> parents;
    for (IslandHandleT const& turned : *result)
    {
        ASSERT_EQ(turned->getParentCount(), 1);
        IslandHandleT const parent = turned->getParents().front();
        EXPECT_TRUE(parent->isProtected());
        parents.insert(parent.get());
        expectImage(*turned, kX, 1.0f, 0.0f);
    }
    EXPECT_EQ(result->size(), expected.size());
    EXPECT_EQ(parents, expected);
    EXPECT_TRUE(orientTo3dSpace(*IslandSetT::create(), kX, kU, kY, kV, kLocal, 0)->empty());
}

TEST(Orientation3d, BadAxisFlagsFail)
{
    IslandFactoryT factory;
    IslandSetHandleT const set = setOf({factory.island(lPiece())});
    EXPECT_EQ(errorText([&] { orientTo3dSpace(*set, static_cast<TGRX_AXIS>(3), kU, kY, kV, kLocal, 0); }),
              "axis");
    EXPECT_EQ(errorText([&] { orientTo3dSpace(*set, kX, kU, TGRX_AXIS::NONE, kV, kLocal, 0); }), "axis");
    EXPECT_EQ(errorText([&] { orientTo3dSpace(*set, kX, static_cast<TGRX_AXIS>(4), kY, kV, kLocal, 0); }),
              "axis2d");
    // A UV direction is looked at only where the 3D axis has an image.
    IslandSetHandleT const flat = setOf({factory.island(lPiece(), {}, IslandFactoryT::unsetSlots(), false)});
    EXPECT_TRUE(orientTo3dSpace(*flat, kX, static_cast<TGRX_AXIS>(4), kY, kV, kLocal, 0)->empty());
    EXPECT_EQ(errorText([&] { orientTo3dSpace(*setOf({IslandHandleT()}), kX, kU, kY, kV, kLocal, 0); }),
              "Island set holds an empty island handle");
}
