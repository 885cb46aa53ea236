/*
 * Exercises what happens when a task takes in a script stage: the task makes its own copy, and the
 * tests query that copy rather than the script. The fixture builds script stages over strips of
 * known area, adds them to a task and returns a reference to the stored copy. The early tests
 * check what the copy owns, derives and reorders. Later ones check the answers computed from it:
 * validation, the need for a scale search, free area, static subtraction, island entries and pack
 * shapes. Parameters must be set before a stage is added, because the expected values are read
 * from the copy.
 */
#include "pack_fixtures.hpp"

#include "foundation/polygon_array.hpp"
#include "foundation/scanline_array.hpp"
#include "island/iparam_descriptor.hpp"
#include "island/orientation_container.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tgrx_core;
using namespace pack_fixtures;
using island_fixtures::errorText;

namespace
{

// Lists the areas in the set's own iteration order, so comparing with a literal vector checks the
// order of the islands as well as their sizes.
std::vector<double> areas(IslandSetT const& set)
{
    std::vector<double> result;
    for (IslandHandleT const& island : set)
        result.push_back(island->getArea());
    return result;
}

// Records what a stage hands to the stage runner.
class RecordingEntriesT : public StageIslandEntriesT
{
public:
    void reserveIslandEntries(std::size_t count) override { m_ReservedEntries = count; }
    void reserveIslandGroups(std::size_t count) override { m_ReservedGroups = count; }
    std::size_t appendIslandEntry(IslandHandleT const& island) override
    {
        // The returned number is the island's index in m_Entries. Groups are later recorded as
        // lists of these indices, so entries must keep their positions once appended.
        m_Entries.push_back(island);
        return m_Entries.size() - 1;
    }
    void appendIslandGroup(std::vector<std::size_t>&& entries) override { m_Groups.push_back(std::move(entries)); }

    std::size_t m_ReservedEntries = 0;
    std::size_t m_ReservedGroups = 0;
    IslandHandlesT m_Entries;
    std::vector<std::vector<std::size_t>> m_Groups;
};

class StageFixture : public ::testing::Test
{
protected:
    // The task's copy of a script stage.
    StageT const& copyOf(PyWrapperT<StageT> const& script)
    {
        // The reference points into the task's own container. Tests add further stages while still
        // holding earlier references, so they rely on that container not moving its elements when
        // it grows.
        m_Task.addStage(*script);
        return m_Task.getStages().back();
    }

    // Builds a script stage with one strip of area 1. The change runs on fresh parameters before
    // the stage exists, so a case can adjust settings and still have them in place when the task
    // copies the stage.
    PyWrapperT<StageT> stageWith(std::function<void(StageParamsT&)> const& change,
                                 std::vector<BoxT> const& boxes = {BoxT(0.0, 0.0, 1.0, 1.0)})
    {
        auto params = std::make_shared<StageParamsT>();
        change(*params);
        return PackStagesT::stage({m_Stages.strips({1.0f})}, PackStagesT::target(boxes), 0, params);
    }

    // Declared before the task, so it is constructed first and destroyed after it.
    PackStagesT m_Stages;
    PackTaskT m_Task{0, PackParamsT()};
};

} // namespace

// A script stage may be built without parameters or without a target; the refusal comes when it is
// added to a task.
TEST_F(StageFixture, CopyNeedsParametersAndTarget)
{
    auto const noParams = PackStagesT::stage({m_Stages.strips({1.0f})},
                                             PackStagesT::target({BoxT(0, 0, 1, 1)}), 0, {});
    // Parameters are left to the helper's default here, which does supply some, so the target is
    // the one thing absent.
    auto const noTarget = PackStagesT::stage({m_Stages.strips({1.0f})}, {});
    EXPECT_THROW(m_Task.addStage(*noParams), std::invalid_argument);
    EXPECT_EQ(errorText([&] { m_Task.addStage(*noParams); }), "Stage Params not set");
    EXPECT_EQ(errorText([&] { m_Task.addStage(*noTarget); }), "Stage Target not set");
    // A rejected stage leaves nothing behind: after three failed attempts the task is still empty.
    EXPECT_EQ(m_Task.getStageCount(), 0u);
}

