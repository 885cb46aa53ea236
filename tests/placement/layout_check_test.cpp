// The exact layout checker measures what it claims: gaps and overlap depths
// of known shapes, zero-area islands, folded islands apart from themselves,
// concave faces and faces that cross themselves without a fan's false
// cover, the box, congruence under rotation and mirroring, and the swept
// pair search against every pair.

#include "awkward_islands.hpp"
#include "exact_geometry.hpp"
#include "layout_check.hpp"

#include "island/island_fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace tgrx_core;
using island_fixtures::FaceUvsT;
using island_fixtures::rect;

namespace
{

// Placed as the stage runner places islands: derived by a matrix, with the
// box as its recorded target.
IslandHandleT placedAt(IslandHandleT const& input, Matrix3x3T const& matrix,
                       BoxT const& box = BoxT(0, 0, 1, 1))
{
    return IslandT::create(input, matrix, IslandPackDataT{PyWrapperT<StageParamsT>(), box});
}

IslandSetHandleT setOf(std::vector<IslandHandleT> islands)
{
    return IslandSetT::create(std::move(islands));
}

// Every piece against every piece: the slow reference of a pair's gap.
double bruteGap(IslandT const& a, IslandT const& b)
{
    layout_check::IslandGeometryT const ga = layout_check::islandGeometry(a);
    layout_check::IslandGeometryT const gb = layout_check::islandGeometry(b);
    double gap = INFINITY;
    for (layout_check::PieceT const& p : ga.m_Pieces)
        for (layout_check::PieceT const& q : gb.m_Pieces)
            gap = std::min(gap, layout_check::pieceGap(p, q));
    return gap;
}

struct GapCaseT
{
    char const* m_What;
    std::vector<FaceUvsT> m_A;
    std::vector<FaceUvsT> m_B;
    double m_Gap;
};

std::ostream& operator<<(std::ostream& out, GapCaseT const& c)
{
    return out << c.m_What;
}

// A U of one concave face: a 0.3 square with a 0.1 x 0.2 notch from the top.
FaceUvsT const kU = {{0.0f, 0.0f}, {0.3f, 0.0f}, {0.3f, 0.3f}, {0.2f, 0.3f},
                     {0.2f, 0.1f}, {0.1f, 0.1f}, {0.1f, 0.3f}, {0.0f, 0.3f}};

// A 0.3 square whose corner at (0, 0.3) runs out to (0, 0.8) and straight
// back: the spike has no width, and only its corners show where it reaches.
FaceUvsT const kSpike = {{0.0f, 0.0f}, {0.3f, 0.0f}, {0.3f, 0.3f}, {0.0f, 0.3f}, {0.0f, 0.8f}, {0.0f, 0.3f}};

// A line of three collinear triangles from (0, y) to (0.6, y).
std::vector<FaceUvsT> lineAt(float y)
{
    return {{{0.0f, y}, {0.1f, y}, {0.2f, y}},
            {{0.2f, y}, {0.3f, y}, {0.4f, y}},
            {{0.4f, y}, {0.5f, y}, {0.6f, y}}};
}

class IslandGapTest : public ::testing::TestWithParam<GapCaseT>
{
};

} // namespace

