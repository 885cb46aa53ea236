#pragma once
// TopoGrowthIndexT: lets the outline extraction test a candidate face against
// the boundary of the polygon it grows instead of against all its edges.
//
// The extraction (outline_extraction.hpp) defers a candidate face that folds
// over or touches any edge of the polygon grown so far, its inner edges
// included, and finds those edges by their boxes. Where many long or
// converging edges overlap in boxes, that costs time quadratic in the faces:
// the spokes of a fan all meet at its centre, the radial edges of a thin
// ring overlap the boxes of hundreds of their neighbours. Yet most of those
// edges are inner edges, which a face that stays outside the polygon never
// reaches.
//
// The shortcut. The polygon is clean while its faces share one winding and
// each joined it through the checks below. A clean polygon's faces lie side
// by side: an inner edge (faces of the polygon on both its sides) lies inside
// the polygon, away from its boundary but for its end corners. A candidate
// that passes every check stays outside the polygon but for the edges it
// shares, so no inner edge relates to it, and testing the boundary edges
// that relate to it gives the very verdict and edge flags that testing every
// edge gives. The checks, each conservative:
// - its winding is the polygon's, its corners are distinct vertices, and each
//   of its edges that is an edge of the polygon runs opposite to the one face
//   of the polygon along it;
// - at each corner it shares with the polygon, none of its edges is a spike
//   with an edge of the polygon there (the extraction's own spike test, run on
//   the edges whose direction the rounding could let it accept), and each of
//   its other edges leaves the corner through a gap between the polygon's
//   faces, farther than kShortcutAngle from the polygon's edges there;
// - none of its edges comes within kShortcutDistance (relative to the chunk's
//   largest coordinate) of a boundary edge it shares no corner with.
// Why that suffices: if an edge of the candidate met an inner edge, that edge
// would reach inside the polygon; the candidate's outline, a closed loop that
// runs through the corner it is attached at, would then pass between the
// inside and the outside, either through a boundary edge (the distance check)
// or through a shared corner, where one of its edges would lie between the
// polygon's faces (the corner check). A candidate that fails a check is
// tested against every edge, as without the index; once such a candidate has
// joined, the polygon is no longer clean and every later candidate of it is.
//
// Storage. Built once per chunk: every undirected edge of the chunk's faces
// with an id, and per vertex its edges sorted by direction (the spike test
// looks at the directions near the candidate edge's and opposite to it, the
// gap test at the neighbouring edges of the polygon). Per polygon: which
// directions of each edge its faces use, a bit per (vertex, edge) entry
// marking the polygon's edges with a summary word per 64 words (to find the
// neighbouring polygon edge around a corner with many edges), and an AABB
// tree of the boundary edges; everything a polygon set is cleared through
// the list of edges it touched, so the work per polygon follows its faces.
//
// One thread; the caller owns the chunk data and keeps it unchanged.

