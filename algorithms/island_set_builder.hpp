#pragma once
// IslandSetBuilderT: turns the host's faces into the input islands of one
// operation. An island is a connected piece of faces of one face group with
// one selection bit; every face ends up in exactly one island. Connectivity
// is by shared UV vertex (or, with connectByEdges, by an edge the two faces
// run in opposite directions), after optional UV welding within a tolerance.
// Parameter values never split islands: an island whose faces disagree on a
// parameter (defaults substituted for unset slots) lands in that parameter's
// inconsistent-island set instead and keeps its seed face's values.
//
// All the work happens in the constructor, before any island is shared: the
// flood fill on the calling thread, then the islands' chunks, records and
// islands in parallel (each island's are its own), then the sets in id order.
// The builder owns the islands' input records and must outlive every island
// built from it; the input mesh's arrays and the parameter records must
// outlive the builder.
//
// Island ids run 0..N-1 over the whole builder: group by group in input order,
// within a group by ascending seed (lowest) face index.

#include "foundation/array.hpp"
#include "foundation/uv_mesh.hpp"
#include "island/iparam_descriptor.hpp"
#include "island/island_input.hpp"
#include "island/island_input_array.hpp"
#include "island/island_set.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tgrx_core
{

// The islands of one host group string.
class IslandGroupT
{
public:
    IslandGroupT(std::string const& name, IslandSetHandleT islands)
        : m_pName(&name), m_Islands(std::move(islands))
    {
    }

    // The input's group string (referenced, not copied).
    std::string const& name() const { return *m_pName; }
    // Created even when no face uses the group; not protected.
    IslandSetHandleT const& islands() const { return m_Islands; }

private:
    std::string const* m_pName;
    IslandSetHandleT m_Islands;
};

class IslandSetBuilderT
{
public:
    // Builds everything. tolerance > 0 welds UV vertices of one 3D vertex id
    // whose u and v each differ by at most tolerance from the vertex that
    // first made the welded one (not transitive); 0 or less connects only
    // corners the input already shares.
    // InputErrorT for input that cannot be indexed safely: a face group
    // outside [0, group count), a corner outside the UV vertices, a face
    // without corners, a parameter record whose slot lies outside 0..15, or
    // a mesh view whose counts promise arrays it does not point to.
    IslandSetBuilderT(bool connectByEdges, UvMeshT const& mesh, float uvMergeTolerance,
                      ArrayT<std::string> const& groupNames, ArrayT<IntIParamRecordT> const& intIParams,
                      ArrayT<StrIParamRecordT> const& strIParams);
    IslandSetBuilderT(IslandSetBuilderT const&) = delete;
    IslandSetBuilderT& operator=(IslandSetBuilderT const&) = delete;
    ~IslandSetBuilderT();

    // Every island, in id order; protected shallowly (the set refuses
    // changes, its islands do not).
    IslandSetHandleT const& mainSet() const { return m_MainSet; }
    // One per group string, in input order.
    std::vector<IslandGroupT> const& groups() const { return m_Groups; }
    // The islands' records in id order; record k has id k. Non-const: the
    // records' chunks lock themselves when read.
    std::span<IslandInputT> islandInputs() { return m_IslandInputs.records(); }
    std::size_t islandCount() const { return m_IslandInputs.size(); }
    // The islands whose faces disagree on the integer / string parameter of
    // slot index (0..15; std::out_of_range otherwise). Never protected.
    IslandSetHandleT const& intInconsistent(int index) const
    {
        return m_IntInconsistent.at(checkedSlot(index));
    }
    IslandSetHandleT const& strInconsistent(int index) const
    {
        return m_StrInconsistent.at(checkedSlot(index));
    }

    bool connectByEdges() const { return m_ConnectByEdges; }
    // The mesh whose corners decided connectivity: the welded copy when
    // welding ran, else the input mesh. Chunks always use the input mesh.
    UvMeshT const& meshInUse() const { return m_Welded ? m_WeldedMesh : m_InputMesh; }
    // The input mesh view the chunks were built over.
    UvMeshT const& inputMesh() const { return m_InputMesh; }
    bool welded() const { return m_Welded; }

private:
    // One bit per parameter slot index.
    using SlotMaskT = std::uint16_t;
    struct SlotsHashT
    {
        std::size_t operator()(IParamSlotsT const& slots) const;
    };
    // What the flood fill finds out about one island, for building it.
    struct IslandPlanT
    {
        std::uint32_t m_FirstFace; // into the plan's faces, in flood-fill order
        std::uint32_t m_FaceCount;
        std::uint32_t m_VertCount; // distinct input UV vertices
        std::uint32_t m_Group;
        std::uint32_t m_IntSlots; // index of the integer slot block
        std::uint32_t m_StrSlots; // index of the string slot block
        SlotMaskT m_IntInconsistent;
        SlotMaskT m_StrInconsistent;
    };
    // The islands in creation order, their faces, and the distinct slot
    // blocks they refer to (block 0: all unset): islands with equal seed
    // values share one block.
    struct BuildPlanT
    {
        std::vector<IslandPlanT> m_Islands;
        std::vector<std::int32_t> m_Faces;
        std::vector<IParamSlotsPtrT> m_Blocks{nullptr};
        std::unordered_map<IParamSlotsT, std::uint32_t, SlotsHashT> m_BlockIndex;
    };

    static std::size_t checkedSlot(int index);
    // Refuses what the flood fill would index out of range.
    void validateInput() const;
    void weld(float tolerance);
    void buildVertexFaces();
    void build();
    // The flood fill of one group: appends its islands to the plan.
    void planGroup(std::size_t group, std::vector<std::int32_t> const& faces, BuildPlanT& plan);
    // Records the island whose faces are the plan's faces from first on.
    void planIsland(std::size_t group, std::size_t first, UvFaceT const& seed, SlotMaskT intInconsistent,
                    SlotMaskT strInconsistent, BuildPlanT& plan);
    // Builds every planned island's chunk, record and island.
    IslandHandlesT createIslands(BuildPlanT const& plan);
    // Marks the parameters on which face differs from seed.
    void compareParams(UvFaceT const& face, UvFaceT const& seed, SlotMaskT& intFlags,
                       SlotMaskT& strFlags) const;
    // The index of the plan's block of these slot values.
    static std::uint32_t slotBlock(BuildPlanT& plan, std::int32_t const (&slots)[kIParamSlotCount]);

    bool m_ConnectByEdges;
    // A copy of the input's view: chunks point at it, so it lives as long as
    // the islands do; the arrays it views belong to the caller.
    UvMeshT m_InputMesh;
    ArrayT<std::string> const& m_GroupNames;
    ArrayT<IntIParamRecordT> const& m_IntIParams;
    ArrayT<StrIParamRecordT> const& m_StrIParams;

    // Per UV vertex of meshInUse(), the faces whose corners use it, ascending,
    // a face using a vertex twice listed twice: vertex v's faces are
    // m_VertexFaces[m_VertexFaceStart[v] .. m_VertexFaceStart[v + 1]).
    // Released with the rest of the flood-fill state once the islands are built.
    std::vector<std::size_t> m_VertexFaceStart;
    std::vector<std::int32_t> m_VertexFaces;
    // The end of vertex v's faces not yet in an island (the flood fill moves
    // the others out of the list), and the last flood that looked at them.
    std::vector<std::size_t> m_VertexFaceEnd;
    std::vector<std::int32_t> m_VertexFlood;
    std::int32_t m_FloodStamp = 0;

    // Stable addresses: islands point at their record for their whole life.
    IslandInputArrayT m_IslandInputs;
    std::array<IslandSetHandleT, kIParamSlotCount> m_IntInconsistent;
    std::array<IslandSetHandleT, kIParamSlotCount> m_StrInconsistent;
    IslandSetHandleT m_MainSet;
    std::vector<IslandGroupT> m_Groups;

    // The welded copy of the mesh (empty when no welding ran).
    std::vector<UvFaceT> m_WeldedFaces;
    std::vector<UvVertT> m_WeldedVerts;
    UvMeshT m_WeldedMesh;
    bool m_Welded = false;

    // Flood-fill state: a face is assigned once it reached an island's frontier.
    std::vector<char> m_Assigned;
    // Per input UV vertex, the last island that counted it.
    std::vector<std::int32_t> m_VertexStamp;
    std::int32_t m_IslandStamp = 0;
};

} // namespace tgrx_core
