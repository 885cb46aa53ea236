// Broad phase of the overlap searches: the box scan and the AABB tree find
// the same candidate pairs (the tree at most adds pairs within its float
// margin), touching boxes are candidates, one object is never paired with
// itself, and the tree takes over from 2500 pairs on.

#include "island/overlap_broad_phase.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

using namespace tgrx_core;

namespace
{

using PairSetT = std::set<std::pair<std::size_t, std::size_t>>;

// Self pairs are stored as (smaller, larger) index.
PairSetT pairsOf(std::vector<OverlapCandidateT> const& a, std::vector<OverlapCandidateT> const* b,
                 OverlapBroadPhaseT method)
{
    PairSetT pairs;
    forEachCandidatePair(a, b,
                         [&](std::size_t i, std::size_t j)
                         {
                             auto const key = b ? std::make_pair(i, j) : std::make_pair(std::min(i, j), std::max(i, j));
                             bool const inserted = pairs.insert(key).second;
                             EXPECT_TRUE(inserted) << "pair reported twice: " << i << ", " << j;
                         },
                         method);
    return pairs;
}

// Items with distinct objects: their own addresses' stand-ins.
std::vector<OverlapCandidateT> items(std::vector<BoxT> const& boxes, std::vector<int>& identities)
{
    identities.resize(boxes.size());
    std::vector<OverlapCandidateT> result;
    for (std::size_t i = 0; i < boxes.size(); ++i)
        result.push_back({boxes[i], &identities[i]});
    return result;
}

std::vector<BoxT> randomBoxes(std::mt19937& random, std::size_t count)
{
    // Coordinates below 4 UV: there float rounding moves a box by less than
    // the tree's 1e-6 margin, so the tree cannot miss a pair.
    // Every other box lies on a grid of 1/8 so that some boxes touch exactly.
    std::uniform_real_distribution<double> position(0.0, 3.5);
    std::uniform_real_distribution<double> size(0.0, 0.4);
    std::uniform_int_distribution<int> cell(0, 28);
    std::uniform_int_distribution<int> cells(0, 3);
    std::vector<BoxT> boxes;
    for (std::size_t i = 0; i < count; ++i)
    {
        if (i % 2 == 0)
        {
            double const x = position(random);
            double const y = position(random);
            boxes.emplace_back(PointT(x, y), PointT(x + size(random), y + size(random)));
        }
        else
        {
            double const x = cell(random) * 0.125;
            double const y = cell(random) * 0.125;
            boxes.emplace_back(PointT(x, y), PointT(x + cells(random) * 0.125, y + cells(random) * 0.125));
        }
    }
    return boxes;
}

// Largest gap between two boxes along the axes (0 when they overlap).
double gapBetween(BoxT const& a, BoxT const& b)
{
    double const gx = std::max({0.0, a.m_Min.m_X - b.m_Max.m_X, b.m_Min.m_X - a.m_Max.m_X});
    double const gy = std::max({0.0, a.m_Min.m_Y - b.m_Max.m_Y, b.m_Min.m_Y - a.m_Max.m_Y});
    return std::max(gx, gy);
}

} // namespace

TEST(OverlapBroadPhase, ScanAndTreeAgreeOnRandomBoxes)
{
    std::mt19937 random(7001);
    std::size_t totalPairs = 0;
    for (int round = 0; round < 40; ++round)
    {
        std::vector<int> idsA;
        std::vector<int> idsB;
        std::size_t const sizeA = std::uniform_int_distribution<std::size_t>(1, 120)(random);
        std::size_t const sizeB = std::uniform_int_distribution<std::size_t>(1, 120)(random);
        std::vector<BoxT> const boxesA = randomBoxes(random, sizeA);
        std::vector<BoxT> const boxesB = randomBoxes(random, sizeB);
        std::vector<OverlapCandidateT> const a = items(boxesA, idsA);
        std::vector<OverlapCandidateT> const b = items(boxesB, idsB);

        for (bool const self : {true, false})
        {
            std::vector<OverlapCandidateT> const* other = self ? nullptr : &b;
            std::vector<BoxT> const& otherBoxes = self ? boxesA : boxesB;
            PairSetT const scanned = pairsOf(a, other, OverlapBroadPhaseT::SCAN);
            PairSetT const fromTree = pairsOf(a, other, OverlapBroadPhaseT::TREE);
            EXPECT_TRUE(std::includes(fromTree.begin(), fromTree.end(), scanned.begin(), scanned.end()))
                << "round " << round << (self ? " (self)" : "");
            for (auto const& [i, j] : fromTree)
            {
                if (scanned.count({i, j}) == 0)
                {
                    EXPECT_LE(gapBetween(boxesA[i], otherBoxes[j]), 2.5e-6) << "round " << round;
                }
            }
            totalPairs += scanned.size();
        }
    }
    EXPECT_GT(totalPairs, 1000u) << "the random boxes should overlap often";
}

