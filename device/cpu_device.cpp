// The CPU device: its hooks and the parallel search over orientations and
// row chunks.

#include "device/cpu_device.hpp"

#include "foundation/errors.hpp"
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

CpuDeviceT::CpuDeviceT(StageRunnerT& runner)
    : DeviceT(runner, DEVICE_HOOK_NONE), m_pParams(&runner.getParams())
{
    m_WorkerCount = runner.getManager().getOwner().getThreadCount();
    if (runner.getParams().getGroupsTogether())
        throw OpNotSupportedExceptionT("grouped placement on the CPU device");
    m_IslandSearch = &CpuDeviceT::findLocationForIsland;
    m_TaskSearch = &CpuDeviceT::findLocationForIslandTasks;
    m_ZeroOverflowStopCount = 1;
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

ScanlineSpanIndexT const* CpuDeviceT::boxIndex(BucketScanlinesT const& box) const
{
    auto const found = m_BoxIndex.find(&box);
    return found == m_BoxIndex.end() ? nullptr : &found->second;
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
    found->second.rebuild(box.m_Scanlines);
}

void CpuDeviceT::islandPlaced(BucketScanlinesT const& box, BucketIslandT const& /*island*/,
                              LocationSearchResultT const& location)
{
    auto const found = m_BoxIndex.find(&box);
    if (found == m_BoxIndex.end())
        return;
    found->second.update(box.m_Scanlines, location.m_Y, location.m_pOrientation->getScanlines().rowCount());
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
    device.m_pCurrentIndex = device.boxIndex(box);
}

CpuDeviceT::SearchScopeT::~SearchScopeT()
{
    m_pDevice->m_pCurrentBox = nullptr;
    m_pDevice->m_pCurrentIndex = nullptr;
}

LocationSearchResultT CpuDeviceT::findLocation(BucketScanlinesT const& box, BucketIslandT const& island)
{
    SearchScopeT const scope(*this, box);
    LocationSearchResultT result = emptyResult();
    OrientationContainerT const* const orientations = island.orientations();
    std::size_t n = orientations != nullptr ? orientations->size() : 0;
    if (m_AdvancedHeuristic)
        n -= std::min(n, orientationBlock().m_SkipCount);
    IslandSearchT const search = m_WorkerCount > (n + 1) / 2 ? m_TaskSearch : m_IslandSearch;
    LocationSearchResultT const found = (this->*search)(island);
    result.take(found);
    return result;
}

LocationSearchResultT CpuDeviceT::searchOrientation(BucketScanlinesT const& box,
                                                    OrientationT const& orientation, bool chunked)
{
    SearchScopeT const scope(*this, box);
    if (!chunked)
        return findBestLocationForOrientation(orientation);
    if (m_OrientData.empty())
        m_OrientData.emplace_back();
    return findBestLocationForOrientationTasks(orientation, m_OrientData.front());
}

void CpuDeviceT::searchRow(BucketScanlinesT const& box, OrientationT const& orientation, std::int32_t y,
                           std::int32_t& zeroOverflowCount, LocationSearchResultT& best)
{
    SearchScopeT const scope(*this, box);
    findLocationInRow(orientation, y, zeroOverflowCount, best);
}

LocationSearchResultT CpuDeviceT::findLocationForIsland(BucketIslandT const& island)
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
                merged.merge(i, findBestLocationForOrientation((*orientations)[i]));
            }
        },
        oneapi::tbb::auto_partitioner(), context);
    return merged.result();
}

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
        m_pTaskGroup->run([this, i, &orientation, &slot, &merged]
                          { merged.merge(i, findBestLocationForOrientationTasks(orientation, slot)); });
    }
    m_pTaskGroup->wait();
    return merged.result();
}

LocationSearchResultT CpuDeviceT::findBestLocationForOrientationTasks(OrientationT const& orientation,
                                                                      OrientDataT& slot)
{
    RowRangeT const range = m_pCurrentBox->boxRowRange();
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

    std::int32_t row = range.m_First;
    for (;;)
    {
        double const below = best.m_Cost;
        std::size_t chunks = 0;
        for (std::size_t c = 0; c < kBatchChunks; ++c)
        {
            ChunkT& chunk = slot.m_Chunks[c];
            chunk.m_Best = emptyResult();
            slot.m_pPublished[c].store(chunk.m_Best.m_Cost, std::memory_order_relaxed);
            if (row > range.m_Last)
            {
                chunk.m_FirstRow = 0;
                chunk.m_LastRow = -1;
                continue;
            }
            chunk.m_FirstRow = row;
            chunk.m_LastRow = std::min(row + (kChunkRows - 1) * range.m_Step, range.m_Last);
            row = chunk.m_LastRow + range.m_Step;
            ++chunks;
        }
        // One task per chunk; each takes the lowest chunk not yet taken, so
        // chunks start bottom up whichever worker runs them, and every chunk
        // finds what the chunks below it found so far.
        std::atomic<std::size_t> next{0};
        for (std::size_t c = 0; c < chunks; ++c)
        {
            slot.m_pTaskGroup->run([this, &orientation, &slot, &next, &stopRow, below]
                                   { searchChunk(orientation, slot, next.fetch_add(1), stopRow, below); });
        }
        slot.m_pTaskGroup->wait();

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

void CpuDeviceT::searchChunk(OrientationT const& orientation, OrientDataT& slot, std::size_t chunkIndex,
                             std::atomic<std::uint64_t>& stopRow, double below) const
{
    RowRangeT const range = m_pCurrentBox->boxRowRange();
    OrientationWalkT const walk = prepareWalk(orientation);
    ChunkT& chunk = slot.m_Chunks[chunkIndex];
    std::atomic<double>* const published = slot.m_pPublished.get();
    for (std::int32_t row = chunk.m_FirstRow; row <= chunk.m_LastRow; row += range.m_Step)
    {
        if (static_cast<std::uint64_t>(row) > stopRow.load())
            return;
        // A row that cannot beat what rows below it found (this chunk's own,
        // the lower chunks', the earlier batches') cannot change the merged
        // result: lower rows win ties.
        double ceiling = std::min(below, chunk.m_Best.m_Cost);
        for (std::size_t j = 0; j < chunkIndex; ++j)
            ceiling = std::min(ceiling, published[j].load(std::memory_order_relaxed));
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
