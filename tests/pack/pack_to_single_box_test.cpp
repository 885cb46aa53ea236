#include "pack_fixtures.hpp"

#include "pack/pack_to_single_box.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace tgrx_core;
using namespace pack_fixtures;

namespace
{

struct BoxResultT
{
    TGRX_RETCODE code;
    float placedArea; // of one placed strip; 0: none placed
};

struct WalkT
{
    std::vector<BoxT> tried;
    // The stage's final result: its code and placed set.
    TGRX_RETCODE code = NOT_SET;
    IslandSetHandleT placed;
    std::vector<IslandSetHandleT> given;
};

class PackToSingleBoxFixture : public ::testing::Test
{
public:
    // Walks a single-box stage of the boxes (statics, when given, occupy the
    // target) through a subtask, answering the boxes in turn.
    WalkT walk(std::vector<BoxT> const& boxes, std::vector<BoxResultT> const& answers,
               IslandSetHandleT statics = IslandSetHandleT())
    {
        auto params = std::make_shared<StageParamsT>();
        params->setPackToSingleBox(true);
        auto stage = PackStagesT::stage({m_Stages.strips({0.5f})}, PackStagesT::target(boxes), 0, params);
        stage->setStaticIslands(statics);
        auto task = std::make_shared<PackTaskT>(1, PackParamsT());
        task->addStage(*stage);

        WalkT walk;
        bool const ran = runInside(m_Manager, m_Host, task, PackRunConfigT(), [&](PackTaskT& running) {
            PlainSubtaskT subtask(running, 0, {});
            StageT const& copy = running.getStages().front();
            EXPECT_NE(dynamic_cast<PackToSingleBoxSubtaskStageDataT*>(&subtask.stageData(copy)), nullptr);
            for (BoxResultT const& answer : answers)
            {
                std::unique_ptr<SubtaskWorkItemT> item = subtask.nextWorkItem();
                if (!item)
                    break;
                EXPECT_TRUE(item->hasTargetOverride());
                EXPECT_EQ(item->getTarget().size(), 1u);
                walk.tried.push_back(item->getTarget().firstBox());
                IslandSetHandleT placed = answer.placedArea > 0.0f ? m_Stages.strips({answer.placedArea}) : IslandSetHandleT();
                walk.given.push_back(placed);
                fabricate(*item, answer.code, placed, 1.0);
                walk.code = subtask.onWorkItemResult(*item);
            }
            EXPECT_FALSE(subtask.nextWorkItem()) << "the walk went on";
            walk.placed = subtask.stageData(copy).getResult().getIslands();
        });
        EXPECT_TRUE(ran);
        return walk;
    }

    PackStagesT m_Stages;
    TestPackManagerT m_Manager;
    TestHostT m_Host{&m_Manager};
};

BoxT const kSmall(0, 0, 1, 1);
BoxT const kLarge(2, 0, 4, 2);
BoxT const kSmallAgain(5, 0, 6, 1);

} // namespace

// A free box of the largest size that fails ends the walk; the better of the
// NO_SPACE results is the stage's result.
TEST_F(PackToSingleBoxFixture, FailedLargestFreeBoxEndsTheWalk)
{
    WalkT const w = walk({kSmall, kLarge, kSmallAgain}, {{NO_SPACE, 0.25f}, {NO_SPACE, 0.75f}, {SUCCESS, 1.0f}});
    EXPECT_EQ(w.tried, (std::vector<BoxT>{kSmall, kLarge}));
    EXPECT_EQ(w.code, NO_SPACE);
    EXPECT_EQ(w.placed, w.given[1]);

    // The better result may also be the earlier one.
    WalkT const earlier = walk({kSmall, kLarge, kSmallAgain}, {{NO_SPACE, 0.75f}, {NO_SPACE, 0.25f}});
    EXPECT_EQ(earlier.placed, earlier.given[0]);
}

// A box no larger than a free box that failed is never tried.
TEST_F(PackToSingleBoxFixture, BoxesNoLargerThanAFailedOneAreSkipped)
{
    BoxT const medium(0, 0, 2, 2);
    BoxT const small(3, 0, 4, 1);
    BoxT const large(5, 0, 8, 3);
    WalkT const w = walk({medium, small, large}, {{NO_SPACE, 0.25f}, {SUCCESS, 0.5f}});
    EXPECT_EQ(w.tried, (std::vector<BoxT>{medium, large}));
    EXPECT_EQ(w.code, SUCCESS);
    EXPECT_EQ(w.placed, w.given[1]);
}

// A box holding static islands that fails is not recorded: a free box of the
// same size is still tried.
TEST_F(PackToSingleBoxFixture, OccupiedBoxDoesNotRuleOutItsSize)
{
    IslandSetHandleT const statics = IslandSetT::create();
    statics->append(m_Stages.islandAt(BoxT(0.1, 0.1, 0.2, 0.2)));
    WalkT const w = walk({kSmall, kSmallAgain, kLarge}, {{NO_SPACE, 0.25f}, {NO_SPACE, 0.25f}, {NO_SPACE, 0.25f}},
                         statics);
    EXPECT_EQ(w.tried, (std::vector<BoxT>{kSmall, kSmallAgain, kLarge}));
    EXPECT_EQ(w.code, NO_SPACE);
}

TEST_F(PackToSingleBoxFixture, SuccessEndsTheWalk)
{
    WalkT const w = walk({kSmall, kLarge, kSmallAgain}, {{SUCCESS, 0.25f}});
    EXPECT_EQ(w.tried, (std::vector<BoxT>{kSmall}));
    EXPECT_EQ(w.code, SUCCESS);
}

// A failure other than NO_SPACE ends the stage with that result at once.
TEST_F(PackToSingleBoxFixture, FailureEndsTheWalk)
{
    WalkT const w = walk({kSmall, kLarge, kSmallAgain}, {{NO_SPACE, 0.25f}, {INVALID_ISLANDS, 0.0f}});
    EXPECT_EQ(w.tried, (std::vector<BoxT>{kSmall, kLarge}));
    EXPECT_EQ(w.code, INVALID_ISLANDS);
}
