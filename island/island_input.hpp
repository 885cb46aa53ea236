#pragma once
// The island-set builder's record of one host island. Input islands point to
// it and every island derived from them shares it; the builder owns the
// records and keeps them, unmoved, for the whole operation.

#include "foundation/script_object.hpp"
#include "foundation/uv_mesh.hpp"
#include "island/iparams_holder.hpp"
#include "island/topology/topology_chunk.hpp"

#include <array>
#include <cstdint>
#include <memory>

namespace tgrx_core
{

struct IslandInputT
{
    using SlotsT = IParamSlotsT;

    // Parameter slots of the island's seed face; kIParamUnset = unset.
    IslandInputT(std::int32_t id, TopoIslandChunkT&& chunk, SlotsT const& intParams, SlotsT const& strParams);
    // The same with shared slot blocks (null: all unset), which the islands
    // made from the record share until they are written.
    IslandInputT(std::int32_t id, TopoIslandChunkT&& chunk, IParamSlotsPtrT intParams, IParamSlotsPtrT strParams);
    IslandInputT(IslandInputT const&) = delete;
    IslandInputT& operator=(IslandInputT const&) = delete;

    // Bit 0 of the per-face value of the chunk's first face (uniform within an
    // island); false for a chunk without faces or without a mesh.
    bool isSelected();

    std::int32_t m_Id;         // the builder's creation index
    TopoIslandChunkT m_Chunk;  // the host faces of the island
    IParamSlotsPtrT m_IntParams; // default integer slots (iparamSlotsOf reads them)
    IParamSlotsPtrT m_StrParams; // default string-id slots
    // Replaced only where the interpreter lock is held, which serialises it.
    ScriptObjectHandleT m_Metadata;
};

} // namespace tgrx_core
