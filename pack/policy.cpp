#include "pack/policy.hpp"

#include "foundation/errors.hpp"
#include "pack/pack_result.hpp"
#include "pack/pack_run_config.hpp"
#include "pack/pack_task.hpp"
#include "pack/stage.hpp"
#include "pack/stage_target.hpp"
#include "island/island_set.hpp"
#include "pack/work_item.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace tgrx_core
{

PolicyT::~PolicyT() = default;

bool PolicyT::acceptsStaleResults(SubtaskWorkItemT const&) const
{
    return false;
}

void PolicyT::start()
{
    m_pTimeoutDriver.reset();
    m_StartTime = SteadyClockT::now();
    createTimeoutDriver();
    onStart();
}

bool PolicyT::isTimedOut()
{
    return m_pTimeoutDriver && m_pTimeoutDriver->expired(*this);
}

float PolicyT::secondsSinceStart(SteadyTimeT now) const
{
    return secondsBetween(m_StartTime, now);
}

std::unique_ptr<SubtaskWorkItemT> PolicyT::createWorkItem(StageT const& stage,
                                                          BasePackConditionsT const& base)
{
    ++m_CreatedCount;
    return std::make_unique<SubtaskWorkItemT>(m_pTask->getRegistryHandle(), stage, *stage.getTarget(), base,
                                              m_Generation);
}

void PolicyT::handleSubtaskResult(SubtaskWorkItemT& item)
{
    ++m_ResultCount;
    onSubtaskResult(item);
}

PackRunConfigT& PolicyT::getRunConfig() const
{
    return m_pTask->checkConfig();
}

void PolicyT::finishTask()
{
    m_pTask->finish();
}

void PolicyT::storeTaskResult(PackResultT&& result, bool finish, bool callHandler)
{
    m_pTask->storeResult(std::move(result), finish, callHandler);
}

void PolicyT::takeOver(PolicyT& predecessor)
{
    m_pTask = predecessor.m_pTask;
    m_Generation = predecessor.m_Generation;
    m_CreatedCount = predecessor.m_CreatedCount;
    m_ResultCount = predecessor.m_ResultCount;
    m_pTimeoutDriver = std::move(predecessor.m_pTimeoutDriver);
    m_StartTime = predecessor.m_StartTime;
}

namespace
{

// Within this factor of the box's size, islands are packed at their own.
constexpr double kStandardScaleBand = 4.0;
// The packing scale stays within 2^+-kStandardScaleExponent.
constexpr int kStandardScaleExponent = 60;

} // namespace

double spanningScale(StageT const& stage)
{
    if (!stage.getInputIslandSet())
        return 0.0;
    BoxDimensionsT const box = stage.getTarget()->minBoxDimensions();
    // With what single precision may move it by: far from the UV origin an
    // island whose faces collapse there spans that much.
    double const largest = stage.getInputIslandSet()->maxPackedSpan();
    return largest > 0.0 ? std::max(box.m_Width, box.m_Height) / largest : 0.0;
}

double fillingScale(StageT const& stage)
{
    StageTargetT const& target = *stage.getTarget();
    double const boxArea = target.area();
    // What the islands take with their margin (which scales with them): each
    // grown by half of it, as a layout holds them, and by what single
    // precision may move it where it lands, which scales with them too. Far
    // from the UV origin that growth is what an island takes (some 500 UV
    // at 1e9): sized by its faces alone, such islands would be packed where
    // each takes hundreds of thousands of raster rows. Islands that cannot
    // be shaped are left out: no pack places them, and one with a corner at
    // 1e27 would shrink the others to nothing.
    double const margin = std::max(BasePackConditionsT::initBase(*stage.getParams()).m_Margin, 0.0);
    IslandSetT const* const islands = stage.getInputIslandSet().get();
    double const islandArea = islands ? islands->getPackedArea(margin) : 0.0;
    if (islandArea > 0.0 && boxArea < std::numeric_limits<double>::max())
        return std::sqrt(boxArea / islandArea);
    // Islands without area (lines of faces), or endless tiles.
    return spanningScale(stage);
}

double unitScale(double scale)
{
    if (!std::isfinite(scale) || !(scale > 0.0))
        return 1.0;
    if (scale >= 1.0 / kStandardScaleBand && scale <= kStandardScaleBand)
        return 1.0;
    int const exponent = std::clamp(static_cast<int>(std::lround(std::log2(scale))), -kStandardScaleExponent,
                                    kStandardScaleExponent);
    return std::ldexp(1.0, exponent);
}

double standardPackingScale(StageT const& stage)
{
    double const scale = unitScale(fillingScale(stage));
    // Islands with little area for their size (a needle) cover the box by
    // their area only at a scale where the largest of them spans it many
    // times over; the rasters grow with that scale, up to more than any box
    // holds. Scaling up stops at the power of two that keeps the largest
    // island within the box's longer side.
    double const spanning = spanningScale(stage);
    if (scale > 1.0 && spanning > 0.0 && std::isfinite(spanning))
    {
        int exponent = 0;
        std::frexp(spanning, &exponent); // spanning = m 2^exponent, m in [0.5, 1)
        return std::min(scale, std::max(1.0, std::ldexp(1.0, exponent - 1)));
    }
    return scale;
}

std::unique_ptr<SubtaskWorkItemT> StdPolicyT::nextSubtask()
{
    StageT const& stage = getTask().getStages().front();
    // The layout is fitted to the box afterwards, so the packing scale
    // changes only the raster (rows of 1 / precision at that scale) and,
    // with the margin scaled alike, nothing of the final proportions.
    BasePackConditionsT base = BasePackConditionsT::initBase(*stage.getParams());
    double const scale = standardPackingScale(stage);
    base.m_ScaleX = scale;
    base.m_ScaleY = scale;
    base.m_Margin *= scale;
    std::unique_ptr<SubtaskWorkItemT> item = createWorkItem(stage, base);
    item->getSearchFlags().init(getRunConfig(), *stage.getParams());
    return item;
}

void StdPolicyT::createTimeoutDriver()
{
    setTimeoutDriver(std::make_unique<HeuristicTimeoutDriverT>(getTask()));
}

void StdPolicyT::onSubtaskResult(SubtaskWorkItemT& item)
{
    PackResultT& result = item.getResult();
    TGRX_RETCODE const code = result.getRetCode();
    if (code != SUCCESS && code != NO_SPACE)
        throw OpFailedExceptionT(FATAL_ERROR);

    std::shared_ptr<PackResultT> const best = getTask().getResult();
    if (!best || best->isWorseThan(result))
        storeTaskResult(std::move(result), false, true);

    if (!getRunConfig().heuristicSearchEnabled())
    {
        finishTask();
        return;
    }
    if (isTimedOut())
        finishTask();
}

} // namespace tgrx_core
