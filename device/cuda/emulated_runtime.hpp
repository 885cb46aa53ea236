#pragma once
// A CUDA runtime without a GPU, for tests: "device" memory is host memory,
// every copy is done when it is asked for (so asynchronous work is complete
// at once, which is one valid order of a GPU's streams), and kernel launches
// run the kernels' CPU emulation (device/cuda/kernel_emulation.hpp).
//
// It checks what a GPU would refuse or what would corrupt memory there:
// copies between host and device in the wrong direction or beyond an
// allocation, frees of pointers it did not hand out, streams it does not know,
// and launch shapes the kernels cannot run with; each gives the CUDA status a
// real runtime returns (cudaErrorInvalidValue, cudaErrorInvalidResourceHandle,
// cudaErrorInvalidConfiguration). It counts its work for the tests and can be
// told to fail: no driver, a device's properties, or allocations.
//
// Thread-safe: packer threads of one process may share it.

#include "device/cuda/cuda_runtime.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace tgrx_core::cuda
{

// Which kernel a launch ran.
enum class KernelIdT
{
    FindLocation,
    FindBestRow,
    FindLocationGroups,
    FindBestRowGroups,
    ResetScanlines,
    CopyScanlines,
};

struct KernelLaunchRecordT
{
    KernelIdT m_Kernel;
    KernelLaunchParamsT m_Launch;
    // The find-location kernels' pixel step (0: no snapping).
    std::int32_t m_PixelStep = 0;
};

// What the runtime has done so far.
struct EmulatedRuntimeStatsT
{
    std::size_t m_LiveDeviceAllocations = 0;
    std::size_t m_LivePinnedAllocations = 0;
    std::size_t m_LiveStreams = 0;
    std::uint64_t m_BytesToDevice = 0;
    std::uint64_t m_BytesToHost = 0;
    std::uint64_t m_Copies = 0;
    std::uint64_t m_Synchronizations = 0;
    std::vector<KernelLaunchRecordT> m_Launches;
};

class EmulatedRuntimeT final : public RuntimeT
{
public:
    // One capable device (compute capability 8.6) at ordinal 0.
    EmulatedRuntimeT();
    ~EmulatedRuntimeT() override;

    // -- what discovery sees ---------------------------------------------------
    void setDevices(std::vector<DevicePropertiesT> devices);
    // getDeviceCount fails with this status (cudaErrorInsufficientDriver:
    // no driver installed); kCudaSuccess undoes it.
    void setDeviceCountError(CudaErrorT error);
    // getDeviceProperties of this ordinal fails with this status.
    void setPropertiesError(int device, CudaErrorT error);

    // -- failures ----------------------------------------------------------------
    // The next `successes` device or pinned allocations succeed, every later
    // one fails with cudaErrorMemoryAllocation; std::nullopt: none fails.
    void failAllocationsAfter(std::optional<std::size_t> successes);

    EmulatedRuntimeStatsT stats() const;
    void clearLaunches();
    int currentDevice() const;

    // -- RuntimeT ----------------------------------------------------------------
    CudaErrorT getDeviceCount(int& count) override;
    CudaErrorT getDeviceProperties(DevicePropertiesT& properties, int device) override;
    CudaErrorT setDevice(int device) override;
    CudaErrorT mallocDevice(void** pointer, std::size_t bytes) override;
    CudaErrorT freeDevice(void* pointer) override;
    CudaErrorT mallocHost(void** pointer, std::size_t bytes) override;
    CudaErrorT freeHost(void* pointer) override;
    CudaErrorT memcpy(void* destination, void const* source, std::size_t bytes, MemcpyKindT kind) override;
    CudaErrorT memcpyAsync(void* destination, void const* source, std::size_t bytes, MemcpyKindT kind,
                           StreamT stream) override;
    CudaErrorT streamCreate(StreamT& stream) override;
    CudaErrorT streamDestroy(StreamT stream) override;
    CudaErrorT getLastError() override;
    CudaErrorT deviceSynchronize() override;

    void launchFindLocation(KernelLaunchParamsT const& launch, std::int32_t pixelStep, RowDataT rowData,
                            ScanlinesBufferAccessT target, ScanlinesBufferAccessT island,
                            ScanGenericIT<int>* bestX, float* measure) override;
    void launchFindBestRow(KernelLaunchParamsT const& launch, RowDataT rowData,
                           ScanGenericIT<int> const* bestX, float const* measure, ScanlineDimensionsT dims,
                           RowCostInfoT* out) override;
    void launchFindLocationGroups(KernelLaunchParamsT const& launch, std::int32_t pixelStep, RowDataT rowData,
                                  ScanlinesBufferAccessT target, ScanlinesBufferAccessT island,
                                  ScanlinesBufferAccessGroupsT groups, ScanlineDimensionsT dims,
                                  CudaCostParamsGroupsT weights, ScanGenericIT<int>* bestX,
                                  float* cost) override;
    void launchFindBestRowGroups(KernelLaunchParamsT const& launch, RowDataT rowData,
                                 ScanGenericIT<int> const* bestX, float const* cost, ScanlineDimensionsT dims,
                                 RowCostInfoT* out) override;
    void launchResetScanlines(KernelLaunchParamsT const& launch, ScanlinesBufferAccessT buffer) override;
    void launchCopyScanlines(KernelLaunchParamsT const& launch, ScanlinesBufferAccessT destination,
                             ScanlinesBufferAccessT source, std::int32_t rowOffset,
                             std::int32_t columns) override;

private:
    enum class MemoryT
    {
        Device,
        Pinned,
    };

    CudaErrorT allocate(MemoryT memory, void** pointer, std::size_t bytes);
    CudaErrorT release(MemoryT memory, void* pointer);
    CudaErrorT copy(void* destination, void const* source, std::size_t bytes, MemcpyKindT kind);
    // The range lies inside one device allocation.
    bool isDeviceRange(void const* pointer, std::size_t bytes) const;
    bool isDevicePointer(void const* pointer) const;
    CudaErrorT fail(CudaErrorT error);
    // Checks the stream, records the launch and runs it; a failure becomes
    // the last error.
    template <typename RunT>
    void launch(KernelIdT kernel, KernelLaunchParamsT const& params, std::int32_t pixelStep, RunT const& run);

    mutable std::mutex m_Mutex;
    std::vector<DevicePropertiesT> m_Devices;
    CudaErrorT m_DeviceCountError = kCudaSuccess;
    std::map<int, CudaErrorT> m_PropertiesErrors;
    std::optional<std::size_t> m_AllocationsLeft;
    int m_CurrentDevice = 0;
    // Base address -> (bytes, kind).
    std::map<std::uintptr_t, std::pair<std::size_t, MemoryT>> m_Allocations;
    std::set<StreamT> m_Streams;
    std::uintptr_t m_NextStream = 1;
    CudaErrorT m_LastError = kCudaSuccess;
    EmulatedRuntimeStatsT m_Stats;
};

} // namespace tgrx_core::cuda
