/*
 * Turns a script's stage into the prepared copy that a pack task searches with, and answers the
 * search's questions about that copy. The copying constructor binds the parameters and clones the
 * target, then measures the input islands in parallel and orders them into one set, plus groups
 * when asked. It settles the fixed scale after that, because the decision reads both the bound
 * parameters and the finished island set. The const methods then read the stored members. Several
 * of them dereference the target or the input set unchecked, and validate() is what reports those
 * as absent or empty.
 */
#include "pack/stage.hpp"

#include "foundation/errors.hpp"
#include "foundation/parallel.hpp"
#include "foundation/polygon_array.hpp"
#include "foundation/scanline_array.hpp"
#include "foundation/scanline_cutter.hpp"
#include "island/iparam_descriptor.hpp"
#include "island/island.hpp"
#include "island/topology/outline_extraction.hpp"
#include "island/orientation.hpp"
#include "island/orientation_container.hpp"
#include "pack/pack_task.hpp"
#include "pack/texel_density_cluster.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tgrx_core
{

namespace
{

// Holds the area beside the island, so that sorting compares stored numbers instead of asking the
// islands again.
struct IslandByAreaT
{
    double m_Area;
    IslandHandleT m_Island;
};

// The islands with their areas, computed in parallel: the first area of an
// island builds its outline, the expensive part of a stage copy, which hears
// the cancel (an exception in one body ends the loop on every thread).
std::vector<IslandByAreaT> withAreas(IslandHandlesT const& islands, std::function<bool()> const* cancelled)
{
    // The slots exist before the loop starts and each body writes only its own index, so no lock
    // is needed. The result keeps the input order whichever thread finishes first, and the
    // constructor relies on that when it slices the entries by set.
    std::vector<IslandByAreaT> entries(islands.size());
    parallelFor(std::size_t(0), islands.size(),
                [&](std::size_t i)
                {
                    TopoParserHelperT helper;
                    helper.m_pCancelled = cancelled;
                    // Must come before getArea(), which takes no cancel function: the outline has
                    // to be built here, where a cancel is heard.
                    islands[i]->prepareGeometry(&helper);
                    entries[i] = {islands[i]->getArea(), islands[i]};
                });
    return entries;
}

// Largest first; equal areas keep their order.
IslandHandlesT sortedByArea(std::vector<IslandByAreaT>&& entries)
{
    // Areas 2, 5, 2 come out as 5, then the first 2, then the second, so equal islands do not
    // change places between runs.
    std::stable_sort(entries.begin(), entries.end(),
                     [](IslandByAreaT const& a, IslandByAreaT const& b) { return a.m_Area > b.m_Area; });
    IslandHandlesT sorted;
    sorted.reserve(entries.size());
    // The handles are moved out, so the caller must not use the entries afterwards.
    for (IslandByAreaT& entry : entries)
        sorted.push_back(std::move(entry.m_Island));
    return sorted;
}

// A raster offset in whole units, saturated: an offset beyond the int32 range
// lies outside any raster, where subtracting does nothing.
std::int32_t saturatedOffset(double value)
{
    constexpr double kLow = static_cast<double>(std::numeric_limits<std::int32_t>::min());
    constexpr double kHigh = static_cast<double>(std::numeric_limits<std::int32_t>::max());
    // std::clamp passes NaN through, and converting NaN to an integer is undefined, so it is
    // caught first and treated as an offset far outside.
    if (std::isnan(value))
        return std::numeric_limits<std::int32_t>::max();
    // A double holds both int32 limits exactly, so the clamped value always fits: 3e9 becomes
    // 2147483647.
    return static_cast<std::int32_t>(std::clamp(value, kLow, kHigh));
}

} // namespace

StageT::StageT() = default;

StageT::~StageT() = default;

StageT::StageT(StageT const& source, PackTaskT& task, std::function<bool()> const* cancelled)
    : m_TdensityClusterId(source.m_TdensityClusterId), m_StaticIslands(source.m_StaticIslands), m_pTask(&task)
{
    if (!source.m_Params)
        throw std::invalid_argument("Stage Params not set");
    // bindToTask() only stores the pointer to this stage, which is still under construction. It
    // also keeps the address of the task's parameters, so those must outlive the copy.
    m_Params = StageParamsT::bindToTask(*source.m_Params, this, task.getParams());
    m_GroupsTogether = m_Params->getGroupsTogether();
    if (!source.m_Target)
        throw std::invalid_argument("Stage Target not set");
    m_Target = PyWrapperT<StageTargetT>(std::shared_ptr<StageTargetT>(source.m_Target->clone()));

    // Every input island with its area, set after set.
    IslandHandlesT all;
    // Running totals that mark where each set ends in the joined list: sets of 3, 0 and 2 islands
    // give 3, 3, 5, and so the slices [0,3), [3,3) and [3,5).
    std::vector<std::size_t> setEnds;
    setEnds.reserve(source.m_InputIslandSets.size());
    for (IslandSetHandleT const& set : source.m_InputIslandSets)
    {
        IslandHandlesT const islands = set->snapshot();
        all.insert(all.end(), islands.begin(), islands.end());
        setEnds.push_back(all.size());
    }
    // Runs before the measuring, so a repeated island is refused before any outline is built and
    // before two loop bodies could work on the same island at once.
    task.checkNewInputIslands(all);
    std::vector<IslandByAreaT> measured = withAreas(all, cancelled);

    if (!m_GroupsTogether)
    {
        // Set boundaries vanish here: islands of all input sets are sorted together, and
        // m_InputIslandSets stays empty.
        m_InputIslandSet = IslandSetT::create(sortedByArea(std::move(measured)));
    }
    else
    {
        // One group per input set, its islands by area; groups by group area.
        std::vector<std::pair<double, IslandSetHandleT>> groups;
        groups.reserve(setEnds.size());
        std::size_t begin = 0;
        for (std::size_t end : setEnds)
        {
            std::vector<IslandByAreaT> members(std::make_move_iterator(measured.begin() + begin),
                                               std::make_move_iterator(measured.begin() + end));
            IslandSetHandleT group = IslandSetT::create(sortedByArea(std::move(members)));
            group->protect(true);
            double const area = group->getArea();
            groups.emplace_back(area, std::move(group));
            begin = end;
        }
        // Groups with areas 4, 9, 4 end up as second, first, third.
        std::stable_sort(groups.begin(), groups.end(),
                         [](auto const& a, auto const& b) { return a.first > b.first; });
        // Grouped packing order lives in m_InputIslandSets alone, so code that needs it must walk
        // the groups, as prepareIslandEntries() does.
        m_InputIslandSets.reserve(groups.size());
        for (auto& group : groups)
            m_InputIslandSets.push_back(std::move(group.second));
        // The whole set keeps the input order.
        m_InputIslandSet = IslandSetT::create(std::move(all));
    }
    m_InputIslandSet->protect(true);

    applyFixedScale();

    // Done last, so that an exception from any step above leaves the static islands untouched by
    // this constructor.
    if (m_StaticIslands)
        m_StaticIslands->protect(true);
}

// Compares the number of fixed islands with the whole set. Of five islands, five fixed switch the
// mode to FIXED_SCALE, two only set the flag, and none changes nothing. An empty set also counts
// as all fixed (0 == 0), but validate() rejects such a stage. The mode is changed on the bound
// parameters, not on the script's.
void StageT::applyFixedScale()
{
    IParamDescriptorT<int> const* const desc = m_pTask->getParams().getFixedScaleIParamDesc();
    if (desc == nullptr || m_Params->getScaleMode() != TGRX_SCALE_MODE::MAX_SCALE)
        return;
    std::size_t fixed = 0;
    for (IslandHandleT const& island : *m_InputIslandSet)
    {
        if (island->getIParam(*desc) >= 1)
            ++fixed;
    }
    if (fixed == m_InputIslandSet->size())
        m_Params->setScaleMode(TGRX_SCALE_MODE::FIXED_SCALE);
    else if (fixed > 0)
        m_HasFixedScaleIslands = true;
}

// An empty list is accepted; the task copy then has an empty input set, which validate() reports.
void StageT::setInputIslands(std::vector<IslandSetHandleT> sets)
{
    for (IslandSetHandleT const& set : sets)
    {
        if (!set)
            throw std::runtime_error("Incorrect object provided");
    }
    m_InputIslandSets = std::move(sets);
}

// Meant for the task copy: the default constructor leaves m_InputIslandSet empty, so a script
// stage fails the second check even when it was given input sets.
void StageT::validate() const
{
    if (!m_Target || m_Target->size() == 0)
        throwTaskValidationError("Target with no boxes provided for the pack stage");
    if (!m_InputIslandSet || m_InputIslandSet->empty())
        throwTaskValidationError("No input islands provided for the pack stage");
}

double StageT::getArea() const
{
    return m_InputIslandSet ? m_InputIslandSet->getShapedArea() : 0.0;
}

double StageT::getPerimeter() const
{
    return m_InputIslandSet ? m_InputIslandSet->getShapedPerimeter() : 0.0;
}

std::int32_t StageT::getResolution() const
{
    return params().getResolution();
}

double StageT::getRasterStep() const
{
    // The target raster, the static shapes and the packing shapes all take their row height from
    // here, which keeps their rows matched.
    return static_cast<double>(params().getRowHeight());
}

TexelDensityClusterT const& StageT::getCluster() const
{
    if (m_pTask == nullptr)
        throwMissingKey();
    return m_pTask->getClusters().getCluster(m_TdensityClusterId);
}

bool StageT::failOnNoSpace() const
{
    return m_pTask != nullptr && m_pTask->getFailOnNoSpace().value_or(false);
}

bool StageT::targetIntersects(StageT const& other) const
{
    return targetsIntersect(*m_Target, *other.m_Target);
}

bool StageT::needsScaleSearch() const
{
    StageParamsT const& p = params();
    TGRX_SCALE_MODE const mode = p.getScaleMode();
    if (mode == TGRX_SCALE_MODE::FIXED_SCALE || mode == TGRX_SCALE_MODE::FIXED_SCALE_MAX_MARGIN)
        return true;
    if (p.getPixelMargin() > 0)
        return true;
    if (m_Target->size() > 1)
        return true;
    if (staticsOccupyTarget())
        return true;
    TGRX_PACK_STRATEGY const strategy = p.getPackStrategy().getStrategy();
    if (strategy == TGRX_PACK_STRATEGY::SIDE_TO_SIDE_VERT ||
        strategy == TGRX_PACK_STRATEGY::SIDE_TO_SIDE_HORI)
        return true;
    // Set only under MAX_SCALE with a mixture of islands. When all are fixed, applyFixedScale()
    // has changed the mode, and the first test above has already answered.
    return m_HasFixedScaleIslands;
}

bool StageT::staticsOccupyTarget() const
{
    if (!m_StaticIslands || m_StaticIslands->empty())
        return false;
    // Margin 0 at scale 1, unlike subtractStatics(): a static island whose margin alone reaches
    // into the box does not count. Looking at the first box is enough for needsScaleSearch(),
    // which has already returned true for several boxes.
    ScanlineCutterT& cutter = m_StaticIslands->getScanlineCutter({0.0, 1.0, 1.0, getRasterStep()});
    return !cutter.cut(m_Target->firstBox()).get().empty();
}

double StageT::maxFreeBoxArea() const
{
    BoxDimensionsT const largest = m_Target->minBoxDimensions();
    bool const withStatics = m_StaticIslands && !m_StaticIslands->empty();
    double best = 0.0;
    for (StageTargetIteratorT it = m_Target->begin(), end = m_Target->end(); it != end; ++it)
    {
        BoxT const box = m_Target->boxAt(it);
        if (!withStatics)
        {
            best = std::max(best, box.width() * box.height());
        }
        else
        {
            ScanlineArrayT raster = ScanlineArrayT::boxInterior(box, getRasterStep());
            // Both areas come from the same raster, before and after the cut, so a difference
            // means that statics took room. Comparing with width times height would mix in the
            // rastering error.
            float const whole = raster.area();
            subtractStatics(raster);
            float const free = raster.area();
            best = std::max(best, static_cast<double>(free));
            // Static islands took room here: a later box of the same size
            // may still offer more.
            if (whole != free)
                continue;
        }
        // Reached only when nothing was taken from this box, so no later box can beat one of the
        // largest size.
        if (isLargestBox(box, largest))
            break;
    }
    return best;
}

void StageT::subtractStatics(ScanlineArrayT& raster) const
{
    if (!m_StaticIslands || m_StaticIslands->empty())
        return;
    double const margin = BasePackConditionsT::initBase(params()).m_Margin;
    // The shapes are built with the stage's raster step while offsets below count the raster's own
    // rows, so the raster passed in must have the stage's row height.
    ShapeBaseKeyT const key{margin, 1.0, 1.0, getRasterStep()};
    IslandSetT const& statics = *m_StaticIslands;
    // The shapes are built in parallel, then subtracted in island order.
    std::vector<std::shared_ptr<OrientationT const>> shapes(statics.size());
    parallelFor(std::size_t(0), statics.size(),
                [&](std::size_t i) { shapes[i] = statics[i]->shareShape(key); });
    double const rowHeight = static_cast<double>(raster.rowHeight());
    for (std::shared_ptr<OrientationT const> const& held : shapes)
    {
        ScanlineArrayT const& shape = held->getScanlines();
        // The offset becomes fixed units in x and rows in y: 0.25 UV at a row height of 1/512 is
        // 128 rows. Rounding comes before the integer conversion, which would otherwise cut
        // 127.9999 down to 127.
        PointT const d = shape.origin() - raster.origin();
        ScanlineLocationT at;
        at.m_RowHeight = raster.rowHeight();
        at.m_X = saturatedOffset(std::round(static_cast<float>(d.m_X) * ScanlineArrayT::kUnitsPerUv));
        at.m_Y = saturatedOffset(std::round(d.m_Y / rowHeight));
        raster.subtract(shape, at);
    }
}

void StageT::prepareIslandEntries(StageIslandEntriesT& entries) const
{
    entries.reserveIslandEntries(m_InputIslandSet->size());
    if (!m_GroupsTogether)
    {
        for (IslandHandleT const& island : *m_InputIslandSet)
            entries.appendIslandEntry(island);
        return;
    }
    // Islands of a group get consecutive entries: starting from no entries, groups of 2 and 3
    // islands yield the indices {0, 1} and {2, 3, 4}.
    entries.reserveIslandGroups(m_InputIslandSets.size());
    for (IslandSetHandleT const& group : m_InputIslandSets)
    {
        std::vector<std::size_t> members;
        members.reserve(group->size());
        for (IslandHandleT const& island : *group)
            members.push_back(entries.appendIslandEntry(island));
        entries.appendIslandGroup(std::move(members));
    }
}

OrientationContainerHandleT
StageT::getPackShapes(BasePackConditionsT const& base, PlacementRoundingT const& rounding,
                      IParamDescriptorT<int> const* rotationStepDesc, IslandT const& island,
                      ConditionsCallbacksT const& callbacks, std::function<bool()> const* cancelled) const
{
    StageParamsT const& p = params();
    PackConditionsT conditions;
    conditions.m_Margin = base.m_Margin;
    conditions.m_ScaleX = base.m_ScaleX;
    conditions.m_ScaleY = base.m_ScaleY;
    conditions.m_ShapeDiffThreshold = base.m_ShapeDiffThreshold;
    conditions.m_RowHeight = getRasterStep();
    conditions.m_FlippingEnable = p.getFlippingEnable();
    conditions.m_RotationEnable = p.getRotationEnable();
    conditions.m_RotationStep = p.getRotationStep();
    conditions.m_PreRotationDisable = p.getPreRotationDisable();
    conditions.m_Rounding = rounding;
    if (rotationStepDesc != nullptr)
    {
        int const step = island.getIParam(*rotationStepDesc);
        // The descriptor's default means that the island has no wish of its own. With a default of
        // -1 and a stage step of 90, a value of -1 keeps 90, while 45 replaces it.
        if (step != rotationStepDesc->getDefaultValue())
        {
            conditions.m_RotationStep = step;
            if (step == 0)
                conditions.m_PreRotationDisable = true;
        }
    }
    // Callbacks run last, so they see the island's override already applied, and each sees what
    // earlier ones changed.
    for (TaggedConditionsCallbackT const& callback : callbacks)
        callback.m_Callback(island, conditions);
    return island.sharePackShapes(conditions, cancelled);
}

void StageT::onSubtaskResult(SubtaskWorkItemT& item) const
{
    if (m_pTask == nullptr)
        throw std::logic_error("A work item of a stage outside any task");
    m_pTask->onSubtaskResult(item);
}

} // namespace tgrx_core
