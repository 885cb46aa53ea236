// The CUDA runtime behind the CUDA device's runtime layer: each call goes to
// the runtime of the same name (statically linked; it loads the driver,
// libcuda.so.1, on first use), launches go to the kernel modules.

#include "device/cuda/cuda_runtime.hpp"
#include "device/include/deviceCuda/kernel_launch.hpp"

#include <cuda_runtime.h>

#include <cstring>

namespace tgrx_core::cuda
{

namespace
{

CudaErrorT status(cudaError_t error)
{
    return static_cast<CudaErrorT>(error);
}

cudaMemcpyKind kindOf(MemcpyKindT kind)
{
    switch (kind)
    {
    case MemcpyKindT::HostToHost:
        return cudaMemcpyHostToHost;
    case MemcpyKindT::HostToDevice:
        return cudaMemcpyHostToDevice;
    case MemcpyKindT::DeviceToHost:
        return cudaMemcpyDeviceToHost;
    case MemcpyKindT::DeviceToDevice:
        return cudaMemcpyDeviceToDevice;
    }
    return cudaMemcpyDefault;
}

class RealRuntimeT final : public RuntimeT
{
public:
    CudaErrorT getDeviceCount(int& count) override { return status(cudaGetDeviceCount(&count)); }

    CudaErrorT getDeviceProperties(DevicePropertiesT& properties, int device) override
    {
        cudaDeviceProp prop{};
        cudaError_t const error = cudaGetDeviceProperties(&prop, device);
        if (error != cudaSuccess)
            return status(error);
        properties.m_Name.assign(prop.name, strnlen(prop.name, sizeof(prop.name)));
        static_assert(sizeof(prop.uuid.bytes) == 16);
        std::memcpy(properties.m_Uuid.data(), prop.uuid.bytes, 16);
        properties.m_Major = prop.major;
        properties.m_Minor = prop.minor;
        return kCudaSuccess;
    }

    CudaErrorT setDevice(int device) override { return status(cudaSetDevice(device)); }
    CudaErrorT mallocDevice(void** pointer, std::size_t bytes) override
    {
        return status(cudaMalloc(pointer, bytes));
    }
    CudaErrorT freeDevice(void* pointer) override { return status(cudaFree(pointer)); }
    CudaErrorT mallocHost(void** pointer, std::size_t bytes) override
    {
        return status(cudaMallocHost(pointer, bytes));
    }
    CudaErrorT freeHost(void* pointer) override { return status(cudaFreeHost(pointer)); }
    CudaErrorT memcpy(void* destination, void const* source, std::size_t bytes, MemcpyKindT kind) override
    {
        return status(cudaMemcpy(destination, source, bytes, kindOf(kind)));
    }
    CudaErrorT memcpyAsync(void* destination, void const* source, std::size_t bytes, MemcpyKindT kind,
                           StreamT stream) override
    {
        return status(
            cudaMemcpyAsync(destination, source, bytes, kindOf(kind), static_cast<cudaStream_t>(stream)));
    }
    CudaErrorT streamCreate(StreamT& stream) override
    {
        cudaStream_t created = nullptr;
        cudaError_t const error = cudaStreamCreate(&created);
        if (error == cudaSuccess)
            stream = created;
        return status(error);
    }
    CudaErrorT streamDestroy(StreamT stream) override
    {
        return status(cudaStreamDestroy(static_cast<cudaStream_t>(stream)));
    }
    CudaErrorT getLastError() override { return status(cudaGetLastError()); }
    CudaErrorT deviceSynchronize() override { return status(cudaDeviceSynchronize()); }

    void launchFindLocation(KernelLaunchParamsT const& launch, std::int32_t pixelStep, RowDataT rowData,
                            ScanlinesBufferAccessT target, ScanlinesBufferAccessT island,
                            ScanGenericIT<int>* bestX, float* measure) override
    {
        kernels::launchFindLocation(launch, pixelStep, rowData, target, island, bestX, measure);
    }
    void launchFindBestRow(KernelLaunchParamsT const& launch, RowDataT rowData,
                           ScanGenericIT<int> const* bestX, float const* measure, ScanlineDimensionsT dims,
                           RowCostInfoT* out) override
    {
        kernels::launchFindBestRow(launch, rowData, bestX, measure, dims, out);
    }
    void launchFindLocationGroups(KernelLaunchParamsT const& launch, std::int32_t pixelStep, RowDataT rowData,
                                  ScanlinesBufferAccessT target, ScanlinesBufferAccessT island,
                                  ScanlinesBufferAccessGroupsT groups, ScanlineDimensionsT dims,
                                  CudaCostParamsGroupsT weights, ScanGenericIT<int>* bestX,
                                  float* cost) override
    {
        kernels::launchFindLocationGroups(launch, pixelStep, rowData, target, island, groups, dims, weights,
                                          bestX, cost);
    }
    void launchFindBestRowGroups(KernelLaunchParamsT const& launch, RowDataT rowData,
                                 ScanGenericIT<int> const* bestX, float const* cost, ScanlineDimensionsT dims,
                                 RowCostInfoT* out) override
    {
        kernels::launchFindBestRowGroups(launch, rowData, bestX, cost, dims, out);
    }
    void launchResetScanlines(KernelLaunchParamsT const& launch, ScanlinesBufferAccessT buffer) override
    {
        kernels::launchResetScanlines(launch, buffer);
    }
    void launchCopyScanlines(KernelLaunchParamsT const& launch, ScanlinesBufferAccessT destination,
                             ScanlinesBufferAccessT source, std::int32_t rowOffset,
                             std::int32_t columns) override
    {
        kernels::launchCopyScanlines(launch, destination, source, rowOffset, columns);
    }
};

} // namespace

RuntimeT& realRuntime()
{
    static RealRuntimeT real;
    return real;
}

} // namespace tgrx_core::cuda
