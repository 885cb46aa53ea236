#include "algorithms/island_set_builder.hpp"

#include "foundation/errors.hpp"
#include "foundation/huge_pages.hpp"
#include "foundation/parallel.hpp"
#include "island/island.hpp"
#include "island/topology/topology_chunk.hpp"

#include <boost/container/small_vector.hpp>
#include <oneapi/tbb/blocked_range.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <queue>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace tgrx_core
{

namespace
{

// Per-key lists stay inline up to these sizes: a 3D vertex rarely has more
// than four UV seams around it, and a directed edge belongs to one face, two
// where a face is duplicated.
constexpr std::size_t kWeldListInline = 4;
constexpr std::size_t kEdgeListInline = 2;
// Islands built by one task at least: most islands are a few faces, and a
// task per island would cost more than the island.
constexpr std::size_t kIslandsPerTask = 64;

// Bit 0 of the per-face value: the host's selection.
constexpr std::int32_t kSelectionBit = 1;
// Bit 0 of a parameter record's flags word: exempt from the consistency test.
constexpr std::int32_t kExemptFromConsistency = 1;

using WeldListT = boost::container::small_vector<std::int32_t, kWeldListInline>;
using EdgeFacesT = boost::container::small_vector<std::int32_t, kEdgeListInline>;
using EdgeMapT = std::unordered_map<std::uint64_t, EdgeFacesT>;
// Lowest face index first, as an ordered set would give; a face is pushed at
// most once (it is marked assigned when pushed).
using FrontierT = std::priority_queue<std::int32_t, std::vector<std::int32_t>, std::greater<>>;

std::uint64_t directedEdge(std::int32_t from, std::int32_t to)
{
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(from)) << 32) |
           static_cast<std::uint32_t>(to);
}

[[noreturn]] void refuse(std::string const& what)
{
    throw InputErrorT("Island set builder: " + what);
}

std::string faceName(std::size_t index, UvFaceT const& face)
{
    return "face " + std::to_string(face.m_FaceId) + " (index " + std::to_string(index) + ")";
}

// The value a slot stands for: unset means the record's default.
std::int32_t slotValue(std::int32_t slot, std::int32_t defaultValue)
{
    return slot == kIParamUnset ? defaultValue : slot;
}

} // namespace

IslandSetBuilderT::IslandSetBuilderT(bool connectByEdges, UvMeshT const& mesh, float uvMergeTolerance,
                                     ArrayT<std::string> const& groupNames,
                                     ArrayT<IntIParamRecordT> const& intIParams,
                                     ArrayT<StrIParamRecordT> const& strIParams)
    : m_ConnectByEdges(connectByEdges), m_InputMesh(mesh), m_GroupNames(groupNames), m_IntIParams(intIParams),
      m_StrIParams(strIParams)
{
    validateInput();

    for (std::size_t k = 0; k < kIParamSlotCount; ++k)
    {
        m_IntInconsistent[k] = IslandSetT::create();
        m_StrInconsistent[k] = IslandSetT::create();
    }
    if (uvMergeTolerance > 0.0f)
        weld(uvMergeTolerance);
    buildVertexFaces();
    build();
}

IslandSetBuilderT::~IslandSetBuilderT() = default;

std::size_t IslandSetBuilderT::checkedSlot(int index)
{
    if (index < 0 || index >= kIParamSlotCount)
        throw std::out_of_range("Island parameter slot index outside 0..15");
    return static_cast<std::size_t>(index);
}

