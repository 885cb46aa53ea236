// The stage runner's state: construction, island entries, box records,
// transformed island sets and the steps of one work item. The pack loops are
// in stage_runner_pack.cpp, placement and results in stage_runner_result.cpp.

#include "placement/stage_runner.hpp"

#include "foundation/errors.hpp"
#include "foundation/extended_errors.hpp"
#include "foundation/first_failure.hpp"
#include "foundation/parallel.hpp"
#include "foundation/scanline_cutter.hpp"
#include "island/island.hpp"
#include "island/orientation_container.hpp"
#include "island/shape_keys.hpp"
#include "pack/pack_params.hpp"
#include "pack/pack_task.hpp"
#include "pack/stage_params.hpp"
#include "placement/pack_manager.hpp"
#include "placement/pack_manager_owner.hpp"
#include "placement/packer_thread.hpp"

#include <boost/thread/lock_guard.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <unordered_set>

namespace tgrx_core
{

// ---- island entries -----------------------------------------------------------

BucketIslandT::BucketIslandT(StageRunnerT& runner, IslandHandleT const& island)
    : m_pRunner(&runner), m_Island(island)
{
    PackStrategyControllerT const& controller = runner.getController();
    m_FrameIsland = controller.hasTransform() ? IslandT::create(island, controller.getMatrix()) : island;
    // An unplaced record: every key value -1, post-scales 1, no offset.
    m_Placement.m_Key.m_Margin = -1.0;
    m_Placement.m_Key.m_ScaleX = -1.0;
    m_Placement.m_Key.m_ScaleY = -1.0;
    m_Placement.m_Key.m_RowHeight = -1.0;
    m_Placement.m_Key.m_Angle = -1.0;
    m_Placement.m_Offset =
        PointT(std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN());
    m_pDeviceData = runner.getDevice().createIslandData();
}

BucketIslandT::BucketIslandT(BucketIslandT&&) noexcept = default;
BucketIslandT& BucketIslandT::operator=(BucketIslandT&&) noexcept = default;
BucketIslandT::~BucketIslandT() = default;

void BucketIslandT::resetPlacement()
{
    m_Flags = 0;
    m_pPlacedOrientation = nullptr;
}

void BucketIslandT::setOrientations(OrientationContainerHandleT orientations)
{
    m_pPlacedOrientation = nullptr;
    m_OrientationsHeld = std::move(orientations);
    if (m_pDeviceData)
        m_pDeviceData->init(*this);
}

// ---- box records ------------------------------------------------------------------

BucketScanlinesT::BucketScanlinesT(StageRunnerT& runner, BoxT const& box)
    : m_pRunner(&runner), m_Box(box), m_Scanlines(PointT(0.0, 0.0), runner.getRowHeight()),
      m_GroupShapeScanlines(PointT(0.0, 0.0), runner.getRowHeight())
{
    reset();
    for (auto& [index, other] : runner.m_Boxes)
    {
        if (overlaps(other))
        {
            m_Overlapping.push_back(&other);
            other.m_Overlapping.push_back(this);
        }
    }
}

void BucketScanlinesT::reset()
{
    m_FrameBox = m_pRunner->toStrategyFrame(m_Box);
    m_Width = m_FrameBox.width();
    m_Height = m_FrameBox.height();
    if (!(m_Width > 0.0 && m_Height > 0.0))
        throw std::runtime_error("Invalid target box encountered");
    m_Aspect = m_Width / m_Height;
    m_Scanlines.reset(m_FrameBox.m_Min);
    if (m_pRunner->groupsTogether())
        m_GroupShapeScanlines.clear();
    initExtents();
}

void BucketScanlinesT::initExtents()
{
    // Islands packed at a scale take their area times its square.
    SubtaskWorkItemT const* item = m_pRunner->getWorkItem();
    double const areaScale =
        item != nullptr
            ? std::fabs(item->getBaseConditions().m_ScaleX * item->getBaseConditions().m_ScaleY)
            : 1.0;
    setExtents(m_pRunner->getController().initExtents({m_Width, m_Aspect}, areaScale));
}

void BucketScanlinesT::setExtents(ExtentsT const& extents)
{
    m_ExtentW = extents.m_Width;
    m_ExtentH = extents.m_Height;
}

// Obstacles come on other grids (the static islands' raster, another box's
// rows): a piece that straddles this box's rows blocks every row it reaches.
void BucketScanlinesT::addPiece(ScanlineArrayT const& piece)
{
    m_Scanlines.addCovering(piece);
}

void BucketScanlinesT::addStaticScanlines(std::vector<IslandSetFramePairT> const& setPairs)
{
    StageRunnerT const& runner = *m_pRunner;
    StageParamsT const& params = runner.getParams();
    double margin = runner.getWorkItem()->getBaseConditions().m_Margin;
    if (params.getPixelMargin() > 0 && params.getExtraPixelMarginToOthers() > 0)
        margin += 2.0 * static_cast<double>(params.getExtraPixelMarginToOthers()) /
                  static_cast<double>(params.getPixelMarginTexSize());
    double const rowHeight = static_cast<double>(runner.getRowHeight());
    // Whether a set lies in the box at all is judged on the islands
    // themselves; where it does, it blocks with the full obstacle margin.
    ShapeBaseKeyT const presence{0.0, 1.0, 1.0, rowHeight};
    ShapeBaseKeyT const obstacle{margin, 1.0, 1.0, rowHeight};

    std::uint32_t pieces = 0;
    for (auto const& [set, frameSet] : setPairs)
    {
        if (set->getScanlineCutter(presence).cut(m_Box).get().empty())
            continue;
        ScanlineArrayT const& piece = frameSet->getScanlineCutter(obstacle).cut(m_FrameBox).get();
        if (piece.empty())
            continue;
        addPiece(piece);
        ++pieces;
    }
    // Records prepared before this one in the work item hold what was placed
    // in them so far; later ones will hand over what they place.
    for (BucketScanlinesT const* other : m_Overlapping)
    {
        if (other->m_NeedsPreparation || other->m_Scanlines.empty())
            continue;
        ScanlineArrayT const piece = other->m_Scanlines.cut(m_FrameBox);
        if (piece.empty())
            continue;
        addPiece(piece);
        ++pieces;
    }
    m_StaticPieces = pieces;
    m_ObstaclesAdded = false;
}

void BucketScanlinesT::shareRaster(ScanlineArrayT const& raster, PointT const& origin)
{
    for (BucketScanlinesT* other : m_Overlapping)
    {
        if (other->m_NeedsPreparation)
            continue;
        ScanlineArrayT const placed =
            ScanlineArrayT::fromRows(origin, static_cast<double>(raster.rowHeight()), raster.rows());
        ScanlineArrayT const piece = placed.cut(other->m_FrameBox);
        if (piece.empty())
            continue;
        other->addPiece(piece);
        ++other->m_StaticPieces;
        other->m_ObstaclesAdded = true;
    }
}

void BucketScanlinesT::shareIsland(LocationSearchResultT const& result)
{
    if (m_Overlapping.empty())
        return;
    PointT const& origin = m_Scanlines.origin();
    shareRaster(result.m_pOrientation->getScanlines(),
                PointT(origin.m_X + static_cast<double>(result.m_X) * static_cast<double>(ScanlineArrayT::kUvPerUnit),
                       origin.m_Y + static_cast<double>(result.m_Y) * static_cast<double>(result.m_RowHeight)));
}

void BucketScanlinesT::shareGroup()
{
    if (!m_Overlapping.empty())
        shareRaster(m_pRunner->getGroupScanlines(), m_Scanlines.origin());
}

namespace
{

// Rows first..rows at step 1, or with pixel-perfect alignment at the pixel
// precision p; with p of 2 or more, first moves down and rows up to pixel
// rows (single precision).
RowRangeT pixelRowRange(StageParamsT const& params, std::int32_t first, std::int32_t rows)
{
    RowRangeT range;
    range.m_First = first;
    range.m_Last = rows;
    if (!params.getPixelPerfectAlignEnabled())
        return range;
    std::int32_t const p = params.getPixelPrecisionFactor();
    float const pixel = static_cast<float>(p);
    range.m_Step = p;
    if (p >= 2)
    {
        range.m_First = static_cast<std::int32_t>(std::floor(static_cast<float>(first) / pixel)) * p;
        range.m_Last = static_cast<std::int32_t>(std::ceil(static_cast<float>(rows) / pixel)) * p;
    }
    return range;
}

} // namespace

RowRangeT BucketScanlinesT::boxRowRange() const
{
    return pixelRowRange(m_pRunner->getParams(), 0, m_Scanlines.rowCount());
}

RowRangeT BucketScanlinesT::searchRowRange(OrientationT const& orientation) const
{
    ScanlineArrayT const& group = m_pRunner->getGroupScanlines();
    if (group.empty())
        return boxRowRange();
    std::int32_t const f = group.firstNonEmptyRowCached();
    std::int32_t const k = orientation.getScanlines().rowCount();
    bool const below = f >= k;
    RowRangeT range = pixelRowRange(m_pRunner->getParams(), below ? f - k : 0, group.rowCount());
    range.m_SearchBelowGroup = below;
    range.m_SearchAboveGroup = true;
    if (range.m_Step >= 2 && range.m_Last < range.m_First)
    {
        range.m_SearchBelowGroup = false;
        range.m_SearchAboveGroup = false;
    }
    return range;
}

ScanlineLocationT swappedLocation(float rowHeight, std::int32_t x, std::int32_t y)
{
    ScanlineLocationT swapped;
    swapped.m_RowHeight = rowHeight;
    swapped.m_X = static_cast<std::int32_t>(
        std::roundf(static_cast<float>(y) * rowHeight * ScanlineArrayT::kUnitsPerUv));
    swapped.m_Y = static_cast<std::int32_t>(
        std::roundf((static_cast<float>(x) * ScanlineArrayT::kUvPerUnit) / rowHeight));
    return swapped;
}

// ---- the cyclic box cursor ------------------------------------------------------------

CyclicBoxCursorT::CyclicBoxCursorT(StageRunnerT& runner, StageTargetIteratorT const& first)
    : m_pRunner(&runner), m_Iterator(first)
{
}

BucketScanlinesT& CyclicBoxCursorT::next()
{
    BucketScanlinesT& record = m_pRunner->getBucket(m_Iterator);
    advance();
    return record;
}

void CyclicBoxCursorT::advance()
{
    StageTargetT const& target = *m_Iterator.target();
    ++m_Iterator;
    if (m_Iterator == target.end())
        m_Iterator = target.begin();
}

// ---- the runner -------------------------------------------------------------------------

StageRunnerT::StageRunnerT(PackerThreadT& thread, StageT const& stage)
    : m_pManager(&thread.getManager()), m_pThread(&thread), m_pStage(&stage),
      m_pParams(stage.getParams().get()), m_RowHeight(m_pParams->getRowHeight()),
      m_GroupsTogether(stage.getGroupsTogether()), m_Controller(stage),
      m_GroupScanlines(PointT(0.0, 0.0), m_RowHeight), m_GroupShapeScanlines(PointT(0.0, 0.0), m_RowHeight),
      m_FrozenScanlines(PointT(0.0, 0.0), m_RowHeight)
{
    m_pDevice = thread.createDevice(*this);
    if (!m_pDevice)
        throw std::runtime_error("Device creation failed");
    stage.prepareIslandEntries(*this);
    for (BucketIslandT& entry : m_Entries)
        m_Order.push_back(&entry);
    m_Groups.reserve(m_GroupIndices.size());
    for (std::vector<std::size_t> const& indices : m_GroupIndices)
    {
        std::vector<BucketIslandT*>& group = m_Groups.emplace_back();
        group.reserve(indices.size());
        for (std::size_t index : indices)
            group.push_back(&m_Entries[index]);
    }
    m_GroupIndices.clear();
}

StageRunnerT::~StageRunnerT()
{
    if (m_pDevice && m_pDevice->overrides(DEVICE_HOOK_RELEASE))
        m_pDevice->release();
    m_Groups.clear();
    m_Order.clear();
    m_Entries.clear();
    m_pDevice.reset();
}

void StageRunnerT::reserveIslandEntries(std::size_t count)
{
    m_Entries.reserve(count);
}

void StageRunnerT::reserveIslandGroups(std::size_t count)
{
    m_GroupIndices.reserve(count);
}

std::size_t StageRunnerT::appendIslandEntry(IslandHandleT const& island)
{
    m_Entries.emplace_back(*this, island);
    return m_Entries.size() - 1;
}

void StageRunnerT::appendIslandGroup(std::vector<std::size_t>&& entries)
{
    // Entries may still move while they are appended: groups keep indices
    // until the constructor turns them into addresses.
    m_GroupIndices.push_back(std::move(entries));
}

bool StageRunnerT::isCancelled() const
{
    return m_pManager->getOwner().isCancelled();
}

StageTargetT const& StageRunnerT::workTarget() const
{
    return m_pWorkItem->getTarget();
}

BoxT StageRunnerT::toStrategyFrame(BoxT const& box) const
{
    BoxT b = box;
    StageParamsT const& params = *m_pParams;
    if (params.getPixelMargin() > 0 && params.getPixelBorderMarginEnable())
    {
        double const margin = m_pWorkItem != nullptr ? m_pWorkItem->getBaseConditions().m_Margin : 0.0;
        double const d = margin / 2.0 - static_cast<double>(params.getPixelBorderMargin()) /
                                            static_cast<double>(params.getPixelMarginTexSize());
        b.m_Min -= PointT(d, d);
        b.m_Max += PointT(d, d);
    }
    if (!m_Controller.hasTransform())
        return b;
    PointT const p = m_Controller.getMatrix().apply(b.m_Min);
    PointT const q = m_Controller.getMatrix().apply(b.m_Max);
    return BoxT(std::min(p.m_X, q.m_X), std::min(p.m_Y, q.m_Y), std::max(p.m_X, q.m_X),
                std::max(p.m_Y, q.m_Y));
}

bool StageRunnerT::isBoxRecord(BucketScanlinesT const* record) const
{
    for (auto const& [index, box] : m_Boxes)
    {
        if (&box == record)
            return true;
    }
    return false;
}

BucketScanlinesT& StageRunnerT::getBucket(StageTargetIteratorT const& it)
{
    auto found = m_Boxes.find(it.index());
    if (found == m_Boxes.end())
        found = m_Boxes.try_emplace(it.index(), *this, *it).first;
    BucketScanlinesT& record = found->second;
    if (record.m_NeedsPreparation)
    {
        if (m_pWorkItem == nullptr)
            throw std::logic_error("A box record is prepared only for a work item");
        record.reset();
        record.addStaticScanlines(m_SetPairs);
        m_pDevice->boxPrepared(record);
        record.m_NeedsPreparation = false;
    }
    return record;
}

IslandSetHandleT StageRunnerT::transformSet(IslandSetT const& set) const
{
    IslandHandlesT islands;
    islands.reserve(set.size());
    for (IslandHandleT const& island : set)
        islands.push_back(IslandT::create(island, m_Controller.getMatrix()));
    IslandSetHandleT frameSet = IslandSetT::create(std::move(islands));
    frameSet->protect(true);
    return frameSet;
}

IslandSetFramePairT StageRunnerT::getIslandSetPair(IslandSetHandleT const& set)
{
    if (!m_Controller.hasTransform())
        return {set, set};
    auto found = m_FrameSetCache.find(set.get());
    if (found == m_FrameSetCache.end())
        found = m_FrameSetCache.emplace(set.get(), FrameSetEntryT{set, transformSet(*set)}).first;
    return {set, found->second.m_FrameSet};
}

void StageRunnerT::prepareSetPairs(SubtaskWorkItemT const& item)
{
    m_SetPairs.clear();
    std::vector<IslandSetHandleT> const& sets = item.getIslandSets();
    m_SetPairs.reserve(sets.size());
    for (IslandSetHandleT const& set : sets)
        m_SetPairs.push_back(getIslandSetPair(set));
    // Only the sets of this work item stay cached: the islands of finished
    // subtasks would otherwise pile up for the runner's life.
    if (m_FrameSetCache.size() > sets.size())
    {
        std::unordered_set<IslandSetT const*> used;
        for (IslandSetHandleT const& set : sets)
            used.insert(set.get());
        for (auto it = m_FrameSetCache.begin(); it != m_FrameSetCache.end();)
            it = used.count(it->first) != 0 ? std::next(it) : m_FrameSetCache.erase(it);
    }
}

void StageRunnerT::prepareIslands(BasePackConditionsT const& conditions, PlacementRoundingT const& rounding)
{
    ConditionsCallbacksT const& callbacks = m_pWorkItem->getConditionsCallbacks();
    std::size_t callbacksHash = 0;
    for (TaggedConditionsCallbackT const& callback : callbacks)
        hashCombine(callbacksHash, static_cast<std::size_t>(callback.m_Tag));
    if (conditions == m_PreparedConditions && callbacksHash == m_PreparedCallbacksHash &&
        rounding == m_PreparedRounding)
        return;

    m_OrientationBlock.m_MaxOrientations = 0;
    InvalidIslandsExtendedErrorT invalid;
    if (m_pDevice->overrides(DEVICE_HOOK_BEGIN_ISLANDS))
        m_pDevice->beginIslands();

    // The shapes of every island, built in parallel: each island builds its
    // own under its own lock. Islands whose shapes cannot be made are marked
    // and looked at in entry order below, so the outcome does not depend on
    // the workers. Any other failure (out of memory) ends the loop and is
    // kept once: an exception kept per island could take, memory gone, the
    // runtime's last reserve for exceptions, so that the next throw aborts.
    IParamDescriptorT<int> const* const rotationStepDesc =
        m_pParams->requirePackParams().getRotationStepIParamDesc();
    std::size_t const count = m_Entries.size();
    std::vector<OrientationContainerHandleT> shapes(count);
    std::vector<std::uint8_t> invalidAt(count, 0);
    std::exception_ptr failure;
    std::mutex failureMutex;
    std::atomic<bool> failed{false};
    // Islands refused for their coordinates are told to the host with the
    // first one's reason, in entry order.
    FirstFailureT outOfReach;
    // A cancel is seen island by island, and within an island orientation by
    // orientation: the shapes of many islands, or the hundreds of
    // orientations of one large island, take seconds.
    std::atomic<bool> cancelled{false};
    std::function<bool()> const isCancelledNow = [this, &cancelled]
    {
        if (cancelled.load(std::memory_order_relaxed) || isCancelled())
        {
            cancelled.store(true, std::memory_order_relaxed);
            return true;
        }
        return false;
    };
    parallelFor(std::size_t(0), count,
                [&](std::size_t i)
                {
                    if (failed.load(std::memory_order_relaxed) || isCancelledNow())
                        return;
                    try
                    {
                        shapes[i] =
                            m_pStage->getPackShapes(conditions, rounding, rotationStepDesc,
                                                    *m_Entries[i].m_FrameIsland, callbacks, &isCancelledNow);
                    }
                    catch (OpCancelledExceptionT const&)
                    {
                        cancelled.store(true, std::memory_order_relaxed);
                    }
                    catch (InvalidIslandsErrorT const&)
                    {
                        invalidAt[i] = 1;
                    }
                    catch (InputErrorT const& e)
                    {
                        // Coordinates that cannot be offset (non-finite or far
                        // out of range, e.g. after a script's scale): the
                        // island cannot be packed.
                        invalidAt[i] = 1;
                        outOfReach.record(i, e.what());
                    }
                    catch (...)
                    {
                        std::lock_guard<std::mutex> const held(failureMutex);
                        if (!failure)
                            failure = std::current_exception();
                        failed.store(true, std::memory_order_relaxed);
                    }
                });
    if (cancelled.load())
        throw OpCancelledExceptionT();
    if (failure)
        std::rethrow_exception(failure);

    std::size_t maxOrientations = 0;
    for (std::size_t i = 0; i < count; ++i)
    {
        BucketIslandT& entry = m_Entries[i];
        if (invalidAt[i])
        {
            invalid.addIsland(entry.m_Island);
            continue;
        }
        maxOrientations = std::max(maxOrientations, shapes[i]->size());
        entry.setOrientations(std::move(shapes[i]));
    }
    m_OrientationBlock.m_MaxOrientations = maxOrientations;
    if (invalid.getInvalidIslands())
    {
        PackTaskRegistryEntryDataT* const entry = m_pWorkItem->getRegistryHandle().m_pEntry;
        if (outOfReach.count() > 0 && entry != nullptr && entry->m_pTask != nullptr)
        {
            try
            {
                IslandT const& first = *m_Entries[outOfReach.index()].m_Island;
                entry->m_pTask->noteIslandsOutOfReach(*m_pStage, {outOfReach.count(), first.getId(),
                                                                  first.getFarthestCornerCoordinate(),
                                                                  std::move(outOfReach.reason())});
            }
            catch (std::bad_alloc const&)
            {
                // The invalid islands are named all the same, without words.
            }
        }
        throw invalid;
    }
    m_pDevice->islandsPrepared();
    m_PreparedConditions = conditions;
    m_PreparedCallbacksHash = callbacksHash;
    m_PreparedRounding = rounding;
}

namespace
{

// Tiles a work item plans for before any packed: the first few, and all
// those within this reach of the origin, where single precision rounds by
// half a raster unit (2^-21 UV) at most: planning for them costs nothing
// worth a second pack.
constexpr std::uint32_t kPlannedTiles = 4;
constexpr double kFreeTileReach = 8.0;
// A layout fitted to its box is divided by at least what its first extents
// give (they only grow); it plans for this many times that, and for at least
// the factor at which the target's coordinates and extent, so scaled, round
// by a quarter of a raster unit (2^-22 UV): planning for more costs nothing
// worth a second pack.
constexpr double kPlannedFitSlack = 2.0;
constexpr double kFreeFitReach = 4.0;
// A layout that needed more than it planned for is packed again, planning
// for what it needed with this much to spare, at most so many times.
constexpr double kReplannedReach = 2.0;
constexpr double kReplannedFitScale = 1.25;
constexpr int kMostReplans = 4;
// Bounds of a frame box hold its UV box turned by a strategy frame's
// single-precision quarter turn.
constexpr double kFrameSlack = 0x1p-20;

} // namespace

PlacementRoundingT StageRunnerT::plannedRounding() const
{
    StageTargetT const& target = workTarget();
    PlacementRoundingT rounding;
    auto const add = [&](BoxT const& box)
    {
        BoxT const frame = toStrategyFrame(box);
        rounding.m_TargetReach =
            std::max({rounding.m_TargetReach, boxReach(box), boxReach(frame) * (1.0 + kFrameSlack)});
        rounding.m_TargetExtent =
            std::max({rounding.m_TargetExtent, box.width(), box.height(), frame.width() * (1.0 + kFrameSlack),
                      frame.height() * (1.0 + kFrameSlack)});
    };
    std::size_t const boxes = target.size();
    bool const endless = dynamic_cast<InfStageTargetT const*>(&target) != nullptr;
    if (endless)
    {
        // A row of tiles lies on a line: its ends reach farthest.
        for (std::uint32_t const i : {0u, kPlannedTiles - 1})
            add(*StageTargetIteratorT{&target, i});
        rounding.m_TargetReach = std::max({rounding.m_TargetReach, m_TileReachSeen, kFreeTileReach});
    }
    else
    {
        for (StageTargetIteratorT it = target.begin(); it != target.end(); ++it)
            add(*it);
    }
    if (m_pStage->failOnNoSpace() || boxes == 0)
        return rounding;
    // A fitted layout is divided by ExtentH / Height (fillResult), its
    // extents no smaller than the first ones, nor than its largest island
    // (of those that can be shaped: one with a corner at 1e27 is invalid,
    // and would make every island's growth larger than any raster).
    BoxT const frame = toStrategyFrame(*target.begin());
    BasePackConditionsT const& base = m_pWorkItem->getBaseConditions();
    double const areaScale = std::fabs(base.m_ScaleX * base.m_ScaleY);
    ExtentsT const first =
        m_Controller.initExtents({frame.width(), frame.width() / frame.height()}, areaScale);
    double const largest = m_pStage->getInputIslandSet()
                               ? m_pStage->getInputIslandSet()->maxShapedDimension() *
                                     std::max(std::fabs(base.m_ScaleX), std::fabs(base.m_ScaleY))
                               : 0.0;
    double least =
        std::max(first.m_Height / frame.height(), largest / std::max(frame.width(), frame.height()));
    if (!(least > 0.0) || !std::isfinite(least))
        least = 1.0;
    rounding.m_FitScale = std::max(kPlannedFitSlack * least,
                                   kFreeFitReach / (rounding.m_TargetReach + rounding.m_TargetExtent));
    if (m_FitScaleSeenAt == base.m_ScaleX)
        rounding.m_FitScale = std::max(rounding.m_FitScale, m_FitScaleSeen);
    return rounding;
}

PlacementRoundingT StageRunnerT::neededRounding() const
{
    PlacementRoundingT needed;
    for (auto const& [index, box] : m_Boxes)
    {
        if (box.m_NeedsPreparation)
            continue;
        needed.m_TargetReach =
            std::max({needed.m_TargetReach, boxReach(box.m_Box), boxReach(box.m_FrameBox)});
        needed.m_TargetExtent = std::max({needed.m_TargetExtent, box.m_Box.width(), box.m_Box.height(),
                                          box.m_FrameBox.width(), box.m_FrameBox.height()});
    }
    if (m_pStage->failOnNoSpace())
        return needed;
    // The factor fillResult divides by.
    auto const first = m_Boxes.find(0);
    if (first != m_Boxes.end() && !first->second.m_NeedsPreparation)
        needed.m_FitScale = first->second.m_ExtentH / first->second.m_Height;
    return needed;
}

void StageRunnerT::runSubtask(SubtaskWorkItemT& item)
{
    m_pWorkItem = &item;
    try
    {
        StageTargetT const& target = item.getTarget();
        if (target.id() != m_TargetId)
        {
            m_Boxes.clear();
            m_TargetId = target.id();
        }
        prepareSetPairs(item);
        // Packing shapes grow by what rounding may do where the islands
        // land. Where that is known only once they are packed (how far a row
        // of tiles reaches, how much a layout fitted to its box is scaled),
        // a layout that needed more than was planned is packed again.
        PlacementRoundingT rounding = plannedRounding();
        bool const endless = dynamic_cast<InfStageTargetT const*>(&target) != nullptr;
        TGRX_RETCODE status = NOT_SET;
        // Whether the shapes of the last pack grew by all that rounding
        // needed where its islands landed.
        bool roundingHeld = false;
        auto const t0 = std::chrono::steady_clock::now();
        for (int plan = 0;; ++plan)
        {
            prepareIslands(item.getBaseConditions(), rounding);
            for (auto& [index, box] : m_Boxes)
                box.m_NeedsPreparation = true;
            m_Placed = 0;
            for (BucketIslandT& entry : m_Entries)
                entry.resetPlacement();
            reportProgress();
            status = m_GroupsTogether ? packGroups() : packIslands();
            PlacementRoundingT const needed = neededRounding();
            if (endless)
                m_TileReachSeen = std::max(m_TileReachSeen, needed.m_TargetReach);
            if (needed.fitted())
            {
                m_FitScaleSeenAt = item.getBaseConditions().m_ScaleX;
                m_FitScaleSeen = kReplannedFitScale * needed.m_FitScale;
            }
            roundingHeld = rounding.covers(needed);
            if (roundingHeld || plan == kMostReplans)
                break;
            if (endless)
                rounding.m_TargetReach =
                    std::max(rounding.m_TargetReach, kReplannedReach * needed.m_TargetReach);
            if (needed.fitted())
                rounding.m_FitScale = std::max(rounding.m_FitScale, kReplannedFitScale * needed.m_FitScale);
        }
        auto const t1 = std::chrono::steady_clock::now();
        {
            PackerProgressT& progress = m_pThread->getProgress();
            boost::lock_guard<boost::mutex> guard(progress.m_Mutex);
            progress.m_Changed = true;
            progress.m_Entry.m_FinishedWorkItems += 1;
            progress.m_Entry.m_TotalMilliseconds +=
                std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count() / 1000000;
        }
        fillResult(status, item, roundingHeld);
    }
    catch (InvalidIslandsExtendedErrorT const& e)
    {
        item.getResult().setRetCode(INVALID_ISLANDS);
        item.getResult().setInvalidIslands(e.getInvalidIslands());
    }
    catch (...)
    {
        m_pWorkItem = nullptr;
        throw;
    }
    m_pWorkItem = nullptr;
}

} // namespace tgrx_core
