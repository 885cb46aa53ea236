#pragma once
// Tests that outline extraction and the outline repair apply to faces and
// edges given as vertex indices of a topology chunk: the UV lookup of an index,
// the spike test, the segment test and the seed / candidate face tests. Float
// UVs are widened to double for all arithmetic.
//
// Index space: 0 .. vertCount - 1 name the chunk's vertex records; indices
// from vertCount on name the work context's extra points (points the repair
// creates), in order.

#include "island/topology/topology_records.hpp"
#include "foundation/array.hpp"
#include "foundation/geometry.hpp"
#include "foundation/uv_mesh.hpp"

#include <cstdint>
#include <functional>
#include <vector>

namespace tgrx_core
{

// A face as the extraction sees it: its closed ring of vertex indices (not
// owned) and its UV bounding box in floats.
struct TopoFaceEntryT
{
    ArrayT<int> const* m_pRing = nullptr;
    float m_MinU = 0.0f;
    float m_MinV = 0.0f;
    float m_MaxU = 0.0f;
    float m_MaxV = 0.0f;
};

// Edges shorter than this have no direction of their own in the spike test.
inline constexpr double kSpikeMinEdgeLength = 1e-7;
// Unit directions whose cross product is within this are collinear; so are
// directions the float rounding of the corners cannot tell apart.
inline constexpr double kSpikeCollinearTolerance = 1e-9;
// A face is tiny when both extents of its float box are below this (UV units).
inline constexpr double kTinyFaceExtent = 1e-5;
// Segments closer than this fraction of their largest coordinate meet. Far
// above the double rounding (2^-52) that leaves a gap where a host computed
// one corner twice (a seam at angle 0 and 2 pi), far below what a float
// coordinate of that size can place apart (2^-24).
inline constexpr double kSegmentTouchRelativeGap = 0x1p-40;

// Rings of up to this many edges test every pair of edges; longer rings
// find the pairs whose boxes come near each other in a hierarchy of boxes.
inline constexpr std::size_t kRingPairsTestedDirectly = 32;

// The predicates of one work context. Holds references: the vertex records
// and the extra points must outlive it (the context owns the extra points and
// may grow them between calls).
class TopoFacePredicatesT
{
public:
    TopoFacePredicatesT(std::vector<TopoVertT> const& vertices, std::vector<UvCoordT> const& extraPoints)
        : m_Vertices(vertices), m_ExtraPoints(extraPoints)
    {
    }

    // UV of a vertex index; std::out_of_range for an index that names neither
    // a vertex nor an extra point.
    UvCoordT indexUv(int k) const;
    PointT indexPoint(int k) const
    {
        UvCoordT const uv = indexUv(k);
        return {static_cast<double>(uv.m_U), static_cast<double>(uv.m_V)};
    }

    // The entry of a face ring, with the float box of its corners.
    TopoFaceEntryT faceEntry(ArrayT<int> const& ring) const;

    // True when the path a, b, c folds back at b: with a short edge or
    // collinear directions, the direction reverses in u or in v. Coincident
    // points alone, or three collinear points in order, are no spike.
    bool isSpike(int a, int b, int c) const;

    // True when the segments have at least one common point (touching at an
    // end and collinear overlap count), or come within kSegmentTouchRelativeGap
    // of their largest coordinate.
    static bool segmentsMeet(PointT const& a0, PointT const& a1, PointT const& b0, PointT const& b1);

    static bool isTinyBox(TopoFaceEntryT const& face);

    // Degenerate UV triangle of ring[0], ring[1], ring[2] (the triangulation's
    // test, on this context's UVs).
    bool isDegenerateTriangle(ArrayT<int> const& ring) const;

    // True when the face may not seed a polygon: a tiny box; a degenerate
    // triangle; or, for other faces, a spike at any corner or two non-adjacent
    // edges that meet. std::invalid_argument for a face without a ring.
    // cancelled, when given, is asked while a face of many corners is
    // tested (turnsBackOrMeetsItself).
    bool isInvalidSeed(TopoFaceEntryT const& face, std::function<bool()> const* cancelled = nullptr) const;

    // Whether the closed ring (n + 1 entries, n >= 1 corners) turns back at a
    // corner (isSpike) or two of its edges that are not neighbours meet
    // (segmentsMeet). marks, when given (one per edge), exempt the corner
    // between two marked edges from the spike test and a pair of marked
    // edges from the segment test. Near-linear in n where edges are short
    // beside their distances: only edges whose boxes come near each other
    // are tested as a pair (see kRingPairsTestedDirectly and
    // foundation/edge_pairs.hpp); edges long beside their spacing (a dense
    // star) cost up to the square of their count, and cancelled, when
    // given, is asked as the pairs go by (OpCancelledExceptionT).
    // std::invalid_argument when marks has fewer entries than the ring has
    // edges.
    bool turnsBackOrMeetsItself(ArrayT<int> const& ring, std::vector<std::uint8_t> const* marks,
                                std::function<bool()> const* cancelled = nullptr) const;

    // As isInvalidSeed, but edgeFlags (one per edge; 1 = the edge runs
    // opposite to an edge of the current polygon) exempt the corner between
    // two flagged edges from the spike test and a pair of flagged edges from
    // the segment test. std::invalid_argument when edgeFlags has fewer
    // entries than the face has edges.
    bool isInvalidCandidate(TopoFaceEntryT const& face, std::vector<std::uint8_t> const& edgeFlags,
                            std::function<bool()> const* cancelled = nullptr) const;

private:
    bool isInvalidFace(TopoFaceEntryT const& face, std::vector<std::uint8_t> const* edgeFlags,
                       std::function<bool()> const* cancelled) const;

    std::vector<TopoVertT> const& m_Vertices;
    std::vector<UvCoordT> const& m_ExtraPoints;
};

} // namespace tgrx_core
