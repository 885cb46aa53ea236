// The CPU device: its hooks and the parallel search over orientations and
// row chunks.

#include "device/cpu_device.hpp"

#include "island/orientation.hpp"
#include "island/orientation_container.hpp"
#include "pack/stage.hpp"
#include "pack/stage_params.hpp"
#include "placement/pack_manager.hpp"
#include "placement/pack_manager_owner.hpp"
#include "placement/stage_runner.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_group.h>

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include <cfloat>
#include <cstdint>
#include <limits>

namespace tgrx_core
{

namespace
{

// The merged result of an island's orientations: of equal costs the lower
// orientation index wins, as if they had been searched in order.
class OrientationMergeT
{
public:
    explicit OrientationMergeT(LocationSearchResultT const& initial) : m_Result(initial) {}

    void merge(std::size_t index, LocationSearchResultT const& candidate)
    {
        boost::lock_guard<boost::mutex> guard(m_Mutex);
        if (candidate.m_Cost < m_Result.m_Cost ||
            (candidate.m_Cost == m_Result.m_Cost && candidate.m_pOrientation != nullptr && index < m_Index))
        {
            m_Result.take(candidate);
            m_Index = index;
        }
    }
    LocationSearchResultT const& result() const { return m_Result; }

private:
    boost::mutex m_Mutex;
    LocationSearchResultT m_Result;
    std::size_t m_Index = std::numeric_limits<std::size_t>::max();
};

} // namespace

namespace
{

// The hooks a grouped stage needs: the device follows the runner's group
// rasters through them.
constexpr std::uint32_t kGroupHooks =
    DEVICE_HOOK_SCANLINES_RESET | DEVICE_HOOK_TARGET_SCANLINES_UPDATED | DEVICE_HOOK_BOX_FINISHED;

} // namespace

CpuDeviceT::CpuDeviceT(StageRunnerT& runner)
    : DeviceT(runner, runner.getParams().getGroupsTogether() ? kGroupHooks : DEVICE_HOOK_NONE),
      m_pParams(&runner.getParams())
{
    m_WorkerCount = runner.getManager().getOwner().getThreadCount();
    m_GroupsTogether = runner.getParams().getGroupsTogether();
    if (m_GroupsTogether)
    {
        m_IslandSearch = &CpuDeviceT::findLocationForIsland<true>;
        m_TaskSearch = &CpuDeviceT::findLocationForIslandTasks<true>;
        // Grouped rows are all searched: no count of zero overflow costs ends them.
        m_ZeroOverflowStopCount = -1;
    }
    else
    {
        m_IslandSearch = &CpuDeviceT::findLocationForIsland<false>;
        m_TaskSearch = &CpuDeviceT::findLocationForIslandTasks<false>;
        m_ZeroOverflowStopCount = 1;
    }
}

// Every search waits for its tasks: no task is pending when a device goes.
CpuDeviceT::~CpuDeviceT()
{
    m_pTaskGroup.reset();
    m_OrientData.clear();
}

LocationSearchResultT CpuDeviceT::emptyResult() const
{
    LocationSearchResultT result;
    result.m_RowHeight = m_RowHeight;
    return result;
}

bool CpuDeviceT::skipped(std::size_t orientation) const
{
    return m_AdvancedHeuristic && orientationBlock().m_SkipMask[orientation] != 0;
}

CpuDeviceT::BoxIndexT* CpuDeviceT::findBoxIndex(BucketScanlinesT const& box)
{
    auto const found = m_BoxIndex.find(&box);
    return found == m_BoxIndex.end() ? nullptr : &found->second;
}

ScanlineSpanIndexT const* CpuDeviceT::boxIndex(BucketScanlinesT const& box) const
{
    auto const found = m_BoxIndex.find(&box);
    return found == m_BoxIndex.end() ? nullptr : &found->second.m_Scanlines;
}

void CpuDeviceT::boxPrepared(BucketScanlinesT const& box)
{
    auto found = m_BoxIndex.find(&box);
    if (found == m_BoxIndex.end())
    {
        // A new record: indexes of records the runner has dropped go first,
        // as their addresses may come back for other boxes.
        StageRunnerT const& owner = *runner();
        for (auto it = m_BoxIndex.begin(); it != m_BoxIndex.end();)
            it = owner.isBoxRecord(it->first) ? std::next(it) : m_BoxIndex.erase(it);
        found = m_BoxIndex.try_emplace(&box).first;
    }
    found->second.m_Scanlines.rebuild(box.m_Scanlines);
    if (m_GroupsTogether)
        found->second.m_GroupShapes.rebuild(box.m_GroupShapeScanlines);
    else
        found->second.m_FreeRows.rebuild(found->second.m_Scanlines);
}

void CpuDeviceT::islandPlaced(BucketScanlinesT const& box, BucketIslandT const& /*island*/,
                              LocationSearchResultT const& location)
{
    OrientationT const& orientation = *location.m_pOrientation;
    std::int32_t const rows = orientation.getScanlines().rowCount();
    if (!m_GroupsTogether)
    {
        if (BoxIndexT* const index = findBoxIndex(box))
        {
            index->m_Scanlines.update(box.m_Scanlines, location.m_Y, rows);
            index->m_FreeRows.update(index->m_Scanlines, location.m_Y, rows);
        }
        return;
    }
    if (m_GroupIndexesStale)
        return; // rebuilt whole before the next search
    StageRunnerT const& owner = *runner();
    m_GroupIndex.update(owner.getGroupScanlines(), location.m_Y, rows);
    ScanlineLocationT const swapped = swappedLocation(location.m_RowHeight, location.m_X, location.m_Y);
    m_GroupShapeIndex.update(owner.getGroupShapeScanlines(), swapped.m_Y,
                             orientation.getSwappedScanlines().rowCount());
}

void CpuDeviceT::scanlinesReset()
{
    m_GroupIndexesStale = true;
}

void CpuDeviceT::targetScanlinesUpdated()
{
    m_GroupIndexesStale = true;
}

void CpuDeviceT::boxFinished(BucketScanlinesT const& box)
{
    // The runner added its group rasters at (0, 0): only their rows changed.
    BoxIndexT* const index = findBoxIndex(box);
    StageRunnerT const& owner = *runner();
    if (index != nullptr)
    {
        ScanlineArrayT const& group = owner.getGroupScanlines();
        ScanlineArrayT const& shapes = owner.getGroupShapeScanlines();
        std::int32_t const groupFirst = std::max(group.firstNonEmptyRow(), 0);
        std::int32_t const shapesFirst = std::max(shapes.firstNonEmptyRow(), 0);
        index->m_Scanlines.update(box.m_Scanlines, groupFirst, group.rowCount() - groupFirst);
        index->m_GroupShapes.update(box.m_GroupShapeScanlines, shapesFirst, shapes.rowCount() - shapesFirst);
    }
    m_GroupIndexesStale = true;
}

void CpuDeviceT::refreshGroupIndexes()
{
    if (!m_GroupIndexesStale)
        return;
    StageRunnerT const& owner = *runner();
    m_GroupIndex.rebuild(owner.getGroupScanlines());
    m_GroupShapeIndex.rebuild(owner.getGroupShapeScanlines());
    m_FrozenIndex.rebuild(owner.getFrozenScanlines());
    m_GroupIndexesStale = false;
}

void CpuDeviceT::islandsPrepared()
{
    std::size_t const wanted = *maxOrientationCount();
    while (m_OrientData.size() < wanted)
        m_OrientData.emplace_back();
}

CpuDeviceT::SearchScopeT::SearchScopeT(CpuDeviceT& device, BucketScanlinesT const& box) : m_pDevice(&device)
{
    device.m_pCurrentBox = &box;
    // The resolution, read for every search ("Value not available" without
    // task parameters).
    device.m_RowHeight = device.m_pParams->getRowHeight();
    StageRunnerT const& owner = *device.runner();
    SubtaskWorkItemT const* const item = owner.getWorkItem();
    device.m_AdvancedHeuristic = item != nullptr && item->getSearchFlags().m_AdvancedHeuristic;
    device.m_FailOnNoSpace = owner.getStage().failOnNoSpace();
    device.m_PixelSnapping = device.m_pParams->getPixelPerfectAlignEnabled();
    device.m_PixelWidth = device.m_pParams->getInvTexSizeFixed();
    if (device.boxIndex(box) == nullptr)
        device.boxPrepared(box);
    BoxIndexT const& index = *device.findBoxIndex(box);
    device.m_pCurrentIndex = &index.m_Scanlines;
    device.m_pCurrentFreeRows = &index.m_FreeRows;
    if (device.m_GroupsTogether)
    {
        device.refreshGroupIndexes();
        device.m_GroupIndexes = {&index.m_Scanlines, &index.m_GroupShapes, &device.m_GroupIndex,
                                 &device.m_GroupShapeIndex, &device.m_FrozenIndex};
        device.m_GroupContext = {&owner, &device.orientationBlock(), &box, &device.m_GroupIndexes};
    }
}

CpuDeviceT::SearchScopeT::~SearchScopeT()
{
    m_pDevice->m_pCurrentBox = nullptr;
    m_pDevice->m_pCurrentIndex = nullptr;
    m_pDevice->m_pCurrentFreeRows = nullptr;
}

LocationSearchResultT CpuDeviceT::findLocation(BucketScanlinesT const& box, BucketIslandT const& island)
{
    SearchScopeT const scope(*this, box);
    OrientationContainerT const* const orientations = island.orientations();
    std::size_t n = orientations != nullptr ? orientations->size() : 0;
    if (m_AdvancedHeuristic)
        n -= std::min(n, orientationBlock().m_SkipCount);
    IslandSearchT const search = m_WorkerCount > (n + 1) / 2 ? m_TaskSearch : m_IslandSearch;
    // Both searches start from emptyResult: the row height is set.
    return (this->*search)(island);
}

LocationSearchResultT CpuDeviceT::searchOrientation(BucketScanlinesT const& box,
                                                    OrientationT const& orientation, bool chunked)
{
    SearchScopeT const scope(*this, box);
    if (m_OrientData.empty())
        m_OrientData.emplace_back();
    if (m_GroupsTogether)
        return chunked ? findBestLocationForOrientationTasks<true>(orientation, m_OrientData.front())
                       : findBestLocationForOrientation<true>(orientation);
    return chunked ? findBestLocationForOrientationTasks<false>(orientation, m_OrientData.front())
                   : findBestLocationForOrientation<false>(orientation);
}

void CpuDeviceT::searchRow(BucketScanlinesT const& box, OrientationT const& orientation, std::int32_t y,
                           std::int32_t& zeroOverflowCount, LocationSearchResultT& best)
{
    SearchScopeT const scope(*this, box);
    if (m_GroupsTogether)
        findLocationInRow<true>(orientation, y, zeroOverflowCount, best);
    else
        findLocationInRow<false>(orientation, y, zeroOverflowCount, best);
}

template <bool Groups> LocationSearchResultT CpuDeviceT::findLocationForIsland(BucketIslandT const& island)
{
    OrientationMergeT merged(emptyResult());
    OrientationContainerT const* const orientations = island.orientations();
    std::size_t const n = orientations != nullptr ? orientations->size() : 0;
    if (n == 0)
        return merged.result();
    oneapi::tbb::task_group_context context;
    oneapi::tbb::parallel_for(
        oneapi::tbb::blocked_range<std::size_t>(0, n, 1),
        [&](oneapi::tbb::blocked_range<std::size_t> const& range)
        {
            for (std::size_t i = range.begin(); i != range.end(); ++i)
            {
                if (skipped(i))
                    continue;
                merged.merge(i, findBestLocationForOrientation<Groups>((*orientations)[i]));
            }
        },
        oneapi::tbb::auto_partitioner(), context);
    return merged.result();
}

template <bool Groups>
LocationSearchResultT CpuDeviceT::findLocationForIslandTasks(BucketIslandT const& island)
{
    OrientationMergeT merged(emptyResult());
    OrientationContainerT const* const orientations = island.orientations();
    std::size_t const n = orientations != nullptr ? orientations->size() : 0;
    // Slots are grown when the islands are prepared; a search outside a
    // prepared work item grows them here.
    while (m_OrientData.size() < n)
        m_OrientData.emplace_back();
    for (std::size_t i = 0; i < n; ++i)
    {
        if (skipped(i))
            continue;
        OrientationT const& orientation = (*orientations)[i];
        OrientDataT& slot = m_OrientData[i];
        m_pTaskGroup->run(
            [this, i, &orientation, &slot, &merged]
            { merged.merge(i, findBestLocationForOrientationTasks<Groups>(orientation, slot)); });
    }
    m_pTaskGroup->wait();
    return merged.result();
}

template <bool Groups>
LocationSearchResultT CpuDeviceT::findBestLocationForOrientationTasks(OrientationT const& orientation,
                                                                      OrientDataT& slot)
{
    RowRangeT const range =
        Groups ? m_pCurrentBox->searchRowRange(orientation) : m_pCurrentBox->boxRowRange();
    if (slot.m_Chunks.empty())
    {
        slot.m_Chunks.resize(kBatchChunks);
        slot.m_pPublished = std::make_unique<std::atomic<double>[]>(kBatchChunks);
    }
    LocationSearchResultT best = emptyResult();
    std::int32_t zeroOverflowCount = 0;
    std::atomic<std::uint64_t> stopRow{std::numeric_limits<std::uint64_t>::max()};
    if (range.m_Last < range.m_First)
        return best;
    // What every chunk's row walks share, gathered once for all of them.
    OrientationWalkT walk{};
    if constexpr (!Groups)
        walk = prepareWalk(orientation, slot.m_Probes);

    std::int32_t row = range.m_First;
    for (;;)
    {
        double const below = best.m_Cost;
        std::size_t chunks = 0;
        for (std::size_t c = 0; c < kBatchChunks; ++c)
        {
            ChunkT& chunk = slot.m_Chunks[c];
            chunk.m_Best = emptyResult();
            chunk.m_ImprovementCount = 0;
            chunk.m_EdgeBelow = false;
            chunk.m_EdgeAbove = false;
            slot.m_pPublished[c].store(chunk.m_Best.m_Cost, std::memory_order_relaxed);
            if (row > range.m_Last)
            {
                chunk.m_FirstRow = 0;
                chunk.m_LastRow = -1;
                continue;
            }
            chunk.m_FirstRow = row;
            chunk.m_LastRow = std::min(row + (kChunkRows - 1) * range.m_Step, range.m_Last);
            if constexpr (Groups)
            {
                // The range's first and last rows are the edge rows below
                // and above the group.
                chunk.m_EdgeBelow = range.m_SearchBelowGroup && chunk.m_FirstRow == range.m_First;
                chunk.m_EdgeAbove = range.m_SearchAboveGroup && chunk.m_LastRow == range.m_Last;
            }
            row = chunk.m_LastRow + range.m_Step;
            ++chunks;
        }
        // One task per chunk; each takes the lowest chunk not yet taken, so
        // chunks start bottom up whichever worker runs them, and every chunk
        // finds what the chunks below it found so far.
        std::atomic<std::size_t> next{0};
        for (std::size_t c = 0; c < chunks; ++c)
        {
            slot.m_pTaskGroup->run(
                [this, &orientation, &walk, &range, &slot, &next, &stopRow, below]
                {
                    if constexpr (Groups)
                        searchGroupChunk(orientation, range, slot, next.fetch_add(1), below);
                    else
                        searchChunk(walk, range.m_Step, slot, next.fetch_add(1), stopRow, below);
                });
        }
        slot.m_pTaskGroup->wait();

        if constexpr (Groups)
        {
            // The next batch starts above the rows of this one: the
            // sequential walk would ask the bound before it.
            if (mergeGroupChunks(orientation, range, slot, best) || row > range.m_Last ||
                overflowBound(orientation, row) > best.m_Overflow)
                return best;
            continue;
        }
        // Chunks that began above the lowest row with a zero overflow cost
        // ran only because that row was not known yet when they started;
        // leaving them out keeps the result independent of the timing.
        std::uint64_t const stop = stopRow.load();
        bool stopped = false;
        for (ChunkT const& chunk : slot.m_Chunks)
        {
            if (chunk.m_LastRow < chunk.m_FirstRow || static_cast<std::uint64_t>(chunk.m_FirstRow) > stop)
                continue;
            if (chunk.m_Best.m_Cost > DBL_MAX)
                continue;
            if (chunk.m_Best.m_Overflow == 0.0 && ++zeroOverflowCount == m_ZeroOverflowStopCount)
                stopped = true;
            if (chunk.m_Best.m_Cost < best.m_Cost)
                best.take(chunk.m_Best);
        }
        if (row > range.m_Last || stopped)
            return best;
    }
}

double CpuDeviceT::chunkCeiling(OrientDataT const& slot, std::size_t chunkIndex, double below)
{
    double ceiling = std::min(below, slot.m_Chunks[chunkIndex].m_Best.m_Cost);
    for (std::size_t j = 0; j < chunkIndex; ++j)
        ceiling = std::min(ceiling, slot.m_pPublished[j].load(std::memory_order_relaxed));
    return ceiling;
}

void CpuDeviceT::searchChunk(OrientationWalkT const& walk, std::int32_t step, OrientDataT& slot,
                             std::size_t chunkIndex, std::atomic<std::uint64_t>& stopRow, double below) const
{
    ChunkT& chunk = slot.m_Chunks[chunkIndex];
    std::atomic<double>* const published = slot.m_pPublished.get();
    RowRangeT range;
    range.m_First = chunk.m_FirstRow;
    range.m_Last = chunk.m_LastRow;
    range.m_Step = step;
    double hopelessFor = std::numeric_limits<double>::quiet_NaN();
    std::int64_t hopelessX = INT64_MAX;
    for (std::int32_t row = chunk.m_FirstRow; row <= chunk.m_LastRow; row += step)
    {
        // A row that cannot beat what rows below it found (this chunk's own,
        // the lower chunks', the earlier batches') cannot change the merged
        // result: lower rows win ties. The ceiling only falls, so rows passed
        // over for an earlier one stay hopeless.
        double const ceiling = chunkCeiling(slot, chunkIndex, below);
        if (ceiling != hopelessFor)
        {
            hopelessX = firstHopelessX(walk, row, ceiling);
            hopelessFor = ceiling;
        }
        row = nextCandidateRow(walk, row, range, hopelessX);
        if (row > chunk.m_LastRow || static_cast<std::uint64_t>(row) > stopRow.load())
            return;
        double const before = chunk.m_Best.m_Cost;
        std::int32_t zeroOverflowCount = 0;
        walkRow(walk, row, zeroOverflowCount, chunk.m_Best, ceiling);
        if (chunk.m_Best.m_Cost < before)
            published[chunkIndex].store(chunk.m_Best.m_Cost, std::memory_order_relaxed);
        if (zeroOverflowCount > 0)
        {
            std::uint64_t current = stopRow.load();
            std::uint64_t const mine = static_cast<std::uint64_t>(row);
            while (mine < current && !stopRow.compare_exchange_weak(current, mine))
            {
            }
            return;
        }
    }
}

} // namespace tgrx_core