void IslandSetBuilderT::validateInput() const
{
    UvMeshT const& mesh = m_InputMesh;
    if (mesh.m_FaceCount > 0 && mesh.m_pFaceArray == nullptr)
        refuse("the mesh names faces but has no face array");
    if (mesh.m_VertCount > 0 && mesh.m_pVertArray == nullptr)
        refuse("the mesh names UV vertices but has no vertex array");
    // Face and vertex indices are int32 throughout (chunks, messages).
    if (mesh.m_FaceCount > static_cast<std::size_t>(INT_MAX) ||
        mesh.m_VertCount > static_cast<std::size_t>(INT_MAX))
        refuse("more faces or UV vertices than 32-bit indices can address");

    std::size_t const groupCount = m_GroupNames.size();
    for (std::size_t f = 0; f < mesh.m_FaceCount; ++f)
    {
        UvFaceT const& face = mesh.m_pFaceArray[f];
        if (face.m_Group < 0 || static_cast<std::size_t>(face.m_Group) >= groupCount)
            refuse(faceName(f, face) + " is in group " + std::to_string(face.m_Group) +
                   ", but the input names " + std::to_string(groupCount) + " group(s)");
        if (face.m_Corners.isEmpty())
            refuse(faceName(f, face) + " has no corners");
        for (int corner : face.m_Corners)
        {
            if (corner < 0 || static_cast<std::size_t>(corner) >= mesh.m_VertCount)
                refuse(faceName(f, face) + " has corner " + std::to_string(corner) + " outside the " +
                       std::to_string(mesh.m_VertCount) + " UV vertices");
        }
    }

    for (IntIParamRecordT const& record : m_IntIParams)
    {
        if (!record.isIndexValid())
            refuse("integer parameter '" + record.getName() + "' has slot index " +
                   std::to_string(record.getIndex()) + " outside 0..15");
    }
    for (StrIParamRecordT const& record : m_StrIParams)
    {
        if (!record.getIdDescriptor().isIndexValid())
            refuse("string parameter '" + record.getName() + "' has slot index " +
                   std::to_string(record.getIdDescriptor().getIndex()) + " outside 0..15");
    }
}

// Welding: vertex i joins the first welded vertex of its 3D vertex id (in
// creation order) whose u and v each lie within tolerance of it, else starts a
// new one. A welded vertex keeps the record of the input vertex that made it,
// and later vertices are compared with that one only, so welding is not
// transitive.
void IslandSetBuilderT::weld(float tolerance)
{
    UvMeshT const& mesh = m_InputMesh;
    std::unordered_map<std::int32_t, WeldListT> byVertexId;
    std::vector<std::int32_t> remap(mesh.m_VertCount);
    m_WeldedVerts.reserve(mesh.m_VertCount);

    for (std::size_t i = 0; i < mesh.m_VertCount; ++i)
    {
        UvVertT const& vert = mesh.m_pVertArray[i];
        WeldListT& candidates = byVertexId[vert.m_VertId];
        std::int32_t target = -1;
        for (std::int32_t w : candidates)
        {
            UvVertT const& welded = m_WeldedVerts[static_cast<std::size_t>(w)];
            // Differences in single precision; a NaN coordinate never welds.
            float const du = std::fabs(vert.m_U - welded.m_U);
            float const dv = std::fabs(vert.m_V - welded.m_V);
            if (du <= tolerance && dv <= tolerance)
            {
                target = w;
                break;
            }
        }
        if (target < 0)
        {
            target = static_cast<std::int32_t>(m_WeldedVerts.size());
            m_WeldedVerts.push_back(vert);
            candidates.push_back(target);
        }
        remap[i] = target;
    }

    m_WeldedFaces.reserve(mesh.m_FaceCount);
    for (std::size_t f = 0; f < mesh.m_FaceCount; ++f)
    {
        UvFaceT& face = m_WeldedFaces.emplace_back(mesh.m_pFaceArray[f]);
        for (int& corner : face.m_Corners)
            corner = remap[static_cast<std::size_t>(corner)];
    }

    m_WeldedMesh.m_FaceCount = m_WeldedFaces.size();
    m_WeldedMesh.m_pFaceArray = m_WeldedFaces.data();
    m_WeldedMesh.m_VertCount = m_WeldedVerts.size();
    m_WeldedMesh.m_pVertArray = m_WeldedVerts.data();
    m_Welded = true;
}

