// The CUDA device's location search with groups together. Each orientation
// gets the candidate rows around the current group; the GPU sweeps the rows
// between the group's edge rows (cudaFindLocationGroups visits every
// collision-free position touching the group, cudaFindBestRowGroups keeps
// the cheapest per block) and copies its block records back on the
// orientation's own stream, while the CPU walks the two edge rows, where
// only the positions at which the group's and the island's facing rows
// touch need trying. The cheapest of both wins; of equal costs the edge
// walk's position stays. The GPU's rows go in chunks of whole best-row
// blocks, with a wait and a look at the cancel flag after each.

#include "device/cuda/cuda_device.hpp"

#include "device/cuda/kernels.hpp"
#include "device/gpu_search.hpp"
#include "device/group_edge_search.hpp"
#include "island/orientation.hpp"
#include "island/orientation_container.hpp"
#include "pack/stage_params.hpp"

#include <algorithm>
#include <stdexcept>

namespace tgrx_core::cuda
{

LocationSearchResultT CudaDeviceT::findLocationForIslandGrouped(BucketScanlinesT const& box,
                                                                BucketIslandT const& island,
                                                                GroupEdgeSearchT const& edges)
{
    if (!m_GroupsTogether)
        throw std::logic_error("A grouped search on a device of a stage without groups");
    StageRunnerT const& owner = *runner();
    StageParamsT const& params = owner.getParams();
    gpu::SearchIslandT const searched = gpu::searchIsland(*this, island);
    float const rowHeight = searched.m_RowHeight;
    std::size_t const count = searched.m_Count;
    LocationSearchResultT result = gpu::emptyResult(rowHeight);
    if (count == 0)
        return result;
    OrientationContainerT const& orientations = *searched.m_pOrientations;
    CudaDeviceIslandDataT const& data = islandData(island);
    CudaBoxDataT const& record = boxRecord(box);
    if (m_GroupSearchRecords.size() < count)
        m_GroupSearchRecords.resize(count);
    m_Streams.ensure(count);

    // The rows of each orientation, without the edge rows the CPU walks.
    for (std::size_t i = 0; i < count; ++i)
    {
        GroupSearchRecordT& search = m_GroupSearchRecords[i];
        search.m_Active = !gpu::orientationSkipped(*this, i);
        if (!search.m_Active)
            continue;
        RowRangeT const range = edges.searchRowRange(box, orientations[i]);
        search.m_Range = range;
        RowRangeT const swept = sweptRows(range);
        RowDataT const rows{swept.m_First, swept.m_Last, swept.m_Step};
        search.m_RowData = rows;
        // A range of the edge rows alone: the GPU has nothing to sweep, but
        // the edge rows are still walked, as the CPU's grouped search walks
        // them; otherwise such an orientation could not touch the group at all.
        if (rows.m_Last < rows.m_First)
            continue;
        auto const candidates = static_cast<std::size_t>(candidateCount(rows));
        search.m_BestX.resize(candidates);
        search.m_RowCost.resize(candidates);
        search.m_BlockBest.resize(bestRowBlocks(static_cast<std::uint32_t>(candidates)));
    }

    // The GPU's rows; each orientation's kernels and copy on its own stream.
    ScanlineArrayT const& group = owner.getGroupScanlines();
    ScanlinesBufferAccessGroupsT views{};
    views.m_TargetSwapped = record.occupiedSwapped()->m_Full.m_Device.access();
    views.m_Group = m_GroupBuffers->m_Full.m_Device.access();
    views.m_GroupEmpty = group.empty();
    views.m_GroupSwapped = m_SwappedGroupBuffers->m_Full.m_Device.access();
    views.m_Frozen = m_FrozenBuffers->m_Full.m_Device.access();
    CudaCostParamsGroupsT const weights{params.getGroupingContactWeight(), params.getGroupingDistanceWeight(),
                                        static_cast<float>(orientationBlock().m_ColumnWeight)};
    ScanlinesBufferAccessT const target = record.occupied().m_Full.m_Device.access();
    float const pixel = pixelSize();
    // Launches the kernels of every orientation's chunk from candidate `first` on.
    auto const launchChunk = [&](std::uint32_t first)
    {
        for (std::size_t i = 0; i < count; ++i)
        {
            GroupSearchRecordT& search = m_GroupSearchRecords[i];
            auto const candidates = static_cast<std::uint32_t>(candidateCount(search.m_RowData));
            if (!search.m_Active || candidates <= first)
                continue;
            CudaDeviceIslandDataT::OrientationBuffersT const& buffers = data.orientations()[i];
            if (!buffers.m_Swapped)
                throw std::logic_error("Island data without the swapped scanlines of a grouped stage");
            views.m_IslandSwapped = buffers.m_Swapped->m_Device.access();
            ScanlineDimensionsT const dims = dimensions(box, orientations[i], rowHeight);
            StreamT const stream = m_Streams[i];
            std::uint32_t const chunk = std::min(m_ChunkCandidates, candidates - first);
            RowDataT const rows = search.m_RowData;
            RowDataT const chunkRows{candidateRow(rows, static_cast<int>(first)),
                                     candidateRow(rows, static_cast<int>(first + chunk - 1)), rows.m_Step};
            launchFindLocationKernel<CudaFindLocationGroupsLanuncherT>(
                launchOn(findLocationGroupsShape(chunk), stream), pixel, chunkRows, target,
                buffers.m_Scanlines.m_Device.access(), views, dims, weights, search.m_BestX.data() + first,
                search.m_RowCost.data() + first);
            // Its block records' rows count from the chunk's first row.
            launchFindBestRowGroupsKernel(launchOn(findBestRowShape(chunk), stream), chunkRows,
                                          search.m_BestX.data() + first, search.m_RowCost.data() + first,
                                          dims, search.m_BlockBest.data() + first / kBestRowBlock);
        }
    };

    launchChunk(0);
    // The edge rows on the CPU while the GPU works: below the group, its
    // first non-empty row faces the island's top row; above it, its last
    // row faces the island's bottom row.
    for (std::size_t i = 0; i < count; ++i)
    {
        GroupSearchRecordT const& search = m_GroupSearchRecords[i];
        if (search.m_Active)
            walkGroupEdges(edges, box, orientations[i], search.m_Range, group, result);
    }
    std::uint32_t mostCandidates = 0;
    for (std::size_t i = 0; i < count; ++i)
    {
        if (m_GroupSearchRecords[i].m_Active)
            mostCandidates =
                std::max(mostCandidates,
                         static_cast<std::uint32_t>(candidateCount(m_GroupSearchRecords[i].m_RowData)));
    }
    for (std::uint32_t first = m_ChunkCandidates; first < mostCandidates; first += m_ChunkCandidates)
    {
        checkError(runtime().deviceSynchronize());
        gpu::stopIfCancelled(*this);
        launchChunk(first);
    }

    for (std::size_t i = 0; i < count; ++i)
    {
        GroupSearchRecordT& search = m_GroupSearchRecords[i];
        if (!search.m_Active || candidateCount(search.m_RowData) == 0)
            continue;
        search.m_BlockBestHost.resize(search.m_BlockBest.size());
        checkError(runtime().memcpyAsync(search.m_BlockBestHost.data(), search.m_BlockBest.data(),
                                         search.m_BlockBest.bytes(), MemcpyKindT::DeviceToHost,
                                         m_Streams[i]));
    }
    checkError(runtime().deviceSynchronize());
    // Rows of later chunks' records from the first row of the whole range.
    std::size_t const chunkBlocks = m_ChunkCandidates / kBestRowBlock;
    for (std::size_t i = 0; i < count; ++i)
    {
        GroupSearchRecordT& search = m_GroupSearchRecords[i];
        if (!search.m_Active || candidateCount(search.m_RowData) == 0)
            continue;
        for (std::size_t b = chunkBlocks; b < search.m_BlockBestHost.size(); ++b)
            search.m_BlockBestHost.data()[b].m_Row +=
                static_cast<std::int32_t>(b / chunkBlocks * m_ChunkCandidates) * search.m_RowData.m_Step;
    }

    gpu::BestBlockT best;
    for (std::size_t i = 0; i < count; ++i)
    {
        GroupSearchRecordT const& search = m_GroupSearchRecords[i];
        if (!search.m_Active || candidateCount(search.m_RowData) == 0)
            continue;
        for (std::size_t b = 0; b < search.m_BlockBestHost.size(); ++b)
            best.offer(i, search.m_BlockBestHost.data()[b], search.m_RowData.m_First);
    }
    // Of equal costs the edge walk's position stays.
    LocationSearchResultT const found = best.result(orientations, rowHeight);
    if (found.m_Cost < result.m_Cost)
        result.take(found);
    return result;
}

} // namespace tgrx_core::cuda
