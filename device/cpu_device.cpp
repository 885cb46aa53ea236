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

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>
#include <utility>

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

// Which of the device's threads this is: 0 the calling thread, helpers
// from 1 (helpShared). A thread's own chunks of a first pass are those its
// id picks, the same from search to search while it helps.
thread_local std::size_t tSeatId = 0;

// A short wait in a spin loop.
inline void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// The spin'th round of a wait for something a few microseconds off: a
// pause, and now and then a yield for a busy machine's other work (a yield
// alone would return later than the wait ends).
inline void backOff(unsigned spin)
{
    if (spin % 64 == 0)
        std::this_thread::yield();
    else
        cpuRelax();
}

// Runs run(c), which says whether it took work, on the scan highest chunks
// below end() (the chunks that can still matter, read afresh each round),
// highest first, and again while any took some; how many did.
template <class EndT, class RunT> std::size_t stealFromTop(std::size_t scan, EndT const& end, RunT const& run)
{
    std::size_t stolen = 0;
    for (bool took = true; took;)
    {
        took = false;
        std::size_t const n = end();
        for (std::size_t k = 0; k < scan && k < n; ++k)
        {
            bool const ran = run(n - 1 - k);
            stolen += ran ? 1 : 0;
            took = ran || took;
        }
    }
    return stolen;
}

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
        // The chunked search also on one or two workers: its orientations
        // share the lowest cost found, which saves more than its chunks cost.
        m_IslandSearch = &CpuDeviceT::findLocationForIslandTasks<false>;
        m_TaskSearch = &CpuDeviceT::findLocationForIslandTasks<false>;
        m_ZeroOverflowStopCount = 1;
    }
}

// Every search waits for its tasks; helpers waiting for the next job are
// told to end, and waited for.
CpuDeviceT::~CpuDeviceT()
{
    try
    {
        settleUnion();
    }
    catch (...)
    {
        // The runner settles before it reads the raster again; a device
        // going away with an error on the way has nothing to report to.
    }
    m_Seats.m_Stop.store(true, std::memory_order_relaxed);
    try
    {
        m_pHelperGroup->wait();
    }
    catch (...)
    {
        // Helpers keep what their jobs throw for closeSeats: nothing to lose.
    }
    m_pHelperGroup.reset();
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

ScanlineSpanIndexT const* CpuDeviceT::boxIndex(BucketScanlinesT const& box)
{
    applyStagedBands();
    BoxIndexT const* const index = findBoxIndex(box);
    return index == nullptr ? nullptr : &index->m_Scanlines;
}

void CpuDeviceT::uniteBeside(ScanlineArrayT& raster, BucketIslandT const& island,
                             LocationSearchResultT const& location)
{
    settleUnion();
    if (m_GroupsTogether)
    {
        DeviceT::uniteBeside(raster, island, location);
        return;
    }
    m_PendingUnion =
        PendingUnionT{&raster, island.m_OrientationsHeld, &location.m_pOrientation->getScanlines(),
                      ScanlineLocationT{location.m_RowHeight, location.m_X, location.m_Y}};
}

void CpuDeviceT::settleUnion()
{
    PendingUnionT const pending = std::exchange(m_PendingUnion, PendingUnionT{});
    if (pending.m_pRaster != nullptr)
        pending.m_pRaster->uniteGrown(*pending.m_pShape, pending.m_At);
}

void CpuDeviceT::applyStagedBands()
{
    PendingStageT const pending = std::exchange(m_Pending, PendingStageT{});
    if (pending.m_pIndex == nullptr)
        return;
    BandIndexT& bands = pending.m_pIndex->m_Bands;
    bands.stageIsland(pending.m_pIndex->m_Scanlines, *pending.m_pShape, pending.m_X, pending.m_Y);
    bands.applyStaged();
}

void CpuDeviceT::boxPrepared(BucketScanlinesT const& box)
{
    settleUnion();
    // The box's index is rebuilt from its raster, which has the island.
    if (m_Pending.m_pBox == &box)
        m_Pending = PendingStageT{};
    applyStagedBands();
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
        found->second.m_Bands.rebuild(found->second.m_Scanlines);
}

void CpuDeviceT::islandPlaced(BucketScanlinesT const& box, BucketIslandT const& island,
                              LocationSearchResultT const& location)
{
    OrientationT const& orientation = *location.m_pOrientation;
    std::int32_t const rows = orientation.getScanlines().rowCount();
    if (!m_GroupsTogether)
    {
        m_LastPlacedRow = location.m_Y;
        if (BoxIndexT* const index = findBoxIndex(box))
        {
            // The rows are taken from the raster only when it lost some
            // (see ScanlineSpanIndexT::growFor): then with the island.
            if (index->m_Scanlines.rowCount() > box.m_Scanlines.rowCount())
                settleUnion();
            // Staged by the next search, on its first item: the calling
            // thread stages it there while the workers come. Its rows go in
            // now, while the raster is the one it went into.
            applyStagedBands();
            ScanlineArrayT const& shape = orientation.getScanlines();
            if (index->m_Bands.stageRows(index->m_Scanlines, box.m_Scanlines, shape, location.m_X,
                                         location.m_Y))
                m_Pending =
                    PendingStageT{&box, index, island.m_OrientationsHeld, &shape, location.m_X, location.m_Y};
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
    settleUnion();
    applyStagedBands();
    m_GroupIndexesStale = true;
}

void CpuDeviceT::targetScanlinesUpdated()
{
    settleUnion();
    applyStagedBands();
    m_GroupIndexesStale = true;
}

void CpuDeviceT::boxFinished(BucketScanlinesT const& box)
{
    settleUnion();
    applyStagedBands();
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
    settleUnion();
    applyStagedBands();
    std::size_t const wanted = *maxOrientationCount();
    while (m_OrientData.size() < wanted)
        m_OrientData.emplace_back();
}

CpuDeviceT::SearchScopeT::SearchScopeT(CpuDeviceT& device, BucketScanlinesT const& box, bool deferBands)
    : m_pDevice(&device)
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
    if (device.findBoxIndex(box) == nullptr)
        device.boxPrepared(box);
    BoxIndexT& index = *device.findBoxIndex(box);
    if (!deferBands || device.m_Pending.m_pIndex != &index)
        device.applyStagedBands();
    device.m_LevelRows[0] = &index.m_Scanlines;
    for (std::int32_t level = 1; level <= BandIndexT::kLevels; ++level)
        device.m_LevelRows[static_cast<std::size_t>(level)] = &index.m_Bands.unions(level);
    for (std::int32_t level = 0; level <= BandIndexT::kLevels; ++level)
        device.m_GapTrees[static_cast<std::size_t>(level)] = &index.m_Bands.gaps(level);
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
    m_pDevice->m_LevelRows.fill(nullptr);
    m_pDevice->m_GapTrees.fill(nullptr);
}

LocationSearchResultT CpuDeviceT::findLocation(BucketScanlinesT const& box, BucketIslandT const& island)
{
    // Without groups the search is plainTaskSearch, which applies the
    // staged bands itself.
    SearchScopeT const scope(*this, box, !m_GroupsTogether);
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
    settleUnion();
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
    settleUnion();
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
    if constexpr (!Groups)
        return plainTaskSearch(island);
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
    if constexpr (!Groups)
        return searchPlain(orientation, false, slot.m_Walk);
    RowRangeT const range = m_pCurrentBox->searchRowRange(orientation);
    if (slot.m_Chunks.empty())
    {
        slot.m_Chunks.resize(kBatchChunks);
        slot.m_pPublished = std::make_unique<std::atomic<double>[]>(kBatchChunks);
    }
    LocationSearchResultT best = emptyResult();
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
                [this, &orientation, &range, &slot, &next, below]
                { searchGroupChunk(orientation, range, slot, next.fetch_add(1), below); });
        }
        slot.m_pTaskGroup->wait();

        // The next batch starts above the rows of this one: the sequential
        // walk would ask the bound before it.
        if (mergeGroupChunks(orientation, range, slot, best) || row > range.m_Last ||
            overflowBound(orientation, row) > best.m_Overflow)
            return best;
    }
}

