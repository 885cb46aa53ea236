// The Vulkan device's location search without groups. Recordings on the
// device's queue, behind the uploads recorded before them: FindLocation walks
// every candidate row of every orientation to its leftmost collision-free x
// (one 32-lane warp per row), FindBestRow scores the rows and keeps the
// cheapest of each block of 512; the block records of all orientations come
// back in one copy after the last submission and wait, and the host takes
// the cheapest; of equal costs the lower orientation index, then the lower
// block wins. The rows go in chunks of whole best-row blocks, each submitted
// and waited for, with a look at the cancel flag between two chunks.
//
// Each orientation binds its own ranges of the shared x, measure and record
// buffers and its own island slice, through the two descriptor sets of its
// orientation pool, which every search rewrites: the previous search has
// waited, so no recorded command still uses them.

#include "device/vulkan/vulkan_device.hpp"

#include "device/gpu_search.hpp"
#include "island/orientation.hpp"
#include "island/orientation_container.hpp"
#include "pack/stage.hpp"
#include "pack/stage_params.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

namespace tgrx_core::vulkan
{

static_assert(gpu::kSearchChunkCandidates % kBestRowCandidatesPerWorkgroup == 0);

namespace
{

vk::WriteDescriptorSet storageWrite(vk::DescriptorSet set, std::uint32_t binding,
                                    vk::DescriptorBufferInfo const& info)
{
    return vk::WriteDescriptorSet(set, binding, 0, vk::DescriptorType::eStorageBuffer, nullptr, info);
}

vk::DescriptorBufferInfo wholeBuffer(ScanlinesBufferBaseT const& buffer)
{
    StorageBindingT const binding = buffer.storageBinding();
    return {binding.m_Buffer, 0, binding.m_Range};
}

} // namespace

vk::DescriptorBufferInfo VulkanDeviceT::sliceBinding(OrientationSliceT const& slice) const
{
    // A slice of no words still owns one aligned word range (sliceSpan).
    return m_IslandDataBuffer.range(slice.m_WordOffset, std::max<std::uint32_t>(slice.m_Words, 1));
}

vk::DescriptorBufferInfo VulkanDeviceT::occupiedBinding(ScanlinesPairT const& pair)
{
    return wholeBuffer(pair.m_Main.deviceBuffer());
}

void VulkanDeviceT::writeSearchSet(vk::DescriptorSet& slot, OrientationDescriptorPoolT& pool,
                                   ComputePipelineT const& pipeline,
                                   std::initializer_list<vk::DescriptorBufferInfo> buffers) const
{
    // At most the nine buffers of FindLocationGroups.
    std::array<vk::WriteDescriptorSet, kFindLocationGroupsPipeline.m_Bindings> writes;
    if (buffers.size() > writes.size())
        throw std::logic_error("More buffers than a search set binds");
    if (!slot)
        slot = pool.allocateSet(pipeline.descriptorSetLayout());
    std::uint32_t binding = 0;
    for (vk::DescriptorBufferInfo const& info : buffers)
    {
        writes[binding] = storageWrite(slot, binding, info);
        ++binding;
    }
    m_LogicalDevice.device.updateDescriptorSets(
        vk::ArrayProxy<vk::WriteDescriptorSet const>(binding, writes.data()), {});
}

void VulkanDeviceT::recordDispatch(vk::CommandBuffer& commandBuffer, ComputePipelineT const& pipeline,
                                   vk::DescriptorSet set, void const* push, std::uint32_t pushBytes,
                                   DispatchT const& dispatch)
{
    vk::PipelineLayout const layout = pipeline.pipelineLayout();
    commandBuffer.pushConstants(layout, vk::ShaderStageFlagBits::eCompute, 0, pushBytes, push);
    commandBuffer.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline.pipeline());
    commandBuffer.bindDescriptorSets(vk::PipelineBindPoint::eCompute, layout, 0, set, {});
    if (dispatch.m_FirstWorkgroup == 0)
        commandBuffer.dispatch(dispatch.m_Workgroups, 1, 1);
    else
        commandBuffer.dispatchBase(dispatch.m_FirstWorkgroup, 0, 0, dispatch.m_Workgroups, 1, 1);
    m_Dispatches.push_back(dispatch);
}

void VulkanDeviceT::setSearchChunkCandidates(std::uint32_t candidates)
{
    if (candidates == 0 || candidates % kBestRowCandidatesPerWorkgroup != 0)
        throw std::invalid_argument("Search chunks are whole best-row blocks");
    m_ChunkCandidates = candidates;
}

