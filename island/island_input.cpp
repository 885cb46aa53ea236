#include "island/island_input.hpp"

#include <mutex>
#include <utility>

namespace tgrx_core
{

IslandInputT::IslandInputT(std::int32_t id, TopoIslandChunkT&& chunk, SlotsT const& intParams,
                           SlotsT const& strParams)
    : IslandInputT(id, std::move(chunk), makeIParamSlots(intParams), makeIParamSlots(strParams))
{
}

IslandInputT::IslandInputT(std::int32_t id, TopoIslandChunkT&& chunk, IParamSlotsPtrT intParams,
                           IParamSlotsPtrT strParams)
    : m_Id(id), m_Chunk(std::move(chunk)), m_IntParams(std::move(intParams)),
      m_StrParams(std::move(strParams))
{
}

bool IslandInputT::isSelected()
{
    // The first face in table order, without listing every face id.
    std::lock_guard lock(m_Chunk.mutex());
    TopoChunkDataT const& data = m_Chunk.data();
    UvMeshT const* mesh = data.m_pMesh;
    if (mesh == nullptr || data.m_Faces.empty())
        return false;
    int const face = data.m_Faces.begin()->first;
    // Faces the engine made (negative ids) carry no host value.
    if (face < 0 || static_cast<std::size_t>(face) >= mesh->m_FaceCount)
        return false;
    return (mesh->m_pFaceArray[face].m_Value & 1) != 0;
}

} // namespace tgrx_core
