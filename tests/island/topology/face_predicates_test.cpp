/*
 * Checks the geometric predicates that judge a face's ring of corners in UV space. A test puts UVs
 * into vertex records, may add extra points numbered after them, builds the predicates from both
 * and asks for verdicts on a closed ring of indices. Fold-backs, meeting segments and boxes come
 * first, then whole faces without and with flagged edges. The long-ring test compares the
 * predicates' answer with a plain loop over all edge pairs, written here as the reference.
 */
#include "island/topology/face_predicates.hpp"

#include "island/topology/mesh_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <random>
#include <string>

using namespace tgrx_core;
using mesh_fixtures::ringOf;

namespace
{

// Vertex records at the given UVs, local index = position.
std::vector<TopoVertT> verticesAt(std::vector<std::pair<float, float>> const& uvs)
{
    std::vector<TopoVertT> verts(uvs.size());
    for (std::size_t i = 0; i < uvs.size(); ++i)
        verts[i].m_Uv = UvCoordT{uvs[i].first, uvs[i].second};
    return verts;
}

// Gives the indices 0 to n - 1 and then 0 again, so closedRing(4) is 0, 1, 2, 3, 0. The repeated
// entry lets edge k run from ring[k] to ring[k + 1] without wrapping; the corner count is size() -
// 1.
ArrayT<int> closedRing(int n)
{
    ArrayT<int> ring;
    for (int i = 0; i < n; ++i)
        ring.pushBack(i);
    ring.pushBack(0);
    return ring;
}

} // namespace

