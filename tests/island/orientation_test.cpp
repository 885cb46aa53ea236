/*
 * Pins down three matrices of an island's shape: the one taking island points to shape points, the
 * one that also places the shape by its box, origin and scale, and the one relating two shapes.
 * Islands come from the host fixture, getShape() gives the shape for a key, and the matrices are
 * checked against mapped outline points or a result built by hand. The last test instead reads one
 * shape from several threads. Shapes are held by reference, so each test keeps its island alive to
 * the end.
 */
#include "island/orientation.hpp"

#include "island/island.hpp"
#include "island_fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace tgrx_core;
using island_fixtures::HostIslandsT;
using island_fixtures::rect;

namespace
{

// A power of two, so float and double both hold it exactly and the row height adds no rounding of
// its own.
constexpr double kRowHeight = 1.0 / 64.0;

// Rounds to float and widens back: 0.1 becomes about 0.1000000015. Expected values need this
// wherever the matrix is built from float-rounded inputs.
double f(double v) { return static_cast<double>(static_cast<float>(v)); }

void expectMatrixNear(Matrix3x3T const& a, Matrix3x3T const& b, double tol)
{
    for (std::size_t r = 0; r < 3; ++r)
        for (std::size_t c = 0; c < 3; ++c)
            EXPECT_NEAR(a(r, c), b(r, c), tol) << "(" << r << ", " << c << ")";
}

// An L of three unit squares: no symmetry, so a wrong turn or mirror shows.
std::vector<island_fixtures::FaceUvsT> lShape()
{
    return {rect(0, 0, 1, 1), rect(1, 0, 2, 1), rect(0, 1, 1, 2)};
}

// Collects outer rings only. That is enough for bounding boxes, since holes lie inside them.
std::vector<PointT> outlinePoints(IslandT const& island)
{
    std::vector<PointT> points;
    auto const polygons = island.getGeometry().polygons();
    for (PolygonT const& p : polygons)
        points.insert(points.end(), p.m_Outer.begin(), p.m_Outer.end());
    return points;
}

} // namespace

TEST(OrientationMatrix, IdentityKeyAndItsPlacement)
{
    HostIslandsT host;
    // The offset gives the box a minimum that float cannot hold exactly, so the rounding in the
    // placement matrix becomes visible. The shape matrix stays the identity because it starts from
    // the island's current points, not from the input ones.
    auto const island = host.island({rect(0, 0, 1, 1)})->offset(0.1, 0.3);
    OrientationT const& shape = island->getShape(IslandShapeKeyT(0.0, 1.0, 1.0, kRowHeight, 0.0));
    EXPECT_TRUE(shape.getMatrix().isIdentity());
    ShapePlacementT const& placement = shape.getPlacement();
    EXPECT_EQ(placement.m_Offset, PointT());
    EXPECT_EQ(placement.m_Origin, PointT());
    EXPECT_EQ(placement.m_Scale, 1.0);
    // Compared exactly below, so the box minimum must be rounded through f() here; the plain
    // double would differ in the last digits.
    Matrix3x3T const expected =
        Matrix3x3T::translation(f(-placement.m_BboxMin.m_X), f(-placement.m_BboxMin.m_Y));
    EXPECT_EQ(OrientationT::placementMatrix(placement), expected);
}

class OrientationPivot : public ::testing::TestWithParam<double>
{
};

// The turn is made about the pivot after rounding to float. The unrounded pivot is about 1e-8 away
// and would itself move by up to that order, far beyond the 1e-12 allowed here.
TEST_P(OrientationPivot, RoundedPivotIsAFixedPoint)
{
    ShapePlacementT placement;
    placement.m_Key = IslandShapeKeyT(0.0, 1.0, 1.0, kRowHeight, GetParam());
    placement.m_Pivot = PointT(0.1, 1.0 / 3.0); // not representable in float
    PointT const pivot(f(0.1), f(1.0 / 3.0));
    PointT const image = OrientationT::shapeMatrix(placement).apply(pivot);
    EXPECT_NEAR(image.m_X, pivot.m_X, 1e-12);
    EXPECT_NEAR(image.m_Y, pivot.m_Y, 1e-12);
}

// Covers no turn, a small one, one past a quarter (1.7), one past a half (4.0) and one just short
// of a full turn (6.2).
INSTANTIATE_TEST_SUITE_P(Angles, OrientationPivot, ::testing::Values(0.0, 0.3, 1.7, 4.0, 6.2));

TEST(OrientationMatrix, PlacementMovesTheBoxMinimumAndDividesByTheScale)
{
    HostIslandsT host;
    auto const island = host.island(lShape());
    OrientationT const& shape = island->getShape(IslandShapeKeyT(0.0, 2.0, 1.0, kRowHeight, 0.4));
    // A copy, so the edits below leave the shape's own placement alone.
    ShapePlacementT placement = shape.getPlacement();
    placement.m_Offset = PointT(0.5, 0.25);
    placement.m_Origin = PointT(3, 4);
    placement.m_Scale = 2.0;
    Matrix3x3T const m = OrientationT::placementMatrix(placement);
    // Island point -> shape point q -> origin + (q - bboxMin + offset) / scale.
    for (PointT const& p : outlinePoints(*island))
    {
        PointT const q = shape.getMatrix().apply(p);
        // The factor 0.5 is one over the scale of 2. A point at the box minimum lands on (3, 4) +
        // (0.5, 0.25) / 2 = (3.25, 4.125), so the offset is divided too but the origin is not.
        PointT const expected = placement.m_Origin + (q - placement.m_BboxMin + placement.m_Offset) * 0.5f;
        PointT const got = m.apply(p);
        EXPECT_NEAR(got.m_X, expected.m_X, 1e-6);
        EXPECT_NEAR(got.m_Y, expected.m_Y, 1e-6);
    }
    // The scale is a divisor, so zero has to be refused rather than give infinite entries.
    placement.m_Scale = 0.0;
    EXPECT_THROW(OrientationT::placementMatrix(placement), std::invalid_argument);
}

