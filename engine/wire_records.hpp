#pragma once
// Records carried by the payloads of the output messages.

#include "foundation/array.hpp"
#include "foundation/out_island_records.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace tgrx_core
{

// One packing device of the Version message.
struct DeviceInfoRecordT
{
    std::string m_Id;
    std::string m_Name;
    bool m_Supported = false;
    bool m_SupportsGroups = false;
};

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
