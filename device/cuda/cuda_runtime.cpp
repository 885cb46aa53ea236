/*
 * Keeps one process-wide pointer to the active runtime, through which device calls are routed. The
 * pointer starts at the build's default, either the real runtime or one that fails as if no driver
 * were installed, and a scope object can swap it temporarily. The helpers at the end turn status
 * codes into exceptions and release host buffers through whichever runtime is active at that
 * moment.
 */
#include "device/cuda/cuda_runtime.hpp"

#include <atomic>
#include <cstdlib>
#include <stdexcept>

namespace tgrx_core::cuda
{

#ifdef TGRX_HAVE_CUDA
// device/cuda/real_runtime.cu
RuntimeT& realRuntime();
#endif

namespace
{

// A machine without the CUDA driver: every call fails as the CUDA runtime
// fails there, with cudaErrorInsufficientDriver, and a launch leaves that
// error for getLastError.
class NoDriverRuntimeT final : public RuntimeT
{
public:
    CudaErrorT getDeviceCount(int& /*count*/) override { return kCudaErrorInsufficientDriver; }
    CudaErrorT getDeviceProperties(DevicePropertiesT& /*properties*/, int /*device*/) override
    {
        return kCudaErrorInsufficientDriver;
    }
    CudaErrorT setDevice(int /*device*/) override { return kCudaErrorInsufficientDriver; }
    CudaErrorT mallocDevice(void** /*pointer*/, std::size_t /*bytes*/) override
    {
        return kCudaErrorInsufficientDriver;
    }
    CudaErrorT freeDevice(void* pointer) override
    {
        // Null succeeds even here, so releasing a buffer that was never allocated does not turn
        // into an exception in checkError.
        return pointer == nullptr ? kCudaSuccess : kCudaErrorInsufficientDriver;
    }
    CudaErrorT mallocHost(void** /*pointer*/, std::size_t /*bytes*/) override
    {
        return kCudaErrorInsufficientDriver;
    }
    CudaErrorT freeHost(void* pointer) override
    {
        return pointer == nullptr ? kCudaSuccess : kCudaErrorInsufficientDriver;
    }
    CudaErrorT memcpy(void* /*destination*/, void const* /*source*/, std::size_t /*bytes*/,
                      MemcpyKindT /*kind*/) override
    {
        return kCudaErrorInsufficientDriver;
    }
    CudaErrorT memcpyAsync(void* /*destination*/, void const* /*source*/, std::size_t /*bytes*/,
                           MemcpyKindT /*kind*/, StreamT /*stream*/) override
    {
        return kCudaErrorInsufficientDriver;
    }
    CudaErrorT streamCreate(StreamT& /*stream*/) override { return kCudaErrorInsufficientDriver; }
    CudaErrorT streamDestroy(StreamT /*stream*/) override { return kCudaErrorInsufficientDriver; }
    // The answer is constant, so the empty launches below need not record anything: a check after
    // any of them still sees the failure.
    CudaErrorT getLastError() override { return kCudaErrorInsufficientDriver; }
    CudaErrorT deviceSynchronize() override { return kCudaErrorInsufficientDriver; }

    void launchFindLocation(KernelLaunchParamsT const&, std::int32_t, RowDataT, ScanlinesBufferAccessT,
                            ScanlinesBufferAccessT, ScanGenericIT<int>*, float*) override
    {
    }
    void launchFindBestRow(KernelLaunchParamsT const&, RowDataT, ScanGenericIT<int> const*, float const*,
                           ScanlineDimensionsT, RowCostInfoT*) override
    {
    }
    void launchFindLocationGroups(KernelLaunchParamsT const&, std::int32_t, RowDataT, ScanlinesBufferAccessT,
                                  ScanlinesBufferAccessT, ScanlinesBufferAccessGroupsT, ScanlineDimensionsT,
                                  CudaCostParamsGroupsT, ScanGenericIT<int>*, float*) override
    {
    }
    void launchFindBestRowGroups(KernelLaunchParamsT const&, RowDataT, ScanGenericIT<int> const*,
                                 float const*, ScanlineDimensionsT, RowCostInfoT*) override
    {
    }
    void launchResetScanlines(KernelLaunchParamsT const&, ScanlinesBufferAccessT) override {}
    void launchCopyScanlines(KernelLaunchParamsT const&, ScanlinesBufferAccessT, ScanlinesBufferAccessT,
                             std::int32_t, std::int32_t) override
    {
    }
};

RuntimeT& defaultRuntime()
{
#ifdef TGRX_HAVE_CUDA
    return realRuntime();
#else
    static NoDriverRuntimeT noDriver;
    return noDriver;
#endif
}

std::atomic<RuntimeT*>& activeRuntime()
{
    // A function-local static is initialised on first use, so the pointer is valid even when
    // another file's static initialiser asks for the runtime.
    static std::atomic<RuntimeT*> active{&defaultRuntime()};
    return active;
}

} // namespace

RuntimeT::~RuntimeT() = default;

RuntimeT& runtime()
{
    // The acquire load pairs with the release half of the exchange in ScopedRuntimeT: a thread
    // that sees the new pointer also sees the writes made to that runtime before it was installed.
    return *activeRuntime().load(std::memory_order_acquire);
}

// The exchange installs the new runtime and fetches the old one in a single atomic step. Only
// pointers are kept, so the caller's runtime must outlive this scope.
ScopedRuntimeT::ScopedRuntimeT(RuntimeT& runtime)
    : m_pPrevious(activeRuntime().exchange(&runtime, std::memory_order_acq_rel))
{
}

ScopedRuntimeT::~ScopedRuntimeT()
{
    // Restores unconditionally, so nested scopes must end in reverse order; ending the outer one
    // first would let the inner one reinstate the outer's runtime.
    activeRuntime().store(m_pPrevious, std::memory_order_release);
}

void checkError(CudaErrorT status)
{
    if (status != kCudaSuccess)
        throw std::runtime_error("Cuda error");
}

void checkError(CudaErrorT status, char const* /*file*/, int /*line*/)
{
    checkError(status);
}

void freeHostBuffer(bool const& pinned, void* pointer)
{
    if (pointer == nullptr)
        return;
    if (!pinned)
    {
        std::free(pointer);
        return;
    }
    // Pinned memory goes back to the runtime active now, which must therefore be the one that
    // allocated it. A failed release throws.
    checkError(runtime().freeHost(pointer));
}

} // namespace tgrx_core::cuda
