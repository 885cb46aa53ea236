/*
 * Decides whether a candidate face can join the polygon being grown without testing it against
 * every edge of that polygon. The constructor gives each edge between two different vertices an id
 * and sorts the edge ends around each vertex by direction; these tables stay fixed, while use
 * bits, marks on the ends and a box tree of boundary edges follow the current polygon.
 * startPolygon comes first, then passesChecks is asked about a candidate and addFace records an
 * accepted face together with that answer. The checks run from winding and repeated corners over
 * shared edges and corner directions to distances from nearby boundary edges. A failed check means
 * only that the shortcut does not apply, and adding such a face after the first one turns it off
 * until the next startPolygon.
 */
#include "island/topology/topo_growth_index.hpp"

#include "island/topology/face_triangulation.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace tgrx_core
{

namespace
{

// Answer of the mark searches when the range holds no marked end; it can never be a real position,
// as the constructor caps the number of edges far below it.
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
constexpr double kPi = 3.14159265358979323846;
// Relative slack on the bounds computed in double.
constexpr double kBoundSlack = 0x1p-20;

// Widens the float UV to double, which is exact, so the geometry below loses nothing before its
// own arithmetic. The index is not checked here.
PointT uvPoint(TopoChunkDataT const& data, std::int32_t vertex)
{
    UvCoordT const& uv = data.m_Vertices[static_cast<std::size_t>(vertex)].m_Uv;
    return {static_cast<double>(uv.m_U), static_cast<double>(uv.m_V)};
}

// Twice the signed area of the closed ring, from its first corner.
double twiceRingArea(TopoChunkDataT const& data, ArrayT<int> const& ring)
{
    // The last entry repeats the first, so n counts the corners without the closing one.
    std::size_t const n = ring.size() - 1;
    // Working relative to the first corner keeps the products small for rings far from the origin.
    // The unit square (0,0), (1,0), (1,1), (0,1) sums 1 + 1 = 2, twice its area.
    PointT const origin = uvPoint(data, ring[0]);
    double sum = 0.0;
    for (std::size_t k = 1; k + 1 < n; ++k)
    {
        PointT const a = uvPoint(data, ring[k]) - origin;
        PointT const b = uvPoint(data, ring[k + 1]) - origin;
        sum += a.m_X * b.m_Y - a.m_Y * b.m_X;
    }
    return sum;
}

// 1 for counter-clockwise, -1 for clockwise. An area of exactly zero gives 0, and so does NaN,
// since both comparisons fail; callers treat 0 as a face the shortcut cannot handle.
int windingOf(TopoChunkDataT const& data, ArrayT<int> const& ring)
{
    double const area = twiceRingArea(data, ring);
    return area > 0.0 ? 1 : area < 0.0 ? -1 : 0;
}

// Positive when c lies left of the line from a to b, negative when right, zero when the three are
// collinear in double arithmetic.
double orientation(PointT const& a, PointT const& b, PointT const& c)
{
    return (b.m_X - a.m_X) * (c.m_Y - a.m_Y) - (b.m_Y - a.m_Y) * (c.m_X - a.m_X);
}

// Projects p onto the line and clamps the parameter to the segment. For p = (5,4) and the segment
// (0,0) to (2,0), t is 10 / 4 = 2.5, clamped to 1, so the nearest point is (2,0) and the distance
// 5. A segment of zero length keeps t = 0 and measures to a.
double pointSegmentDistance(PointT const& p, PointT const& a, PointT const& b)
{
    PointT const d = b - a;
    double const length2 = d.m_X * d.m_X + d.m_Y * d.m_Y;
    double t = 0.0;
    if (length2 > 0.0)
        t = std::clamp(((p.m_X - a.m_X) * d.m_X + (p.m_Y - a.m_Y) * d.m_Y) / length2, 0.0, 1.0);
    return std::hypot(p.m_X - (a.m_X + t * d.m_X), p.m_Y - (a.m_Y + t * d.m_Y));
}

// Zero when each segment strictly separates the other's ends. Otherwise the closest approach
// involves an end of one of them, so the four end distances suffice; touching and collinear
// overlap also come out there, because an end then lies on the other segment.
double segmentDistance(PointT const& a0, PointT const& a1, PointT const& b0, PointT const& b1)
{
    double const o1 = orientation(a0, a1, b0);
    double const o2 = orientation(a0, a1, b1);
    double const o3 = orientation(b0, b1, a0);
    double const o4 = orientation(b0, b1, a1);
    if (((o1 > 0.0 && o2 < 0.0) || (o1 < 0.0 && o2 > 0.0)) && ((o3 > 0.0 && o4 < 0.0) || (o3 < 0.0 && o4 > 0.0)))
        return 0.0;
    return std::min({pointSegmentDistance(a0, b0, b1), pointSegmentDistance(a1, b0, b1),
                     pointSegmentDistance(b0, a0, a1), pointSegmentDistance(b1, a0, a1)});
}

// The float box of the points grown by distance, rounded outwards.
AabbTreeBoxT grownBox(double minU, double minV, double maxU, double maxV, double distance)
{
    // Conversion to float rounds to nearest and could move a bound inwards, which would let the
    // tree miss an edge just within the distance. For x = 0.1 the nearest float is about
    // 0.1000000015, above x, so the next float below is taken.
    auto down = [](double x)
    {
        float f = static_cast<float>(x);
        return static_cast<double>(f) > x ? std::nextafter(f, -INFINITY) : f;
    };
    auto up = [](double x)
    {
        float f = static_cast<float>(x);
        return static_cast<double>(f) < x ? std::nextafter(f, INFINITY) : f;
    };
    return {down(minU - distance), down(minV - distance), up(maxU + distance), up(maxV + distance)};
}

// Smaller angle between two directions, both given in [-pi, pi]. For 3.1 and -3.1 the plain
// difference is 6.2, but the gap across the seam is about 0.083.
double angleGap(double a, double b)
{
    double const d = std::fabs(a - b);
    return std::min(d, 2.0 * kPi - d);
}

} // namespace

TopoGrowthIndexT::TopoGrowthIndexT(TopoChunkDataT const& data, TopoFacePredicatesT const& predicates,
                                   std::vector<std::uint8_t>* treeStorage)
    : m_Data(data), m_Predicates(predicates), m_TreeStorage(treeStorage)
{
    if (!treeStorage)
        throw std::invalid_argument("Outline growth index: no tree storage given");
    std::size_t const vertexCount = data.m_Vertices.size();
    std::size_t corners = 0;
    for (auto const& [id, ring] : data.m_Faces)
        corners += ring.size();
    // Reserves for every ring corner; an edge shared by two faces is pushed twice and collapsed
    // after sorting, so this is an upper bound.
    m_Keys.reserve(corners);
    for (auto const& [id, ring] : data.m_Faces)
        for (std::size_t k = 0; k + 1 < ring.size(); ++k)
        {
            std::int32_t const a = ring[k];
            std::int32_t const b = ring[k + 1];
            if (a == b)
                continue; // no direction: a candidate with it is never taken by the shortcut
            if (a < 0 || b < 0 || static_cast<std::size_t>(std::max(a, b)) >= vertexCount)
                throw std::out_of_range("Outline growth index: a face corner names no vertex of the chunk");
            auto const lo = static_cast<std::uint64_t>(std::min(a, b));
            auto const hi = static_cast<std::uint64_t>(std::max(a, b));
            // Smaller vertex in the high half, larger in the low half, so both directions of an
            // edge give the same key: 7 to 3 and 3 to 7 both become 3 << 32 | 7. The range check
            // above must come first, as a negative index would spoil the packing.
            m_Keys.push_back(lo << 32 | hi);
        }
    std::sort(m_Keys.begin(), m_Keys.end());
    // From here on an edge's id is its index in the sorted keys, which edgeId finds by binary
    // search; the keys must not change afterwards.
    m_Keys.erase(std::unique(m_Keys.begin(), m_Keys.end()), m_Keys.end());
    // Each edge has two ends, so halving the limit keeps end positions as well as edge ids within
    // 32 bits.
    if (m_Keys.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 2))
        throw std::length_error("Outline growth index: too many edges");
    auto const edgeCount = static_cast<std::int32_t>(m_Keys.size());

    // Ends per vertex, sorted by direction.
    m_Offsets.assign(vertexCount + 1, 0);
    // Counts go one slot further on, so that the running sum turns them into start offsets. A
    // single triangle over vertices 0, 1, 2 counts 0, 2, 2, 2 and becomes 0, 2, 4, 6: the ends of
    // v lie in [m_Offsets[v], m_Offsets[v + 1]).
    for (std::int32_t e = 0; e < edgeCount; ++e)
    {
        ++m_Offsets[static_cast<std::size_t>(lowEnd(e)) + 1];
        ++m_Offsets[static_cast<std::size_t>(highEnd(e)) + 1];
    }
    for (std::size_t v = 0; v < vertexCount; ++v)
        m_Offsets[v + 1] += m_Offsets[v];
    m_Ends.resize(2 * m_Keys.size());
    // Write cursors per vertex; a copy, because m_Offsets itself must keep the range starts.
    std::vector<std::uint32_t> fill(m_Offsets.begin(), m_Offsets.end() - 1);
    for (std::int32_t e = 0; e < edgeCount; ++e)
    {
        std::int32_t const lo = lowEnd(e);
        std::int32_t const hi = highEnd(e);
        PointT const d = uvPoint(data, hi) - uvPoint(data, lo);
        // Each end stores the direction seen from its own vertex, so the two ends of an edge point
        // opposite ways.
        m_Ends[fill[static_cast<std::size_t>(lo)]++] = {std::atan2(d.m_Y, d.m_X), hi, e};
        m_Ends[fill[static_cast<std::size_t>(hi)]++] = {std::atan2(-d.m_Y, -d.m_X), lo, e};
    }
    m_EndPositions.resize(2 * m_Keys.size());
    m_Spans.assign(vertexCount, VertexSpanT{});
    // Starts at 1, so the distance below never shrinks under kShortcutDistance even when all
    // coordinates are small.
    double largest = 1.0;
    for (std::size_t v = 0; v < vertexCount; ++v)
    {
        auto const first = m_Ends.begin() + m_Offsets[v];
        auto const last = m_Ends.begin() + m_Offsets[v + 1];
        // The order by angle is what lets the corner checks find neighbouring directions and
        // search windows. Equal angles fall back to the other vertex, so the order does not depend
        // on the sort.
        std::sort(first, last,
                  [](EndT const& a, EndT const& b)
                  { return a.m_Angle < b.m_Angle || (a.m_Angle == b.m_Angle && a.m_Other < b.m_Other); });
        PointT const p = uvPoint(data, static_cast<std::int32_t>(v));
        largest = std::max({largest, std::fabs(p.m_X), std::fabs(p.m_Y)});
        // A vertex without edges keeps this infinite minimum and zero maximum.
        VertexSpanT span{INFINITY, 0.0};
        for (std::uint32_t q = m_Offsets[v]; q < m_Offsets[v + 1]; ++q)
        {
            EndT const& end = m_Ends[q];
            bool const atLow = static_cast<std::int32_t>(v) == lowEnd(end.m_Edge);
            // Sorting moved the ends, so the way back from an edge to its positions is recorded
            // only now: slot 2e for the lower vertex, 2e + 1 for the higher one.
            m_EndPositions[2 * static_cast<std::size_t>(end.m_Edge) + (atLow ? 0 : 1)] = q;
            PointT const d = uvPoint(data, end.m_Other) - p;
            double const length = std::hypot(d.m_X, d.m_Y);
            span.m_MinLength = std::min(span.m_MinLength, length);
            span.m_MaxLength = std::max(span.m_MaxLength, length);
        }
        m_Spans[v] = span;
    }
    m_Distance = kShortcutDistance * largest;

    m_Uses.assign(m_Keys.size(), 0);
    m_Proxies.assign(m_Keys.size(), -1);
    // One bit per edge end, and in m_MarkWords one bit per word of these marks that is not zero,
    // so searches can skip long empty stretches around vertices with many edges.
    m_Marks.assign((m_Ends.size() + 63) / 64 + 1, 0);
    m_MarkWords.assign(m_Marks.size() / 64 + 1, 0);
}

