#pragma once
// Records carried by the payloads of the output messages.

#include "foundation/array.hpp"
#include "foundation/out_island_records.hpp"
#include "placement/benchmark_entry.hpp"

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

} // namespace tgrx_core
