#include "layout_check.hpp"
#include "placement_fixtures.hpp"

#include "foundation/extended_errors.hpp"
#include "island/island_flags.hpp"
#include "island/island_pack_data.hpp"
#include "pack/stage_params.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

using namespace placement_fixtures;

namespace
{

// Square islands of the given sides, side by side.
IslandSetHandleT squares(island_fixtures::HostIslandsT& host, std::vector<float> const& sides)
{
    IslandSetHandleT set = IslandSetT::create();
    float x = 0.0f;
    for (float side : sides)
    {
        set->append(host.island({rect(x, 0.0f, x + side, side)}));
        x += side + 1.0f;
    }
    return set;
}

PyWrapperT<StageParamsT> noRotation()
{
    auto params = std::make_shared<StageParamsT>();
    params->setRotationEnable(false);
    return params;
}

// The target box each placed island of the result went into, in entry order.
std::vector<BoxT> placedBoxes(SubtaskWorkItemT const& item)
{
    std::vector<BoxT> boxes;
    for (IslandHandleT const& island : *item.getResult().getIslands())
        boxes.push_back(island->getPackData()->m_TargetBox);
    return boxes;
}

RunnerRigT scriptedRig(FindFnT find, std::uint32_t hooks = DEVICE_HOOK_NONE, bool groups = false)
{
    return RunnerRigT(
        [&](DeviceListT& list)
        {
            list.clear();
            list.push_back(std::make_unique<ScriptedDescT>("scripted", groups, std::move(find), hooks));
        });
}

// The task's first stage, a runner of it on the rig's packer thread and a
// work item of it with the stage's own base conditions.
struct StageRunT
{
    StageT const& m_Stage;
    std::unique_ptr<StageRunnerT> m_pRunner;
    std::unique_ptr<SubtaskWorkItemT> m_pItem;
};

StageRunT stageRun(RunnerRigT& rig, PackTaskT const& task)
{
    StageT const& stage = RunnerRigT::stage(task);
    return {stage, rig.runner(stage), RunnerRigT::item(stage)};
}

ScriptedDescT const& scriptedDesc(RunnerRigT& rig)
{
    return static_cast<ScriptedDescT const&>(rig.thread().getDeviceDesc());
}

} // namespace

// ---- boxes -------------------------------------------------------------------

// margin 0.01, pixel margin 2, border margin 4 pixels of 1024: every side
// moves out by 0.005 - 0.00390625.
TEST(StageRunner, FrameBoxGrowsByTheBorderMarginDifference)
{
    island_fixtures::HostIslandsT host;
    auto params = std::make_shared<StageParamsT>();
    params->setPixelMargin(2);
    params->setPixelBorderMargin(4.0f);
    params->setPixelMarginTexSize(1024);
    params->setPixelBorderMarginEnable(true);
    RunnerRigT rig;
    PackTaskT& task = rig.task({stageOf({squares(host, {0.1f})}, {BoxT(0, 0, 1, 1)}, params)});
    StageT const& stage = RunnerRigT::stage(task);
    auto runner = rig.runner(stage);
    auto item = RunnerRigT::item(stage, {0.01, 1.0, 1.0, 0.1});
    runner->runSubtask(*item);
    ASSERT_EQ(item->getResult().getRetCode(), SUCCESS);
    BucketScanlinesT const& box = runner->getBucket(stage.getTarget()->begin());
    double const d = 0.00109375;
    EXPECT_NEAR(box.m_FrameBox.m_Min.m_X, -d, 1e-12);
    EXPECT_NEAR(box.m_FrameBox.m_Max.m_Y, 1.0 + d, 1e-12);
    EXPECT_EQ(box.m_Scanlines.origin(), box.m_FrameBox.m_Min);
}

