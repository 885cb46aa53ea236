#include "island/topology/ear_clipping.hpp"

#include "foundation/z_order.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace tgrx_core
{

namespace
{

// Node links are 32-bit; splitting may add two nodes per diagonal, so the
// input stays well below the index range.
constexpr std::size_t kMaxCorners = 0x3fffffffu;

// The diagonal search of the last stage is cubic in the corner count. Past
// this many candidate diagonals per search the rest of that part of the ring
// is left uncut rather than stalling a worker on one broken face.
constexpr std::size_t kMaxDiagonalCandidates = 65536;

bool onSegmentBox(double px, double py, double qx, double qy, double rx, double ry)
{
    return qx <= std::max(px, rx) && qx >= std::min(px, rx) && qy <= std::max(py, ry) &&
           qy >= std::min(py, ry);
}

int sign(double value)
{
    return (value > 0.0) - (value < 0.0);
}

} // namespace

std::vector<std::uint32_t> const& EarClipperT::triangulate(std::vector<UvPairFT> const& ring)
{
    m_Indices.clear();
    m_Nodes.clear();
    m_Work.clear();

    std::size_t const n = ring.size();
    if (n < 3)
        return m_Indices;
    if (n > kMaxCorners)
        throw std::length_error("Ear clipping: too many corners");
    for (UvPairFT const& p : ring)
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]))
            return m_Indices;

    // Shoelace sum (twice the signed area); the list runs counter-clockwise so
    // that a convex corner has a positive turn.
    double area2 = 0.0;
    for (std::size_t i = 0, j = n - 1; i < n; j = i++)
        area2 += static_cast<double>(ring[j][0]) * ring[i][1] - static_cast<double>(ring[i][0]) * ring[j][1];

    double maxX = -std::numeric_limits<double>::infinity();
    double maxY = -std::numeric_limits<double>::infinity();
    m_MinX = std::numeric_limits<double>::infinity();
    m_MinY = std::numeric_limits<double>::infinity();
    for (UvPairFT const& p : ring)
    {
        m_MinX = std::min(m_MinX, static_cast<double>(p[0]));
        m_MinY = std::min(m_MinY, static_cast<double>(p[1]));
        maxX = std::max(maxX, static_cast<double>(p[0]));
        maxY = std::max(maxY, static_cast<double>(p[1]));
    }
    double const extent = std::max(maxX - m_MinX, maxY - m_MinY);
    m_ZScale = extent > 0.0 ? kZOrderSteps / extent : 0.0;

    m_Nodes.reserve(n + n / 2);
    for (std::size_t k = 0; k < n; ++k)
    {
        std::size_t const corner = area2 >= 0.0 ? k : n - 1 - k;
        NodeT node;
        node.m_X = ring[corner][0];
        node.m_Y = ring[corner][1];
        node.m_Corner = static_cast<std::uint32_t>(corner);
        node.m_Prev = static_cast<std::uint32_t>(k == 0 ? n - 1 : k - 1);
        node.m_Next = static_cast<std::uint32_t>(k + 1 == n ? 0 : k + 1);
        node.m_Z = zOrder(node.m_X, node.m_Y);
        m_Nodes.push_back(node);
    }

    m_Work.push_back({0, 0, false});
    while (!m_Work.empty())
    {
        WorkT const work = m_Work.back();
        m_Work.pop_back();
        cutRing(work);
    }
    return m_Indices;
}

// Cuts ears off one sub-ring. When a whole turn finds none, the ring goes
// back on the work stack one stage further: 1 without repeated and collinear
// corners, 2 with local self-crossings cut away, then split along a diagonal
// into two rings that start over. A ring that cannot be split is dropped.
void EarClipperT::cutRing(WorkT work)
{
    // A new ring (the whole face, or a part split off) is ordered afresh; the
    // later stages of a ring keep its order.
    if (work.m_Stage == 0)
        work.m_ZOrdered = orderByZ(work.m_Start);
    m_ZOrdered = work.m_ZOrdered;
    std::uint32_t ear = work.m_Start;
    std::uint32_t stop = ear;
    while (m_Nodes[ear].m_Prev != m_Nodes[ear].m_Next)
    {
        std::uint32_t const prev = m_Nodes[ear].m_Prev;
        std::uint32_t const next = m_Nodes[ear].m_Next;
        if (isEar(ear))
        {
            emit(prev, ear, next);
            unlink(ear);
            // Skipping the next corner avoids fans of slivers.
            ear = m_Nodes[next].m_Next;
            stop = ear;
            continue;
        }
        ear = next;
        if (ear != stop)
            continue;

        switch (work.m_Stage)
        {
        case 0:
            m_Work.push_back({filterPoints(ear), 1, work.m_ZOrdered});
            break;
        case 1:
            m_Work.push_back({cureLocalIntersections(filterPoints(ear)), 2, work.m_ZOrdered});
            break;
        default:
            splitRing(ear);
            break;
        }
        return;
    }
}

