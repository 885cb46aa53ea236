#pragma once
// What the tests of both GPU devices share: a stage runner of a one-island
// stage on the device a test's device list offers, box records and island
// entries of the test's own making, random scanline rows, the CPU's x walk
// over every candidate row (what a GPU search, which scores every row, must
// find) and the checks of a packed layout.

#include "placement/generated_islands.hpp"
#include "placement/layout_check.hpp"
#include "placement/layout_expectations.hpp"
#include "placement/placement_fixtures.hpp"

#include "device/cpu_device.hpp"
#include "device/location_search_reference.hpp"
#include "device/random_scenes.hpp"
#include "foundation/errors.hpp"
#include "island/orientation.hpp"
#include "pack/pack_params.hpp"
#include "pack/stage_params.hpp"
#include "pack/work_item.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <vector>

namespace gpu_device_fixtures
{

using namespace placement_fixtures;
using namespace layout_expectations;

using location_search_reference::randomRow;
using location_search_reference::row;

inline OrientationContainerT containerOf(std::vector<OrientationT const*> orientations)
{
    OrientationContainerT container;
    container.m_Orientations = std::move(orientations);
    return container;
}

struct StageOptionsT
{
    bool m_FailOnNoSpace = false;
    bool m_PixelPerfect = false;
    bool m_Grouped = false;
    int m_Precision = 500;
    int m_TexSize = 128;
};

// A runner of a one-island stage on the device of the edited device list,
// and box records and island entries of the test's own making.
class DeviceRigT
{
public:
    DeviceRigT(std::function<void(DeviceListT&)> const& editDevices, StageOptionsT const& options = {})
        : m_Rig(editDevices)
    {
        auto params = std::make_shared<StageParamsT>();
        if (options.m_PixelPerfect)
        {
            params->setPixelMargin(2);
            params->setPixelMarginTexSize(options.m_TexSize);
            params->setPixelPerfectAlign(true);
        }
        params->setGroupsTogether(options.m_Grouped);
        PackParamsT packParams;
        packParams.setPrecision(options.m_Precision);
        PackTaskT& task = m_Rig.task({stageOf({IslandSetT::create({m_Host.island({rect(0, 0, 0.1f, 0.1f)})})},
                                              {BoxT(0, 0, 1, 1)}, params)},
                                     options.m_FailOnNoSpace, packParams);
        m_pRunner = m_Rig.runner(RunnerRigT::stage(task));
    }

    StageRunnerT& runner() { return *m_pRunner; }
    float rowHeight() { return m_pRunner->getRowHeight(); }
    island_fixtures::HostIslandsT& host() { return m_Host; }
    RunnerRigT& rig() { return m_Rig; }

    // A record of a box holding the rows, with the given extents, prepared
    // on the device.
    std::unique_ptr<BucketScanlinesT> box(std::vector<ScanlineRowT> rows, double extentW, double extentH,
                                          BoxT const& uv = BoxT(0, 0, 1, 1))
    {
        auto record = std::make_unique<BucketScanlinesT>(*m_pRunner, uv);
        record->m_Scanlines =
            ScanlineArrayT::fromRows(record->m_FrameBox.m_Min, rowHeight(), std::move(rows));
        record->setExtents({extentW, extentH});
        m_pRunner->getDevice().boxPrepared(*record);
        return record;
    }

    // An island entry of the runner with the given orientations.
    std::unique_ptr<BucketIslandT> entry(OrientationContainerT const& orientations)
    {
        auto island = std::make_unique<BucketIslandT>(*m_pRunner, m_Host.island({rect(0, 0, 0.1f, 0.1f)}));
        island->setOrientations(borrowed(orientations));
        return island;
    }

