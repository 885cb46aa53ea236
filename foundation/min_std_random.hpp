#pragma once
// The random draws of the searches: the minimal-standard linear congruential
// generator (x' = 16807 x mod 2147483647) with uniform reals over it as the
// standard library draws them (two outputs per double). Each generator is
// seeded once when it is made: from the system's non-deterministic random
// device, so packing runs are not reproducible, unless a fixed seed was set
// for the process (tests), which then seeds every generator made afterwards.
//
// A generator belongs to one thread at a time; the seed setting is
// process-wide and may be changed from any thread.

#include <cstdint>
#include <optional>
#include <random>

namespace tgrx_core
{

// The seed for a new generator: the fixed seed when one is set, else the
// random device's value mod 2147483647; 0 (never a valid state) becomes 1.
std::uint32_t nextRandomSeed();
// A fixed seed for every generator made from now on; nullopt goes back to
// the random device.
void setFixedRandomSeed(std::optional<std::uint32_t> seed);

// Sets a fixed seed for its scope (tests).
class FixedRandomSeedT
{
public:
    explicit FixedRandomSeedT(std::uint32_t seed) { setFixedRandomSeed(seed); }
    ~FixedRandomSeedT() { setFixedRandomSeed(std::nullopt); }
    FixedRandomSeedT(FixedRandomSeedT const&) = delete;
    FixedRandomSeedT& operator=(FixedRandomSeedT const&) = delete;
};

class MinStdRandomT
{
public:
    // Seeded by nextRandomSeed.
    MinStdRandomT() : MinStdRandomT(nextRandomSeed()) {}
    explicit MinStdRandomT(std::uint32_t seed) : m_Engine(seed) {}

    // Uniform in [0, 1).
    double uniform() { return m_Distribution(m_Engine); }
    // Uniform in [a, b): a + (b - a) u.
    double uniform(double a, double b)
    {
        return m_Distribution(m_Engine, std::uniform_real_distribution<double>::param_type(a, b));
    }

private:
    std::minstd_rand0 m_Engine;
    std::uniform_real_distribution<double> m_Distribution;
};

} // namespace tgrx_core