// Separates what the copy shares with the script (the static set) from what it clones (target and
// parameters) and what it leaves out (metadata).
TEST_F(StageFixture, CopyOwnsBoundParametersAndATargetClone)
{
    IslandSetHandleT const statics = m_Stages.strips({0.5f});
    auto const script = m_Stages.unitStage(4);
    script->setStaticIslands(statics);
    script->setMetadata(std::make_shared<int>(9));

    StageT const& copy = copyOf(script);

    EXPECT_EQ(copy.getTask(), &m_Task);
    EXPECT_EQ(copy.getTdensityClusterId(), 4);
    EXPECT_FALSE(copy.getMetadata());
    EXPECT_TRUE(script->getMetadata());
    // The static set is shared by handle, not cloned. Adding the stage therefore protects the
    // caller's own set and the island in it, which the next two checks confirm.
    EXPECT_EQ(copy.getStaticIslands(), statics);
    EXPECT_TRUE(statics->isProtected());
    EXPECT_TRUE((*statics)[0]->isProtected());

    EXPECT_NE(copy.getTarget().get(), script->getTarget().get());
    // The clone gets an id of its own, so the id cannot be used to match a copied target with the
    // script's. The box coordinates do carry over.
    EXPECT_NE(copy.getTarget()->id(), script->getTarget()->id());
    EXPECT_EQ(copy.getTarget()->firstBox(), BoxT(0.0, 0.0, 1.0, 1.0));

    EXPECT_NE(copy.getParams().get(), script->getParams().get());
    // The cloned parameters are bound both to the copied stage and to the task's pack parameters.
    // The script's parameters stay unbound, so they carry no pointer into this task.
    EXPECT_EQ(copy.getParams()->getStage(), &copy);
    EXPECT_EQ(copy.getParams()->getPackParams(), &m_Task.getParams());
    EXPECT_EQ(script->getParams()->getPackParams(), nullptr);

    // No pixel margin: the derived values stay as fresh and the task
    // precision is the resolution.
    EXPECT_EQ(copy.getParams()->getInvTexSize(), 1.0f);
    // The fixed-point form has 20 fractional bits: 1.0 * 2^20 = 1048576. With a texture of 1024
    // the same scaling gives 2^20 / 1024 = 1024, as the next test shows.
    EXPECT_EQ(copy.getParams()->getInvTexSizeFixed(), 1048576);
    EXPECT_EQ(copy.getParams()->getPixelPrecisionFactor(), 1);
    EXPECT_EQ(copy.getResolution(), 500);
    // The step is divided in float and then widened to double. Writing 0.002 here would fail the
    // exact comparison, because the float quotient differs slightly from the double literal.
    EXPECT_EQ(copy.getRasterStep(), double(1.0f / 500.0f));
}