    // The island's one orientation at this runner's row height.
    OrientationT const& shape(IslandHandleT const& island)
    {
        return island->getShape(ShapeBaseKeyT{0.0, 1.0, 1.0, rowHeight()});
    }

private:
    island_fixtures::HostIslandsT m_Host;
    RunnerRigT m_Rig;
    std::unique_ptr<StageRunnerT> m_pRunner;
};

// The CPU's x walk over every candidate row of every orientation, keeping
// the strictly cheapest: what a GPU search, which scores all rows, must find.
inline LocationSearchResultT everyRowOnTheCpu(CpuDeviceT& cpu, BucketScanlinesT const& box,
                                              OrientationContainerT const& orientations, float rowHeight)
{
    LocationSearchResultT best;
    best.m_RowHeight = rowHeight;
    RowRangeT const range = box.boxRowRange();
    for (OrientationT const* orientation : orientations)
    {
        for (std::int32_t y = range.m_First; y <= range.m_Last; y += range.m_Step)
        {
            std::int32_t zero = 0;
            cpu.searchRow(box, *orientation, y, zero, best);
        }
    }
    return best;
}

// GPU costs are single precision: the overflow part (10^6 per UV) carries
// the rounding of the extents to floats.
inline double costTolerance(double cost)
{
    return 1e-4 + 2e-7 * std::abs(cost);
}

// Of two orientations with the same lowest cost the earlier in the list
// wins; an island that fits nowhere in the box of a stage that fails on no
// space costs the largest double, as cost and overflow. RigT: a DeviceRigT
// of the GPU device whose entries are ready for its searches.
template <class RigT> void expectTiesAndPositionsOutsideTheBox()
{
    {
        RigT rig;
        // Every row taken up to 3000: each orientation fits at (3000, 0) at no cost.
        auto box = rig.box(std::vector<ScanlineRowT>(10, row({0, 3000})), 1.0, 1.0);
        IslandHandleT const a = rig.host().island({rect(0, 0, 0.02f, 0.01f)});
        IslandHandleT const b = rig.host().island({rect(0, 0, 0.02f, 0.01f)});
        ASSERT_NE(&rig.shape(a), &rig.shape(b));
        for (bool aFirst : {true, false})
        {
            OrientationContainerT const both = aFirst ? containerOf({&rig.shape(a), &rig.shape(b)})
                                                      : containerOf({&rig.shape(b), &rig.shape(a)});
            auto entry = rig.entry(both);
            LocationSearchResultT const result = rig.device().findLocation(*box, *entry);
            EXPECT_EQ(result.m_pOrientation, &both[0]);
            EXPECT_EQ(result.m_Y, 0);
            EXPECT_EQ(result.m_X, 3000);
            EXPECT_EQ(result.m_Cost, 0.0);
            EXPECT_EQ(result.m_Overflow, 0.0);
            EXPECT_EQ(result.m_RowHeight, rig.rowHeight());
        }
    }
    {
        RigT rig({.m_FailOnNoSpace = true});
        auto box = rig.box({}, 1.0, 1.0);
        IslandHandleT const wide = rig.host().island({rect(0, 0, 1.2f, 0.1f)});
        OrientationContainerT const one = containerOf({&rig.shape(wide)});
        auto entry = rig.entry(one);
        LocationSearchResultT const result = rig.device().findLocation(*box, *entry);
        EXPECT_EQ(result.m_pOrientation, &one[0]);
        EXPECT_EQ(result.m_Cost, DBL_MAX);
        EXPECT_EQ(result.m_Overflow, DBL_MAX);
    }
}

// On random boxes and islands (rotated and flipped, in every variant of the
// stage) the GPU device finds what the CPU's x walk finds over all candidate
// rows: the same orientation, row and x, and the same cost up to single
// precision. It is never worse than the CPU device's own search, which
// stops at the first row inside the extents.
template <class RigT> void expectAgreementWithTheCpu(int trials)
{
    struct VariantT
    {
        char const* m_Name;
        StageOptionsT m_Options;
    } const variants[] = {{"plain", {}},
                          {"fail on no space", {.m_FailOnNoSpace = true}},
                          {"pixel perfect", {.m_PixelPerfect = true}}};
    for (VariantT const& variant : variants)
    {
        RigT rig(variant.m_Options);
        CpuDeviceT cpu(rig.runner());
        std::mt19937 random(29);
        std::uniform_real_distribution<double> extent(0.01, 0.15);
        std::vector<IslandHandleT> const islands =
            random_scenes::randomIslands(rig.host(), random, 12, 0.005f, 0.05f, 0.2f);
        PackConditionsT const conditions = random_scenes::trialConditions(rig.rowHeight(), 0.003);
        for (int trial = 0; trial < trials; ++trial)
        {
            std::vector<ScanlineRowT> boxRows = random_scenes::randomBoxRows(random);
            auto box = rig.box(std::move(boxRows), extent(random), extent(random), BoxT(0, 0, 0.15, 0.15));
            cpu.boxPrepared(*box);
            IslandHandleT const& island = islands[std::size_t(trial) % islands.size()];
            OrientationContainerT const& orientations = island->getPackShapes(conditions);
            auto entry = rig.entry(orientations);

            LocationSearchResultT const gpu = rig.device().findLocation(*box, *entry);
            LocationSearchResultT const ref = everyRowOnTheCpu(cpu, *box, orientations, rig.rowHeight());
            EXPECT_EQ(gpu.m_pOrientation, ref.m_pOrientation);
            EXPECT_EQ(gpu.m_X, ref.m_X);
            EXPECT_EQ(gpu.m_Y, ref.m_Y);
            EXPECT_EQ(gpu.m_RowHeight, ref.m_RowHeight);
            if (ref.m_Cost == DBL_MAX)
            {
                EXPECT_EQ(gpu.m_Cost, DBL_MAX);
                EXPECT_EQ(gpu.m_Overflow, DBL_MAX);
            }
            else
            {
                EXPECT_NEAR(gpu.m_Cost, ref.m_Cost, costTolerance(ref.m_Cost));
                EXPECT_EQ(gpu.m_Overflow, 0.0);
            }
            LocationSearchResultT const walk = cpu.findLocation(*box, *entry);
            EXPECT_LE(gpu.m_Cost, walk.m_Cost + costTolerance(walk.m_Cost));
            if (::testing::Test::HasFailure())
                FAIL() << variant.m_Name << " trial " << trial;
        }
    }
}

// A search in chunks (of one best-row block here, so that a box of 1,700
// rows takes four) finds what the CPU finds over every row, and a search
// whose operation is cancelled ends after its first chunk with
// OpCancelledExceptionT. RigT: a DeviceRigT of the GPU device, whose
// device() takes setSearchChunkCandidates; findLocationRuns(rig) gives the
// find-location launches of the searches since it was last asked.
template <class RigT, class FindLocationRunsT>
void expectSearchesInChunks(FindLocationRunsT const& findLocationRuns)
{
    RigT rig;
    rig.device().setSearchChunkCandidates(512);
    CpuDeviceT cpu(rig.runner());
    std::mt19937 random(41);
    std::vector<IslandHandleT> const islands =
        random_scenes::randomIslands(rig.host(), random, 3, 0.005f, 0.05f, 0.2f);
    PackConditionsT const conditions = random_scenes::trialConditions(rig.rowHeight(), 0.003);
    // Rows taken from the left edge on, but for 100 empty rows from `band`
    // on: with narrow extents the cheapest position lies in or near that band.
    auto const tallBox = [&](int band)
    {
        std::uniform_int_distribution<std::uint32_t> span(3000, 9000);
        std::vector<ScanlineRowT> rows;
        for (int r = 0; r < 1700; ++r)
            rows.push_back(r >= band && r < band + 100 ? ScanlineRowT() : row({0, span(random)}));
        auto box = rig.box(std::move(rows), 0.02, 4.0);
        cpu.boxPrepared(*box);
        return box;
    };
    // In the second, third and first chunk.
    int const bands[] = {700, 1150, 100};
    for (std::size_t trial = 0; trial < islands.size(); ++trial)
    {
        IslandHandleT const& island = islands[trial];
        auto box = tallBox(bands[trial]);
        OrientationContainerT const& orientations = island->getPackShapes(conditions);
        auto entry = rig.entry(orientations);
        findLocationRuns(rig);
        LocationSearchResultT const gpu = rig.device().findLocation(*box, *entry);
        EXPECT_EQ(findLocationRuns(rig), 4 * orientations.size());
        LocationSearchResultT const ref = everyRowOnTheCpu(cpu, *box, orientations, rig.rowHeight());
        EXPECT_EQ(gpu.m_pOrientation, ref.m_pOrientation);
        EXPECT_EQ(gpu.m_X, ref.m_X);
        EXPECT_EQ(gpu.m_Y, ref.m_Y);
        EXPECT_NEAR(gpu.m_Cost, ref.m_Cost, costTolerance(ref.m_Cost));
        // The winner lies in the band's chunk.
        EXPECT_EQ(ref.m_Y / 512, bands[trial] / 512);
    }

    auto box = tallBox(700);
    OrientationContainerT const& orientations = islands.front()->getPackShapes(conditions);
    auto entry = rig.entry(orientations);
    rig.rig().owner().m_Cancelled.store(true);
    findLocationRuns(rig);
    EXPECT_THROW(rig.device().findLocation(*box, *entry), OpCancelledExceptionT);
    EXPECT_EQ(findLocationRuns(rig), orientations.size());
}

// Generated concave islands packed through the pack manager on the devices
// of the edited list: valid layouts with and without fail-on-no-space; in a
// box too small the islands that found no place are reported.
inline void expectValidPackedLayouts(std::function<void(DeviceListT&)> const& editDevices)
{
    generated_islands::GeneratedIslandsT source(48, 0.35);
    BoxT const box(0.0, 0.0, 1.0, 1.0);
    BoxT const small(0.0, 0.0, 0.4, 0.4);
    PackRigT rig(1, editDevices);
    for (bool failOnNoSpace : {false, true})
    {
        auto task =
            rig.run({stageOf({source.islands()}, {box}, rotating())}, PackRunConfigT(), failOnNoSpace);
        ASSERT_EQ(resultCode(*task), SUCCESS) << failOnNoSpace;
        expectValidLayout(*task->getResult(), 48, box);
        EXPECT_FALSE(task->getResult()->getNonPackedIslands());
    }
    auto task = rig.run({stageOf({source.islands()}, {small}, rotating())}, PackRunConfigT(), true);
    ASSERT_EQ(resultCode(*task), NO_SPACE);
    expectValidLayout(*task->getResult(), 48, small);
    EXPECT_FALSE(rig.manager().isErrorReported());
}

// One work item with orientation skipping on the device of the rig's list:
// islands (an L with arms of different lengths, rotated and flipped: eight
// orientations) of the host all placed. Returns the runner, whose device
// the caller looks at.
inline std::unique_ptr<StageRunnerT>
runWithOrientationSkipping(RunnerRigT& rig, island_fixtures::HostIslandsT& host, int islands)
{
    auto params = std::make_shared<StageParamsT>();
    params->setRotationEnable(true);
    params->setRotationStep(90);
    params->setPreRotationDisable(true);
    params->setFlippingEnable(true);
    IslandSetHandleT set = IslandSetT::create();
    for (int i = 0; i < islands; ++i)
    {
        float const x = 3.0f * float(i);
        set->append(host.island({rect(x, 0.0f, x + 0.06f, 0.02f), rect(x, 0.02f, x + 0.02f, 0.04f)}));
    }
    PackTaskT& task = rig.task({stageOf({set}, {BoxT(0, 0, 1, 1)}, params)});
    StageT const& stage = RunnerRigT::stage(task);
    std::unique_ptr<StageRunnerT> runner = rig.runner(stage);
    auto item = RunnerRigT::item(stage);
    SubtaskSearchFlagsT& flags = item->getSearchFlags();
    flags.m_AdvancedHeuristic = true;
    flags.m_AdvancedParamA = 0.5f;
    flags.m_AdvancedParamB = 0.7f;
    runner->runSubtask(*item);
    EXPECT_EQ(item->getResult().getRetCode(), SUCCESS);
    return runner;
}

// After a search of the island: the GPU searched exactly the orientations
// the runner did not skip (searched: their indexes), and the result is not
// a skipped one. Adds the skipped orientations to skipped.
inline void expectUnskippedSearched(DeviceT const& device, BucketIslandT const& island,
                                    LocationSearchResultT const& result,
                                    std::set<std::size_t> const& searched, std::size_t& skipped)
{
    RunnerOrientationBlockT const& block = device.orientationBlock();
    std::set<std::size_t> expected;
    for (std::size_t i = 0; i < island.orientations()->size(); ++i)
    {
        if (block.m_SkipMask[i] == 0)
            expected.insert(i);
        else
            ++skipped;
    }
    EXPECT_EQ(searched, expected);
    if (result.m_pOrientation != nullptr)
    {
        auto const& list = island.orientations()->m_Orientations;
        auto const index =
            std::size_t(std::find(list.begin(), list.end(), result.m_pOrientation) - list.begin());
        EXPECT_EQ(block.m_SkipMask[index], 0);
    }
}

} // namespace gpu_device_fixtures
