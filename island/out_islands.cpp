#include "island/out_islands.hpp"

#include "island/topology/topology_chunk.hpp"
#include "foundation/errors.hpp"
#include "foundation/geometry.hpp"
#include "foundation/string_id_map.hpp"
#include "island/iparams_manager.hpp"
#include "island/island.hpp"
#include "island/island_set.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace tgrx_core
{

namespace
{

// A rewritten topology has no transform relative to the host's faces.
void refuseBakedTopology(IslandT const& island, OutIslandsDataT const& options)
{
    if (options.m_SendTransform && island.hasOwnChunk())
        throw OpNotSupportedExceptionT();
}

// What every record of one set island carries: flags, slots and vertices of
// that island.
OutIslandRecordT recordTemplate(IslandT const& island, OutIslandsDataT const& options)
{
    OutIslandRecordT record;
    if (options.m_SendFlags)
        record.m_Flags = island.getFlags();
    if (options.m_SendIParams)
    {
        // The slots as stored (unset stays INT_MIN), read under the access lock.
        ObjectLockT held = island.accessLock();
        auto const& ints = island.holder<int>().slots();
        auto const& strs = island.holder<std::string>().slots();
        std::copy(ints.begin(), ints.end(), record.m_IntIParams);
        std::copy(strs.begin(), strs.end(), record.m_StrIParams);
    }
    if (options.m_SendVertices)
    {
        // OpNotSupportedExceptionT for an island with several parents. Only
        // input faces can be named to the host: a face the engine made would
        // otherwise fail later, on the sender thread, when the ids are mapped.
        IslandT::FaceCornersT corners = island.getFaceCorners();
        record.m_Faces = std::move(corners.m_FaceIds);
        record.m_Uvs = std::move(corners.m_Uvs);
    }
    return record;
}

void storeTransform(Matrix3x3T const& matrix, float (&out)[9])
{
    for (std::size_t row = 0; row < 3; ++row)
        for (std::size_t col = 0; col < 3; ++col)
            out[row * 3 + col] = static_cast<float>(matrix(row, col));
}

} // namespace

void appendOutIslandRecords(IslandT const& island, OutIslandsDataT const& options,
                            ArrayT<OutIslandRecordT>& records)
{
    refuseBakedTopology(island, options);
    OutIslandRecordT const base = recordTemplate(island, options);

    // Depth first with an explicit stack: derivation chains may be long (a
    // script scaling in a loop). The set island holds its whole ancestry
    // alive, and parent lists never change, so raw pointers are safe here.
    struct StepT
    {
        IslandT const* m_pIsland;
        Matrix3x3T m_Matrix; // product from the set island down to m_pIsland
    };
    std::vector<StepT> pending{{&island, island.getMatrix()}};
    while (!pending.empty())
    {
        StepT const step = std::move(pending.back());
        pending.pop_back();
        std::vector<PyWrapperT<IslandT>> const parents = step.m_pIsland->getParents();
        if (parents.empty())
        {
            OutIslandRecordT record = base;
            record.m_IslandId = step.m_pIsland->getId();
            if (options.m_SendTransform)
                storeTransform(step.m_Matrix, record.m_Transform);
            records.pushBack(std::move(record));
            continue;
        }
        // Reversed, so the first parent is walked first.
        for (auto parent = parents.rbegin(); parent != parents.rend(); ++parent)
        {
            refuseBakedTopology(**parent, options);
            pending.push_back({parent->get(), step.m_Matrix * (*parent)->getMatrix()});
        }
    }
}

void IslandSetT::collectOutIslands(OutIslandsDataT& payload) const
{
    // Appended in place, not built apart and moved in (a send of many
    // islands would hold its records twice); a failed walk takes what it
    // appended off again, so the payload is as it was.
    ArrayT<OutIslandRecordT>& out = payload.m_Records;
    std::size_t const before = out.size();
    try
    {
        ObjectLockT held = accessLock();
        out.reserve(before + m_Islands.size());
        for (PyWrapperT<IslandT> const& island : m_Islands)
            appendOutIslandRecords(*island, payload, out);
    }
    catch (...)
    {
        for (std::size_t i = before; i < out.size(); ++i)
            out[i] = OutIslandRecordT();
        out.resize(before);
        throw;
    }
}

OutIslandsDataT buildOutIslandsData(std::vector<PyWrapperT<IslandSetT>> const& sets, bool sendTransform,
                                    bool sendIParams, bool sendFlags, bool sendVertices,
                                    IParamsManagerT<int>& intIParams, StringIdMapT const& stringIds)
{
    std::size_t islandCount = 0;
    for (PyWrapperT<IslandSetT> const& set : sets)
    {
        if (!set)
            throw std::invalid_argument("Island set expected");
        islandCount += islandSetLength(set);
    }

    OutIslandsDataT payload(sendTransform, sendIParams, sendFlags, sendVertices, islandCount);
    for (PyWrapperT<IslandSetT> const& set : sets)
        set->collectOutIslands(payload);

    // Only after every walk succeeded: a failed send must not eat the marks.
    if (sendIParams)
    {
        std::vector<std::int32_t> const dirty = intIParams.takeDirtyIndices();
        payload.m_DirtyIParams.reserve(dirty.size());
        for (std::int32_t index : dirty)
            payload.m_DirtyIParams.pushBack(index);

        payload.m_StringTable.reserve(stringIds.size());
        for (auto const& [id, text] : stringIds.entries())
            payload.m_StringTable.push_back({id, text});
        std::sort(payload.m_StringTable.begin(), payload.m_StringTable.end(),
                  [](StringTableEntryT const& a, StringTableEntryT const& b) { return a.m_Id < b.m_Id; });
    }
    return payload;
}

} // namespace tgrx_core
