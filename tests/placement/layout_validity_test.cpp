// Valid layouts at every setting: whole pack tasks run through the real pack
// manager on the CPU device, each final layout checked on the islands' final
// UVs by exact geometry (layout_check.hpp): every island placed, inside its
// box, congruent to its input at the cluster's one scale, and every pair of
// islands at least the margin apart. One row per fault a raster can hide:
// margin 0, a margin below one row, pixel margins finer than a row and at
// several texture sizes, precisions 100 to 4000; folded islands, slivers,
// zero-area faces and islands, islands thinner than a row either way, tiny
// islands among large ones, frames whose holes can hold others, faces whose
// edges cross; one box, several boxes, tiles and static islands.
//
// The margin as the engine defines it: a pixel margin is pixels over the
// texture size in the final UVs. A plain margin is in the islands' packing
// scale: a scale search packs at the searched scale and never rescales, so
// the margin holds in the final UVs; the standard policy (plain margin, one
// box, no static islands) packs at the islands' size and then scales the
// whole layout to the box, so the margin shrinks or grows with it.

#include "awkward_islands.hpp"
#include "layout_check.hpp"
#include "placement_fixtures.hpp"

#include "foundation/deadline.hpp"
#include "foundation/min_std_random.hpp"
#include "pack/pack_params.hpp"
#include "pack/stage_params.hpp"
#include "pack/stage_target.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

using namespace placement_fixtures;
using awkward_islands::AwkwardIslandsT;
using awkward_islands::AwkwardKindT;

