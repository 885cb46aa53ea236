#pragma once
// ScanlineSpanIndexT: the rows of a scanline array as absolute spans, for the
// CPU location search. A row test on the run-length rows has to add up the
// runs from the row start for every probe; on this index it finds the first
// span that can collide with an island span by binary search, and the first
// gap wide enough for a span (the leftmost place a span can go) the same way.
//
// The index follows its array: rebuilt whole when a box is prepared, and for
// the rows an island covers when it is placed. Read concurrently by the
// search's workers; changed only between searches.

#include "foundation/scanline_array.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace tgrx_core
{

// One occupied span [m_Start, m_End) in units of 2^-20 UV from the row
// start, and the widest gap in front of any span up to this one.
struct IndexedSpanT
{
    std::int32_t m_Start;
    std::int32_t m_End;
    std::int32_t m_GapMax;
};
static_assert(sizeof(IndexedSpanT) == 12);

// Appends the union of two sorted span lists [a, aEnd) and [b, bEnd) to out,
// which may hold them when it has room for the union (at most both lists):
// spans of the lists that overlap or touch become one, but none becomes one
// with a span already in out; m_GapMax is left 0.
void appendSpanUnion(IndexedSpanT const* a, IndexedSpanT const* aEnd, IndexedSpanT const* b,
                     IndexedSpanT const* bEnd, std::vector<IndexedSpanT>& out);

// The occupied spans of a raster row whose runs start at x, appended to out
// (their m_GapMax 0).
void appendRowSpans(ScanlineRowT const& row, std::int32_t x, std::vector<IndexedSpanT>& out);

// The stretches that spans [begin, end), sorted by start, cover: spans
// that overlap or touch as one, empty ones left out (m_GapMax 0).
std::vector<IndexedSpanT> coveredStretches(IndexedSpanT const* begin, IndexedSpanT const* end);

// The spans of one row, left to right.
struct IndexedRowT
{
    std::vector<IndexedSpanT> m_Spans;

    // Where the row's last span ends; 0 without spans.
    std::int32_t end() const { return m_Spans.empty() ? 0 : m_Spans.back().m_End; }
    // Index of the first span ending after position, at or after from.
    std::size_t firstEndingAfter(std::int32_t position, std::size_t from = 0) const
    {
        return firstEndingAfterIn(position, from, m_Spans.size());
    }
    // The same, for a position at or right of one whose answer was from:
    // the search gallops from there, so that a walk moving right through
    // the row pays for the distance it moves, not for the row's length.
    std::size_t firstEndingAfterNear(std::int32_t position, std::size_t from) const
    {
        IndexedSpanT const* const spans = m_Spans.data();
        std::size_t const n = m_Spans.size();
        if (from >= n || spans[from].m_End > position)
            return from;
        // spans[lo] ends at or before position; the answer is above lo and
        // at most lo + step.
        std::size_t lo = from;
        std::size_t step = 1;
        while (lo + step < n && spans[lo + step].m_End <= position)
        {
            lo += step;
            step *= 2;
        }
        return firstEndingAfterIn(position, lo + 1, std::min(lo + step, n));
    }
    // The same for any position, searched out from index guess in either
    // direction: cheap where the guess comes from a like row at the same
    // place.
    std::size_t firstEndingAfterGuess(std::int32_t position, std::size_t guess) const
    {
        IndexedSpanT const* const spans = m_Spans.data();
        std::size_t hi = std::min(guess, m_Spans.size());
        if (hi < m_Spans.size() && spans[hi].m_End <= position)
            return firstEndingAfterNear(position, hi);
        // The answer is at most hi; out to the left for a span that ends at
        // or before position, the answer lying right of it.
        std::size_t lo = 0;
        for (std::size_t step = 1; hi >= step; step *= 2)
        {
            std::size_t const probe = hi - step;
            if (spans[probe].m_End <= position)
            {
                lo = probe + 1;
                break;
            }
            hi = probe;
        }
        return firstEndingAfterIn(position, lo, hi);
    }
    // The start of the first free stretch at least width units long: a gap
    // between spans (the gap before the first span starts at 0), else the
    // row's end, behind which the row is free.
    std::int32_t firstGapAtLeast(std::int32_t width) const
    {
        // The prefix maxima of the gaps are sorted: the first span whose
        // maximum reaches the width has that gap in front of it.
        IndexedSpanT const* const spans = m_Spans.data();
        IndexedSpanT const* base = spans;
        std::size_t n = m_Spans.size();
        while (n > 1)
        {
            std::size_t const half = n / 2;
            base = base[half - 1].m_GapMax < width ? base + half : base;
            n -= half;
        }
        std::size_t const i =
            static_cast<std::size_t>(base - spans) + (n == 1 && base->m_GapMax < width ? 1 : 0);
        if (i == m_Spans.size())
            return end();
        return i == 0 ? 0 : spans[i - 1].m_End;
    }
    // The end of span i carried over every following gap narrower than
    // length: from there on a span of that length can go at the earliest.
    std::int32_t clearedEnd(std::size_t i, std::int32_t length) const
    {
        IndexedSpanT const* const spans = m_Spans.data();
        std::size_t const count = m_Spans.size();
        std::int32_t end = spans[i].m_End;
        for (std::size_t j = i + 1; j < count && spans[j].m_Start - end < length; ++j)
            end = spans[j].m_End;
        return end;
    }

    // The first span ending after position among [first, end), else end.
    std::size_t firstEndingAfterIn(std::int32_t position, std::size_t first, std::size_t end) const
    {
        // Branch-free halving: the row tests of the location search spend
        // much of their time here.
        IndexedSpanT const* const spans = m_Spans.data();
        IndexedSpanT const* base = spans + first;
        std::size_t n = end - first;
        while (n > 1)
        {
            std::size_t const half = n / 2;
            base = base[half - 1].m_End <= position ? base + half : base;
            n -= half;
        }
        return static_cast<std::size_t>(base - spans) + (n == 1 && base->m_End <= position ? 1 : 0);
    }

    // Rebuilds the spans from run-length runs.
    void assign(ScanlineRowT const& row);
    // Rebuilds the spans as the union of two rows (null: none); spans that
    // overlap or touch become one.
    void assignUnion(IndexedRowT const* a, IndexedRowT const* b);
    // What of the row disagrees with the stretches it should cover (as
    // coveredStretches gives them): its spans in order without overlap,
    // covering the same, with the right gap maxima; empty when all agree.
    std::string validate(std::vector<IndexedSpanT> const& covered) const;
    // Unites count sorted, disjoint spans (their m_GapMax unread) into the
    // row, as assignUnion would: only the stretch of the row they reach
    // changes, and the gap maxima from there on while they change.
    // guess: where the spans went in a like row (the row below, say), from
    // which the search for their place starts; returns where they went in
    // this one.
    std::size_t unite(IndexedSpanT const* spans, std::size_t count, std::size_t guess = 0);
};

class ScanlineSpanIndexT
{
public:
    // Every row of the array.
    void rebuild(ScanlineArrayT const& scanlines);
    // Rows first..first + count - 1 of the array again, after they changed;
    // rows the array gained are indexed too.
    void update(ScanlineArrayT const& scanlines, std::int32_t first, std::int32_t count);
    // After shape was united into the array at (x, y), the same as update
    // for its rows in two steps, of which the second only touches the
    // stretch of each row the island reaches. growFor: the rows the array
    // gained below the h rows from y, from the array; true when the island's
    // own rows are left to uniteShape (or uniteRow, with its spans), false
    // when they were taken from the array too (rows lost, or the island not
    // where the rows say).
    bool growFor(ScanlineArrayT const& scanlines, std::int32_t y, std::int32_t h);
    void uniteShape(ScanlineArrayT const& shape, std::int32_t x, std::int32_t y);

    // Row t becomes the union of rows t and t + shift of lower, for every
    // row of lower: with lower's rows the unions of bands of shift rows,
    // these are the unions of bands of 2 * shift rows.
    void rebuildUnion(ScanlineSpanIndexT const& lower, std::int32_t shift);
    // Rows first..end - 1 of the union again, after lower changed there;
    // the row count follows lower's (rows gained or lost must be in the range).
    void updateUnion(ScanlineSpanIndexT const& lower, std::int32_t shift, std::int32_t first,
                     std::int32_t end);

    // Band rows kept by hand (BandIndexT): the row count becomes rows (new
    // rows empty), and row t takes spans in.
    void resize(std::int32_t rows);
    std::size_t uniteRow(std::int32_t t, IndexedSpanT const* spans, std::size_t count, std::size_t guess = 0)
    {
        return m_Rows[static_cast<std::size_t>(t)].unite(spans, count, guess);
    }

    // What of the index disagrees with the array's rows (validate of each
    // row); empty when all agree.
    std::string validate(ScanlineArrayT const& scanlines) const;

    // The row, or null beyond the last row (such a row is free).
    IndexedRowT const* row(std::int32_t index) const
    {
        return index >= 0 && static_cast<std::size_t>(index) < m_Rows.size() ? &m_Rows[index] : nullptr;
    }
    std::int32_t rowCount() const { return static_cast<std::int32_t>(m_Rows.size()); }

private:
    std::vector<IndexedRowT> m_Rows;
    // uniteShape's scratch: one island row's spans.
    std::vector<IndexedSpanT> m_Spans;
};

} // namespace tgrx_core
