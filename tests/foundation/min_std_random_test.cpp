// The searches' generator against the plain recurrence x' = 16807 x mod
// (2^31 - 1) and the two-output uniform draw built from it.

#include "foundation/min_std_random.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

using namespace tgrx_core;

namespace
{

// The recurrence by hand.
struct ReferenceT
{
    std::uint64_t x;
    std::uint64_t next()
    {
        x = x * 16807u % 2147483647u;
        return x;
    }
    // u = ((x2 - 1) x 2147483646 + (x1 - 1)) / 2147483646^2, below 1.
    double uniform()
    {
        double const x1 = static_cast<double>(next() - 1);
        double const x2 = static_cast<double>(next() - 1);
        double const r = 2147483646.0;
        double const u = (x2 * r + x1) / (r * r);
        return u >= 1.0 ? std::nextafter(1.0, 0.0) : u;
    }
};

} // namespace

TEST(MinStdRandom, DrawsFollowTheRecurrence)
{
    for (std::uint32_t seed : {1u, 42u, 2147483646u})
    {
        MinStdRandomT random(seed);
        ReferenceT reference{seed};
        for (int i = 0; i < 1000; ++i)
        {
            double const u = reference.uniform();
            ASSERT_EQ(random.uniform(), u) << seed << " draw " << i;
            ASSERT_GE(u, 0.0);
            ASSERT_LT(u, 1.0);
        }
        // U(a, b) = a + (b - a) u.
        double const u = reference.uniform();
        EXPECT_EQ(random.uniform(-0.1, 0.1), -0.1 + 0.2 * u);
    }
}

TEST(MinStdRandom, FixedSeedMakesGeneratorsRepeat)
{
    {
        FixedRandomSeedT const fixed(7);
        EXPECT_EQ(nextRandomSeed(), 7u);
        MinStdRandomT a;
        MinStdRandomT b;
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(a.uniform(), b.uniform());
    }
    {
        // 0 is no state of the generator; the modulus reduces to it.
        FixedRandomSeedT const zero(0);
        EXPECT_EQ(nextRandomSeed(), 1u);
        FixedRandomSeedT const modulus(2147483647u);
        EXPECT_EQ(nextRandomSeed(), 1u);
    }
    // Back to the random device: every seed is a valid state.
    for (int i = 0; i < 100; ++i)
    {
        std::uint32_t const seed = nextRandomSeed();
        EXPECT_GE(seed, 1u);
        EXPECT_LT(seed, 2147483647u);
    }
}