void VulkanDeviceT::recordSearchStart(vk::CommandBuffer& commandBuffer)
{
    // The uploads recorded before and the previous search's writes come
    // before this search's reads.
    vk::MemoryBarrier const barrier(vk::AccessFlagBits::eTransferWrite | vk::AccessFlagBits::eShaderWrite,
                                    vk::AccessFlagBits::eShaderRead);
    commandBuffer.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer |
                                      vk::PipelineStageFlagBits::eComputeShader,
                                  vk::PipelineStageFlagBits::eComputeShader, {}, barrier, {}, {});
}

std::int32_t VulkanDeviceT::pixelStep() const
{
    StageParamsT const& params = runner()->getParams();
    if (!params.getPixelPerfectAlignEnabled())
        return 0;
    return static_cast<std::int32_t>(
        std::roundf(params.getInvTexSize() * static_cast<float>(gpu::kScanIntegerResolution)));
}

FindBestRowPushT VulkanDeviceT::bestRowPush(BucketScanlinesT const& box, OrientationT const& orientation,
                                            float rowHeight, RowRangeT const& rows) const
{
    ScanlineArrayT const& scanlines = orientation.getScanlines();
    return {scanlines.width(),
            scanlines.height(),
            static_cast<float>(box.m_ExtentW),
            static_cast<float>(box.m_ExtentH),
            rowHeight,
            runner()->getStage().failOnNoSpace() ? 1 : 0,
            static_cast<float>(box.m_Width),
            static_cast<float>(box.m_Height),
            rows.m_First,
            rows.m_Last,
            rows.m_Step};
}

