#pragma once
// A stand-in for the placement engine: places each island's scaled bounding
// box, plus the margin, on shelves, box after box in target order, skipping
// boxes that fixed islands occupy. It packs with fail-on-no-space (an island
// without room makes the item NO_SPACE) and keeps what a user checks of a
// layout: no overlap, every island inside a box with the margin kept, each
// island congruent to its input at its scale.
//
// As the stage runner does, it runs the item's per-island callbacks on the
// island in the strategy frame (a derived island of the input island when
// the stage's strategy has a transform) to get each island's scales, and
// marks placed islands whose width or height x 1.03 reaches the box's with
// NEAR_BOX_SIZE.

#include "island/island.hpp"
#include "island/island_flags.hpp"
#include "island/island_set.hpp"
#include "island/pack_conditions.hpp"
#include "pack/pack_strategy_controller.hpp"
#include "pack/stage.hpp"
#include "pack/stage_target.hpp"
#include "pack/work_item.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace pack_fixtures
{

using namespace tgrx_core;

inline void packOnShelves(SubtaskWorkItemT& item)
{
    StageT const& stage = item.getStage();
    StageTargetT const& target = item.getTarget();
    BasePackConditionsT const& base = item.getBaseConditions();
    double const margin = base.m_Margin;

    std::vector<BoxT> boxes;
    for (StageTargetIteratorT it = target.begin(), end = target.end(); it != end; ++it)
    {
        BoxT const box = *it;
        bool occupied = false;
        for (IslandSetHandleT const& fixed : item.getIslandSets())
        {
            for (IslandHandleT const& island : *fixed)
                occupied = occupied || island->getBbox().intersects(box);
        }
        if (!occupied)
            boxes.push_back(box);
    }

    IslandSetHandleT placed = IslandSetT::create();
    std::size_t boxIndex = 0;
    double x = 0.0;
    double y = 0.0;
    double shelf = 0.0;
    double usedArea = 0.0;
    bool boxUsed = false;
    auto openBox = [&](std::size_t index) {
        boxIndex = index;
        if (boxIndex < boxes.size())
        {
            x = boxes[boxIndex].m_Min.m_X;
            y = boxes[boxIndex].m_Min.m_Y;
        }
        shelf = 0.0;
        boxUsed = false;
    };
    openBox(0);
    TGRX_RETCODE code = SUCCESS;
    PackStrategyControllerT const controller(stage);
    for (IslandHandleT const& island : *stage.getInputIslandSet())
    {
        PackConditionsT conditions;
        conditions.m_Margin = base.m_Margin;
        conditions.m_ScaleX = base.m_ScaleX;
        conditions.m_ScaleY = base.m_ScaleY;
        if (!item.getConditionsCallbacks().empty())
        {
            IslandHandleT const frame =
                controller.hasTransform() ? IslandT::create(island, controller.getMatrix()) : island;
            for (TaggedConditionsCallbackT const& callback : item.getConditionsCallbacks())
                callback.m_Callback(*frame, conditions);
        }
        double const scaleX = conditions.m_ScaleX;
        double const scaleY = conditions.m_ScaleY;

        BoxT const bbox = island->getBbox();
        double const w = bbox.width() * scaleX + margin;
        double const h = bbox.height() * scaleY + margin;
        bool fits = false;
        while (!fits && boxIndex < boxes.size())
        {
            BoxT const& box = boxes[boxIndex];
            if (x + w > box.m_Max.m_X)
            {
                x = box.m_Min.m_X;
                y += shelf;
                shelf = 0.0;
            }
            if (x + w <= box.m_Max.m_X && y + h <= box.m_Max.m_Y)
            {
                fits = true;
                break;
            }
            if (boxUsed)
                usedArea += box.area();
            openBox(boxIndex + 1);
        }
        if (!fits)
        {
            code = NO_SPACE;
            break;
        }
        double const left = x + margin * 0.5;
        double const bottom = y + margin * 0.5;
        Matrix3x3T const matrix =
            Matrix3x3T::translation(left - bbox.m_Min.m_X * scaleX, bottom - bbox.m_Min.m_Y * scaleY) *
            Matrix3x3T::scaling(scaleX, scaleY);
        IslandHandleT const at = IslandT::create(island, matrix);
        BoxT const& box = boxes[boxIndex];
        if (w * 1.03 >= box.width() || h * 1.03 >= box.height())
            at->setFlags(flagBits(TGRX_ISLAND_FLAGS::NEAR_BOX_SIZE));
        placed->append(at);
        x += w;
        shelf = std::max(shelf, h);
        boxUsed = true;
    }
    if (boxUsed && boxIndex < boxes.size())
        usedArea += boxes[boxIndex].area();

    PackResultT& result = item.getResult();
    result = PackResultT(code);
    result.setIslands(placed);
    result.setUsedArea(usedArea);
}

} // namespace pack_fixtures
