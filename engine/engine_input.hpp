#pragma once
// The input of one operation: what the host's input stream and command line
// say. Owned by the process entry, read by the packer object.

#include "engine/connection_manager.hpp"
#include "foundation/array.hpp"
#include "foundation/string_id_map.hpp"
#include "foundation/uv_mesh.hpp"
#include "island/iparam_descriptor.hpp"

#include <cstdint>
#include <string>

namespace tgrx_core
{

struct EngineInputT
{
    // Context and handler of the output messages (the host context and the
    // host message handler in the executable).
    void* m_pContext = nullptr;
    MessageHandlerT m_pMessageHandler = nullptr;

    // Views of the host context's face and vertex arrays.
    UvMeshT m_Mesh;
    StringIdMapT m_StringIds;
    // Record i has index i.
    ArrayT<IntIParamRecordT> m_IntIParams;
    ArrayT<StrIParamRecordT> m_StrIParams;
    // Group g is named by entry g.
    ArrayT<std::string> m_GroupNames;
    // NUL-terminated JSON parameters text; null for operation 0.
    char const* m_pParams = nullptr;

    // Command-line settings.
    bool m_EdgeConnectivity = false; // -e
    float m_UvMergeTolerance = 0.0f; // -c; 0 or less: no merging
    std::int32_t m_ThreadCount = 0;  // -t; 0: the hardware thread count
    bool m_PackingEnabled = false;   // -p
    bool m_VulkanEnabled = false;    // -v
    bool m_PrintFeatures = false;    // -P
    std::int32_t m_Opcode = -1;      // -o
};

} // namespace tgrx_core