struct SpikeCase
{
    char const* m_Name;
    std::pair<float, float> m_A, m_B, m_C;
    bool m_Spike;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of SpikeCase; failure messages then show the case name instead of raw bytes.
void PrintTo(SpikeCase const& c, std::ostream* os)
{
    *os << c.m_Name;
}

class FaceSpike : public ::testing::TestWithParam<SpikeCase>
{
};

TEST_P(FaceSpike, FoldsBackOnlyWhenTheDirectionReverses)
{
    std::vector<TopoVertT> const verts = verticesAt({GetParam().m_A, GetParam().m_B, GetParam().m_C});
    std::vector<UvCoordT> const extra;
    TopoFacePredicatesT const predicates(verts, extra);
    EXPECT_EQ(predicates.isSpike(0, 1, 2), GetParam().m_Spike);
}

// SharpButOpenTurn comes back in u but rises 0.01 in v, so it is no fold. The two ShortEdge rows
// put C one float step from B: 1 - 5e-8 rounds to about 1 - 6e-8, and 1 + 1e-7 to about 1 +
// 1.2e-7. Even at that length the direction decides. Coincident points have no direction to
// reverse.
INSTANTIATE_TEST_SUITE_P(
    Paths, FaceSpike,
    ::testing::Values(SpikeCase{"FoldBackAlongU", {0, 0}, {1, 0}, {0.5f, 0}, true},
                      SpikeCase{"FoldBackAlongV", {0, 0}, {0, 1}, {0, 0.2f}, true},
                      SpikeCase{"FoldBackDiagonal", {0, 0}, {1, 1}, {0.5f, 0.5f}, true},
                      SpikeCase{"CollinearInOrder", {0, 0}, {1, 0}, {2, 0}, false},
                      SpikeCase{"RightAngle", {0, 0}, {1, 0}, {1, 1}, false},
                      SpikeCase{"SharpButOpenTurn", {0, 0}, {1, 0}, {0, 0.01f}, false},
                      SpikeCase{"CoincidentPoints", {1, 1}, {1, 1}, {1, 1}, false},
                      SpikeCase{"ShortEdgeThenReversal", {0, 0}, {1, 0}, {1.0f - 5e-8f, 0}, true},
                      SpikeCase{"ShortEdgeForward", {0, 0}, {1, 0}, {1.0f + 1e-7f, 0}, false}),
    [](auto const& info) { return std::string(info.param.m_Name); });

struct SegmentCase
{
    char const* m_Name;
    PointT m_A0, m_A1, m_B0, m_B1;
    bool m_Meet;
};

void PrintTo(SegmentCase const& c, std::ostream* os)
{
    *os << c.m_Name;
}

class FaceSegments : public ::testing::TestWithParam<SegmentCase>
{
};

TEST_P(FaceSegments, MeetWhenTheyShareAPoint)
{
    SegmentCase const& c = GetParam();
    EXPECT_EQ(TopoFacePredicatesT::segmentsMeet(c.m_A0, c.m_A1, c.m_B0, c.m_B1), c.m_Meet);
    // The same pair with the segments exchanged and B reversed; the verdict must not depend on the
    // order of the arguments.
    EXPECT_EQ(TopoFacePredicatesT::segmentsMeet(c.m_B1, c.m_B0, c.m_A0, c.m_A1), c.m_Meet);
}

// The gap that still counts as a touch grows with the coordinates. Seam300 is 7.3e-14 apart at
// 300, a relative 2.4e-16, and meets; ParallelApart300 is 1e-6 apart at the same size, a relative
// 3e-9, and does not. A changed tolerance has to stay between these two.
INSTANTIATE_TEST_SUITE_P(
    Pairs, FaceSegments,
    ::testing::Values(SegmentCase{"Crossing", {0, 0}, {2, 2}, {0, 2}, {2, 0}, true},
                      SegmentCase{"TouchingAtEndPoints", {0, 0}, {1, 0}, {1, 0}, {1, 1}, true},
                      SegmentCase{"EndOnInterior", {0, 0}, {2, 0}, {1, 0}, {1, 5}, true},
                      SegmentCase{"CollinearOverlap", {0, 0}, {2, 0}, {1, 0}, {3, 0}, true},
                      SegmentCase{"CollinearApart", {0, 0}, {1, 0}, {2, 0}, {3, 0}, false},
                      SegmentCase{"ParallelApart", {0, 0}, {1, 0}, {0, 1}, {1, 1}, false},
                      SegmentCase{"NearMiss", {0, 0}, {1, 0}, {1.001, 0}, {1.001, 1}, false},
                      // The radial edges at angle 0 and 2 pi of a ring of radii
                      // 0.6 R and R: sin(2 pi) leaves them about 1e-16 R apart,
                      // a touch at every size.
                      SegmentCase{"Seam0_1", {0.06, 0}, {0.1, 0}, {0.1, -2.4e-17}, {0.06, -1.5e-17}, true},
                      SegmentCase{"Seam2", {1.2, 0}, {2, 0}, {2, -4.9e-16}, {1.2, -2.9e-16}, true},
                      SegmentCase{"Seam300", {180, 0}, {300, 0}, {300, -7.3e-14}, {180, -4.4e-14}, true},
                      SegmentCase{"ParallelApart300", {180, 0}, {300, 0}, {300, -1e-6}, {180, -1e-6}, false}),
    [](auto const& info) { return std::string(info.param.m_Name); });

TEST(FaceBox, TinyOnlyWhenBothExtentsAreBelowTheFloor)
{
    // The floor lies between 5e-6 and 2e-5, and one extent above it is enough to keep a box. The
    // ring pointer is null because the test concerns the extents alone.
    EXPECT_FALSE(TopoFacePredicatesT::isTinyBox(TopoFaceEntryT{nullptr, 0, 0, 2e-5f, 5e-6f}));
    EXPECT_FALSE(TopoFacePredicatesT::isTinyBox(TopoFaceEntryT{nullptr, 0, 0, 5e-6f, 2e-5f}));
    EXPECT_TRUE(TopoFacePredicatesT::isTinyBox(TopoFaceEntryT{nullptr, 0, 0, 5e-6f, 5e-6f}));
    EXPECT_TRUE(TopoFacePredicatesT::isTinyBox(TopoFaceEntryT{nullptr, 3, 3, 3, 3}));
}

TEST(FaceBox, EntryBoxSpansTheCornersAndExtraPoints)
{
    std::vector<TopoVertT> const verts = verticesAt({{0, 0}, {2, 1}});
    std::vector<UvCoordT> const extra{{-1.0f, 4.0f}};
    TopoFacePredicatesT const predicates(verts, extra);
    // With two vertices, index 2 names the first extra point, (-1, 4). It supplies the smallest u
    // and the largest v, while vertex 1 supplies the largest u, 2.
    ArrayT<int> const ring = ringOf({0, 1, 2, 0});
    TopoFaceEntryT const entry = predicates.faceEntry(ring);
    // The entry keeps the address of the ring and no copy, so the ring must outlive it.
    EXPECT_EQ(entry.m_pRing, &ring);
    EXPECT_EQ(entry.m_MinU, -1.0f);
    EXPECT_EQ(entry.m_MinV, 0.0f);
    EXPECT_EQ(entry.m_MaxU, 2.0f);
    EXPECT_EQ(entry.m_MaxV, 4.0f);
    EXPECT_EQ(predicates.indexUv(2).m_V, 4.0f);
    EXPECT_THROW(predicates.indexUv(3), std::out_of_range);
    EXPECT_THROW(predicates.indexUv(-1), std::out_of_range);
}

struct FaceCase
{
    char const* m_Name;
    std::vector<std::pair<float, float>> m_Uvs; // the face's corners in ring order
    bool m_InvalidSeed;
};

void PrintTo(FaceCase const& c, std::ostream* os)
{
    *os << c.m_Name;
}

class FaceSeed : public ::testing::TestWithParam<FaceCase>
{
};

TEST_P(FaceSeed, SeedAndUnflaggedCandidateAgree)
{
    std::vector<TopoVertT> const verts = verticesAt(GetParam().m_Uvs);
    std::vector<UvCoordT> const extra;
    TopoFacePredicatesT const predicates(verts, extra);
    ArrayT<int> const ring = closedRing(static_cast<int>(verts.size()));
    TopoFaceEntryT const face = predicates.faceEntry(ring);
    EXPECT_EQ(predicates.isInvalidSeed(face), GetParam().m_InvalidSeed);
    // One flag per edge, flag k for the edge that leaves corner k. With no flag set nothing is
    // exempt, so the candidate test has to reach the seed's verdict.
    std::vector<std::uint8_t> const noFlags(verts.size(), 0);
    EXPECT_EQ(predicates.isInvalidCandidate(face, noFlags), GetParam().m_InvalidSeed);
}

// QuadFoldingBackAlongItsFirstEdge folds at corner 0, between the closing edge from (1, 0) and the
// first edge, so the corner test has to wrap around. In BowTiePentagon edges 0 and 2 cross at
// (1.2, 1.2). The pinched hexagon has no crossing, but its corners 2 and 5 share (1, 1), which
// counts as a touch.
INSTANTIATE_TEST_SUITE_P(
    Faces, FaceSeed,
    ::testing::Values(
        FaceCase{"Triangle", {{0, 0}, {1, 0}, {0, 1}}, false},
        FaceCase{"TriangleWithDuplicateCorner", {{0, 0}, {1, 0}, {1, 0}}, true},
        FaceCase{"ZeroAreaTriangle", {{0, 0}, {1, 1}, {2, 2}}, true},
        FaceCase{"TinyTriangle", {{0, 0}, {5e-6f, 0}, {0, 5e-6f}}, true},
        FaceCase{"Square", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}, false},
        FaceCase{"QuadFoldingBackAlongItsFirstEdge", {{0, 0}, {2, 0}, {2, 1}, {1, 0}}, true},
        FaceCase{"ConvexPentagon", {{0, 0}, {2, 0}, {3, 1}, {1, 2}, {-1, 1}}, false},
        FaceCase{"BowTiePentagon", {{0, 0}, {2, 2}, {2, 0}, {1, 1.5f}, {0, 2}}, true},
        FaceCase{"ConcaveL", {{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}}, false},
        FaceCase{"HexagonWithPinchedCorners", {{0, 0}, {2, 0}, {1, 1}, {2, 2}, {0, 2}, {1, 1}}, true},
        FaceCase{"WideFlatQuadIsNotTiny", {{0, 0}, {2e-5f, 0}, {2e-5f, 5e-6f}, {0, 5e-6f}}, false}),
    [](auto const& info) { return std::string(info.param.m_Name); });

