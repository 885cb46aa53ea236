/*
 * Tests the values a scale search varies, one per cluster: a pre-scale, a margin, a fixed scale
 * that ignores changes, and a void placeholder. They share a base class, so searches can compare,
 * combine and clamp them without knowing the kind, and a variant stores them by value. The operand
 * on the left decides what a mixed operation does, which is why it may throw in one direction and
 * succeed in the other. A set of inputs holds one entry per cluster of a task, starts out void and
 * must be filled before its entries are used through the base.
 */
#include "pack_fixtures.hpp"

#include "pack/adaptive_scale/cluster_subtask_input.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <typeinfo>

using namespace tgrx_core;
using namespace tgrx_core::adaptive_scale;
using island_fixtures::errorText;

namespace
{

using PreT = PreScaleClusterSubtaskInputT;
using MarginT = MaxMarginClusterSubtaskInputT;

// Throws std::bad_variant_access when the holder has any kind other than pre-scale.
double value(ClusterSubtaskInputVarT const& holder)
{
    return std::get<PreT>(holder).getValue();
}

} // namespace

TEST(ClusterSubtaskInput, PreScaleComparesAndCombinesItsValue)
{
    PreT const a(0.5);
    PreT const b(0.6);
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(b > a);
    EXPECT_TRUE(a <= a);
    EXPECT_TRUE(a >= a);
    EXPECT_TRUE(a == PreT(0.5));
    EXPECT_FALSE(a > a);
    EXPECT_FALSE(b <= a);

    PreT x(0.5);
    x += b;
    EXPECT_DOUBLE_EQ(x.getValue(), 1.1);
    x *= 0.5;
    EXPECT_DOUBLE_EQ(x.getValue(), 0.55);
    x /= 1.1;
    EXPECT_DOUBLE_EQ(x.getValue(), 0.5);
    // Each operator takes either another input or a plain number, and the chain mixes the two: 0.5
    // - 0.2 + 0.1 - 0.05 = 0.35, doubled to 0.7.
    x -= PreT(0.2);
    x += 0.1;
    x -= 0.05;
    x *= PreT(2.0);
    EXPECT_DOUBLE_EQ(x.getValue(), 0.7);

    // NaN compares false every way.
    PreT const nan(std::numeric_limits<double>::quiet_NaN());
    EXPECT_FALSE(nan == nan);
    EXPECT_FALSE(nan < a || nan <= a || nan > a || nan >= a);
}

// A value below lo becomes lo and is not tested against hi afterwards, so 1 with bounds 3 and 2
// gives 3. Taking the maximum with lo and then the minimum with hi would give 2, and std::clamp is
// undefined for crossed bounds, so neither can stand in for it.
TEST(ClusterSubtaskInput, ClampTakesLoThenHi)
{
    struct CaseT
    {
        double value, lo, hi, expected;
    } const cases[] = {
        {5.0, 1.0, 2.0, 2.0},
        {0.5, 1.0, 2.0, 1.0},
        {1.5, 1.0, 2.0, 1.5},
        // Crossed bounds: lo is tested first.
        {5.0, 3.0, 2.0, 2.0},
        {1.0, 3.0, 2.0, 3.0},
    };
    for (auto const& c : cases)
    {
        PreT x(c.value);
        x.clamp(PreT(c.lo), PreT(c.hi));
        EXPECT_EQ(x.getValue(), c.expected) << c.value << " in [" << c.lo << ", " << c.hi << "]";
    }
}

TEST(ClusterSubtaskInput, FixedScaleEqualsEverythingAndNeverChanges)
{
    FixedScaleClusterSubtaskInputT fixed;
    PreT const pre(0.5);
    for (ClusterSubtaskInputT const* other : {static_cast<ClusterSubtaskInputT const*>(&pre),
                                              static_cast<ClusterSubtaskInputT const*>(&fixed)})
    {
        // With fixed scale on the left the other operand's kind is not examined, so no cast can
        // fail.
        EXPECT_TRUE(fixed == *other);
        EXPECT_FALSE(fixed < *other);
        EXPECT_TRUE(fixed <= *other);
        EXPECT_FALSE(fixed > *other);
        EXPECT_TRUE(fixed >= *other);
    }
    fixed *= 1.1;
    fixed += pre;
    fixed.clamp(pre, pre);
    BasePackConditionsT base{0.003, 1.0, 1.0, 0.1};
    fixed.applyTo(base);
    EXPECT_EQ(base, (BasePackConditionsT{0.003, 1.0, 1.0, 0.1}));
}

// Two single-value kinds never mix; an operation that throws changes nothing.
TEST(ClusterSubtaskInput, KindsDoNotMix)
{
    // The pre-scale value must still be 0.5 after all the refused operations, so the cast has to
    // come before any write. In clamp(pre, margin) the lower bound is valid and the upper one is
    // still refused.
    PreT pre(0.5);
    MarginT const margin(0.004);
    FixedScaleClusterSubtaskInputT const fixed;
    std::function<void()> const mixes[] = {
        [&] { (void)(pre < margin); }, [&] { (void)(pre == margin); }, [&] { pre += margin; },
        [&] { pre *= margin; },        [&] { pre.clamp(margin, pre); }, [&] { pre.clamp(pre, margin); },
        [&] { (void)(pre > fixed); },
    };
    for (auto const& mix : mixes)
        EXPECT_THROW(mix(), std::bad_cast);
    EXPECT_EQ(pre.getValue(), 0.5);
    // The reverse of the last mix above: pre > fixed throws, fixed < pre does not.
    EXPECT_NO_THROW((void)(fixed < pre));
}