// The box raster takes each island's union beside the next search (the CPU
// device runs it on a worker): when the loop ends it holds every placed
// island, the last one too. The placed rasters do not overlap, so their
// areas add up to the box raster's.
TEST(StageRunner, TheBoxRasterHoldsEveryPlacedIslandWhenTheLoopEnds)
{
    for (std::size_t threads : {std::size_t(1), std::size_t(3)})
    {
        island_fixtures::HostIslandsT host;
        RunnerRigT rig({}, threads);
        PackTaskT& task = rig.task({stageOf({squares(host, {0.3f, 0.2f, 0.2f, 0.1f, 0.1f, 0.05f, 0.05f})},
                                            {BoxT(0, 0, 1, 1)}, noRotation())});
        auto [stage, runner, item] = stageRun(rig, task);
        runner->runSubtask(*item);
        ASSERT_EQ(item->getResult().getRetCode(), SUCCESS) << threads;
        double placed = 0.0;
        for (BucketIslandT const& entry : runner->getIslandEntries())
        {
            ASSERT_TRUE(entry.isPlaced()) << threads;
            placed += entry.m_pPlacedOrientation->getScanlines().area();
        }
        double const raster = runner->getBucket(stage.getTarget()->begin()).m_Scanlines.area();
        // Areas are single-precision sums; a lost island is 1 % of them.
        EXPECT_NEAR(raster, placed, 1e-5 * placed) << threads;
    }
}

// Boxes that only touch do not see each other; a box overlapping an earlier
// one takes what that box holds as static pieces.
TEST(StageRunner, OverlappingBoxesSeeEarlierIslandsTouchingOnesDoNot)
{
    island_fixtures::HostIslandsT host;
    for (bool overlap : {false, true})
    {
        RunnerRigT rig;
        double const x = overlap ? 0.5 : 1.0;
        // Four islands go to the first box, the fifth to the second.
        PackTaskT& task = rig.task({stageOf({squares(host, std::vector<float>(5, 0.3f))},
                                            {BoxT(0, 0, 1, 1), BoxT(x, 0, x + 1, 1)}, noRotation())});
        auto [stage, runner, item] = stageRun(rig, task);
        runner->runSubtask(*item);
        ASSERT_EQ(item->getResult().getRetCode(), SUCCESS);
        StageTargetIteratorT second = stage.getTarget()->begin();
        ++second;
        BucketScanlinesT const& record = runner->getBucket(second);
        EXPECT_EQ(record.m_Overlapping.size(), overlap ? 1u : 0u);
        EXPECT_EQ(record.m_StaticPieces, overlap ? 1u : 0u);
    }
}

TEST(StageRunner, InvalidTargetBoxFailsTheWorkItem)
{
    island_fixtures::HostIslandsT host;
    auto params = std::make_shared<StageParamsT>();
    // A border margin larger than half the box turns the frame box inside out.
    params->setPixelMargin(1);
    params->setPixelBorderMargin(256.0f);
    params->setPixelMarginTexSize(16);
    params->setPixelBorderMarginEnable(true);
    RunnerRigT rig;
    PackTaskT& task = rig.task({stageOf({squares(host, {0.1f})}, {BoxT(0, 0, 1, 1)}, params)});
    auto runner = rig.runner(RunnerRigT::stage(task));
    auto item = RunnerRigT::item(RunnerRigT::stage(task));
    EXPECT_EQ(island_fixtures::errorText([&] { runner->runSubtask(*item); }),
              "Invalid target box encountered");
    EXPECT_EQ(runner->getWorkItem(), nullptr);
}

// ---- filling the boxes ------------------------------------------------------------

// Islands are dealt four at a time: 1-4 to box 1, 5-8 to box 2, 9 to box 1.
TEST(StageRunner, SimultaneousFillingDealsFourIslandsPerBox)
{
    island_fixtures::HostIslandsT host;
    RunnerRigT rig;
    BoxT const a(0, 0, 1, 1);
    BoxT const b(2, 0, 3, 1);
    PackTaskT& task = rig.task({stageOf({squares(host, std::vector<float>(9, 0.1f))}, {a, b}, noRotation())});
    auto [stage, runner, item] = stageRun(rig, task);
    runner->runSubtask(*item);
    ASSERT_EQ(item->getResult().getRetCode(), SUCCESS);
    EXPECT_EQ(placedBoxes(*item), (std::vector<BoxT>{a, a, a, a, b, b, b, b, a}));
}