TEST(OverlapBroadPhase, TouchingBoxesAreCandidatesBothWays)
{
    std::vector<int> ids;
    // Side by side, corner to corner, and one apart.
    std::vector<OverlapCandidateT> const list =
        items({BoxT(PointT(0, 0), PointT(1, 1)), BoxT(PointT(1, 0), PointT(2, 1)), BoxT(PointT(2, 1), PointT(3, 2)),
               BoxT(PointT(5, 5), PointT(6, 6))},
              ids);
    PairSetT const expected{{0, 1}, {1, 2}};
    EXPECT_EQ(pairsOf(list, nullptr, OverlapBroadPhaseT::SCAN), expected);
    EXPECT_EQ(pairsOf(list, nullptr, OverlapBroadPhaseT::TREE), expected);
}

TEST(OverlapBroadPhase, OneObjectIsNeverPairedWithItself)
{
    int island = 0;
    int other = 0;
    BoxT const box(PointT(0, 0), PointT(1, 1));
    // The same island twice in a list, and in both lists.
    std::vector<OverlapCandidateT> const a{{box, &island}, {box, &island}, {box, &other}};
    std::vector<OverlapCandidateT> const b{{box, &island}};
    for (OverlapBroadPhaseT method : {OverlapBroadPhaseT::SCAN, OverlapBroadPhaseT::TREE})
    {
        EXPECT_EQ(pairsOf(a, nullptr, method), (PairSetT{{0, 2}, {1, 2}}));
        EXPECT_EQ(pairsOf(a, &b, method), (PairSetT{{2, 0}}));
    }
}

TEST(OverlapBroadPhase, EmptyListsGiveNoPairs)
{
    std::vector<int> ids;
    std::vector<OverlapCandidateT> const none;
    std::vector<OverlapCandidateT> const one = items({BoxT(PointT(0, 0), PointT(1, 1))}, ids);
    for (OverlapBroadPhaseT method : {OverlapBroadPhaseT::AUTO, OverlapBroadPhaseT::SCAN, OverlapBroadPhaseT::TREE})
    {
        EXPECT_TRUE(pairsOf(none, nullptr, method).empty());
        EXPECT_TRUE(pairsOf(none, &one, method).empty());
        EXPECT_TRUE(pairsOf(one, &none, method).empty());
        EXPECT_TRUE(pairsOf(one, nullptr, method).empty());
    }
}

// The scan reports self pairs as (i < j), the tree as (i > j): which one ran
// shows in the order of the first pair.
TEST(OverlapBroadPhase, TreeTakesOverFrom2500Pairs)
{
    struct CaseT
    {
        std::size_t m_Islands;
        bool m_Tree;
    };
    for (CaseT const c : {CaseT{49, false}, CaseT{50, true}})
    {
        std::vector<int> ids;
        std::vector<BoxT> const boxes(c.m_Islands, BoxT(PointT(0, 0), PointT(1, 1)));
        std::vector<OverlapCandidateT> const list = items(boxes, ids);
        std::size_t calls = 0;
        bool treeOrder = true;
        forEachCandidatePair(list, nullptr,
                             [&](std::size_t i, std::size_t j)
                             {
                                 ++calls;
                                 treeOrder = treeOrder && i > j;
                             });
        EXPECT_EQ(calls, c.m_Islands * (c.m_Islands - 1) / 2);
        EXPECT_EQ(treeOrder, c.m_Tree) << c.m_Islands << " islands";
    }
}

TEST(OverlapBroadPhase, TreeRefusesNaNBoxes)
{
    std::vector<int> ids;
    double const nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<OverlapCandidateT> const list =
        items({BoxT(PointT(nan, 0), PointT(1, 1)), BoxT(PointT(0, 0), PointT(1, 1))}, ids);
    EXPECT_THROW(pairsOf(list, nullptr, OverlapBroadPhaseT::TREE), std::invalid_argument);
}