TEST(ClusterSubtaskInput, VoidRefusesEverything)
{
    VoidClusterSubtaskInputT none;
    // The searches work on inputs through their base.
    ClusterSubtaskInputT const& pre = PreT(0.5);
    BasePackConditionsT base;
    std::function<void()> const uses[] = {
        [&] { none.applyTo(base); }, [&] { (void)(none == pre); }, [&] { (void)(none < pre); },
        [&] { none += pre; },        [&] { none /= 2.0; },         [&] { none.clamp(pre, pre); },
    };
    for (auto const& use : uses)
        EXPECT_EQ(errorText(use), "Invalid function called");

    // A default-constructed holder is void, and getBase refuses it at once, with a message of its
    // own, instead of handing out an object whose operations would throw later.
    ClusterSubtaskInputVarT holder;
    EXPECT_EQ(holder.index(), 0u);
    EXPECT_EQ(errorText([&] { ClusterSubtaskInputT::getBase(holder); }), "Void cluster subtask input accessed");
    holder = PreT(0.8);
    // getBase returns a reference into the variant, so the change reaches the stored value.
    ClusterSubtaskInputT::getBase(holder) *= 0.5;
    EXPECT_EQ(value(holder), 0.4);
    holder = FixedScaleClusterSubtaskInputT();
    EXPECT_EQ(holder.index(), 2u);
    EXPECT_THROW(std::get<PreT>(holder), std::bad_variant_access);
}

TEST(ClusterSubtaskInput, ApplyToWritesScaleOrMargin)
{
    // Each kind writes only its own fields: a margin goes to the first value, a pre-scale to the
    // second and third.
    BasePackConditionsT const start{0.003, 1.0, 1.0, 0.1};
    BasePackConditionsT margin = start;
    MarginT(0.004).applyTo(margin);
    EXPECT_EQ(margin, (BasePackConditionsT{0.004, 1.0, 1.0, 0.1}));
    BasePackConditionsT scaled = start;
    PreT(0.8).applyTo(scaled);
    EXPECT_EQ(scaled, (BasePackConditionsT{0.003, 0.8, 0.8, 0.1}));
}

TEST(ClusterSubtaskInputs, OneVoidEntryPerClusterAndEntryWiseComparison)
{
    pack_fixtures::PackStagesT stages;
    PackTaskT task(0, PackParamsT());
    // A different id for each stage, along with separate boxes, gives three clusters and so three
    // entries.
    for (std::int32_t id : {0, 1, 2})
        task.addStage(*pack_fixtures::PackStagesT::stage(
            {stages.strips({1.0f})}, pack_fixtures::PackStagesT::target({BoxT(2.0 * id, 0, 2.0 * id + 1, 1)}), id));

    ClusterSubtaskInputsT inputs(task);
    ASSERT_EQ(inputs.size(), 3u);
    EXPECT_EQ(inputs.m_pTask, &task);
    for (std::size_t i = 0; i < inputs.size(); ++i)
    {
        EXPECT_EQ(inputs[i].index(), 0u);
        EXPECT_EQ(errorText([&] { inputs.base(i); }), "Void cluster subtask input accessed");
    }

    inputs[0] = PreT(0.5);
    inputs[1] = MarginT(0.02);
    inputs[2] = MarginT(0.01);
    ClusterSubtaskInputsT larger = inputs;
    // A plain factor works on each entry whatever its kind. The kinds may also differ within a
    // set, because comparison pairs entries by position.
    for (std::size_t i = 0; i < larger.size(); ++i)
        larger.base(i) *= 1.1;
    EXPECT_TRUE(allAbove(larger, inputs));
    EXPECT_TRUE(allBelow(inputs, larger));
    EXPECT_FALSE(allAbove(inputs, larger));
    // One entry not above is enough to refuse.
    larger.base(2) /= 2.0;
    // Entry 2 is now 0.01 x 1.1 / 2 = 0.0055, below the 0.01 it is compared with.
    EXPECT_FALSE(allAbove(larger, inputs));
    // A fixed-scale entry is never above or below another.
    larger.base(2) *= 4.0;
    // Entry 2 is back above at 0.022 and entry 0 still is at 0.55, so entry 1 alone causes the
    // refusals below.
    larger[1] = FixedScaleClusterSubtaskInputT();
    inputs[1] = FixedScaleClusterSubtaskInputT();
    EXPECT_FALSE(allAbove(larger, inputs));
    EXPECT_FALSE(allBelow(inputs, larger));

    // A moved-from set of more than the inline room hands over its storage.
    ClusterSubtaskInputsT many(task);
    // The three entries made from the task stay void, and entries 3 to 11 become 1.0. The last one
    // is read after the move, as value() would throw on the first three.
    many.m_Inputs.resize(12, PreT(1.0));
    ClusterSubtaskInputsT const taken = std::move(many);
    EXPECT_EQ(taken.size(), 12u);
    EXPECT_EQ(value(taken[11]), 1.0);
}