// Three boxes, the largest island fits only the third: it is tried in all
// three, and the next islands are tried first in the third box; the fifth
// starts the next deal in the first box.
TEST(StageRunner, SimultaneousFillingMovesAnIslandOnToTheBoxThatTakesIt)
{
    island_fixtures::HostIslandsT host;
    RunnerRigT rig;
    BoxT const small1(0, 0, 0.3, 0.3);
    BoxT const small2(1, 0, 1.3, 0.3);
    BoxT const large(2, 0, 3, 1);
    PackTaskT& task = rig.task(
        {stageOf({squares(host, {0.5f, 0.2f, 0.05f, 0.04f, 0.03f})}, {small1, small2, large}, noRotation())},
        true);
    auto [stage, runner, item] = stageRun(rig, task);
    runner->runSubtask(*item);
    ASSERT_EQ(item->getResult().getRetCode(), SUCCESS);
    EXPECT_EQ(placedBoxes(*item), (std::vector<BoxT>{large, large, large, large, small1}));
}

// A single box packs one by one; with a fixed scale, an island larger than
// the (empty, largest) box is given up and the rest still packed.
TEST(StageRunner, OneByOneGivesUpAnIslandNoBoxCanTake)
{
    island_fixtures::HostIslandsT host;
    auto params = noRotation();
    params->setScaleMode(TGRX_SCALE_MODE::FIXED_SCALE);
    RunnerRigT rig;
    PackTaskT& task =
        rig.task({stageOf({squares(host, {1.5f, 0.2f, 0.2f})}, {BoxT(0, 0, 1, 1)}, params)}, true);
    auto [stage, runner, item] = stageRun(rig, task);
    runner->runSubtask(*item);
    PackResultT const& result = item->getResult();
    EXPECT_EQ(result.getRetCode(), NO_SPACE);
    EXPECT_EQ(result.getIslands()->size(), 2u);
    ASSERT_TRUE(result.getNonPackedIslands());
    EXPECT_EQ(result.getNonPackedIslands()->size(), 1u);
}

// ---- results ------------------------------------------------------------------

// Five strips of which three fit the box: NO_SPACE, three placed, two
// identity copies of their input islands as non-packed.
TEST(StageRunner, NoSpaceResultListsPlacedAndNonPackedIslands)
{
    island_fixtures::HostIslandsT host;
    IslandSetHandleT strips = IslandSetT::create();
    for (int i = 0; i < 5; ++i)
        strips->append(host.island({rect(0.0f, 2.0f * float(i), 0.9f, 2.0f * float(i) + 0.3f)}));
    RunnerRigT rig;
    PackTaskT& task = rig.task({stageOf({strips}, {BoxT(0, 0, 1, 1)}, noRotation())}, true);
    auto [stage, runner, item] = stageRun(rig, task);
    runner->runSubtask(*item);
    PackResultT const& result = item->getResult();
    ASSERT_EQ(result.getRetCode(), NO_SPACE);
    ASSERT_EQ(result.getIslands()->size(), 3u);
    ASSERT_TRUE(result.getNonPackedIslands());
    ASSERT_EQ(result.getNonPackedIslands()->size(), 2u);
    for (IslandHandleT const& island : *result.getNonPackedIslands())
    {
        EXPECT_TRUE(island->getMatrix().isIdentity());
        EXPECT_EQ(island->getParents().front()->getInput(), island->getInput());
    }
    EXPECT_GT(result.getUsedArea(), 0.0);
    layout_check::LayoutReportT const report = layout_check::checkLayout(
        *result.getIslands(), layout_check::CheckOptionsT().boxes({BoxT(0, 0, 1, 1)}));
    EXPECT_TRUE(report.valid()) << report.summary();
}