// Pixel values are derived on the task's copy of the parameters: texture
// 1024, pixel margin 4, pixel-perfect alignment at the centre, border margin
// off; grouped with compactness 0.5.
TEST_F(StageFixture, CopyDerivesPixelValuesAndGroupingWeights)
{
    // The script stage is a temporary that is gone after this statement. The reference remains
    // valid because it names the copy stored in the task.
    StageT const& copy = copyOf(stageWith([](StageParamsT& p) {
        p.setPixelMargin(4);
        p.setPixelPerfectAlign(true);
        p.setPixelPerfectAlignTarget(TGRX_PIXEL_PERFECT_ALIGN_TARGET::CENTER);
        p.setGroupsTogether(true);
        p.setGroupingCompactness(0.5f);
    }));
    StageParamsT const& bound = *copy.getParams();
    // 0.0009765625 is 1 / 1024, a power of two, so it is exact in float and can be compared with
    // EXPECT_EQ.
    EXPECT_EQ(bound.getInvTexSize(), 0.0009765625f);
    EXPECT_EQ(bound.getInvTexSizeFixed(), 1024);
    EXPECT_EQ(bound.getPixelPrecisionFactor(), 1);
    // The script did not switch a border margin on, yet the bound copy reports one as enabled, in
    // pixels.
    EXPECT_TRUE(bound.getPixelBorderMarginEnable());
    EXPECT_EQ(bound.getPixelBorderMargin(), 2.5f);
    // Floats of this size are 0.125 apart, so the trailing .5 is represented exactly and the
    // equality is a real check of it.
    EXPECT_EQ(bound.getGroupingDistanceWeight(), 2000000.5f);
    EXPECT_EQ(bound.getGroupingContactWeight(), 100.0f);
    EXPECT_EQ(copy.getResolution(), 1024);
    // The margin in target units is the pixel margin times the inverse texture size: 4 / 1024 =
    // 0.00390625.
    EXPECT_EQ(BasePackConditionsT::initBase(bound).m_Margin, 0.00390625);
}

// Islands by area, largest first; with grouping, groups by group area and
// each group's islands by area, while the full set keeps the input order.
TEST_F(StageFixture, CopyPutsIslandsInPackingOrder)
{
    // Each strip is one unit high, so the number given is both its width and its area.
    IslandSetHandleT const small = m_Stages.strips({0.25f, 0.75f}); // area 1
    IslandSetHandleT const large = m_Stages.strips({1.0f, 2.0f});   // area 3
    auto const target = PackStagesT::target({BoxT(0, 0, 1, 1)});

    StageT const& merged = copyOf(PackStagesT::stage({small, large}, target));
    // Without grouping the copy has no per-group sets. The two input sets are merged into the one
    // full set, sorted across both.
    EXPECT_TRUE(merged.getInputIslands().empty());
    EXPECT_EQ(areas(*merged.getInputIslandSet()), (std::vector<double>{2.0, 1.0, 0.75, 0.25}));
    EXPECT_DOUBLE_EQ(merged.getArea(), 4.0);
    // A strip of width w and height 1 has perimeter 2w + 2. The four widths add up to 4, giving 2
    // * 4 + 4 * 2 = 16.
    EXPECT_DOUBLE_EQ(merged.getPerimeter(), 2.0 * (0.25 + 0.75 + 1.0 + 2.0) + 8.0);

    // Islands of their own: an island is input of one stage of a task only.
    IslandSetHandleT const smallGroup = m_Stages.strips({0.25f, 0.75f});
    IslandSetHandleT const largeGroup = m_Stages.strips({1.0f, 2.0f});
    auto params = std::make_shared<StageParamsT>();
    params->setGroupsTogether(true);
    StageT const& grouped = copyOf(
        PackStagesT::stage({smallGroup, largeGroup}, PackStagesT::target({BoxT(2, 0, 3, 1)}), 0, params));
    EXPECT_TRUE(grouped.getGroupsTogether());
    ASSERT_EQ(grouped.getInputIslands().size(), 2u);
    // The second input set comes first because its group area is 3 against 1. Inside it the strips
    // are swapped too, from {1, 2} to {2, 1}.
    EXPECT_EQ(areas(*grouped.getInputIslands()[0]), (std::vector<double>{2.0, 1.0}));
    EXPECT_EQ(areas(*grouped.getInputIslands()[1]), (std::vector<double>{0.75, 0.25}));
    // The full set follows neither order: it is the two input sets joined as they were given.
    EXPECT_EQ(areas(*grouped.getInputIslandSet()), (std::vector<double>{0.25, 0.75, 1.0, 2.0}));

    for (StageT const* stage : {&merged, &grouped})
    {
        EXPECT_TRUE(stage->getInputIslandSet()->isProtected());
        for (IslandHandleT const& island : *stage->getInputIslandSet())
            EXPECT_TRUE(island->isProtected());
    }
    EXPECT_TRUE(grouped.getInputIslands()[0]->isProtected());
    // The script's own sets stay open.
    EXPECT_FALSE(smallGroup->isProtected());
    // The smaller group landed at index 1 as a newly made, sorted set. That is why the copy's sets
    // can be protected while the script's set is not, even though the islands in them are.
    EXPECT_NE(grouped.getInputIslands()[1], smallGroup);
}

