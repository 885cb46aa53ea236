#include "island/island_input.hpp"

#include <utility>

namespace tgrx_core
{

IslandInputT::IslandInputT(std::int32_t id, TopoIslandChunkT&& chunk, SlotsT const& intParams,
                           SlotsT const& strParams)
    : m_Id(id), m_Chunk(std::move(chunk)), m_IntParams(intParams), m_StrParams(strParams)
{
}

bool IslandInputT::isSelected()
{
    UvMeshT const* mesh = m_Chunk.data().m_pMesh;
    ArrayT<int> const ids = m_Chunk.faceIds();
    if (mesh == nullptr || ids.size() == 0)
        return false;
    int const face = ids[0];
    // Faces the engine made (negative ids) carry no host value.
    if (face < 0 || static_cast<std::size_t>(face) >= mesh->m_FaceCount)
        return false;
    return (mesh->m_pFaceArray[face].m_Value & 1) != 0;
}

} // namespace tgrx_core