bool EarClipperT::orderByZ(std::uint32_t start)
{
    m_ZScratch.clear();
    std::uint32_t p = start;
    do
    {
        m_ZScratch.push_back(p);
        p = m_Nodes[p].m_Next;
    } while (p != start);
    if (m_ZScratch.size() <= m_ZOrderMinCorners)
        return false;
    std::sort(m_ZScratch.begin(), m_ZScratch.end(),
              [this](std::uint32_t a, std::uint32_t b) { return m_Nodes[a].m_Z < m_Nodes[b].m_Z; });
    for (std::size_t i = 0; i < m_ZScratch.size(); ++i)
    {
        NodeT& node = m_Nodes[m_ZScratch[i]];
        node.m_PrevZ = i == 0 ? kNoNode : m_ZScratch[i - 1];
        node.m_NextZ = i + 1 == m_ZScratch.size() ? kNoNode : m_ZScratch[i + 1];
    }
    return true;
}

// Monotone in x and in y: a point inside a box has a code between those of
// the box's lower and upper corners.
std::uint64_t EarClipperT::zOrder(double x, double y) const
{
    auto step = [this](double v, double min)
    { return static_cast<std::uint32_t>(std::min((v - min) * m_ZScale, kZOrderSteps)); };
    return zOrderCode(step(x, m_MinX), step(y, m_MinY));
}

bool EarClipperT::blocksEar(std::uint32_t p, std::uint32_t a, std::uint32_t b, std::uint32_t c) const
{
    // A second corner at a's position does not count: where the ring pinches
    // there, its edges leave on the far side of a.
    if (samePosition(p, a))
        return false;
    NodeT const& np = m_Nodes[p];
    bool const inside = cross(a, b, p) >= 0.0 && cross(b, c, p) >= 0.0 && cross(c, a, p) >= 0.0;
    return inside && cross(np.m_Prev, p, np.m_Next) <= 0.0;
}

bool EarClipperT::isEar(std::uint32_t ear) const
{
    std::uint32_t const a = m_Nodes[ear].m_Prev;
    std::uint32_t const b = ear;
    std::uint32_t const c = m_Nodes[ear].m_Next;
    if (cross(a, b, c) <= 0.0)
        return false;

    NodeT const& na = m_Nodes[a];
    NodeT const& nb = m_Nodes[b];
    NodeT const& nc = m_Nodes[c];
    double const minX = std::min({na.m_X, nb.m_X, nc.m_X});
    double const minY = std::min({na.m_Y, nb.m_Y, nc.m_Y});
    double const maxX = std::max({na.m_X, nb.m_X, nc.m_X});
    double const maxY = std::max({na.m_Y, nb.m_Y, nc.m_Y});
    auto inBox = [&](NodeT const& np)
    { return !(np.m_X < minX || np.m_X > maxX || np.m_Y < minY || np.m_Y > maxY); };

    // Only a reflex (or straight) corner inside the triangle, its border
    // included, can make the cut leave the ring.
    if (m_ZOrdered)
    {
        // The corners in the box, walking the z-order both ways from b.
        std::uint64_t const zMin = zOrder(minX, minY);
        std::uint64_t const zMax = zOrder(maxX, maxY);
        for (std::uint32_t p = nb.m_PrevZ; p != kNoNode && m_Nodes[p].m_Z >= zMin; p = m_Nodes[p].m_PrevZ)
            if (p != a && p != c && inBox(m_Nodes[p]) && blocksEar(p, a, b, c))
                return false;
        for (std::uint32_t p = nb.m_NextZ; p != kNoNode && m_Nodes[p].m_Z <= zMax; p = m_Nodes[p].m_NextZ)
            if (p != a && p != c && inBox(m_Nodes[p]) && blocksEar(p, a, b, c))
                return false;
        return true;
    }
    for (std::uint32_t p = nc.m_Next; p != a; p = m_Nodes[p].m_Next)
        if (inBox(m_Nodes[p]) && blocksEar(p, a, b, c))
            return false;
    return true;
}

// Drops corners that repeat their successor or lie on the line through their
// neighbours (straight corners and zero-width spikes); returns a corner still
// in the ring.
std::uint32_t EarClipperT::filterPoints(std::uint32_t start)
{
    std::uint32_t p = start;
    std::uint32_t end = start;
    bool again = false;
    do
    {
        again = false;
        NodeT const& node = m_Nodes[p];
        if (samePosition(p, node.m_Next) || cross(node.m_Prev, p, node.m_Next) == 0.0)
        {
            unlink(p);
            p = end = node.m_Prev;
            if (p == m_Nodes[p].m_Next)
                break;
            again = true;
        }
        else
        {
            p = node.m_Next;
        }
    } while (again || p != end);
    return end;
}