TEST(FaceCandidate, FlaggedEdgesExemptTheirCornerAndTheirPair)
{
    // The quad turns back at corner 1, between edges 0 and 1: edge 1 is
    // shorter than the spike test's minimum and runs back in u.
    std::vector<TopoVertT> const verts = verticesAt({{1, 0}, {0, 0}, {5e-8f, 1e-8f}, {0.5f, 1}});
    std::vector<UvCoordT> const extra;
    TopoFacePredicatesT const predicates(verts, extra);
    ArrayT<int> const ring = closedRing(4);
    TopoFaceEntryT const face = predicates.faceEntry(ring);
    ASSERT_TRUE(predicates.isSpike(0, 1, 2));
    EXPECT_TRUE(predicates.isInvalidSeed(face));
    // Corner 1 is exempt when both edges beside it, 0 and 1, are flagged. Flagging edge 0 alone
    // leaves it tested, and flagging 1 and 2 exempts corner 2 instead.
    EXPECT_FALSE(predicates.isInvalidCandidate(face, {1, 1, 0, 0}));
    EXPECT_TRUE(predicates.isInvalidCandidate(face, {1, 0, 0, 0}));
    EXPECT_TRUE(predicates.isInvalidCandidate(face, {0, 1, 1, 0}));

    // A bow-tie quad: edges 0 and 2 cross; flagging both skips that test.
    std::vector<TopoVertT> const bow = verticesAt({{0, 0}, {2, 2}, {2, 0}, {0, 2}});
    TopoFacePredicatesT const bowPredicates(bow, extra);
    TopoFaceEntryT const bowFace = bowPredicates.faceEntry(ring);
    EXPECT_TRUE(bowPredicates.isInvalidSeed(bowFace));
    EXPECT_FALSE(bowPredicates.isInvalidCandidate(bowFace, {1, 0, 1, 0}));
    // One flagged edge is not enough: a pair is skipped when both of its edges are flagged.
    EXPECT_TRUE(bowPredicates.isInvalidCandidate(bowFace, {1, 0, 0, 0}));
}