// Id of the edge whichever way it runs, or -1 when both corners are the same or no face of the
// chunk had that edge at construction.
std::int32_t TopoGrowthIndexT::edgeId(std::int32_t a, std::int32_t b) const
{
    if (a == b)
        return -1;
    auto const lo = static_cast<std::uint64_t>(static_cast<std::uint32_t>(std::min(a, b)));
    auto const hi = static_cast<std::uint64_t>(static_cast<std::uint32_t>(std::max(a, b)));
    std::uint64_t const key = lo << 32 | hi;
    auto const found = std::lower_bound(m_Keys.begin(), m_Keys.end(), key);
    if (found == m_Keys.end() || *found != key)
        return -1;
    return static_cast<std::int32_t>(found - m_Keys.begin());
}

std::int32_t TopoGrowthIndexT::lowEnd(std::int32_t edge) const
{
    return static_cast<std::int32_t>(m_Keys[static_cast<std::size_t>(edge)] >> 32);
}

std::int32_t TopoGrowthIndexT::highEnd(std::int32_t edge) const
{
    return static_cast<std::int32_t>(m_Keys[static_cast<std::size_t>(edge)] & 0xffffffffu);
}

// The edge in the direction in which the polygon first used it; a second use the other way does
// not change the answer. Meaningful only for an edge already in the polygon.
TopoEdgeIdT TopoGrowthIndexT::heldEdge(std::int32_t edge) const
{
    bool const down = (m_Uses[static_cast<std::size_t>(edge)] & kFirstDown) != 0;
    return down ? TopoEdgeIdT{highEnd(edge), lowEnd(edge)} : TopoEdgeIdT{lowEnd(edge), highEnd(edge)};
}

