#pragma once
// The subtask of the scale searches: one whole-task attempt with one input
// per texel-density cluster. Each work item of a stage gets the stage's own
// base conditions with the input of the stage's cluster written in, and the
// per-island callbacks that keep fixed-scale islands at scale 1 and round
// scales to whole pixels. Its outcome combines the clusters' return codes
// through their policy data.

#include "foundation/ret_code.hpp"
#include "pack/adaptive_scale/cluster_policy_data.hpp"
#include "pack/adaptive_scale/cluster_subtask_input.hpp"
#include "pack/subtask.hpp"

#include <any>
#include <cstdint>
#include <memory>

namespace tgrx_core
{

class IslandT;
template <typename T> class IParamDescriptorT;

namespace adaptive_scale
{

// Tags of the per-island callbacks the subtask adds: the stage runner hashes
// them to see whether the islands must be prepared again.
inline constexpr std::uint64_t kFixedScaleCallbackTag = 0x7c4a9f32d8b1e640ULL;
inline constexpr std::uint64_t kPixelSnapCallbackTag = 0x10120ad51f2a7c8bULL;

// The scale that makes an island of the given unscaled extent span a whole
// number of pixels (at least one, keeping the sign of the scale). An extent
// of 0 (or one that is not finite) keeps the scale: no number of pixels can
// be reached by scaling it.
double pixelSnapScale(double scale, double extent, float pixelSize);

// The callback that sets scale 1 on islands whose fixed-scale parameter is
// 1 or more.
TaggedConditionsCallbackT fixedScaleCallback(IParamDescriptorT<int> const& fixedScaleDesc);
// The callback that rounds both scales of an island to whole pixels of the
// stage's texture.
TaggedConditionsCallbackT pixelSnapCallback(StageT const& stage);

class SubtaskT : public tgrx_core::SubtaskT
{
public:
    SubtaskT(PackTaskT& task, std::int32_t id, ClusterSubtaskInputsT inputs, std::any input = {});
    ~SubtaskT() override;

    // The stage's base conditions with its cluster's input applied, plus the
    // fixed-scale and pixel-snap callbacks where the stage needs them.
    std::unique_ptr<SubtaskWorkItemT> getPackOrderImpl(StageT const& stage) const override;
    // The first final cluster code, else the merged codes once every cluster
    // is complete, else NOT_SET.
    TGRX_RETCODE getStatus() const override;

    // Every cluster's policy data reports success (true without clusters).
    bool succeeded() const;
    // The sum over the clusters of their scores of this subtask ((0, 0)
    // without clusters).
    SubtaskScoreT evaluate() const;

    ClusterSubtaskInputsT const& getInputs() const { return m_Inputs; }
    ClusterSubtaskInputsT& getInputs() { return m_Inputs; }

private:
    ClusterSubtaskInputsT m_Inputs;
};

} // namespace adaptive_scale
} // namespace tgrx_core
