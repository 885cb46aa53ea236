// Scale searches end to end: pack tasks that need the adaptive search run
// through the real pack manager on the CPU device, their layouts checked for
// what a user sees (no overlap, each island in a box, the margin kept, each
// island congruent to its input at the common scale).

#include "generated_islands.hpp"
#include "layout_check.hpp"
#include "placement_fixtures.hpp"

#include "device/cpu_device_desc.hpp"
#include "pack/adaptive_scale/policy.hpp"
#include "pack/pack_params.hpp"
#include "pack/stage_params.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

using namespace placement_fixtures;

namespace
{

constexpr int kTexSize = 1024;
constexpr int kPixelMargin = 4;
constexpr double kPixelMarginUv = static_cast<double>(kPixelMargin) / kTexSize;
// Raster rows per UV unit.
constexpr int kPrecision = 1000;
// How well the final float UVs of these islands (0.1 UV and more) tell
// their scale.
constexpr double kScaleTolerance = 1e-6;

PackParamsT fineRaster()
{
    PackParamsT params;
    params.setPrecision(kPrecision);
    return params;
}

// A task of the stage, run with the fine raster.
std::shared_ptr<PackTaskT> runStage(PackRigT& rig, PyWrapperT<StageT> const& stage,
                                    PackParamsT const& params = fineRaster())
{
    return rig.run({stage}, PackRunConfigT(), false, params);
}

PyWrapperT<StageParamsT> pixelMarginParams(int pixelMargin = kPixelMargin)
{
    auto params = std::make_shared<StageParamsT>();
    params->setRotationStep(90);
    params->setPixelMargin(pixelMargin);
    params->setPixelMarginTexSize(kTexSize);
    return params;
}

// Every input island placed, none reported non-packed, and the layout valid
// with the margin at one common scale, which is returned.
double expectAllPlacedAtOneScale(PackTaskT const& task, std::vector<BoxT> const& boxes, double margin,
                                 IslandSetT const* statics = nullptr)
{
    EXPECT_EQ(resultCode(task), SUCCESS);
    auto const result = task.getResult();
    if (!result || !result->getIslands())
    {
        ADD_FAILURE() << "no layout";
        return 0.0;
    }
    EXPECT_EQ(result->getIslands()->size(), task.getStages().front().getInputIslandSet()->size());
    EXPECT_FALSE(result->getNonPackedIslands());
    layout_check::LayoutReportT const report = layout_check::checkLayout(
        *result->getIslands(), layout_check::CheckOptionsT().margin(margin).boxes(boxes).fixed(statics));
    EXPECT_TRUE(report.valid()) << report.summary();
    EXPECT_TRUE(report.oneScale()) << "not one common scale: " << report.m_MinScale << ".."
                                   << report.m_MaxScale;
    return report.m_MaxScale;
}

IslandSetHandleT squares(island_fixtures::HostIslandsT& host, int count, float size)
{
    IslandSetHandleT set = IslandSetT::create();
    for (int i = 0; i < count; ++i)
    {
        float const x = 3.0f * static_cast<float>(i);
        set->append(host.island({rect(x, 5.0f, x + size, 5.0f + size)}));
    }
    return set;
}

} // namespace

// Two boxes with a pixel margin hold every island at a larger common scale
// than one box alone; at one and at two packer threads.
TEST(PackSearch, TwoBoxesGiveALargerCommonScale)
{
    generated_islands::GeneratedIslandsT source(40, 0.5);
    std::vector<BoxT> const one = {BoxT(0, 0, 1, 1)};
    std::vector<BoxT> const two = {BoxT(0, 0, 1, 1), BoxT(2, 0, 3, 1)};
    for (bool twoPackerThreads : {false, true})
    {
        PackRigT rig(2,
                     [twoPackerThreads](DeviceListT& list)
                     {
                         if (twoPackerThreads)
                             list.push_back(std::make_unique<CpuDeviceDescT>("1"));
                     });
        ASSERT_EQ(rig.manager().getPackerThreads().size(), twoPackerThreads ? 2u : 1u);
        auto oneBox = runStage(rig, stageOf({source.islands()}, one, pixelMarginParams()));
        double const oneScale = expectAllPlacedAtOneScale(*oneBox, one, kPixelMarginUv);
        auto twoBoxes = runStage(rig, stageOf({source.islands()}, two, pixelMarginParams()));
        double const twoScale = expectAllPlacedAtOneScale(*twoBoxes, two, kPixelMarginUv);
        // Twice the room: the scale grows by about sqrt(2).
        EXPECT_GT(twoScale, oneScale * 1.25) << twoPackerThreads;
        EXPECT_FALSE(rig.manager().isErrorReported());
    }
}

