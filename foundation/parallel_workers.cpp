#include "foundation/parallel_workers.hpp"
#include "foundation/parallel.hpp"

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/partitioner.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

namespace tgrx_core
{

namespace
{

// How long the start waits for workers to take their tasks; they are started
// within it even on a loaded machine, where some may take longer to run.
constexpr std::chrono::milliseconds kWorkerArrivalWait(200);

} // namespace

void startParallelWorkers()
{
    std::size_t const limit =
        oneapi::tbb::global_control::active_value(oneapi::tbb::global_control::max_allowed_parallelism);
    std::size_t const threads =
        std::min(limit, static_cast<std::size_t>(std::max(oneapi::tbb::info::default_concurrency(), 1)));
    if (threads < 2)
        return;
    // One task per thread, each held until all have arrived: no thread can
    // take two, so all of them have run one when the count is full.
    std::atomic<std::size_t> arrived{0};
    auto const deadline = std::chrono::steady_clock::now() + kWorkerArrivalWait;
    parallelFor(
        std::size_t(0), threads, std::size_t(1),
        [&](std::size_t)
        {
            arrived.fetch_add(1);
            while (arrived.load() < threads && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
        },
        oneapi::tbb::simple_partitioner());
}

void keepParallelismLimitUntilExit()
{
    using oneapi::tbb::global_control;
    // Never deleted: a destructor run at exit would lift the limit there.
    static global_control const* const kept =
        new global_control(global_control::max_allowed_parallelism,
                           global_control::active_value(global_control::max_allowed_parallelism));
    static_cast<void>(kept);
}

} // namespace tgrx_core