// Without fail-on-no-space the layout is scaled so that its extents are as
// high as the box: a 2x2 island in a unit box (no margin) ends as the box,
// less one row of 1 / 500: its shape grows by its transform's rounding (a
// few 1e-6 before the layout is halved), which takes one row more.
TEST(StageRunner, FinalScaleFitsTheExtentsToTheBox)
{
    island_fixtures::HostIslandsT host;
    PackParamsT noMargin;
    noMargin.setMargin(0.0f);
    RunnerRigT rig;
    PackTaskT& task =
        rig.task({stageOf({squares(host, {2.0f})}, {BoxT(0, 0, 1, 1)}, noRotation())}, false, noMargin);
    auto [stage, runner, item] = stageRun(rig, task);
    runner->runSubtask(*item);
    ASSERT_EQ(item->getResult().getRetCode(), SUCCESS);
    BoxT const placed = (*item->getResult().getIslands())[0]->getBbox();
    EXPECT_NEAR(placed.m_Min.m_X, 0.0, 2e-6);
    EXPECT_NEAR(placed.m_Min.m_Y, 0.0, 2e-6);
    double const side = 2.0 / (2.0 + 1.0 / 500.0);
    EXPECT_NEAR(placed.m_Max.m_X, side, 2e-6);
    EXPECT_NEAR(placed.m_Max.m_Y, side, 2e-6);
    EXPECT_NEAR(item->getResult().getUsedArea(), (2.0 + 1.0 / 500.0) * (2.0 + 1.0 / 500.0), 1e-4);
}

// A shape of at least 1/1.03 of the box's width (or height) is near the box size.
TEST(StageRunner, NearBoxSizeFlagsIslandsThatNearlyFillTheBox)
{
    island_fixtures::HostIslandsT host;
    IslandSetHandleT set = IslandSetT::create();
    set->append(host.island({rect(0.0f, 0.0f, 0.975f, 0.1f)}));
    set->append(host.island({rect(2.0f, 0.0f, 2.5f, 0.5f)}));
    RunnerRigT rig;
    PackTaskT& task = rig.task({stageOf({set}, {BoxT(0, 0, 1, 1)}, noRotation())}, true);
    auto [stage, runner, item] = stageRun(rig, task);
    runner->runSubtask(*item);
    ASSERT_EQ(item->getResult().getRetCode(), SUCCESS);
    int const nearBox = flagBits(TGRX_ISLAND_FLAGS::NEAR_BOX_SIZE);
    for (IslandHandleT const& island : *item->getResult().getIslands())
        EXPECT_EQ(island->getFlags() & nearBox, island->getBbox().width() > 0.9 ? nearBox : 0);
}

// The second of three islands has no raster (it reaches past 2048 UV): the
// work item ends INVALID_ISLANDS with exactly that island, and the device
// never hears that the islands were prepared.
TEST(StageRunner, IslandsThatCannotBeRasterisedEndTheWorkItem)
{
    island_fixtures::HostIslandsT host;
    IslandSetHandleT set = IslandSetT::create();
    set->append(host.island({rect(0.0f, 0.0f, 0.2f, 0.2f)}));
    IslandHandleT const huge = host.island({rect(0.0f, 0.0f, 3000.0f, 0.1f)});
    set->append(huge);
    set->append(host.island({rect(0.0f, 0.0f, 0.1f, 0.1f)}));
    RunnerRigT rig = scriptedRig(stackLocation);
    PackTaskT& task = rig.task({stageOf({set}, {BoxT(0, 0, 1, 1)}, noRotation())});
    auto [stage, runner, item] = stageRun(rig, task);
    runner->runSubtask(*item);
    PackResultT const& result = item->getResult();
    EXPECT_EQ(result.getRetCode(), INVALID_ISLANDS);
    ASSERT_TRUE(result.getInvalidIslands());
    ASSERT_EQ(result.getInvalidIslands()->size(), 1u);
    EXPECT_EQ((*result.getInvalidIslands())[0], huge);
    EXPECT_EQ(scriptedDesc(rig).lastDevice()->count("islandsPrepared"), 0u);
}

