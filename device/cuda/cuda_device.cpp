// The CUDA device's life, its box records, island data and the runner's
// notifications. The searches are in cuda_location_search.cpp and
// cuda_grouped_search.cpp.

#include "device/cuda/cuda_device.hpp"

#include "device/include/deviceCudaCommon/launch_shapes.hpp"

#include "island/orientation.hpp"
#include "island/orientation_container.hpp"
#include "pack/stage_params.hpp"

#include <algorithm>

namespace tgrx_core::cuda
{

namespace
{

constexpr float kIslandBufferGrowth = 1.2f;

ScanlinesBufferSetT standardSet()
{
    return ScanlinesBufferSetT(kFullSetDims, kStagingSetDims, true);
}

// Rows from..to of the array (to clamped to its last row) into the set,
// asynchronously. A band that starts past the array sends nothing but the
// reset.
void sendBand(ScanlinesBufferSetT& set, ScanlineArrayT const& array, std::size_t from, std::size_t to,
              bool reset)
{
    if (!array.empty())
        to = std::min(to, static_cast<std::size_t>(array.rowCount()) - 1);
    updateScanlines(set.m_Full, array, from, to, set.m_Staging, true, reset);
}

// The rows of an island of `rows` rows placed at row y.
void sendIslandRows(ScanlinesBufferSetT& set, ScanlineArrayT const& array, std::int32_t y, std::int32_t rows)
{
    if (y < 0 || rows < 1)
        return;
    auto const from = static_cast<std::size_t>(y);
    sendBand(set, array, from, from + static_cast<std::size_t>(rows) - 1, false);
}

// Rows from the first non-empty row of `covered` to its last row: what a
// group (or its swapped form) changed in `array`. A group without a
// non-empty row changed nothing, and nothing is sent.
void sendCoveredRows(ScanlinesBufferSetT& set, ScanlineArrayT const& array, ScanlineArrayT const& covered)
{
    if (covered.empty())
        return;
    std::int32_t const first = covered.firstNonEmptyRowCached();
    if (first < 0)
        return;
    sendBand(set, array, static_cast<std::size_t>(first), static_cast<std::size_t>(covered.rowCount()) - 1,
             false);
}

} // namespace

// ---- box records ----------------------------------------------------------------

CudaBoxDataT::CudaBoxDataT(CudaDeviceT& device, BucketScanlinesT const& box, bool groupsTogether)
    : m_pDevice(&device), m_pBox(&box), m_Occupied(standardSet())
{
    if (groupsTogether)
        m_OccupiedSwapped.emplace(standardSet());
}

void CudaBoxDataT::prepare()
{
    auto const whole = [](ScanlinesBufferSetT& set, ScanlineArrayT const& array)
    {
        if (array.empty())
            CudaDeviceT::clearSet(set);
        else
            updateScanlines(set.m_Full, array, 0, ScanlineArrayT::kLastRow, set.m_Staging, true, true);
    };
    whole(m_Occupied, m_pBox->m_Scanlines);
    if (m_OccupiedSwapped)
        whole(*m_OccupiedSwapped, m_pBox->m_GroupShapeScanlines);
}

void CudaBoxDataT::islandPlaced(LocationSearchResultT const& location)
{
    OrientationT const& orientation = *location.m_pOrientation;
    std::int32_t const rows = orientation.getScanlines().rowCount();
    CudaDeviceT& device = *m_pDevice;
    if (!device.m_GroupsTogether)
    {
        sendIslandRows(m_Occupied, m_pBox->m_Scanlines, location.m_Y, rows);
        return;
    }
    // The island went into the runner's group arrays; in the swapped array
    // its rows start at its x expressed in rows.
    StageRunnerT const& runner = *device.runner();
    sendIslandRows(*device.m_GroupBuffers, runner.getGroupScanlines(), location.m_Y, rows);
    ScanlineLocationT const swapped = swappedLocation(location.m_RowHeight, location.m_X, location.m_Y);
    sendIslandRows(*device.m_SwappedGroupBuffers, runner.getGroupShapeScanlines(), swapped.m_Y,
                   orientation.getSwappedScanlines().rowCount());
}

void CudaBoxDataT::groupCommitted()
{
    StageRunnerT const& runner = *m_pDevice->runner();
    sendCoveredRows(m_Occupied, m_pBox->m_Scanlines, runner.getGroupScanlines());
    if (m_OccupiedSwapped)
        sendCoveredRows(*m_OccupiedSwapped, m_pBox->m_GroupShapeScanlines, runner.getGroupShapeScanlines());
}

// ---- island data ------------------------------------------------------------------

void IslandScanlinesPairT::send(ScanlineArrayT const& scanlines)
{
    m_Host.setScanlines(scanlines, kIslandBufferGrowth);
    m_Device.upload(m_Host, true);
}

void CudaDeviceIslandDataT::init(BucketIslandT const& island)
{
    OrientationContainerT const* const orientations = island.orientations();
    std::size_t const count = orientations != nullptr ? orientations->size() : 0;
    if (m_Orientations.size() < count)
        m_Orientations.resize(count);
    bool const groupsTogether = island.m_pRunner->getParams().getGroupsTogether();
    for (std::size_t i = 0; i < count; ++i)
    {
        OrientationT const& orientation = (*orientations)[i];
        OrientationBuffersT& buffers = m_Orientations[i];
        buffers.m_Scanlines.send(orientation.getScanlines());
        if (groupsTogether)
        {
            if (!buffers.m_Swapped)
                buffers.m_Swapped.emplace();
            buffers.m_Swapped->send(orientation.getSwappedScanlines());
        }
    }
}

// ---- the device ---------------------------------------------------------------------

CudaDeviceT::StreamsT::~StreamsT()
{
    for (StreamT stream : m_Streams)
        runtime().streamDestroy(stream);
}

void CudaDeviceT::StreamsT::ensure(std::size_t count)
{
    if (m_Streams.size() >= count)
        return;
    // Destroyed from the back, so a failure leaves only live streams.
    while (!m_Streams.empty())
    {
        checkError(runtime().streamDestroy(m_Streams.back()));
        m_Streams.pop_back();
    }
    m_Streams.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
    {
        StreamT stream = nullptr;
        checkError(runtime().streamCreate(stream));
        m_Streams.push_back(stream);
    }
}

void CudaDeviceT::setSearchChunkCandidates(std::uint32_t candidates)
{
    if (candidates == 0 || candidates % kBestRowBlock != 0)
        throw std::invalid_argument("Search chunks are whole best-row blocks");
    m_ChunkCandidates = candidates;
}

CudaDeviceT::CudaDeviceT(StageRunnerT& runner, std::int32_t cudaDeviceIndex)
    : DeviceT(runner,
              DEVICE_HOOK_SCANLINES_RESET | DEVICE_HOOK_TARGET_SCANLINES_UPDATED | DEVICE_HOOK_BOX_FINISHED),
      m_CudaDeviceIndex(cudaDeviceIndex), m_GroupsTogether(runner.getParams().getGroupsTogether()), m_Boxes(1)
{
    checkError(runtime().setDevice(cudaDeviceIndex));
    m_RowBestX.resize(kInitialRowElements);
    m_RowMeasure.resize(kInitialRowElements);
    m_RowCosts.resize(kInitialRowCostRecords);
    m_RowCostsHost.resize(kInitialRowCostRecords);
    m_Boxes.max_load_factor(1.0f);
    if (m_GroupsTogether)
    {
        m_GroupBuffers.emplace(standardSet());
        m_FrozenBuffers.emplace(standardSet());
        m_SwappedGroupBuffers.emplace(standardSet());
    }
}

CudaDeviceT::~CudaDeviceT()
{
    // Work still in flight may read or write what goes below. A failure
    // here cannot be reported: the resources go anyway.
    runtime().deviceSynchronize();
}

std::unique_ptr<DeviceIslandDataT> CudaDeviceT::createIslandData()
{
    return std::make_unique<CudaDeviceIslandDataT>();
}

CudaBoxDataT& CudaDeviceT::boxRecord(BucketScanlinesT const& box)
{
    auto found = m_Boxes.find(&box);
    if (found != m_Boxes.end())
        return found->second;
    // Records of boxes the runner has dropped go first: their GPU memory
    // would otherwise stay for the device's life, and their addresses may
    // come back for other boxes.
    StageRunnerT const& owner = *runner();
    for (auto it = m_Boxes.begin(); it != m_Boxes.end();)
        it = owner.isBoxRecord(it->first) ? std::next(it) : m_Boxes.erase(it);
    CudaBoxDataT& record = m_Boxes.try_emplace(&box, *this, box, m_GroupsTogether).first->second;
    try
    {
        record.prepare();
    }
    catch (...)
    {
        // A record that never got its box would be found and searched later.
        m_Boxes.erase(&box);
        throw;
    }
    return record;
}

CudaBoxDataT const* CudaDeviceT::boxData(BucketScanlinesT const& box) const
{
    auto const found = m_Boxes.find(&box);
    return found == m_Boxes.end() ? nullptr : &found->second;
}

void CudaDeviceT::boxPrepared(BucketScanlinesT const& box)
{
    bool const known = m_Boxes.count(&box) != 0;
    CudaBoxDataT& record = boxRecord(box);
    // A new record was filled when it was made.
    if (known)
        record.prepare();
}

void CudaDeviceT::islandPlaced(BucketScanlinesT const& box, BucketIslandT const& /*island*/,
                               LocationSearchResultT const& location)
{
    if (location.m_pOrientation == nullptr)
        return;
    boxRecord(box).islandPlaced(location);
}

void CudaDeviceT::islandsPrepared()
{
    m_Streams.ensure(*maxOrientationCount());
}

void CudaDeviceT::clearSet(ScanlinesBufferSetT& set)
{
    resetScanlines(set.m_Full.m_Device, true);
    set.m_Full.m_Host.reset();
}

void CudaDeviceT::scanlinesReset()
{
    for (std::optional<ScanlinesBufferSetT>* set :
         {&m_GroupBuffers, &m_SwappedGroupBuffers, &m_FrozenBuffers})
    {
        if (*set)
            clearSet(**set);
    }
}

void CudaDeviceT::targetScanlinesUpdated()
{
    if (!m_GroupsTogether)
        return;
    StageRunnerT const& owner = *runner();
    // The partial group was added into the frozen scanlines: the rows it covers changed there.
    sendCoveredRows(*m_FrozenBuffers, owner.getFrozenScanlines(), owner.getGroupScanlines());
    clearSet(*m_GroupBuffers);
    clearSet(*m_SwappedGroupBuffers);
}

void CudaDeviceT::boxFinished(BucketScanlinesT const& box)
{
    if (!m_GroupsTogether)
        return;
    boxRecord(box).groupCommitted();
}

} // namespace tgrx_core::cuda
