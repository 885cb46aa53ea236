#pragma once
// Pack to single box: inside a subtask, a stage whose parameters ask for it
// and whose target has several boxes packs all its islands into one box,
// trying the boxes in target order. Each work item gets a target of one box;
// a NO_SPACE result moves on to the next box, any other result ends the
// stage. A box no larger than a free box that already failed is skipped, and
// a free box of the target's largest size that fails ends the walk: no other
// box can do better. When every box failed, the best NO_SPACE result is the
// stage's result.

#include "pack/pack_result.hpp"
#include "pack/stage_target.hpp"
#include "pack/subtask.hpp"

#include <boost/container/small_vector.hpp>

#include <memory>
#include <utility>

namespace tgrx_core
{

class PackToSingleBoxSubtaskStageDataT : public SubtaskStageDataT
{
public:
    // (width, height) of a box that failed.
    using SizeT = std::pair<double, double>;
    using SizesT = boost::container::small_vector<SizeT, 2>;

    PackToSingleBoxSubtaskStageDataT(SubtaskT& subtask, StageT const& stage);
    ~PackToSingleBoxSubtaskStageDataT() override;

    // The subtask's work item for the stage, packing into the next box only.
    std::unique_ptr<SubtaskWorkItemT> createWorkItem() override;
    // The stage's result, or NOT_SET while another box remains to be tried.
    // std::bad_cast when the item's target is not a list of boxes.
    PackResultT takeResult(SubtaskWorkItemT& item) override;

    StageTargetIteratorT const& getBoxIterator() const { return m_BoxIterator; }
    // Sizes of free boxes in which packing ended with NO_SPACE.
    SizesT const& getFailedSizes() const { return m_FailedSizes; }
    // The best NO_SPACE result so far; NOT_SET before the first.
    PackResultT const& getBestResult() const { return m_BestResult; }

private:
    // Records a failed free box: it replaces the first recorded size it
    // covers, or is appended.
    void recordFailedSize(SizeT size);
    // Moves the box iterator past boxes no larger than a recorded size.
    void skipCoveredBoxes();

    StageTargetIteratorT m_BoxIterator;
    SizesT m_FailedSizes;
    PackResultT m_BestResult;
};

} // namespace tgrx_core
