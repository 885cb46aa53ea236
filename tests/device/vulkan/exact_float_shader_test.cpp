// The search shaders' exact float arithmetic (exact_float.glsl) against the
// CPU's IEEE arithmetic, which the CUDA kernels' emulation uses: a division
// off by one ulp, a half rounded the wrong way or a double sum rounded twice
// would make a GPU pick another best row than the CPU reference.

#include "search_shader_fixture.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

using namespace tgrx_core::vulkan;
using namespace tgrx_core::vulkan::testing;

namespace
{

using CaseT = std::array<float, 4>;

constexpr PipelineDescT kExactFloatPipeline{"TestExactFloat", "CSMainTestExactFloat", false, 2, 4};

// A float with the given exponent and a random sign; `bits` leading mantissa
// bits random, the rest zero (few bits make exact products and so ties).
float randomFloat(std::mt19937& random, int exponent, int bits)
{
    std::uint32_t mantissa = std::uniform_int_distribution<std::uint32_t>(0, (1u << 23) - 1)(random);
    mantissa &= ~((1u << (23 - bits)) - 1u);
    float const value = std::ldexp(1.0f + static_cast<float>(mantissa) / 8388608.0f, exponent);
    return std::uniform_int_distribution<int>(0, 1)(random) == 0 ? value : -value;
}

std::vector<CaseT> makeCases()
{
    std::mt19937 random(2024);
    std::uniform_int_distribution<int> exponent(-30, 30);
    std::vector<CaseT> cases;
    for (int bits : {23, 12, 4})
        for (int i = 0; i < 6000; ++i)
            cases.push_back(
                {randomFloat(random, exponent(random), bits), randomFloat(random, exponent(random), bits),
                 randomFloat(random, exponent(random), bits), randomFloat(random, exponent(random), bits)});
    // Terms of one size, where sums cancel or carry.
    for (int i = 0; i < 4000; ++i)
    {
        int const e = exponent(random);
        cases.push_back({randomFloat(random, e, 23), randomFloat(random, 0, 23),
                         randomFloat(random, 2 * e, 23), randomFloat(random, 2 * e + 1, 12)});
    }
    // The pixel snap divides whole numbers: multiples and near-multiples.
    for (int i = 0; i < 3000; ++i)
    {
        int const step = std::uniform_int_distribution<int>(1, 1 << 20)(random);
        int const multiple = std::uniform_int_distribution<int>(0, 2000)(random);
        int const offset = std::uniform_int_distribution<int>(-6, 6)(random);
        cases.push_back({static_cast<float>(multiple * step + offset), static_cast<float>(step), 1.0f, 0.0f});
    }
    // Halves for roundf, both signs, and the float just below a half.
    for (float half : {0.5f, 1.5f, 2.5f, -0.5f, -2.5f, 8388607.5f, -1048576.5f, 0.49999997f, -0.49999997f})
        cases.push_back({half, 3.0f, 0.0f, 0.0f});
    // Scores that round to the largest float, overflow, or end subnormal.
    cases.push_back({1.8446743e19f, 1.0f, 0.0f, 0.0f});
    cases.push_back({1.8446743e19f, 1.0000001f, 3.0e31f, 0.0f});
    cases.push_back({1.8446744e19f, 2.0f, 0.0f, 0.0f});
    cases.push_back({1.0e-20f, 1.0e-5f, 0.0f, 0.0f});
    cases.push_back({3.0e-21f, 1.5e-6f, -1.0e-45f, 0.0f});
    cases.push_back({1.0f, 1.0f, -1.0f, 0.0f}); // an exact zero
    return cases;
}

using ExactFloatShaderTest = SearchShaderTest;

TEST_F(ExactFloatShaderTest, MatchesTheCpuBitForBit)
{
    std::vector<CaseT> const cases = makeCases();
    auto const input = upload(cases);
    auto const output = upload(std::vector<std::array<std::uint32_t, 4>>(cases.size()));
    std::int32_t const count = static_cast<std::int32_t>(cases.size());
    dispatch(kExactFloatPipeline, {input.get(), output.get()}, count,
             static_cast<std::uint32_t>((cases.size() + 63) / 64));
    auto const results = download<std::array<std::uint32_t, 4>>(*output, cases.size());

    int failures = 0;
    for (std::size_t i = 0; i < cases.size() && failures < 10; ++i)
    {
        auto const [a, b, c, d] = cases[i];
        std::array<std::uint32_t, 4> const& got = results[i];
        float const score = static_cast<float>(static_cast<double>(a) * a * b + c + d);
        float const sum = static_cast<float>(static_cast<double>(a) * b + c);
        bool const roundable = std::fabs(a) < 1.0e9f;
        bool const ok =
            got[0] == floatBits(a / b) &&
            (!roundable || static_cast<std::int32_t>(got[1]) == static_cast<int>(std::roundf(a))) &&
            got[2] == floatBits(score) && got[3] == floatBits(sum);
        if (!ok)
        {
            ++failures;
            ADD_FAILURE() << std::hexfloat << "case " << i << ": a " << a << " b " << b << " c " << c << " d "
                          << d << "\n  a / b " << std::bit_cast<float>(got[0]) << " want " << a / b
                          << "\n  roundf " << static_cast<std::int32_t>(got[1]) << " want " << std::roundf(a)
                          << "\n  score " << std::bit_cast<float>(got[2]) << " want " << score << "\n  sum "
                          << std::bit_cast<float>(got[3]) << " want " << sum;
        }
    }
}

} // namespace
