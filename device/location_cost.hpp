#pragma once
// What the CPU location searches share about a position: the checks of its
// offsets and the overflow part of its cost. Used by the search without
// groups and by the grouped search (which the GPU devices call too).

#include "foundation/errors.hpp"
#include "placement/stage_runner.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace tgrx_core
{

// Overflow beyond the box's current extents costs this much per UV unit.
constexpr double kOverflowWeight = 1000000.0;
// Cost weight of the position terms (left gaps and bottom without groups,
// right and top edges with groups).
constexpr float kPositionWeight = 10.0f;

// The overflow cost of a shape whose top and right edges (UV, from the box
// origin) reach top and right: 0 inside the extents.
inline double overflowCost(double top, double right, BucketScanlinesT const& box)
{
    double const d = std::max(top - box.m_ExtentH, right - box.m_ExtentW);
    return d < 0.0 ? 0.0 : kOverflowWeight * d;
}

// A walk along one row asks the operation's cancel flag after this many row
// tests, besides the searches' checks between chunks of rows: islands that
// grow to thousands of rows, across a crowded row, make one walk take
// seconds. 2^16 tests take a few milliseconds.
constexpr std::int64_t kRowTestsPerCancelCheck = std::int64_t(1) << 16;

// Counts the row tests of one walk and throws OpCancelledExceptionT, every
// kRowTestsPerCancelCheck of them, once the runner's operation is cancelled
// (never without a runner). One per walk, on the walking thread.
class WalkCancelCheckT
{
public:
    explicit WalkCancelCheckT(StageRunnerT const* runner) : m_pRunner(runner) {}

    void count(std::int64_t tests)
    {
        m_Tests += tests;
        if (m_Tests < kRowTestsPerCancelCheck)
            return;
        m_Tests = 0;
        if (m_pRunner != nullptr && m_pRunner->isCancelled())
            throw OpCancelledExceptionT();
    }

private:
    StageRunnerT const* m_pRunner;
    std::int64_t m_Tests = 0;
};

// A row offset must not be negative; the row is checked before x.
inline void checkLocationRow(std::int32_t y)
{
    if (y < 0)
        throw std::runtime_error("Scanlines check: location.y cannot be less than 0");
}

inline void checkLocationX(std::int32_t x)
{
    if (x < 0)
        throw std::runtime_error("Scanlines check: location.x cannot be less than 0");
}

} // namespace tgrx_core
