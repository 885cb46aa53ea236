#pragma once
// GoogleTest expectations on a packed result, shared by the pack manager's
// tests and the GPU devices' whole-task tests, and the stage parameters
// they pack with.

#include "placement/layout_check.hpp"

#include "pack/pack_result.hpp"
#include "pack/stage_params.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>

namespace layout_expectations
{

using namespace tgrx_core;

// Every input island placed or reported not packed; placed islands inside
// the box, overlapping none and congruent to their inputs.
inline void expectValidLayout(PackResultT const& result, std::size_t inputs, BoxT const& box)
{
    ASSERT_TRUE(result.getIslands());
    std::size_t const placed = result.getIslands()->size();
    std::size_t const nonPacked = result.getNonPackedIslands() ? result.getNonPackedIslands()->size() : 0;
    EXPECT_EQ(placed + nonPacked, inputs);
    layout_check::LayoutReportT const report =
        layout_check::checkLayout(*result.getIslands(), layout_check::CheckOptionsT().boxes({box}));
    EXPECT_TRUE(report.valid()) << report.summary();
}

// Quarter turns allowed.
inline PyWrapperT<StageParamsT> rotating()
{
    auto params = std::make_shared<StageParamsT>();
    params->setRotationStep(90);
    return params;
}

} // namespace layout_expectations