#include "island/topology/face_predicates.hpp"
#include "island/topology/topology_chunk.hpp"
#include "foundation/aabb_tree.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace tgrx_core
{

// A candidate edge leaving a shared corner closer than this to an edge of
// the polygon, in radians, is not taken as leaving through a gap: directions
// that close may be ordered either way by their rounding.
inline constexpr double kShortcutAngle = 0x1p-30;
// A candidate edge closer than this to a boundary edge it shares no corner
// with, relative to the chunk's largest coordinate (at least 1), is taken as
// touching it: far above the touch tolerance of the extraction's segment
// test (2^-40), far below the gaps between faces of any mesh a host sends.
inline constexpr double kShortcutDistance = 0x1p-30;

class TopoGrowthIndexT
{
public:
    // Builds the chunk's edge index. predicates: over the chunk's vertices
    // (the spike test); treeStorage: node storage of the boundary tree, not
    // shared with a live tree. Both must outlive the index.
    TopoGrowthIndexT(TopoChunkDataT const& data, TopoFacePredicatesT const& predicates,
                     std::vector<std::uint8_t>* treeStorage);
    TopoGrowthIndexT(TopoGrowthIndexT const&) = delete;
    TopoGrowthIndexT& operator=(TopoGrowthIndexT const&) = delete;

    // Forgets the polygon grown before; the next face added is the seed of a
    // new polygon, which is clean when the seed is a simple face of non-zero
    // area.
    void startPolygon();
    // The face joins the polygon. passedChecks: whether passesChecks answered
    // true for it (ignored for the seed); a face that did not makes the
    // polygon unclean.
    void addFace(ArrayT<int> const& ring, bool passedChecks);
    bool isClean() const { return m_Clean; }

    // Whether the candidate passes every check, so that the boundary edges
    // decide its test. Also collects the boundary edges whose tree box
    // overlaps gateBox (the box the full test would query with) into
    // boundaryHits(), each in the direction the polygon holds it. False at
    // once for an unclean polygon.
    bool passesChecks(TopoFaceEntryT const& face, AabbTreeBoxT const& gateBox);
    std::vector<TopoEdgeIdT> const& boundaryHits() const { return m_Hits; }

    // Edges of the polygon looked at by the checks since construction:
    // boundary tree leaves, and edges around shared corners.
    std::int64_t edgesExamined() const { return m_Examined; }

private:
    // One end of an undirected edge, in the list of its vertex.
    struct EndT
    {
        double m_Angle;       // direction from the vertex to the other end, (-pi, pi]
        std::int32_t m_Other; // the other end's vertex
        std::int32_t m_Edge;  // undirected edge id
    };
    static_assert(sizeof(EndT) == 16, "two ends per edge of the chunk");
    // What the polygon's faces use of an edge from its lower to its higher
    // vertex and back; kFirstDown: the first face used it downwards (the
    // direction the extraction holds it in).
    static constexpr std::uint8_t kUp = 1;
    static constexpr std::uint8_t kDown = 2;
    static constexpr std::uint8_t kFirstDown = 4;
    // Per vertex, for the window of directions the spike test may accept.
    struct VertexSpanT
    {
        double m_MinLength = 0.0; // shortest edge at the vertex
        double m_MaxLength = 0.0; // longest
    };

    std::int32_t edgeId(std::int32_t a, std::int32_t b) const;
    std::int32_t lowEnd(std::int32_t edge) const;
    std::int32_t highEnd(std::int32_t edge) const;
    // The direction bit of a use from `from` to the edge's other end.
    static std::uint8_t useBit(std::int32_t from, std::int32_t to) { return from < to ? kUp : kDown; }
    TopoEdgeIdT heldEdge(std::int32_t edge) const;
    std::uint32_t endPosition(std::int32_t edge, std::int32_t vertex) const;

    void setBit(std::uint32_t position);
    void clearBit(std::uint32_t position);
    // The first marked position in [from, end), or end.
    std::uint32_t nextMarked(std::uint32_t from, std::uint32_t end) const;
    // The last marked position in [begin, to), or to when there is none.
    std::uint32_t previousMarked(std::uint32_t begin, std::uint32_t to) const;

    // The corner checks for candidate edge (v, x), entry `position` at v;
    // matched: the edge is an edge of the polygon.
    bool cornerPasses(std::int32_t v, std::int32_t x, std::uint32_t position, bool matched);
    // Whether an edge of the polygon at v may be a spike with (v, x), by the
    // extraction's spike test on every edge whose direction could pass it.
    bool spikeAt(std::int32_t v, std::int32_t x, std::uint32_t position);
    // Whether the polygon's faces at v cover the directions between its edges
    // at the two entries (counter-clockwise from `before` to `after`).
    bool gapCovered(std::int32_t v, std::uint32_t before, std::uint32_t after) const;
    // The distance check against the boundary edges in the box, collecting
    // those overlapping gateBox when collect is set. False on a touch.
    bool boundaryApart(ArrayT<int> const& ring, std::size_t firstEdge, std::size_t endEdge, AabbTreeBoxT const& box,
                       AabbTreeBoxT const& gateBox, bool collect);

    TopoChunkDataT const& m_Data;
    TopoFacePredicatesT const& m_Predicates;
    std::vector<std::uint8_t>* m_TreeStorage;

    // The chunk's edges: sorted keys (lower << 32 | higher), and per vertex
    // its ends sorted by direction (m_Ends from m_Offsets[v] to m_Offsets[v + 1]).
    std::vector<std::uint64_t> m_Keys;
    std::vector<std::uint32_t> m_Offsets;
    std::vector<EndT> m_Ends;
    std::vector<std::uint32_t> m_EndPositions; // per edge: its ends' positions at its lower and higher vertex
    std::vector<VertexSpanT> m_Spans;
    double m_Distance = 0.0; // kShortcutDistance in the chunk's units

    // The polygon being grown.
    std::vector<std::uint8_t> m_Uses;        // per edge: kUp | kDown | kFirstDown
    std::vector<std::int32_t> m_Proxies;     // per edge: its boundary tree leaf, or -1
    std::vector<std::int32_t> m_Touched;     // edges with uses, to clear
    std::vector<std::uint64_t> m_Marks;      // per end: an edge of the polygon
    std::vector<std::uint64_t> m_MarkWords;  // per word of m_Marks: not zero
    std::optional<DynamicAabbTreeT> m_Boundary;
    bool m_Seeded = false;
    bool m_Clean = false;
    int m_Winding = 0; // sign of the polygon's face areas

    std::vector<TopoEdgeIdT> m_Hits;
    std::vector<std::int32_t> m_CandidateEdges; // per candidate edge: its id
    std::vector<std::int32_t> m_SortedCorners;
    std::int64_t m_Examined = 0;
};

} // namespace tgrx_core