template <class ItemT, class ReadyT, class TailT>
void CpuDeviceT::runShared(std::atomic<std::size_t>& next, std::size_t items, ItemT const& item,
                           ReadyT const& ready, TailT const& tail, std::size_t tailItems,
                           std::chrono::duration<float, std::micro>& recent)
{
    // The calling thread starts alone: work that ends within about a
    // worker's wake-up time wakes none, nor work that is not ready yet, nor
    // any while the workers are judged not to get CPUs (judgeHelp).
    auto const start = std::chrono::steady_clock::now();
    std::size_t const work = items + tailItems;
    std::size_t const helpers =
        start < m_Help.m_SoloUntil ? 0 : std::min(m_WorkerCount, work) - (work > 0 ? 1 : 0);
    // The tail pieces the helpers ran: the work of a pass is mostly there,
    // while the calling thread often takes most of its short first items.
    std::atomic<std::size_t> helperTail{0};
    auto const loop = [&next, items, &item, &tail, &helperTail]
    {
        for (std::size_t c = next.fetch_add(1); c < items; c = next.fetch_add(1))
            item(c);
        helperTail.fetch_add(tail(), std::memory_order_relaxed);
    };
    bool offered = helpers == 0;
    auto const offer = [&]
    {
        offered = true;
        offerSeats(
            helpers, [](void const* job) { (*static_cast<decltype(loop) const*>(job))(); }, &loop);
    };
    // When runs of this kind took much longer than a wake-up of late, the
    // next (most likely of a similar island, as long) offers its seats at
    // once: to helpers still waiting from the last run, or woken ones, up
    // by the time the first item is done. Not while the machine has lately
    // been busy (a solo spell not yet worked off): workers that the system
    // does not run would hold the first items, which all others wait for.
    if (!offered && recent > kLongRun && m_Help.m_Solo.count() == 0 && ready())
        offer();
    std::size_t own = 0;
    for (std::size_t c = next.fetch_add(1); c < items; c = next.fetch_add(1))
    {
        item(c);
        ++own;
        if (!offered && std::chrono::steady_clock::now() - start > kSoloTime && ready())
            offer();
    }
    std::size_t const ownTail = tail();
    if (offered && helpers > 0)
    {
        closeSeats();
        std::size_t const theirTail = helperTail.load(std::memory_order_relaxed);
        judgeHelp(start, items + ownTail + theirTail, helpers, items - own + theirTail);
    }
    // A short run now and then (an island that fits low) does not change
    // what the next most likely takes.
    recent = 0.75f * recent +
             0.25f * std::chrono::duration<float, std::micro>(std::chrono::steady_clock::now() - start);
}

