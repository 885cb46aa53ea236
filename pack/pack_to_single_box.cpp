/*
 * Walks a stage through its target's boxes, one work item per box, keeping the walk's state
 * between items. createWorkItem hands out the current box and steps on; takeResult then judges the
 * finished item and may push the shared iterator further, or to the end, before another item is
 * made.
 */
#include "pack/pack_to_single_box.hpp"

#include "island/island.hpp"
#include "pack/stage.hpp"

#include <typeinfo>

namespace tgrx_core
{

namespace
{

// Some fixed island of the item lies (partly) in the box.
bool boxOccupied(SubtaskWorkItemT const& item, BoxT const& box)
{
    for (IslandSetHandleT const& set : item.getIslandSets())
    {
        for (IslandHandleT const& island : *set)
        {
            // Bounding boxes are compared, so an island whose outline stays outside can still mark
            // the box occupied; that only costs extra tries.
            if (island->getBbox().intersects(box))
                return true;
        }
    }
    return false;
}

} // namespace

PackToSingleBoxSubtaskStageDataT::PackToSingleBoxSubtaskStageDataT(SubtaskT& subtask, StageT const& stage)
    : SubtaskStageDataT(subtask, stage), m_BoxIterator(stage.getTarget()->begin())
{
}

PackToSingleBoxSubtaskStageDataT::~PackToSingleBoxSubtaskStageDataT() = default;

std::unique_ptr<SubtaskWorkItemT> PackToSingleBoxSubtaskStageDataT::createWorkItem()
{
    std::unique_ptr<SubtaskWorkItemT> item = getSubtask().getPackOrderImpl(getStage());
    auto single = std::make_unique<StdStageTargetT>();
    single->append(*m_BoxIterator);
    item->setTargetOverride(std::move(single));
    // From here the iterator names the next box, so takeResult reads the box just packed from the
    // item's own target.
    ++m_BoxIterator;
    return item;
}

PackResultT PackToSingleBoxSubtaskStageDataT::takeResult(SubtaskWorkItemT& item)
{
    auto const& target = dynamic_cast<StdStageTargetT const&>(item.getTarget());
    BoxT const box = target.firstBox();
    StageTargetT const& stageTarget = *getStage().getTarget();
    StageTargetIteratorT const end = stageTarget.end();

    bool const occupied = boxOccupied(item, box);
    // A failure in an occupied box may be due to the fixed islands, so it says nothing about other
    // boxes of that size.
    if (!occupied && isLargestBox(box, stageTarget.minBoxDimensions()))
        m_BoxIterator = end;

    PackResultT& result = item.getResult();
    if (result.getRetCode() != NO_SPACE)
        return std::move(result);

    if (m_BoxIterator != end)
    {
        if (!occupied)
            recordFailedSize({box.width(), box.height()});
        // Must precede the end test below: if every remaining box is skipped, the best result is
        // returned now instead of NOT_SET.
        skipCoveredBoxes();
    }
    if (m_BestResult.getRetCode() == NOT_SET || m_BestResult.isWorseThan(result))
        m_BestResult = std::move(result);
    if (m_BoxIterator == end)
        return std::move(m_BestResult);
    return PackResultT(NOT_SET);
}

void PackToSingleBoxSubtaskStageDataT::recordFailedSize(SizeT size)
{
    for (SizeT& recorded : m_FailedSizes)
    {
        if (recorded.first <= size.first && recorded.second <= size.second)
        {
            recorded = size;
            return;
        }
    }
    m_FailedSizes.push_back(size);
}

void PackToSingleBoxSubtaskStageDataT::skipCoveredBoxes()
{
    StageTargetT const& target = *getStage().getTarget();
    StageTargetIteratorT const end = target.end();
    while (m_BoxIterator != end)
    {
        BoxT const box = target.boxAt(m_BoxIterator);
        bool covered = false;
        for (SizeT const& recorded : m_FailedSizes)
        {
            // Width and height are compared without turning the box: after 2 x 1 failed, 1 x 1 is
            // skipped but 1 x 2 is tried.
            if (box.width() <= recorded.first && box.height() <= recorded.second)
            {
                covered = true;
                break;
            }
        }
        if (!covered)
            return;
        ++m_BoxIterator;
    }
}

} // namespace tgrx_core