// Static islands in the box: the packed islands keep clear of them by the
// margin, and the scale drops against the empty box.
TEST(PackSearch, StaticIslandsStayFree)
{
    generated_islands::GeneratedIslandsT source(30, 0.4);
    island_fixtures::HostIslandsT host;
    IslandSetHandleT const statics = IslandSetT::create(
        {host.island({rect(0.3f, 0.3f, 0.7f, 0.7f)}), host.island({rect(0.0f, 0.9f, 1.0f, 1.0f)})});
    std::vector<BoxT> const box = {BoxT(0, 0, 1, 1)};
    PackRigT rig(2);

    auto empty = runStage(rig, stageOf({source.islands()}, box, pixelMarginParams()));
    double const emptyScale = expectAllPlacedAtOneScale(*empty, box, kPixelMarginUv);

    auto stage = stageOf({source.islands()}, box, pixelMarginParams());
    stage->setStaticIslands(statics);
    auto withStatics = runStage(rig, stage);
    double const staticsScale = expectAllPlacedAtOneScale(*withStatics, box, kPixelMarginUv, statics.get());
    EXPECT_LT(staticsScale, emptyScale);
    EXPECT_GT(staticsScale, emptyScale * 0.6);
}

// Pack to single box: the boxes are tried in order, and all islands land
// in one box. At a fixed scale that is the first box that holds them all;
// with the scale searched, the largest box, at a scale above 1.
TEST(PackSearch, PackToSingleBoxFillsOneBox)
{
    island_fixtures::HostIslandsT host;
    IslandSetHandleT const set = squares(host, 12, 0.2f);
    std::vector<BoxT> const boxes = {BoxT(0, 0, 0.5, 0.5), BoxT(2, 0, 2.9, 0.9), BoxT(4, 0, 5, 1)};
    struct CaseT
    {
        TGRX_SCALE_MODE m_Mode;
        std::size_t m_Box;
    };
    for (CaseT const c : {CaseT{TGRX_SCALE_MODE::FIXED_SCALE, 1}, CaseT{TGRX_SCALE_MODE::MAX_SCALE, 2}})
    {
        auto params = pixelMarginParams();
        params->setScaleMode(c.m_Mode);
        params->setPackToSingleBox(true);
        PackRigT rig(2);
        auto task = runStage(rig, stageOf({set}, boxes, params));
        double const scale = expectAllPlacedAtOneScale(*task, boxes, kPixelMarginUv);
        if (c.m_Mode == TGRX_SCALE_MODE::FIXED_SCALE)
            EXPECT_NEAR(scale, 1.0, kScaleTolerance);
        else
            EXPECT_GT(scale, 1.1);
        layout_check::LayoutReportT const inOne = layout_check::checkLayout(
            *task->getResult()->getIslands(), layout_check::CheckOptionsT().boxes({boxes[c.m_Box]}));
        EXPECT_EQ(inOne.m_Outside, 0u) << c.m_Box;
    }
}

