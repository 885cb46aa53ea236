// The CPU device's grouped search of one orientation: the edge row below the
// group, the rows that meet the group's rows and the edge row above it, one
// after the other (with the overflow bound ending the walk upward) or in
// chunks of rows run as tasks. Both find the same position: the chunks keep
// what each of their walks found and the merge replays the sequential
// walk's overflow bound over it, so the result does not depend on how many
// workers share the rows. The walks themselves are the grouped search's
// (grouped_location_search.cpp), reading the device's span indexes.

#include "device/cpu_device.hpp"

#include "device/orientation_merge.hpp"
#include "foundation/parallel.hpp"
#include "island/orientation.hpp"
#include "island/orientation_container.hpp"
#include "placement/stage_runner.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_group.h>

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <utility>

namespace tgrx_core
{

namespace
{

// The merge of an island's orientations while tasks search them at once.
class LockedOrientationMergeT
{
public:
    explicit LockedOrientationMergeT(LocationSearchResultT const& initial) : m_Merge(initial) {}

    void merge(std::size_t index, LocationSearchResultT const& candidate)
    {
        boost::lock_guard<boost::mutex> guard(m_Mutex);
        m_Merge.merge(index, candidate);
    }
    // Read once the tasks are done.
    LocationSearchResultT const& result() const { return m_Merge.result(); }

private:
    boost::mutex m_Mutex;
    OrientationMergeT m_Merge;
};

// The rows the edge walks pair: the group's first non-empty and last rows,
// the island's first and last rows (null when missing).
struct EdgeRowsT
{
    ScanlineRowT const* m_pGroupFirst = nullptr;
    ScanlineRowT const* m_pGroupLast = nullptr;
    ScanlineRowT const* m_pIslandFirst = nullptr;
    ScanlineRowT const* m_pIslandLast = nullptr;
};

EdgeRowsT edgeRows(StageRunnerT const& runner, OrientationT const& orientation)
{
    ScanlineArrayT const& group = runner.getGroupScanlines();
    ScanlineArrayT const& shape = orientation.getScanlines();
    EdgeRowsT rows;
    std::int32_t const first = group.firstNonEmptyRowCached();
    if (first >= 0)
        rows.m_pGroupFirst = &group.row(static_cast<std::size_t>(first));
    if (group.rowCount() > 0)
        rows.m_pGroupLast = &group.row(static_cast<std::size_t>(group.rowCount() - 1));
    if (shape.rowCount() > 0)
    {
        rows.m_pIslandFirst = &shape.row(0);
        rows.m_pIslandLast = &shape.row(static_cast<std::size_t>(shape.rowCount() - 1));
    }
    return rows;
}

// Whether the sequential walk asks the overflow bound before it walks row
// y of the range: before every row but the first it walks and, after the
// edge row below, the first row of its loop (the edge row above is asked).
bool boundAskedBefore(RowRangeT const& range, std::int32_t y)
{
    if (y == range.m_First)
        return false;
    bool const edgeAbove = range.m_SearchAboveGroup && y == range.m_Last;
    return edgeAbove || !(range.m_SearchBelowGroup && y == range.m_First + range.m_Step);
}

// Runs search(i) for every orientation i of the n that the context does
// not skip, as tasks of a parallel loop in the group's context.
template <class PartitionerT, class SearchT>
void searchOrientations(CpuSearchContextT const& context, std::size_t n, PartitionerT const& partitioner,
                        oneapi::tbb::task_group_context& group, SearchT const& search)
{
    parallelFor(
        oneapi::tbb::blocked_range<std::size_t>(0, n, 1),
        [&](oneapi::tbb::blocked_range<std::size_t> const& range)
        {
            for (std::size_t i = range.begin(); i != range.end(); ++i)
            {
                if (!context.skipped(i))
                    search(i);
            }
        },
        partitioner, group);
}

} // namespace

// The tasks of one grouped search in chunks, each orientation's task and
// each chunk's: the orientations' loop runs in the context here, and the
// loops of chunks inside its tasks in contexts bound to it, so that its
// cancel reaches every task of the search. A task's part that throws keeps
// its error when it is the search's first and cancels the context: no
// orientation starts another chunk (a loop's own error would stop that
// loop alone, while the other orientations' chunks ran on), and the search
// ends with that error. Parallel loops allocate each task before they
// count it, so a task that finds no memory throws from its loop instead of
// leaving the loop's wait blocked.
class CpuDeviceT::GroupedTasksT
{
public:
    GroupedTasksT() = default;
    GroupedTasksT(GroupedTasksT const&) = delete;
    GroupedTasksT& operator=(GroupedTasksT const&) = delete;