void CpuDeviceT::offerSeats(std::size_t seats, void (*invoke)(void const*), void const* loop)
{
    m_Seats.m_pInvoke = invoke;
    m_Seats.m_pJob = loop;
    m_Seats.m_Offered = seats;
    m_Seats.m_Done.store(0, std::memory_order_relaxed);
    ++m_Seats.m_Generation;
    // Sequentially consistent with a helper's end (helpShared): either it
    // sees these seats, or this sees it gone and starts another.
    m_Seats.m_Word.store(std::uint64_t(m_Seats.m_Generation) << 32 | seats);
    for (std::size_t alive = m_Seats.m_Helpers.load(); alive < seats;)
    {
        if (m_Seats.m_Helpers.compare_exchange_weak(alive, alive + 1))
        {
            m_pHelperGroup->run([this] { helpShared(); });
            ++alive;
        }
    }
}

std::size_t CpuDeviceT::closeSeats()
{
    std::uint64_t const left =
        m_Seats.m_Word.exchange(std::uint64_t(m_Seats.m_Generation) << 32) & 0xffffffffu;
    std::size_t const taken = m_Seats.m_Offered - static_cast<std::size_t>(left);
    // The helpers are in their last items or tails.
    for (unsigned spin = 1; m_Seats.m_Done.load(std::memory_order_acquire) < taken; ++spin)
        backOff(spin);
    if (m_Seats.m_Failed.load(std::memory_order_relaxed))
    {
        std::exception_ptr const error = std::exchange(m_Seats.m_Error, nullptr);
        m_Seats.m_Failed.store(false, std::memory_order_relaxed);
        std::rethrow_exception(error);
    }
    return taken;
}

bool CpuDeviceT::takeSeat()
{
    std::uint64_t word = m_Seats.m_Word.load();
    while ((word & 0xffffffffu) != 0)
    {
        // A seat of the job whose generation word holds: its loop lives
        // until closeSeats has seen this seat done.
        if (!m_Seats.m_Word.compare_exchange_weak(word, word - 1))
            continue;
        try
        {
            m_Seats.m_pInvoke(m_Seats.m_pJob);
        }
        catch (...)
        {
            if (!m_Seats.m_Failed.exchange(true, std::memory_order_relaxed))
                m_Seats.m_Error = std::current_exception();
        }
        m_Seats.m_Done.fetch_add(1, std::memory_order_release);
        return true;
    }
    return false;
}

void CpuDeviceT::helpShared()
{
    tSeatId = 1 + m_Seats.m_NextId.fetch_add(1, std::memory_order_relaxed) %
                      std::max<std::size_t>(m_WorkerCount - 1, 1);
    for (;;)
    {
        if (takeSeat())
            continue;
        auto const until = std::chrono::steady_clock::now() + kLinger;
        bool seats = false;
        for (unsigned spin = 1; !m_Seats.m_Stop.load(std::memory_order_relaxed); ++spin)
        {
            if ((m_Seats.m_Word.load(std::memory_order_relaxed) & 0xffffffffu) != 0)
            {
                seats = true;
                break;
            }
            if (spin % 64 == 0 && std::chrono::steady_clock::now() >= until)
                break;
            // A thread of a busy machine's other work may want the CPU.
            std::this_thread::yield();
        }
        if (seats)
            continue;
        // Seats offered while it ends are taken (see offerSeats).
        m_Seats.m_Helpers.fetch_sub(1);
        takeSeat();
        return;
    }
}

std::size_t CpuDeviceT::ChunkClaimT::take(std::uint32_t stamp, std::size_t count)
{
    std::uint64_t const mine = std::uint64_t(stamp) << 32;
    std::uint64_t word = m_Word.load(std::memory_order_relaxed);
    for (;;)
    {
        std::uint64_t const taken = (word & ~std::uint64_t(0xffffffff)) == mine ? word & 0xffffffff : 0;
        if (taken >= count)
            return count;
        if (m_Word.compare_exchange_weak(word, mine | (taken + 1), std::memory_order_relaxed))
            return static_cast<std::size_t>(taken);
    }
}

CpuDeviceT::ChunkClaimT* CpuDeviceT::chunkClaims(std::size_t chunks)
{
    if (m_ClaimCount < chunks)
    {
        m_pClaims = std::make_unique<ChunkClaimT[]>(chunks);
        m_ClaimCount = chunks;
    }
    // Claims carry the search's stamp; when it comes round, older ones
    // would read as this search's.
    if (++m_ClaimStamp == 0)
    {
        for (std::size_t c = 0; c < m_ClaimCount; ++c)
            m_pClaims[c].m_Word.store(0, std::memory_order_relaxed);
        m_ClaimStamp = 1;
    }
    return m_pClaims.get();
}