// The vertex must be one of the edge's two ends: anything but the lower one is taken for the
// higher one.
std::uint32_t TopoGrowthIndexT::endPosition(std::int32_t edge, std::int32_t vertex) const
{
    return m_EndPositions[2 * static_cast<std::size_t>(edge) + (vertex == lowEnd(edge) ? 0 : 1)];
}

// Position 5000 sets bit 8 of mark word 78, and bit 14 of summary word 1 to say that word 78 is
// not empty.
void TopoGrowthIndexT::setBit(std::uint32_t position)
{
    m_Marks[position >> 6] |= std::uint64_t(1) << (position & 63);
    m_MarkWords[position >> 12] |= std::uint64_t(1) << ((position >> 6) & 63);
}

void TopoGrowthIndexT::clearBit(std::uint32_t position)
{
    std::uint64_t& word = m_Marks[position >> 6];
    word &= ~(std::uint64_t(1) << (position & 63));
    // The summary bit covers 64 ends, so it may go only when the last mark of its word is gone.
    if (word == 0)
        m_MarkWords[position >> 12] &= ~(std::uint64_t(1) << ((position >> 6) & 63));
}

// First marked position in [from, end), or kNone. The marks of neighbouring vertices share words,
// so a hit may lie beyond the range and is compared with end before it is returned.
std::uint32_t TopoGrowthIndexT::nextMarked(std::uint32_t from, std::uint32_t end) const
{
    if (from >= end)
        return kNone;
    std::uint64_t w = from >> 6;
    // Drops the marks below from: for from = 70 this is word 1 without its bits 0 to 5.
    std::uint64_t word = m_Marks[w] & (~std::uint64_t(0) << (from & 63));
    while (true)
    {
        if (word != 0)
        {
            std::uint64_t const position = (w << 6) + static_cast<std::uint64_t>(std::countr_zero(word));
            return position < end ? static_cast<std::uint32_t>(position) : kNone;
        }
        // The next word with a mark, through the summary.
        std::uint64_t const next = w + 1;
        if ((next << 6) >= end)
            return kNone;
        std::uint64_t s = next >> 6;
        std::uint64_t summary = m_MarkWords[s] & (~std::uint64_t(0) << (next & 63));
        while (summary == 0)
        {
            ++s;
            if ((s << 12) >= end)
                return kNone;
            summary = m_MarkWords[s];
        }
        w = (s << 6) + static_cast<std::uint64_t>(std::countr_zero(summary));
        if ((w << 6) >= end)
            return kNone;
        word = m_Marks[w];
    }
}