// A device answering without a location, where neither fail-on-no-space
// nor groups apply: that island has no room (no crash), the others stay.
TEST(StageRunner, ASearchWithoutLocationMeansNoSpace)
{
    island_fixtures::HostIslandsT host;
    int calls = 0;
    RunnerRigT rig = scriptedRig(
        [&](ScriptedDeviceT& device, BucketScanlinesT const& box, BucketIslandT const& island)
        {
            LocationSearchResultT result = stackLocation(device, box, island);
            if (++calls == 2)
            {
                result.m_pOrientation = nullptr;
                result.m_Cost = 5.0;
            }
            return result;
        });
    PackTaskT& task =
        rig.task({stageOf({squares(host, {0.3f, 0.2f, 0.1f})}, {BoxT(0, 0, 1, 1)}, noRotation())});
    auto [stage, runner, item] = stageRun(rig, task);
    runner->runSubtask(*item);
    PackResultT const& result = item->getResult();
    EXPECT_EQ(result.getRetCode(), NO_SPACE);
    EXPECT_EQ(result.getIslands()->size(), 1u);
    ASSERT_TRUE(result.getNonPackedIslands());
    EXPECT_EQ(result.getNonPackedIslands()->size(), 2u);
}

// The cancel flag is looked at after every island's search: the work item
// ends after the first search, with no result written.
TEST(StageRunner, CancellingBetweenIslandsEndsTheWorkItem)
{
    island_fixtures::HostIslandsT host;
    RunnerRigT* pRig = nullptr;
    RunnerRigT rig = scriptedRig(
        [&](ScriptedDeviceT& device, BucketScanlinesT const& box, BucketIslandT const& island)
        {
            pRig->owner().m_Cancelled.store(true);
            return stackLocation(device, box, island);
        });
    pRig = &rig;
    PackTaskT& task =
        rig.task({stageOf({squares(host, {0.3f, 0.2f, 0.1f})}, {BoxT(0, 0, 1, 1)}, noRotation())});
    auto [stage, runner, item] = stageRun(rig, task);
    EXPECT_THROW(runner->runSubtask(*item), OpCancelledExceptionT);
    EXPECT_EQ(item->getResult().getRetCode(), NOT_SET);
    EXPECT_EQ(scriptedDesc(rig).lastDevice()->count("findLocation"), 1u);
    EXPECT_EQ(runner->getPlacedCount(), 0);
}

// Progress: placed islands of all entries, int(float(1/3) * 100) after one of three.
TEST(StageRunner, ProgressCountsPlacedIslands)
{
    island_fixtures::HostIslandsT host;
    RunnerRigT* pRig = nullptr;
    std::vector<std::uint32_t> seen;
    RunnerRigT rig = scriptedRig(
        [&](ScriptedDeviceT& device, BucketScanlinesT const& box, BucketIslandT const& island)
        {
            PackerProgressT& progress = pRig->thread().getProgress();
            std::lock_guard<boost::mutex> guard(progress.m_Mutex);
            seen.push_back(progress.m_Entry.m_Progress);
            return stackLocation(device, box, island);
        });
    pRig = &rig;
    PackTaskT& task =
        rig.task({stageOf({squares(host, {0.3f, 0.2f, 0.1f})}, {BoxT(0, 0, 1, 1)}, noRotation())});
    auto [stage, runner, item] = stageRun(rig, task);
    runner->runSubtask(*item);
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{0, 33, 66}));
    PackerProgressT& progress = rig.thread().getProgress();
    std::lock_guard<boost::mutex> guard(progress.m_Mutex);
    EXPECT_EQ(progress.m_Entry.m_Progress, 100u);
    EXPECT_EQ(progress.m_Entry.m_FinishedWorkItems, 1u);
    EXPECT_TRUE(progress.m_Changed);
}

