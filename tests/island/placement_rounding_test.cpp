// What single precision does to a placed island's corners, against the
// growth of its packing shapes: a slow reference places islands as the
// engine does (the shape made in double, the placement matrix of the
// orientation) and measures, corner by corner, how far the host's float
// product of the float matrix and the float UVs (each order of its sums)
// and the engine's own rounded UVs lie from where the raster held the
// corner. The growth must cover every such distance, near the origin and far
// from it, and not by much more than it takes.

#include "foundation/polygon_offset.hpp"
#include "island/orientation.hpp"
#include "island/placement_rounding.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace tgrx_core;

namespace
{

float toFloat(double v)
{
    return static_cast<float>(v);
}

struct SceneT
{
    double m_At;    // the island's corner nearest the origin, on both axes
    double m_Size;  // the island's side
    double m_Scale; // the packing scale
    double m_Angle; // the turn, as a shape key holds it
    bool m_Mirrored;
    double m_Origin; // the box's lower corner, on both axes
    double m_Fit;    // the factor a fitted layout is divided by; 0: not fitted
};

std::string describe(SceneT const& s)
{
    return "at " + std::to_string(s.m_At) + " size " + std::to_string(s.m_Size) + " scale " +
           std::to_string(s.m_Scale) + " angle " + std::to_string(s.m_Angle) +
           (s.m_Mirrored ? " mirrored" : "") + " box at " + std::to_string(s.m_Origin) + " fit " +
           std::to_string(s.m_Fit);
}

struct MeasuredT
{
    double m_Worst = 0.0;  // the largest distance of a corner from its raster place, packing units
    double m_Growth = 0.0; // the growth for its turn, less the offset grid's share
};

// Places an island of random float corners as the stage runner does and
// measures every corner as the host and the engine compute it.
MeasuredT measure(SceneT const& scene, std::mt19937& random)
{
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<std::pair<float, float>> corners;
    for (int i = 0; i < 400; ++i)
        corners.emplace_back(toFloat(scene.m_At + scene.m_Size * unit(random)),
                             toFloat(scene.m_At + scene.m_Size * unit(random)));
    double const m = scene.m_Fit > 0.0 ? scene.m_Fit : 1.0;
    double const margin = 0.003 * scene.m_Scale;
    double const extent = 1.0;

    // The shape as the shape cache makes it: scaled, turned about the
    // island's first corner at the scale rounded through float.
    double const sx = scene.m_Mirrored ? -scene.m_Scale : scene.m_Scale;
    double const sy = scene.m_Scale;
    PointT const pivot(static_cast<double>(toFloat(corners[0].first * sx)),
                       static_cast<double>(toFloat(corners[0].second * sy)));
    long double const c = std::cos(static_cast<long double>(scene.m_Angle));
    long double const s = std::sin(static_cast<long double>(scene.m_Angle));
    auto shapePoint = [&](std::pair<float, float> const& p)
    {
        long double const x = sx * static_cast<long double>(p.first) - pivot.m_X;
        long double const y = sy * static_cast<long double>(p.second) - pivot.m_Y;
        return std::pair<long double, long double>(c * x - s * y + pivot.m_X, s * x + c * y + pivot.m_Y);
    };
    long double minX = INFINITY;
    long double minY = INFINITY;
    for (auto const& p : corners)
    {
        auto const q = shapePoint(p);
        minX = std::min(minX, q.first);
        minY = std::min(minY, q.second);
    }

    // A location in the box's raster: x on the grid of 2^-20, y on rows.
    ShapePlacementT placement;
    placement.m_Key = IslandShapeKeyT(margin, sx, sy, 0.002, scene.m_Angle);
    placement.m_Pivot = pivot;
    placement.m_BboxMin =
        PointT(static_cast<double>(minX) - margin / 2, static_cast<double>(minY) - margin / 2);
    float const row = 0.002f;
    placement.m_Offset = PointT(
        static_cast<double>(static_cast<float>(std::floor(unit(random) * 0.5 * m * 1048576.0)) * 0x1p-20f),
        static_cast<double>(static_cast<float>(std::floor(unit(random) * 0.5 * m / row)) * row));
    placement.m_Origin = PointT(scene.m_Origin, scene.m_Origin);
    placement.m_Scale = m;
    Matrix3x3T const matrix = OrientationT::placementMatrix(placement);
    float entries[6];
    for (int i = 0; i < 6; ++i)
        entries[i] = toFloat(matrix(static_cast<std::size_t>(i / 3), static_cast<std::size_t>(i % 3)));

    MeasuredT measured;
    for (auto const& p : corners)
    {
        auto const q = shapePoint(p);
        long double const rx =
            scene.m_Origin + (q.first - placement.m_BboxMin.m_X + placement.m_Offset.m_X) / m;
        long double const ry =
            scene.m_Origin + (q.second - placement.m_BboxMin.m_Y + placement.m_Offset.m_Y) / m;
        float const u = p.first;
        float const v = p.second;
        // The host, in single precision, each order of the sums; the engine's
        // UVs, mapped in double and rounded once.
        auto productsFirst = [&](int r)
        { return (entries[3 * r] * u + entries[3 * r + 1] * v) + entries[3 * r + 2]; };
        auto translationFirst = [&](int r)
        { return (entries[3 * r] * u + entries[3 * r + 2]) + entries[3 * r + 1] * v; };
        auto engine = [&](int r)
        {
            return toFloat(matrix(static_cast<std::size_t>(r), 0) * u +
                           matrix(static_cast<std::size_t>(r), 1) * v +
                           matrix(static_cast<std::size_t>(r), 2));
        };
        for (auto const& [x, y] : {std::pair<float, float>(productsFirst(0), productsFirst(1)),
                                   std::pair<float, float>(translationFirst(0), translationFirst(1)),
                                   std::pair<float, float>(engine(0), engine(1))})
        {
            double const d = static_cast<double>(
                std::hypot(static_cast<long double>(x) - rx, static_cast<long double>(y) - ry));
            measured.m_Worst = std::max(measured.m_Worst, d * m);
        }
    }

    PlacementRoundingT rounding;
    rounding.m_TargetReach = std::fabs(scene.m_Origin) + extent;
    rounding.m_TargetExtent = extent;
    rounding.m_FitScale = scene.m_Fit;
    HostInputT host;
    CoverExtentT cover;
    for (auto const& [u, v] : corners)
        host.m_Reach =
            std::max({host.m_Reach, std::fabs(static_cast<double>(u)), std::fabs(static_cast<double>(v))});
    cover.m_Reach = host.m_Reach;
    cover.m_Size = scene.m_Size;
    ShapeTurnT const turn{placement.m_Key.m_Angle, scene.m_Mirrored};
    measured.m_Growth =
        placementGrowth(rounding, host, cover, scene.m_Scale, scene.m_Scale, margin, {&turn, 1}) -
        2.0 * kClipperUnit * scene.m_Scale;
    return measured;
}

// Turns as shape keys hold them: a whole turn's quarters in single
// precision, and others.
double const kTurns[] = {0.0, 1.5707963705062866, 3.1415927410125732, 4.71238899230957, 0.3, 2.2};

} // namespace