// Last marked position in [begin, to), the mirror of nextMarked. For to = 70 the last candidate is
// 69, so word 1 keeps only its bits 0 to 5.
std::uint32_t TopoGrowthIndexT::previousMarked(std::uint32_t begin, std::uint32_t to) const
{
    if (to <= begin)
        return kNone;
    std::uint64_t const last = to - 1;
    std::uint64_t w = last >> 6;
    std::uint64_t word = m_Marks[w] & (~std::uint64_t(0) >> (63 - (last & 63)));
    while (true)
    {
        if (word != 0)
        {
            std::uint64_t const position = (w << 6) + 63 - static_cast<std::uint64_t>(std::countl_zero(word));
            return position >= begin ? static_cast<std::uint32_t>(position) : kNone;
        }
        // The previous word with a mark, through the summary.
        if ((w << 6) <= begin)
            return kNone;
        std::uint64_t const previous = w - 1;
        std::uint64_t s = previous >> 6;
        std::uint64_t summary = m_MarkWords[s] & (~std::uint64_t(0) >> (63 - (previous & 63)));
        while (summary == 0)
        {
            if ((s << 12) <= begin)
                return kNone;
            --s;
            summary = m_MarkWords[s];
        }
        w = (s << 6) + 63 - static_cast<std::uint64_t>(std::countl_zero(summary));
        if ((w << 6) + 63 < begin)
            return kNone;
        word = m_Marks[w];
    }
}