// Max-margin mode: the islands keep their scale and the margin grows until
// they barely fit; a roomier box allows a larger margin.
TEST(PackSearch, MaxMarginModeWidensTheMargin)
{
    island_fixtures::HostIslandsT host;
    IslandSetHandleT const set = squares(host, 9, 0.2f);
    auto params = pixelMarginParams(1);
    params->setScaleMode(TGRX_SCALE_MODE::FIXED_SCALE_MAX_MARGIN);
    PackRigT rig(2);
    double gaps[2] = {};
    BoxT const boxes[2] = {BoxT(0, 0, 0.8, 0.8), BoxT(0, 0, 1, 1)};
    for (int i = 0; i < 2; ++i)
    {
        auto task = runStage(rig, stageOf({set}, {boxes[i]}, params));
        ASSERT_EQ(resultCode(*task), SUCCESS);
        auto const& policy = dynamic_cast<adaptive_scale::GenericPolicyT const&>(*task->getPolicy());
        ASSERT_NE(policy.getBestSubtask(), nullptr);
        double const margin =
            std::get<adaptive_scale::MaxMarginClusterSubtaskInputT>(policy.getBestSubtask()->getInputs()[0])
                .getValue();
        EXPECT_GT(margin, 1.0 / kTexSize * 4.0) << i;
        double const scale = expectAllPlacedAtOneScale(*task, {boxes[i]}, margin);
        EXPECT_NEAR(scale, 1.0, kScaleTolerance);
        gaps[i] = margin;
    }
    EXPECT_GT(gaps[1], gaps[0]);
}

// Fixed-scale islands keep their size while the others take the common
// scale of the search.
TEST(PackSearch, FixedScaleIslandsKeepTheirSize)
{
    IParamDescriptorT<int> const fixedScale("fixed", "Fixed scale", 0, 1, 0, 3);
    PackParamsT packParams = fineRaster();
    packParams.setFixedScaleIParamDesc(&fixedScale);
    island_fixtures::HostIslandsT host;
    IslandInputT::SlotsT slots = island_fixtures::HostIslandsT::unsetSlots();
    slots[3] = 1;
    IslandSetHandleT const set = IslandSetT::create();
    set->append(host.island({rect(0.0f, 0.0f, 0.5f, 0.25f)}, 0, slots));
    for (int i = 0; i < 10; ++i)
        set->append(host.island({rect(2.0f * i, 2.0f, 2.0f * i + 0.1f, 2.1f)}));
    BoxT const box(0, 0, 1, 1);
    PackRigT rig(2);
    auto task = runStage(rig, stageOf({set}, {box}, pixelMarginParams()), packParams);
    ASSERT_EQ(resultCode(*task), SUCCESS);
    IslandSetT const& placed = *task->getResult()->getIslands();
    ASSERT_EQ(placed.size(), 11u);
    layout_check::LayoutReportT const report =
        layout_check::checkLayout(placed, layout_check::CheckOptionsT().margin(kPixelMarginUv).boxes({box}));
    EXPECT_TRUE(report.valid()) << report.summary();
    for (std::size_t i = 0; i < placed.size(); ++i)
    {
        double const scale = report.m_PerIsland[i].m_Scale;
        if (placed[i]->getId() == (*set)[0]->getId())
            EXPECT_NEAR(scale, 1.0, kScaleTolerance);
        else
            EXPECT_GT(scale, 2.0) << "the small squares grow to fill the box";
    }
}

// Islands that fit at no scale (static islands cover the whole box): the
// task ends NO_SPACE with every island reported non-packed.
TEST(PackSearch, NothingFitsEndsWithNoSpace)
{
    generated_islands::GeneratedIslandsT source(8, 0.3);
    island_fixtures::HostIslandsT host;
    IslandSetHandleT const statics = IslandSetT::create({host.island({rect(-0.1f, -0.1f, 1.1f, 1.1f)})});
    auto stage = stageOf({source.islands()}, {BoxT(0, 0, 1, 1)}, pixelMarginParams());
    stage->setStaticIslands(statics);
    PackRigT rig(2);
    auto task = runStage(rig, stage);
    ASSERT_EQ(resultCode(*task), NO_SPACE);
    auto const result = task->getResult();
    EXPECT_TRUE(!result->getIslands() || result->getIslands()->empty());
    ASSERT_TRUE(result->getNonPackedIslands());
    EXPECT_EQ(result->getNonPackedIslands()->size(), 8u);
}