LocationSearchResultT VulkanDeviceT::findLocationForIslandNonGrouped(BucketScanlinesT const& box,
                                                                     BucketIslandT const& island)
{
    if (m_GroupsTogether)
        throw std::logic_error("A search without groups on a device of a grouped stage");
    m_Dispatches.clear();
    gpu::SearchIslandT const searched = gpu::searchIsland(*this, island);
    float const rowHeight = searched.m_RowHeight;
    std::size_t const count = searched.m_Count;
    if (count == 0)
        return gpu::emptyResult(rowHeight);
    OrientationContainerT const& orientations = *searched.m_pOrientations;
    VulkanDeviceIslandDataT const& data = islandData(island);
    VulkanBoxDataT& record = boxRecord(box);

    RowRangeT rows = box.boxRowRange();
    rows.m_Step = rows.m_Step >= 1 ? rows.m_Step : 1;
    SearchLayoutT const layout = searchLayout(rows, m_RowsPerWorkgroup, m_MinStorageBufferOffsetAlignment);
    m_LastLayout = layout;
    std::size_t const rowWords = layout.m_RowWords;
    std::size_t const recordStride = layout.m_RecordStride;

    // Every buffer grows before anything is recorded: the work recorded
    // since the last search does not use them, so none is in use.
    m_LocationBuffer->resize(count * rowWords);
    m_CostBuffer->resize(count * rowWords);
    if (count * recordStride > m_BestRowBuffer->size())
        m_BestRowBuffer->resize(count * recordStride);
    if (m_BestRowBuffer->size() > m_BestRowReadback->size())
        m_BestRowReadback->resize(m_BestRowBuffer->size());
    ensureOrientationPools(count);

    // The sets are written before anything is recorded, so a host-side
    // failure leaves the queue untouched.
    for (std::size_t o = 0; o < count; ++o)
    {
        if (gpu::orientationSkipped(*this, o))
            continue;
        OrientationDescriptorPoolT& pool = m_OrientationPools[o];
        writeSearchSet(pool.findLocationSet(), pool, *m_FindLocationPipeline,
                       {occupiedBinding(record.m_Occupied), sliceBinding(data.orientations()[o]),
                        m_LocationBuffer->range(o * rowWords, rowWords),
                        m_CostBuffer->range(o * rowWords, rowWords)});
        writeSearchSet(pool.findBestRowSet(), pool, *m_FindBestRowPipeline,
                       {m_LocationBuffer->range(o * rowWords, rowWords),
                        m_CostBuffer->range(o * rowWords, rowWords),
                        vk::DescriptorBufferInfo(m_BestRowBuffer->buffer(),
                                                 o * recordStride * sizeof(BestRowRecordT), VK_WHOLE_SIZE)});
    }

    std::int32_t const step = pixelStep();
    ScanlinesBufferBaseT const& target = record.m_Occupied.m_Main.deviceBuffer();
    if (m_ChunkCandidates % m_RowsPerWorkgroup != 0)
        throw std::logic_error("Search chunks are whole FindLocation workgroups");
    // Chunk by chunk: the workgroups of each chunk's candidates, dispatched
    // with their place in the whole range (the shaders see the workgroup
    // ids of a search in one piece), then a wait and a look at the cancel
    // flag before the next.
    for (std::uint32_t first = 0; first < layout.m_Candidates; first += m_ChunkCandidates)
    {
        if (first != 0)
        {
            synchronize();
            gpu::stopIfCancelled(*this);
        }
        bool const lastChunk = layout.m_Candidates - first <= m_ChunkCandidates;
        std::uint32_t const firstWorkgroup = first / m_RowsPerWorkgroup;
        std::uint32_t const workgroups =
            std::min(layout.m_Workgroups - firstWorkgroup, m_ChunkCandidates / m_RowsPerWorkgroup);
        std::uint32_t const firstBlock = first / kBestRowCandidatesPerWorkgroup;
        std::uint32_t const blocks =
            std::min(layout.m_Blocks - firstBlock, m_ChunkCandidates / kBestRowCandidatesPerWorkgroup);
        m_Queue->enqueue(
            [&, first, lastChunk, firstWorkgroup, workgroups, firstBlock,
             blocks](vk::CommandBuffer& commandBuffer)
            {
                if (first == 0)
                    recordSearchStart(commandBuffer);
                for (std::size_t o = 0; o < count; ++o)
                {
                    if (gpu::orientationSkipped(*this, o))
                        continue;
                    OrientationSliceT const& slice = data.orientations()[o];
                    FindLocationPushT const push{rows.m_First,
                                                 rows.m_Last,
                                                 rows.m_Step,
                                                 target.rows(),
                                                 target.stride(),
                                                 static_cast<std::int32_t>(slice.m_Rows),
                                                 static_cast<std::int32_t>(slice.m_Stride),
                                                 step};
                    recordDispatch(commandBuffer, *m_FindLocationPipeline,
                                   m_OrientationPools[o].findLocationSet(), &push, sizeof(push),
                                   {DispatchKindT::FindLocation, static_cast<std::uint32_t>(o), workgroups,
                                    firstWorkgroup});
                }

                std::array<vk::BufferMemoryBarrier, 2> const rowsWritten{
                    vk::BufferMemoryBarrier(vk::AccessFlagBits::eShaderWrite, vk::AccessFlagBits::eShaderRead,
                                            VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED,
                                            m_LocationBuffer->buffer(), 0, VK_WHOLE_SIZE),
                    vk::BufferMemoryBarrier(vk::AccessFlagBits::eShaderWrite, vk::AccessFlagBits::eShaderRead,
                                            VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED,
                                            m_CostBuffer->buffer(), 0, VK_WHOLE_SIZE)};
                commandBuffer.pipelineBarrier(vk::PipelineStageFlagBits::eComputeShader,
                                              vk::PipelineStageFlagBits::eComputeShader, {}, {}, rowsWritten,
                                              {});

                for (std::size_t o = 0; o < count; ++o)
                {
                    if (gpu::orientationSkipped(*this, o))
                        continue;
                    FindBestRowPushT const push = bestRowPush(box, orientations[o], rowHeight, rows);
                    recordDispatch(
                        commandBuffer, *m_FindBestRowPipeline, m_OrientationPools[o].findBestRowSet(), &push,
                        sizeof(push),
                        {DispatchKindT::FindBestRow, static_cast<std::uint32_t>(o), blocks, firstBlock});
                }

                if (!lastChunk)
                    return;
                vk::BufferMemoryBarrier const recordsWritten(vk::AccessFlagBits::eShaderWrite,
                                                             vk::AccessFlagBits::eTransferRead,
                                                             VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED,
                                                             m_BestRowBuffer->buffer(), 0, VK_WHOLE_SIZE);
                commandBuffer.pipelineBarrier(vk::PipelineStageFlagBits::eComputeShader,
                                              vk::PipelineStageFlagBits::eTransfer, {}, {}, recordsWritten,
                                              {});
            });
    }
    m_MemoryManager.CopyAsync(*m_BestRowReadback->allocation(), *m_BestRowBuffer->allocation(),
                              m_BestRowBuffer->bytes());
    synchronize();
    // The band uploads recorded before the search have run.
    m_CopyScanlinesPipeline->recycleDescriptorSets();

    MappedMemoryT const mapped(m_BestRowReadback->allocation());
    auto const* records = static_cast<BestRowRecordT const*>(mapped.data());
    gpu::BestBlockT best;
    for (std::size_t o = 0; o < count; ++o)
    {
        if (gpu::orientationSkipped(*this, o))
            continue;
        for (std::size_t k = 0; k < layout.m_Blocks; ++k)
            best.offer(o, records[o * recordStride + k]);
    }
    return best.result(orientations, rowHeight);
}

} // namespace tgrx_core::vulkan