void CpuDeviceT::judgeHelp(std::chrono::steady_clock::time_point start, std::size_t items,
                           std::size_t helpers, std::size_t helped)
{
    HelpT& help = m_Help;
    if (help.m_Items == 0)
        help.m_WindowStart = start;
    help.m_Items += items;
    // Workers as fast as the calling thread would run this many.
    help.m_Fair += static_cast<double>(items * helpers) / static_cast<double>(helpers + 1);
    help.m_Helped += helped;
    auto const now = std::chrono::steady_clock::now();
    if (now - help.m_WindowStart < kHelpWindow)
        return;
    if (static_cast<double>(help.m_Helped) < kMinHelpedShare * help.m_Fair)
    {
        help.m_Solo = std::clamp(help.m_Solo * 2, kFirstSolo, kMaxSolo);
        help.m_SoloUntil = now + help.m_Solo;
    }
    else
    {
        // One good window in a busy spell is no end of it.
        help.m_Solo /= 2;
    }
    help.m_Items = 0;
    help.m_Fair = 0.0;
    help.m_Helped = 0;
}

LocationSearchResultT CpuDeviceT::plainTaskSearch(BucketIslandT const& island)
{
    OrientationContainerT const* const orientations = island.orientations();
    std::size_t const n = orientations != nullptr ? orientations->size() : 0;
    while (m_OrientData.size() < n)
        m_OrientData.emplace_back();
    while (m_PlainOrients.size() < n)
        m_PlainOrients.push_back(std::make_unique<PlainOrientT>());
    m_Active.clear();
    for (std::size_t i = 0; i < n; ++i)
    {
        if (!skipped(i))
            m_Active.push_back(i);
    }
    RowRangeT const range = m_pCurrentBox->boxRowRange();
    if (m_Active.empty() || range.m_Last < range.m_First)
    {
        applyStagedBands();
        settleUnion();
        return emptyResult();
    }

    // Chunks of whole blocks (kFirstPassChunk rows, a multiple of every block
    // and of the step), at multiples of their size: the blocks of one chunk
    // hold no row of another, so its block and row bounds are its own.
    static_assert(kFirstPassChunk % kBoundGroupRows == 0, "a chunk's bounds are its own");
    std::int32_t const chunkRows = kFirstPassChunk * range.m_Step;
    std::int32_t const firstChunk = range.m_First / chunkRows;
    std::size_t const chunks = static_cast<std::size_t>(range.m_Last / chunkRows - firstChunk + 1);
    auto const chunkPart = [range, chunkRows, firstChunk](std::size_t c)
    {
        RowRangeT part = range;
        part.m_First = std::max(range.m_First, (firstChunk + static_cast<std::int32_t>(c)) * chunkRows);
        part.m_Last = std::min(range.m_Last, part.m_First / chunkRows * chunkRows + chunkRows - 1);
        return part;
    };
    for (std::size_t i : m_Active)
    {
        PlainOrientT& plain = *m_PlainOrients[i];
        plain.m_State.store(0, std::memory_order_relaxed);
        plain.m_StopRow.store(INT32_MAX, std::memory_order_relaxed);
        // A chunk's record is written by the worker that runs it, and read
        // only where it ran: it is not cleared here, so that its cache line
        // moves once, to that worker.
        if (plain.m_Chunks.size() < chunks)
            plain.m_Chunks.resize(chunks);
    }

    // The first passes: chunks claimed one by one (the order below), each
    // running every orientation's first pass over its rows (those not yet
    // started, at the end, on any thread left without a chunk). A chunk
    // above a row with a fit inside found in its orientation does not run;
    // which chunks ran changes nothing found, as every chunk below the
    // lowest such row runs whole. An orientation is prepared by an item of its own, or by a
    // chunk that needs it before that item is taken; a chunk starts at an
    // orientation of its own, and comes back to those another is preparing.
    double const infinity = std::numeric_limits<double>::infinity();
    double const outsideCeiling = this->outsideCeiling(island);
    std::atomic<std::size_t> next{0};
    std::size_t const count = m_Active.size();
    // Prepares the orientation unless another worker does or did; its state.
    auto const prepare = [&](std::size_t i)
    {
        PlainOrientT& plain = *m_PlainOrients[i];
        int state = plain.m_State.load(std::memory_order_acquire);
        if (state == 0 && plain.m_State.compare_exchange_strong(state, 1, std::memory_order_acquire))
        {
            plain.m_Walk = prepareWalk((*orientations)[i], m_OrientData[i].m_Walk);
            plain.m_Bounds.reset(m_OrientData[i].m_Walk.m_Bounds, m_OrientData[i].m_Walk.m_BoundStamp,
                                 range.m_Last, plain.m_Walk.m_BlockLevels);
            plain.m_OutsideHopelessX = firstHopelessX(plain.m_Walk, range.m_First, outsideCeiling);
            state = 2;
            plain.m_State.store(2, std::memory_order_release);
        }
        return state;
    };
    // A chunk's orientations are taken one by one, by the worker that took
    // the chunk or, at the end, by others (steal): the orientation's slot
    // of the chunk, or count when all are taken.
    ChunkClaimT* const claims = chunkClaims(chunks);
    std::uint32_t const stamp = m_ClaimStamp;
    auto const claim = [claims, stamp, count](std::size_t c) { return claims[c].take(stamp, count); };
    // Whether the orientation's first pass over chunk c ran (or was not
    // needed); false when another worker is preparing it.
    auto const run = [&](std::size_t c, std::size_t i, bool wait)
    {
        PlainOrientT& plain = *m_PlainOrients[i];
        RowRangeT mine = chunkPart(c);
        mine.m_Last = std::min(mine.m_Last, plain.m_StopRow.load(std::memory_order_relaxed));
        if (mine.m_First > mine.m_Last)
            return true;
        if (prepare(i) != 2)
        {
            if (!wait)
                return false;
            while (plain.m_State.load(std::memory_order_acquire) != 2)
                std::this_thread::yield();
        }
        PlainChunkT& chunk = plain.m_Chunks[c];
        chunk.m_Inside = emptyResult();
        chunk.m_Outside = emptyResult();
        std::int32_t const row =
            firstRowInside(plain.m_Walk, mine, chunk.m_Inside, plain.m_Bounds, outsideCeiling,
                           plain.m_OutsideHopelessX, &chunk.m_Outside, &plain.m_StopRow);
        std::int32_t stop = plain.m_StopRow.load(std::memory_order_relaxed);
        while (row < stop && !plain.m_StopRow.compare_exchange_weak(stop, row))
        {
        }
        return true;
    };
    // The island placed last when it is still to be staged (the scope left
    // it to this search only when it went into this box), which the first
    // item does; until then no chunk reads the rows, as staging makes room
    // in them. A stage that throws lets the others end at once, and its
    // error leaves the search after them.
    PendingStageT const pending = std::exchange(m_Pending, PendingStageT{});
    BandIndexT* const bands = pending.m_pIndex != nullptr ? &pending.m_pIndex->m_Bands : nullptr;
    std::size_t const stageItems = bands != nullptr ? 1 : 0;
    std::atomic<int> stageState{stageItems != 0 ? 0 : 1}; // 0: to come, 1: done, 2: failed
    std::exception_ptr stageError;
    // The runner's raster union of the island placed last: the last item,
    // as nothing of the search reads the raster's rows and nothing waits
    // for it. Put back when the search fails before it ran.
    PendingUnionT const pendingUnion = std::exchange(m_PendingUnion, PendingUnionT{});
    std::size_t const unionItems = pendingUnion.m_pRaster != nullptr ? 1 : 0;
    std::atomic<bool> unionRan{false};
    std::exception_ptr unionError;
    auto const awaitStage = [&stageState]
    {
        for (unsigned spin = 1;; ++spin)
        {
            int const state = stageState.load(std::memory_order_acquire);
            if (state != 0)
                return state == 1;
            backOff(spin);
        }
    };
    // The span index and band levels (levels 0..kLevels) lacking the island
    // once it is staged, and how many of them are up to date.
    std::size_t const staged = bands != nullptr ? BandIndexT::kLevels + 1 : 0;
    std::atomic<std::size_t> levelsDone{0};
    // A chunk reads the rows of its own, and above them those its islands
    // and blocks reach; only one that reads rows the staged island changes
    // waits for the levels (the gap trees may be read meanwhile).
    std::int32_t tallest = 0;
    for (std::size_t i : m_Active)
        tallest = std::max(tallest, (*orientations)[i].getScanlines().rowCount());
    std::int32_t const changedFirst = bands != nullptr ? BandIndexT::changedFirstRow(pending.m_Y) : 0;
    std::int32_t const changedEnd = bands != nullptr ? pending.m_Y + pending.m_pShape->rowCount() : 0;
    auto const readsChanged = [&](std::size_t c)
    {
        RowRangeT const part = chunkPart(c);
        // A block starts at a multiple of its size, at or below the first row.
        std::int32_t const lowest = part.m_First & ~(kBoundGroupRows - 1);
        return lowest < changedEnd && part.m_Last + tallest + kBoundGroupRows > changedFirst;
    };
    // The chunk where the last island went goes first: the next island most
    // likely finds its first row inside there too, where walks are longest.
    // Then each thread runs chunks of its own bottom up (the chunks below
    // wait for none above them), every workers-th from its id, so that it
    // walks the rows it walked last search, still in its cache; then any
    // chunk not yet taken, bottom up.
    std::size_t const hot = m_LastPlacedRow >= range.m_First && m_LastPlacedRow <= range.m_Last
                                ? static_cast<std::size_t>(m_LastPlacedRow / chunkRows - firstChunk)
                                : 0;
    std::size_t const threads = std::max<std::size_t>(m_WorkerCount, 1);
    // One orientation of a chunk of this thread's own that reads no
    // changed rows, from chunk from on (moved past those all taken);
    // whether there was one. A thread that would wait for the levels does
    // work of its tail meanwhile.
    auto const spare = [&](std::size_t& from)
    {
        for (; from < chunks; from += threads)
        {
            if (readsChanged(from))
                continue;
            std::size_t const j = claim(from);
            if (j < count)
            {
                run(from, m_Active[(from + j) % count], true);
                return true;
            }
        }
        return false;
    };
    // The orientations of chunk c that are not yet taken, taken one by one;
    // whether there were any.
    auto const runChunk = [&](std::size_t c)
    {
        if (!awaitStage())
            return false;
        if (readsChanged(c))
        {
            std::size_t from = tSeatId % threads;
            for (unsigned spin = 1; levelsDone.load(std::memory_order_acquire) < staged; ++spin)
            {
                if (!spare(from))
                    backOff(spin);
            }
        }
        // This thread's orientations that another is preparing, for after
        // the others.
        static thread_local std::vector<std::size_t> later;
        later.clear();
        bool any = false;
        for (std::size_t j = claim(c); j < count; j = claim(c))
        {
            any = true;
            std::size_t const i = m_Active[(c + j) % count];
            if (!run(c, i, false))
                later.push_back(i);
        }
        for (std::size_t i : later)
            run(c, i, true);
        return any;
    };
    // The first item stages the island placed last (the calling thread's,
    // as a rule: it placed the island), while workers woken meanwhile
    // prepare the orientations, one item each (they do not read the rows).
    // Then the span index and band levels are brought up to date, one item
    // per level.
    auto const firstPass = [&](std::size_t item)
    {
        if (item < stageItems)
        {
            try
            {
                bands->stageIsland(pending.m_pIndex->m_Scanlines, *pending.m_pShape, pending.m_X,
                                   pending.m_Y);
                stageState.store(1, std::memory_order_release);
            }
            catch (...)
            {
                stageError = std::current_exception();
                stageState.store(2, std::memory_order_release);
            }
            return;
        }
        item -= stageItems;
        if (item < count)
        {
            prepare(m_Active[item]);
            return;
        }
        item -= count;
        if (item < staged)
        {
            // Nothing after a failed stage.
            if (awaitStage())
                bands->applyStagedLevel(static_cast<std::int32_t>(item));
            levelsDone.fetch_add(1, std::memory_order_release);
            return;
        }
        item -= staged;
        if (item < count)
        {
            // The hot chunk once per orientation, so that each is run by a
            // worker of its own; the others come in the tail.
            runChunk(hot);
            return;
        }
        unionRan.store(true, std::memory_order_relaxed);
        try
        {
            pendingUnion.m_pRaster->uniteGrown(*pendingUnion.m_pShape, pendingUnion.m_At);
        }
        catch (...)
        {
            unionError = std::current_exception();
        }
    };
    // Once every chunk is taken, a thread takes orientations not yet
    // started of the highest chunks that can still matter, where the last
    // chunks in work are.
    auto const steal = [&]
    {
        auto const end = [&]
        {
            std::int32_t top = range.m_First;
            for (std::size_t i : m_Active)
                top = std::max(top, m_PlainOrients[i]->m_StopRow.load(std::memory_order_relaxed));
            return std::min(chunks - 1,
                            static_cast<std::size_t>(std::min(top, range.m_Last) / chunkRows - firstChunk)) +
                   1;
        };
        return stealFromTop(kStealScan, end, runChunk);
    };
    // Each thread's own chunks, then any not yet taken, then the last ones
    // in work; how many it took orientations of.
    auto const others = [&]
    {
        std::size_t ran = 0;
        for (std::size_t c = tSeatId % threads; c < chunks; c += threads)
            ran += runChunk(c) ? 1 : 0;
        for (std::size_t c = 0; c < chunks; ++c)
            ran += runChunk(c) ? 1 : 0;
        return ran + steal();
    };
    try
    {
        runShared(
            next, stageItems + count + staged + count + unionItems, firstPass, [] { return true; }, others,
            chunks, m_FirstPassTime);
    }
    catch (...)
    {
        if (unionItems != 0 && !unionRan.load(std::memory_order_relaxed))
            m_PendingUnion = pendingUnion;
        throw;
    }
    if (bands != nullptr)
        bands->stagedApplied();
    if (stageError)
        std::rethrow_exception(stageError);
    if (unionError)
        std::rethrow_exception(unionError);

    // The rest of each orientation from its lowest row with a fit inside.
    // Orientations with one go first; one without can then win only by
    // costing less than the best of those (of equal costs the lower index
    // wins), so only such positions of its rows count. The lowest cost of
    // the orientations' first fits inside: the result costs no more.
    bool anyInside = false;
    double insideBest = infinity;
    for (std::size_t i : m_Active)
    {
        PlainOrientT& plain = *m_PlainOrients[i];
        // The lowest row a chunk found, and that chunk's fit.
        plain.m_Row = plain.m_StopRow.load(std::memory_order_relaxed);
        if (plain.m_Row != INT32_MAX)
            plain.m_Inside =
                plain.m_Chunks[static_cast<std::size_t>(plain.m_Row / chunkRows - firstChunk)].m_Inside;
        // Every chunk that holds rows below the first row inside walked all
        // of them; those above it walked none of them.
        plain.m_Outside = emptyResult();
        for (std::size_t c = 0; c < chunks && chunkPart(c).m_First < plain.m_Row; ++c)
        {
            if (plain.m_Chunks[c].m_Outside.m_Cost < plain.m_Outside.m_Cost)
                plain.m_Outside.take(plain.m_Chunks[c].m_Outside);
        }
        anyInside = anyInside || plain.m_Row != INT32_MAX;
        if (plain.m_Row != INT32_MAX)
            insideBest = std::min(insideBest, plain.m_Inside.m_Cost);
    }
    // The first passes found every fit that costs less than the outside
    // ceiling and can count: of an orientation, its first fit inside and
    // those below it. When the best of these costs less than the ceiling,
    // no fit they did not find can beat it or tie, and it is the result.
    OrientationMergeT gathered(emptyResult());
    for (std::size_t i : m_Active)
    {
        PlainOrientT const& plain = *m_PlainOrients[i];
        LocationSearchResultT result =
            plain.m_Outside.m_Cost < outsideCeiling ? plain.m_Outside : emptyResult();
        if (plain.m_Row != INT32_MAX && plain.m_Inside.m_Cost < result.m_Cost)
            result = plain.m_Inside;
        gathered.merge(i, result);
    }
    if (gathered.result().m_Cost < outsideCeiling)
        return gathered.result();

    // The rows below the first inside (all rows without one) of the
    // orientations with or without one, chunk by chunk on the workers.
    // boxOnly: with fail-on-no-space and no fit inside, positions outside
    // the box do not count.
    auto const finishAll = [&](bool withInside, double cap, std::size_t capIndex, bool boxOnly)
    {
        m_Finishing.clear();
        std::int32_t last = range.m_First - 1;
        bool capped = true;
        for (std::size_t i : m_Active)
        {
            PlainOrientT& plain = *m_PlainOrients[i];
            if ((plain.m_Row != INT32_MAX) != withInside)
                continue;
            m_Finishing.push_back(i);
            if (withInside)
            {
                // A position that costs more than the best fit inside of
                // all orientations cannot win: what this orientation finds
                // counts only if it does not.
                plain.m_Last = plain.m_Row - range.m_Step;
                plain.m_Cap = std::nextafter(std::min(plain.m_Inside.m_Cost, insideBest), infinity);
            }
            else
            {
                plain.m_Last = range.m_Last;
                plain.m_Cap = i < capIndex ? std::nextafter(cap, infinity) : cap;
            }
            plain.m_First = boxOnly ? firstRowAboveExtents(plain.m_Walk, range) : range.m_First;
            plain.m_Last = std::min(plain.m_Last, lastRowCostingAtMost(range, plain.m_Cap));
            plain.m_CapHopelessX = firstHopelessX(plain.m_Walk, range.m_First, plain.m_Cap);
            last = std::max(last, plain.m_Last);
            capped = capped && plain.m_Cap < infinity;
        }
        std::size_t const finishChunks =
            last < range.m_First ? 0 : static_cast<std::size_t>(last / chunkRows - firstChunk + 1);
        // The lowest cost any chunk of any of these orientations found: a
        // position that costs more cannot win, nor tie.
        std::atomic<double> found{infinity};
        std::atomic<std::size_t> nextChunk{0};
        // A chunk's orientations are taken one by one, as in the first pass.
        std::size_t const n = m_Finishing.size();
        ChunkClaimT* const finishClaims = chunkClaims(finishChunks);
        std::uint32_t const finishStamp = m_ClaimStamp;
        auto const finishChunk = [&](std::size_t c)
        {
            RowRangeT const part = chunkPart(c);
            bool any = false;
            for (std::size_t j = finishClaims[c].take(finishStamp, n); j < n;
                 j = finishClaims[c].take(finishStamp, n))
            {
                any = true;
                PlainOrientT& plain = *m_PlainOrients[m_Finishing[(c + j) % n]];
                PlainChunkT& chunk = plain.m_Chunks[c];
                chunk.m_Below = emptyResult();
                RowRangeT mine = part;
                mine.m_First = std::max(part.m_First, plain.m_First);
                mine.m_Last = std::min(part.m_Last, plain.m_Last);
                if (mine.m_First <= mine.m_Last)
                    walkRowsBelow(plain.m_Walk, mine, plain.m_Cap, chunk.m_Below, plain.m_Bounds, &found,
                                  plain.m_CapHopelessX);
            }
            return any;
        };
        auto const finish = [&](std::size_t c) { finishChunk(c); };
        auto const stealFinish = [&]
        {
            auto const taken = [&]
            { return std::min(nextChunk.load(std::memory_order_relaxed), finishChunks); };
            return stealFromTop(kStealScan, taken, finishChunk);
        };
        // Without a cap, chunks that start before any cost is known may walk
        // their rows far right: the lowest chunks go first, alone, until one
        // is.
        runShared(
            nextChunk, finishChunks, finish,
            [&found, infinity, capped] { return capped || found.load(std::memory_order_relaxed) < infinity; },
            stealFinish, 0, m_FinishTime);
        for (std::size_t i : m_Finishing)
        {
            PlainOrientT& plain = *m_PlainOrients[i];
            LocationSearchResultT best = emptyResult();
            for (std::size_t c = 0; c < finishChunks; ++c)
            {
                if (plain.m_Chunks[c].m_Below.m_Cost < best.m_Cost)
                    best.take(plain.m_Chunks[c].m_Below);
            }
            plain.m_Result = withInside && best.m_Cost > plain.m_Inside.m_Cost ? plain.m_Inside : best;
        }
    };
    OrientationMergeT merged(emptyResult());
    if (anyInside)
    {
        finishAll(true, infinity, 0, false);
        for (std::size_t i : m_Active)
        {
            if (m_PlainOrients[i]->m_Row != INT32_MAX)
                merged.merge(i, m_PlainOrients[i]->m_Result);
        }
    }
    std::size_t bestIndex = m_Active.size();
    for (std::size_t i : m_Active)
    {
        if (m_PlainOrients[i]->m_Row != INT32_MAX &&
            merged.result().m_pOrientation == m_PlainOrients[i]->m_Result.m_pOrientation)
            bestIndex = i;
    }
    // With fail-on-no-space and no fit inside, positions outside the box
    // all cost DBL_MAX, and one found in a low row would leave every other
    // chunk's first row to be walked to its far end (an equal cost of a
    // lower orientation still wins). So the rows are walked for the
    // positions inside the box first; only when there are none is the
    // first position outside looked for.
    bool const insideBoxFirst = !anyInside && m_FailOnNoSpace;
    if (insideBoxFirst)
        finishAll(false, DBL_MAX, 0, true);
    else if (anyInside)
        finishAll(false, merged.result().m_Cost, bestIndex, false);
    else
        finishAll(false, seedCost(range), SIZE_MAX, false);
    for (std::size_t i : m_Active)
    {
        if (m_PlainOrients[i]->m_Row == INT32_MAX)
            merged.merge(i, m_PlainOrients[i]->m_Result);
    }
    if (insideBoxFirst && merged.result().m_pOrientation == nullptr)
        return firstFitOutsideBox(range);
    return merged.result();
}

