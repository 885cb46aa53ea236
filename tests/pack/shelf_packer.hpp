#pragma once
// A stand-in for the placement engine: places each island's scaled bounding
// box, plus the margin, on shelves, box after box in target order, skipping
// boxes that fixed islands occupy. It packs with fail-on-no-space (an island
// without room makes the item NO_SPACE) and keeps what a user checks of a
// layout: no overlap, every island inside a box with the margin kept, each
// island congruent to its input at the item's scale.

#include "island/island.hpp"
#include "island/island_set.hpp"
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
    for (IslandHandleT const& island : *stage.getInputIslandSet())
    {
        BoxT const bbox = island->getBbox();
        double const w = bbox.width() * base.m_ScaleX + margin;
        double const h = bbox.height() * base.m_ScaleY + margin;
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
            Matrix3x3T::translation(left - bbox.m_Min.m_X * base.m_ScaleX, bottom - bbox.m_Min.m_Y * base.m_ScaleY) *
            Matrix3x3T::scaling(base.m_ScaleX, base.m_ScaleY);
        placed->append(IslandT::create(island, matrix));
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