// When the islands of a MAX_SCALE stage all ask for a fixed scale, the copy switches to
// FIXED_SCALE as a whole. When just some do, the mode stays and hasFixedScaleIslands() reports the
// mix.
TEST_F(StageFixture, FixedScaleIslandParameterDecidesTheScaleMode)
{
    // The numbers are the lowest value, the highest value, the default and the slot index. The
    // default 0 means not fixed, and index 3 is the slot filled in below.
    IParamDescriptorT<int> const fixedScale("fixed", "Fixed scale", 0, 1, 0, 3);
    // The task keeps a pointer to this local descriptor, so it has to stay in scope while stages
    // are added and queried. It is set before the first stage goes in.
    m_Task.getParams().setFixedScaleIParamDesc(&fixedScale);
    struct CaseT
    {
        char const* what;
        TGRX_SCALE_MODE mode;
        std::vector<int> values; // kIParamUnset: the default (0)
        TGRX_SCALE_MODE expectedMode;
        // True just for a real mixture under MAX_SCALE: {1, 0} gives true, while {1, 1} and {0, 0}
        // give false.
        bool mixed;
    } const cases[] = {
        {"all fixed", TGRX_SCALE_MODE::MAX_SCALE, {1, 1}, TGRX_SCALE_MODE::FIXED_SCALE, false},
        {"some fixed", TGRX_SCALE_MODE::MAX_SCALE, {1, 0}, TGRX_SCALE_MODE::MAX_SCALE, true},
        {"unset is the default", TGRX_SCALE_MODE::MAX_SCALE, {kIParamUnset, 1}, TGRX_SCALE_MODE::MAX_SCALE, true},
        {"none fixed", TGRX_SCALE_MODE::MAX_SCALE, {0, 0}, TGRX_SCALE_MODE::MAX_SCALE, false},
        {"only for MAX_SCALE", TGRX_SCALE_MODE::FIXED_SCALE_MAX_MARGIN, {1, 0},
         TGRX_SCALE_MODE::FIXED_SCALE_MAX_MARGIN, false},
    };
    // All cases go into the fixture's single task with the same target box, and each stage gets a
    // cluster id of its own.
    std::int32_t cluster = 0;
    for (auto const& c : cases)
    {
        IslandSetHandleT const set = IslandSetT::create();
        for (int value : c.values)
        {
            // Start from slots that are all unset, so the fixed-scale value is the one parameter
            // the island carries.
            IslandInputT::SlotsT slots = island_fixtures::HostIslandsT::unsetSlots();
            slots[3] = value;
            set->append(m_Stages.islandWithSlots(slots));
        }
        auto params = std::make_shared<StageParamsT>();
        params->setScaleMode(c.mode);
        auto const script = PackStagesT::stage({set}, PackStagesT::target({BoxT(0, 0, 1, 1)}), cluster++, params);
        StageT const& copy = copyOf(script);
        EXPECT_EQ(copy.getParams()->getScaleMode(), c.expectedMode) << c.what;
        EXPECT_EQ(copy.hasFixedScaleIslands(), c.mixed) << c.what;
        // The switch is made on the copy. The script keeps the mode it was given and can be added
        // elsewhere unchanged.
        EXPECT_EQ(script->getParams()->getScaleMode(), c.mode) << c.what;
    }
}

