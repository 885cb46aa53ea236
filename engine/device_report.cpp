/*
 * Turns a device list into the records that the version message carries, one per device in list
 * order, unsupported ones included; an empty list gives none.
 */
#include "engine/device_report.hpp"

namespace tgrx_core
{

ArrayT<DeviceInfoRecordT> describeDevices(DeviceListT const& list)
{
    ArrayT<DeviceInfoRecordT> records;
    records.reserve(list.size());
    for (auto const& desc : list)
    {
        DeviceInfoRecordT record;
        record.m_Id = desc->id();
        record.m_Name = desc->name();
        record.m_Supported = desc->isSupported();
        record.m_SupportsGroups = desc->supportsGroups();
        records.pushBack(std::move(record));
    }
    return records;
}

} // namespace tgrx_core
