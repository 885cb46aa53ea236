#pragma once
// Ear-clipping triangulation of one ring of UV corners.
//
// The fallback of the face triangulation: it takes the faces the constrained
// Delaunay triangulation refuses (two corners at one position, an outline
// that touches or crosses itself). It never fails loudly: what it cannot cut
// into triangles is left out, and a ring it cannot split at all gives an
// empty result.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tgrx_core
{

// One corner as the host sends it: (u, v) in single precision.
using UvPairFT = std::array<float, 2>;

// Rings of more corners than this are linked in z-order: below it the ear
// test's walk over the whole ring costs less than the ordering.
inline constexpr std::size_t kZOrderMinCorners = 80;

class EarClipperT
{
public:
    // zOrderMinCorners: rings of more corners are linked in z-order (the
    // result is the same either way; tests compare the two).
    explicit EarClipperT(std::size_t zOrderMinCorners = kZOrderMinCorners)
        : m_ZOrderMinCorners(zOrderMinCorners)
    {
    }

    // Triangulates the ring (corners in order, not closed, either winding).
    // Returns corner positions 0 .. n-1, three per triangle, every triangle
    // counter-clockwise with v up and of positive area. Empty when the ring has
    // fewer than three corners, a non-finite coordinate or no area to cut.
    // The reference stays valid until the next call; storage is reused.
    std::vector<std::uint32_t> const& triangulate(std::vector<UvPairFT> const& ring);

    // The result of the last call.
    std::vector<std::uint32_t> const& indices() const { return m_Indices; }

private:
    static constexpr std::uint32_t kNoNode = 0xffffffffu;

    // A corner in the circular list of the part still to be cut. Links are
    // positions in m_Nodes (not pointers: splitting appends nodes). A ring
    // of many corners also links its corners in the order of their z-order
    // codes (the Morton code of the position on a grid over the input's
    // box), so that an ear test visits only the corners whose codes lie
    // between those of the ear's box corners: the corners in that box.
    struct NodeT
    {
        double m_X = 0.0;
        double m_Y = 0.0;
        std::uint64_t m_Z = 0;
        std::uint32_t m_Corner = 0;
        std::uint32_t m_Prev = 0;
        std::uint32_t m_Next = 0;
        std::uint32_t m_PrevZ = kNoNode;
        std::uint32_t m_NextZ = kNoNode;
    };

    // A sub-ring waiting to be cut, how far its escalation has gone, and
    // whether its corners are linked in z-order.
    struct WorkT
    {
        std::uint32_t m_Start = 0;
        int m_Stage = 0;
        bool m_ZOrdered = false;
    };

    void cutRing(WorkT work);
    // Links the ring's corners in z-order when it has many; returns whether.
    bool orderByZ(std::uint32_t start);
    std::uint64_t zOrder(double x, double y) const;
    bool isEar(std::uint32_t ear) const;
    // Whether p keeps (a, b, c) from being an ear: a reflex or straight
    // corner inside the triangle, its border included.
    bool blocksEar(std::uint32_t p, std::uint32_t a, std::uint32_t b, std::uint32_t c) const;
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
    std::size_t m_ZOrderMinCorners;
    // The ring being cut is linked in z-order (unlink keeps that order).
    bool m_ZOrdered = false;
    // The z-order grid: the input's lower corner and grid steps per unit.
    double m_MinX = 0.0;
    double m_MinY = 0.0;
    double m_ZScale = 0.0;
    std::vector<std::uint32_t> m_ZScratch;
};

} // namespace tgrx_core