namespace
{

// ---- cases ------------------------------------------------------------------------

enum class FixtureT
{
    Mixed,      // a little of every kind below
    Folded,     // folded strips and faces inside faces
    Degenerate, // slivers, zero-area faces, zero-area islands
    Thin,       // thinner than a row along x and along y: 0.5 and 0.05 rows
    Tiny,       // islands of 0.7 rows among large ones
    Holes,      // frames with holes that can hold the others
    TiltAlone,  // one hexagon turned by a tiny angle (3e-5 rad)
    Squares,    // four squares of the case's size
    Needles,    // lone needles 1e-6 UV high among squares
    Bowtie,     // a bowtie face (lobes of zero net area) among small squares
    Crossed,    // crossed quads twice as wide as high among small squares
    Spiky,      // squares whose corner runs out into a spike, among squares
};

enum class TargetT
{
    OneBox,      // the unit box
    Boxes,       // three boxes of different sizes
    Tiles,       // an endless row of 0.5 x 0.5 tiles, islands at fixed scale
    Statics,     // the unit box with static islands in it
    Overlapping, // two boxes that overlap
    Udim10,      // the unit box at u 9 (a UDIM tile)
    TwoBoxes,    // two unit boxes side by side
};

struct ValidityCaseT
{
    char const* m_Name;
    FixtureT m_Fixture;
    double m_Margin; // plain margin, UV of the packing scale
    int m_PixelMargin;
    int m_TexSize;
    int m_Precision;
    TargetT m_Target;
    // Where the islands lie: spots from (origin, origin) on.
    double m_Origin = 0.0;
    // Side of the squares.
    double m_Size = 0.0;
    // Rotation step in degrees; flipping is on (the default).
    int m_RotationStep = 90;
};

std::ostream& operator<<(std::ostream& out, ValidityCaseT const& c)
{
    return out << c.m_Name;
}

// Islands of the fixture, sizes of the thin and tiny ones in rows of the
// precision. Summed areas are about a third of the unit box.
std::unique_ptr<AwkwardIslandsT> islandsOf(ValidityCaseT const& c)
{
    auto shapes = std::make_unique<AwkwardIslandsT>(1.0 / c.m_Precision, c.m_Origin, c.m_Origin);
    // A least-area rectangle this far off the axes is turned by less than
    // the rotation of rings notices.
    double const tinyTilt = 3e-5;
    switch (c.m_Fixture)
    {
    case FixtureT::Mixed:
        shapes->add(AwkwardKindT::FoldedStrip, 2, 0.3)
            .add(AwkwardKindT::FaceInFace, 1, 0.12)
            .add(AwkwardKindT::Sliver, 2, 0.1)
            .add(AwkwardKindT::ZeroAreaFace, 1, 0.1)
            .add(AwkwardKindT::ZeroAreaLine, 2, 0.12)
            .add(AwkwardKindT::ThinAlongX, 1, 0.25, 0.5)
            .add(AwkwardKindT::ThinAlongY, 1, 0.25, 0.05)
            .add(AwkwardKindT::Tiny, 10, 2.0)
            .add(AwkwardKindT::Frame, 1, 0.3)
            .add(AwkwardKindT::Star, 4, 0.05)
            .add(AwkwardKindT::L, 4, 0.1);
        break;
    case FixtureT::Folded:
        shapes->add(AwkwardKindT::FoldedStrip, 4, 0.35)
            .add(AwkwardKindT::FaceInFace, 3, 0.12)
            .add(AwkwardKindT::Star, 6, 0.05)
            .add(AwkwardKindT::L, 6, 0.1);
        break;
    case FixtureT::Degenerate:
        shapes->add(AwkwardKindT::Sliver, 4, 0.1)
            .add(AwkwardKindT::ZeroAreaFace, 4, 0.1)
            .add(AwkwardKindT::ZeroAreaLine, 4, 0.15)
            .add(AwkwardKindT::Star, 6, 0.05)
            .add(AwkwardKindT::L, 6, 0.1);
        break;
    case FixtureT::Thin:
        shapes->add(AwkwardKindT::ThinAlongX, 2, 0.3, 0.5)
            .add(AwkwardKindT::ThinAlongX, 2, 0.3, 0.05)
            .add(AwkwardKindT::ThinAlongY, 2, 0.3, 0.5)
            .add(AwkwardKindT::ThinAlongY, 2, 0.3, 0.05)
            .add(AwkwardKindT::Star, 6, 0.05)
            .add(AwkwardKindT::L, 6, 0.1);
        break;
    case FixtureT::Tiny:
        shapes->add(AwkwardKindT::L, 4, 0.3)
            .add(AwkwardKindT::Frame, 1, 0.3)
            .add(AwkwardKindT::Tiny, 40, 0.7);
        break;
    case FixtureT::Holes:
        shapes->add(AwkwardKindT::Frame, 3, 0.4)
            .add(AwkwardKindT::L, 10, 0.08)
            .add(AwkwardKindT::Star, 8, 0.04)
            .add(AwkwardKindT::Tiny, 10, 3.0);
        break;
    case FixtureT::TiltAlone:
        shapes->add(AwkwardKindT::TiltedHexagon, 1, 0.6, tinyTilt);
        break;
    case FixtureT::Squares:
        shapes->add(AwkwardKindT::Square, 4, c.m_Size);
        break;
    case FixtureT::Needles:
        shapes->add(AwkwardKindT::Needle, 16, 0.3, 1e-6 * c.m_Precision).add(AwkwardKindT::Square, 16, 0.1);
        break;
    case FixtureT::Bowtie:
        shapes->add(AwkwardKindT::Bowtie, 1, 0.2, 1.0).add(AwkwardKindT::Square, 3, 0.04);
        break;
    case FixtureT::Crossed:
        shapes->add(AwkwardKindT::Bowtie, 2, 0.25, 0.5).add(AwkwardKindT::Square, 8, 0.04);
        break;
    case FixtureT::Spiky:
        shapes->add(AwkwardKindT::Spike, 4, 0.1).add(AwkwardKindT::Square, 12, 0.1);
        break;
    }
    return shapes;
}

bool standardPolicy(ValidityCaseT const& c)
{
    return c.m_PixelMargin == 0 && (c.m_Target == TargetT::OneBox || c.m_Target == TargetT::Udim10);
}

ValidityCaseT const kCases[] = {
    // name, fixture, margin, pixel margin, texture size, precision, target
    {"margin0_mixed_p500", FixtureT::Mixed, 0.0, 0, 0, 500, TargetT::OneBox},
    {"half_row_margin_mixed_p500", FixtureT::Mixed, 0.001, 0, 0, 500, TargetT::OneBox},
    {"margin0_thin_p500", FixtureT::Thin, 0.0, 0, 0, 500, TargetT::OneBox},
    {"margin0_tiny_p1000", FixtureT::Tiny, 0.0, 0, 0, 1000, TargetT::OneBox},
    {"margin_folded_p500", FixtureT::Folded, 0.003, 0, 0, 500, TargetT::OneBox},
    {"margin_degenerate_p1000", FixtureT::Degenerate, 0.002, 0, 0, 1000, TargetT::OneBox},
    // A pixel margin (0.0039) finer than a row (0.01).
    {"px2_tex512_thin_p100", FixtureT::Thin, 0.0, 2, 512, 100, TargetT::OneBox},
    {"px4_tex1024_mixed_p500", FixtureT::Mixed, 0.0, 4, 1024, 500, TargetT::OneBox},
    {"px4_tex2048_mixed_p500", FixtureT::Mixed, 0.0, 4, 2048, 500, TargetT::OneBox},
    {"px4_tex1000_degenerate_p2000", FixtureT::Degenerate, 0.0, 4, 1000, 2000, TargetT::OneBox},
    {"px6_tex4096_holes_p1000", FixtureT::Holes, 0.0, 6, 4096, 1000, TargetT::OneBox},
    {"px8_tex4096_folded_p4000", FixtureT::Folded, 0.0, 8, 4096, 4000, TargetT::OneBox},
    {"px4_tex1024_mixed_p500_boxes", FixtureT::Mixed, 0.0, 4, 1024, 500, TargetT::Boxes},
    {"px2_tex1024_mixed_p500_tiles", FixtureT::Mixed, 0.0, 2, 1024, 500, TargetT::Tiles},
    {"margin_mixed_p500_statics", FixtureT::Mixed, 0.003, 0, 0, 500, TargetT::Statics},
    // Pre-rotation by a principal angle too small to turn the rings.
    {"tilt_alone_margin0_p50", FixtureT::TiltAlone, 0.0, 0, 0, 50, TargetT::OneBox},
    {"tilt_alone_margin0_p10000", FixtureT::TiltAlone, 0.0, 0, 0, 10000, TargetT::OneBox},
    // Islands far from the UV origin, scaled up many times by the search:
    // the single-precision transform the host gets must keep them apart.
    {"far_px2_tex1024_squares_at30", FixtureT::Squares, 0.0, 2, 1024, 1000, TargetT::OneBox, 30.0, 0.002},
    {"far_px2_tex1024_squares_at1000", FixtureT::Squares, 0.0, 2, 1024, 1000, TargetT::OneBox, 1000.0, 0.01},
    {"far_px2_tex2048_squares_at100", FixtureT::Squares, 0.0, 2, 2048, 2000, TargetT::OneBox, 100.0, 0.001},
    {"far_margin_mixed_p500_at20", FixtureT::Mixed, 0.003, 0, 0, 500, TargetT::OneBox, 20.0},
    {"udim10_margin0_mixed_p1000", FixtureT::Mixed, 0.0, 0, 0, 1000, TargetT::Udim10, 9.0},
    {"udim10_px4_tex1024_mixed_p1000", FixtureT::Mixed, 0.0, 4, 1024, 1000, TargetT::Udim10, 9.0},
    // Islands given 1000 times the box's size, or 10^-4 of it: the search
    // scales them as islands of the box's size.
    {"px3_tex2048_squares_of_1000", FixtureT::Squares, 0.0, 3, 2048, 1000, TargetT::OneBox, 0.0, 1000.0},
    {"px3_tex2048_squares_of_1e_minus_4", FixtureT::Squares, 0.0, 3, 2048, 1000, TargetT::OneBox, 0.0, 1e-4},
    // Islands placed in either of two overlapping boxes keep apart.
    {"overlapping_boxes_squares_p500", FixtureT::Squares, 0.01, 0, 0, 500, TargetT::Overlapping, 0.0, 0.2},
    {"overlapping_boxes_px4_tex1024_mixed_p500", FixtureT::Mixed, 0.0, 4, 1024, 500, TargetT::Overlapping},
    // Needle tips keep the whole margin, however little area the needle has.
    {"margin_needles_p500", FixtureT::Needles, 0.003, 0, 0, 500, TargetT::OneBox},
    {"margin_needles_p2000", FixtureT::Needles, 0.003, 0, 0, 2000, TargetT::OneBox},
    {"px2_tex1024_needles_p1000_tiles", FixtureT::Needles, 0.0, 2, 1024, 1000, TargetT::Tiles},
    // A face whose edges cross covers both its lobes, though their signed
    // areas cancel.
    {"margin_bowtie_p500", FixtureT::Bowtie, 0.005, 0, 0, 500, TargetT::OneBox},
    {"px4_tex1024_bowtie_p500", FixtureT::Bowtie, 0.0, 4, 1024, 500, TargetT::OneBox},
    {"margin_bowtie_p500_step45", FixtureT::Bowtie, 0.005, 0, 0, 500, TargetT::OneBox, 0.0, 0.0, 45},
    {"margin_bowtie_p500_two_boxes", FixtureT::Bowtie, 0.005, 0, 0, 500, TargetT::TwoBoxes},
    {"margin_crossed_quads_p500", FixtureT::Crossed, 0.005, 0, 0, 500, TargetT::OneBox},
    // A face that runs out into a spike and straight back: the spike has no
    // width, and every corner of it takes room.
    {"margin_spiky_p500", FixtureT::Spiky, 0.003, 0, 0, 500, TargetT::OneBox},
    {"px4_tex1024_spiky_p500", FixtureT::Spiky, 0.0, 4, 1024, 500, TargetT::OneBox},
    {"margin_spiky_p500_step45", FixtureT::Spiky, 0.003, 0, 0, 500, TargetT::OneBox, 0.0, 0.0, 45},
    {"margin_spiky_p500_boxes", FixtureT::Spiky, 0.003, 0, 0, 500, TargetT::Boxes},
    {"px2_tex1024_spiky_p500_tiles", FixtureT::Spiky, 0.0, 2, 1024, 500, TargetT::Tiles},
    {"far_margin_spiky_p500_at1e5", FixtureT::Spiky, 0.003, 0, 0, 500, TargetT::OneBox, 1e5},
};

class LayoutValidity : public ::testing::TestWithParam<ValidityCaseT>
{
};

} // namespace