// Pixel-perfect alignment: each island is scaled to whole texture pixels in
// width and height and placed on the pixel grid.
TEST(PackSearch, PixelSnappingGivesWholePixels)
{
    generated_islands::GeneratedIslandsT source(20, 0.4);
    auto params = pixelMarginParams(2);
    params->setPixelMarginTexSize(256);
    params->setPixelPerfectAlign(true);
    BoxT const box(0, 0, 1, 1);
    PackRigT rig(2);
    auto task = runStage(rig, stageOf({source.islands()}, {box}, params));
    ASSERT_EQ(resultCode(*task), SUCCESS);
    IslandSetT const& placed = *task->getResult()->getIslands();
    ASSERT_EQ(placed.size(), 20u);
    // Snapped vertices leave the islands congruent to their inputs no more.
    layout_check::LayoutReportT const report =
        layout_check::checkLayout(placed, layout_check::CheckOptionsT().boxes({box}).congruence(false));
    EXPECT_TRUE(report.valid()) << report.summary();
    double const pixel = 1.0 / 256;
    for (IslandHandleT const& island : placed)
    {
        BoxT const at = island->getBbox();
        for (double extent : {at.width(), at.height()})
            EXPECT_NEAR(extent / pixel, std::round(extent / pixel), 1e-3) << island->getId();
    }
}

// ---- heuristic search ---------------------------------------------------------------

namespace
{

// The filled areas of the layouts the real-time handler got, in order.
class AreaRecorderT : public pack_fixtures::RecordingHookT
{
public:
    AreaRecorderT()
    {
        m_OnCall = [this](ResultHandlerCallT const& call)
        {
            std::lock_guard<std::mutex> guard(m_AreasMutex);
            m_Areas.push_back(call.m_Result->getIslands() ? call.m_Result->getIslands()->getArea() : 0.0);
        };
    }
    std::vector<double> areas()
    {
        std::lock_guard<std::mutex> guard(m_AreasMutex);
        return m_Areas;
    }

private:
    std::mutex m_AreasMutex;
    std::vector<double> m_Areas;
};

PackRunConfigT heuristicConfig(bool mixedScales)
{
    PackRunConfigT config;
    config.setHeuristicSearchTime(1);
    config.setHeuristicAllowMixedScales(mixedScales);
    config.setRealtimeSolution(true);
    config.setResultHandler(std::make_shared<int>(1), nullptr);
    return config;
}

} // namespace

// A second of heuristic search with mixed scales after the scale search:
// each layout handed over fills more than the one before, and the last is
// the task's valid result, with islands shrunk only where they were too
// wide for the box.
TEST(PackSearch, HeuristicSearchOnlyImproves)
{
    generated_islands::GeneratedIslandsT source(30, 0.4);
    island_fixtures::HostIslandsT host;
    IslandSetHandleT const islands = source.islands();
    islands->append(host.island({rect(0.0f, 20.0f, 0.95f, 20.04f)}));
    BoxT const box(0, 0, 1, 1);
    AreaRecorderT recorder;
    PackRigT rig(2);
    auto task =
        rig.run({stageOf({islands}, {box}, pixelMarginParams())}, heuristicConfig(true), false, fineRaster());
    ASSERT_EQ(resultCode(*task), SUCCESS);
    std::vector<double> const areas = recorder.areas();
    ASSERT_FALSE(areas.empty());
    for (std::size_t i = 1; i < areas.size(); ++i)
        EXPECT_GT(areas[i], areas[i - 1]) << i;
    IslandSetT const& placed = *task->getResult()->getIslands();
    EXPECT_DOUBLE_EQ(placed.getArea(), areas.back());
    ASSERT_EQ(placed.size(), 31u);
    layout_check::LayoutReportT const report =
        layout_check::checkLayout(placed, layout_check::CheckOptionsT().margin(kPixelMarginUv).boxes({box}));
    EXPECT_TRUE(report.valid()) << report.summary();
    // The strip, wider than the box at the common scale, shrinks; the
    // others keep the common scale.
    IslandT const* const strip = (*islands)[30].get();
    double common = -1.0;
    double stripScale = -1.0;
    for (std::size_t i = 0; i < placed.size(); ++i)
    {
        double const scale = report.m_PerIsland[i].m_Scale;
        if (placed[i]->getParents().front().get() == strip)
            stripScale = scale;
        else if (common < 0.0)
            common = scale;
        else
            EXPECT_NEAR(scale, common, kScaleTolerance * common);
    }
    // How far a second of search raises the common scale depends on the
    // machine; what holds on any: the strip is shrunk only when it would
    // not fit at the common scale, and it fits the box.
    EXPECT_GT(stripScale, 0.0);
    if (stripScale < common * (1.0 - kScaleTolerance))
    {
        EXPECT_GT(common * 0.95, 1.0) << "the strip was shrunk though it fits at the common scale";
    }
    EXPECT_LT(stripScale * 0.95, 1.0);
}

