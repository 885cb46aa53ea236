#pragma once
// The host's mesh as the input reader leaves it: de-duplicated UV vertices and
// faces whose corners index them. Topology chunks keep non-owning views of it
// for the whole operation.

#include "foundation/array.hpp"

#include <climits>
#include <cstddef>
#include <cstdint>

namespace tgrx_core
{

inline constexpr int kIParamSlotCount = 16;
// An unset island-parameter slot.
inline constexpr std::int32_t kIParamUnset = INT_MIN;

// One distinct UV vertex: (vertex id, u, v) is its key. The first 3D vector is
// the position in LOCAL space, the second in GLOBAL space.
struct UvVertT
{
    std::int32_t m_VertId = 0;
    float m_U = 0.0f;
    float m_V = 0.0f;
    float m_Pos[3] = {0.0f, 0.0f, 0.0f};
    float m_GlobalPos[3] = {0.0f, 0.0f, 0.0f};
};

// One input face. Its position in the face array is the face index the
// engine uses; m_FaceId is the host's id, used only on the wire.
struct UvFaceT
{
    std::int32_t m_FaceId = 0;
    std::int32_t m_Group = 0;
    ArrayT<int> m_Corners; // indices into the UvVertT array, not closed
    std::int32_t m_Value = 0; // bit 0: selection bit
    std::int32_t m_IntIParams[kIParamSlotCount];
    std::int32_t m_StrIParams[kIParamSlotCount];

    UvFaceT() : UvFaceT(0, 0) {}
    UvFaceT(std::int32_t faceId, std::int32_t group) : m_FaceId(faceId), m_Group(group)
    {
        for (int i = 0; i < kIParamSlotCount; ++i)
            m_IntIParams[i] = m_StrIParams[i] = kIParamUnset;
    }
};

// Non-owning view of the input mesh.
struct UvMeshT
{
    std::size_t m_FaceCount = 0;
    UvFaceT const* m_pFaceArray = nullptr;
    std::size_t m_VertCount = 0;
    UvVertT const* m_pVertArray = nullptr;
};

} // namespace tgrx_core