double CpuDeviceT::seedCost(RowRangeT const& range)
{
    // No orientation has a fit inside the extents. The fits each has cap
    // the cost of the result before any walk starts: every position that
    // costs no more than the lowest of them is still found (that one too),
    // so the walks may start at once with it as their cap and pass over the
    // rest. Most often the result lies in the lowest row over the extents'
    // top, near its left end, where little has gone yet: each orientation
    // walks that row first, then the range's top row (on its step, mostly
    // free) and bottom one, left early under the lowest cost found so far.
    // The lowest of all these fits does not depend on the order.
    double const infinity = std::numeric_limits<double>::infinity();
    std::atomic<double> seed{infinity};
    std::int32_t const top = range.m_First + (range.m_Last - range.m_First) / range.m_Step * range.m_Step;
    auto const walk = [&](std::size_t item)
    {
        OrientationWalkT const& orientation = m_PlainOrients[m_Active[item]]->m_Walk;
        std::int32_t const over = firstRowOverTop(orientation, range);
        for (std::int32_t const row : {over, top, range.m_First})
        {
            if (row > range.m_Last)
                continue;
            LocationSearchResultT fit = emptyResult();
            std::int32_t zeroOverflowCount = 0;
            walkRow(orientation, row, zeroOverflowCount, fit, seed.load(std::memory_order_relaxed), nullptr);
            lowerCost(seed, fit.m_Cost);
        }
    };
    // The helpers still wait from the first pass: seats are offered at once.
    std::chrono::duration<float, std::micro> recent = 2 * kLongRun;
    std::atomic<std::size_t> next{0};
    runShared(
        next, m_Active.size(), walk, [] { return true; }, [] { return std::size_t(0); }, 0, recent);
    return seed.load(std::memory_order_relaxed);
}

