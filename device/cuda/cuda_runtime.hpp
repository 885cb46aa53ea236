#pragma once
// The CUDA device's layer over the CUDA runtime. Every runtime call of the
// device goes through the active RuntimeT, so this header needs no CUDA
// headers and the device code compiles, links and runs its logic on a
// machine without the toolkit or without a GPU:
//
//   - the real runtime (device/cuda/real_runtime.cu, built where nvcc is
//     found) forwards each call to the CUDA runtime and launches the kernels
//     compiled into the executable;
//   - without nvcc the active runtime reports every call as failing with
//     cudaErrorInsufficientDriver, as the real runtime does on a machine
//     without the driver: discovery then finds no device;
//   - tests install an emulated runtime (device/cuda/emulated_runtime.hpp)
//     that keeps "device" memory in host memory and runs the kernels' CPU
//     emulation.
//
// Statuses are the CUDA runtime's cudaError_t values; cuda::checkError turns
// any other than success into std::runtime_error "Cuda error". Kernel
// launches report nothing themselves: as with <<<...>>>, a bad launch shows
// in the next getLastError.

#include "device/include/deviceCudaCommon/kernel_params.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tgrx_core::cuda
{

// cudaError_t values.
using CudaErrorT = int;
inline constexpr CudaErrorT kCudaSuccess = 0;
inline constexpr CudaErrorT kCudaErrorInvalidValue = 1;
inline constexpr CudaErrorT kCudaErrorMemoryAllocation = 2;
inline constexpr CudaErrorT kCudaErrorInvalidConfiguration = 9;
inline constexpr CudaErrorT kCudaErrorInsufficientDriver = 35;
inline constexpr CudaErrorT kCudaErrorNoDevice = 100;
inline constexpr CudaErrorT kCudaErrorInvalidDevice = 101;
inline constexpr CudaErrorT kCudaErrorInvalidResourceHandle = 400;

// A CUDA stream (cudaStream_t); null is the default stream.
using StreamT = void*;

// cudaMemcpyKind.
enum class MemcpyKindT
{
    HostToHost = 0,
    HostToDevice = 1,
    DeviceToHost = 2,
    DeviceToDevice = 3,
};

// What the device list reads of a GPU's properties.
struct DevicePropertiesT
{
    // Up to the runtime's terminating zero.
    std::string m_Name;
    std::array<std::uint8_t, 16> m_Uuid{};
    int m_Major = 0;
    int m_Minor = 0;
};

// Grid, block, dynamic shared memory and stream of one kernel launch.
struct KernelLaunchParamsT
{
    std::uint32_t m_Grid = 0;
    std::uint32_t m_Block = 0;
    std::uint32_t m_SharedBytes = 0;
    StreamT m_Stream = nullptr;
};

class RuntimeT
{
public:
    virtual ~RuntimeT();

    // count is left alone on failure.
    virtual CudaErrorT getDeviceCount(int& count) = 0;
    virtual CudaErrorT getDeviceProperties(DevicePropertiesT& properties, int device) = 0;
    virtual CudaErrorT setDevice(int device) = 0;

    virtual CudaErrorT mallocDevice(void** pointer, std::size_t bytes) = 0;
    // A null pointer is no error.
    virtual CudaErrorT freeDevice(void* pointer) = 0;
    // Pinned (page-locked) host memory.
    virtual CudaErrorT mallocHost(void** pointer, std::size_t bytes) = 0;
    virtual CudaErrorT freeHost(void* pointer) = 0;
    virtual CudaErrorT memcpy(void* destination, void const* source, std::size_t bytes, MemcpyKindT kind) = 0;
    virtual CudaErrorT memcpyAsync(void* destination, void const* source, std::size_t bytes, MemcpyKindT kind,
                                   StreamT stream) = 0;
    virtual CudaErrorT streamCreate(StreamT& stream) = 0;
    virtual CudaErrorT streamDestroy(StreamT stream) = 0;
    // The error of the last failed call or launch, which it clears.
    virtual CudaErrorT getLastError() = 0;
    virtual CudaErrorT deviceSynchronize() = 0;

    // Kernel launches. pixelStep > 0 selects the find-location form that
    // snaps x to multiples of it; 0 the form that leaves x as it is.
    virtual void launchFindLocation(KernelLaunchParamsT const& launch, std::int32_t pixelStep,
                                    RowDataT rowData, ScanlinesBufferAccessT target,
                                    ScanlinesBufferAccessT island, ScanGenericIT<int>* bestX,
                                    float* measure) = 0;
    virtual void launchFindBestRow(KernelLaunchParamsT const& launch, RowDataT rowData,
                                   ScanGenericIT<int> const* bestX, float const* measure,
                                   ScanlineDimensionsT dims, RowCostInfoT* out) = 0;
    virtual void launchFindLocationGroups(KernelLaunchParamsT const& launch, std::int32_t pixelStep,
                                          RowDataT rowData, ScanlinesBufferAccessT target,
                                          ScanlinesBufferAccessT island, ScanlinesBufferAccessGroupsT groups,
                                          ScanlineDimensionsT dims, CudaCostParamsGroupsT weights,
                                          ScanGenericIT<int>* bestX, float* cost) = 0;
    virtual void launchFindBestRowGroups(KernelLaunchParamsT const& launch, RowDataT rowData,
                                         ScanGenericIT<int> const* bestX, float const* cost,
                                         ScanlineDimensionsT dims, RowCostInfoT* out) = 0;
    virtual void launchResetScanlines(KernelLaunchParamsT const& launch, ScanlinesBufferAccessT buffer) = 0;
    virtual void launchCopyScanlines(KernelLaunchParamsT const& launch, ScanlinesBufferAccessT destination,
                                     ScanlinesBufferAccessT source, std::int32_t rowOffset,
                                     std::int32_t columns) = 0;
};

// The active runtime: the real one where the CUDA backend is built, else one
// without a driver, unless a ScopedRuntimeT installed another.
RuntimeT& runtime();

// Makes another runtime the active one for its lifetime (tests). Install it
// before any CUDA object exists and remove it after the last is gone.
class ScopedRuntimeT
{
public:
    explicit ScopedRuntimeT(RuntimeT& runtime);
    ~ScopedRuntimeT();
    ScopedRuntimeT(ScopedRuntimeT const&) = delete;
    ScopedRuntimeT& operator=(ScopedRuntimeT const&) = delete;

private:
    RuntimeT* m_pPrevious;
};

// Returns on success; otherwise throws std::runtime_error "Cuda error" (the
// runtime's own text is not part of it and nothing is printed). The second
// form names the call site for a debugger; the message is the same.
void checkError(CudaErrorT status);
void checkError(CudaErrorT status, char const* file, int line);

// Releases host memory of a scanline buffer: nothing for null, free() when
// not pinned, cudaFreeHost (checked) when pinned.
void freeHostBuffer(bool const& pinned, void* pointer);

} // namespace tgrx_core::cuda
