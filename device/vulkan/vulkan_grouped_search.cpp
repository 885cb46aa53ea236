// The Vulkan device's location search with groups together. Each orientation
// gets the candidate rows around the current group; the GPU sweeps the rows
// between the group's edge rows (FindLocationGroups visits the collision-free
// positions touching the group, the grouped FindBestRow keeps the cheapest of
// each block of 256) while the CPU walks the two edge rows, where only the
// positions at which the group's and the island's facing rows touch need
// trying. One recording, one submission and one wait; the cheapest of both
// wins, and of equal costs the edge walk's position stays.
//
// The island data holds no swapped island scanlines, so FindLocationGroups
// is told that its swapped island has no rows and never reads binding 3,
// which holds the island slice only to be a valid binding.

#include "device/vulkan/vulkan_device.hpp"

#include "device/gpu_search.hpp"
#include "device/group_edge_search.hpp"
#include "island/orientation.hpp"
#include "island/orientation_container.hpp"
#include "pack/stage_params.hpp"

#include <stdexcept>

namespace tgrx_core::vulkan
{

VulkanDeviceT::GroupedOrientationT::GroupedOrientationT(VulkanDeviceT& device)
    : m_BestX(device.memoryManager().allocator(), BufferMemoryT::DeviceLocal),
      m_RowCost(device.memoryManager().allocator(), BufferMemoryT::DeviceLocal),
      m_BlockBest(device.memoryManager().allocator(), BufferMemoryT::DeviceLocal),
      m_BlockBestReadback(device.memoryManager().allocator(), BufferMemoryT::HostVisible)
{
}

LocationSearchResultT VulkanDeviceT::findLocationForIslandGrouped(BucketScanlinesT const& box,
                                                                  BucketIslandT const& island,
                                                                  GroupEdgeSearchT const& edges)
{
    if (!m_GroupsTogether)
        throw std::logic_error("A grouped search on a device of a stage without groups");
    m_Dispatches.clear();
    StageRunnerT const& owner = *runner();
    StageParamsT const& params = owner.getParams();
    gpu::SearchIslandT const searched = gpu::searchIsland(*this, island);
    float const rowHeight = searched.m_RowHeight;
    std::size_t const count = searched.m_Count;
    LocationSearchResultT result = gpu::emptyResult(rowHeight);
    if (count == 0)
        return result;
    OrientationContainerT const& orientations = *searched.m_pOrientations;
    VulkanDeviceIslandDataT const& data = islandData(island);
    VulkanBoxDataT& record = boxRecord(box);
    m_GroupedOrientations.reserve(count);
    while (m_GroupedOrientations.size() < count)
        m_GroupedOrientations.emplace_back(*this);
    ensureOrientationPools(count);

    // The rows of each orientation, without the edge rows the CPU walks. A
    // range of its edge rows alone leaves the GPU nothing, but the edge rows
    // are still walked, as the CPU's grouped search walks them; otherwise
    // such an orientation could not touch the group at all. Every buffer
    // grows before anything is recorded.
    bool anySwept = false;
    for (std::size_t o = 0; o < count; ++o)
    {
        GroupedOrientationT& search = m_GroupedOrientations[o];
        search.m_Active = !gpu::orientationSkipped(*this, o);
        if (!search.m_Active)
            continue;
        search.m_Range = edges.searchRowRange(box, orientations[o]);
        search.m_RowData = sweptRows(search.m_Range);
        std::uint32_t const candidates = candidateRows(search.m_RowData);
        if (candidates == 0)
            continue;
        anySwept = true;
        std::uint32_t const blocks = workgroupsFor(candidates, kBestRowGroupsCandidatesPerWorkgroup);
        search.m_BestX.resize(candidates);
        search.m_RowCost.resize(candidates);
        search.m_BlockBest.resize(blocks);
        search.m_BlockBestReadback.resize(blocks);
    }

    ScanlineArrayT const& group = owner.getGroupScanlines();
    if (anySwept)
    {
        ScanlinesPairT const& swapped = *record.m_OccupiedSwapped;
        for (std::size_t o = 0; o < count; ++o)
        {
            GroupedOrientationT const& search = m_GroupedOrientations[o];
            if (search.sweptCandidates() == 0)
                continue;
            OrientationDescriptorPoolT& pool = m_OrientationPools[o];
            vk::DescriptorBufferInfo const slice = sliceBinding(data.orientations()[o]);
            writeSearchSet(pool.findLocationSet(), pool, *m_FindLocationGroupsPipeline,
                           {occupiedBinding(record.m_Occupied), slice, occupiedBinding(swapped), slice,
                            occupiedBinding(*m_GroupScanlines), occupiedBinding(*m_SwappedGroupScanlines),
                            occupiedBinding(*m_FrozenScanlines), search.m_BestX.whole(),
                            search.m_RowCost.whole()});
            writeSearchSet(pool.findBestRowSet(), pool, *m_FindBestRowGroupsPipeline,
                           {search.m_BestX.whole(), search.m_RowCost.whole(), search.m_BlockBest.whole()});
        }

        ScanlinesBufferBaseT const& target = record.m_Occupied.m_Main.deviceBuffer();
        ScanlinesBufferBaseT const& targetSwapped = swapped.m_Main.deviceBuffer();
        ScanlinesBufferBaseT const& groupBuffer = m_GroupScanlines->m_Main.deviceBuffer();
        ScanlinesBufferBaseT const& groupSwapped = m_SwappedGroupScanlines->m_Main.deviceBuffer();
        ScanlinesBufferBaseT const& frozen = m_FrozenScanlines->m_Main.deviceBuffer();
        float const gapWeight = params.getGroupingContactWeight();
        float const contactWeight = params.getGroupingDistanceWeight();
        auto const groupFactor = static_cast<float>(orientationBlock().m_ColumnWeight);
        m_Queue->enqueue(
            [&](vk::CommandBuffer& commandBuffer)
            {
                recordSearchStart(commandBuffer);
                for (std::size_t o = 0; o < count; ++o)
                {
                    GroupedOrientationT const& search = m_GroupedOrientations[o];
                    std::uint32_t const candidates = search.sweptCandidates();
                    if (candidates == 0)
                        continue;
                    OrientationSliceT const& slice = data.orientations()[o];
                    RowRangeT const& rows = search.m_RowData;
                    FindBestRowPushT const sizes = bestRowPush(box, orientations[o], rowHeight, rows);
                    FindLocationGroupsPushT const push{rows.m_First,
                                                       rows.m_Last,
                                                       rows.m_Step,
                                                       target.rows(),
                                                       target.stride(),
                                                       static_cast<std::int32_t>(slice.m_Rows),
                                                       static_cast<std::int32_t>(slice.m_Stride),
                                                       sizes.m_IslandWidth,
                                                       sizes.m_IslandHeight,
                                                       sizes.m_ExtentWidth,
                                                       sizes.m_ExtentHeight,
                                                       sizes.m_RowHeight,
                                                       sizes.m_FailOnNoSpace,
                                                       sizes.m_BoxWidth,
                                                       sizes.m_BoxHeight,
                                                       targetSwapped.rows(),
                                                       targetSwapped.stride(),
                                                       0,
                                                       0,
                                                       groupBuffer.rows(),
                                                       groupBuffer.stride(),
                                                       group.empty() ? 1 : 0,
                                                       groupSwapped.rows(),
                                                       groupSwapped.stride(),
                                                       frozen.rows(),
                                                       frozen.stride(),
                                                       gapWeight,
                                                       contactWeight,
                                                       groupFactor};
                    recordDispatch(commandBuffer, *m_FindLocationGroupsPipeline,
                                   m_OrientationPools[o].findLocationSet(), &push, sizeof(push),
                                   {DispatchKindT::FindLocationGroups, static_cast<std::uint32_t>(o),
                                    workgroupsFor(candidates, m_RowsPerWorkgroup)});
                }

                vk::MemoryBarrier const rowsWritten(vk::AccessFlagBits::eShaderWrite,
                                                    vk::AccessFlagBits::eShaderRead);
                commandBuffer.pipelineBarrier(vk::PipelineStageFlagBits::eComputeShader,
                                              vk::PipelineStageFlagBits::eComputeShader, {}, rowsWritten, {},
                                              {});

                for (std::size_t o = 0; o < count; ++o)
                {
                    GroupedOrientationT const& search = m_GroupedOrientations[o];
                    std::uint32_t const candidates = search.sweptCandidates();
                    if (candidates == 0)
                        continue;
                    FindBestRowGroupsPushT const push{search.m_RowData.m_First, search.m_RowData.m_Last,
                                                      search.m_RowData.m_Step};
                    recordDispatch(commandBuffer, *m_FindBestRowGroupsPipeline,
                                   m_OrientationPools[o].findBestRowSet(), &push, sizeof(push),
                                   {DispatchKindT::FindBestRowGroups, static_cast<std::uint32_t>(o),
                                    workgroupsFor(candidates, kBestRowGroupsCandidatesPerWorkgroup)});
                }

                vk::MemoryBarrier const recordsWritten(vk::AccessFlagBits::eShaderWrite,
                                                       vk::AccessFlagBits::eTransferRead);
                commandBuffer.pipelineBarrier(vk::PipelineStageFlagBits::eComputeShader,
                                              vk::PipelineStageFlagBits::eTransfer, {}, recordsWritten, {},
                                              {});
            });
        for (std::size_t o = 0; o < count; ++o)
        {
            GroupedOrientationT const& search = m_GroupedOrientations[o];
            if (search.sweptCandidates() != 0)
                m_MemoryManager.CopyAsync(*search.m_BlockBestReadback.allocation(),
                                          *search.m_BlockBest.allocation(), search.m_BlockBest.bytes());
        }
    }
    m_Queue->flush();

    // The edge rows on the CPU while the GPU works. Should a walk fail, the
    // GPU's work completes before the buffers it writes can be touched again.
    try
    {
        for (std::size_t o = 0; o < count; ++o)
        {
            GroupedOrientationT const& search = m_GroupedOrientations[o];
            if (search.m_Active)
                walkGroupEdges(edges, box, orientations[o], search.m_Range, group, result);
        }
    }
    catch (...)
    {
        try
        {
            m_Queue->waitIdle();
        }
        catch (...)
        {
            // The walk's failure is the one to report.
        }
        throw;
    }

    m_Queue->waitIdle();
    // The band uploads recorded before the search have run.
    m_CopyScanlinesPipeline->recycleDescriptorSets();

    gpu::BestBlockT best;
    for (std::size_t o = 0; o < count; ++o)
    {
        GroupedOrientationT const& search = m_GroupedOrientations[o];
        if (search.sweptCandidates() == 0)
            continue;
        MappedMemoryT const mapped(search.m_BlockBestReadback.allocation());
        auto const* records = static_cast<BestRowRecordT const*>(mapped.data());
        for (std::size_t k = 0; k < search.m_BlockBestReadback.size(); ++k)
            best.offer(o, records[k], search.m_RowData.m_First);
    }
    // Of equal costs the edge walk's position stays.
    LocationSearchResultT const found = best.result(orientations, rowHeight);
    if (found.m_Cost < result.m_Cost)
        result.take(found);
    return result;
}

} // namespace tgrx_core::vulkan
