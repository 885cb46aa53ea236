/*
 * Chooses generator seeds from one process-wide atomic that holds a fixed seed or a no-seed
 * marker, which selects the random device.
 */
#include "foundation/min_std_random.hpp"

#include <atomic>

namespace tgrx_core
{

namespace
{

// Lies outside the 32-bit range, so even 4294967295 can be set as a fixed seed.
constexpr std::uint64_t kNoFixedSeed = ~std::uint64_t(0);
constexpr std::uint32_t kModulus = 2147483647u;

std::atomic<std::uint64_t> g_FixedSeed{kNoFixedSeed};

} // namespace

std::uint32_t nextRandomSeed()
{
    std::uint64_t const fixed = g_FixedSeed.load();
    std::uint32_t seed = 0;
    if (fixed != kNoFixedSeed)
    {
        seed = static_cast<std::uint32_t>(fixed % kModulus);
    }
    else
    {
        std::random_device device("default");
        seed = static_cast<std::uint32_t>(device() % kModulus);
    }
    // Fixed seeds 0, 1 and 2147483647 all give 1.
    return seed == 0 ? 1u : seed;
}

void setFixedRandomSeed(std::optional<std::uint32_t> seed)
{
    g_FixedSeed.store(seed ? std::uint64_t(*seed) : kNoFixedSeed);
}

} // namespace tgrx_core