TEST_P(LayoutValidity, FinalUvsAreValid)
{
    ValidityCaseT const& c = GetParam();
    std::unique_ptr<AwkwardIslandsT> const shapes = islandsOf(c);
    IslandSetHandleT const islands = shapes->islands();

    auto params = std::make_shared<StageParamsT>();
    params->setRotationStep(c.m_RotationStep);
    if (c.m_PixelMargin > 0)
    {
        params->setPixelMargin(c.m_PixelMargin);
        params->setPixelMarginTexSize(c.m_TexSize);
    }
    PackParamsT packParams;
    packParams.setPrecision(c.m_Precision);
    packParams.setMargin(static_cast<float>(c.m_Margin));

    std::vector<BoxT> boxes = {BoxT(0, 0, 1, 1)};
    PyWrapperT<StageTargetT> target;
    if (c.m_Target == TargetT::Boxes)
        boxes = {BoxT(0, 0, 0.6, 0.6), BoxT(1, 0, 1.5, 0.5), BoxT(2, 0, 2.4, 0.8)};
    if (c.m_Target == TargetT::Overlapping)
        boxes = {BoxT(0, 0, 0.5, 0.5), BoxT(0.3, 0.3, 1.2, 1.2)};
    if (c.m_Target == TargetT::Udim10)
        boxes = {BoxT(9, 0, 10, 1)};
    if (c.m_Target == TargetT::TwoBoxes)
        boxes = {BoxT(0, 0, 1, 1), BoxT(1, 0, 2, 1)};
    if (c.m_Target == TargetT::Tiles)
    {
        params->setScaleMode(TGRX_SCALE_MODE::FIXED_SCALE);
        target = PyWrapperT<StageTargetT>(std::make_shared<InfStageTargetT>(BoxT(0, 0, 0.5, 0.5), 1, 0));
    }
    else
    {
        target = pack_fixtures::PackStagesT::target(boxes);
    }
    auto stage = pack_fixtures::PackStagesT::stage({islands}, target, 0, params);
    island_fixtures::HostIslandsT host;
    IslandSetHandleT statics;
    if (c.m_Target == TargetT::Statics)
    {
        statics = IslandSetT::create({host.island({island_fixtures::rect(0.35f, 0.35f, 0.65f, 0.65f)}),
                                      host.island({island_fixtures::rect(0.0f, 0.9f, 1.0f, 1.0f)})});
        stage->setStaticIslands(statics);
    }

    PackRigT rig(2);
    auto task = rig.run({stage}, PackRunConfigT(), false, packParams);
    auto const result = task->getResult();
    ASSERT_TRUE(result) << c.m_Name;
    std::size_t const placed = result->getIslands() ? result->getIslands()->size() : 0;
    std::size_t const nonPacked = result->getNonPackedIslands() ? result->getNonPackedIslands()->size() : 0;
    std::size_t const invalid = result->getInvalidIslands() ? result->getInvalidIslands()->size() : 0;

    double const margin =
        c.m_PixelMargin > 0 ? static_cast<double>(c.m_PixelMargin) / c.m_TexSize : c.m_Margin;
    // The layout as the vertices stand, and as the host places its own
    // islands with the single-precision transforms it is sent.
    layout_check::LayoutReportT report;
    layout_check::LayoutReportT sent;
    if (placed > 0)
    {
        auto const options = layout_check::CheckOptionsT()
                                 .margin(margin)
                                 .fixed(statics.get())
                                 .marginFollowsScale(standardPolicy(c));
        report = layout_check::checkLayout(*result->getIslands(), options);
        sent = layout_check::checkLayout(*result->getIslands(), layout_check::CheckOptionsT(options).sentTransform(true));
    }
    bool const oneScale = placed > 0 && report.oneScale();
    std::string const figures = "ret code " + std::to_string(static_cast<int>(result->getRetCode())) +
                                ", placed " + std::to_string(placed) + "/" + std::to_string(islands->size()) +
                                ", non-packed " + std::to_string(nonPacked) + ", invalid " +
                                std::to_string(invalid) + "; " + report.summary();
    std::printf("[ figures  ] %s: %s\n", c.m_Name, figures.c_str());
    if (placed > 0 && std::getenv("DEBUG_LAYOUT"))
        for (IslandHandleT const& island : *result->getIslands())
        {
            auto const& chunk = island->getTopology();
            std::printf("island %d:", island->getId());
            for (std::size_t v = 0; v < chunk.data().vertCount(); ++v)
                std::printf(" (%.4f %.4f)", chunk.vertexUv(v).m_U, chunk.vertexUv(v).m_V);
            std::printf("\n");
        }
    EXPECT_EQ(result->getRetCode(), SUCCESS);
    EXPECT_EQ(placed, islands->size()) << "non-packed " << nonPacked << ", invalid " << invalid;
    EXPECT_TRUE(report.valid()) << report.summary();
    EXPECT_TRUE(sent.valid()) << "as sent: " << sent.summary();
    EXPECT_TRUE(oneScale) << "one cluster, one scale: " << report.m_MinScale << ".." << report.m_MaxScale;
}