TEST(PlacementRounding, TheGrowthHoldsEveryCornerWhereverTheIslandAndItsBoxLie)
{
    std::mt19937 random(71);
    for (double const at : {0.0, 0.37, 1000.25, 30000.5, 1e5, -1e5})
        for (double const size : {0.05, 1.0})
            for (double const scale : {1.0, 2.0, 1.7, 1.0 / 3.0})
                for (double const angle : kTurns)
                    for (double const origin : {0.0, 10000.3, 1e5})
                        for (double const fit : {0.0, 0.37, 1.9})
                        {
                            SceneT const scene{at, size, scale, angle, angle == 0.3, origin, fit};
                            MeasuredT const measured = measure(scene, random);
                            ASSERT_LE(measured.m_Worst, measured.m_Growth) << describe(scene);
                        }
}

// An island far out that keeps its axes, at its own size and into a box at
// the origin: single precision moves its corners by a few units of the last
// place at 1e5 (2^-8 each), and the growth asks for little more: it adds the
// worst of each rounding, which the corners seldom meet all at once.
TEST(PlacementRounding, FarIslandsThatKeepTheirAxesGrowByWhatRoundingTakes)
{
    std::mt19937 random(3);
    for (double const at : {1e5, -1e5})
        for (double const angle : {kTurns[0], kTurns[1], kTurns[2]})
            for (bool const mirrored : {false, true})
            {
                SceneT const scene{at, 0.5, 1.0, angle, mirrored, 0.0, 0.0};
                MeasuredT worst;
                for (int k = 0; k < 20; ++k)
                {
                    MeasuredT const measured = measure(scene, random);
                    worst.m_Worst = std::max(worst.m_Worst, measured.m_Worst);
                    worst.m_Growth = measured.m_Growth;
                }
                EXPECT_LE(worst.m_Worst, worst.m_Growth) << describe(scene);
                EXPECT_LE(worst.m_Growth, 4.0 * worst.m_Worst) << describe(scene);
                EXPECT_LT(worst.m_Growth, 0.02) << describe(scene);
            }
}