void TopoGrowthIndexT::startPolygon()
{
    // Only the edges the last polygon used are reset, so starting a polygon costs as much as the
    // previous one was large, not as much as the whole chunk.
    for (std::int32_t const e : m_Touched)
    {
        auto const i = static_cast<std::size_t>(e);
        m_Uses[i] = 0;
        m_Proxies[i] = -1;
        clearBit(m_EndPositions[2 * i]);
        clearBit(m_EndPositions[2 * i + 1]);
    }
    m_Touched.clear();
    // The old tree must be gone before the new one is made, as both use the same node storage.
    m_Boundary.reset();
    m_Boundary.emplace(m_TreeStorage);
    m_Seeded = false;
    // Not clean until a first face is added, so passesChecks refuses everything before that.
    m_Clean = false;
    m_Winding = 0;
}

void TopoGrowthIndexT::addFace(ArrayT<int> const& ring, bool passedChecks)
{
    std::size_t const n = ring.size() - 1;
    if (!m_Seeded)
    {
        // The first face sets the winding that later faces must share. With no area or with a
        // repeated corner it gives no clean start, and the whole polygon does without the
        // shortcut. Its passedChecks is not looked at.
        m_Seeded = true;
        m_Winding = n >= 3 ? windingOf(m_Data, ring) : 0;
        m_SortedCorners.assign(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(n));
        std::sort(m_SortedCorners.begin(), m_SortedCorners.end());
        m_Clean = m_Winding != 0 &&
                  std::adjacent_find(m_SortedCorners.begin(), m_SortedCorners.end()) == m_SortedCorners.end();
    }
    else if (!passedChecks)
    {
        m_Clean = false;
    }
    if (!m_Clean)
        return; // an unclean polygon is tested edge by edge: nothing here is read again
    for (std::size_t k = 0; k < n; ++k)
    {
        std::int32_t const a = ring[k];
        std::int32_t const b = ring[k + 1];
        std::int32_t const e = edgeId(a, b);
        if (e < 0)
        {
            // Edges entered before this point may stay: they are listed in m_Touched, so the next
            // startPolygon clears them.
            m_Clean = false;
            return;
        }
        auto const i = static_cast<std::size_t>(e);
        std::uint8_t const bit = useBit(a, b);
        if (m_Uses[i] == 0)
        {
            // Must be listed on first use, or the edge's bits, proxy and marks would leak into the
            // next polygon.
            m_Touched.push_back(e);
            // Keeps the direction of this first use beside the use bit, for heldEdge to report.
            m_Uses[i] = static_cast<std::uint8_t>(bit | (bit == kDown ? kFirstDown : 0));
            setBit(m_EndPositions[2 * i]);
            setBit(m_EndPositions[2 * i + 1]);
            UvCoordT const pa = m_Data.m_Vertices[static_cast<std::size_t>(a)].m_Uv;
            UvCoordT const pb = m_Data.m_Vertices[static_cast<std::size_t>(b)].m_Uv;
            AabbTreeBoxT const box{std::min(pa.m_U, pb.m_U), std::min(pa.m_V, pb.m_V), std::max(pa.m_U, pb.m_U),
                                   std::max(pa.m_V, pb.m_V)};
            // The edge id itself is stored in the pointer-sized user data and cast back in
            // boundaryApart; it is not an address, and id 0 becomes a null pointer.
            m_Proxies[i] = m_Boundary->createProxy(box, reinterpret_cast<void*>(static_cast<std::intptr_t>(e)));
            continue;
        }
        m_Uses[i] = static_cast<std::uint8_t>(m_Uses[i] | bit);
        if ((m_Uses[i] & (kUp | kDown)) == (kUp | kDown) && m_Proxies[i] >= 0)
        {
            // Faces on both sides: an inner edge from now on.
            m_Boundary->destroyProxy(m_Proxies[i]);
            // The marks at both ends stay set: an inner edge no longer counts for distances, but
            // its direction still matters to the corner checks.
            m_Proxies[i] = -1;
        }
    }
}

