#pragma once
// The out-island records that the island sets fill and the OutIslands
// message carries to the host.

#include "foundation/array.hpp"
#include "foundation/uv_coord.hpp"
#include "foundation/uv_mesh.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tgrx_core
{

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
