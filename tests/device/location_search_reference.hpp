/*
 * Walks an island row against target rows span by span, in plain integer arithmetic, to give the
 * expected answer for a row test. A row is a list of runs that alternate gap and span, starting
 * with a gap. refRowTest keeps one cursor per target, gathers the clearances in local arrays and
 * folds them into the caller's stats only once the whole row is free. The other helpers build
 * rows, fixed or random, and compare stats and search results field by field.
 */
#pragma once
// Slow, literal references of the CPU location search's pieces, for tests
// that hold the fast code against them: the row test walked run by run from
// the row start, and the little helpers that build rows for them.

#include "device/row_test.hpp"
#include "foundation/scanline_array.hpp"
#include "placement/device.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <random>
#include <vector>

namespace location_search_reference
{

using namespace tgrx_core;

inline constexpr float kE20 = ScanlineArrayT::kUvPerUnit;

// The end is the sum of all runs: {2, 3, 4, 1} has spans [2, 5) and [9, 10) and ends at 10.
inline ScanlineRowT row(std::vector<std::uint32_t> runs)
{
    ScanlineRowT r;
    r.m_Runs = std::move(runs);
    for (std::uint32_t run : r.m_Runs)
        r.m_End += run;
    return r;
}

inline ScanlineArrayT rows(std::vector<ScanlineRowT> rs, double rowHeight = 1.0 / 500.0)
{
    return ScanlineArrayT::fromRows(PointT(0.0, 0.0), rowHeight, std::move(rs));
}

inline ScanlineSpanIndexT indexOf(ScanlineArrayT const& scanlines)
{
    ScanlineSpanIndexT index;
    index.rebuild(scanlines);
    return index;
}

// ---- the literal reference of the row test ------------------------------------------

struct RefTargetT
{
    ScanlineRowT const* m_pRow; // null: absent
    RowTestOptionsT m_Options;
    // Updated by min, max or addition on top of what it holds, so one object can gather several
    // rows; the caller sets its start values.
    ScanTargetStatsT* m_pStats;
};

// Returns false at the first overlap, with only that target's m_Jump raised, though m_LeftGapUnits
// may already have grown for targets visited before. With contact set, there must be at least two
// targets, since targets 0 and 1 are compared.
inline bool refRowTest(ScanlineRowT const& island, std::vector<RefTargetT> const& targets, std::int32_t x,
                       bool contact)
{
    std::size_t const n = targets.size();
    struct CursorT
    {
        std::size_t m_Run = 0; // index of the next gap run
        std::int64_t m_Pos = 0;
        std::int64_t m_LastEnd = 0;
        bool m_Passed = false;
    };
    std::vector<CursorT> cursors(n);
    // Smallest left gap, smallest right gap and smallest shift past the next span, per target;
    // INT_MAX means no such neighbour was measured.
    std::vector<std::int64_t> c1(n, INT_MAX), c2(n, INT_MAX), c3(n, INT_MAX);
    std::int64_t pos = x;
    for (std::size_t k = 0; k + 1 < island.m_Runs.size(); k += 2)
    {
        std::int64_t const a = pos + island.m_Runs[k];
        std::int64_t const len = island.m_Runs[k + 1];
        std::int64_t const b = a + len;
        pos = b;
        for (std::size_t t = 0; t < n; ++t)
        {
            RefTargetT const& target = targets[t];
            CursorT& cur = cursors[t];
            RunListT const empty;
            RunListT const& runs = target.m_pRow ? target.m_pRow->m_Runs : empty;
            auto nextStart = [&] { return cur.m_Pos + runs[cur.m_Run]; };
            // Island spans only move right, so the cursor never has to go back. The loop stops at
            // the first target span that starts at or after b.
            while (cur.m_Run + 1 < runs.size() && nextStart() < b)
            {
                std::int64_t const ts = nextStart();
                std::int64_t const te = ts + runs[cur.m_Run + 1];
                // Spans are half-open, so a target span ending exactly at a touches without
                // overlapping.
                if (a < te)
                {
                    // The jump also skips later gaps too narrow for this island span. With the
                    // island span at [5, 9) and target runs {6, 2, 3, 5}, the overlap ends at 8,
                    // the gap of 3 is less than 4, so e becomes 16 and the jump 11. A gap equal to
                    // the length would do.
                    std::int64_t e = te;
                    std::size_t r = cur.m_Run + 2;
                    while (r + 1 < runs.size() && static_cast<std::int64_t>(runs[r]) < len)
                    {
                        e += runs[r] + runs[r + 1];
                        r += 2;
                    }
                    target.m_pStats->m_Jump =
                        std::max<std::int32_t>(target.m_pStats->m_Jump, static_cast<std::int32_t>(e - a));
                    return false;
                }
                cur.m_LastEnd = te;
                cur.m_Pos = te;
                cur.m_Run += 2;
                cur.m_Passed = true;
            }
            RowTestOptionsT const& o = target.m_Options;
            if ((o.m_MeasureClearances || o.m_DetectTouch) && cur.m_Passed)
                c1[t] = std::min(c1[t], a - cur.m_LastEnd);
            bool const remain = cur.m_Run + 1 < runs.size();
            if ((o.m_TrackRightClearance || o.m_DetectTouch || o.m_MeasureClearances) && remain)
            {
                c2[t] = std::min(c2[t], nextStart() - b);
                // The shift that brings this span's start to the end of the next target span: for
                // [5, 9) before [12, 15) it is 10, while the right gap is 3.
                if (o.m_TrackRightClearance)
                    c3[t] = std::min(c3[t], nextStart() + runs[cur.m_Run + 1] - a);
            }
            // Counted once per row, for the first island span; with no target span to its left,
            // the gap is measured from position 0.
            if (k == 0 && o.m_SumLeftGap)
                target.m_pStats->m_LeftGapUnits += cur.m_Passed ? a - cur.m_LastEnd : a;
        }
    }
    for (std::size_t t = 0; t < n; ++t)
    {
        RowTestOptionsT const& o = targets[t].m_Options;
        ScanTargetStatsT& s = *targets[t].m_pStats;
        if (o.m_MeasureClearances || o.m_DetectTouch)
        {
            c1[t] = std::max<std::int64_t>(c1[t], 0);
            c2[t] = std::max<std::int64_t>(c2[t], 0);
        }
        else if (o.m_TrackRightClearance)
            c2[t] = std::max<std::int64_t>(c2[t], 0);
        if (o.m_TrackRightClearance)
        {
            s.m_RightClearance = std::min<std::int32_t>(s.m_RightClearance, static_cast<std::int32_t>(c2[t]));
            s.m_PassDistance = std::min<std::int32_t>(s.m_PassDistance, static_cast<std::int32_t>(c3[t]));
        }
        if (o.m_DetectTouch && (c1[t] == 0 || c2[t] == 0))
            s.m_Touches = true;
    }
    // Per side, target 1 counts as contact only when strictly nearer than target 0; a tie, or no
    // neighbour on either, is an exposed side. Left gaps of 10 to target 0 and 4 to target 1 add 4
    // units, scaled by kE20.
    if (contact)
    {
        ScanTargetStatsT& g = *targets[1].m_pStats;
        for (auto const* c : {&c1, &c2})
        {
            if ((*c)[1] < (*c)[0])
                g.m_ContactGapSum += static_cast<float>((*c)[1]) * kE20;
            else
                g.m_ExposedSides += 1;
        }
    }
    return true;
}

inline void expectSameStats(ScanTargetStatsT const& a, ScanTargetStatsT const& b)
{
    EXPECT_EQ(a.m_Jump, b.m_Jump);
    EXPECT_EQ(a.m_LeftGapUnits, b.m_LeftGapUnits);
    EXPECT_EQ(a.m_RightClearance, b.m_RightClearance);
    EXPECT_EQ(a.m_PassDistance, b.m_PassDistance);
    // Compared exactly although it is a float sum, so the tested code has to round just as the
    // reference does.
    EXPECT_EQ(a.m_ContactGapSum, b.m_ContactGapSum);
    EXPECT_EQ(a.m_ExposedSides, b.m_ExposedSides);
    EXPECT_EQ(a.m_Touches, b.m_Touches);
}

// A random row: gaps and spans in 1..maxRun (the first gap may be 0).
inline ScanlineRowT randomRow(std::mt19937& random, int spans, std::uint32_t maxRun)
{
    std::uniform_int_distribution<std::uint32_t> run(1, maxRun);
    std::vector<std::uint32_t> runs;
    for (int i = 0; i < spans; ++i)
    {
        // The first gap is 0 to maxRun - 1, so a row can start with a span. Later gaps are at
        // least 1, which keeps neighbouring spans apart.
        runs.push_back(i == 0 ? run(random) - 1 : run(random));
        runs.push_back(run(random));
    }
    return row(std::move(runs));
}

// Two search results name the same position at the same cost.
inline void expectSameResult(LocationSearchResultT const& mine, LocationSearchResultT const& ref)
{
    // Compared by address, so both searches must have been given the same orientation objects.
    EXPECT_EQ(mine.m_pOrientation, ref.m_pOrientation);
    EXPECT_EQ(mine.m_Cost, ref.m_Cost);
    EXPECT_EQ(mine.m_Overflow, ref.m_Overflow);
    EXPECT_EQ(mine.m_X, ref.m_X);
    EXPECT_EQ(mine.m_Y, ref.m_Y);
    EXPECT_EQ(mine.m_RowHeight, ref.m_RowHeight);
}

} // namespace location_search_reference