// Two texel-density clusters sharing two boxes, with a second of search:
// every island of both is placed, and the second cluster's islands keep
// clear of the first's.
TEST(PackSearch, TwoClustersShareTheBoxes)
{
    generated_islands::GeneratedIslandsT first(20, 0.5, 1u);
    generated_islands::GeneratedIslandsT second(20, 0.4, 2u);
    std::vector<BoxT> const boxes = {BoxT(0, 0, 1, 1), BoxT(2, 0, 3, 1)};
    auto const target = pack_fixtures::PackStagesT::target(boxes);
    PackRigT rig(2);
    auto task =
        rig.run({pack_fixtures::PackStagesT::stage({first.islands()}, target, 0, pixelMarginParams()),
                 pack_fixtures::PackStagesT::stage({second.islands()}, target, 1, pixelMarginParams())},
                heuristicConfig(false), false, fineRaster());
    ASSERT_EQ(resultCode(*task), SUCCESS);
    IslandSetT const& placed = *task->getResult()->getIslands();
    EXPECT_EQ(placed.size(), 40u);
    EXPECT_FALSE(task->getResult()->getNonPackedIslands());
    layout_check::LayoutReportT const report =
        layout_check::checkLayout(placed, layout_check::CheckOptionsT().margin(kPixelMarginUv).boxes(boxes));
    EXPECT_TRUE(report.valid()) << report.summary();
}

// The units of the input change nothing but the final scale: the same
// islands in units of 1 and of 64 (sizes and positions, as a mesh modelled
// in other units) give layouts that fill the box alike, packed at their own
// size and fitted to the box (a plain margin, in the islands' units) or by a
// scale search (a pixel margin).
TEST(PackSearch, TheInputsUnitsChangeNothingButTheScale)
{
    for (bool pixelMargin : {false, true})
    {
        std::vector<double> fills;
        for (double units : {1.0, 64.0})
        {
            generated_islands::GeneratedIslandsT source(200, 0.6 * units * units);
            PyWrapperT<StageParamsT> params = pixelMarginParams();
            PackParamsT packParams = fineRaster();
            double margin = kPixelMarginUv;
            if (!pixelMargin)
            {
                params = std::make_shared<StageParamsT>();
                params->setRotationStep(90);
                margin = 0.003 * units;
                packParams.setMargin(static_cast<float>(margin));
            }
            PackRigT rig(2);
            auto const task =
                runStage(rig, stageOf({source.islands()}, {BoxT(0, 0, 1, 1)}, params), packParams);
            ASSERT_EQ(resultCode(*task), SUCCESS) << units;
            layout_check::LayoutReportT const report =
                layout_check::checkLayout(*task->getResult()->getIslands(), layout_check::CheckOptionsT()
                                                                                .margin(margin)
                                                                                .boxes({BoxT(0, 0, 1, 1)})
                                                                                .marginFollowsScale(!pixelMargin));
            EXPECT_TRUE(report.valid()) << units << ": " << report.summary();
            fills.push_back(report.m_Area);
        }
        EXPECT_NEAR(fills.back(), fills.front(), 0.005 * fills.front()) << (pixelMargin ? "pixel" : "plain");
    }
}