TEST(FaceCandidate, ExtraPointsTakePartAndBadInputIsRefused)
{
    std::vector<TopoVertT> const verts = verticesAt({{0, 0}, {2, 0}});
    std::vector<UvCoordT> const extra{{2.0f, 2.0f}, {0.0f, 2.0f}};
    TopoFacePredicatesT const predicates(verts, extra);
    ArrayT<int> const square = ringOf({0, 1, 2, 3, 0});
    TopoFaceEntryT const face = predicates.faceEntry(square);
    EXPECT_FALSE(predicates.isInvalidSeed(face));
    // The ring has four edges, so two flags cannot cover them; a count that does not fit is an
    // error and is not filled up with zeros.
    EXPECT_THROW(predicates.isInvalidCandidate(face, {0, 0}), std::invalid_argument);
    EXPECT_THROW(predicates.isInvalidSeed(TopoFaceEntryT{}), std::invalid_argument);
}

// The thresholds are the triangulation's (tested there); here only that the
// predicates feed it their own points.
TEST(FaceDegenerateTriangle, ReadsThePredicatesPoints)
{
    std::vector<UvCoordT> const extra;
    std::vector<TopoVertT> const collinear = verticesAt({{0, 0}, {1, 0}, {2, 0}});
    EXPECT_TRUE(TopoFacePredicatesT(collinear, extra).isDegenerateTriangle(closedRing(3)));
    std::vector<TopoVertT> const unitRight = verticesAt({{0, 0}, {1, 0}, {0, 1}});
    EXPECT_FALSE(TopoFacePredicatesT(unitRight, extra).isDegenerateTriangle(closedRing(3)));
}

namespace
{

// The face test as it reads: every corner, then every pair of edges that are
// not neighbours.
bool turnsBackOrMeetsItselfByEveryPair(TopoFacePredicatesT const& predicates, ArrayT<int> const& ring,
                                       std::vector<std::uint8_t> const& marks)
{
    // The ring must be closed and not empty: the closing entry is taken off here, and an empty
    // ring would make n wrap to a huge value.
    std::size_t const n = ring.size() - 1;
    // Step i tests the corner between edges i and i + 1; the modulo brings the last step to corner
    // 0, with the closing edge before it and edge 0 after it.
    for (std::size_t i = 0; i < n; ++i)
        if (!(marks[i] && marks[(i + 1) % n]) &&
            predicates.isSpike(ring[i], ring[(i + 1) % n], ring[(i + 2) % n]))
            return true;
    // Neighbouring edges share a corner and would always meet, so k starts at i + 2 and the pair
    // of first and last edge is left out. For n = 5 the pairs are 0-2, 0-3, 1-3, 1-4 and 2-4.
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = i + 2; k < n; ++k)
            if (!(i == 0 && k == n - 1) && !(marks[i] && marks[k]) &&
                TopoFacePredicatesT::segmentsMeet(
                    predicates.indexPoint(ring[i]), predicates.indexPoint(ring[i + 1]),
                    predicates.indexPoint(ring[k]), predicates.indexPoint(ring[k + 1])))
                return true;
    return false;
}

} // namespace

