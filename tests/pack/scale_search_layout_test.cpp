// The scale search from start to end, with a shelf packer standing in for
// the placement engine: the layouts are checked for what a user sees.

#include "pack_fixtures.hpp"
#include "shelf_packer.hpp"

#include "pack/adaptive_scale/policy.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace tgrx_core;
using namespace pack_fixtures;

namespace
{

// The pixel margin of the stages: 4 pixels of a 1024 texture.
double const kMargin = 4.0 / 1024.0;

class ScaleSearchLayoutFixture : public ::testing::Test
{
public:
    ScaleSearchLayoutFixture()
    {
        m_Manager.setPack([](PackTaskT&, SubtaskWorkItemT& item) { packOnShelves(item); });
    }

    // Six 0.4 x 0.4 squares (in UVs of the given units) packed into the
    // boxes with the pixel margin.
    std::shared_ptr<PackTaskT> squaresTask(std::vector<BoxT> const& boxes,
                                           IslandSetHandleT const& statics = IslandSetHandleT(),
                                           double units = 1.0)
    {
        IslandSetHandleT const squares = IslandSetT::create();
        for (int i = 0; i < 6; ++i)
            squares->append(m_Stages.islandAt(
                BoxT(10.0 * i * units, 5.0 * units, (10.0 * i + 0.4) * units, 5.4 * units)));
        auto params = std::make_shared<StageParamsT>();
        params->setPixelMargin(4);
        auto stage = PackStagesT::stage({squares}, PackStagesT::target(boxes), 0, params);
        stage->setStaticIslands(statics);
        auto task = std::make_shared<PackTaskT>(0, PackParamsT());
        task->addStage(*stage);
        return task;
    }

    // Runs the task and checks its layout: every island placed, inside one
    // box with half the margin to its sides, apart from every other by the
    // margin, congruent to its input at one common scale. Returns the scale.
    double runAndCheck(std::shared_ptr<PackTaskT> const& task, std::vector<BoxT> const& boxes)
    {
        m_Host.runTask(task, PackRunConfigT());
        PackResultT const& result = *task->getResult();
        EXPECT_EQ(result.getRetCode(), SUCCESS);
        IslandSetT const& placed = *result.getIslands();
        EXPECT_EQ(placed.size(), task->getStages().front().getInputIslandSet()->size());

        double scale = -1.0;
        std::vector<BoxT> occupied;
        for (IslandHandleT const& island : placed)
        {
            BoxT const at = island->getBbox();
            BoxT const input = island->getParents().front()->getBbox();
            double const s = at.width() / input.width();
            EXPECT_NEAR(at.height() / input.height(), s, 1e-9);
            EXPECT_NEAR(island->getArea(), input.width() * input.height() * s * s, 1e-9);
            if (scale < 0.0)
                scale = s;
            EXPECT_NEAR(s, scale, 1e-9) << "not one common scale";

            // Half the margin around each island, less a rounding allowance:
            // neighbours may touch, not overlap.
            double const half = kMargin * 0.5 - 1e-9;
            BoxT const withMargin(at.m_Min.m_X - half, at.m_Min.m_Y - half, at.m_Max.m_X + half,
                                  at.m_Max.m_Y + half);
            bool inside = false;
            for (BoxT const& box : boxes)
                inside = inside || withMargin.within(box);
            EXPECT_TRUE(inside) << "an island outside every box";
            for (BoxT const& other : occupied)
                EXPECT_FALSE(withMargin.intersects(other)) << "islands closer than the margin";
            occupied.push_back(withMargin);
        }
        return scale;
    }

    PackStagesT m_Stages;
    TestPackManagerT m_Manager;
    TestHostT m_Host{&m_Manager};
};

} // namespace

// Two boxes with a pixel margin hold every island, at a larger common scale
// than one box alone allows.
TEST_F(ScaleSearchLayoutFixture, TwoBoxesReachALargerScaleThanOne)
{
    std::vector<BoxT> const one = {BoxT(0, 0, 1, 1)};
    std::vector<BoxT> const two = {BoxT(0, 0, 1, 1), BoxT(2, 0, 3, 1)};
    double const oneBox = runAndCheck(squaresTask(one), one);
    double const twoBoxes = runAndCheck(squaresTask(two), two);

    // On shelves, one box holds three rows of two squares, two boxes two
    // rows of two each: the search ends just below those limits.
    double const oneLimit = (1.0 / 3.0 - kMargin) / 0.4;
    double const twoLimit = (0.5 - kMargin) / 0.4;
    EXPECT_LE(oneBox, oneLimit);
    EXPECT_GT(oneBox, oneLimit * 0.99);
    EXPECT_LE(twoBoxes, twoLimit);
    EXPECT_GT(twoBoxes, twoLimit * 0.99);
    EXPECT_GT(twoBoxes, oneBox * 1.4);
}

// Static islands in a box take its room: the search packs around them.
TEST_F(ScaleSearchLayoutFixture, StaticIslandsInTheBox)
{
    std::vector<BoxT> const boxes = {BoxT(0, 0, 1, 1), BoxT(2, 0, 3, 1), BoxT(4, 0, 5, 1)};
    IslandSetHandleT const statics = IslandSetT::create();
    statics->append(m_Stages.islandAt(BoxT(0.2, 0.2, 0.4, 0.4)));
    // The two free boxes hold the squares as two boxes do.
    double const scale = runAndCheck(squaresTask(boxes, statics), {BoxT(2, 0, 3, 1), BoxT(4, 0, 5, 1)});
    EXPECT_GT(scale, (0.5 - kMargin) / 0.4 * 0.99);
}

// A host that leaves its UVs 1000 times larger than the boxes, or 10^4 times
// smaller, gets the layout of one that brought them to the boxes' size.
TEST_F(ScaleSearchLayoutFixture, TheLayoutDoesNotDependOnTheUnitsOfTheUvs)
{
    std::vector<BoxT> const two = {BoxT(0, 0, 1, 1), BoxT(2, 0, 3, 1)};
    double const own = runAndCheck(squaresTask(two), two);
    for (double const units : {1000.0, 3000.0, 1e-4})
    {
        double const scale = runAndCheck(squaresTask(two, IslandSetHandleT(), units), two);
        // The searches converge within half a per cent of the islands' area.
        EXPECT_NEAR(scale * units, own, 0.005 * own) << units;
    }
}
