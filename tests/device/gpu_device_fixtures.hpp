#pragma once
// What the tests of both GPU devices share: a stage runner of a one-island
// stage on the device a test's device list offers, box records and island
// entries of the test's own making, random scanline rows, the CPU's x walk
// over every candidate row (what a GPU search, which scores every row, must
// find) and the checks of a packed layout.

#include "placement/layout_check.hpp"
#include "placement/placement_fixtures.hpp"

#include "device/cpu_device.hpp"
#include "island/orientation.hpp"
#include "pack/pack_params.hpp"
#include "pack/stage_params.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace gpu_device_fixtures
{

using namespace placement_fixtures;

inline ScanlineRowT row(std::vector<std::uint32_t> runs)
{
    ScanlineRowT r;
    r.m_Runs = std::move(runs);
    for (std::uint32_t run : r.m_Runs)
        r.m_End += run;
    return r;
}

// Gaps and spans in 1..maxRun (the first gap may be 0).
inline ScanlineRowT randomRow(std::mt19937& random, int spans, std::uint32_t maxRun)
{
    std::uniform_int_distribution<std::uint32_t> run(1, maxRun);
    std::vector<std::uint32_t> runs;
    for (int i = 0; i < spans; ++i)
    {
        runs.push_back(i == 0 ? run(random) - 1 : run(random));
        runs.push_back(run(random));
    }
    return row(std::move(runs));
}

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
        island->setOrientations(&orientations);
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

// Every input island placed or reported not packed; placed islands inside
// the box and overlapping none.
inline void expectValidLayout(PackResultT const& result, std::size_t inputs, BoxT const& box)
{
    ASSERT_TRUE(result.getIslands());
    std::size_t const placed = result.getIslands()->size();
    std::size_t const nonPacked = result.getNonPackedIslands() ? result.getNonPackedIslands()->size() : 0;
    EXPECT_EQ(placed + nonPacked, inputs);
    layout_check::LayoutReportT const report = layout_check::checkLayout(*result.getIslands(), box, 0.0005);
    EXPECT_EQ(report.m_RasterOverlaps, 0u);
    EXPECT_EQ(report.m_PolygonOverlaps, 0u);
    EXPECT_EQ(report.m_Outside, 0u);
}

inline PyWrapperT<StageParamsT> rotating()
{
    auto params = std::make_shared<StageParamsT>();
    params->setRotationStep(90);
    return params;
}

} // namespace gpu_device_fixtures
