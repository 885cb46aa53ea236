#pragma once
// The settings of one operation, built from the operation input when the
// packer object is created.

#include "foundation/ret_code.hpp"

#include <oneapi/tbb/global_control.h>

#include <cstdint>
#include <memory>

namespace tgrx_core
{

struct EngineInputT;
class PackerT;

class PackerConfigT
{
public:
    // The handler of the selected operation.
    using HandlerT = TGRX_RETCODE (PackerT::*)();

    // std::runtime_error "Count not determine the number of cores in the
    // system" when the hardware thread count is needed and unknown, "Invalid
    // opcode provided" for an operation code other than 0 and 1.
    explicit PackerConfigT(EngineInputT const& input);
    virtual ~PackerConfigT();
    PackerConfigT(PackerConfigT const&) = delete;
    PackerConfigT& operator=(PackerConfigT const&) = delete;

    // 0 means the hardware thread count (a hardware count of 0 throws); a
    // larger count is capped at the hardware count, when that is known; a
    // negative one throws std::invalid_argument.
    static std::uint64_t resolveThreadCount(std::int32_t requested, unsigned hardwareThreads);
    // The limit of oneTBB's parallelism for a thread count: the count itself,
    // capped where a higher limit would only cost memory (at least the
    // machine's thread count).
    static std::uint64_t parallelismLimit(std::uint64_t threadCount);
    // std::runtime_error "Invalid opcode provided" unless the code names an
    // operation: 0 or 1.
    static void requireKnownOperation(std::int32_t opcode);

    std::uint64_t threadCount() const { return m_ThreadCount; }
    bool isVersionOp() const { return m_VersionOp; }
    bool isEngineOp() const { return m_EngineOp; }
    bool isVulkanEnabled() const { return m_VulkanEnabled; }
    bool isEdgeConnectivity() const { return m_EdgeConnectivity; }
    HandlerT handler() const { return m_Handler; }

private:
    std::uint64_t m_ThreadCount;
    bool m_VersionOp;
    bool m_EngineOp;
    bool m_VulkanEnabled;
    bool m_EdgeConnectivity;
    HandlerT m_Handler = nullptr;
    // Limits every oneTBB parallel loop of the process to the thread count
    // (capped, see parallelismLimit) while the settings live.
    std::unique_ptr<oneapi::tbb::global_control> m_ParallelismControl;
};

} // namespace tgrx_core
