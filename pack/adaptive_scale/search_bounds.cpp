#include "pack/adaptive_scale/search_bounds.hpp"

#include "foundation/errors.hpp"
#include "foundation/parallel.hpp"
#include "foundation/scanline_array.hpp"
#include "island/island.hpp"
#include "island/orientation.hpp"
#include "island/orientation_container.hpp"
#include "pack/pack_task.hpp"
#include "pack/policy.hpp"
#include "pack/stage.hpp"
#include "pack/stage_params.hpp"
#include "pack/stage_target.hpp"
#include "pack/texel_density_cluster.hpp"

#include <oneapi/tbb/blocked_range.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tgrx_core::adaptive_scale
{

namespace
{

// The islands plus their margin band should fill at most this much of the
// free area at the start; single precision, as the estimate was tuned.
constexpr float kStartFill = 0.8f;
// Below this summed island area, over the square of the largest island's
// dimension, the area tells nothing about the scale (islands of lines and
// slivers); a ratio, so that it holds in any units of the input.
constexpr double kMinBoundedArea = 0.0001;
// The margin of the shapes measured against the largest box.
constexpr double kIslandPassMargin = 0.0001;
// The margin bounds when the largest island leaves (almost) no room.
constexpr double kMinBoxGap = 0.01;
// Rows an island takes at most when its shapes are built for their boxes at
// its own size (islandBounds).
constexpr double kBoundRows = 256.0;
// pi / 4: a disk of diameter d covers pi / 4 d^2.
constexpr double kQuarterPi = 0.78539816339744830962;
// The margins' disks must need more room than this share beyond the boxes'
// before no input is tried: far above the rounding of the sums.
constexpr double kOverfillSlack = 1e-9;

enum class SearchKindT
{
    PreScale,
    Margin
};

// b1 and b2, lowered from several threads.
class BoundsAccumulatorT
{
public:
    void lower(double start, double max)
    {
        lowerOne(m_Start, start);
        lowerOne(m_Max, max);
    }
    void lower(SearchBoundsT const& bounds) { lower(bounds.m_Start, bounds.m_Max); }

    // The bounds in inputs of the unit.
    SearchBoundsT result(double unit) const
    {
        return {std::max(kMinSearchBound * unit, m_Start.load()),
                std::max(kMinSearchBound * unit, m_Max.load()), kMinSearchInput * unit};
    }

private:
    // Lock-free: the value only ever goes down. A NaN candidate changes
    // nothing.
    static void lowerOne(std::atomic<double>& stored, double candidate)
    {
        double current = stored.load();
        while (current > candidate && !stored.compare_exchange_weak(current, candidate))
        {
        }
    }

    std::atomic<double> m_Start{std::numeric_limits<double>::max()};
    std::atomic<double> m_Max{std::numeric_limits<double>::max()};
};

// The margin bounds the free area F gives islands of area A and summed
// perimeter P: the margin whose band (P x margin / 2) fills the rest of 80%
// of F, and twice that; nothing when the islands alone need more.
SearchBoundsT areaMarginBounds(double freeArea, double islandArea, double perimeter)
{
    double const x = 2.0 * (0.8 * freeArea - islandArea) / perimeter;
    if (x < 0.0)
        return {0.0, 0.0};
    return {x, 2.0 * x};
}

// A stage's space while the bounds are computed.
struct StageSpaceT
{
    StageT const* m_pStage = nullptr;
    // The target's covered area; none for a target without a polygon form.
    std::optional<ScanlineArrayT> m_TargetScanlines;
    bool m_StaticsSubtracted = false;
    bool m_Visited = false;
    // The input island sets pooled for this stage, each once, in the order met.
    std::vector<IslandSetT const*> m_IslandSets;
    std::unordered_set<IslandSetT const*> m_IslandSetKeys;
    std::optional<PointT> m_Origin;
    std::optional<ScanlineArrayT> m_FreeScanlines;
    std::vector<StageT const*> m_LinkedStages;

    void addIslandSet(IslandSetT const* set)
    {
        if (m_IslandSetKeys.insert(set).second)
            m_IslandSets.push_back(set);
    }
};

// Where other's origin lies in a raster at origin: x in 2^-20 units
// (rounded in single precision), y in rows.
ScanlineLocationT locationIn(ScanlineArrayT const& raster, PointT const& origin, ScanlineArrayT const& other)
{
    ScanlineLocationT at;
    at.m_RowHeight = raster.rowHeight();
    float const dx = static_cast<float>(other.origin().m_X - origin.m_X);
    at.m_X = static_cast<std::int32_t>(std::roundf(dx * ScanlineArrayT::kUnitsPerUv));
    at.m_Y = static_cast<std::int32_t>(
        std::round((other.origin().m_Y - origin.m_Y) / static_cast<double>(raster.rowHeight())));
    return at;
}

class BoundsComputationT
{
public:
    BoundsComputationT(TexelDensityClusterT const& cluster, SearchKindT kind)
        : m_Cluster(cluster), m_Kind(kind),
          m_Unit(kind == SearchKindT::PreScale ? preScaleUnit(cluster) : 1.0)
    {
    }

    SearchBoundsT run()
    {
        std::vector<StageT const*> const& stages = m_Cluster.getStages();
        m_Spaces.reserve(stages.size());
        for (StageT const* stage : stages)
            space(*stage);
        m_SameStatics = std::all_of(
            stages.begin(), stages.end(),
            [&](StageT const* stage)
            { return stage->getStaticIslands().get() == stages.front()->getStaticIslands().get(); });

        for (StageT const* stage : stages)
            visit(*stage);
        for (StageT const* stage : stages)
            stageBounds(*stage);
        for (StageT const* stage : stages)
        {
            if (m_Kind == SearchKindT::PreScale)
                islandBounds(*stage);
            else
                boxBounds(*stage);
        }
        SearchBoundsT bounds = m_Bounds.result(m_Unit);
        bounds.m_Hopeless = m_Kind == SearchKindT::PreScale && !m_AnyInvalid.load() && marginsOverfill();
        return bounds;
    }

private:
    StageSpaceT& space(StageT const& stage)
    {
        auto const found = m_Spaces.find(&stage);
        if (found != m_Spaces.end())
            return found->second;
        StageSpaceT& s = m_Spaces[&stage];
        s.m_pStage = &stage;
        try
        {
            // Free space: only what lies wholly inside the target's boxes.
            s.m_TargetScanlines.emplace(stage.getTarget()->toPolyArray(), stage.getRasterStep(),
                                        ScanlineCoverT::Inner);
        }
        catch (UnsupportedFunctionErrorT const&)
        {
            // An endless row of tiles has no area to measure.
        }
        return s;
    }

    // Whether islands of this summed area and largest dimension have area
    // enough to bound the scale.
    static bool areaBounds(double area, double largest)
    {
        return area > 0.0 && area >= kMinBoundedArea * largest * largest;
    }

    static double stageMargin(StageT const& stage)
    {
        return BasePackConditionsT::initBase(*stage.getParams()).m_Margin;
    }

    void removeStatics(StageSpaceT& s)
    {
        if (s.m_StaticsSubtracted || !s.m_TargetScanlines)
            return;
        s.m_pStage->subtractStatics(*s.m_TargetScanlines);
        s.m_StaticsSubtracted = true;
    }

    // The lower-left corner of the rasters of the stage and of every stage
    // it reaches through its links.
    PointT const& origin(StageSpaceT& s)
    {
        if (s.m_Origin)
            return *s.m_Origin;
        PointT corner(std::numeric_limits<double>::max(), std::numeric_limits<double>::max());
        if (s.m_TargetScanlines)
            corner = s.m_TargetScanlines->origin();
        for (StageT const* linked : s.m_LinkedStages)
        {
            PointT const& other = origin(space(*linked));
            corner = PointT(std::min(corner.m_X, other.m_X), std::min(corner.m_Y, other.m_Y));
        }
        s.m_Origin = corner;
        return *s.m_Origin;
    }

    // Pools the free area of the stage with that of its linked stages and
    // lowers the bounds with it.
    StageSpaceT& visit(StageT const& stage)
    {
        StageSpaceT& s = space(stage);
        if (s.m_Visited)
            return s;
        s.m_Visited = true;
        for (StageT const* dependency : stage.getDependencies())
        {
            if (m_Spaces.count(dependency) != 0)
                s.m_LinkedStages.push_back(dependency);
        }
        s.addIslandSet(stage.getInputIslandSet().get());
        if (s.m_LinkedStages.empty())
            return s;

        // Linked stages come earlier in the task: visit them first so their
        // own links are known when the origin is taken.
        for (StageT const* linked : s.m_LinkedStages)
            visit(*linked);
        PointT const corner = origin(s);
        s.m_FreeScanlines.emplace(corner, stage.getRasterStep());
        ScanlineArrayT& free = *s.m_FreeScanlines;
        if (s.m_TargetScanlines)
        {
            if (m_SameStatics)
                removeStatics(s);
            free.add(*s.m_TargetScanlines, locationIn(free, corner, *s.m_TargetScanlines));
        }
        for (StageT const* linked : s.m_LinkedStages)
        {
            StageSpaceT& t = visit(*linked);
            ScanlineArrayT const* source = nullptr;
            if (t.m_LinkedStages.empty())
            {
                if (m_SameStatics)
                    removeStatics(t);
                if (t.m_TargetScanlines)
                    source = &*t.m_TargetScanlines;
            }
            else
            {
                source = &*t.m_FreeScanlines;
            }
            if (source != nullptr)
                free.add(*source, locationIn(free, corner, *source));
            for (IslandSetT const* set : t.m_IslandSets)
                s.addIslandSet(set);
        }

        double const freeArea = static_cast<double>(free.area());
        double area = 0.0;
        double perimeter = 0.0;
        for (IslandSetT const* set : s.m_IslandSets)
        {
            area += set->getShapedArea();
            perimeter += set->getShapedPerimeter();
        }
        if (m_Kind == SearchKindT::PreScale)
        {
            double largest = 0.0;
            for (IslandSetT const* set : s.m_IslandSets)
                largest = std::max(largest, set->maxShapedDimension());
            if (areaBounds(area, largest))
                m_Bounds.lower(areaScaleBounds(freeArea, area, perimeter * stageMargin(stage)));
        }
        else
        {
            m_Bounds.lower(areaMarginBounds(freeArea, area, perimeter));
        }
        return s;
    }

    // The bounds of the stage's own free area.
    void stageBounds(StageT const& stage)
    {
        double freeArea = 0.0;
        if (stage.getParams()->getPackToSingleBox())
        {
            freeArea = stage.maxFreeBoxArea();
        }
        else
        {
            StageSpaceT& s = space(stage);
            if (!s.m_TargetScanlines)
                return;
            removeStatics(s);
            freeArea = static_cast<double>(s.m_TargetScanlines->area());
        }
        double const area = stage.getArea();
        double const perimeter = stage.getPerimeter();
        if (m_Kind == SearchKindT::PreScale)
        {
            if (areaBounds(area, stage.getInputIslandSet()->maxShapedDimension()))
                m_Bounds.lower(areaScaleBounds(freeArea, area, stageMargin(stage) * perimeter));
        }
        else
        {
            m_Bounds.lower(areaMarginBounds(freeArea, area, perimeter));
        }
    }

    // Every island, in its best orientation, must fit the target's largest
    // box: the pre-scale at which it fills that box. The shapes are measured
    // at the unit's scale, where their margin is as small against them as
    // for islands of the target's size.
    void islandBounds(StageT const& stage)
    {
        BoxDimensionsT const box = stage.getTarget()->minBoxDimensions();
        double const margin = stageMargin(stage);
        double const unit = m_Unit;
        BasePackConditionsT base = BasePackConditionsT::initBase(*stage.getParams(), kIslandPassMargin);
        base.m_ScaleX = unit;
        base.m_ScaleY = unit;
        IParamDescriptorT<int> const* const rotationStep =
            m_Cluster.getTask()->getParams().getRotationStepIParamDesc();
        IslandSetT const& islands = *stage.getInputIslandSet();
        // Only the shapes' boxes count here, and the raster does not change
        // them: an island far larger than its rows (input in large units)
        // gets coarser rows instead of millions of them.
        ConditionsCallbacksT const coarse{
            {0, [unit](IslandT const& island, PackConditionsT& conditions)
             {
                 BoxT const box = island.getBbox();
                 double const size = unit * std::max(box.width(), box.height());
                 if (std::isfinite(size))
                     conditions.m_RowHeight = std::max(conditions.m_RowHeight,
                                                      static_cast<double>(static_cast<float>(size / kBoundRows)));
             }}};
        // The shapes of every island in every orientation take seconds with
        // fine rotation steps: a cancel is seen island by island, and within
        // an island orientation by orientation.
        PackTaskT const* const task = m_Cluster.getTask();
        std::function<bool()> const cancelled = [task] { return task != nullptr && task->isCancelled(); };
        parallelFor(
            oneapi::tbb::blocked_range<std::size_t>(0, islands.size()),
            [&](oneapi::tbb::blocked_range<std::size_t> const& range)
            {
                for (std::size_t i = range.begin(); i != range.end(); ++i)
                {
                    if (cancelled())
                        throw OpCancelledExceptionT();
                    if (!islands[i]->canBeShaped())
                    {
                        // No scale shapes it (a corner at 1e27): packing
                        // reports it as invalid.
                        m_AnyInvalid.store(true);
                        continue;
                    }
                    OrientationContainerHandleT shapes;
                    try
                    {
                        shapes = stage.getPackShapes(base, PlacementRoundingT(), rotationStep, *islands[i],
                                                     coarse, &cancelled);
                    }
                    catch (InvalidIslandsErrorT const&)
                    {
                        // Packing reports the island as invalid; it bounds nothing.
                        m_AnyInvalid.store(true);
                        continue;
                    }
                    if (shapes->empty())
                        continue;
                    double a = -std::numeric_limits<double>::max();
                    double b = -std::numeric_limits<double>::max();
                    for (OrientationT const* shape : *shapes)
                    {
                        BoxT const bbox = shape->getBbox();
                        double const w = bbox.width();
                        double const h = bbox.height();
                        a = std::max(a, std::min((box.m_Width - margin) / w, (box.m_Height - margin) / h));
                        b = std::max(b, std::min(box.m_Width / w, box.m_Height / h));
                    }
                    m_Bounds.lower(unit * a, unit * b);
                }
            });
    }

    // Whether no pre-scale lets a stage's islands fit: however small they
    // get, each island grown by half the margin covers a disk of that
    // radius, and grown islands never overlap, so their disks need room that
    // all boxes of the task, each grown by half the margin on every side (as
    // far as a grown island may reach), do not hold. Sound for islands kept
    // apart by the margin in boxes: false with tiles (never full), or with
    // groups placed together.
    bool marginsOverfill() const
    {
        PackTaskT const* const task = m_Cluster.getTask();
        if (task == nullptr)
            return false;
        double widest = 0.0;
        for (StageT const* stage : m_Cluster.getStages())
        {
            if (stage->getParams()->getGroupsTogether())
                return false;
            widest = std::max(widest, stageMargin(*stage));
        }
        double room = 0.0;
        for (StageT const& stage : task->getStages())
        {
            auto const* const boxes = dynamic_cast<StdStageTargetT const*>(stage.getTarget().get());
            if (boxes == nullptr)
                return false;
            for (BoxT const& box : boxes->boxes())
                room += (box.width() + widest) * (box.height() + widest);
        }
        for (StageT const* stage : m_Cluster.getStages())
        {
            double const margin = stageMargin(*stage);
            auto const islands = static_cast<double>(stage->getInputIslandSet()->size());
            if (margin > 0.0 && islands * kQuarterPi * margin * margin > room * (1.0 + kOverfillSlack))
                return true;
        }
        return false;
    }

    // The largest island must leave room for a margin in the largest box.
    void boxBounds(StageT const& stage)
    {
        BoxDimensionsT const box = stage.getTarget()->minBoxDimensions();
        double const largest = stage.getInputIslandSet()->maxShapedDimension();
        double const gap = std::max(box.m_Width, box.m_Height) - largest;
        if (gap < kMinBoxGap)
            m_Bounds.lower(kMinBoxGap, 2.0 * kMinBoxGap);
        else
            m_Bounds.lower(gap, 2.0 * gap);
    }

    TexelDensityClusterT const& m_Cluster;
    SearchKindT m_Kind;
    // The scale of the islands' shapes: inputs 1 for margins.
    double m_Unit;
    bool m_SameStatics = false;
    std::unordered_map<StageT const*, StageSpaceT> m_Spaces;
    BoundsAccumulatorT m_Bounds;
    // An island whose shapes could not be made: packing reports it invalid.
    std::atomic<bool> m_AnyInvalid{false};
};

} // namespace

SearchBoundsT areaScaleBounds(double freeArea, double islandArea, double marginBand)
{
    double const h = marginBand * 0.5;
    double const d = h * h + 4.0 * static_cast<double>(kStartFill) * freeArea * islandArea;
    double const root = d < 0.0 ? 0.0 : std::sqrt(d);
    return {(root - h) / (2.0 * islandArea), std::sqrt(freeArea / islandArea)};
}

double preScaleUnit(TexelDensityClusterT const& cluster)
{
    // The stage whose islands fill its target first, by their area or by
    // the largest one's span (slivers have little area), decides.
    double scale = std::numeric_limits<double>::infinity();
    for (StageT const* stage : cluster.getStages())
    {
        for (double const filling : {fillingScale(*stage), spanningScale(*stage)})
        {
            if (filling > 0.0)
                scale = std::min(scale, filling);
        }
    }
    return unitScale(scale);
}

SearchBoundsT preScaleSearchBounds(TexelDensityClusterT const& cluster)
{
    return BoundsComputationT(cluster, SearchKindT::PreScale).run();
}

SearchBoundsT marginSearchBounds(TexelDensityClusterT const& cluster)
{
    return BoundsComputationT(cluster, SearchKindT::Margin).run();
}

} // namespace tgrx_core::adaptive_scale