// Copying a stage does not validate it. Stages without boxes or islands are accepted by the task,
// and the error is raised when validate() is called on the copy.
TEST_F(StageFixture, ValidationNamesWhatIsMissing)
{
    // This stage lacks islands as well as boxes, so the message also fixes the order of the
    // checks: boxes come before islands.
    StageT const& noBoxes = copyOf(PackStagesT::stage({}, PackStagesT::target({})));
    EXPECT_EQ(errorText([&] { noBoxes.validate(); }), "Target with no boxes provided for the pack stage");
    EXPECT_THROW(noBoxes.validate(), TaskValidationErrorT);
    // One input set is given, but it is empty. Islands are what counts, not the number of sets.
    StageT const& noIslands = copyOf(PackStagesT::stage({IslandSetT::create()}, PackStagesT::target({BoxT(0, 0, 1, 1)})));
    EXPECT_EQ(errorText([&] { noIslands.validate(); }), "No input islands provided for the pack stage");
    EXPECT_NO_THROW(copyOf(m_Stages.unitStage()).validate());
}

// Each case changes one thing from a default stage with a single unit box, so the answer can be
// attributed to that change.
TEST_F(StageFixture, WhatNeedsAScaleSearch)
{
    struct CaseT
    {
        char const* what;
        std::function<void(StageParamsT&)> change;
        std::vector<BoxT> boxes;
        bool needs;
    };
    auto const unit = std::vector<BoxT>{BoxT(0, 0, 1, 1)};
    CaseT const cases[] = {
        {"defaults", [](StageParamsT&) {}, unit, false},
        {"fixed scale", [](StageParamsT& p) { p.setScaleMode(TGRX_SCALE_MODE::FIXED_SCALE); }, unit, true},
        {"fixed scale, max margin",
         [](StageParamsT& p) { p.setScaleMode(TGRX_SCALE_MODE::FIXED_SCALE_MAX_MARGIN); }, unit, true},
        {"pixel margin", [](StageParamsT& p) { p.setPixelMargin(1); }, unit, true},
        {"two boxes", [](StageParamsT&) {}, {BoxT(0, 0, 1, 1), BoxT(2, 0, 3, 1)}, true},
        {"side to side vertically",
         [](StageParamsT& p) {
             PackStrategyParamsT s;
             s.setStrategy(TGRX_PACK_STRATEGY::SIDE_TO_SIDE_VERT);
             p.setPackStrategy(s);
         },
         unit, true},
        {"side to side horizontally",
         [](StageParamsT& p) {
             PackStrategyParamsT s;
             s.setStrategy(TGRX_PACK_STRATEGY::SIDE_TO_SIDE_HORI);
             p.setPackStrategy(s);
         },
         unit, true},
        {"square",
         [](StageParamsT& p) {
             // A strategy setting is not enough by itself to call for a search. Square packing,
             // even from another start corner, gives the same answer as the defaults.
             PackStrategyParamsT s;
             s.setStrategy(TGRX_PACK_STRATEGY::SQUARE);
             s.setStartCorner(TGRX_BOX_CORNER::TOP_RIGHT);
             p.setPackStrategy(s);
         },
         unit, false},
    };
    for (auto const& c : cases)
    {
        // A fresh task per case makes front() the stage under test and keeps stages with the same
        // boxes out of each other's way.
        PackTaskT task(0, PackParamsT());
        task.addStage(*stageWith(c.change, c.boxes));
        EXPECT_EQ(task.getStages().front().needsScaleSearch(), c.needs) << c.what;
    }
}

