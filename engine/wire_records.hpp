#pragma once
// Records carried by the payloads of the output messages.

#include "foundation/array.hpp"
#include "foundation/uv_mesh.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

struct UvCoordT
{
    float m_U = 0.0f;
    float m_V = 0.0f;
};

// One island of the OutIslands message.
struct OutIslandRecordT
{
    // Position of the input island in this run's Islands message.
    std::int32_t m_IslandId = 0;
    std::int32_t m_Flags = 0;
    // Row-major 3x3, mapping the input island's UVs to the island's current UVs.
    float m_Transform[9] = {};
    std::int32_t m_IntIParams[kIParamSlotCount];
    std::int32_t m_StrIParams[kIParamSlotCount];
    // Input face indices while queued; the host message handler turns them
    // into host face ids in place.
    ArrayT<int> m_Faces;
    // Corner UVs of m_Faces, face by face.
    ArrayT<UvCoordT> m_Uvs;

    OutIslandRecordT()
    {
        for (int i = 0; i < kIParamSlotCount; ++i)
            m_IntIParams[i] = m_StrIParams[i] = kIParamUnset;
    }
};

struct StringTableEntryT
{
    std::int32_t m_Id = 0;
    std::string m_Text;
};

// Content of an OutIslands message.
struct OutIslandsDataT
{
    ArrayT<OutIslandRecordT> m_Records;
    bool m_SendTransform = false;
    bool m_SendIParams = false;
    bool m_SendFlags = false;
    bool m_SendVertices = false;
    // Indices of the integer island parameters marked dirty since the last report.
    ArrayT<int> m_DirtyIParams;
    // The operation's String ID map, written with the parameters.
    std::vector<StringTableEntryT> m_StringTable;

    OutIslandsDataT() = default;
    OutIslandsDataT(bool sendTransform, bool sendIParams, bool sendFlags, bool sendVertices,
                    std::size_t recordCapacity = 0)
        : m_SendTransform(sendTransform), m_SendIParams(sendIParams), m_SendFlags(sendFlags),
          m_SendVertices(sendVertices)
    {
        m_Records.reserve(recordCapacity);
    }
};

} // namespace tgrx_core