INSTANTIATE_TEST_SUITE_P(Settings, LayoutValidity, ::testing::ValuesIn(kCases),
                         [](::testing::TestParamInfo<ValidityCaseT> const& info)
                         { return std::string(info.param.m_Name); });

// ---- Two texel-density clusters in one box, the pack repeated ---------------------
//
// The search across clusters draws each cluster's pre-scale at random, and
// a move that runs into the smallest pre-scale (1/1000) packs a whole
// cluster there: a shape that fails at some scales only ends some runs, as
// INVALID_ISLANDS. Each run has its own fixed seed, so a failure names the
// run that shows it, and runs at 1, 2 and 8 worker threads; every run must
// end with every island placed, the layout valid, and each cluster at one
// scale. One cluster holds strips 2.5e-6 thick; both hold stars whose fans
// the offset grid no longer resolves at the smallest pre-scale.

namespace
{

// Two seeds, and ten of the first hundred whose runs packed a cluster at
// the smallest pre-scale.
constexpr std::uint32_t kRepeatedPackSeeds[] = {1, 2, 3, 9, 13, 21, 23, 29, 37, 55, 58, 67};

} // namespace

TEST(LayoutValidityRepeated, TwoClustersInOneBoxEndTheSameInEveryRun)
{
    constexpr double kMargin = 0.002;
    constexpr std::size_t kThreads[] = {1, 2, 8};
    std::size_t run = 0;
    for (std::uint32_t const seed : kRepeatedPackSeeds)
    {
        std::size_t const threads = kThreads[run++ % std::size(kThreads)];
        SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(threads) + " threads");
        FixedRandomSeedT const fixedSeed(seed);
        AwkwardIslandsT thin(5e-5); // rows of 5e-5: strips 0.05 rows thick
        thin.add(AwkwardKindT::ThinAlongX, 2, 0.2, 0.05)
            .add(AwkwardKindT::L, 3, 0.08)
            .add(AwkwardKindT::Star, 3, 0.05);
        AwkwardIslandsT plain(1.0 / 500);
        plain.add(AwkwardKindT::L, 3, 0.1).add(AwkwardKindT::Star, 3, 0.05);
        IslandSetHandleT const thinIslands = thin.islands();
        IslandSetHandleT const plainIslands = plain.islands();

        auto params = std::make_shared<StageParamsT>();
        params->setRotationStep(90);
        PackParamsT packParams;
        packParams.setMargin(static_cast<float>(kMargin));
        auto const target = pack_fixtures::PackStagesT::target({BoxT(0, 0, 1, 1)});
        PackRigT rig(threads);
        auto task = rig.run({pack_fixtures::PackStagesT::stage({thinIslands}, target, 0, params),
                             pack_fixtures::PackStagesT::stage({plainIslands}, target, 1, params)},
                            PackRunConfigT(), false, packParams);
        auto const result = task->getResult();
        ASSERT_TRUE(result);
        std::size_t const invalid = result->getInvalidIslands() ? result->getInvalidIslands()->size() : 0;
        EXPECT_EQ(result->getRetCode(), SUCCESS) << "invalid islands " << invalid;
        if (result->getRetCode() != SUCCESS || !result->getIslands())
            continue;
        IslandSetT const& placed = *result->getIslands();
        EXPECT_EQ(placed.size(), thinIslands->size() + plainIslands->size());
        layout_check::LayoutReportT const report =
            layout_check::checkLayout(placed, layout_check::CheckOptionsT().margin(kMargin));
        EXPECT_TRUE(report.valid()) << report.summary();
        // One scale per cluster; the two clusters' scales differ.
        double thinScale[2] = {INFINITY, 0.0};
        double plainScale[2] = {INFINITY, 0.0};
        for (std::size_t i = 0; i < placed.size(); ++i)
        {
            IslandHandleT const input = layout_check::inputOf(*placed[i]);
            bool const isThin =
                std::find(thinIslands->begin(), thinIslands->end(), input) != thinIslands->end();
            double const scale = report.m_PerIsland[i].m_Scale;
            double* const range = isThin ? thinScale : plainScale;
            range[0] = std::min(range[0], scale);
            range[1] = std::max(range[1], scale);
        }
        EXPECT_NEAR(thinScale[0], thinScale[1], 1e-4 * thinScale[1]);
        EXPECT_NEAR(plainScale[0], plainScale[1], 1e-4 * plainScale[1]);
    }
}

