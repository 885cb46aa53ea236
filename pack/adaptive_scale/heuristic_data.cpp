/*
 * Keeps a converged scale search improving by raising one cluster's input a little at a time.
 * createSubtask copies the current inputs, lets the cluster at the front of the rotation perturb
 * the copy and registers the subtask. Its result returns through onSubtaskResult, which adapts the
 * step, may shrink islands and, after a success, makes those inputs the new starting point. start
 * has to run first, because it fills the rotation and installs the cluster data that perturbs.
 */
#include "pack/adaptive_scale/heuristic_data.hpp"

#include "island/iparam_descriptor.hpp"
#include "island/island.hpp"
#include "island/island_flags.hpp"
#include "pack/adaptive_scale/policy.hpp"
#include "pack/adaptive_scale/subtask.hpp"
#include "pack/pack_task.hpp"
#include "pack/stage.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

namespace tgrx_core::adaptive_scale
{

namespace
{

// Successes in a row that double a step, failures in a row that halve it.
constexpr std::uint32_t kSuccessesToGrow = 2;
constexpr std::uint32_t kFailuresToShrink = 3;

int const kNearBoxSize = flagBits(TGRX_ISLAND_FLAGS::NEAR_BOX_SIZE);

} // namespace

// ---- HeuristicStepT ----------------------------------------------------------------

void HeuristicStepT::record(bool success)
{
    double const before = m_Step;
    if (success)
    {
        m_FailRun = 0;
        if (++m_SuccessRun >= kSuccessesToGrow)
            m_Step *= 2.0;
    }
    else
    {
        m_SuccessRun = 0;
        // The bound is tested on the halved value: 0.01 goes to 0.005, 0.0025, 0.00125 and
        // 0.000625 and stays there, because 0.0003125 is below 0.0005.
        if (++m_FailRun >= kFailuresToShrink && m_Step * 0.5 >= kMinHeuristicStep)
            m_Step *= 0.5;
    }
    // A changed step starts with zero counts; otherwise the next success after a doubling would
    // double it again at once instead of needing two more.
    if (m_Step != before)
    {
        m_FailRun = 0;
        m_SuccessRun = 0;
    }
}

// ---- the island scales --------------------------------------------------------------

std::optional<double> IslandScaleTableT::factorOf(IslandT const& island) const
{
    // The parent is tried only for islands outside the input set, which keeps an unshrunk input
    // island from picking up the factor of an island it was itself derived from.
    auto found = m_Scales.find(&island);
    if (found == m_Scales.end() && m_pInputIslands->count(&island) == 0)
    {
        // An island in the strategy frame: its first parent is the input island.
        std::vector<IslandT::HandleT> const parents = island.getParents();
        if (!parents.empty())
            found = m_Scales.find(parents.front().get());
    }
    if (found == m_Scales.end())
        return std::nullopt;
    return found->second;
}

// The lambda shares ownership of the table, so the snapshot lives as long as a copy of the
// callback does. Factors are multiplied in, which keeps scales the conditions already carry.
TaggedConditionsCallbackT islandScaleCallback(std::shared_ptr<IslandScaleTableT const> table,
                                              std::uint64_t scaleChangeCount)
{
    return {kIslandScaleCallbackTag + scaleChangeCount,
            [table = std::move(table)](IslandT const& island, PackConditionsT& conditions)
            {
                if (std::optional<double> const factor = table->factorOf(island))
                {
                    conditions.m_ScaleX *= *factor;
                    conditions.m_ScaleY *= *factor;
                }
            }};
}

// ---- HeuristicTexelDensityCommonDataT -------------------------------------------

HeuristicTexelDensityCommonDataT::HeuristicTexelDensityCommonDataT(GenericPolicyT& policy,
                                                                   ClusterSubtaskInputsT currentInputs)
    : m_pPolicy(&policy), m_CurrentInputs(std::move(currentInputs))
{
    m_IslandScales.max_load_factor(1.0f);
}

void HeuristicTexelDensityCommonDataT::convertClusterData(TexelDensityClusterT& cluster)
{
    // The heuristic variant copies its bounds from this object before setPolicyData replaces it.
    // Data that does not match the scale mode makes the dynamic_cast throw std::bad_cast.
    ClusterPolicyDataT& current = clusterPolicyData(cluster);
    switch (cluster.getScaleMode())
    {
    case TGRX_SCALE_MODE::MAX_SCALE:
    {
        cluster.setPolicyData(std::make_unique<HeuristicPreScaleClusterPolicyDataT>(
            dynamic_cast<PreScaleClusterPolicyDataT&>(current), *this));
        break;
    }
    case TGRX_SCALE_MODE::FIXED_SCALE_MAX_MARGIN:
    {
        cluster.setPolicyData(std::make_unique<HeuristicMaxMarginClusterPolicyDataT>(
            dynamic_cast<MaxMarginClusterPolicyDataT&>(current), *this));
        break;
    }
    case TGRX_SCALE_MODE::FIXED_SCALE:
        break;
    }
    // Looked up again because current may refer to data that was just replaced. Fixed-scale
    // clusters join the rotation too, with the data they had.
    m_Rotation.push_back(&clusterPolicyData(cluster));
}

SubtaskT* HeuristicTexelDensityCommonDataT::createSubtask()
{
    if (m_Rotation.empty())
        throw std::logic_error("Heuristic search without clusters");
    ClusterPolicyDataT* const cluster = m_Rotation.front();
    if (m_Rotation.size() >= 2)
    {
        m_Rotation.pop_front();
        m_Rotation.push_back(cluster);
    }
    ClusterSubtaskInputsT inputs = m_CurrentInputs;
    // Only the copy is perturbed, so a failed raise needs no undoing. The returned data travels
    // with the subtask and names the cluster and step to credit later.
    std::any data = cluster->perturb(inputs);
    SubtaskT& subtask =
        m_pPolicy->getTask().getSubtasks().emplace<SubtaskT>(std::move(inputs), std::move(data));
    if (m_ScaleChangeCount != 0)
        subtask.getConditionCallbacks().push_back(islandScaleCallback(scaleTable(), m_ScaleChangeCount));
    subtask.setHeuristic(true);
    return &subtask;
}

void HeuristicTexelDensityCommonDataT::onSubtaskResult(SubtaskT const& subtask)
{
    // A fixed-scale cluster perturbs nothing and attaches no data.
    auto const* data = std::any_cast<HeuristicSingleValuePolicySubtaskDataT>(&subtask.getInput());
    if (data == nullptr)
        return;
    ClusterPolicyDataT* const owner = data->m_pOwner;
    owner->updateStep(subtask);
    applyResult(subtask);
    if (subtask.succeeded())
    {
        // Extra entries give clusters that succeed more turns. With a single cluster there is
        // nobody to favour, so its rotation does not grow.
        if (m_pPolicy->getTask().getClusters().size() > 1 && m_Rotation.size() < kMaxRotationEntries)
            m_Rotation.push_back(owner);
        // Any success moves the starting point, even one that scores below the best result; that
        // comparison is left to the policy.
        m_CurrentInputs = subtask.getInputs();
    }
}

void HeuristicTexelDensityCommonDataT::applyResult(SubtaskT const& subtask)
{
    for (TexelDensityClusterT const& cluster : m_pPolicy->getTask().getClusters())
        clusterPolicyData(cluster).onHeuristicResult(subtask);
}

void HeuristicTexelDensityCommonDataT::start(SubtaskT const& best, PackResultT const& bestResult,
                                             std::function<PackResultT()> const& storedCopy)
{
    GenericPolicyT& policy = *m_pPolicy;
    // Conversion comes first, because applyResult has to reach the heuristic variants, which do
    // the shrinking.
    for (TexelDensityClusterT& cluster : policy.getTask().getClusters())
        convertClusterData(cluster);
    applyResult(best);
    std::shared_ptr<PackResultT> const held = policy.getTask().getResult();
    // storedCopy runs only when its result is needed and after the comparison, since it may move
    // out of the very object bestResult refers to.
    if (!held || held->isWorseThan(bestResult))
        policy.storeTaskResult(storedCopy(), false, true);
    if (!policy.getRunConfig().heuristicSearchEnabled() || policy.isTimedOut())
        policy.finishTask();
}

bool HeuristicTexelDensityCommonDataT::endIfHeuristicOff()
{
    if (m_pPolicy->getRunConfig().heuristicSearchEnabled())
        return false;
    m_pPolicy->finishTask();
    return true;
}

void HeuristicTexelDensityCommonDataT::shrinkIsland(IslandT const& inputIsland)
{
    // A new island goes to 0.9, 0.81, 0.729 and so on; the 44th shrink would give about 0.0097 and
    // is held at 0.01. The change count rises even at that floor.
    double& factor = m_IslandScales.try_emplace(&inputIsland, 1.0).first->second;
    factor = std::max(kMinIslandScale, factor * kIslandShrinkFactor);
    ++m_ScaleChangeCount;
}

std::shared_ptr<IslandScaleTableT const> HeuristicTexelDensityCommonDataT::scaleTable()
{
    // Subtasks made between two changes share one snapshot. A change leads to a new table instead
    // of an edit, because callbacks handed out earlier may still be reading the old one.
    if (m_pScaleTable && m_ScaleTableChangeCount == m_ScaleChangeCount)
        return m_pScaleTable;
    // Gathered once and shared by later snapshots, so the input islands of the stages must stay
    // the same during the continuation.
    if (!m_pInputIslands)
    {
        auto islands = std::make_shared<IslandScaleTableT::IslandsT>();
        for (StageT const& stage : m_pPolicy->getTask().getStages())
        {
            islands->reserve(islands->size() + stage.getInputIslandSet()->size());
            for (IslandT::HandleT const& island : *stage.getInputIslandSet())
                islands->insert(island.get());
        }
        m_pInputIslands = std::move(islands);
    }
    m_pScaleTable = std::make_shared<IslandScaleTableT const>(m_IslandScales, m_pInputIslands);
    m_ScaleTableChangeCount = m_ScaleChangeCount;
    return m_pScaleTable;
}

// ---- the heuristic cluster data -----------------------------------------------------

template <typename BaseT>
void HeuristicSingleValueClusterPolicyDataT<BaseT>::updateStep(SubtaskT const& subtask)
{
    auto const& data = std::any_cast<HeuristicSingleValuePolicySubtaskDataT const&>(subtask.getInput());
    HeuristicStepT& option = m_Steps.at(data.m_StepIndex);
    // The option changed since the subtask was made: its outcome says
    // nothing about the current step.
    if (option.m_Step != data.m_Step)
        return;
    option.record(subtask.succeeded());
}

template <typename BaseT>
std::any HeuristicSingleValueClusterPolicyDataT<BaseT>::perturb(ClusterSubtaskInputsT& inputs)
{
    // Truncating a draw between 0 and 2 gives index 0 or 1; the mask turns a draw of exactly 2.0
    // into 0, so the index stays inside m_Steps.
    std::uint32_t const index = static_cast<std::uint32_t>(static_cast<int>(m_Random.uniform(0.0, 2.0)) & 1);
    double const step = m_Steps[index].m_Step;
    InputT& input = std::get<InputT>(inputs[this->getCluster().getIndex()]);
    input.setValue(raisedValue(input.getValue(), step));
    return HeuristicSingleValuePolicySubtaskDataT(this, step, index);
}

template class HeuristicSingleValueClusterPolicyDataT<PreScaleClusterPolicyDataT>;
template class HeuristicSingleValueClusterPolicyDataT<MaxMarginClusterPolicyDataT>;

double HeuristicPreScaleClusterPolicyDataT::raisedValue(double value, double step) const
{
    double const area = getCluster().getArea();
    return std::sqrt((value * value * area + step) / area);
}

void HeuristicPreScaleClusterPolicyDataT::onHeuristicResult(SubtaskT const& subtask)
{
    TexelDensityClusterT const& cluster = getCluster();
    if (retCode(subtask).m_Code != SUCCESS || !cluster.mixedScalesAllowed())
        return;

    // The placed sets of the cluster's stages that packed.
    std::vector<std::pair<StageT const*, IslandSetT const*>> placed;
    // Decided over all stages before anything is shrunk. It stays true when no stage contributed
    // islands, and the method then returns without a change.
    bool allNearBoxSize = true;
    for (StageT const* stage : cluster.getStages())
    {
        SubtaskStageDataT const* data = subtask.findStageData(*stage);
        if (data == nullptr || !solutionAvailable(data->getResult().getRetCode()) ||
            !data->getResult().getIslands())
            continue;
        IslandSetT const& islands = *data->getResult().getIslands();
        placed.emplace_back(stage, &islands);
        for (IslandT::HandleT const& island : islands)
            allNearBoxSize = allNearBoxSize && island->hasFlags(kNearBoxSize);
    }
    // Shrinking every island would change nothing but the common scale.
    if (allNearBoxSize)
        return;

    IParamDescriptorT<int> const* const fixedScaleDesc =
        cluster.getTask()->getParams().getFixedScaleIParamDesc();
    for (auto const& [stage, islands] : placed)
    {
        // In a stage with fixed-scale islands, a parameter value of 1 or more exempts an island
        // from shrinking.
        bool const mixed = stage->hasFixedScaleIslands() && fixedScaleDesc != nullptr;
        for (IslandT::HandleT const& island : *islands)
        {
            if (!island->hasFlags(kNearBoxSize) || (mixed && island->getIParam(*fixedScaleDesc) >= 1))
                continue;
            // The factor is recorded for the first parent, because the scale table is keyed by
            // input islands, not by placed ones. An island without parents is passed over.
            std::vector<IslandT::HandleT> const parents = island->getParents();
            if (!parents.empty())
                getCommonData().shrinkIsland(*parents.front());
        }
    }
}

// With perimeter 4 and step 0.03 the margin rises by 0.015, say from 0.01 to 0.025; the band 4 x
// margin / 2 then goes from 0.02 to 0.05, which is the step.
double HeuristicMaxMarginClusterPolicyDataT::raisedValue(double value, double step) const
{
    return value + 2.0 * step / getCluster().getPerimeter();
}

} // namespace tgrx_core::adaptive_scale