TEST_P(IslandGapTest, MatchesTheKnownGap)
{
    GapCaseT const& c = GetParam();
    island_fixtures::HostIslandsT host;
    IslandHandleT const a = host.island(c.m_A);
    IslandHandleT const b = host.island(c.m_B);
    double const gap = layout_check::islandGap(*a, *b);
    EXPECT_NEAR(gap, c.m_Gap, 1e-6);
    EXPECT_NEAR(layout_check::islandGap(*b, *a), gap, 1e-12) << "symmetric";
    EXPECT_DOUBLE_EQ(gap, bruteGap(*a, *b)) << "the sweep within the pair misses no piece";
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, IslandGapTest,
    ::testing::Values(
        GapCaseT{"apart_along_x", {rect(0, 0, 0.2f, 0.2f)}, {rect(0.23f, 0.05f, 0.4f, 0.3f)}, 0.03},
        GapCaseT{"apart_diagonally", {rect(0, 0, 0.2f, 0.2f)}, {rect(0.23f, 0.24f, 0.4f, 0.4f)}, 0.05},
        GapCaseT{"touching", {rect(0, 0, 0.2f, 0.2f)}, {rect(0.2f, 0.1f, 0.4f, 0.4f)}, 0.0},
        GapCaseT{"overlapping_by_0_02", {rect(0, 0, 0.2f, 0.2f)}, {rect(0.18f, 0.0f, 0.38f, 0.2f)}, -0.02},
        // The shortest way out of the large triangle: down or left by 0.12.
        GapCaseT{"triangle_inside_a_triangle",
                 {{{0.0f, 0.0f}, {1.0f, 0.0f}, {0.0f, 1.0f}}},
                 {{{0.1f, 0.1f}, {0.12f, 0.1f}, {0.1f, 0.12f}}},
                 -0.12},
        // A fan of the U would cover its notch.
        GapCaseT{"square_in_a_concave_notch", {kU}, {rect(0.12f, 0.15f, 0.18f, 0.25f)}, 0.02},
        // A bowtie covers its two lobes, left and right, not the notches
        // between them above and below their crossing.
        GapCaseT{"square_in_a_bowtie_notch",
                 {{{0.0f, 0.0f}, {0.4f, 0.4f}, {0.4f, 0.0f}, {0.0f, 0.4f}}},
                 {rect(0.17f, 0.3f, 0.23f, 0.36f)},
                 0.07 / std::sqrt(2.0)},
        GapCaseT{"zero_area_island_apart", lineAt(0.3f), {rect(0.1f, 0.0f, 0.2f, 0.25f)}, 0.05},
        GapCaseT{"zero_area_island_on_an_edge", lineAt(0.25f), {rect(0.1f, 0.0f, 0.2f, 0.25f)}, 0.0},
        // Across the square's lower-left half: out by 0.1 up, down or left.
        GapCaseT{"zero_area_island_across", lineAt(0.1f), {rect(0.1f, 0.0f, 0.2f, 0.25f)}, -0.1},
        GapCaseT{"two_lines_crossing", lineAt(0.1f), {{{0.3f, 0.0f}, {0.3f, 0.1f}, {0.3f, 0.2f}}}, -0.1},
        GapCaseT{"two_lines_end_to_end", lineAt(0.1f), {{{0.7f, 0.1f}, {0.8f, 0.1f}, {0.9f, 0.1f}}}, 0.1},
        // The spike passes through the square: moving it 0.02 aside parts them.
        GapCaseT{"a_spike_through_a_square", {kSpike}, {rect(-0.02f, 0.6f, 0.1f, 0.7f)}, -0.02},
        GapCaseT{"a_spike_tip_beside_a_square", {kSpike}, {rect(-0.2f, 0.75f, -0.1f, 0.85f)}, 0.1}),
    [](::testing::TestParamInfo<GapCaseT> const& info) { return std::string(info.param.m_What); });

// A folded strip overlaps itself, which is never a fault; an island laid
// under its folded part is caught, as deep as it lies.
TEST(LayoutCheck, AFoldedIslandIsNotMeasuredAgainstItself)
{
    awkward_islands::AwkwardIslandsT shapes(0.002);
    shapes.add(awkward_islands::AwkwardKindT::FoldedStrip, 1, 0.5);
    IslandSetHandleT const folded = shapes.islands();
    IslandHandleT const strip = (*folded)[0];
    layout_check::IslandGeometryT const self = layout_check::islandGeometry(*strip);
    layout_check::PairScratchT scratch;
    ASSERT_LT(
        layout_check::piecesGap(self.m_Pieces, self.m_Pieces, self.m_Bounds, self.m_Bounds, 1.0, scratch),
        -0.01)
        << "the fixture folds over itself";

    BoxT const input = strip->getBbox();
    Matrix3x3T const toOrigin = Matrix3x3T::translation(0.1 - input.m_Min.m_X, 0.1 - input.m_Min.m_Y);
    island_fixtures::HostIslandsT host;
    IslandHandleT const far = host.island({rect(0.1f, 0.8f, 0.2f, 0.9f)});
    layout_check::LayoutReportT const alone =
        layout_check::checkLayout(*setOf({placedAt(strip, toOrigin), placedAt(far, Matrix3x3T())}),
                                  layout_check::CheckOptionsT().margin(0.01));
    EXPECT_TRUE(alone.valid()) << alone.summary();
    EXPECT_EQ(alone.m_MinGap, INFINITY) << "no pair comes near";

    // A square under the folded part, 0.01 into the strip from below.
    float const u = static_cast<float>(0.1 + 0.55 * input.width());
    IslandHandleT const under = host.island({rect(u, 0.0f, u + 0.04f, 0.11f)});
    layout_check::LayoutReportT const covered =
        layout_check::checkLayout(*setOf({placedAt(strip, toOrigin), placedAt(under, Matrix3x3T())}),
                                  layout_check::CheckOptionsT().margin(0.0));
    EXPECT_EQ(covered.m_Overlaps, 1u) << covered.summary();
    EXPECT_NEAR(covered.m_MinGap, -0.01, 1e-6);
}

