/*
 * Builds the UV-space topology of one island piece from mesh faces, then answers questions about
 * it and edits its UVs. addFace turns mesh UV vertex indices into local ones and records a face
 * both in the face table and in the face lists of its vertices; the UV box, edge map and adjacency
 * are worked out from those tables on first use. The data class takes no lock: the chunk class
 * wraps it with a mutex and calls it from its locked methods. Adding a face drops the derived
 * values, while transform updates or drops them one by one. Move assignment and UV copying between
 * two chunks hold both mutexes through the pair lock.
 */
#include "island/topology/topology_chunk.hpp"

#include "island/topology/topology_matching.hpp"
#include "foundation/errors.hpp"
#include "foundation/polygon_array.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

namespace tgrx_core
{

namespace
{

// Axis images whose mapped length falls below this have no usable direction.
constexpr float kMinAxisImageLength = 1e-5f;
// Corners between two asks of the cancel while the edge map is built: one
// face may hold hundreds of thousands.
constexpr std::size_t kEdgeMapCancelStride = 4096;

std::out_of_range vertexOutOfRange()
{
    return std::out_of_range("Topology chunk: vertex index out of range");
}

// A moved-from chunk is left with empty tables and no caches, ready to build again.
void leaveEmpty(TopoChunkDataT& moved)
{
    // m_pMesh is kept, so faces can be added to the emptied data again. The explicit clearing
    // matters because a moved-from container has unspecified contents and a moved-from
    // std::optional such as m_Triangles still reports a value.
    moved.m_NextSyntheticFaceId = -1;
    moved.m_Faces.clear();
    moved.m_CornerCount = 0;
    moved.m_VertexIndex.reset();
    moved.m_Vertices.clear();
    moved.dropDerived();
}

} // namespace

// ---------------------------------------------------------------------------
// Axis-image cache

std::size_t Float3HashT::operator()(Float3T const& v) const
{
    // The components are folded in one after the other, each mixed with the hash so far, so their
    // order counts: (1, 0, 0) and (0, 1, 0) go through different steps.
    std::size_t h = 0;
    for (float c : v)
    {
        // -0 and +0 are equal keys and must hash alike.
        float const x = (c == 0.0f) ? 0.0f : c;
        h ^= std::hash<float>{}(x) + 0x9e3779b9u + (h << 6) + (h >> 2);
    }
    return h;
}

TopoAxisImageCacheT::TopoAxisImageCacheT(TopoAxisImageCacheT&& other) noexcept
    : m_pImages(std::move(other.m_pImages)), m_pLastUsed(other.m_pLastUsed)
{
    // The nodes moved with the map, so the last-used pointer stays valid here.
    other.m_pLastUsed = nullptr;
}

TopoAxisImageCacheT& TopoAxisImageCacheT::operator=(TopoAxisImageCacheT const& other)
{
    if (this != &other)
    {
        // The last-used pointer is dropped along with the old map: it pointed to a node of that
        // map, and the source's pointer refers to a node of the source's map.
        m_pImages = other.m_pImages ? std::make_unique<MapT>(*other.m_pImages) : nullptr;
        m_pLastUsed = nullptr;
    }
    return *this;
}

TopoAxisImageCacheT& TopoAxisImageCacheT::operator=(TopoAxisImageCacheT&& other) noexcept
{
    if (this != &other)
    {
        m_pImages = std::move(other.m_pImages);
        m_pLastUsed = other.m_pLastUsed;
        other.m_pLastUsed = nullptr;
    }
    return *this;
}

std::optional<Float2T>* TopoAxisImageCacheT::find(Float3T const& axis)
{
    // Two kinds of "no image" must be told apart by the caller: nullptr means the axis was never
    // computed, while a pointer to an empty optional means it was computed and has no usable
    // direction.
    if (m_pLastUsed && m_pLastUsed->first == axis)
        return &m_pLastUsed->second;
    if (!m_pImages)
        return nullptr;
    auto it = m_pImages->find(axis);
    if (it == m_pImages->end())
        return nullptr;
    m_pLastUsed = &*it;
    return &it->second;
}

std::optional<Float2T>& TopoAxisImageCacheT::store(Float3T const& axis, std::optional<Float2T> image)
{
    if (!m_pImages)
        m_pImages = std::make_unique<MapT>();
    // An insertion may rehash the table, but the nodes stay where they are, so the pointer kept
    // here and references returned earlier remain good until clear, an assignment or destruction.
    auto it = m_pImages->insert_or_assign(axis, std::move(image)).first;
    m_pLastUsed = &*it;
    return it->second;
}

void TopoAxisImageCacheT::clear()
{
    m_pImages.reset();
    m_pLastUsed = nullptr;
}

// ---------------------------------------------------------------------------
// TopoChunkDataT

TopoChunkDataT::TopoChunkDataT(UvMeshT const* mesh) : m_pMesh(mesh) {}

// The build index is left null as well; findVertex makes it again from the vertex records if the
// copy grows. Copying DerivedT copies shared pointers, so the edge map and adjacency are shared,
// while the axis images are duplicated.
TopoChunkDataT::TopoChunkDataT(TopoChunkDataT const& other)
    : m_NextSyntheticFaceId(other.m_NextSyntheticFaceId), m_pMesh(other.m_pMesh), m_Faces(other.m_Faces),
      m_CornerCount(other.m_CornerCount), m_Vertices(other.m_Vertices),
      m_pDerived(other.m_pDerived ? std::make_unique<DerivedT>(*other.m_pDerived) : nullptr),
      m_Triangles(other.m_Triangles)
{
    // The quadtree stays with its chunk: a copy builds its own when matched.
}

TopoChunkDataT::TopoChunkDataT(TopoChunkDataT&& other) noexcept
    : m_NextSyntheticFaceId(other.m_NextSyntheticFaceId), m_pMesh(other.m_pMesh),
      m_Faces(std::move(other.m_Faces)), m_CornerCount(other.m_CornerCount),
      m_VertexIndex(std::move(other.m_VertexIndex)), m_Vertices(std::move(other.m_Vertices)),
      m_pDerived(std::move(other.m_pDerived)), m_Triangles(std::move(other.m_Triangles))
{
    // Must come after the members are taken over: it resets the counters that were only copied and
    // drops the source's quadtree, which would otherwise describe vertices the source no longer
    // has.
    leaveEmpty(other);
}

TopoChunkDataT& TopoChunkDataT::operator=(TopoChunkDataT&& other) noexcept
{
    if (this == &other)
        return *this;
    m_NextSyntheticFaceId = other.m_NextSyntheticFaceId;
    m_pMesh = other.m_pMesh;
    m_Faces = std::move(other.m_Faces);
    m_CornerCount = other.m_CornerCount;
    m_VertexIndex = std::move(other.m_VertexIndex);
    m_Vertices = std::move(other.m_Vertices);
    m_pDerived = std::move(other.m_pDerived);
    m_Triangles = std::move(other.m_Triangles);
    // The target's own quadtree belongs to the vertices just replaced, and the source's is not
    // taken over, so the next match has to build one.
    m_Quadtree.reset();

    leaveEmpty(other);
    return *this;
}

TopoChunkDataT::~TopoChunkDataT() = default;

// Example: the ring {7, 9, 4} added to empty data makes vertex records 0, 1 and 2, stores the
// closed ring {0, 1, 2, 0} and raises m_CornerCount by 3. A later ring that uses mesh vertex 9
// finds record 1 and adds its face id there instead of making a new record.
void TopoChunkDataT::addFace(ArrayT<int> const& ring, std::int32_t id)
{
    // Everything is checked before anything changes, so a refused face leaves
    // the data as it was.
    if (ring.isEmpty())
        throw std::invalid_argument("Topology chunk: a face needs at least one corner");
    if (!m_pMesh)
        throw std::invalid_argument("Topology chunk: no input mesh to take vertices from");
    for (int g : ring)
    {
        if (g < 0 || static_cast<std::size_t>(g) >= m_pMesh->m_VertCount)
            throw std::out_of_range("Topology chunk: face corner outside the mesh's UV vertices");
    }
    // Any negative id only asks for a synthetic one; its value is not used. Passing -5 to fresh
    // data gives the face id -1.
    std::int32_t const faceId = id < 0 ? m_NextSyntheticFaceId : id;
    if (m_Faces.count(faceId))
        throw std::invalid_argument("Topology chunk: face id added twice");
    // Lowered only after the duplicate check, so a refused face uses up no synthetic id. The
    // change also marks the chunk for inputFaceIds, which refuses once the counter has left -1.
    if (id < 0)
        --m_NextSyntheticFaceId;

    m_CornerCount += ring.size();
    ArrayT<int>& local = m_Faces[faceId];
    local.reserve(ring.size() + 1);
    for (int g : ring)
    {
        // The lookup must see the records before the new one is appended: the size of m_Vertices
        // at that moment becomes the new local index. An existing build index gets the same entry
        // at once, otherwise a later lookup would miss the vertex and make a second record for it.
        std::int32_t index = findVertex(g);
        if (index < 0)
        {
            index = static_cast<std::int32_t>(m_Vertices.size());
            if (m_VertexIndex)
                m_VertexIndex->emplace(g, index);
            UvVertT const& src = m_pMesh->m_pVertArray[g];
            TopoVertT& vert = m_Vertices.emplace_back();
            vert.m_InputIndex = g;
            vert.m_Uv = UvCoordT{src.m_U, src.m_V};
        }
        local.pushBack(index);
        // One entry is added per corner, in step with the face table. vertexNeighbours looks these
        // ids up there, and isBorderVertex compares their count with the number of neighbours.
        m_Vertices[static_cast<std::size_t>(index)].m_Faces.push_back(faceId);
    }
    local.pushBack(local.first());
    dropDerived();
}

std::int32_t TopoChunkDataT::findVertex(std::int32_t inputIndex)
{
    // With the limit at 16, a chunk of 16 vertices is still scanned, and the first lookup at 17
    // builds the index from all records so far. From then on addFace keeps it up to date.
    if (!m_VertexIndex && m_Vertices.size() > kLinearVertexSearch)
    {
        // Released, never copied, or not needed until now: taken from the
        // vertex records.
        m_VertexIndex = std::make_unique<std::unordered_map<std::int32_t, std::int32_t>>();
        // Sized by capacity, not by the current count, so room set aside through reserve also
        // spares the index from rehashing while the rest of the vertices arrive.
        m_VertexIndex->reserve(m_Vertices.capacity());
        for (std::size_t i = 0; i < m_Vertices.size(); ++i)
            m_VertexIndex->emplace(m_Vertices[i].m_InputIndex, static_cast<std::int32_t>(i));
    }
    if (m_VertexIndex)
    {
        auto const it = m_VertexIndex->find(inputIndex);
        return it == m_VertexIndex->end() ? -1 : it->second;
    }
    for (std::size_t i = 0; i < m_Vertices.size(); ++i)
        if (m_Vertices[i].m_InputIndex == inputIndex)
            return static_cast<std::int32_t>(i);
    return -1;
}

Float3T TopoChunkDataT::position(TopoVertT const& vert, TGRX_COORD_SPACE space) const
{
    // The space is converted before the mesh test, so an unsupported space is refused even when
    // there is no mesh and the result would be the origin.
    bool const local = coordSpaceIndex(space) == 0;
    if (!m_pMesh)
        return {0.0f, 0.0f, 0.0f};
    UvVertT const& src = m_pMesh->m_pVertArray[static_cast<std::size_t>(vert.m_InputIndex)];
    float const* p = local ? src.m_Pos : src.m_GlobalPos;
    return {p[0], p[1], p[2]};
}

void TopoChunkDataT::addInputFace(std::int32_t faceIndex)
{
    if (!m_pMesh)
        throw std::invalid_argument("Topology chunk: no input mesh to take faces from");
    if (faceIndex < 0 || static_cast<std::size_t>(faceIndex) >= m_pMesh->m_FaceCount)
        throw std::out_of_range("Topology chunk: face index outside the mesh's faces");
    // The id passed on is never negative after the check above, so faces added this way leave the
    // synthetic counter alone and inputFaceIds keeps working.
    addFace(m_pMesh->m_pFaceArray[faceIndex].m_Corners, faceIndex);
}

void TopoChunkDataT::reserve(std::size_t faces, std::size_t vertices)
{
    m_Faces.reserve(faces);
    m_Vertices.reserve(vertices);
}

void TopoChunkDataT::releaseBuildIndex()
{
    m_VertexIndex.reset();
}

void TopoChunkDataT::dropDerived()
{
    // The build index is not dropped here: addFace ends with this call, and losing the index would
    // mean building it again for the next face of a large chunk.
    m_pDerived.reset();
    m_Triangles.reset();
    m_Quadtree.reset();
}

std::size_t TopoChunkDataT::fanTriangleCount() const
{
    // A face of n corners fans into n - 2 triangles. A quad and a triangle have 7 corners and 2
    // faces, giving 7 - 4 = 3. Two one-corner faces would give 2 - 4, which wraps around in
    // unsigned arithmetic, hence the comparison before the subtraction.
    std::size_t const twice = 2 * m_Faces.size();
    return m_CornerCount > twice ? m_CornerCount - twice : 0;
}

TopoChunkDataT::DerivedT& TopoChunkDataT::derived()
{
    if (!m_pDerived)
        m_pDerived = std::make_unique<DerivedT>();
    return *m_pDerived;
}

BoxT const& TopoChunkDataT::uvBox()
{
    std::optional<BoxT>& cached = derived().m_UvBox;
    if (!cached)
    {
        constexpr double inf = std::numeric_limits<double>::infinity();
        // Starting inside out lets the first vertex set all four sides without a special case. In
        // the calls below the box value is the first argument, so a NaN coordinate fails the
        // comparison and leaves the box unchanged.
        BoxT box(inf, inf, -inf, -inf);
        for (TopoVertT const& vert : m_Vertices)
        {
            double const u = vert.m_Uv.m_U;
            double const v = vert.m_Uv.m_V;
            box.m_Min.m_X = std::min(box.m_Min.m_X, u);
            box.m_Min.m_Y = std::min(box.m_Min.m_Y, v);
            box.m_Max.m_X = std::max(box.m_Max.m_X, u);
            box.m_Max.m_Y = std::max(box.m_Max.m_Y, v);
        }
        cached = box;
    }
    return *cached;
}

std::shared_ptr<TopoEdgeMapT const> const& TopoChunkDataT::edgeMap(std::function<bool()> const* cancelled)
{
    std::shared_ptr<TopoEdgeMapT const>& cached = derived().m_EdgeMap;
    if (!cached)
    {
        // Filled in a local map and stored only when complete, so a cancel thrown halfway leaves
        // the cache empty and the next call starts again.
        auto map = std::make_shared<TopoEdgeMapT>();
        // Each corner starts one directed edge, so the corner count is an upper bound for the
        // entries; faces that run along the same directed edge share one.
        map->reserve(m_CornerCount);
        std::size_t corners = 0;
        for (auto const& [faceId, ring] : m_Faces)
        {
            // The closing entry makes ring[k + 1] valid for the last corner too. The ring {0, 1,
            // 2, 0} has n = 3 and gives the edges 0-1, 1-2 and 2-0 with corners k = 0, 1 and 2. A
            // neighbour that runs along the first edge the other way is filed under 1-0.
            std::size_t const n = ring.size() - 1;
            for (std::size_t k = 0; k < n; ++k)
            {
                // Counts across faces, so many small faces reach the check just as one huge face
                // does. A map of fewer than 4096 corners is built without asking.
                if (++corners == kEdgeMapCancelStride)
                {
                    corners = 0;
                    throwIfCancelled(cancelled);
                }
                (*map)[TopoEdgeIdT{ring[k], ring[k + 1]}].push_back(
                    TopoEdgeCornerT{faceId, static_cast<std::int32_t>(k)});
            }
        }
        cached = std::move(map);
    }
    return cached;
}

void TopoChunkDataT::dropEdgeMap()
{
    // Read directly, since derived() would create the record just to empty it. When the record
    // itself goes, references returned by edgeMap or adjacency end with it; a caller that needs
    // the map longer must hold a copy of the shared pointer.
    DerivedT* const derived = m_pDerived.get();
    if (!derived)
        return;
    derived->m_EdgeMap.reset();
    // Nothing else cached: the record goes too.
    bool const imagesEmpty = std::all_of(derived->m_AxisImages.begin(), derived->m_AxisImages.end(),
                                         [](TopoAxisImageCacheT const& cache) { return cache.empty(); });
    if (!derived->m_UvBox && !derived->m_Adjacency && imagesEmpty)
        m_pDerived.reset();
}

std::set<std::int32_t> TopoChunkDataT::vertexNeighbours(std::int32_t v) const
{
    if (v < 0 || static_cast<std::size_t>(v) >= m_Vertices.size())
        throw vertexOutOfRange();
    std::set<std::int32_t> result;
    for (std::int32_t faceId : m_Vertices[static_cast<std::size_t>(v)].m_Faces)
    {
        auto const face = m_Faces.find(faceId);
        if (face == m_Faces.end())
            throw std::out_of_range("_Map_base::at"); // a corrupt face list
        ArrayT<int> const& ring = face->second;
        std::size_t const n = ring.size() - 1; // rings are never empty: n >= 1
        // Searching from 1 to n instead of 0 to n - 1 finds corner 0 at its closing entry, so
        // ring[p - 1] always exists. In {5, 6, 7, 5} with n = 3, vertex 5 is found at p = 3: the
        // previous vertex is ring[2] = 7 and the next is ring[4 % 3] = ring[1] = 6.
        for (std::size_t p = 1; p <= n; ++p)
        {
            if (ring[p] == v)
            {
                result.insert(ring[p - 1]);
                result.insert(ring[(p + 1) % n]);
                break;
            }
        }
    }
    return result;
}

std::shared_ptr<TopoAdjacencyT const> const& TopoChunkDataT::adjacency()
{
    std::shared_ptr<TopoAdjacencyT const>& cached = derived().m_Adjacency;
    if (!cached)
    {
        auto adjacency = std::make_shared<TopoAdjacencyT>();
        adjacency->reserve(m_Vertices.size());
        // Entries are appended in vertex order, so the position in the list is the local vertex
        // index. A corrupt face list throws out of this loop before anything is cached.
        for (std::size_t v = 0; v < m_Vertices.size(); ++v)
            adjacency->push_back(vertexNeighbours(static_cast<std::int32_t>(v)));
        cached = std::move(adjacency);
    }
    return cached;
}

bool TopoChunkDataT::isBorderVertex(std::int32_t v)
{
    if (v < 0 || static_cast<std::size_t>(v) >= m_Vertices.size())
        throw vertexOutOfRange();
    auto const i = static_cast<std::size_t>(v);
    // Around an inner vertex each face shares both of its edges with the next face, so the counts
    // match: 4 quads, 4 neighbours. At the border one edge is left over: the corner of a lone
    // triangle has 2 neighbours and 1 face. The first call builds the adjacency for the whole
    // chunk, so this is not a pure read.
    return (*adjacency())[i].size() > m_Vertices[i].m_Faces.size();
}

// ---------------------------------------------------------------------------
// TopoIslandChunkT

TopoIslandChunkT::TopoIslandChunkT(TopoChunkDataT&& data) : m_Data(std::move(data))
{
    m_Data.releaseBuildIndex();
}

TopoIslandChunkT::TopoIslandChunkT(UvMeshT const* mesh) : m_Data(mesh) {}

// The lock is made as an argument of the delegated constructor, so it is held before the first
// member is copied. The new chunk has its own mutex, not yet known to other threads.
TopoIslandChunkT::TopoIslandChunkT(TopoIslandChunkT const& other)
    : TopoIslandChunkT(other, std::unique_lock<std::mutex>(other.m_Mutex))
{
}

TopoIslandChunkT::TopoIslandChunkT(TopoIslandChunkT const& other, std::unique_lock<std::mutex> sourceLock)
    : m_Data(other.m_Data), m_Outline(other.m_Outline), m_UvArea(other.m_UvArea), m_Area3d(other.m_Area3d),
      m_pFaceCounts(other.m_pFaceCounts ? std::make_unique<FaceCountsT>(*other.m_pFaceCounts) : nullptr)
{
    sourceLock.unlock();
}

// std::move is only a cast, so other.m_Mutex can still be named in the same argument list; the
// members are moved later, under that lock.
TopoIslandChunkT::TopoIslandChunkT(TopoIslandChunkT&& other)
    : TopoIslandChunkT(std::move(other), std::unique_lock<std::mutex>(other.m_Mutex))
{
}

TopoIslandChunkT::TopoIslandChunkT(TopoIslandChunkT&& other, std::unique_lock<std::mutex> sourceLock)
    : m_Data(std::move(other.m_Data)), m_Outline(std::move(other.m_Outline)), m_UvArea(other.m_UvArea),
      m_Area3d(other.m_Area3d), m_pFaceCounts(std::move(other.m_pFaceCounts))
{
    // The areas were copied and not taken away, so the emptied source would still report them for
    // faces it has lost. This has to happen before the unlock, or another thread could see the
    // mismatch.
    other.clearChunkCaches();
    sourceLock.unlock();
}

TopoIslandChunkT& TopoIslandChunkT::operator=(TopoIslandChunkT&& other)
{
    if (this == &other)
        throw OpNotSupportedExceptionT(kOperandsMustDiffer);
    TopoChunkPairLockT lock(*this, other);
    m_Data = std::move(other.m_Data);
    m_Outline = std::move(other.m_Outline);
    m_UvArea = other.m_UvArea;
    m_Area3d = other.m_Area3d;
    m_pFaceCounts = std::move(other.m_pFaceCounts);
    other.clearChunkCaches();
    return *this;
}

TopoIslandChunkT::~TopoIslandChunkT() = default;

void TopoIslandChunkT::clearChunkCaches()
{
    // The face counts go too, because the faces themselves have left the chunk. copyVertexUvs,
    // which changes only UVs, keeps them.
    m_Outline.reset();
    m_UvArea.reset();
    for (auto& area : m_Area3d)
        area.reset();
    m_pFaceCounts.reset();
}

TopoIslandChunkT::FaceCountsT& TopoIslandChunkT::faceCounts()
{
    if (!m_pFaceCounts)
        m_pFaceCounts = std::make_unique<FaceCountsT>();
    return *m_pFaceCounts;
}

UvCoordT& TopoIslandChunkT::vertexUv(std::size_t i)
{
    // A negative index converted to std::size_t becomes huge and is refused by this same test.
    if (i >= m_Data.m_Vertices.size())
        throw vertexOutOfRange();
    return m_Data.m_Vertices[i].m_Uv;
}

UvCoordT const& TopoIslandChunkT::vertexUv(std::size_t i) const
{
    if (i >= m_Data.m_Vertices.size())
        throw vertexOutOfRange();
    return m_Data.m_Vertices[i].m_Uv;
}

TopoVertFacesT const& TopoIslandChunkT::vertexFaces(std::size_t i) const
{
    if (i >= m_Data.m_Vertices.size())
        throw vertexOutOfRange();
    return m_Data.m_Vertices[i].m_Faces;
}

// Kept apart from faceIds because inputFaceIds needs the list while it already holds m_Mutex, and
// std::mutex must not be locked twice by one thread.
ArrayT<int> TopoIslandChunkT::faceIdsUnlocked() const
{
    ArrayT<int> ids;
    ids.reserve(m_Data.m_Faces.size());
    for (auto const& entry : m_Data.m_Faces)
        ids.pushBack(entry.first);
    return ids;
}

ArrayT<int> TopoIslandChunkT::faceIds()
{
    std::lock_guard lock(m_Mutex);
    return faceIdsUnlocked();
}

ArrayT<int> TopoIslandChunkT::inputFaceIds()
{
    std::lock_guard lock(m_Mutex);
    // A synthetic id has no input face behind it.
    if (m_Data.m_NextSyntheticFaceId != -1)
        throw OpNotSupportedExceptionT();
    return faceIdsUnlocked();
}

ArrayT<UvCoordT> TopoIslandChunkT::cornerUvs()
{
    std::lock_guard lock(m_Mutex);
    ArrayT<UvCoordT> uvs;
    uvs.reserve(m_Data.m_CornerCount);
    for (auto const& entry : m_Data.m_Faces)
    {
        ArrayT<int> const& ring = entry.second;
        // Stops before the closing entry, so a triangle gives three UVs and the total equals
        // m_CornerCount. faceRings runs to the end of the ring and gives four points for the same
        // triangle.
        for (std::size_t k = 0; k + 1 < ring.size(); ++k)
            uvs.pushBack(m_Data.m_Vertices[static_cast<std::size_t>(ring[k])].m_Uv);
    }
    return uvs;
}

std::vector<RingT> TopoIslandChunkT::faceRings()
{
    std::lock_guard lock(m_Mutex);
    std::vector<RingT> rings;
    rings.reserve(m_Data.m_Faces.size());
    for (auto const& entry : m_Data.m_Faces)
    {
        ArrayT<int> const& ring = entry.second;
        RingT& points = rings.emplace_back();
        points.reserve(ring.size());
        for (std::size_t k = 0; k < ring.size(); ++k)
        {
            UvCoordT const& uv = m_Data.m_Vertices[static_cast<std::size_t>(ring[k])].m_Uv;
            points.emplace_back(static_cast<double>(uv.m_U), static_cast<double>(uv.m_V));
        }
    }
    return rings;
}

BoxT TopoIslandChunkT::uvBox()
{
    std::lock_guard lock(m_Mutex);
    // Returned by value: the data hands out a reference into its cache, which an edit on another
    // thread could reset once the lock is released.
    return m_Data.uvBox();
}

void TopoIslandChunkT::prepareAdjacency()
{
    std::lock_guard lock(m_Mutex);
    m_Data.adjacency();
}

UvCoordT TopoIslandChunkT::transformUv(Matrix3x3T const& m, UvCoordT const& uv)
{
    double const u = uv.m_U;
    double const v = uv.m_V;
    double const x = m(0, 0) * u + m(0, 1) * v + m(0, 2);
    double const y = m(1, 0) * u + m(1, 1) * v + m(1, 2);
    // For an affine matrix with the bottom row 0, 0, 1 this is 1 and the division changes nothing.
    // Scaling by 2 and shifting by 0.5 takes the UV (0.25, 0.5) to (1, 1.5).
    double const w = m(2, 0) * u + m(2, 1) * v + m(2, 2);
    return UvCoordT{static_cast<float>(x / w), static_cast<float>(y / w)};
}

void TopoIslandChunkT::transform(Matrix3x3T const& m)
{
    std::lock_guard lock(m_Mutex);
    for (TopoVertT& vert : m_Data.m_Vertices)
        vert.m_Uv = transformUv(m, vert.m_Uv);
    // The edge map and the adjacency do not read the UVs and stay.
    if (TopoChunkDataT::DerivedT* const derived = m_Data.m_pDerived.get())
    {
        // Mapping the old box would not do: under a rotation the box of the turned corners is in
        // general larger than the box of the turned vertices. The next uvBox call measures the
        // vertices again.
        derived->m_UvBox.reset();
        // Axis images follow the linear part and are normalised again; an
        // image the map squashes below the floor has no direction any more.
        auto const m00 = static_cast<float>(m(0, 0));
        auto const m01 = static_cast<float>(m(0, 1));
        auto const m10 = static_cast<float>(m(1, 0));
        auto const m11 = static_cast<float>(m(1, 1));
        for (auto& cache : derived->m_AxisImages)
        {
            TopoAxisImageCacheT::MapT* const images = cache.images();
            if (!images)
                continue;
            // Only the values change and the keys stay, so the cache's last-used pointer remains
            // valid. An axis without an image stays without one.
            for (auto& entry : *images)
            {
                std::optional<Float2T>& image = entry.second;
                if (!image)
                    continue;
                // Images are directions, so the translation is left out. Doubling u takes (0.6,
                // 0.8) to (1.2, 0.8) with length about 1.442, stored as about (0.832, 0.555). A
                // NaN length fails the comparison below and clears the image as well.
                float const x = m00 * (*image)[0] + m01 * (*image)[1];
                float const y = m10 * (*image)[0] + m11 * (*image)[1];
                float const length = std::sqrt(x * x + y * y);
                if (length > kMinAxisImageLength)
                    image = Float2T{x / length, y / length};
                else
                    image.reset();
            }
        }
    }

    // TriMatrices read the UVs; frame inverses and invalid marks read only 3D data.
    if (m_Data.m_Triangles)
    {
        for (TopoTriangleT& tri : *m_Data.m_Triangles)
            for (TopoTriangleSpaceT& space : tri.m_Spaces)
                space.m_TriMatrix.reset();
    }

    // The stored outline may be shared with copies of this chunk and is never
    // changed in place: the chunk takes a transformed copy of its own, so the
    // outline keeps describing the faces as they were when it was extracted.
    if (m_Outline)
    {
        auto outline = std::make_shared<PolygonArrayT>(*m_Outline);
        outline->transform(m);
        m_Outline = std::move(outline);
    }

    // An affine map scales every face area by |det| of its linear part; a
    // projective one scales them unevenly, so the sum is taken afresh.
    if (m_UvArea)
    {
        // Example: a matrix that mirrors and doubles u and doubles v has determinant -4, so a
        // stored area of 0.1 becomes 0.4. Without fabs the mirroring would turn the area negative.
        if (m.isAffine())
            m_UvArea = static_cast<float>(static_cast<double>(*m_UvArea) * std::fabs(m.linearDeterminant()));
        else
            m_UvArea.reset();
    }
    // dropDerived is not used here because it would also throw away the edge map, the adjacency
    // and the axis images just mapped. The cached 3D areas stay: positions are read from the mesh,
    // which this method does not write.
    m_Data.m_Quadtree.reset();
}

void TopoIslandChunkT::copyVertexUvs(TopoIslandChunkT& other, std::vector<TopoVertexPairT> const& pairs)
{
    if (this == &other)
        throw OpNotSupportedExceptionT(kOperandsMustDiffer);
    TopoChunkPairLockT lock(*this, other);
    std::size_t const mine = m_Data.m_Vertices.size();
    std::size_t const theirs = other.m_Data.m_Vertices.size();
    // All pairs are checked before the first write, so a bad index late in the list cannot leave
    // the UVs half copied.
    for (auto const& [to, from] : pairs)
    {
        if (to < 0 || static_cast<std::size_t>(to) >= mine || from < 0 ||
            static_cast<std::size_t>(from) >= theirs)
            throw std::out_of_range("Topology chunk: vertex pair outside the chunks' vertices");
    }
    // Pairs are applied in order, so if a target index appears twice, the later pair wins. Only
    // this chunk is written; the other keeps its UVs and caches.
    for (auto const& [to, from] : pairs)
        m_Data.m_Vertices[static_cast<std::size_t>(to)].m_Uv =
            other.m_Data.m_Vertices[static_cast<std::size_t>(from)].m_Uv;
    m_Data.dropDerived();
    m_Outline.reset();
    m_UvArea.reset();
    for (auto& area : m_Area3d)
        area.reset();
}

// ---------------------------------------------------------------------------

TopoChunkPairLockT::TopoChunkPairLockT(TopoIslandChunkT const& a, TopoIslandChunkT const& b)
{
    // Tested before any locking, since taking the same std::mutex twice on one thread is undefined
    // behaviour.
    if (&a == &b)
        throw OpNotSupportedExceptionT(kOperandsMustDiffer);
    // std::less gives a total order even for unrelated objects, which a plain pointer comparison
    // does not promise. One thread locking (a, b) and another locking (b, a) thus both start with
    // the lower address, so neither can hold one mutex while waiting for a thread that holds the
    // other.
    bool const aFirst = std::less<void const*>{}(&a, &b);
    TopoIslandChunkT const& first = aFirst ? a : b;
    TopoIslandChunkT const& second = aFirst ? b : a;
    m_First = std::unique_lock<std::mutex>(first.mutex());
    m_Second = std::unique_lock<std::mutex>(second.mutex());
}

} // namespace tgrx_core