// ---- Tiles with groups packed together ---------------------------------------------
//
// Each island set is a group, packed whole into one tile of an endless row
// of unit tiles. A group that fits no tile fails in every empty one alike;
// the pack must end, and a layout it returns must be valid. A watchdog
// cancels a pack that has not ended after a minute, so that a fault fails
// the test instead of hanging it.

namespace
{

struct TileGroupCaseT
{
    char const* m_Name;
    std::vector<float> m_Sides; // squares of one group
    TGRX_SCALE_MODE m_ScaleMode;
    TGRX_RETCODE m_RetCode;
};

std::ostream& operator<<(std::ostream& out, TileGroupCaseT const& c)
{
    return out << c.m_Name;
}

TileGroupCaseT const kTileGroupCases[] = {
    // Larger than a tile at its fixed scale: no tile can take it.
    {"one_wider_than_a_tile_fixed_scale", {1.2f}, TGRX_SCALE_MODE::FIXED_SCALE, NO_SPACE},
    // Together wider than a tile at scale 1: the search shrinks them.
    {"two_together_wider_than_a_tile_max_scale", {0.6f, 0.6f}, TGRX_SCALE_MODE::MAX_SCALE, SUCCESS},
};

class TilesWithGroups : public ::testing::TestWithParam<TileGroupCaseT>
{
};

} // namespace