// Where edge (a, p) crosses edge (p.next, b) right next to it, the small
// triangle (a, p, b) is cut and the two corners between are dropped.
std::uint32_t EarClipperT::cureLocalIntersections(std::uint32_t start)
{
    std::uint32_t p = start;
    do
    {
        if (m_Nodes[p].m_Next == m_Nodes[p].m_Prev)
            break; // two corners or fewer left
        std::uint32_t const a = m_Nodes[p].m_Prev;
        std::uint32_t const pNext = m_Nodes[p].m_Next;
        std::uint32_t const b = m_Nodes[pNext].m_Next;
        int const o1 = sign(cross(a, p, pNext));
        int const o2 = sign(cross(a, p, b));
        int const o3 = sign(cross(pNext, b, a));
        int const o4 = sign(cross(pNext, b, p));
        bool const crossing = o1 != o2 && o3 != o4;
        if (!samePosition(a, b) && crossing && locallyInside(a, b) && locallyInside(b, a))
        {
            emit(a, p, b);
            unlink(p);
            unlink(pNext);
            p = start = b;
        }
        p = m_Nodes[p].m_Next;
    } while (p != start);
    return filterPoints(p);
}

bool EarClipperT::splitRing(std::uint32_t start)
{
    std::size_t candidates = 0;
    std::uint32_t a = start;
    do
    {
        std::uint32_t b = m_Nodes[m_Nodes[a].m_Next].m_Next;
        while (b != m_Nodes[a].m_Prev)
        {
            if (++candidates > kMaxDiagonalCandidates)
                return false;
            if (m_Nodes[a].m_Corner != m_Nodes[b].m_Corner && isValidDiagonal(a, b))
            {
                std::uint32_t const c = splitAt(a, b);
                std::uint32_t const first = filterPoints(a);
                std::uint32_t const second = filterPoints(c);
                m_Work.push_back({second, 0, false});
                m_Work.push_back({first, 0, false});
                return true;
            }
            b = m_Nodes[b].m_Next;
        }
        a = m_Nodes[a].m_Next;
    } while (a != start);
    return false;
}

bool EarClipperT::isValidDiagonal(std::uint32_t a, std::uint32_t b) const
{
    NodeT const& na = m_Nodes[a];
    NodeT const& nb = m_Nodes[b];
    if (m_Nodes[na.m_Next].m_Corner == nb.m_Corner || m_Nodes[na.m_Prev].m_Corner == nb.m_Corner)
        return false;
    if (intersectsRing(a, b))
        return false;
    // Visible from both ends, inside the ring, and not making two sectors face
    // each other along the diagonal.
    if (locallyInside(a, b) && locallyInside(b, a) && middleInside(a, b) &&
        (cross(na.m_Prev, a, nb.m_Prev) != 0.0 || cross(a, nb.m_Prev, b) != 0.0))
        return true;
    // A pinch: two corners at one position, both reflex, split the ring into
    // the two loops that meet there.
    return samePosition(a, b) && cross(na.m_Prev, a, na.m_Next) < 0.0 && cross(nb.m_Prev, b, nb.m_Next) < 0.0;
}

bool EarClipperT::intersectsRing(std::uint32_t a, std::uint32_t b) const
{
    NodeT const& na = m_Nodes[a];
    NodeT const& nb = m_Nodes[b];
    std::uint32_t p = a;
    do
    {
        std::uint32_t const q = m_Nodes[p].m_Next;
        NodeT const& np = m_Nodes[p];
        NodeT const& nq = m_Nodes[q];
        if (np.m_Corner != na.m_Corner && nq.m_Corner != na.m_Corner && np.m_Corner != nb.m_Corner &&
            nq.m_Corner != nb.m_Corner)
        {
            int const o1 = sign(cross(p, q, a));
            int const o2 = sign(cross(p, q, b));
            int const o3 = sign(cross(a, b, p));
            int const o4 = sign(cross(a, b, q));
            if (o1 != o2 && o3 != o4)
                return true;
            if ((o1 == 0 && onSegmentBox(np.m_X, np.m_Y, na.m_X, na.m_Y, nq.m_X, nq.m_Y)) ||
                (o2 == 0 && onSegmentBox(np.m_X, np.m_Y, nb.m_X, nb.m_Y, nq.m_X, nq.m_Y)) ||
                (o3 == 0 && onSegmentBox(na.m_X, na.m_Y, np.m_X, np.m_Y, nb.m_X, nb.m_Y)) ||
                (o4 == 0 && onSegmentBox(na.m_X, na.m_Y, nq.m_X, nq.m_Y, nb.m_X, nb.m_Y)))
                return true;
        }
        p = q;
    } while (p != a);
    return false;
}