// The advanced heuristic skips never all orientations and at most the
// fraction 0.5 of them: 8 orientations at most 4, 3 at most 1, 1 none.
TEST(StageRunner, AdvancedHeuristicSkipsAtMostHalfTheOrientations)
{
    island_fixtures::HostIslandsT host;
    struct CaseT
    {
        int m_Step;
        bool m_Flip;
        std::size_t m_Orientations;
        std::size_t m_MaxSkipped;
    } const cases[] = {{90, true, 8, 4}, {120, false, 3, 1}, {0, false, 1, 0}};
    for (CaseT const& c : cases)
    {
        std::vector<std::pair<std::size_t, std::size_t>> seen; // {orientations, skipped}
        RunnerRigT rig = scriptedRig(
            [&](ScriptedDeviceT& device, BucketScanlinesT const& box, BucketIslandT const& island)
            {
                RunnerOrientationBlockT const& block = device.orientationBlock();
                std::size_t const n = island.orientations()->size();
                std::size_t marked = 0;
                for (std::size_t i = 0; i < n; ++i)
                    marked += block.m_SkipMask[i];
                EXPECT_EQ(marked, block.m_SkipCount);
                seen.emplace_back(n, block.m_SkipCount);
                return stackLocation(device, box, island);
            });
        auto params = std::make_shared<StageParamsT>();
        params->setRotationEnable(c.m_Step > 0);
        params->setRotationStep(c.m_Step);
        params->setPreRotationDisable(true);
        params->setFlippingEnable(c.m_Flip);
        IslandSetHandleT set = IslandSetT::create();
        // An L with arms of different lengths: no mirror image is a rotation of it.
        for (int i = 0; i < 40; ++i)
        {
            float const x = 3.0f * float(i);
            set->append(host.island({rect(x, 0.0f, x + 0.03f, 0.01f), rect(x, 0.01f, x + 0.01f, 0.02f)}));
        }
        PackTaskT& task = rig.task({stageOf({set}, {BoxT(0, 0, 1, 1)}, params)});
        auto [stage, runner, item] = stageRun(rig, task);
        item->getSearchFlags() = {true, true, false, true, 0.5f, 0.5f};
        runner->runSubtask(*item);
        ASSERT_EQ(seen.size(), 40u);
        std::size_t most = 0;
        for (auto const& [n, skipped] : seen)
        {
            EXPECT_EQ(n, c.m_Orientations);
            EXPECT_LE(skipped, c.m_MaxSkipped);
            most = std::max(most, skipped);
        }
        // 40 draws at probability 0.5 reach the limit.
        EXPECT_EQ(most, c.m_MaxSkipped) << c.m_Orientations;
    }
}

// A layout fitted to its box grows its shapes by what rounding does at the
// factor it is divided by, known only once it is packed: planned from its
// first extents, and packed again, planning for what it needed, when it
// needed more where that matters (a box far out). Eight squares stacked one
// over the other take some three times the height their area promises.
TEST(StageRunner, AFittedLayoutScaledMoreThanPlannedIsPackedAgain)
{
    island_fixtures::HostIslandsT host;
    for (double const at : {0.0, 1e5})
    {
        std::size_t searches = 0;
        RunnerRigT rig = scriptedRig(
            [&](ScriptedDeviceT& device, BucketScanlinesT const& box, BucketIslandT const& island)
            {
                ++searches;
                return stackLocation(device, box, island);
            });
        PackTaskT& task = rig.task({stageOf({squares(host, std::vector<float>(8, 0.1f))},
                                            {BoxT(at, at, at + 1, at + 1)}, noRotation())});
        auto [stage, runner, item] = stageRun(rig, task);
        runner->runSubtask(*item);
        ASSERT_EQ(item->getResult().getRetCode(), SUCCESS) << at;
        if (at == 0.0)
            EXPECT_EQ(searches, 8u);
        else
            EXPECT_TRUE(searches > 8u && searches < 5u * 8u)
                << searches << " searches: packed again, until planned";
        layout_check::LayoutReportT const sent = layout_check::checkLayout(
            *item->getResult().getIslands(),
            layout_check::CheckOptionsT().margin(0.003).marginFollowsScale(true).sentTransform(true));
        EXPECT_TRUE(sent.valid()) << at << ": " << sent.summary();
    }
}