// The box: each vertex within the tolerance of the recorded target box, or
// of one of the boxes the caller gives.
TEST(LayoutCheck, VerticesOutsideTheBoxAreMeasured)
{
    island_fixtures::HostIslandsT host;
    IslandHandleT const square = host.island({rect(0.0f, 0.0f, 0.2f, 0.2f)});
    IslandHandleT const line = host.island(lineAt(0.0f));
    IslandHandleT const spiky = host.island({kSpike});
    IslandSetHandleT const placed = setOf({placedAt(square, Matrix3x3T::translation(0.81, 0.5)),
                                           placedAt(line, Matrix3x3T::translation(0.2, 0.2))});
    // The spike's tip leaves the box, though the square it comes from does not.
    layout_check::LayoutReportT const spikeOut =
        layout_check::checkLayout(*setOf({placedAt(spiky, Matrix3x3T::translation(0.1, 0.3))}));
    EXPECT_EQ(spikeOut.m_Outside, 1u);
    EXPECT_NEAR(spikeOut.m_MaxOutside, 0.1, 1e-6);
    layout_check::LayoutReportT const inUnit = layout_check::checkLayout(*placed);
    EXPECT_EQ(inUnit.m_Outside, 1u);
    EXPECT_NEAR(inUnit.m_MaxOutside, 0.01, 1e-6);
    EXPECT_NEAR(inUnit.m_PerIsland[0].m_Outside, 0.01, 1e-6);
    EXPECT_EQ(inUnit.m_PerIsland[1].m_Outside, 0.0);

    layout_check::LayoutReportT const inEither = layout_check::checkLayout(
        *placed, layout_check::CheckOptionsT().boxes({BoxT(0, 0, 0.9, 0.9), BoxT(0.8, 0.4, 1.1, 0.8)}));
    EXPECT_EQ(inEither.m_Outside, 0u) << inEither.summary();
    layout_check::LayoutReportT const inNeither = layout_check::checkLayout(
        *placed, layout_check::CheckOptionsT().boxes({BoxT(0, 0, 0.9, 0.9), BoxT(0.9, 0.4, 1.1, 0.8)}));
    EXPECT_EQ(inNeither.m_Outside, 1u);
    EXPECT_NEAR(inNeither.m_MaxOutside, 0.09, 1e-6);
}