// Static islands count where they lie: in the first box they occupy the
// target (and call for a scale search), in a later box they do not.
TEST_F(StageFixture, StaticIslandsOccupyTheFirstBoxOnly)
{
    struct CaseT
    {
        char const* what;
        // The static strip covers u from 0 to 0.5. The box from 0 to 1 contains it, while the box
        // from 5 to 6 is well clear of it.
        std::vector<BoxT> boxes;
        bool occupied;
    } const cases[] = {
        {"statics in the box", {BoxT(0, 0, 1, 1)}, true},
        {"statics beside the box", {BoxT(5, 0, 6, 1)}, false},
    };
    for (auto const& c : cases)
    {
        PackTaskT task(0, PackParamsT());
        auto const script = PackStagesT::stage({m_Stages.strips({1.0f})}, PackStagesT::target(c.boxes));
        // A strip of its own, placed at u = 0.
        island_fixtures::HostIslandsT host;
        script->setStaticIslands(IslandSetT::create({host.island({island_fixtures::rect(0.0f, 0.0f, 0.5f, 1.0f)})}));
        task.addStage(*script);
        StageT const& copy = task.getStages().front();
        EXPECT_EQ(copy.staticsOccupyTarget(), c.occupied) << c.what;
        // Parameters are left at their defaults and there is one box, so here the need for a scale
        // search follows from the statics alone.
        EXPECT_EQ(copy.needsScaleSearch(), c.occupied) << c.what;
    }
}

// The result is the largest free area of a single box, not the sum over the boxes.
TEST_F(StageFixture, LargestFreeBoxArea)
{
    StageT const& plain = copyOf(PackStagesT::stage(
        {m_Stages.strips({1.0f})}, PackStagesT::target({BoxT(0, 0, 2, 1), BoxT(3, 0, 4, 1)})));
    // Without static islands the box areas are 2 and 1, and the larger one is returned exactly,
    // with no raster error to allow for.
    EXPECT_EQ(plain.maxFreeBoxArea(), 2.0);

    // Half of the first box is static: its free part is about 0.5 minus the
    // margin; the second box of the same size is wholly free.
    island_fixtures::HostIslandsT host;
    IslandSetHandleT const statics = IslandSetT::create({host.island({island_fixtures::rect(0.0f, 0.0f, 0.5f, 1.0f)})});
    auto const halfTaken = PackStagesT::stage({m_Stages.strips({1.0f})}, PackStagesT::target({BoxT(0, 0, 1, 1)}));
    halfTaken->setStaticIslands(statics);
    StageT const& oneBox = copyOf(halfTaken);
    // With statics the free area comes out of a raster of rows this high. Two rows across a box of
    // width 1 are 2 * 0.002 = 0.004, which is the tolerance used below.
    double const rowHeight = oneBox.getRasterStep();
    // The static strip ends at u = 0.5 and is grown by 0.0015, so the free part runs from 0.5015
    // to 1, an area of 0.4985.
    EXPECT_NEAR(oneBox.maxFreeBoxArea(), 0.5 - 0.0015, 2.0 * rowHeight);

    auto const secondFree = PackStagesT::stage({m_Stages.strips({1.0f})},
                                               PackStagesT::target({BoxT(0, 0, 1, 1), BoxT(2, 0, 3, 1)}));
    secondFree->setStaticIslands(statics);
    StageT const& twoBoxes = copyOf(secondFree);
    // The first box still has about 0.4985 free, but the second is untouched and wins with its
    // full area of 1.
    EXPECT_NEAR(twoBoxes.maxFreeBoxArea(), 1.0, 2.0 * rowHeight);

}