TEST(OrientationMatrix, ShapePolygonsAreTheMatrixImageOfTheGeometry)
{
    HostIslandsT host;
    auto const island = host.island(lShape());
    // Unequal scales together with a turn make the order of the two matter, so a matrix that swaps
    // them gives another box.
    OrientationT const& shape = island->getShape(IslandShapeKeyT(0.0, 1.5, 0.5, kRowHeight, 2.0, 2.0, 1.0));
    // Starts flipped so that the first point sets both corners; a box at the origin would wrongly
    // pull the origin in.
    BoxT mapped = BoxT::flippedBox();
    for (PointT const& p : outlinePoints(*island))
    {
        PointT const q = shape.getMatrix().apply(p);
        mapped.combine(BoxT(q, q));
    }
    BoxT const box = shape.getBbox();
    EXPECT_NEAR(mapped.m_Min.m_X, box.m_Min.m_X, 1e-5);
    EXPECT_NEAR(mapped.m_Min.m_Y, box.m_Min.m_Y, 1e-5);
    EXPECT_NEAR(mapped.m_Max.m_X, box.m_Max.m_X, 1e-5);
    EXPECT_NEAR(mapped.m_Max.m_Y, box.m_Max.m_Y, 1e-5);
}

TEST(OrientationRelative, ShapeWithItselfIsTheIdentity)
{
    HostIslandsT host;
    auto const island = host.island(lShape());
    // The mirrored case checks that the negative scale cancels against its own inverse.
    for (double sx : {1.0, -1.0})
    {
        OrientationT const& shape = island->getShape(IslandShapeKeyT(0.0, sx, 1.0, kRowHeight, 1.1));
        expectMatrixNear(OrientationT::relativeTransform(shape, shape), Matrix3x3T::identity(), 1e-6);
    }
}

// Island b is island a turned by 0.7 and moved. Shapes of a at 1.0 and of b
// at 0.3 have the same form, so the relative transform maps a's outline
// onto b's.
TEST(OrientationRelative, MapsOnePlacementOntoTheOther)
{
    HostIslandsT host;
    auto const a = host.island(lShape());
    auto const b = a->rotate(PointT(0.5, 0.5), 0.7)->offset(2.0, 1.0);
    OrientationT const& sa = a->getShape(IslandShapeKeyT(0.0, 1.0, 1.0, kRowHeight, 1.0));
    OrientationT const& sb = b->getShape(IslandShapeKeyT(0.0, 1.0, 1.0, kRowHeight, 0.3));
    Matrix3x3T const x = OrientationT::relativeTransform(sa, sb);
    // Each matrix is relative to the parent island. The rotated island is b's parent, so its
    // matrix stands on the right and is applied first, then the offset.
    Matrix3x3T const aToB = b->getMatrix() * b->getParents().front()->getMatrix();
    for (PointT const& p : outlinePoints(*a))
    {
        PointT const got = x.apply(p);
        PointT const expected = aToB.apply(p);
        EXPECT_NEAR(got.m_X, expected.m_X, 1e-5);
        EXPECT_NEAR(got.m_Y, expected.m_Y, 1e-5);
    }
}

TEST(OrientationMirror, NegativeScaleCarriesThrough)
{
    HostIslandsT host;
    auto const island = host.island(lShape());
    OrientationT const& shape = island->getShape(IslandShapeKeyT(0.0, -1.0, 1.0, kRowHeight, 0.0));
    EXPECT_LT(shape.getMatrix()(0, 0), 0.0);
    EXPECT_LT(OrientationT::placementMatrix(shape.getPlacement())(0, 0), 0.0);
    OrientationT const& plain = island->getShape(IslandShapeKeyT(0.0, 1.0, 1.0, kRowHeight, 0.0));
    // Only one of the two shapes is mirrored, so the sign cannot cancel as it does for a shape
    // with itself.
    EXPECT_LT(OrientationT::relativeTransform(plain, shape)(0, 0), 0.0);
    EXPECT_EQ(shape.difference(shape, true), 0.0f);
}

TEST(OrientationSwapped, BuiltOnceAndShared)
{
    HostIslandsT host;
    auto const island = host.island({rect(0, 0, 2, 1)});
    OrientationT const& shape = island->getShape(IslandShapeKeyT(0.0, 1.0, 1.0, kRowHeight, 0.0));
    constexpr int kThreads = 6;
    // Sized before the threads start: each thread writes its own element and the vector never
    // reallocates under them.
    std::vector<ScanlineArrayT const*> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] { seen[t] = &shape.getSwappedScanlines(); });
    // Joining first makes the writes to seen visible to the checks below.
    for (auto& t : threads)
        t.join();
    for (auto const* p : seen)
        EXPECT_EQ(p, seen.front());
    ScanlineArrayT const& swapped = shape.getSwappedScanlines();
    EXPECT_EQ(&swapped, seen.front());
    EXPECT_EQ(swapped.rowHeight(), shape.getScanlines().rowHeight());
    // u and v exchanged: a 2 x 1 shape becomes 1 x 2.
    EXPECT_NEAR(swapped.height(), 2.0, 2 * kRowHeight);
    // The width is held to 1e-5, while the height above may be off by two rows, 2/64 = 0.03125.
    EXPECT_NEAR(swapped.width(), 1.0, 1e-5);
}
