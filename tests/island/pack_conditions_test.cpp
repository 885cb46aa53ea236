/*
 * Checks when two sets of packing conditions count as equal. Parameterized cases copy one base
 * value, change a single field and expect inequality; two plain tests cover signed zero and the
 * leading part that can be compared on its own.
 */
#include "island/pack_conditions.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace tgrx_core;

namespace
{

// The first inner braces fill the PackConditionsScanWidthT base, the rest the fields added to it,
// so the values must follow declaration order.
PackConditionsT const kBase{{0.003, 1.0, 1.0, 0.1, 0.0009765625, false}, true, 90, false, {1.0, 1.0, 0.0}};

struct ChangeCaseT
{
    char const* name;
    // Must give a field a value other than the one in kBase, or the case fails.
    std::function<void(PackConditionsT&)> change;
};

// Shown in test logs instead of the raw bytes of the case.
void PrintTo(ChangeCaseT const& c, std::ostream* os)
{
    *os << c.name;
}

class PackConditionsKey : public ::testing::TestWithParam<ChangeCaseT>
{
};

// The conditions key a shape cache: any single change is a different key.
TEST_P(PackConditionsKey, EveryFieldTakesPart)
{
    PackConditionsT changed = kBase;
    GetParam().change(changed);
    EXPECT_FALSE(changed == kBase);
}

// A field added to the conditions needs its own case here.
INSTANTIATE_TEST_SUITE_P(
    Fields, PackConditionsKey,
    ::testing::Values(
        ChangeCaseT{"margin", [](PackConditionsT& c) { c.m_Margin = 0.004; }},
        ChangeCaseT{"mirrored", [](PackConditionsT& c) { c.m_ScaleX = -1.0; }},
        ChangeCaseT{"scale_y", [](PackConditionsT& c) { c.m_ScaleY = 2.0; }},
        ChangeCaseT{"threshold", [](PackConditionsT& c) { c.m_ShapeDiffThreshold = 0.0; }},
        ChangeCaseT{"row_height", [](PackConditionsT& c) { c.m_RowHeight = 0.001953125; }},
        ChangeCaseT{"flipping", [](PackConditionsT& c) { c.m_FlippingEnable = true; }},
        ChangeCaseT{"rotation", [](PackConditionsT& c) { c.m_RotationEnable = false; }},
        ChangeCaseT{"rotation_step", [](PackConditionsT& c) { c.m_RotationStep = -90; }},
        ChangeCaseT{"pre_rotation", [](PackConditionsT& c) { c.m_PreRotationDisable = true; }},
        ChangeCaseT{"target_reach", [](PackConditionsT& c) { c.m_Rounding.m_TargetReach = 1e5; }},
        ChangeCaseT{"target_extent", [](PackConditionsT& c) { c.m_Rounding.m_TargetExtent = 2.0; }},
        ChangeCaseT{"fit_scale", [](PackConditionsT& c) { c.m_Rounding.m_FitScale = 0.5; }}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(PackConditionsKey, SignedZeroMarginIsTheSameKey)
{
    PackConditionsT a = kBase;
    PackConditionsT b = kBase;
    a.m_Margin = 0.0;
    // The two zeros differ in their sign bit but compare equal as doubles, so a bytewise
    // comparison would fail here.
    b.m_Margin = -0.0;
    EXPECT_TRUE(a == b);
}

// A shape list keeps the first part of the conditions it was built for.
TEST(PackConditionsKey, ScanWidthPartIsTheLeadingFields)
{
    // Binds to the base part without a copy, so the comparison ignores the rotation and rounding
    // fields.
    PackConditionsScanWidthT const& scan = kBase;
    EXPECT_EQ(scan, (PackConditionsScanWidthT{0.003, 1.0, 1.0, 0.1, 0.0009765625, false}));
}

} // namespace