// Whether the diagonal (a, b) leaves a into the ring's inside.
bool EarClipperT::locallyInside(std::uint32_t a, std::uint32_t b) const
{
    NodeT const& na = m_Nodes[a];
    if (cross(na.m_Prev, a, na.m_Next) > 0.0)
        return cross(a, b, na.m_Next) <= 0.0 && cross(a, na.m_Prev, b) <= 0.0;
    return cross(a, b, na.m_Prev) > 0.0 || cross(a, na.m_Next, b) > 0.0;
}

// Even-odd test of the diagonal's midpoint against the ring.
bool EarClipperT::middleInside(std::uint32_t a, std::uint32_t b) const
{
    double const px = (m_Nodes[a].m_X + m_Nodes[b].m_X) / 2.0;
    double const py = (m_Nodes[a].m_Y + m_Nodes[b].m_Y) / 2.0;
    bool inside = false;
    std::uint32_t p = a;
    do
    {
        NodeT const& np = m_Nodes[p];
        NodeT const& nq = m_Nodes[np.m_Next];
        if ((np.m_Y > py) != (nq.m_Y > py) && nq.m_Y != np.m_Y &&
            px < (nq.m_X - np.m_X) * (py - np.m_Y) / (nq.m_Y - np.m_Y) + np.m_X)
            inside = !inside;
        p = np.m_Next;
    } while (p != a);
    return inside;
}

// Splits the ring along (a, b) into two rings by doubling both corners;
// a's ring keeps a and b, the returned node starts the other one.
std::uint32_t EarClipperT::splitAt(std::uint32_t a, std::uint32_t b)
{
    std::uint32_t const a2 = static_cast<std::uint32_t>(m_Nodes.size());
    std::uint32_t const b2 = a2 + 1;
    NodeT copyA = m_Nodes[a];
    NodeT copyB = m_Nodes[b];
    std::uint32_t const an = m_Nodes[a].m_Next;
    std::uint32_t const bp = m_Nodes[b].m_Prev;

    m_Nodes[a].m_Next = b;
    m_Nodes[b].m_Prev = a;
    copyA.m_Next = an;
    copyA.m_Prev = b2;
    copyB.m_Next = a2;
    copyB.m_Prev = bp;
    m_Nodes.push_back(copyA);
    m_Nodes.push_back(copyB);
    m_Nodes[an].m_Prev = a2;
    m_Nodes[bp].m_Next = b2;
    return b2;
}

// Takes the node out of its ring; its own links stay, so a walk that stands
// on it can still step on.
void EarClipperT::unlink(std::uint32_t node)
{
    std::uint32_t const prev = m_Nodes[node].m_Prev;
    std::uint32_t const next = m_Nodes[node].m_Next;
    m_Nodes[prev].m_Next = next;
    m_Nodes[next].m_Prev = prev;
    // Only the ring being cut has a z-order of its own; other rings order
    // theirs afresh when their turn comes.
    if (!m_ZOrdered)
        return;
    std::uint32_t const prevZ = m_Nodes[node].m_PrevZ;
    std::uint32_t const nextZ = m_Nodes[node].m_NextZ;
    if (prevZ != kNoNode)
        m_Nodes[prevZ].m_NextZ = nextZ;
    if (nextZ != kNoNode)
        m_Nodes[nextZ].m_PrevZ = prevZ;
}

void EarClipperT::emit(std::uint32_t a, std::uint32_t b, std::uint32_t c)
{
    double const turn = cross(a, b, c);
    if (turn == 0.0)
        return;
    if (turn < 0.0)
        std::swap(b, c);
    m_Indices.push_back(m_Nodes[a].m_Corner);
    m_Indices.push_back(m_Nodes[b].m_Corner);
    m_Indices.push_back(m_Nodes[c].m_Corner);
}

double EarClipperT::cross(std::uint32_t p, std::uint32_t q, std::uint32_t r) const
{
    NodeT const& np = m_Nodes[p];
    NodeT const& nq = m_Nodes[q];
    NodeT const& nr = m_Nodes[r];
    return (nq.m_X - np.m_X) * (nr.m_Y - np.m_Y) - (nq.m_Y - np.m_Y) * (nr.m_X - np.m_X);
}

bool EarClipperT::samePosition(std::uint32_t p, std::uint32_t q) const
{
    return m_Nodes[p].m_X == m_Nodes[q].m_X && m_Nodes[p].m_Y == m_Nodes[q].m_Y;
}

} // namespace tgrx_core
