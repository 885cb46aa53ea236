// The CUDA device's location search without groups. Per orientation, on
// the orientation's own stream: cudaFindLocation walks every candidate row
// (one warp per row) to its leftmost collision-free x, cudaFindBestRow
// scores the rows and keeps the cheapest of each block of 512. All
// orientations' block records come back in one copy after one device-wide
// synchronisation, and the host takes the cheapest; of equal costs the
// lower orientation index, then the lower block wins.
//
// Unlike the CPU walk, which stops at the first row whose leftmost position
// lies inside the extents, every candidate row is scored: the GPU finds the
// cheapest row of the whole range. The rows go in chunks of whole best-row
// blocks, with a wait and a look at the cancel flag between two chunks.

#include "device/cuda/cuda_device.hpp"

#include "device/cuda/kernels.hpp"
#include "device/gpu_search.hpp"
#include "device/group_edge_search.hpp"
#include "island/orientation.hpp"
#include "island/orientation_container.hpp"
#include "pack/stage.hpp"
#include "pack/stage_params.hpp"

#include <algorithm>
#include <stdexcept>

namespace tgrx_core::cuda
{

static_assert(gpu::kSearchChunkCandidates % kBestRowBlock == 0);

LocationSearchResultT CudaDeviceT::findLocation(BucketScanlinesT const& box, BucketIslandT const& island)
{
    if (!m_GroupsTogether)
        return findLocationForIslandNonGrouped(box, island);
    return findLocationForIslandGrouped(box, island, RunnerGroupEdgesT(*this));
}

float CudaDeviceT::pixelSize() const
{
    StageParamsT const& params = runner()->getParams();
    return params.getPixelPerfectAlignEnabled() ? params.getInvTexSize() : 0.0f;
}

ScanlineDimensionsT CudaDeviceT::dimensions(BucketScanlinesT const& box, OrientationT const& orientation,
                                            float rowHeight) const
{
    ScanlineArrayT const& scanlines = orientation.getScanlines();
    return {scanlines.width(),
            scanlines.height(),
            static_cast<float>(box.m_ExtentW),
            static_cast<float>(box.m_ExtentH),
            rowHeight,
            static_cast<std::uint8_t>(runner()->getStage().failOnNoSpace() ? 1 : 0),
            static_cast<float>(box.m_Width),
            static_cast<float>(box.m_Height)};
}

CudaDeviceIslandDataT const& CudaDeviceT::islandData(BucketIslandT const& island) const
{
    auto const* data = dynamic_cast<CudaDeviceIslandDataT const*>(island.m_pDeviceData.get());
    if (data == nullptr)
        throw std::logic_error("An island entry without the CUDA device's data");
    std::size_t const count = island.orientations() != nullptr ? island.orientations()->size() : 0;
    if (data->orientations().size() < count)
        throw std::logic_error("Island data older than the island's orientations");
    return *data;
}

LocationSearchResultT CudaDeviceT::findLocationForIslandNonGrouped(BucketScanlinesT const& box,
                                                                   BucketIslandT const& island)
{
    StageParamsT const& params = runner()->getParams();
    gpu::SearchIslandT const search = gpu::searchIsland(*this, island);
    float const rowHeight = search.m_RowHeight;
    std::size_t const count = search.m_Count;
    if (count == 0)
        return gpu::emptyResult(rowHeight);
    OrientationContainerT const& orientations = *search.m_pOrientations;
    CudaDeviceIslandDataT const& data = islandData(island);
    CudaBoxDataT const& record = boxRecord(box);

    bool const pixelPerfect = params.getPixelPerfectAlignEnabled();
    RowDataT const rows =
        nonGroupedRowData(box.m_Scanlines.rowCount(), pixelPerfect ? params.getPixelPrecisionFactor() : 1);
    auto const candidates = static_cast<std::uint32_t>(candidateCount(rows));
    std::size_t const padded = paddedCandidates(candidates);
    std::size_t const blocks = bestRowBlocks(candidates);
    m_RowBestX.resize(count * padded);
    m_RowMeasure.resize(count * padded);
    m_RowCosts.resize(count * blocks);
    m_RowCostsHost.resize(count * blocks);
    // Streams come with the islands; a search outside a prepared work item
    // makes its own.
    m_Streams.ensure(count);

    float const pixel = pixelSize();
    ScanlinesBufferAccessT const target = record.occupied().m_Full.m_Device.access();
    for (std::uint32_t first = 0; first < candidates; first += m_ChunkCandidates)
    {
        if (first != 0)
        {
            checkError(runtime().deviceSynchronize());
            gpu::stopIfCancelled(*this);
        }
        // The chunk's candidates are the search's from `first` on: their
        // rows, x and measure slots and best-row blocks.
        std::uint32_t const chunk = std::min(m_ChunkCandidates, candidates - first);
        RowDataT const chunkRows{candidateRow(rows, static_cast<int>(first)),
                                 candidateRow(rows, static_cast<int>(first + chunk - 1)), rows.m_Step};
        for (std::size_t i = 0; i < count; ++i)
        {
            if (gpu::orientationSkipped(*this, i))
                continue;
            OrientationT const& orientation = orientations[i];
            ScanlinesBufferAccessT const shape = data.orientations()[i].m_Scanlines.m_Device.access();
            ScanGenericIT<int>* const bestX = m_RowBestX.data() + i * padded + first;
            float* const measure = m_RowMeasure.data() + i * padded + first;
            launchFindLocationKernel<CudaFindLocationLanuncherT>(
                launchOn(findLocationShape(chunk), m_Streams[i]), pixel, chunkRows, target, shape, bestX,
                measure);
            launchFindBestRowKernel(launchOn(findBestRowShape(chunk), m_Streams[i]), chunkRows, bestX,
                                    measure, dimensions(box, orientation, rowHeight),
                                    m_RowCosts.data() + i * blocks + first / kBestRowBlock);
        }
    }
    // On the default stream: it starts once every orientation's work is done.
    checkError(runtime().memcpyAsync(m_RowCostsHost.data(), m_RowCosts.data(), m_RowCosts.bytes(),
                                     MemcpyKindT::DeviceToHost, nullptr));
    checkError(runtime().deviceSynchronize());

    gpu::BestBlockT best;
    for (std::size_t i = 0; i < count; ++i)
    {
        if (gpu::orientationSkipped(*this, i))
            continue;
        for (std::size_t b = 0; b < blocks; ++b)
            best.offer(i, m_RowCostsHost.data()[i * blocks + b]);
    }
    return best.result(orientations, rowHeight);
}

} // namespace tgrx_core::cuda