// Compressed per-vertex face lists: a count pass, a prefix sum, then a fill
// pass in face order, which leaves every list ascending. These arrays, like
// the rest of the flood-fill state, are large and filled at once: huge pages.
void IslandSetBuilderT::buildVertexFaces()
{
    UvMeshT const& mesh = meshInUse();
    reserveHugePages(m_VertexFaceStart, mesh.m_VertCount + 1);
    m_VertexFaceStart.assign(mesh.m_VertCount + 1, 0);
    for (std::size_t f = 0; f < mesh.m_FaceCount; ++f)
    {
        for (int corner : mesh.m_pFaceArray[f].m_Corners)
            ++m_VertexFaceStart[static_cast<std::size_t>(corner) + 1];
    }
    for (std::size_t v = 0; v < mesh.m_VertCount; ++v)
        m_VertexFaceStart[v + 1] += m_VertexFaceStart[v];

    reserveHugePages(m_VertexFaces, m_VertexFaceStart.back());
    m_VertexFaces.resize(m_VertexFaceStart.back());
    std::vector<std::size_t> fill;
    reserveHugePages(fill, mesh.m_VertCount);
    fill.assign(m_VertexFaceStart.begin(), m_VertexFaceStart.end() - 1);
    for (std::size_t f = 0; f < mesh.m_FaceCount; ++f)
    {
        for (int corner : mesh.m_pFaceArray[f].m_Corners)
            m_VertexFaces[fill[static_cast<std::size_t>(corner)]++] = static_cast<std::int32_t>(f);
    }
}

void IslandSetBuilderT::build()
{
    UvMeshT const& mesh = meshInUse();
    // The faces of each group, ascending: the group's unassigned faces at its start.
    std::vector<std::vector<std::int32_t>> groupFaces(m_GroupNames.size());
    for (std::size_t f = 0; f < mesh.m_FaceCount; ++f)
        groupFaces[static_cast<std::size_t>(mesh.m_pFaceArray[f].m_Group)].push_back(
            static_cast<std::int32_t>(f));

    reserveHugePages(m_Assigned, mesh.m_FaceCount);
    m_Assigned.assign(mesh.m_FaceCount, 0);
    reserveHugePages(m_VertexStamp, m_InputMesh.m_VertCount);
    m_VertexStamp.assign(m_InputMesh.m_VertCount, 0);
    m_VertexFaceEnd.assign(m_VertexFaceStart.begin() + 1, m_VertexFaceStart.end());
    m_VertexFlood.assign(m_VertexFaceEnd.size(), 0);
    BuildPlanT plan;
    reserveHugePages(plan.m_Faces, mesh.m_FaceCount);
    // At most one island per face; only the part the islands fill is touched.
    reserveHugePages(plan.m_Islands, mesh.m_FaceCount);
    for (std::size_t g = 0; g < m_GroupNames.size(); ++g)
        planGroup(g, groupFaces[g], plan);
    // Nothing reads the flood-fill state again.
    groupFaces = {};
    m_VertexFaceStart = std::vector<std::size_t>();
    m_VertexFaces = std::vector<std::int32_t>();
    m_Assigned = std::vector<char>();
    m_VertexStamp = std::vector<std::int32_t>();
    m_VertexFaceEnd = std::vector<std::size_t>();
    m_VertexFlood = std::vector<std::int32_t>();

    IslandHandlesT islands = createIslands(plan);

    // The inconsistent sets in creation order and record order.
    for (std::size_t k = 0; k < islands.size(); ++k)
    {
        IslandPlanT const& planned = plan.m_Islands[k];
        for (IntIParamRecordT const& param : m_IntIParams)
        {
            std::size_t const slot = static_cast<std::size_t>(param.getIndex());
            if (planned.m_IntInconsistent & (SlotMaskT(1) << slot))
                m_IntInconsistent[slot]->append(islands[k]);
        }
        for (StrIParamRecordT const& param : m_StrIParams)
        {
            std::size_t const slot = static_cast<std::size_t>(param.getIdDescriptor().getIndex());
            if (planned.m_StrInconsistent & (SlotMaskT(1) << slot))
                m_StrInconsistent[slot]->append(islands[k]);
        }
    }
    // Ids run group by group: each group's islands are one run of them, and
    // the main set, the groups one after another, takes the handles over.
    m_Groups.reserve(m_GroupNames.size());
    std::size_t first = 0;
    for (std::size_t g = 0; g < m_GroupNames.size(); ++g)
    {
        std::size_t last = first;
        while (last < islands.size() && plan.m_Islands[last].m_Group == g)
            ++last;
        auto const begin = islands.begin();
        m_Groups.emplace_back(m_GroupNames[g],
                              IslandSetT::create(IslandHandlesT(begin + static_cast<std::ptrdiff_t>(first),
                                                                begin + static_cast<std::ptrdiff_t>(last))));
        first = last;
    }
    m_MainSet = IslandSetT::create(std::move(islands));
    // The set refuses changes; its islands stay modifiable.
    m_MainSet->protect(false);
}

