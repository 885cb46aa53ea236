#pragma once
// Unions of many pieces on Clipper's integer grid, in a balanced tree.
//
// One Clipper union over thousands of pieces (an island's faces, the grown
// polygons and edges of its cover, the pieces of an outline) costs about
// the square of their count: its joining of common edges walks every output
// record per join, and overlapping pieces cross each other. TreeUnionT
// unites them in a balanced tree instead: the pieces in z-order of their box
// centres, so that neighbours come together, kTreeUnionLeaf pieces per leaf,
// each inner node uniting the outlines of its two halves, the halves in
// parallel (oneTBB). Every parallel step, the sort of the pieces as well as
// the unions, runs isolated: a thread waiting in it takes up no task from
// outside the tree, whatever lock its caller holds (foundation/parallel.hpp).
// What a node passes up is the boundary of what its pieces cover,
// so the whole costs near-linear time in the pieces however they fold or
// overlap. The union is exact on the grid, as one call over all pieces
// would be, up to the grid rounding of points where edges cross; the tree's
// shape depends on the pieces alone, so the result does not depend on the
// threads. A cancel is asked at every node.

#include "foundation/geometry.hpp"
#include "foundation/polygon.hpp"

#include <polyclipping/clipper.hpp>

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

namespace tgrx_core
{

// Pieces per leaf: few enough that Clipper's quadratic joining costs
// nothing, many enough that tasks outweigh their overhead.
inline constexpr std::size_t kTreeUnionLeaf = 64;

// The union of the clipper's paths by the non-zero rule. InvalidIslandsErrorT
// when Clipper fails, std::bad_alloc when it failed for a lack of memory.
void executeUnion(ClipperLib::Clipper& clipper, ClipperLib::Paths& solution);
void executeUnion(ClipperLib::Clipper& clipper, ClipperLib::PolyTree& solution);

// Clipper sweeps a horizontal line across the plane and keeps the edges the
// line meets in a list that every new edge walks, so a union costs about its
// edges times the edges one such line meets. Pieces strung out along a
// horizontal line whose edges each span its height (a zigzag of faces
// without width along a seam) meet the line all at once: the square of the
// pieces, minutes for tens of thousands, where a vertical line would meet a
// few. On average a horizontal line meets (sum of the edges' heights) / (the
// whole height) edges, a vertical one the same in widths. The robust union
// of an outline (unionPolygonsRobust) runs in the mirror image in the line
// u = v where the vertical sweep is clearly cheaper, exact on the grid, and
// mirrors its result back; only the rounding of points where edges cross may
// differ, so shapes for which both sweeps cost alike keep the one they
// always had. (A cover's very many lines grow in runs instead: growCover.)
class SweepCostT
{
public:
    // Every edge of the polygons' outer rings and holes.
    void addPolygons(std::vector<PolygonT> const& polygons);
    // True when the union is clearly cheaper in the mirror image.
    bool mirrorCheaper() const;

private:
    // An edge of a closed ring (its end is the next edge's start).
    void addEdge(PointT const& from, PointT const& to);

    double m_SumWidths = 0.0;
    double m_SumHeights = 0.0;
    BoxT m_Box = BoxT::flippedBox();
};

// The mirror image of a closed path in the line u = v, reversed as well so
// that it winds as it did (outer rings and holes stay what they were);
// mirroring twice gives the path back.
void mirrorPath(ClipperLib::Path& path);
// Every contour of the union's result mirrored so.
void mirrorTree(ClipperLib::PolyTree& tree);

class TreeUnionT
{
public:
    // Adds the paths of the pieces to the clipper; true when Clipper took
    // any. Called from several threads at once, each time with a clipper
    // of its own.
    using LeafT = std::function<bool(std::span<std::size_t const> pieces, ClipperLib::Clipper& clipper)>;
    // The box of a piece; asked only of more pieces than one leaf takes.
    using BoxOfT = std::function<BoxT(std::size_t piece)>;

    // count pieces, numbered from 0. cancelled, when given, is asked at every
    // node, from several threads at once: once it answers true the union
    // ends with OpCancelledExceptionT.
    TreeUnionT(std::size_t count, BoxOfT const& boxOf, LeafT leaf, std::function<bool()> const* cancelled);

    // The union of the pieces' paths (the paths of a single leaf as they
    // are) as subject paths of the clipper; false when there were none
    // (Clipper fails on none).
    bool addTo(ClipperLib::Clipper& clipper);

private:
    void checkCancel() const;
    void sortSpatially(BoxOfT const& boxOf);
    bool addRange(std::size_t begin, std::size_t end, ClipperLib::Clipper& clipper);
    ClipperLib::Paths uniteRange(std::size_t begin, std::size_t end);

    LeafT m_Leaf;
    std::function<bool()> const* m_Cancelled;
    std::vector<std::size_t> m_Order;
};

} // namespace tgrx_core
