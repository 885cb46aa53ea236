/*
 * Checks the rounding of a scale to whole pixels, then the work items a subtask makes from one
 * cluster input and one stage's parameters. The subtask tests build a task with a single stage,
 * enter it through runInside and, inside the lambda, hand the inputs to a subtask and ask for its
 * next work item. The item carries base conditions for the stage and a list of tagged callbacks
 * that adjust those conditions per island. Order matters in that list, as each callback works on
 * what the ones before it left.
 */
#include "pack_fixtures.hpp"

#include "island/iparam_descriptor.hpp"
#include "pack/adaptive_scale/subtask.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace tgrx_core;
using namespace pack_fixtures;
using adaptive_scale::pixelSnapScale;

// The scaled extent is counted in pixels, rounded, and divided by the extent again. Extent 0.1 at
// 1/1024 per pixel is 102.4 pixels, rounded to 102, and 102 / 102.4 = 0.99609375. Extent 0.0003 is
// 0.3072 pixels, which plain rounding would turn into 0, so one pixel is the least and the scale
// grows to about 3.26.
TEST(PixelSnap, ScalesToWholePixels)
{
    float const pixel = 1.0f / 1024.0f;
    double const nan = std::numeric_limits<double>::quiet_NaN();
    struct CaseT
    {
        char const* what;
        double scale, extent, expected;
    } const cases[] = {
        {"102.4 pixels round to 102", 1.0, 0.1, 0.99609375},
        {"a mirrored island keeps its sign", -1.0, 0.1, -0.99609375},
        {"under half a pixel still spans one", 1.0, 0.0003, (1.0 / 1024.0) / 0.0003},
        {"mirrored, under half a pixel", -1.0, 0.0003, -(1.0 / 1024.0) / 0.0003},
        {"scale 0 stays 0", 0.0, 0.1, 0.0},
        // Nothing to scale to a whole number of pixels: the scale stays.
        {"zero extent", 0.8, 0.0, 0.8},
        {"extent not a number", 0.8, nan, 0.8},
    };
    for (auto const& c : cases)
        EXPECT_DOUBLE_EQ(pixelSnapScale(c.scale, c.extent, pixel), c.expected) << c.what;
}