    oneapi::tbb::task_group_context& context() { return m_Context; }
    // Runs part as a task of the search, unless the search failed: what it
    // throws is kept if it is the search's first error, cancels the
    // search's tasks, and goes on to the loop.
    template <class PartT> void run(PartT const& part)
    {
        if (m_Failed.load(std::memory_order_acquire))
            return;
        try
        {
            part();
        }
        catch (...)
        {
            if (!m_Claimed.exchange(true, std::memory_order_acq_rel))
            {
                m_Error = std::current_exception();
                m_Failed.store(true, std::memory_order_release);
            }
            m_Context.cancel_group_execution();
            throw;
        }
    }
    // Throws the search's first error, once a part failed.
    void rethrowFirst() const
    {
        if (m_Failed.load(std::memory_order_acquire))
            std::rethrow_exception(m_Error);
    }
    // Whether the search's tasks were cancelled: by its first error, or by
    // an error of the orientations' loop itself (a task it could not
    // allocate), which that loop throws.
    bool cancelled() { return m_Context.is_group_execution_cancelled(); }

private:
    // Isolated: the search is no part of a task its caller may run in, so
    // that a cancel there cannot cut it short unseen (its loops would
    // return as if done).
    oneapi::tbb::task_group_context m_Context{oneapi::tbb::task_group_context::isolated};
    std::atomic<bool> m_Claimed{false};
    std::atomic<bool> m_Failed{false};
    std::exception_ptr m_Error;
};

LocationSearchResultT CpuDeviceT::groupedOrientationSearch(CpuSearchContextT const& context,
                                                           OrientationT const& orientation) const
{
    RowRangeT const range = context.m_pBox->searchRowRange(orientation);
    GroupedSearchT const search(context.m_Group, orientation);
    EdgeRowsT const edges = edgeRows(*context.m_pRunner, orientation);
    std::int32_t const step = range.m_Step;
    std::int32_t const first = range.m_First + (range.m_SearchBelowGroup ? step : 0);
    std::int32_t const last = range.m_Last - (range.m_SearchAboveGroup ? step : 0);
    LocationSearchResultT best = context.emptyResult();
    std::int32_t zeroOverflowCount = 0;
    if (range.m_SearchBelowGroup)
        search.walkEdge(first - step, &zeroOverflowCount, best, edges.m_pGroupFirst, edges.m_pIslandLast);
    if (first <= last)
    {
        GroupedSearchT::RowWalkHintT hint;
        for (std::int32_t row = first, walked = 0;; ++walked)
        {
            // A chunk's worth of rows between looks at the cancel flag.
            if (walked % kChunkRows == 0)
                context.checkCancelled();
            search.walkRow(row, zeroOverflowCount, best, best.m_Cost, hint);
            if (zeroOverflowCount == context.m_ZeroOverflowStopCount)
                break;
            row += step;
            if (context.overflowBound(orientation, row) > best.m_Overflow || row > last)
                break;
        }
    }
    if (range.m_SearchAboveGroup && context.overflowBound(orientation, last + step) <= best.m_Overflow)
        search.walkEdge(last + step, &zeroOverflowCount, best, edges.m_pGroupLast, edges.m_pIslandFirst);
    return best;
}

void CpuDeviceT::searchGroupChunk(CpuSearchContextT const& context, OrientationT const& orientation,
                                  RowRangeT const& range, OrientDataT& slot, std::size_t chunkIndex,
                                  double below) const
{
    context.checkCancelled();
    std::int32_t const step = range.m_Step;
    GroupedSearchT const search(context.m_Group, orientation);
    EdgeRowsT const edges = edgeRows(*context.m_pRunner, orientation);
    ChunkT& chunk = slot.m_Chunks[chunkIndex];
    // Counts of zero overflow costs stop nothing here.
    std::int32_t zeroOverflowCount = 0;
    auto const recordAfter = [&](double before)
    {
        if (chunk.m_Best.m_Cost < before)
        {
            chunk.m_Improvements[static_cast<std::size_t>(chunk.m_ImprovementCount++)] = chunk.m_Best;
            slot.m_pPublished[chunkIndex].store(chunk.m_Best.m_Cost, std::memory_order_relaxed);
        }
    };
    // Whether the sequential walk surely stops below row y: every part of
    // the grouped cost but the overflow is non-negative, so the best below
    // y, which costs at most the ceiling, overflows by at most the ceiling.
    // Nothing at y or above can then change the merged result.
    auto const unreached = [&](std::int32_t y)
    {
        return boundAskedBefore(range, y) &&
               context.overflowBound(orientation, y) > chunkCeiling(slot, chunkIndex, below);
    };

    std::int32_t first = chunk.m_FirstRow;
    std::int32_t last = chunk.m_LastRow;
    if (chunk.m_EdgeBelow)
    {
        double const before = chunk.m_Best.m_Cost;
        search.walkEdge(first, &zeroOverflowCount, chunk.m_Best, edges.m_pGroupFirst, edges.m_pIslandLast);
        recordAfter(before);
        first += step;
    }
    if (chunk.m_EdgeAbove)
        last -= step;
    GroupedSearchT::RowWalkHintT hint;
    for (std::int32_t row = first; row <= last; row += step)
    {
        if (unreached(row))
            return;
        // A row that cannot beat what lower rows found cannot change the
        // merged result: lower rows win ties.
        double const before = chunk.m_Best.m_Cost;
        search.walkRow(row, zeroOverflowCount, chunk.m_Best, chunkCeiling(slot, chunkIndex, below), hint);
        recordAfter(before);
    }
    // The edge row above last, as the rows are walked upward: of equal
    // costs the lower row wins here too.
    if (chunk.m_EdgeAbove && !unreached(chunk.m_LastRow))
    {
        double const before = chunk.m_Best.m_Cost;
        search.walkEdge(chunk.m_LastRow, &zeroOverflowCount, chunk.m_Best, edges.m_pGroupLast,
                        edges.m_pIslandFirst);
        recordAfter(before);
    }
}

bool CpuDeviceT::mergeGroupChunks(CpuSearchContextT const& context, OrientationT const& orientation,
                                  RowRangeT const& range, OrientDataT const& slot,
                                  LocationSearchResultT& best) const
{
    // The best only changes where a chunk's best went down, and the bound
    // only grows upward: asking it at those rows alone stops the merge
    // where the sequential walk stops, at the latest before the first row
    // it would not have walked that lowered a chunk's best.
    for (ChunkT const& chunk : slot.m_Chunks)
    {
        for (std::int32_t i = 0; i < chunk.m_ImprovementCount; ++i)
        {
            LocationSearchResultT const& found = chunk.m_Improvements[static_cast<std::size_t>(i)];
            if (boundAskedBefore(range, found.m_Y) &&
                context.overflowBound(orientation, found.m_Y) > best.m_Overflow)
                return true;
            // Of equal costs the lower row wins.
            if (found.m_Cost < best.m_Cost)
                best.take(found);
        }
    }
    return false;
}

LocationSearchResultT CpuDeviceT::groupedIslandSearch(CpuSearchContextT const& context,
                                                      BucketIslandT const& island)
{
    LockedOrientationMergeT merged(context.emptyResult());
    OrientationContainerT const* const orientations = island.orientations();
    std::size_t const n = orientations != nullptr ? orientations->size() : 0;
    if (n == 0)
        return merged.result();
    oneapi::tbb::task_group_context group;
    searchOrientations(context, n, oneapi::tbb::auto_partitioner(), group,
                       [&](std::size_t i)
                       { merged.merge(i, groupedOrientationSearch(context, (*orientations)[i])); });
    return merged.result();
}

LocationSearchResultT CpuDeviceT::groupedTaskSearch(CpuSearchContextT const& context,
                                                    BucketIslandT const& island)
{
    LockedOrientationMergeT merged(context.emptyResult());
    OrientationContainerT const* const orientations = island.orientations();
    std::size_t const n = orientations != nullptr ? orientations->size() : 0;
    if (n == 0)
        return merged.result();
    // Slots are grown when the islands are prepared; a search outside a
    // prepared work item grows them here.
    while (m_OrientData.size() < n)
        m_OrientData.emplace_back();
    GroupedTasksT tasks;
    // One task per orientation (the simple partitioner splits the range
    // down to single indexes).
    searchOrientations(context, n, oneapi::tbb::simple_partitioner(), tasks.context(),
                       [&](std::size_t i)
                       {
                           tasks.run(
                               [&]
                               {
                                   groupedStep(GroupedStepT::OrientationTask);
                                   merged.merge(i, groupedChunkedSearch(context, (*orientations)[i],
                                                                        m_OrientData[i], tasks));
                               });
                       });
    tasks.rethrowFirst();
    return merged.result();
}

LocationSearchResultT CpuDeviceT::groupedChunkedSearch(CpuSearchContextT const& context,
                                                       OrientationT const& orientation, OrientDataT& slot)
{
    GroupedTasksT tasks;
    return groupedChunkedSearch(context, orientation, slot, tasks);
}

LocationSearchResultT CpuDeviceT::groupedChunkedSearch(CpuSearchContextT const& context,
                                                       OrientationT const& orientation, OrientDataT& slot,
                                                       GroupedTasksT& tasks)
{
    RowRangeT const range = context.m_pBox->searchRowRange(orientation);
    if (slot.m_Chunks.empty())
    {
        slot.m_Chunks.resize(kBatchChunks);
        slot.m_pPublished = std::make_unique<std::atomic<double>[]>(kBatchChunks);
    }
    LocationSearchResultT best = context.emptyResult();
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
            chunk.m_Best = context.emptyResult();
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
            // The range's first and last rows are the edge rows below and
            // above the group.
            chunk.m_EdgeBelow = range.m_SearchBelowGroup && chunk.m_FirstRow == range.m_First;
            chunk.m_EdgeAbove = range.m_SearchAboveGroup && chunk.m_LastRow == range.m_Last;
            row = chunk.m_LastRow + range.m_Step;
            ++chunks;
        }
        // One task per chunk; each takes the lowest chunk not yet taken, so
        // chunks start bottom up whichever worker runs them, and every chunk
        // finds what the chunks below it found so far. The loop's context is
        // bound to the one its caller's task runs in: the search's.
        std::atomic<std::size_t> next{0};
        parallelFor(
            oneapi::tbb::blocked_range<std::size_t>(0, chunks, 1),
            [&](oneapi::tbb::blocked_range<std::size_t> const& spawned)
            {
                for (std::size_t t = spawned.begin(); t != spawned.end(); ++t)
                {
                    tasks.run(
                        [&]
                        {
                            groupedStep(GroupedStepT::ChunkTask);
                            searchGroupChunk(context, orientation, range, slot, next.fetch_add(1), below);
                        });
                }
            },
            oneapi::tbb::simple_partitioner());
        tasks.rethrowFirst();
        // Cancelled by an error of the orientations' loop, which it throws:
        // this orientation's result is not used.
        if (tasks.cancelled())
            return best;

        // The next batch starts above the rows of this one: the sequential
        // walk would ask the bound before it.
        if (mergeGroupChunks(context, orientation, range, slot, best) || row > range.m_Last ||
            context.overflowBound(orientation, row) > best.m_Overflow)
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

} // namespace tgrx_core
