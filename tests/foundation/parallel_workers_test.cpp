#include "foundation/parallel_workers.hpp"

#include <gtest/gtest.h>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <iterator>

using namespace tgrx_core;

namespace
{

std::size_t threadCount()
{
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                  std::filesystem::directory_iterator()));
}

// Every worker the parallelism limit allows exists once the start returns,
// so that no later loop has to start one; a limit of 1 starts none.
TEST(ParallelWorkers, TheStartBringsUpEveryWorkerTheLimitAllows)
{
    std::size_t const machine =
        static_cast<std::size_t>(std::max(oneapi::tbb::info::default_concurrency(), 1));
    for (std::size_t const limit : {std::size_t(1), std::size_t(3)})
    {
        SCOPED_TRACE(limit);
        oneapi::tbb::global_control const control(oneapi::tbb::global_control::max_allowed_parallelism,
                                                  limit);
        std::size_t const before = threadCount();
        startParallelWorkers();
        EXPECT_EQ(threadCount() - before, std::min(limit, machine) - 1);
    }
}

} // namespace