// Flood fill of one group: the seed is the lowest unassigned face; the
// frontier expands lowest index first. A neighbour joins when it belongs to
// this group, is still unassigned and has the same selection bit.
// Connected by vertices, a vertex's faces are looked at once per flood (what
// joins does not change within it), and faces that joined an island leave
// its list: the centre of a fan of n triangles costs n, not n per triangle.
void IslandSetBuilderT::planGroup(std::size_t group, std::vector<std::int32_t> const& faces, BuildPlanT& plan)
{
    UvMeshT const& mesh = meshInUse();
    UvFaceT const* const faceArray = mesh.m_pFaceArray;

    EdgeMapT edges;
    if (m_ConnectByEdges)
    {
        std::size_t corners = 0;
        for (std::int32_t f : faces)
            corners += faceArray[f].m_Corners.size();
        edges.reserve(corners);
        for (std::int32_t f : faces)
        {
            ArrayT<int> const& ring = faceArray[f].m_Corners;
            std::size_t const n = ring.size();
            for (std::size_t j = 0; j < n; ++j)
                edges[directedEdge(ring[j], ring[(j + 1) % n])].push_back(f);
        }
    }

    FrontierT frontier;
    for (std::int32_t seedIndex : faces)
    {
        if (m_Assigned[static_cast<std::size_t>(seedIndex)])
            continue;
        m_Assigned[static_cast<std::size_t>(seedIndex)] = 1;
        ++m_FloodStamp;
        UvFaceT const& seed = faceArray[seedIndex];
        std::int32_t const selection = seed.m_Value & kSelectionBit;
        SlotMaskT intFlags = 0;
        SlotMaskT strFlags = 0;
        std::size_t const first = plan.m_Faces.size();

        auto join = [&](std::int32_t g)
        {
            std::size_t const gi = static_cast<std::size_t>(g);
            if (m_Assigned[gi])
                return;
            UvFaceT const& other = faceArray[g];
            if (static_cast<std::size_t>(other.m_Group) != group ||
                (other.m_Value & kSelectionBit) != selection)
                return;
            m_Assigned[gi] = 1;
            frontier.push(g);
        };

        frontier.push(seedIndex);
        while (!frontier.empty())
        {
            std::int32_t const f = frontier.top();
            frontier.pop();
            plan.m_Faces.push_back(f);
            UvFaceT const& face = faceArray[f];
            compareParams(face, seed, intFlags, strFlags);

            ArrayT<int> const& ring = face.m_Corners;
            if (m_ConnectByEdges)
            {
                std::size_t const n = ring.size();
                for (std::size_t j = 0; j < n; ++j)
                {
                    auto const opposite = edges.find(directedEdge(ring[(j + 1) % n], ring[j]));
                    if (opposite == edges.end())
                        continue;
                    for (std::int32_t g : opposite->second)
                        join(g);
                }
            }
            else
            {
                for (int corner : ring)
                {
                    std::size_t const v = static_cast<std::size_t>(corner);
                    if (m_VertexFlood[v] == m_FloodStamp)
                        continue;
                    m_VertexFlood[v] = m_FloodStamp;
                    std::size_t kept = m_VertexFaceStart[v];
                    for (std::size_t k = m_VertexFaceStart[v]; k < m_VertexFaceEnd[v]; ++k)
                    {
                        std::int32_t const g = m_VertexFaces[k];
                        join(g);
                        if (!m_Assigned[static_cast<std::size_t>(g)])
                            m_VertexFaces[kept++] = g;
                    }
                    m_VertexFaceEnd[v] = kept;
                }
            }
        }
        planIsland(group, first, seed, intFlags, strFlags, plan);
    }
}