std::int32_t CpuDeviceT::firstRowAboveExtents(OrientationWalkT const& walk, RowRangeT const& range) const
{
    // A row whose top lies inside the extents, which span the box's width,
    // has positions inside them, of which none fits, or outside the box.
    if (m_pCurrentBox->m_ExtentW < static_cast<double>(m_pCurrentBox->m_Width))
        return range.m_First;
    return firstRowOverTop(walk, range);
}

std::int32_t CpuDeviceT::firstRowOverTop(OrientationWalkT const& walk, RowRangeT const& range) const
{
    BucketScanlinesT const& box = *m_pCurrentBox;
    // The top as walkRow computes it.
    auto const topInside = [&walk, &box, this](std::int32_t y)
    { return static_cast<double>(walk.m_Height + static_cast<float>(y) * m_RowHeight) <= box.m_ExtentH; };
    double const estimate =
        (box.m_ExtentH - static_cast<double>(walk.m_Height)) / static_cast<double>(m_RowHeight);
    std::int64_t steps = std::clamp<std::int64_t>(
        static_cast<std::int64_t>(std::floor((estimate - range.m_First) / range.m_Step)) - 2, 0,
        (static_cast<std::int64_t>(range.m_Last) - range.m_First) / range.m_Step + 1);
    while (steps > 0 && !topInside(static_cast<std::int32_t>(range.m_First + (steps - 1) * range.m_Step)))
        --steps;
    std::int64_t y = range.m_First + steps * range.m_Step;
    while (y <= range.m_Last && topInside(static_cast<std::int32_t>(y)))
        y += range.m_Step;
    return static_cast<std::int32_t>(std::min<std::int64_t>(y, range.m_Last + 1));
}