TEST_P(TilesWithGroups, PackEndsAndItsLayoutIsValid)
{
    TileGroupCaseT const& c = GetParam();
    constexpr double kMargin = 0.01;
    island_fixtures::HostIslandsT host;
    IslandSetHandleT const group = IslandSetT::create();
    float x = 0.0f;
    for (float const side : c.m_Sides)
    {
        group->append(host.island({island_fixtures::rect(x, 0.0f, x + side, side)}));
        x += side + 1.0f;
    }
    auto params = std::make_shared<StageParamsT>();
    params->setRotationStep(90);
    params->setGroupsTogether(true);
    params->setScaleMode(c.m_ScaleMode);
    PackParamsT packParams;
    packParams.setPrecision(200);
    packParams.setMargin(static_cast<float>(kMargin));
    PyWrapperT<StageTargetT> const target(std::make_shared<InfStageTargetT>(BoxT(0, 0, 1, 1), 1, 0));

    PackRigT rig(2);
    std::shared_ptr<PackTaskT> task;
    {
        DeadlineT const watchdog(std::chrono::seconds(60), [&rig] { rig.owner().m_Cancelled.store(true); });
        task = rig.run({pack_fixtures::PackStagesT::stage({group}, target, 0, params)}, PackRunConfigT(),
                       false, packParams);
    }
    ASSERT_FALSE(rig.owner().m_Cancelled.load()) << "the pack did not end within a minute";
    auto const result = task->getResult();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->getRetCode(), c.m_RetCode);
    std::size_t const placed = result->getIslands() ? result->getIslands()->size() : 0;
    std::size_t const nonPacked = result->getNonPackedIslands() ? result->getNonPackedIslands()->size() : 0;
    EXPECT_EQ(placed + nonPacked, group->size());
    if (c.m_RetCode == SUCCESS)
    {
        EXPECT_EQ(placed, group->size());
    }
    if (placed > 0)
    {
        layout_check::LayoutReportT const report =
            layout_check::checkLayout(*result->getIslands(), layout_check::CheckOptionsT().margin(kMargin));
        EXPECT_TRUE(report.valid()) << report.summary();
        // The group in one piece: all in the first tile.
        for (IslandHandleT const& island : *result->getIslands())
            EXPECT_LE(island->getBbox().m_Max.m_X, 1.0) << "island " << island->getId();
    }
}