// Whether the candidate edge from v to x makes a spike with an edge of the polygon at v. position
// is that candidate edge's own end at v and is skipped, since a shared edge is marked too. Only
// ends close to its direction or to the opposite one are tried when a bound on the angle can be
// given.
bool TopoGrowthIndexT::spikeAt(std::int32_t v, std::int32_t x, std::uint32_t position)
{
    std::uint32_t const begin = m_Offsets[static_cast<std::size_t>(v)];
    std::uint32_t const end = m_Offsets[static_cast<std::size_t>(v) + 1];
    auto spike = [&](std::uint32_t q)
    {
        ++m_Examined;
        return q != position && m_Predicates.isSpike(x, v, m_Ends[q].m_Other);
    };

    // The spike test accepts directions that differ by an angle whose sine
    // the rounding bound of isCollinearWithinRounding allows: twice the area
    // of (x, v, y) is |vx| |vy| sin(angle), the bound 4 K M (|vx| + |vy|),
    // M the largest coordinate, at most |v| plus the longer edge. Both near
    // the candidate's direction and near its opposite (a reversal in u or v).
    PointT const pv = uvPoint(m_Data, v);
    PointT const d = uvPoint(m_Data, x) - pv;
    double const length = std::hypot(d.m_X, d.m_Y);
    VertexSpanT const& span = m_Spans[static_cast<std::size_t>(v)];
    // The bound below divides by the lengths, so with a very short edge on either side it says
    // nothing useful and every marked end at v is tried.
    bool every = length < kSpikeMinEdgeLength || span.m_MinLength < kSpikeMinEdgeLength;
    double window = 0.0;
    if (!every)
    {
        double const magnitude = std::max(std::fabs(pv.m_X), std::fabs(pv.m_Y)) + std::max(length, span.m_MaxLength);
        double const sine = (4.0 * kCollinearRoundingFactor * magnitude * (1.0 / length + 1.0 / span.m_MinLength) +
                             kSpikeCollinearTolerance) *
                                (1.0 + kBoundSlack) +
                            0x1p-40;
        // From a sine of 0.5, about 30 degrees, the window would save little and all marked ends
        // are tried. Below that it is too narrow to pass both -pi and pi at once, which the
        // wrapping below relies on.
        every = sine >= 0.5;
        window = every ? 0.0 : std::asin(sine) * (1.0 + kBoundSlack) + 0x1p-40;
    }
    if (every)
    {
        for (std::uint32_t q = nextMarked(begin, end); q != kNone; q = nextMarked(q + 1, end))
            if (spike(q))
                return true;
        return false;
    }

    // The marked ends whose direction lies in [lo, hi] (within (-pi, pi]).
    auto spikeIn = [&](double lo, double hi)
    {
        auto const first = m_Ends.begin() + begin;
        auto const last = m_Ends.begin() + end;
        // The ends are sorted by angle, so the window is one run. It holds unmarked ends too,
        // edges of the chunk that the polygon does not have, hence the bit test on each.
        auto q = std::lower_bound(first, last, lo, [](EndT const& e, double a) { return e.m_Angle < a; });
        for (; q != last && q->m_Angle <= hi; ++q)
        {
            auto const p = static_cast<std::uint32_t>(q - m_Ends.begin());
            if ((m_Marks[p >> 6] >> (p & 63) & 1) != 0 && spike(p))
                return true;
        }
        return false;
    };
    double const direction = m_Ends[position].m_Angle;
    for (double centre : {direction, direction + kPi})
    {
        // Brings the opposite direction back into the range of the stored angles: 1.0 + pi is
        // about 4.14 and becomes about -2.14.
        if (centre > kPi)
            centre -= 2.0 * kPi;
        double const lo = centre - window;
        double const hi = centre + window;
        // A window over the seam is searched in two parts. Centre 3.1 with window 0.1 ends at 3.2,
        // so [3.0, pi] and [-pi, -3.083] are looked at.
        bool const found = lo < -kPi   ? spikeIn(lo + 2.0 * kPi, kPi) || spikeIn(-kPi, hi)
                           : hi > kPi ? spikeIn(lo, kPi) || spikeIn(-kPi, hi - 2.0 * kPi)
                                      : spikeIn(lo, hi);
        if (found)
            return true;
    }
    return false;
}