// A work item of the search: the stage's base conditions with the cluster's
// input, and the per-island callbacks after the subtask's own.
TEST(AdaptiveScaleSubtask, WorkItemsCarryTheInputAndTheIslandCallbacks)
{
    PackStagesT stages;
    TestPackManagerT manager;
    TestHostT host(&manager);
    IParamDescriptorT<int> const fixedScale("fixed", "Fixed scale", 0, 1, 0, 3);
    PackParamsT packParams;
    packParams.setFixedScaleIParamDesc(&fixedScale);
    auto task = std::make_shared<PackTaskT>(0, packParams);

    // Both islands are built from this one array with just slot 3 changed in between, the same
    // index that ends the descriptor's argument list. The 1 marks the first island as fixed in
    // scale.
    IslandInputT::SlotsT slots = island_fixtures::HostIslandsT::unsetSlots();
    slots[3] = 1;
    IslandHandleT const fixed = stages.islandWithSlots(slots);
    slots[3] = 0;
    IslandHandleT const scaled = stages.islandWithSlots(slots);
    IslandSetHandleT const set = IslandSetT::create();
    set->append(fixed);
    set->append(scaled);
    auto params = std::make_shared<StageParamsT>();
    params->setPixelMargin(2);
    params->setPixelMarginTexSize(512);
    params->setPixelPerfectAlign(true);
    task->addStage(*PackStagesT::stage({set}, PackStagesT::target({BoxT(0, 0, 4, 4)}), 0, params));

    bool const ran = runInside(manager, host, task, PackRunConfigT(), [&](PackTaskT& running) {
        adaptive_scale::ClusterSubtaskInputsT inputs(running);
        inputs[0] = adaptive_scale::PreScaleClusterSubtaskInputT(0.8);
        adaptive_scale::SubtaskT subtask(running, 2, std::move(inputs));
        subtask.getConditionCallbacks().push_back({42, [](IslandT const&, PackConditionsT& conditions) {
                                                       conditions.m_ScaleX *= 0.5;
                                                       conditions.m_ScaleY *= 0.5;
                                                   }});
        std::unique_ptr<SubtaskWorkItemT> item = subtask.nextWorkItem();
        // A failed ASSERT returns from the lambda, not from the test, so the check of ran below
        // still executes.
        ASSERT_TRUE(item);
        EXPECT_EQ(item->getSubtaskId(), 2);
        // The margin is the stage's 2 pixels at 512 per unit. The cluster input contributes just
        // the 0.8, written to both scales.
        EXPECT_EQ(item->getBaseConditions(), (BasePackConditionsT{2.0 / 512.0, 0.8, 0.8, 0.1}));
        std::vector<std::uint64_t> tags;
        for (TaggedConditionsCallbackT const& callback : item->getConditionsCallbacks())
            tags.push_back(callback.m_Tag);
        // The callback pushed before nextWorkItem stays first. Fixed scale has to follow it to
        // undo its halving, and the snap comes last so that it rounds the final scale.
        EXPECT_EQ(tags, (std::vector<std::uint64_t>{42, adaptive_scale::kFixedScaleCallbackTag,
                                                    adaptive_scale::kPixelSnapCallbackTag}));

        // Unit islands at 1/512 per pixel: the fixed-scale one ignores its
        // scale factors; the other gets 0.8 x 0.5 = 204.8 pixels, rounded.
        auto conditionsOf = [&](IslandT const& island) {
            PackConditionsT conditions;
            conditions.m_ScaleX = conditions.m_ScaleY = 0.8;
            for (TaggedConditionsCallbackT const& callback : item->getConditionsCallbacks())
                callback.m_Callback(island, conditions);
            return conditions;
        };
        // The halved 0.4 is replaced by 1.0, which is 512 whole pixels, so the snap leaves it as
        // it is.
        EXPECT_EQ(conditionsOf(*fixed).m_ScaleX, 1.0);
        // A whole number over a power of two is exact in a double, so no tolerance is needed here.
        EXPECT_EQ(conditionsOf(*scaled).m_ScaleX, 205.0 / 512.0);
        EXPECT_EQ(conditionsOf(*scaled).m_ScaleY, 205.0 / 512.0);
    });
    EXPECT_TRUE(ran);
}

TEST(AdaptiveScaleSubtask, PlainStageGetsNoCallbacks)
{
    PackStagesT stages;
    TestPackManagerT manager;
    TestHostT host(&manager);
    auto task = std::make_shared<PackTaskT>(0, PackParamsT());
    auto params = std::make_shared<StageParamsT>();
    params->setScaleMode(TGRX_SCALE_MODE::FIXED_SCALE_MAX_MARGIN);
    // A pixel margin without pixel-perfect alignment snaps nothing.
    params->setPixelMargin(2);
    task->addStage(*PackStagesT::stage({stages.strips({1.0f})}, PackStagesT::target({BoxT(0, 0, 2, 2)}), 0, params));
    bool const ran = runInside(manager, host, task, PackRunConfigT(), [&](PackTaskT& running) {
        adaptive_scale::ClusterSubtaskInputsT inputs(running);
        inputs[0] = adaptive_scale::MaxMarginClusterSubtaskInputT(0.004);
        adaptive_scale::SubtaskT subtask(running, 0, std::move(inputs));
        std::unique_ptr<SubtaskWorkItemT> item = subtask.nextWorkItem();
        ASSERT_TRUE(item);
        // The stage's 2-pixel margin does not show: the max-margin input overwrites it with 0.004
        // and leaves both scales at 1.
        EXPECT_EQ(item->getBaseConditions(), (BasePackConditionsT{0.004, 1.0, 1.0, 0.1}));
        EXPECT_TRUE(item->getConditionsCallbacks().empty());
        EXPECT_FALSE(item->getSearchFlags().m_Heuristic);
    });
    EXPECT_TRUE(ran);
}
