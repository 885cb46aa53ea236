/*
 * Checks how the settings object is derived from the engine input: the requested thread count is
 * weighed against the machine's, the opcode picks one of two handlers, and oneTBB's parallelism
 * limit follows the object's lifetime. The limit belongs to the whole process, so tests that need
 * a clean baseline read it before building a config and compare it again once the config is gone
 * or its constructor has thrown.
 */
#include "engine/packer_config.hpp"

#include "engine/engine_input.hpp"
#include "engine/packer.hpp"

#include <gtest/gtest.h>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <stdexcept>
#include <thread>

using namespace tgrx_core;

namespace
{

std::size_t activeParallelism()
{
    return oneapi::tbb::global_control::active_value(oneapi::tbb::global_control::max_allowed_parallelism);
}

TEST(PackerConfig, ThreadCountResolution)
{
    struct CaseT
    {
        std::int32_t m_Requested;
        unsigned m_Hardware;
        std::uint64_t m_Expected;
    } const cases[] = {
        {0, 8, 8},
        {3, 8, 3},
        {8, 8, 8},
        // More than the machine runs at once: its count.
        {9, 8, 8},
        {INT_MAX, 8, 8},
        {3, 0, 3}, // the hardware count is only asked for when 0 was requested
    };
    for (CaseT const& c : cases)
        EXPECT_EQ(PackerConfigT::resolveThreadCount(c.m_Requested, c.m_Hardware), c.m_Expected)
            << c.m_Requested << " on " << c.m_Hardware;
    // A negative request is refused even though the hardware count is known, with a different
    // exception type than an unknown core count gives.
    EXPECT_THROW(PackerConfigT::resolveThreadCount(-1, 8), std::invalid_argument);
    try
    {
        // Neither number yields a count here: 0 asks for the hardware's, and the standard library
        // reports 0 when it cannot tell.
        PackerConfigT::resolveThreadCount(0, 0);
        ADD_FAILURE() << "no failure for an unknown core count";
    }
    catch (std::runtime_error const& e)
    {
        EXPECT_STREQ(e.what(), "Count not determine the number of cores in the system");
    }
}

TEST(PackerConfig, OpcodeSelectsTheHandler)
{
    struct CaseT
    {
        std::int32_t m_Opcode;
        bool m_Version;
        PackerConfigT::HandlerT m_Handler;
    } const cases[] = {{0, true, &PackerT::executeVersionOp}, {1, false, &PackerT::executeEngineOp}};
    for (CaseT const& c : cases)
    {
        EngineInputT input;
        input.m_Opcode = c.m_Opcode;
        input.m_VulkanEnabled = true;
        // The flag follows the case, true for opcode 0 and false for opcode 1, so a getter that
        // returned a constant would fail one round.
        input.m_EdgeConnectivity = c.m_Version;
        PackerConfigT const config(input);
        EXPECT_EQ(config.isVersionOp(), c.m_Version);
        EXPECT_EQ(config.isEngineOp(), !c.m_Version);
        EXPECT_TRUE(config.handler() == c.m_Handler);
        EXPECT_TRUE(config.isVulkanEnabled());
        EXPECT_EQ(config.isEdgeConnectivity(), c.m_Version);
    }
}

TEST(PackerConfig, InvalidOpcodeFailsAndLeavesNoParallelismLimit)
{
    std::size_t const before = activeParallelism();
    for (std::int32_t opcode : {-1, 2, 1000})
    {
        EngineInputT input;
        input.m_Opcode = opcode;
        // A limit left behind by the failed constructor would read 1, which differs from the
        // earlier value on a machine with several cores.
        input.m_ThreadCount = 1;
        try
        {
            PackerConfigT config(input);
            ADD_FAILURE() << "opcode " << opcode << " accepted";
        }
        catch (std::runtime_error const& e)
        {
            EXPECT_STREQ(e.what(), "Invalid opcode provided");
        }
        EXPECT_EQ(activeParallelism(), before);
    }
}

TEST(PackerConfig, ParallelismIsLimitedWhileTheSettingsLive)
{
    std::size_t const before = activeParallelism();
    {
        // The inner block ends the config's life before the last check reads the limit again.
        EngineInputT input;
        input.m_Opcode = 0;
        input.m_ThreadCount = 2;
        PackerConfigT const config(input);
        EXPECT_EQ(config.threadCount(), 2u);
        // Needs at least two hardware threads, since a larger request is cut to the machine's
        // count.
        EXPECT_EQ(activeParallelism(), 2u);
    }
    EXPECT_EQ(activeParallelism(), before);
}

// A huge thread count is the machine's, and oneTBB's limit follows it.
TEST(PackerConfig, HugeThreadCountsAreTheMachinesCount)
{
    EngineInputT input;
    input.m_Opcode = 1;
    input.m_ThreadCount = INT_MAX;
    PackerConfigT const config(input);
    EXPECT_EQ(config.threadCount(), std::thread::hardware_concurrency());
    EXPECT_EQ(activeParallelism(), PackerConfigT::parallelismLimit(config.threadCount()));
    std::atomic<int> sum{0};
    oneapi::tbb::parallel_for(0, 1000, [&sum](int i) { sum += i; });
    EXPECT_EQ(sum.load(), 999 * 1000 / 2);
    EXPECT_EQ(PackerConfigT::parallelismLimit(3), 3u);
}

TEST(PackerConfig, ZeroThreadsMeansTheHardwareCount)
{
    // The thread count keeps its default, so this also relies on that default asking for the
    // hardware count.
    EngineInputT input;
    input.m_Opcode = 0;
    PackerConfigT const config(input);
    EXPECT_EQ(config.threadCount(), std::thread::hardware_concurrency());
}

} // namespace