INSTANTIATE_TEST_SUITE_P(Tiles, TilesWithGroups, ::testing::ValuesIn(kTileGroupCases),
                         [](::testing::TestParamInfo<TileGroupCaseT> const& info)
                         { return std::string(info.param.m_Name); });

// ---- A long outline in one cluster, squares in another ------------------------------
//
// The second cluster's stage packs around the first one's placed islands,
// which it blocks with the packing shapes they were placed with, where they
// landed: a ring of many quads (its hole can hold the squares) and squares
// beside it. A shape blocked at the wrong place, turn or mirror, or with
// less than the margin, lets a square into the ring or closer than the
// margin, on the islands' final UVs or as the host places them. Rows: the
// frames of the packing strategies (a mirror, a quarter turn and a mirror)
// and a box far out, where rounding moves the placed ring by more than a
// raster unit.

namespace
{

struct RingClusterCaseT
{
    char const* m_Name;
    TGRX_PACK_STRATEGY m_Strategy;
    TGRX_BOX_CORNER m_Corner;
    double m_BoxU; // the box's u; the unit box when 0
    int m_Segments; // of the ring: 3,000 give an outline long enough to grow thinned
};

std::ostream& operator<<(std::ostream& out, RingClusterCaseT const& c)
{
    return out << c.m_Name;
}

RingClusterCaseT const kRingClusterCases[] = {
    {"default_frame", TGRX_PACK_STRATEGY::AUTOMATIC, TGRX_BOX_CORNER::BOTTOM_LEFT, 0.0, 600},
    {"mirrored_frame", TGRX_PACK_STRATEGY::SIDE_TO_SIDE_VERT, TGRX_BOX_CORNER::TOP_RIGHT, 0.0, 600},
    {"turned_frame", TGRX_PACK_STRATEGY::SIDE_TO_SIDE_HORI, TGRX_BOX_CORNER::TOP_LEFT, 0.0, 600},
    {"box_at_u_1e4", TGRX_PACK_STRATEGY::AUTOMATIC, TGRX_BOX_CORNER::BOTTOM_LEFT, 1e4, 600},
    {"long_outline", TGRX_PACK_STRATEGY::AUTOMATIC, TGRX_BOX_CORNER::BOTTOM_LEFT, 0.0, 3000},
};

class RingBesideSquares : public ::testing::TestWithParam<RingClusterCaseT>
{
};

// segments quads between radii 0.3 and 0.4 about (0.5, 0.5).
std::vector<island_fixtures::FaceUvsT> quadRing(int segments)
{
    double const turn = 2.0 * std::acos(-1.0) / segments;
    auto const at = [&](double r, int k)
    {
        return std::pair<float, float>(static_cast<float>(0.5 + r * std::cos(turn * k)),
                                       static_cast<float>(0.5 + r * std::sin(turn * k)));
    };
    std::vector<island_fixtures::FaceUvsT> faces;
    for (int k = 0; k < segments; ++k)
        faces.push_back({at(0.3, k), at(0.4, k), at(0.4, k + 1), at(0.3, k + 1)});
    return faces;
}

} // namespace