// Rings of many corners test only the pairs of edges whose boxes come near
// each other: the verdict is that of every pair, for simple rings, rings
// that cross or touch themselves (a corner on another edge, exactly or within
// the rounding gap) and rings with marked edges, also far from the origin.
TEST(FaceRing, LongRingsAgreeWithEveryPairTested)
{
    std::mt19937 random(54);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    int counts[2] = {0, 0};
    for (int trial = 0; trial < 400; ++trial)
    {
        SCOPED_TRACE(trial);
        // Corner counts run from 33 to 202. The trial number also picks the offset, the change to
        // the ring and the marks by its remainders by 4, 5 and 3, which share no factor, so 60
        // trials go through all their combinations.
        int const n = 33 + trial % 170;
        double const offset = trial % 4 == 3 ? 3000.0 : 0.0;
        std::vector<std::pair<float, float>> uvs;
        for (int k = 0; k < n; ++k)
        {
            double const a = 6.283185307179586 * k / n;
            // The radius stays between 0.4 and 1 while the angle grows steadily, so before
            // rounding the outline does not cross itself; the changes below are what spoils that.
            double const r = 1.0 - 0.6 * unit(random);
            uvs.emplace_back(static_cast<float>(offset + r * std::cos(a)),
                             static_cast<float>(r * std::sin(a)));
        }
        switch (trial % 5)
        {
        case 1: // two corners swapped: the ring crosses itself
            std::swap(uvs[2], uvs[static_cast<std::size_t>(n / 2)]);
            break;
        case 2: // a corner halfway along another edge
        {
            // The midpoint is rounded to float, so corner 3 may land just beside the edge. n / 2
            // is at least 16, so writing uvs[3] does not alter the two ends being read.
            auto const& [x0, y0] = uvs[static_cast<std::size_t>(n / 2)];
            auto const& [x1, y1] = uvs[static_cast<std::size_t>(n / 2 + 1)];
            uvs[3] = {0.5f * (x0 + x1), 0.5f * (y0 + y1)};
            break;
        }
        case 3: // a corner on another one
            uvs[4] = uvs[static_cast<std::size_t>(n - 7)];
            break;
        default:
            break;
        }
        std::vector<TopoVertT> const verts = verticesAt(uvs);
        std::vector<UvCoordT> const extra;
        TopoFacePredicatesT const predicates(verts, extra);
        ArrayT<int> const ring = closedRing(n);
        std::vector<std::uint8_t> marks(static_cast<std::size_t>(n), 0);
        if (trial % 3 == 0)
            for (std::uint8_t& mark : marks)
                mark = unit(random) < 0.5 ? 1 : 0;
        bool const expected = turnsBackOrMeetsItselfByEveryPair(predicates, ring, marks);
        EXPECT_EQ(predicates.turnsBackOrMeetsItself(ring, &marks), expected);
        // Counts the verdicts, so that agreement on one answer throughout cannot pass as a test of
        // both.
        ++counts[expected ? 1 : 0];
    }
    // Both verdicts were tested many times.
    EXPECT_GT(counts[0], 100);
    EXPECT_GT(counts[1], 100);

    // An edge 1e-14 beside another near the origin: far below a float step
    // at the ring's size, so the two meet, though their boxes do not overlap.
    std::vector<std::pair<float, float>> slit = {{0.0f, -1.0f}, {0.0f, 1.0f}};
    for (int k = 0; k <= 40; ++k)
        slit.emplace_back(3.0f, 1.0f - static_cast<float>(k) / 80.0f);
    // With the 41 corners at u = 3 the ring has 48 corners. Edge 43 runs down at u = 1e-14 from v
    // = 0.5 to -0.5, beside edge 0, which goes up at u = 0 from v = -1 to 1.
    slit.insert(slit.end(), {{1e-14f, 0.5f}, {1e-14f, -0.5f}, {3.0f, -0.5f}, {3.0f, -1.5f}, {0.0f, -1.5f}});
    std::vector<TopoVertT> const verts = verticesAt(slit);
    std::vector<UvCoordT> const extra;
    TopoFacePredicatesT const predicates(verts, extra);
    ArrayT<int> const ring = closedRing(static_cast<int>(slit.size()));
    std::vector<std::uint8_t> const none(slit.size(), 0);
    ASSERT_TRUE(turnsBackOrMeetsItselfByEveryPair(predicates, ring, none));
    EXPECT_TRUE(predicates.turnsBackOrMeetsItself(ring, &none));
}