// The growth for any turn holds the growth of every list of turns, so that
// the start angle found with it is found on a shape at least as large.
TEST(PlacementRounding, AnyTurnBoundsEveryTurn)
{
    std::mt19937 random(5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int k = 0; k < 2000; ++k)
    {
        PlacementRoundingT rounding;
        rounding.m_TargetReach = std::pow(10.0, 6.0 * unit(random) - 1.0);
        rounding.m_TargetExtent = 0.05 + unit(random);
        rounding.m_FitScale = k % 2 == 0 ? 0.0 : 0.1 + 4.0 * unit(random);
        HostInputT const host{std::pow(10.0, 6.0 * unit(random) - 2.0), k % 3 != 0};
        CoverExtentT const cover{host.m_Reach, host.m_Reach * unit(random)};
        double const scale = std::pow(2.0, 8.0 * unit(random) - 4.0);
        std::vector<ShapeTurnT> turns;
        for (int i = 0; i < 4; ++i)
            turns.push_back({6.283185 * unit(random), unit(random) < 0.5});
        turns.push_back({kTurns[k % 4], false});
        double const any = placementGrowthAnyTurn(rounding, host, cover, scale, scale, 0.003);
        EXPECT_LE(placementGrowth(rounding, host, cover, scale, scale, 0.003, turns), any);
    }
}

TEST(PlacementRounding, HalfAnUlpOfAFloat)
{
    struct CaseT
    {
        double m_Value;
        double m_HalfUlp;
    } const cases[] = {{0.0, 0.0},      {1.0, 0x1p-24}, {1.999, 0x1p-24},  {2.0, 0x1p-23},
                       {0.75, 0x1p-25}, {1e5, 0x1p-8},  {131072.0, 0x1p-7}};
    for (CaseT const& c : cases)
        EXPECT_EQ(floatHalfUlp(c.m_Value), c.m_HalfUlp) << c.m_Value;
}

// Spans single precision cannot hold where they lie: shorter than the float
// spacing at their end nearer to 0, on either axis. Spans whose ends are
// floats are always held, however far out (a point, a line, or at least one
// float step).
TEST(PlacementRounding, SpansFloatsCannotHold)
{
    double const f1e5 = double(float(1e5)); // floats lie 2^-7 apart there
    struct CaseT
    {
        char const* m_What;
        BoxT m_Box;
        bool m_Held;
        UnheldSpanT m_Unheld;
    } const cases[] = {
        {"the unit box", BoxT(0, 0, 1, 1), true, {}},
        {"one float step at 1e5", BoxT(f1e5, f1e5, f1e5 + 0x1p-7, f1e5 + 0x1p-7), true, {}},
        {"one float step at 2^24", BoxT(0x1p24, 0, 0x1p24 + 2.0, 1), true, {}},
        {"a point at 1e9", BoxT(1e9, 1e9, 1e9, 1e9), true, {}},
        {"a line across u at 1e9", BoxT(1e9, 0, 1e9, 0.01), true, {}},
        {"a span across 0", BoxT(-1e-30, -1e-30, 1e-30, 1e-30), true, {}},
        {"an empty box", BoxT::flippedBox(), true, {}},
        {"0.004 at 1e9", BoxT(1e9, 1e9, 1e9 + 0.004, 1e9 + 0.004), false, {0.004, 1e9, 64.0}},
        {"0.004 at -1e9", BoxT(-1e9 - 0.004, 0, -1e9, 0.01), false, {0.004, 1e9, 64.0}},
        {"0.004 at 1e5", BoxT(f1e5, 0, f1e5 + 0.004, 0.004), false, {0.004, f1e5, 0x1p-7}},
        {"v alone at 1e5", BoxT(0, f1e5, 0.5, f1e5 + 0.004), false, {0.004, f1e5, 0x1p-7}},
    };
    for (CaseT const& c : cases)
    {
        std::optional<UnheldSpanT> const unheld = unheldSpan(c.m_Box);
        ASSERT_EQ(!unheld, c.m_Held) << c.m_What;
        if (!unheld)
            continue;
        EXPECT_NEAR(unheld->m_Span, c.m_Unheld.m_Span, 1e-6) << c.m_What;
        EXPECT_EQ(unheld->m_At, c.m_Unheld.m_At) << c.m_What;
        EXPECT_EQ(unheld->m_Spacing, c.m_Unheld.m_Spacing) << c.m_What;
    }
}