// Transformed island sets stay cached only while work items use them: a set
// of an earlier work item is released (its address cannot come back as a
// stale obstacle) and the cache does not grow with the work items.
TEST(StageRunner, TransformedSetsAreKeptOnlyForTheirWorkItems)
{
    island_fixtures::HostIslandsT host;
    auto params = noRotation();
    PackStrategyParamsT strategy;
    strategy.setStrategy(TGRX_PACK_STRATEGY::SQUARE);
    strategy.setStartCorner(TGRX_BOX_CORNER::TOP_RIGHT);
    params->setPackStrategy(strategy);
    RunnerRigT rig;
    PackTaskT& task = rig.task({stageOf({squares(host, {0.1f})}, {BoxT(0, 0, 1, 1)}, params)}, true);
    StageT const& stage = RunnerRigT::stage(task);
    auto runner = rig.runner(stage);
    ASSERT_TRUE(runner->getController().hasTransform());

    std::weak_ptr<IslandSetT> first;
    for (int i = 0; i < 4; ++i)
    {
        IslandSetHandleT fixed = IslandSetT::create({host.island({rect(0.5f, 0.5f, 1.0f, 1.0f)})});
        if (i == 0)
            first = fixed.shared();
        auto item = RunnerRigT::item(stage);
        item->addIslandSet(fixed);
        runner->runSubtask(*item);
        ASSERT_EQ(item->getResult().getRetCode(), SUCCESS);
        EXPECT_EQ(runner->getFrameSetCacheSize(), 1u);
        // Packing starts at the top-right corner, where the fixed island
        // lies: the new island keeps clear of it.
        BoxT const placed = (*item->getResult().getIslands())[0]->getBbox();
        EXPECT_TRUE(placed.m_Max.m_X <= 0.5 || placed.m_Max.m_Y <= 0.5);
        EXPECT_TRUE(placed.m_Max.m_X > 0.9 || placed.m_Max.m_Y > 0.9);
    }
    EXPECT_TRUE(first.expired());
}

// ---- groups --------------------------------------------------------------------

namespace
{

PyWrapperT<StageParamsT> groupParams()
{
    auto params = noRotation();
    params->setGroupsTogether(true);
    return params;
}

constexpr std::uint32_t kGroupHooks =
    DEVICE_HOOK_SCANLINES_RESET | DEVICE_HOOK_TARGET_SCANLINES_UPDATED | DEVICE_HOOK_BOX_FINISHED;

} // namespace

// A group goes into the runner's group rasters while it is placed and into
// the box once whole; the device hears of every step.
TEST(StageRunner, GroupsArePlacedWholeIntoTheBox)
{
    island_fixtures::HostIslandsT host;
    std::vector<std::int32_t> boxRowsSeen;
    RunnerRigT rig = scriptedRig(
        [&](ScriptedDeviceT& device, BucketScanlinesT const& box, BucketIslandT const& island)
        {
            boxRowsSeen.push_back(box.m_Scanlines.rowCount());
            return stackLocation(device, box, island);
        },
        kGroupHooks, true);
    PackTaskT& task = rig.task(
        {stageOf({squares(host, {0.2f, 0.1f}), squares(host, {0.05f})}, {BoxT(0, 0, 1, 1)}, groupParams())});
    auto [stage, runner, item] = stageRun(rig, task);
    runner->runSubtask(*item);
    ASSERT_EQ(item->getResult().getRetCode(), SUCCESS);
    EXPECT_EQ(item->getResult().getIslands()->size(), 3u);
    // While the first group is placed the box stays empty; the second group
    // sees the whole first one.
    ASSERT_EQ(boxRowsSeen.size(), 3u);
    EXPECT_EQ(boxRowsSeen[0], 0);
    EXPECT_EQ(boxRowsSeen[1], 0);
    EXPECT_GT(boxRowsSeen[2], 0);
    ScriptedDeviceT const& device = *scriptedDesc(rig).lastDevice();
    EXPECT_EQ(device.count("scanlinesReset"), 2u);
    EXPECT_EQ(device.count("boxFinished"), 2u);
    EXPECT_EQ(device.count("targetScanlinesUpdated"), 0u);
    // The scripted device stacks the islands above the box: only overlaps count.
    layout_check::LayoutReportT const report = layout_check::checkLayout(*item->getResult().getIslands());
    EXPECT_TRUE(report.separated()) << report.summary();
}

