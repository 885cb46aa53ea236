#pragma once
// The progress of one packer thread as the Benchmark message carries it. The
// packer threads keep one each; the pack manager collects the changed ones
// and hands them to its owner, which posts the message.

#include <cstdint>

namespace tgrx_core
{

// Progress of one packer thread, written by the placement engine.
struct BenchmarkEntryT
{
    // NUL-terminated device id, owned by the device description; null is
    // written as an empty id.
    char const* m_pDeviceId = nullptr;
    // Progress of the current work item, in percent.
    std::uint32_t m_Progress = 0;
    std::uint64_t m_FinishedWorkItems = 0;
    // Packing time of the finished work items, in milliseconds (steady clock).
    std::int64_t m_TotalMilliseconds = 0;
};

} // namespace tgrx_core
