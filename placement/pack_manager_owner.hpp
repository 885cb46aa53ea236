#pragma once
// What the pack manager needs of the engine object that owns it: the
// operation's device list, cancel flag and thread count, and the channel for
// progress messages and the reason of a failure. The engine's packer object implements it; tests and
// benchmarks bring their own.

#include "foundation/array.hpp"
#include "placement/benchmark_entry.hpp"
#include "placement/device.hpp"

#include <cstddef>
#include <string>

namespace tgrx_core
{

class PackManagerOwnerT
{
public:
    virtual ~PackManagerOwnerT() = default;

    // The operation's device list; it does not change while the manager lives.
    virtual DeviceListT const& devices() const = 0;
    // True once the operation's cancel flag is set; a plain atomic read from
    // any thread.
    virtual bool isCancelled() const = 0;
    // The operation's resolved thread count (at least 1); the CPU device
    // reads it once when it is created.
    virtual std::size_t getThreadCount() const = 0;
    // Posts one Benchmark message holding the entries; called on the pack
    // manager's thread.
    virtual void sendBenchmark(ArrayT<BenchmarkEntryT>&& entries) = 0;
    // Tells the host why packing failed (the reason's text: "device cpu: out
    // of memory"); called on the pack manager's thread, which may have run
    // out of memory.
    virtual void reportPackingFailure(char const* reason) noexcept = 0;
};

} // namespace tgrx_core