// The static islands' shapes (grown by half the stage margin) are removed
// where they lie; one far beyond the raster's reach changes nothing.
TEST_F(StageFixture, SubtractStaticsWhereTheyLie)
{
    island_fixtures::HostIslandsT host;
    auto const script = PackStagesT::stage({m_Stages.strips({1.0f})}, PackStagesT::target({BoxT(0, 0, 1, 1)}));
    // The second static island lies 5000 units away. It tests that such an offset is harmless,
    // since the removed area below is accounted for by the first island alone.
    script->setStaticIslands(IslandSetT::create({host.island({island_fixtures::rect(0.0f, 0.0f, 0.5f, 1.0f)}),
                                                 host.island({island_fixtures::rect(5000.0f, 0.0f, 5001.0f, 1.0f)})}));
    StageT const& copy = copyOf(script);
    double const rowHeight = copy.getRasterStep();

    PolygonArrayT box;
    // The outline is closed explicitly by repeating its first point.
    box.addPolygon(PolygonT{{{0.0, 0.0}, {0.0, 1.0}, {1.0, 1.0}, {1.0, 0.0}, {0.0, 0.0}}, {}});
    ScanlineArrayT raster(box, rowHeight);
    // The starting area is measured rather than taken as 1, so the error from rasterizing the box
    // itself drops out of the difference.
    float const whole = raster.area();
    // Works on the caller's raster in place, which is why the area had to be read beforehand.
    copy.subtractStatics(raster);
    // [-0.0015, 0.5015] x [-0.0015, 1.0015] of the box is taken.
    EXPECT_NEAR(whole - raster.area(), 0.5015, 2.0 * rowHeight);
    EXPECT_TRUE(raster.isValid());
}

// Entries are handed over in the order in which the copy holds its islands, so an entry index also
// tells the packing rank.
TEST_F(StageFixture, IslandEntriesFollowThePackingOrder)
{
    IslandSetHandleT const small = m_Stages.strips({0.25f, 0.75f});
    IslandSetHandleT const large = m_Stages.strips({1.0f, 2.0f});

    RecordingEntriesT plain;
    StageT const& merged = copyOf(PackStagesT::stage({small, large}, PackStagesT::target({BoxT(0, 0, 1, 1)})));
    merged.prepareIslandEntries(plain);
    EXPECT_EQ(plain.m_ReservedEntries, 4u);
    EXPECT_EQ(plain.m_Entries, merged.getInputIslandSet()->snapshot());
    // Ungrouped stages append no groups at all, rather than one group holding all the entries.
    EXPECT_TRUE(plain.m_Groups.empty());

    auto params = std::make_shared<StageParamsT>();
    params->setGroupsTogether(true);
    RecordingEntriesT grouped;
    StageT const& copy =
        copyOf(PackStagesT::stage({m_Stages.strips({0.25f, 0.75f}), m_Stages.strips({1.0f, 2.0f})},
                                  PackStagesT::target({BoxT(2, 0, 3, 1)}), 0, params));
    copy.prepareIslandEntries(grouped);
    EXPECT_EQ(grouped.m_ReservedEntries, 4u);
    EXPECT_EQ(grouped.m_ReservedGroups, 2u);
    ASSERT_EQ(grouped.m_Entries.size(), 4u);
    // The groups refer to islands by the indices that appendIslandEntry returned. The first
    // group's two islands got 0 and 1, the second group's got 2 and 3.
    EXPECT_EQ(grouped.m_Groups, (std::vector<std::vector<std::size_t>>{{0, 1}, {2, 3}}));
    EXPECT_EQ(grouped.m_Entries[0], (*copy.getInputIslands()[0])[0]);
    // Entry 3 is the last island of the last group, the strip of area 0.25, although it was the
    // very first one in the input.
    EXPECT_EQ(grouped.m_Entries[3], (*copy.getInputIslands()[1])[1]);
}