// The chunk will have room for exactly the island's distinct vertices: they
// are counted here, over the faces' own corners (welding only decides which
// faces belong together).
void IslandSetBuilderT::planIsland(std::size_t group, std::size_t first, UvFaceT const& seed,
                                   SlotMaskT intInconsistent, SlotMaskT strInconsistent, BuildPlanT& plan)
{
    ++m_IslandStamp;
    std::uint32_t vertices = 0;
    for (std::size_t k = first; k < plan.m_Faces.size(); ++k)
    {
        for (int corner : m_InputMesh.m_pFaceArray[plan.m_Faces[k]].m_Corners)
        {
            std::int32_t& stamp = m_VertexStamp[static_cast<std::size_t>(corner)];
            if (stamp != m_IslandStamp)
            {
                stamp = m_IslandStamp;
                ++vertices;
            }
        }
    }
    plan.m_Islands.push_back(IslandPlanT{
        static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(plan.m_Faces.size() - first), vertices,
        static_cast<std::uint32_t>(group), slotBlock(plan, seed.m_IntIParams),
        slotBlock(plan, seed.m_StrIParams), intInconsistent, strInconsistent});
}

// Each island's chunk, record and island are its own, so islands are built
// in parallel: their memory is first touched by many threads at once. The
// chunk keeps its faces in the order the flood fill reached them.
IslandHandlesT IslandSetBuilderT::createIslands(BuildPlanT const& plan)
{
    std::size_t const count = plan.m_Islands.size();
    m_IslandInputs = IslandInputArrayT(count);
    IslandHandlesT islands(count);
    parallelFor(tbb::blocked_range<std::size_t>(0, count, kIslandsPerTask),
                [&](tbb::blocked_range<std::size_t> const& range)
                {
                    for (std::size_t k = range.begin(); k != range.end(); ++k)
                    {
                        IslandPlanT const& planned = plan.m_Islands[k];
                        TopoChunkDataT data(&m_InputMesh);
                        data.reserve(planned.m_FaceCount, planned.m_VertCount);
                        for (std::uint32_t f = 0; f < planned.m_FaceCount; ++f)
                            data.addInputFace(plan.m_Faces[planned.m_FirstFace + f]);
                        IslandInputT& record = m_IslandInputs.emplace(k, TopoIslandChunkT(std::move(data)),
                                                                      plan.m_Blocks[planned.m_IntSlots],
                                                                      plan.m_Blocks[planned.m_StrSlots]);
                        // SELECTED comes from the selection bit of the record's faces.
                        islands[k] = IslandT::create(record);
                    }
                });
    return islands;
}

void IslandSetBuilderT::compareParams(UvFaceT const& face, UvFaceT const& seed, SlotMaskT& intFlags,
                                      SlotMaskT& strFlags) const
{
    for (IntIParamRecordT const& record : m_IntIParams)
    {
        if (record.getHostValue() & kExemptFromConsistency)
            continue;
        std::size_t const k = static_cast<std::size_t>(record.getIndex());
        std::int32_t const def = record.getDefaultValue();
        if (slotValue(face.m_IntIParams[k], def) != slotValue(seed.m_IntIParams[k], def))
            intFlags |= SlotMaskT(1) << k;
    }
    for (StrIParamRecordT const& record : m_StrIParams)
    {
        if (record.getHostValue() & kExemptFromConsistency)
            continue;
        IntIParamRecordT const& ids = record.getIdDescriptor();
        std::size_t const k = static_cast<std::size_t>(ids.getIndex());
        std::int32_t const def = ids.getDefaultValue();
        if (slotValue(face.m_StrIParams[k], def) != slotValue(seed.m_StrIParams[k], def))
            strFlags |= SlotMaskT(1) << k;
    }
}

std::size_t IslandSetBuilderT::SlotsHashT::operator()(IParamSlotsT const& slots) const
{
    std::uint64_t h = 0;
    for (std::int32_t slot : slots)
        h = (h ^ static_cast<std::uint32_t>(slot)) * 0x100000001b3ULL;
    return static_cast<std::size_t>(h ^ (h >> 32));
}

std::uint32_t IslandSetBuilderT::slotBlock(BuildPlanT& plan, std::int32_t const (&slots)[kIParamSlotCount])
{
    IParamSlotsT values;
    std::copy(std::begin(slots), std::end(slots), values.begin());
    if (values == unsetIParamSlots())
        return 0;
    auto const [entry, added] =
        plan.m_BlockIndex.try_emplace(values, static_cast<std::uint32_t>(plan.m_Blocks.size()));
    if (added)
        plan.m_Blocks.push_back(makeIParamSlots(values));
    return entry->second;
}

} // namespace tgrx_core