// With fail-on-no-space, a group whose first island fits nowhere ends the
// loop with NO_SPACE; the groups after it are not tried.
TEST(StageRunner, AGroupThatFitsNoBoxEndsTheGroupLoop)
{
    island_fixtures::HostIslandsT host;
    RunnerRigT rig = scriptedRig(
        [](ScriptedDeviceT& device, BucketScanlinesT const& box, BucketIslandT const& island)
        {
            LocationSearchResultT result = stackLocation(device, box, island);
            result.m_Cost = DBL_MAX;
            result.m_Overflow = DBL_MAX;
            return result;
        },
        kGroupHooks, true);
    PackTaskT& task = rig.task(
        {stageOf({squares(host, {0.3f}), squares(host, {0.1f})}, {BoxT(0, 0, 1, 1)}, groupParams())}, true);
    auto [stage, runner, item] = stageRun(rig, task);
    runner->runSubtask(*item);
    EXPECT_EQ(item->getResult().getRetCode(), NO_SPACE);
    EXPECT_EQ(item->getResult().getIslands()->size(), 0u);
    EXPECT_EQ(scriptedDesc(rig).lastDevice()->count("findLocation"), 1u);
}

// Without fail-on-no-space a box never runs out of rows: a group member that
// never finds a place next to the group would make the attempts go on for
// ever. A partial group that failed with nothing at or above its rows failed
// in free room: the box gives up at once.
TEST(StageRunner, GroupAttemptsEndWhenAGroupFailsInFreeRoom)
{
    island_fixtures::HostIslandsT host;
    IslandSetHandleT group = squares(host, {0.3f, 0.2f, 0.1f});
    IslandT const* const never = (*group)[2].get();
    RunnerRigT rig = scriptedRig(
        [never](ScriptedDeviceT& device, BucketScanlinesT const& box, BucketIslandT const& island)
        {
            LocationSearchResultT result = stackLocation(device, box, island);
            if (island.m_Island.get() == never)
                return LocationSearchResultT{nullptr,
                                             std::numeric_limits<double>::infinity(),
                                             std::numeric_limits<double>::infinity(),
                                             result.m_RowHeight,
                                             0,
                                             0};
            return result;
        },
        kGroupHooks, true);
    PackTaskT& task = rig.task({stageOf({group}, {BoxT(0, 0, 1, 1)}, groupParams())});
    auto [stage, runner, item] = stageRun(rig, task);
    runner->runSubtask(*item);
    EXPECT_EQ(item->getResult().getRetCode(), NO_SPACE);
    EXPECT_EQ(item->getResult().getIslands()->size(), 0u);
    ASSERT_TRUE(item->getResult().getNonPackedIslands());
    EXPECT_EQ(item->getResult().getNonPackedIslands()->size(), 3u);
    ScriptedDeviceT const& device = *scriptedDesc(rig).lastDevice();
    // One attempt: the scripted device stacks the group above everything.
    EXPECT_EQ(device.count("findLocation"), 3u);
    EXPECT_EQ(device.count("targetScanlinesUpdated"), 0u);
}

// A work item without islands prepares no box: it succeeds with an empty
// result instead of looking up a box record that does not exist.
TEST(StageRunner, AWorkItemWithoutIslandsSucceedsEmpty)
{
    RunnerRigT rig;
    PackTaskT& task = rig.task({stageOf({IslandSetT::create()}, {BoxT(0, 0, 1, 1)}, noRotation())});
    StageRunT run = stageRun(rig, task);
    run.m_pRunner->runSubtask(*run.m_pItem);
    PackResultT const& result = run.m_pItem->getResult();
    EXPECT_EQ(result.getRetCode(), SUCCESS);
    ASSERT_TRUE(result.getIslands());
    EXPECT_TRUE(result.getIslands()->empty());
    EXPECT_FALSE(result.getNonPackedIslands());
}