LocationSearchResultT CpuDeviceT::firstFitOutsideBox(RowRangeT const& range)
{
    // Every fit costs DBL_MAX: of equal costs the lowest orientation and in
    // it the lowest row win, and a row is walked only to its leftmost fit.
    double const infinity = std::numeric_limits<double>::infinity();
    for (std::size_t i : m_Active)
    {
        PlainOrientT& plain = *m_PlainOrients[i];
        for (std::int32_t row = range.m_First; row <= range.m_Last; row += range.m_Step)
        {
            LocationSearchResultT fit = emptyResult();
            std::int32_t zeroOverflowCount = 0;
            walkRow(plain.m_Walk, row, zeroOverflowCount, fit, infinity, &plain.m_Bounds);
            if (fit.m_pOrientation != nullptr)
                return fit;
        }
    }
    return emptyResult();
}

double CpuDeviceT::chunkCeiling(OrientDataT const& slot, std::size_t chunkIndex, double below)
{
    double ceiling = std::min(below, slot.m_Chunks[chunkIndex].m_Best.m_Cost);
    for (std::size_t j = 0; j < chunkIndex; ++j)
        ceiling = std::min(ceiling, slot.m_pPublished[j].load(std::memory_order_relaxed));
    return ceiling;
}

} // namespace tgrx_core
