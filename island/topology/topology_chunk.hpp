#pragma once
// TopoIslandChunkT: the mesh topology of one island piece in UV space. Faces
// are closed rings of local vertex indices (n corners, n + 1 entries, the
// first repeated last); each distinct UV vertex has one record with its two
// 3D positions. Derived structures (UV box, edge map, adjacency, triangle
// records, 3D-axis images, point quadtree, outline, areas) are built on first
// use and kept until an edit makes them stale.
//
// Two forms of access: locked operations of TopoIslandChunkT take the chunk
// mutex for their whole run; unlocked ones (marked "unlocked") run on the chunk
// or its TopoChunkDataT for a caller that holds mutex(), owns the chunk
// alone, or reads data that no longer changes.
//
// Faces are always enumerated in the face table's iteration order: face ids,
// corner UVs, the edge map and the area sums share that one order.

#include "island/topology/topology_records.hpp"
#include "foundation/array.hpp"
#include "foundation/geometry.hpp"
#include "foundation/polygon.hpp"
#include "foundation/uv_mesh.hpp"

#include <oneapi/tbb/scalable_allocator.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tgrx_core
{

class PolygonArrayT;                                 // outline polygons; only held here, never built
struct TopoParserHelperT;                            // algorithms/outline_extraction.hpp
class PointQuadtreeT;                                // algorithms/topology_matching.hpp
enum class TGRX_PIXEL_PERFECT_VERT_ALIGN_MODE : int; // algorithms/vertex_snapping.hpp
enum class TGRX_PIXEL_PERFECT_ALIGN_TARGET : int;    // algorithms/vertex_snapping.hpp

// Directed edge -> the face corners running along it. Immutable once built,
// shared between chunk copies.
using TopoEdgeMapT = std::unordered_map<TopoEdgeIdT, TopoEdgeT, HasherT<TopoEdgeIdT>, EqualToT<TopoEdgeIdT>,
                                        tbb::scalable_allocator<std::pair<TopoEdgeIdT const, TopoEdgeT>>>;
// Per local vertex, the vertices joined to it by a face edge, ascending.
using TopoAdjacencyT = std::vector<std::set<std::int32_t>>;
// A vertex pairing entry. Matching yields (index in the other chunk, index in
// this chunk); copyVertexUvs takes (index in this chunk, index in the other).
using TopoVertexPairT = std::pair<std::int32_t, std::int32_t>;
// Candidates of one vertex in a topology match: (squared distance, vertex
// index in the other chunk), nearest first, ties by index.
using TopoCandidateSetT = std::set<std::pair<float, std::int32_t>>;
// Polled by long searches; true asks them to stop (they then report failure).
using TopoCancelFnT = std::function<bool()>;

// Hash of a 3D axis key. Keys compare equal component by component (so
// -0 == 0); the hash treats -0 as 0 to agree with that.
struct Float3HashT
{
    std::size_t operator()(Float3T const& v) const;
};

// One coordinate space's cache of 3D-axis images: axis -> its unit image in
// UV space, or empty when the axis has no usable image (an empty result is
// cached like a valid one). The entry used last is tried first.
class TopoAxisImageCacheT
{
public:
    using MapT = std::unordered_map<Float3T, std::optional<Float2T>, Float3HashT>;

    TopoAxisImageCacheT() = default;
    // A copy has the same entries and no last-used entry (that one pointed
    // into the source's map).
    TopoAxisImageCacheT(TopoAxisImageCacheT const& other)
        : m_pImages(other.m_pImages ? std::make_unique<MapT>(*other.m_pImages) : nullptr)
    {
    }
    TopoAxisImageCacheT(TopoAxisImageCacheT&& other) noexcept;
    TopoAxisImageCacheT& operator=(TopoAxisImageCacheT const& other);
    TopoAxisImageCacheT& operator=(TopoAxisImageCacheT&& other) noexcept;

    // The cached image of axis (the last-used entry first, then the map), or
    // nullptr when the axis was never computed. A hit becomes the last used.
    std::optional<Float2T>* find(Float3T const& axis);
    // Stores (or replaces) the image of axis; it becomes the last used.
    std::optional<Float2T>& store(Float3T const& axis, std::optional<Float2T> image);
    void clear();
    bool empty() const { return !m_pImages || m_pImages->empty(); }
    // Every entry, for the UV transform, which maps the images in place;
    // null while nothing was ever stored.
    MapT* images() { return m_pImages.get(); }
    MapT const* images() const { return m_pImages.get(); }

private:
    // Made on the first store: most chunks never compute an axis image.
    std::unique_ptr<MapT> m_pImages;
    MapT::value_type* m_pLastUsed = nullptr; // node pointers survive rehashing
};

// Faces, vertices and the data-level caches of a chunk. Every member function
// is unlocked: the owner (builder, island copy, or a caller holding the
// chunk's mutex) serialises access. Fields are public for the chunk's
// algorithms (outline, triangulation, axes); edit them only through the
// functions below, which keep the caches consistent.
class TopoChunkDataT
{
public:
    explicit TopoChunkDataT(UvMeshT const* mesh = nullptr);
    // Copies everything but the point quadtree and the build index; the edge
    // map and adjacency are shared with the source.
    TopoChunkDataT(TopoChunkDataT const& other);
    // Takes everything over; the source is left with empty tables and no caches.
    TopoChunkDataT(TopoChunkDataT&& other) noexcept;
    TopoChunkDataT& operator=(TopoChunkDataT&& other) noexcept;
    TopoChunkDataT& operator=(TopoChunkDataT const&) = delete;
    ~TopoChunkDataT();

    // --- building (the island-set builder, before the chunk is shared) ---
    // Adds a face given by the mesh UV vertex indices of its corners, in order,
    // not closed. A negative id takes the next synthetic id (-1, -2, ...).
    // std::invalid_argument for an empty ring, a face id already present or a
    // missing mesh; std::out_of_range for a corner outside the mesh's UV
    // vertices. A refused face changes nothing.
    void addFace(ArrayT<int> const& ring, std::int32_t id);
    // addFace with mesh face faceIndex's corners and the id faceIndex;
    // std::out_of_range when the mesh has no such face.
    void addInputFace(std::int32_t faceIndex);
    // Room for the faces and vertex records of an island: the builder sizes
    // each island's data to it, so building neither reallocates nor
    // over-reserves.
    void reserve(std::size_t faces, std::size_t vertices);
    // Frees the build index once no face will be added (a later addFace
    // builds it again from the vertex records).
    void releaseBuildIndex();
    // Vertex counts up to which addFace searches the vertex records instead
    // of keeping a build index: most islands are that small, and the search
    // costs less than the index's allocations.
    static constexpr std::size_t kLinearVertexSearch = 16;
    // Drops the UV box, both axis-image caches, this data's references to the
    // edge map and adjacency, the triangle records and the point quadtree.
    void dropDerived();

    // --- reading ---
    std::size_t vertCount() const { return m_Vertices.size(); }
    // The local index of the mesh UV vertex, or -1 (builds the build index
    // when the chunk has grown past kLinearVertexSearch vertices).
    std::int32_t findVertex(std::int32_t inputIndex);
    std::size_t faceCount() const { return m_Faces.size(); }
    // Room to reserve for the triangle records of a fan triangulation of
    // every face: cornerCount - 2 x faceCount, and 0 where faces with fewer
    // than three corners would make that negative.
    std::size_t fanTriangleCount() const;
    // Cached UV bounding box of all vertices; (+inf, +inf)-(-inf, -inf) when
    // there are none.
    BoxT const& uvBox();
    // Built on first use; unchanged while a reference exists. cancelled (may
    // be null) is asked while it is built (a node per directed edge: the
    // map of an island of many faces takes a while): OpCancelledExceptionT
    // once it answers true, and nothing is kept.
    std::shared_ptr<TopoEdgeMapT const> const& edgeMap(std::function<bool()> const* cancelled = nullptr);
    bool hasEdgeMap() const { return m_pDerived && m_pDerived->m_EdgeMap; }
    // Forgets the edge map (holders keep theirs), and the record of derived
    // values when it holds nothing else; the next edgeMap builds it again.
    void dropEdgeMap();
    // Neighbours of vertex v through the faces in its face list.
    // std::out_of_range "_Map_base::at" when the face list names a face that is
    // not in the face table; std::out_of_range for v outside the vertices.
    std::set<std::int32_t> vertexNeighbours(std::int32_t v) const;
    // Built on first use; unchanged while a reference exists.
    std::shared_ptr<TopoAdjacencyT const> const& adjacency();
    // A border vertex has more neighbours than face-list entries.
    bool isBorderVertex(std::int32_t v);

    // The 3D position of one of this data's vertices in a space: its input
    // UV vertex's, read from the mesh ((0, 0, 0) without a mesh).
    // std::invalid_argument for a space other than LOCAL and GLOBAL.
    Float3T position(TopoVertT const& vert, TGRX_COORD_SPACE space) const;

    // --- measures (algorithms/chunk_measures.cpp) ---
    // UV area of a face of n corners (ring = its closed ring), >= 0.
    double faceUvArea(std::size_t n, ArrayT<int> const& ring) const;
    // 3D area of a face in a space: of the projection onto its best-fitting
    // plane for a non-planar face.
    double faceArea3d(std::size_t n, ArrayT<int> const& ring, TGRX_COORD_SPACE space) const;
    // Unit normal of a triangle record, (0, 0, 0) for a degenerate one.
    Float3T triangleNormal(TopoTriangleT const& tri, TGRX_COORD_SPACE space) const;
    // Inverse of the triangle's 3D edge frame (first two rows), cached in the
    // record. TopoIslandChunkT::TriMatrixInvalidErrorT for a singular frame.
    Float2x3T frameInverse(TopoTriangleT& tri, TGRX_COORD_SPACE space) const;
    // The map of 3D directions onto this triangle's UV directions, cached in
    // the record. TopoIslandChunkT::TriMatrixInvalidErrorT for a singular frame.
    Float2x3T triMatrix(TopoTriangleT& tri, TGRX_COORD_SPACE space) const;

    // --- triangle records (algorithms/face_triangulation.cpp) ---
    // The chunk's triangle list, built on first use (reserve fanTriangleCount()).
    std::vector<TopoTriangleT>& getTriangles();

    // --- 3D axes (algorithms/chunk_axes.cpp) ---
    std::optional<Float2T> const& axisImage(Float3T const& axis, TGRX_COORD_SPACE space);
    std::optional<float> alignAxisAngle(int axis2d, int axis3d, TGRX_COORD_SPACE space, bool flip);
    float axisMatch(Float3T const& axis, TGRX_COORD_SPACE space);

    // --- matching (algorithms/topology_matching.cpp); this is A, other is B ---
    // Pairs every vertex of A with the nearest unused vertex of B closer than
    // threshold. On success the pairing (B index, A index) in A's order
    // replaces *pairs (when given); on failure *pairs is untouched.
    bool matchByPosition(TopoChunkDataT& other, std::vector<TopoVertexPairT>* pairs,
                         TopoCancelFnT const& cancel, double threshold);
    // As matchByPosition, but the pairing must also keep the edges of both meshes.
    bool matchByTopology(TopoChunkDataT& other, std::vector<TopoVertexPairT>* pairs,
                         TopoCancelFnT const& cancel, double threshold);
    // Backtracking search for a bijection A <-> B among the candidates (one
    // set per A vertex) that keeps adjacency; fills pairing with (b, a) in
    // ascending a on success.
    bool searchTopologyMatch(TopoChunkDataT& other, std::vector<TopoCandidateSetT> const& candidates,
                             TopoCancelFnT const& cancel, std::vector<TopoVertexPairT>& pairing);

    // Caches that most chunks of a large input never build, held apart and
    // made on first use: the UV box, the edge map, the adjacency and the
    // axis-image caches. Dropped with the other derived structures.
    struct DerivedT
    {
        std::array<TopoAxisImageCacheT, kCoordSpaceCount> m_AxisImages; // index = TGRX_COORD_SPACE
        std::optional<BoxT> m_UvBox;
        std::shared_ptr<TopoEdgeMapT const> m_EdgeMap;
        std::shared_ptr<TopoAdjacencyT const> m_Adjacency;
    };
    DerivedT& derived();
    // Both axis-image caches, index = TGRX_COORD_SPACE.
    std::array<TopoAxisImageCacheT, kCoordSpaceCount>& axisImages() { return derived().m_AxisImages; }

    // --- fields, in order ---
    std::int32_t m_NextSyntheticFaceId = -1;
    UvMeshT const* m_pMesh = nullptr;                      // not owned; outlives the chunk
    std::unordered_map<std::int32_t, ArrayT<int>> m_Faces; // face id -> closed ring of local indices
    std::size_t m_CornerCount = 0;                         // sum of ring lengths without closing entries
    // Build index, mesh UV vertex index -> local index: only while faces are
    // added to a chunk of more than kLinearVertexSearch vertices (kept in step
    // with m_Vertices, or absent; small chunks are searched directly).
    std::unique_ptr<std::unordered_map<std::int32_t, std::int32_t>> m_VertexIndex;
    std::vector<TopoVertT> m_Vertices;
    std::unique_ptr<DerivedT> m_pDerived; // null until a derived cache is built
    std::optional<std::vector<TopoTriangleT>> m_Triangles;
    std::unique_ptr<PointQuadtreeT> m_Quadtree; // never copied or moved with the data
};

class TopoIslandChunkT
{
public:
    // A triangle without a valid 3D frame (coincident or collinear corners).
    class TriMatrixInvalidErrorT : public std::runtime_error
    {
    public:
        TriMatrixInvalidErrorT() : std::runtime_error("TriMatrix invalid") {}
    };

    // The data is complete: its build index is released.
    explicit TopoIslandChunkT(TopoChunkDataT&& data);
    // An empty chunk over a mesh, filled by addInputFace before it is shared.
    explicit TopoIslandChunkT(UvMeshT const* mesh);
    // Holds the source's lock for the whole copy. Copies everything but the
    // quadtree; shares the edge map, adjacency and outline with the source.
    TopoIslandChunkT(TopoIslandChunkT const& other);
    // Holds the source's lock; the source is left empty with no caches.
    TopoIslandChunkT(TopoIslandChunkT&& other);
    // Locks both, lower address first; this chunk's quadtree is dropped and the
    // source is left empty. OpNotSupportedExceptionT for the same object.
    TopoIslandChunkT& operator=(TopoIslandChunkT&& other);
    TopoIslandChunkT& operator=(TopoIslandChunkT const&) = delete;
    ~TopoIslandChunkT();

    // The chunk lock, for callers of the unlocked operations.
    std::mutex& mutex() const { return m_Mutex; }
    TopoChunkDataT& data() { return m_Data; }
    TopoChunkDataT const& data() const { return m_Data; }

    // Unlocked, builder only: TopoChunkDataT::addInputFace.
    void addInputFace(std::int32_t faceIndex) { m_Data.addInputFace(faceIndex); }

    // --- reading ---
    std::size_t vertCount() const { return m_Data.vertCount(); } // unlocked
    // Unlocked; std::out_of_range outside the vertices. Writing through the
    // reference changes no cache.
    UvCoordT& vertexUv(std::size_t i);
    UvCoordT const& vertexUv(std::size_t i) const;
    TopoVertFacesT const& vertexFaces(std::size_t i) const; // unlocked
    // Every face id in table order.
    ArrayT<int> faceIds();
    // faceIds for a chunk that holds input faces only; OpNotSupportedExceptionT
    // once it has been given a synthetic id.
    ArrayT<int> inputFaceIds();
    // cornerCount UVs, face by face in table order, corners 0 .. n-1.
    ArrayT<UvCoordT> cornerUvs();
    // Every face as a closed ring of its corners' UVs, in face-table order.
    std::vector<RingT> faceRings();
    BoxT uvBox();
    std::shared_ptr<TopoEdgeMapT const> edgeMap() { return m_Data.edgeMap(); } // unlocked
    std::set<std::int32_t> vertexNeighbours(std::int32_t v) const
    {
        return m_Data.vertexNeighbours(v);
    }                                                                                // unlocked
    std::shared_ptr<TopoAdjacencyT const> adjacency() { return m_Data.adjacency(); } // unlocked
    // Builds the adjacency under the lock, so later unlocked readers find it.
    void prepareAdjacency();

    // --- editing ---
    // Maps every vertex UV by the homogeneous matrix and updates the caches:
    // the UV box, TriMatrices and point quadtree are dropped, axis images are
    // mapped by the linear part, a cached outline is replaced by its mapped
    // copy (copies of the chunk keep theirs), uvArea is scaled by |det| of the
    // linear part (dropped for a projective matrix).
    void transform(Matrix3x3T const& m);
    // One UV as transform maps it: in double, rounded to float at the end.
    static UvCoordT transformUv(Matrix3x3T const& m, UvCoordT const& uv);
    // this.vertex[first].uv = other.vertex[second].uv for each pair in order,
    // then drops the derived and chunk-level caches. OpNotSupportedExceptionT
    // for the same object; std::out_of_range for an index outside either
    // chunk (nothing is changed then).
    void copyVertexUvs(TopoIslandChunkT& other, std::vector<TopoVertexPairT> const& pairs);

    // --- measures (algorithms/chunk_measures.cpp) ---
    double faceUvArea(std::size_t n, ArrayT<int> const& ring) const { return m_Data.faceUvArea(n, ring); }
    double faceArea3d(std::size_t n, ArrayT<int> const& ring, TGRX_COORD_SPACE space) const
    {
        return m_Data.faceArea3d(n, ring, space);
    }
    float facesArea();                          // cached sum of face UV areas
    float faces3dArea(TGRX_COORD_SPACE space);  // cached sum of face 3D areas
    float texelDensity(TGRX_COORD_SPACE space); // UV-area-weighted mean UV length / 3D length
    // texelDensity over the faces of several chunks together; takes no lock
    // (the chunks belong to the caller alone).
    static float combinedTexelDensity(std::vector<TopoIslandChunkT> const& chunks, TGRX_COORD_SPACE space);
    Float3T triangleNormal(TopoTriangleT const& tri, TGRX_COORD_SPACE space) const
    {
        return m_Data.triangleNormal(tri, space);
    }
    Float2x3T frameInverse(TopoTriangleT& tri, TGRX_COORD_SPACE space) const
    {
        return m_Data.frameInverse(tri, space);
    }
    Float2x3T triMatrix(TopoTriangleT& tri, TGRX_COORD_SPACE space) const
    {
        return m_Data.triMatrix(tri, space);
    }

    // --- vertex snapping (algorithms/vertex_snapping.cpp) ---
    // Moves the vertices the mode selects onto the pixel grid of box (square
    // texels of box height / textureSize). Changes no cache.
    // std::invalid_argument for textureSize <= 0 or a box without a positive,
    // finite height.
    void pixelPerfectVertAlign(BoxT const& box, std::int32_t textureSize,
                               TGRX_PIXEL_PERFECT_VERT_ALIGN_MODE mode,
                               TGRX_PIXEL_PERFECT_ALIGN_TARGET target);

    // --- matching (algorithms/topology_matching.cpp) ---
    // mode (TGRX_SIMILARITY_MODE): 1 VERTEX_POSITION, 2 TOPOLOGY, others give
    // false. Locks both chunks, lower address first; OpNotSupportedExceptionT
    // for the same object.
    bool matchVertices(TopoIslandChunkT& other, int mode, std::vector<TopoVertexPairT>* pairs,
                       TopoCancelFnT const& cancel, double threshold);

    // --- 3D axes (algorithms/chunk_axes.cpp); axis flags are TGRX_AXIS values ---
    std::optional<Float2T> axisImage(int axis, TGRX_COORD_SPACE space);
    std::optional<float> alignAxisAngle(int axis2d, int axis3d, TGRX_COORD_SPACE space, bool flip);
    float axisMatch(int axis, TGRX_COORD_SPACE space);
    void prepareAxisImage(int axis, TGRX_COORD_SPACE space);

    // --- outline (algorithms/outline_extraction.cpp) ---
    // The outline polygons, computed under the chunk lock on first request
    // and cached. helper: the calling thread's scratch object (null: a local
    // one for this call). InvalidIslandsErrorT when the faces give no valid
    // outline; the cache then stays absent.
    PolygonArrayT const& polygons(TopoParserHelperT* helper = nullptr);
    // The same outline as a shared handle, for holders that keep it.
    std::shared_ptr<PolygonArrayT const> sharePolygons(TopoParserHelperT* helper = nullptr);
    // The outline computed afresh, without the cache; the caller holds mutex().
    PolygonArrayT computePolygons(TopoParserHelperT* helper);

    // --- chunk-level caches; the caller holds mutex() ---
    // The outline polygons. A stored outline is never changed in place (copies
    // of the chunk share it); an edit replaces or drops it.
    std::shared_ptr<PolygonArrayT> const& outlineUnlocked() const { return m_Outline; }
    void setOutlineUnlocked(std::shared_ptr<PolygonArrayT> outline) { m_Outline = std::move(outline); }
    // Filled by the similarity checks; they depend on the faces only, so every
    // copy, move and edit keeps them.
    std::optional<std::uint64_t>& cornerTotal() { return faceCounts().m_CornerTotal; }
    std::optional<std::vector<FaceSizeCountT>>& faceSizeHistogram()
    {
        return faceCounts().m_FaceSizeHistogram;
    }

private:
    // Held apart and made on first use: only the similarity checks fill them.
    struct FaceCountsT
    {
        std::optional<std::uint64_t> m_CornerTotal;
        std::optional<std::vector<FaceSizeCountT>> m_FaceSizeHistogram;
    };

    // The copy and the move, with the source's lock held for their whole run.
    TopoIslandChunkT(TopoIslandChunkT const& other, std::unique_lock<std::mutex> sourceLock);
    TopoIslandChunkT(TopoIslandChunkT&& other, std::unique_lock<std::mutex> sourceLock);
    // Releases the caches that a move takes along, in the moved-from chunk.
    void clearChunkCaches();
    ArrayT<int> faceIdsUnlocked() const;
    FaceCountsT& faceCounts();

    mutable std::mutex m_Mutex;
    TopoChunkDataT m_Data;
    std::shared_ptr<PolygonArrayT> m_Outline;
    std::optional<float> m_UvArea;
    std::array<std::optional<float>, kCoordSpaceCount> m_Area3d; // index = TGRX_COORD_SPACE
    std::unique_ptr<FaceCountsT> m_pFaceCounts;
};

// Locks two different chunks, lower address first; unlocks in reverse.
class TopoChunkPairLockT
{
public:
    TopoChunkPairLockT(TopoIslandChunkT const& a, TopoIslandChunkT const& b);
    TopoChunkPairLockT(TopoChunkPairLockT const&) = delete;
    TopoChunkPairLockT& operator=(TopoChunkPairLockT const&) = delete;

private:
    std::unique_lock<std::mutex> m_First;
    std::unique_lock<std::mutex> m_Second;
};

} // namespace tgrx_core
