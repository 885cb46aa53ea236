#include "foundation/tree_union.hpp"

#include "foundation/allocation_failures.hpp"
#include "foundation/errors.hpp"
#include "foundation/parallel.hpp"
#include "foundation/z_order.hpp"

#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <utility>

namespace tgrx_core
{

namespace
{

template <typename SolutionT> void executeNonZeroUnion(ClipperLib::Clipper& clipper, SolutionT& solution)
{
    if (!withAllocationsChecked(
            [&] {
                return clipper.Execute(ClipperLib::ctUnion, solution, ClipperLib::pftNonZero,
                                       ClipperLib::pftNonZero);
            }))
        throwInvalidIslandsError();
}

} // namespace

void executeUnion(ClipperLib::Clipper& clipper, ClipperLib::Paths& solution)
{
    executeNonZeroUnion(clipper, solution);
}

void executeUnion(ClipperLib::Clipper& clipper, ClipperLib::PolyTree& solution)
{
    executeNonZeroUnion(clipper, solution);
}

namespace
{

// How much cheaper the mirror image must be: enough that ordinary shapes,
// whose two sweeps cost about alike, never change.
constexpr double kMirrorSweepGain = 4.0;

} // namespace

void SweepCostT::addEdge(PointT const& from, PointT const& to)
{
    m_SumWidths += std::fabs(to.m_X - from.m_X);
    m_SumHeights += std::fabs(to.m_Y - from.m_Y);
    m_Box.combine(BoxT(from, from));
}

void SweepCostT::addPolygons(std::vector<PolygonT> const& polygons)
{
    auto const addRing = [&](RingT const& ring)
    {
        for (std::size_t i = 0; i + 1 < ring.size(); ++i)
            addEdge(ring[i], ring[i + 1]);
    };
    for (PolygonT const& polygon : polygons)
    {
        addRing(polygon.m_Outer);
        for (RingT const& hole : polygon.m_Inners)
            addRing(hole);
    }
}

bool SweepCostT::mirrorCheaper() const
{
    if (m_Box.m_Min.m_X > m_Box.m_Max.m_X)
        return false;
    // Edges met by a horizontal line against a vertical one, without
    // dividing by an extent that may be zero.
    return m_SumHeights * m_Box.width() > kMirrorSweepGain * m_SumWidths * m_Box.height();
}

void mirrorPath(ClipperLib::Path& path)
{
    for (ClipperLib::IntPoint& p : path)
        std::swap(p.X, p.Y);
    std::reverse(path.begin(), path.end());
}

void mirrorTree(ClipperLib::PolyTree& tree)
{
    for (ClipperLib::PolyNode* node = tree.GetFirst(); node != nullptr; node = node->GetNext())
        mirrorPath(node->Contour);
}

TreeUnionT::TreeUnionT(std::size_t count, BoxOfT const& boxOf, LeafT leaf, std::function<bool()> const* cancelled)
    : m_Leaf(std::move(leaf)), m_Cancelled(cancelled), m_Order(count)
{
    std::iota(m_Order.begin(), m_Order.end(), std::size_t(0));
    if (count > kTreeUnionLeaf)
        sortSpatially(boxOf);
}

bool TreeUnionT::addTo(ClipperLib::Clipper& clipper)
{
    // One isolation for the whole tree: a thread waiting at any node takes
    // up only nodes of this tree (whichever branch), never work from outside
    // it, while the caller may hold a lock (see foundation/parallel.hpp).
    // The nodes take no lock, so their nested waits need no isolation of
    // their own.
    return oneapi::tbb::this_task_arena::isolate([&] { return addRange(0, m_Order.size(), clipper); });
}

void TreeUnionT::checkCancel() const
{
    throwIfCancelled(m_Cancelled);
}

// Ties in piece order, so that the tree, and the union, depend on the
// pieces alone.
void TreeUnionT::sortSpatially(BoxOfT const& boxOf)
{
    std::size_t const n = m_Order.size();
    std::vector<BoxT> boxes(n);
    parallelFor(oneapi::tbb::blocked_range<std::size_t>(0, n),
                [&](oneapi::tbb::blocked_range<std::size_t> const& range)
                {
                    for (std::size_t i = range.begin(); i != range.end(); ++i)
                        boxes[i] = boxOf(i);
                });
    checkCancel();
    BoxT all = BoxT::flippedBox();
    for (BoxT const& box : boxes)
    {
        if (box.m_Min.m_X <= box.m_Max.m_X)
            all.combine(box);
    }
    std::vector<std::pair<std::uint64_t, std::size_t>> keys(n);
    parallelFor(oneapi::tbb::blocked_range<std::size_t>(0, n),
                [&](oneapi::tbb::blocked_range<std::size_t> const& range)
                {
                    // A piece without points (an inverted box) lands
                    // anywhere: clamped to the box.
                    for (std::size_t i = range.begin(); i != range.end(); ++i)
                        keys[i] = {zOrderCode(boxes[i].center(), all), i};
                });
    checkCancel();
    parallelSort(keys.begin(), keys.end());
    for (std::size_t i = 0; i < n; ++i)
        m_Order[i] = keys[i].second;
}

bool TreeUnionT::addRange(std::size_t begin, std::size_t end, ClipperLib::Clipper& clipper)
{
    checkCancel();
    if (end - begin <= kTreeUnionLeaf)
        return m_Leaf(std::span<std::size_t const>(m_Order.data() + begin, end - begin), clipper);
    std::size_t const middle = begin + (end - begin) / 2;
    ClipperLib::Paths low;
    ClipperLib::Paths high;
    oneapi::tbb::parallel_invoke([&] { low = uniteRange(begin, middle); },
                                 [&] { high = uniteRange(middle, end); });
    checkCancel();
    bool const anyLow = clipper.AddPaths(low, ClipperLib::ptSubject, true);
    bool const anyHigh = clipper.AddPaths(high, ClipperLib::ptSubject, true);
    return anyLow || anyHigh;
}

ClipperLib::Paths TreeUnionT::uniteRange(std::size_t begin, std::size_t end)
{
    ClipperLib::Clipper clipper;
    ClipperLib::Paths united;
    if (addRange(begin, end, clipper))
        executeUnion(clipper, united);
    return united;
}

} // namespace tgrx_core
