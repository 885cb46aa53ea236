#pragma once
// The device list as the Version message reports it.

#include "device/device_list.hpp"
#include "engine/wire_records.hpp"
#include "foundation/array.hpp"

namespace tgrx_core
{

// One record per description, in list order: id, name, supported, supports groups.
ArrayT<DeviceInfoRecordT> describeDevices(DeviceListT const& list);

} // namespace tgrx_core
