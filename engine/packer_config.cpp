#include "engine/packer_config.hpp"

#include "engine/engine_input.hpp"
#include "engine/packer.hpp"

#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace tgrx_core
{

namespace
{
constexpr std::int32_t kVersionOpcode = 0;
constexpr std::int32_t kEngineOpcode = 1;

// The largest limit handed to oneTBB. It reserves state for every thread it
// may run, so its cost grows with the limit (2^31-1 exhausts memory, 2^64-1
// fails at the first parallel loop), while no limit above the machine's
// thread count changes how many workers the engine's loops get.
constexpr std::uint64_t kMaxParallelismLimit = 4096;
} // namespace

std::uint64_t PackerConfigT::resolveThreadCount(std::int32_t requested, unsigned hardwareThreads)
{
    if (requested < 0)
        throw std::invalid_argument("The thread count must not be negative");
    if (requested == 0)
    {
        if (hardwareThreads == 0)
            throw std::runtime_error("Count not determine the number of cores in the system");
        return hardwareThreads;
    }
    // More workers than the machine runs at once only take turns, at the
    // cost of their memory and of finer splits of the work.
    if (hardwareThreads != 0 && static_cast<unsigned>(requested) > hardwareThreads)
        return hardwareThreads;
    return static_cast<std::uint64_t>(requested);
}

std::uint64_t PackerConfigT::parallelismLimit(std::uint64_t threadCount)
{
    return std::min(threadCount,
                    std::max<std::uint64_t>(kMaxParallelismLimit, std::thread::hardware_concurrency()));
}

PackerConfigT::PackerConfigT(EngineInputT const& input)
    : m_ThreadCount(resolveThreadCount(input.m_ThreadCount, std::thread::hardware_concurrency())),
      m_VersionOp(input.m_Opcode == kVersionOpcode), m_EngineOp(input.m_Opcode == kEngineOpcode),
      m_VulkanEnabled(input.m_VulkanEnabled), m_EdgeConnectivity(input.m_EdgeConnectivity)
{
    if (m_VersionOp)
        m_Handler = &PackerT::executeVersionOp;
    else if (m_EngineOp)
        m_Handler = &PackerT::executeEngineOp;
    // The thread count is never 0 here, which oneTBB would refuse.
    m_ParallelismControl = std::make_unique<oneapi::tbb::global_control>(
        oneapi::tbb::global_control::max_allowed_parallelism,
        static_cast<std::size_t>(parallelismLimit(m_ThreadCount)));
    if (!m_VersionOp && !m_EngineOp)
    {
        m_ParallelismControl.reset();
        requireKnownOperation(input.m_Opcode);
    }
}

void PackerConfigT::requireKnownOperation(std::int32_t opcode)
{
    if (opcode != kVersionOpcode && opcode != kEngineOpcode)
        throw std::runtime_error("Invalid opcode provided");
}

PackerConfigT::~PackerConfigT() = default;

} // namespace tgrx_core