TEST_P(RingBesideSquares, SecondClusterKeepsTheMarginToTheFirst)
{
    RingClusterCaseT const& c = GetParam();
    constexpr double kMargin = 0.003;
    island_fixtures::HostIslandsT host;
    IslandSetHandleT const ring = IslandSetT::create({host.island(quadRing(c.m_Segments))});
    IslandSetHandleT const squares = IslandSetT::create();
    for (int i = 0; i < 12; ++i)
    {
        float const u = 2.0f + 0.2f * static_cast<float>(i % 4);
        float const v = 0.2f * static_cast<float>(i / 4);
        squares->append(host.island({island_fixtures::rect(u, v, u + 0.08f, v + 0.08f)}));
    }

    auto params = std::make_shared<StageParamsT>();
    params->setRotationStep(90);
    PackStrategyParamsT strategy;
    strategy.setStrategy(c.m_Strategy);
    strategy.setStartCorner(c.m_Corner);
    params->setPackStrategy(strategy);
    PackParamsT packParams;
    packParams.setMargin(static_cast<float>(kMargin));
    BoxT const box(c.m_BoxU, 0.0, c.m_BoxU + 1.0, 1.0);
    auto const target = pack_fixtures::PackStagesT::target({box});
    PackRigT rig(2);
    auto task = rig.run({pack_fixtures::PackStagesT::stage({ring}, target, 0, params),
                         pack_fixtures::PackStagesT::stage({squares}, target, 1, params)},
                        PackRunConfigT(), false, packParams);
    auto const result = task->getResult();
    ASSERT_TRUE(result);
    ASSERT_EQ(result->getRetCode(), SUCCESS);
    ASSERT_TRUE(result->getIslands());
    EXPECT_EQ(result->getIslands()->size(), ring->size() + squares->size());
    auto const options = layout_check::CheckOptionsT().margin(kMargin).boxes({box});
    layout_check::LayoutReportT const report = layout_check::checkLayout(*result->getIslands(), options);
    layout_check::LayoutReportT const sent = layout_check::checkLayout(
        *result->getIslands(), layout_check::CheckOptionsT(options).sentTransform(true));
    EXPECT_TRUE(report.valid()) << report.summary();
    EXPECT_TRUE(sent.valid()) << "as sent: " << sent.summary();
}

INSTANTIATE_TEST_SUITE_P(Frames, RingBesideSquares, ::testing::ValuesIn(kRingClusterCases),
                         [](::testing::TestParamInfo<RingClusterCaseT> const& info)
                         { return std::string(info.param.m_Name); });
