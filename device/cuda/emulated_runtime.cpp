/*
 * Plays the CUDA runtime on the host: a table of the blocks handed out and a set of stream handles
 * decide which copies, frees and launches are accepted. Allocations go through allocate and
 * release, both memcpy forms through copy, and the kernel launches through launch, which calls the
 * CPU emulation with the requested shape. One mutex guards the state and is not recursive, so
 * fail, isDevicePointer and isDeviceRange take no lock and expect the caller to hold it. A failed
 * call leaves its status behind until getLastError reads and clears it.
 */
#include "device/cuda/emulated_runtime.hpp"

#include "device/cuda/kernel_emulation.hpp"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tgrx_core::cuda
{

EmulatedRuntimeT::EmulatedRuntimeT()
{
    DevicePropertiesT device;
    device.m_Name = "Emulated GPU";
    // A fixed pattern, the same in every instance: byte 0 is 0xe0, byte 1 is 0xe1 and so on.
    for (std::size_t i = 0; i < device.m_Uuid.size(); ++i)
        device.m_Uuid[i] = static_cast<std::uint8_t>(0xe0 + i);
    device.m_Major = 8;
    device.m_Minor = 6;
    m_Devices.push_back(device);
}

// Gives the blocks that were never freed back to the heap. The table's keys are the malloc
// addresses themselves, so they convert straight back to pointers. Streams are plain numbers and
// need no cleanup.
EmulatedRuntimeT::~EmulatedRuntimeT()
{
    for (auto const& [base, allocation] : m_Allocations)
        std::free(reinterpret_cast<void*>(base));
}

void EmulatedRuntimeT::setDevices(std::vector<DevicePropertiesT> devices)
{
    std::lock_guard const lock(m_Mutex);
    m_Devices = std::move(devices);
}

void EmulatedRuntimeT::setDeviceCountError(CudaErrorT error)
{
    std::lock_guard const lock(m_Mutex);
    m_DeviceCountError = error;
}

void EmulatedRuntimeT::setPropertiesError(int device, CudaErrorT error)
{
    std::lock_guard const lock(m_Mutex);
    m_PropertiesErrors[device] = error;
}

void EmulatedRuntimeT::failAllocationsAfter(std::optional<std::size_t> successes)
{
    std::lock_guard const lock(m_Mutex);
    m_AllocationsLeft = successes;
}

// Returns a copy made under the lock, so the caller holds a snapshot that later work does not
// change.
EmulatedRuntimeStatsT EmulatedRuntimeT::stats() const
{
    std::lock_guard const lock(m_Mutex);
    return m_Stats;
}

// Empties only the launch list; the counters and the live totals go on.
void EmulatedRuntimeT::clearLaunches()
{
    std::lock_guard const lock(m_Mutex);
    m_Stats.m_Launches.clear();
}

int EmulatedRuntimeT::currentDevice() const
{
    std::lock_guard const lock(m_Mutex);
    return m_CurrentDevice;
}

// Stores the status and hands it back, so a caller can fail in one return statement. The caller
// must hold m_Mutex. Successful calls do not touch m_LastError, so an earlier failure stays
// visible until getLastError.
CudaErrorT EmulatedRuntimeT::fail(CudaErrorT error)
{
    m_LastError = error;
    return error;
}

CudaErrorT EmulatedRuntimeT::getDeviceCount(int& count)
{
    std::lock_guard const lock(m_Mutex);
    // On failure count is left as it was.
    if (m_DeviceCountError != kCudaSuccess)
        return fail(m_DeviceCountError);
    count = static_cast<int>(m_Devices.size());
    return kCudaSuccess;
}

CudaErrorT EmulatedRuntimeT::getDeviceProperties(DevicePropertiesT& properties, int device)
{
    std::lock_guard const lock(m_Mutex);
    // Looked up before the range check, so an error can also be set for an ordinal outside the
    // device list.
    if (auto const found = m_PropertiesErrors.find(device); found != m_PropertiesErrors.end())
        return fail(found->second);
    if (device < 0 || device >= static_cast<int>(m_Devices.size()))
        return fail(kCudaErrorInvalidDevice);
    properties = m_Devices[static_cast<std::size_t>(device)];
    return kCudaSuccess;
}

CudaErrorT EmulatedRuntimeT::setDevice(int device)
{
    std::lock_guard const lock(m_Mutex);
    if (device < 0 || device >= static_cast<int>(m_Devices.size()))
        return fail(kCudaErrorInvalidDevice);
    m_CurrentDevice = device;
    return kCudaSuccess;
}

CudaErrorT EmulatedRuntimeT::allocate(MemoryT memory, void** pointer, std::size_t bytes)
{
    std::lock_guard const lock(m_Mutex);
    if (pointer == nullptr)
        return fail(kCudaErrorInvalidValue);
    if (m_AllocationsLeft)
    {
        // A used-up budget stays at 0, so allocations go on failing until failAllocationsAfter
        // sets a new one. Set to 2, it drops to 1 and then 0 over two calls, and the third fails.
        if (*m_AllocationsLeft == 0)
            return fail(kCudaErrorMemoryAllocation);
        --*m_AllocationsLeft;
    }
    // Zero bytes still give a distinct pointer, as cudaMalloc may.
    void* const storage = std::malloc(bytes == 0 ? 1 : bytes);
    if (storage == nullptr)
        return fail(kCudaErrorMemoryAllocation);
    // The table keeps the requested size, not the one byte obtained for an empty request, so no
    // address counts as inside a zero-byte block.
    m_Allocations[reinterpret_cast<std::uintptr_t>(storage)] = {bytes, memory};
    (memory == MemoryT::Device ? m_Stats.m_LiveDeviceAllocations : m_Stats.m_LivePinnedAllocations) += 1;
    *pointer = storage;
    return kCudaSuccess;
}

CudaErrorT EmulatedRuntimeT::release(MemoryT memory, void* pointer)
{
    std::lock_guard const lock(m_Mutex);
    if (pointer == nullptr)
        return kCudaSuccess;
    // The pointer must be the exact base address and the kind must match: an address inside a
    // block, or a pinned block given to freeDevice, is refused and nothing is released.
    auto const found = m_Allocations.find(reinterpret_cast<std::uintptr_t>(pointer));
    if (found == m_Allocations.end() || found->second.second != memory)
        return fail(kCudaErrorInvalidValue);
    m_Allocations.erase(found);
    (memory == MemoryT::Device ? m_Stats.m_LiveDeviceAllocations : m_Stats.m_LivePinnedAllocations) -= 1;
    std::free(pointer);
    return kCudaSuccess;
}

CudaErrorT EmulatedRuntimeT::mallocDevice(void** pointer, std::size_t bytes)
{
    return allocate(MemoryT::Device, pointer, bytes);
}

CudaErrorT EmulatedRuntimeT::freeDevice(void* pointer)
{
    return release(MemoryT::Device, pointer);
}

CudaErrorT EmulatedRuntimeT::mallocHost(void** pointer, std::size_t bytes)
{
    return allocate(MemoryT::Pinned, pointer, bytes);
}

CudaErrorT EmulatedRuntimeT::freeHost(void* pointer)
{
    return release(MemoryT::Pinned, pointer);
}

// Asks for a range of one byte, so a pointer into the middle of a device block qualifies as well
// as its base.
bool EmulatedRuntimeT::isDevicePointer(void const* pointer) const
{
    return isDeviceRange(pointer, 1);
}

bool EmulatedRuntimeT::isDeviceRange(void const* pointer, std::size_t bytes) const
{
    auto const address = reinterpret_cast<std::uintptr_t>(pointer);
    // upper_bound finds the first block that starts after the address, so the one before it is the
    // only block that can contain it. If there is none before, as for a null pointer, the address
    // lies in no block.
    auto found = m_Allocations.upper_bound(address);
    if (found == m_Allocations.begin())
        return false;
    --found;
    auto const& [size, memory] = found->second;
    // Offset plus length must fit in the block. For 64 bytes at address 1000, a range of 24 bytes
    // from 1040 gives 40 + 24 = 64 and passes; 25 bytes give 65 and fail.
    return memory == MemoryT::Device && address - found->first + bytes <= size;
}

CudaErrorT EmulatedRuntimeT::copy(void* destination, void const* source, std::size_t bytes, MemcpyKindT kind)
{
    std::lock_guard const lock(m_Mutex);
    // An empty copy succeeds before either pointer is looked at, and is not counted.
    if (bytes == 0)
        return kCudaSuccess;
    bool const toDevice = kind == MemcpyKindT::HostToDevice || kind == MemcpyKindT::DeviceToDevice;
    bool const fromDevice = kind == MemcpyKindT::DeviceToHost || kind == MemcpyKindT::DeviceToDevice;
    // The device side is checked over its full length. The host side only has to be non-null and
    // start outside device memory, because ordinary host memory is not in the table and its extent
    // is unknown here.
    bool const destinationOk = toDevice ? isDeviceRange(destination, bytes)
                                        : destination != nullptr && !isDevicePointer(destination);
    bool const sourceOk =
        fromDevice ? isDeviceRange(source, bytes) : source != nullptr && !isDevicePointer(source);
    if (!destinationOk || !sourceOk)
        return fail(kCudaErrorInvalidValue);
    // memmove rather than memcpy, because both ranges of a device-to-device copy may lie in one
    // allocation and overlap.
    std::memmove(destination, source, bytes);
    ++m_Stats.m_Copies;
    // A device-to-device copy raises m_Copies but neither of the byte totals.
    if (kind == MemcpyKindT::HostToDevice)
        m_Stats.m_BytesToDevice += bytes;
    if (kind == MemcpyKindT::DeviceToHost)
        m_Stats.m_BytesToHost += bytes;
    return kCudaSuccess;
}

CudaErrorT EmulatedRuntimeT::memcpy(void* destination, void const* source, std::size_t bytes,
                                    MemcpyKindT kind)
{
    return copy(destination, source, bytes, kind);
}

CudaErrorT EmulatedRuntimeT::memcpyAsync(void* destination, void const* source, std::size_t bytes,
                                         MemcpyKindT kind, StreamT stream)
{
    {
        // The inner scope releases the lock before copy, which locks the same mutex again. A null
        // stream means the default stream and needs no entry in m_Streams.
        std::lock_guard const lock(m_Mutex);
        if (stream != nullptr && m_Streams.count(stream) == 0)
            return fail(kCudaErrorInvalidResourceHandle);
    }
    return copy(destination, source, bytes, kind);
}

CudaErrorT EmulatedRuntimeT::streamCreate(StreamT& stream)
{
    std::lock_guard const lock(m_Mutex);
    // Handles count up from 1, so none is null, which stands for the default stream, and a
    // destroyed handle is not handed out again.
    stream = reinterpret_cast<StreamT>(m_NextStream++);
    m_Streams.insert(stream);
    ++m_Stats.m_LiveStreams;
    return kCudaSuccess;
}

CudaErrorT EmulatedRuntimeT::streamDestroy(StreamT stream)
{
    std::lock_guard const lock(m_Mutex);
    // erase returns 0 for an unknown handle, null included, so the live count drops only for a
    // stream that was really there.
    if (m_Streams.erase(stream) == 0)
        return fail(kCudaErrorInvalidResourceHandle);
    --m_Stats.m_LiveStreams;
    return kCudaSuccess;
}

CudaErrorT EmulatedRuntimeT::getLastError()
{
    std::lock_guard const lock(m_Mutex);
    // Reading resets the status: a second call gives kCudaSuccess unless something failed in
    // between. Launches return nothing, so this is how their failures are seen.
    CudaErrorT const last = m_LastError;
    m_LastError = kCudaSuccess;
    return last;
}

CudaErrorT EmulatedRuntimeT::deviceSynchronize()
{
    std::lock_guard const lock(m_Mutex);
    // Nothing can be pending, since copies and kernels finish before their calls return, so the
    // call is only counted.
    ++m_Stats.m_Synchronizations;
    return kCudaSuccess;
}

template <typename RunT>
void EmulatedRuntimeT::launch(KernelIdT kernel, KernelLaunchParamsT const& params, std::int32_t pixelStep,
                              RunT const& run)
{
    {
        std::lock_guard const lock(m_Mutex);
        if (params.m_Stream != nullptr && m_Streams.count(params.m_Stream) == 0)
        {
            fail(kCudaErrorInvalidResourceHandle);
            return;
        }
        // Recorded before the run, so a launch whose shape is then refused still appears in the
        // list, while one on an unknown stream does not.
        m_Stats.m_Launches.push_back({kernel, params, pixelStep});
    }
    try
    {
        // Runs without the lock, so kernels launched by several threads can overlap and other
        // runtime calls need not wait for them.
        run(LaunchShapeT{params.m_Grid, params.m_Block, params.m_SharedBytes});
    }
    catch (std::invalid_argument const&)
    {
        // The emulation throws std::invalid_argument for a shape it refuses, before any kernel
        // thread has run. Other exceptions pass through to the caller.
        std::lock_guard const lock(m_Mutex);
        fail(kCudaErrorInvalidConfiguration);
    }
}

void EmulatedRuntimeT::launchFindLocation(KernelLaunchParamsT const& params, std::int32_t pixelStep,
                                          RowDataT rowData, ScanlinesBufferAccessT target,
                                          ScanlinesBufferAccessT island, ScanGenericIT<int>* bestX,
                                          float* measure)
{
    launch(KernelIdT::FindLocation, params, pixelStep,
           [&](LaunchShapeT const& shape)
           { emulation::findLocation(shape, rowData, target, island, bestX, measure, pixelStep); });
}

void EmulatedRuntimeT::launchFindBestRow(KernelLaunchParamsT const& params, RowDataT rowData,
                                         ScanGenericIT<int> const* bestX, float const* measure,
                                         ScanlineDimensionsT dims, RowCostInfoT* out)
{
    // This kernel takes no pixel step, so its launch record holds 0.
    launch(KernelIdT::FindBestRow, params, 0,
           [&](LaunchShapeT const& shape)
           { emulation::findBestRow(shape, rowData, bestX, measure, dims, out); });
}

void EmulatedRuntimeT::launchFindLocationGroups(KernelLaunchParamsT const& params, std::int32_t pixelStep,
                                                RowDataT rowData, ScanlinesBufferAccessT target,
                                                ScanlinesBufferAccessT island,
                                                ScanlinesBufferAccessGroupsT groups, ScanlineDimensionsT dims,
                                                CudaCostParamsGroupsT weights, ScanGenericIT<int>* bestX,
                                                float* cost)
{
    launch(KernelIdT::FindLocationGroups, params, pixelStep,
           [&](LaunchShapeT const& shape)
           {
               emulation::findLocationGroups(shape, rowData, target, island, groups, dims, weights, bestX,
                                             cost, pixelStep);
           });
}

void EmulatedRuntimeT::launchFindBestRowGroups(KernelLaunchParamsT const& params, RowDataT rowData,
                                               ScanGenericIT<int> const* bestX, float const* cost,
                                               ScanlineDimensionsT dims, RowCostInfoT* out)
{
    launch(KernelIdT::FindBestRowGroups, params, 0,
           [&](LaunchShapeT const& shape)
           { emulation::findBestRowGroups(shape, rowData, bestX, cost, dims, out); });
}

void EmulatedRuntimeT::launchResetScanlines(KernelLaunchParamsT const& params, ScanlinesBufferAccessT buffer)
{
    launch(KernelIdT::ResetScanlines, params, 0,
           [&](LaunchShapeT const& shape) { emulation::resetScanlines(shape, buffer); });
}

void EmulatedRuntimeT::launchCopyScanlines(KernelLaunchParamsT const& params,
                                           ScanlinesBufferAccessT destination, ScanlinesBufferAccessT source,
                                           std::int32_t rowOffset, std::int32_t columns)
{
    launch(KernelIdT::CopyScanlines, params, 0,
           [&](LaunchShapeT const& shape)
           { emulation::copyScanlines(shape, destination, source, rowOffset, columns); });
}

} // namespace tgrx_core::cuda