// The island's rotation-step parameter overrides the stage's step unless it
// holds the default; 0 also turns the pre-rotation off. Callbacks come last,
// in order.
TEST_F(StageFixture, PackShapeConditions)
{
    // The default is 90 and the slot index is 2. A stage step of 30 is used below so that a
    // fallback to the stage can be told apart from the descriptor's default.
    IParamDescriptorT<int> const stepParam("step", "Rotation step", 0, 180, 90, 2);
    struct CaseT
    {
        char const* what;
        IParamDescriptorT<int> const* desc;
        // In the first case the slot holds 45, but with no descriptor nothing reads it and the
        // stage's step of 30 applies. An explicit 90 cannot be told from an unset slot: both leave
        // the stage's step.
        int value;
        int step;
        bool preRotationOff;
    } const cases[] = {
        {"no descriptor", nullptr, 45, 30, false},
        {"the default", &stepParam, 90, 30, false},
        {"unset reads the default", &stepParam, kIParamUnset, 30, false},
        {"zero", &stepParam, 0, 0, true},
        {"45", &stepParam, 45, 45, false},
    };
    auto params = std::make_shared<StageParamsT>();
    params->setRotationStep(30);
    params->setFlippingEnable(false);
    StageT const& copy =
        copyOf(PackStagesT::stage({m_Stages.strips({1.0f})}, PackStagesT::target({BoxT(0, 0, 1, 1)}), 0, params));
    BasePackConditionsT const base{0.01, 1.0, 1.0, 0.1};
    for (auto const& c : cases)
    {
        IslandInputT::SlotsT slots = island_fixtures::HostIslandsT::unsetSlots();
        slots[2] = c.value;
        IslandHandleT const island = m_Stages.islandWithSlots(slots);
        std::vector<PackConditionsT> seen;
        // The first callback takes a snapshot once the rotation step has been decided, and the
        // second then changes the scale. The order matters: the snapshot must still show the scale
        // of 1 from the base conditions.
        ConditionsCallbacksT const callbacks = {
            {1, [&](IslandT const&, PackConditionsT& conditions) { seen.push_back(conditions); }},
            {2, [](IslandT const&, PackConditionsT& conditions) { conditions.m_ScaleX = 2.0; }},
        };
        OrientationContainerT const& shapes =
            *copy.getPackShapes(base, PlacementRoundingT(), c.desc, *island, callbacks);
        ASSERT_EQ(seen.size(), 1u) << c.what;
        PackConditionsT const& conditions = seen[0];
        EXPECT_EQ(conditions.m_RotationStep, c.step) << c.what;
        EXPECT_EQ(conditions.m_PreRotationDisable, c.preRotationOff) << c.what;
        EXPECT_TRUE(conditions.m_RotationEnable) << c.what;
        // The cast compares just the scan-width part: the four base values, the stage's raster
        // step and a flag. The rotation fields have their own checks above.
        EXPECT_EQ(static_cast<PackConditionsScanWidthT const&>(conditions),
                  (PackConditionsScanWidthT{0.01, 1.0, 1.0, 0.1, double(1.0f / 500.0f), false}))
            << c.what;
        // The second callback's change reaches the conditions stored with the shapes, so callbacks
        // affect the result and not just a passing copy.
        EXPECT_EQ(shapes.m_Conditions.m_ScaleX, 2.0) << c.what;
        EXPECT_FALSE(shapes.empty()) << c.what;
    }
    // An empty callback is called like any other instead of being skipped, and calling an empty
    // std::function throws std::bad_function_call.
    ConditionsCallbacksT const empty = {{3, PackConditionsCallbackT()}};
    EXPECT_THROW(copy.getPackShapes(base, PlacementRoundingT(), nullptr,
                                    *m_Stages.strips({1.0f})->operator[](0), empty),
                 std::bad_function_call);
}

// Covers the setter on a stage that belongs to no task, beginning with its defaults.
TEST_F(StageFixture, ScriptStageAcceptsOnlySets)
{
    StageT stage;
    EXPECT_EQ(stage.getTdensityClusterId(), 0);
    EXPECT_FALSE(stage.getMetadata());
    IslandSetHandleT const set = m_Stages.strips({1.0f});
    stage.setInputIslands({set});
    EXPECT_EQ(errorText([&] { stage.setInputIslands({set, IslandSetHandleT()}); }), "Incorrect object provided");
    // The rejected list started with a good set, but none of it was taken over: a null handle
    // leaves the previous input as it was.
    EXPECT_EQ(stage.getInputIslands(), (std::vector<IslandSetHandleT>{set}));
    // An empty list is valid input and clears the stage.
    stage.setInputIslands({});
    EXPECT_TRUE(stage.getInputIslands().empty());
}