// Whether a face of the polygon fills the gap at v between two neighbouring marked ends. Take a
// counter-clockwise face with edges leaving v at 0 degrees and coming back at 90: a candidate at
// 45 has the leaving edge before it and is covered, one at 180 has the 90 degree edge before it,
// which does not leave v, and is not.
bool TopoGrowthIndexT::gapCovered(std::int32_t v, std::uint32_t before, std::uint32_t after) const
{
    // A face of the polygon lies left of each of its edges as it runs (right
    // for clockwise faces): one running from v along the edge before covers
    // the directions just counter-clockwise of it, one running into v along
    // the edge after those just clockwise of it.
    EndT const& first = m_Ends[before];
    EndT const& second = m_Ends[after];
    std::uint8_t const leaving = m_Winding > 0 ? useBit(v, first.m_Other) : useBit(first.m_Other, v);
    std::uint8_t const arriving = m_Winding > 0 ? useBit(second.m_Other, v) : useBit(v, second.m_Other);
    return (m_Uses[static_cast<std::size_t>(first.m_Edge)] & leaving) != 0 ||
           (m_Uses[static_cast<std::size_t>(second.m_Edge)] & arriving) != 0;
}

// Checks one candidate edge at the shared corner v. A matched edge lies on the boundary already
// and needs only the spike test; a new one must also start in a gap that no face of the polygon
// fills.
bool TopoGrowthIndexT::cornerPasses(std::int32_t v, std::int32_t x, std::uint32_t position, bool matched)
{
    if (spikeAt(v, x, position))
        return false;
    if (matched)
        return true;
    std::uint32_t const begin = m_Offsets[static_cast<std::size_t>(v)];
    std::uint32_t const end = m_Offsets[static_cast<std::size_t>(v) + 1];
    // The nearest marked directions on both sides, taken cyclically. With ends 10 to 13 at v and
    // position 10, nothing lies before it, so the search wraps to the ends after it and takes the
    // last marked one.
    std::uint32_t before = previousMarked(begin, position);
    if (before == kNone)
        before = previousMarked(position + 1, end);
    std::uint32_t after = nextMarked(position + 1, end);
    if (after == kNone)
        after = nextMarked(begin, position);
    if (before == kNone || after == kNone)
        return true; // no edge of the polygon at v
    m_Examined += 2;
    double const direction = m_Ends[position].m_Angle;
    // Directions this close are not trusted to be in the right order, so the gap test would mean
    // nothing and the shortcut gives up.
    if (angleGap(direction, m_Ends[before].m_Angle) <= kShortcutAngle ||
        angleGap(direction, m_Ends[after].m_Angle) <= kShortcutAngle)
        return false;
    return !gapCovered(v, before, after);
}

// Whether the ring edges from firstEdge up to but not including endEdge keep more than m_Distance
// away from every boundary edge the box finds. With collect, boundary edges whose box meets
// gateBox are added to m_Hits in their held direction; the list is partial when the answer is
// false.
bool TopoGrowthIndexT::boundaryApart(ArrayT<int> const& ring, std::size_t firstEdge, std::size_t endEdge,
                                     AabbTreeBoxT const& box, AabbTreeBoxT const& gateBox, bool collect)
{
    bool touching = false;
    DynamicAabbTreeT const& tree = *m_Boundary;
    tree.query(box,
               [&](std::int32_t proxy)
               {
                   ++m_Examined;
                   auto const e = static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(tree.userData(proxy)));
                   if (collect && treeBoxesOverlap(tree.box(proxy), gateBox))
                       m_Hits.push_back(heldEdge(e));
                   std::int32_t const lo = lowEnd(e);
                   std::int32_t const hi = highEnd(e);
                   PointT const b0 = uvPoint(m_Data, lo);
                   PointT const b1 = uvPoint(m_Data, hi);
                   for (std::size_t j = firstEdge; j < endEdge; ++j)
                   {
                       std::int32_t const a = ring[j];
                       std::int32_t const b = ring[j + 1];
                       if (a == lo || a == hi || b == lo || b == hi)
                           continue; // the corner checks cover edges that share a corner
                       if (segmentDistance(uvPoint(m_Data, a), uvPoint(m_Data, b), b0, b1) <= m_Distance)
                       {
                           touching = true;
                           // Ends the query: one edge too near already decides.
                           return false;
                       }
                   }
                   return true;
               });
    return !touching;
}