// Rotated, mirrored and scaled islands are congruent at their scale; a
// stretched one is not.
TEST(LayoutCheck, CongruenceUnderRotationAndMirroring)
{
    island_fixtures::HostIslandsT host;
    IslandHandleT const l = host.island({rect(0, 0, 0.3f, 0.1f), rect(0, 0.1f, 0.1f, 0.3f)});
    struct CaseT
    {
        char const* m_What;
        Matrix3x3T m_Matrix;
        double m_Scale; // negative: not congruent
        bool m_Mirrored;
    };
    Matrix3x3T const move = Matrix3x3T::translation(0.5, 0.2);
    Matrix3x3T const turn = Matrix3x3T::rotation(0.5);
    CaseT const cases[] = {
        {"turned_and_halved", move * turn * Matrix3x3T::scaling(0.5, 0.5), 0.5, false},
        {"mirrored", move * turn * Matrix3x3T::scaling(-1.5, 1.5), 1.5, true},
        {"stretched", move * Matrix3x3T::scaling(0.5, 0.52), -1.0, false},
    };
    for (CaseT const& c : cases)
    {
        IslandHandleT const placed = placedAt(l, c.m_Matrix, BoxT(-10, -10, 10, 10));
        layout_check::LayoutReportT const report = layout_check::checkLayout(*setOf({placed}));
        ASSERT_EQ(report.m_PerIsland.size(), 1u);
        layout_check::IslandFiguresT const& figures = report.m_PerIsland[0];
        if (c.m_Scale < 0.0)
        {
            EXPECT_EQ(report.m_NotCongruent, 1u) << c.m_What;
            EXPECT_GT(figures.m_Residual, 1e-3) << c.m_What;
            EXPECT_LT(layout_check::congruentScale(*placed), 0.0) << c.m_What;
            continue;
        }
        EXPECT_EQ(report.m_NotCongruent, 0u) << c.m_What << ": " << report.summary();
        EXPECT_NEAR(figures.m_Scale, c.m_Scale, 1e-6) << c.m_What;
        EXPECT_EQ(figures.m_Mirrored, c.m_Mirrored) << c.m_What;
        EXPECT_LT(figures.m_Residual, 1e-6) << c.m_What;
        EXPECT_NEAR(layout_check::congruentScale(*placed), c.m_Scale, 1e-6) << c.m_What;
    }
}

// The pairs the sweep finds are those of a check of every pair; margins,
// overlaps and the smallest gap agree. Static islands count against placed
// ones, not against each other.
TEST(LayoutCheck, SweptPairsMatchEveryPair)
{
    island_fixtures::HostIslandsT host;
    std::uint32_t state = 7u;
    auto uniform = [&state]
    {
        state = state * 1664525u + 1013904223u;
        return static_cast<float>(state >> 8) / 16777216.0f;
    };
    std::vector<IslandHandleT> placed;
    std::vector<IslandHandleT> fixed;
    for (int i = 0; i < 260; ++i)
    {
        float const x = uniform() * 0.95f;
        float const y = uniform() * 0.95f;
        float const w = 0.005f + 0.03f * uniform();
        float const h = 0.005f + 0.03f * uniform();
        FaceUvsT const face =
            i % 3 == 0 ? FaceUvsT{{x, y}, {x + w, y}, {x, y + h}} : rect(x, y, x + w, y + h);
        IslandHandleT const island = host.island({face});
        if (i % 10 == 0)
            fixed.push_back(island);
        else
            placed.push_back(placedAt(island, Matrix3x3T()));
    }
    double constexpr kMargin = 0.01;
    IslandSetHandleT const statics = setOf(fixed);
    layout_check::LayoutReportT const report = layout_check::checkLayout(
        *setOf(placed), layout_check::CheckOptionsT().margin(kMargin).fixed(statics.get()));

    std::vector<IslandHandleT> all = placed;
    all.insert(all.end(), fixed.begin(), fixed.end());
    std::size_t overlaps = 0;
    std::size_t below = 0;
    double smallest = INFINITY;
    for (std::size_t i = 0; i < placed.size(); ++i)
    {
        for (std::size_t j = i + 1; j < all.size(); ++j)
        {
            double const gap = bruteGap(*all[i], *all[j]);
            smallest = std::min(smallest, gap);
            overlaps += gap < -layout_check::kTolerance ? 1 : 0;
            below += gap < kMargin - layout_check::kTolerance ? 1 : 0;
        }
    }
    ASSERT_GT(overlaps, 10u) << "the scatter has overlaps";
    ASSERT_GT(below, overlaps) << "and pairs closer than the margin";
    EXPECT_EQ(report.m_Overlaps, overlaps);
    EXPECT_EQ(report.m_MarginViolations, below);
    EXPECT_DOUBLE_EQ(report.m_MinGap, smallest);
    EXPECT_EQ(report.m_Outside, 0u);
    EXPECT_EQ(report.m_NotCongruent, 0u);
}
