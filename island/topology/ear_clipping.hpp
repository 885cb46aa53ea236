#pragma once
// Ear-clipping triangulation of one ring of UV corners.
//
// The fallback of the face triangulation: it takes the faces the constrained
// Delaunay triangulation refuses (two corners at one position, an outline
// that touches or crosses itself). It never fails loudly: what it cannot cut
// into triangles is left out, and a ring it cannot split at all gives an
// empty result.

#include <array>
#include <cstdint>
#include <vector>

namespace tgrx_core
{

// One corner as the host sends it: (u, v) in single precision.
using UvPairFT = std::array<float, 2>;

class EarClipperT
{
public:
    // Triangulates the ring (corners in order, not closed, either winding).
    // Returns corner positions 0 .. n-1, three per triangle, every triangle
    // counter-clockwise with v up and of positive area. Empty when the ring has
    // fewer than three corners, a non-finite coordinate or no area to cut.
    // The reference stays valid until the next call; storage is reused.
    std::vector<std::uint32_t> const& triangulate(std::vector<UvPairFT> const& ring);

    // The result of the last call.
    std::vector<std::uint32_t> const& indices() const { return m_Indices; }

private:
    // A corner in the circular list of the part still to be cut. Links are
    // positions in m_Nodes (not pointers: splitting appends nodes).
    struct NodeT
    {
        double m_X = 0.0;
        double m_Y = 0.0;
        std::uint32_t m_Corner = 0;
        std::uint32_t m_Prev = 0;
        std::uint32_t m_Next = 0;
    };

    // A sub-ring waiting to be cut, and how far its escalation has gone.
    struct WorkT
    {
        std::uint32_t m_Start = 0;
        int m_Stage = 0;
    };

    void cutRing(WorkT work);
    bool isEar(std::uint32_t ear) const;
    std::uint32_t filterPoints(std::uint32_t start);
    std::uint32_t cureLocalIntersections(std::uint32_t start);
    bool splitRing(std::uint32_t start);
    bool isValidDiagonal(std::uint32_t a, std::uint32_t b) const;
    bool intersectsRing(std::uint32_t a, std::uint32_t b) const;
    bool locallyInside(std::uint32_t a, std::uint32_t b) const;
    bool middleInside(std::uint32_t a, std::uint32_t b) const;
    std::uint32_t splitAt(std::uint32_t a, std::uint32_t b);
    void unlink(std::uint32_t node);
    void emit(std::uint32_t a, std::uint32_t b, std::uint32_t c);

    double cross(std::uint32_t p, std::uint32_t q, std::uint32_t r) const;
    bool samePosition(std::uint32_t p, std::uint32_t q) const;

    std::vector<NodeT> m_Nodes;
    std::vector<WorkT> m_Work;
    std::vector<std::uint32_t> m_Indices;
};

} // namespace tgrx_core