// True only when every check holds; m_Hits describes the last call alone. The order matters: the
// corner checks read the edge ids collected first, and the distance test skips edges sharing a
// corner because the corner checks have dealt with them.
bool TopoGrowthIndexT::passesChecks(TopoFaceEntryT const& face, AabbTreeBoxT const& gateBox)
{
    m_Hits.clear();
    if (!m_Clean || !face.m_pRing)
        return false;
    ArrayT<int> const& ring = *face.m_pRing;
    std::size_t const n = ring.size() - 1;
    // A ring of the other orientation, or one without area, would break the rule gapCovered relies
    // on, that all faces lie on the same side of their edges.
    if (n < 3 || windingOf(m_Data, ring) != m_Winding)
        return false;
    m_SortedCorners.assign(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(n));
    std::sort(m_SortedCorners.begin(), m_SortedCorners.end());
    if (std::adjacent_find(m_SortedCorners.begin(), m_SortedCorners.end()) != m_SortedCorners.end())
        return false;

    // Edges of the polygon among its own: each must be a boundary edge held
    // the other way.
    m_CandidateEdges.resize(n);
    for (std::size_t j = 0; j < n; ++j)
    {
        std::int32_t const e = edgeId(ring[j], ring[j + 1]);
        if (e < 0)
            return false;
        m_CandidateEdges[j] = e;
        std::uint8_t const uses = m_Uses[static_cast<std::size_t>(e)];
        // If the polygon ran 3 to 7, the candidate must run 7 to 3; 3 to 7 again would put both
        // faces on the same side of the edge.
        if (uses != 0 && ((uses & useBit(ring[j], ring[j + 1])) != 0 || (uses & (kUp | kDown)) == (kUp | kDown)))
            return false;
    }

    // Shared corners.
    for (std::size_t j = 0; j < n; ++j)
    {
        std::int32_t const v = ring[j];
        std::uint32_t const begin = m_Offsets[static_cast<std::size_t>(v)];
        std::uint32_t const end = m_Offsets[static_cast<std::size_t>(v) + 1];
        // No marked end means the polygon does not touch this corner.
        if (nextMarked(begin, end) == kNone)
            continue;
        std::size_t const previous = j == 0 ? n - 1 : j - 1;
        std::int32_t const incoming = m_CandidateEdges[previous];
        std::int32_t const outgoing = m_CandidateEdges[j];
        // Both edges are looked at from v outwards, so the incoming one is passed with its start
        // corner as the far end.
        if (!cornerPasses(v, ring[previous], endPosition(incoming, v), m_Uses[static_cast<std::size_t>(incoming)] != 0) ||
            !cornerPasses(v, ring[j + 1], endPosition(outgoing, v), m_Uses[static_cast<std::size_t>(outgoing)] != 0))
            return false;
    }

    // Boundary edges near its edges.
    auto boxOf = [&](std::size_t from, std::size_t to)
    {
        double minU = INFINITY, minV = INFINITY, maxU = -INFINITY, maxV = -INFINITY;
        for (std::size_t k = from; k <= to; ++k)
        {
            PointT const p = uvPoint(m_Data, ring[k]);
            minU = std::min(minU, p.m_X);
            minV = std::min(minV, p.m_Y);
            maxU = std::max(maxU, p.m_X);
            maxV = std::max(maxV, p.m_Y);
        }
        // Grown by the distance, as a boundary edge may be too near without its box touching the
        // plain one.
        return grownBox(minU, minV, maxU, maxV, m_Distance);
    };
    // A small ring takes one query, with each edge found tested against all its edges.
    if (n <= kRingPairsTestedDirectly)
        return boundaryApart(ring, 0, n, boxOf(0, n), gateBox, true);
    // A long ring asks once per edge, so that a near boundary edge is not compared with edges far
    // away from it. Nothing is collected here, since several queries may find the same boundary
    // edge; m_Hits stays empty.
    for (std::size_t j = 0; j < n; ++j)
        if (!boundaryApart(ring, j, j + 1, boxOf(j, j + 1), gateBox, false))
            return false;
    return true;
}

} // namespace tgrx_core
