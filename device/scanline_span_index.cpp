/*
 * Turns run-length rows into lists of absolute spans and keeps those lists current while shapes
 * are united into the array. Beside its bounds a stored span carries a running maximum of the gaps
 * so far, so the routines that write a row renew these maxima too. A row is read from its runs,
 * merged from two other rows, or changed in place over one stretch; the index methods apply this
 * to ranges of rows. After growFor returns true, uniteShape or uniteRow has to follow, or the
 * island's rows lack its spans.
 */
#include "device/scanline_span_index.hpp"

#include "foundation/thread_scratch.hpp"

#include <algorithm>

namespace tgrx_core
{

void appendSpanUnion(IndexedSpanT const* a, IndexedSpanT const* aEnd, IndexedSpanT const* b,
                     IndexedSpanT const* bEnd, std::vector<IndexedSpanT>& out)
{
    // Spans already in out lie before this index, and the merge test below leaves them alone.
    std::size_t const first = out.size();
    for (;;)
    {
        IndexedSpanT next;
        // On a tie a goes first; the order does not matter then, since the larger end wins below.
        if (a < aEnd && (b == bEnd || a->m_Start <= b->m_Start))
            next = *a++;
        else if (b < bEnd)
            next = *b++;
        else
            break;
        // The <= joins touching spans: [2, 5) and [5, 7) become [2, 7). The max keeps the end when
        // a span lies inside the one before it, as [3, 4) in [2, 9).
        if (out.size() > first && next.m_Start <= out.back().m_End)
            out.back().m_End = std::max(out.back().m_End, next.m_End);
        else
            out.push_back({next.m_Start, next.m_End, 0});
    }
}

// Runs come in pairs, free length then occupied length. With x = 10 and runs 3, 5, 2, 4 the spans
// are [13, 18) and [20, 24).
void appendRowSpans(ScanlineRowT const& row, std::int32_t x, std::vector<IndexedSpanT>& out)
{
    std::int32_t position = x;
    // Writing k + 1 < size skips an unpaired last run and cannot wrap on an empty row, as size - 1
    // would.
    for (std::size_t k = 0; k + 1 < row.m_Runs.size(); k += 2)
    {
        position += static_cast<std::int32_t>(row.m_Runs[k]);
        std::int32_t const end = position + static_cast<std::int32_t>(row.m_Runs[k + 1]);
        if (end > position)
            out.push_back({position, end, 0});
        position = end;
    }
}

// Spans [0, 4), [4, 6), [8, 8), [9, 10) give [0, 6) and [9, 10). Comparing with the last stretch
// alone is enough because the input is sorted by start.
std::vector<IndexedSpanT> coveredStretches(IndexedSpanT const* begin, IndexedSpanT const* end)
{
    std::vector<IndexedSpanT> covered;
    for (IndexedSpanT const* span = begin; span != end; ++span)
    {
        if (span->m_Start >= span->m_End)
            continue;
        if (!covered.empty() && span->m_Start <= covered.back().m_End)
            covered.back().m_End = std::max(covered.back().m_End, span->m_End);
        else
            covered.push_back({span->m_Start, span->m_End, 0});
    }
    return covered;
}

// Order is checked first because coveredStretches needs sorted spans. Coverage is compared by
// stretches, not span by span, since assign keeps touching spans apart while unite joins those it
// reaches: [2, 5), [5, 7) and a single [2, 7) agree.
std::string IndexedRowT::validate(std::vector<IndexedSpanT> const& covered) const
{
    std::int32_t gapMax = 0;
    std::int32_t end = 0;
    for (std::size_t i = 0; i < m_Spans.size(); ++i)
    {
        IndexedSpanT const& span = m_Spans[i];
        // With end starting at 0, a negative first start fails too. Touching and empty spans pass.
        if (span.m_Start < end || span.m_End < span.m_Start)
            return "span " + std::to_string(i) + " [" + std::to_string(span.m_Start) + ", " +
                   std::to_string(span.m_End) + ") out of order";
        gapMax = std::max(gapMax, span.m_Start - end);
        if (span.m_GapMax != gapMax)
            return "span " + std::to_string(i) + " gap maximum " + std::to_string(span.m_GapMax) + ", not " +
                   std::to_string(gapMax);
        end = span.m_End;
    }
    std::vector<IndexedSpanT> const mine = coveredStretches(m_Spans.data(), m_Spans.data() + m_Spans.size());
    std::size_t const n = std::min(mine.size(), covered.size());
    for (std::size_t i = 0; i < n; ++i)
    {
        if (mine[i].m_Start != covered[i].m_Start || mine[i].m_End != covered[i].m_End)
            return "covers [" + std::to_string(mine[i].m_Start) + ", " + std::to_string(mine[i].m_End) +
                   ") where the rows cover [" + std::to_string(covered[i].m_Start) + ", " +
                   std::to_string(covered[i].m_End) + ")";
    }
    if (mine.size() != covered.size())
        return "covers " + std::to_string(mine.size()) + " stretches, the rows " +
               std::to_string(covered.size());
    return {};
}

// Runs 3, 5, 2, 4 give [3, 8) and [10, 14), both with maximum 3, as the second gap is just 2.
// Unlike appendRowSpans, this keeps a span for an occupied run of length zero.
void IndexedRowT::assign(ScanlineRowT const& row)
{
    m_Spans.clear();
    std::int64_t position = 0;
    std::int32_t gapMax = 0;
    std::int32_t lastEnd = 0;
    for (std::size_t i = 0; i + 1 < row.m_Runs.size(); i += 2)
    {
        position += row.m_Runs[i];
        std::int32_t const start = static_cast<std::int32_t>(position);
        position += row.m_Runs[i + 1];
        std::int32_t const end = static_cast<std::int32_t>(position);
        // The maxima never fall from left to right, which the binary search in firstGapAtLeast
        // relies on.
        gapMax = std::max(gapMax, start - lastEnd);
        m_Spans.push_back({start, end, gapMax});
        lastEnd = end;
    }
}

// Merges like appendSpanUnion, but holds the current span in start and end until the next one
// cannot reach it, so its end is final when stored. Rows [2, 5) and [5, 7), [10, 12) give [2, 7)
// with maximum 2 and [10, 12) with maximum 3.
void IndexedRowT::assignUnion(IndexedRowT const* a, IndexedRowT const* b)
{
    // The row is emptied before the inputs are read, so neither a nor b may be this row.
    m_Spans.clear();
    IndexedSpanT const* p = a != nullptr ? a->m_Spans.data() : nullptr;
    IndexedSpanT const* const pEnd = a != nullptr ? p + a->m_Spans.size() : nullptr;
    IndexedSpanT const* q = b != nullptr ? b->m_Spans.data() : nullptr;
    IndexedSpanT const* const qEnd = b != nullptr ? q + b->m_Spans.size() : nullptr;
    std::int32_t gapMax = 0;
    std::int32_t lastEnd = 0;
    bool open = false; // a span is being grown at the back
    std::int32_t start = 0;
    std::int32_t end = 0;
    for (;;)
    {
        // The next span by start, from either row.
        IndexedSpanT const* next;
        if (p != pEnd && (q == qEnd || p->m_Start <= q->m_Start))
            next = p++;
        else if (q != qEnd)
            next = q++;
        else
            break;
        if (open && next->m_Start <= end)
        {
            end = std::max(end, next->m_End);
            continue;
        }
        if (open)
        {
            gapMax = std::max(gapMax, start - lastEnd);
            m_Spans.push_back({start, end, gapMax});
            lastEnd = end;
        }
        start = next->m_Start;
        end = next->m_End;
        open = true;
    }
    // The last span is still held back here; with no input spans open stays false and the row
    // stays empty.
    if (open)
    {
        gapMax = std::max(gapMax, start - lastEnd);
        m_Spans.push_back({start, end, gapMax});
    }
}

// Uniting [5, 12) into [0, 5), [10, 15), [20, 25) finds i0 = 0 and i1 = 2, merges to [0, 15),
// erases one slot and leaves [0, 15), [20, 25).
std::size_t IndexedRowT::unite(IndexedSpanT const* spans, std::size_t count, std::size_t guess)
{
    // Handing guess back lets a caller that passes results from row to row keep its starting
    // point.
    if (count == 0)
        return guess;
    // Sorted, disjoint input makes the last end the largest. The search below uses lo - 1 so that
    // a span ending exactly at lo counts as touching.
    std::int32_t const lo = spans[0].m_Start;
    std::int32_t const hi = spans[count - 1].m_End;
    // The row's spans the new ones overlap or touch: [i0, i1). A row of a
    // box is long and mostly cold here: a search from a good guess touches
    // far fewer of its cache lines than a bisection.
    std::size_t const i0 = firstEndingAfterGuess(lo - 1, guess);
    std::size_t i1 = i0;
    while (i1 < m_Spans.size() && m_Spans[i1].m_Start <= hi)
        ++i1;
    // Their union with the new spans, in order, into a scratch list.
    struct MergedTagT;
    std::vector<IndexedSpanT>& merged = ThreadScratchT<std::vector<IndexedSpanT>, MergedTagT>::get();
    merged.clear();
    appendSpanUnion(m_Spans.data() + i0, m_Spans.data() + i1, spans, spans + count, merged);
    // In place of [i0, i1).
    std::size_t const old = i1 - i0;
    // Rows of a box gain spans one island at a time, up to hundreds; growing
    // from a few spans by doubling would reallocate many times per row.
    if (m_Spans.size() + merged.size() - old > m_Spans.capacity())
        m_Spans.reserve(
            std::max<std::size_t>({2 * m_Spans.capacity(), m_Spans.size() + merged.size() - old, 32}));
    // Resizes the stretch to merged.size() slots, moving the tail at most once; the copy below
    // then overwrites the whole stretch.
    if (merged.size() > old)
        m_Spans.insert(m_Spans.begin() + static_cast<std::ptrdiff_t>(i1), merged.size() - old,
                       IndexedSpanT{});
    else if (merged.size() < old)
        m_Spans.erase(m_Spans.begin() + static_cast<std::ptrdiff_t>(i0 + merged.size()),
                      m_Spans.begin() + static_cast<std::ptrdiff_t>(i1));
    std::copy(merged.begin(), merged.end(), m_Spans.begin() + static_cast<std::ptrdiff_t>(i0));
    // The gap maxima from i0 on; past the new spans they stay once one does.
    for (std::size_t j = i0; j < m_Spans.size(); ++j)
    {
        std::int32_t const before = j == 0 ? 0 : m_Spans[j - 1].m_End;
        std::int32_t const gapMax =
            std::max(j == 0 ? 0 : m_Spans[j - 1].m_GapMax, m_Spans[j].m_Start - before);
        // Merged slots are always written. Behind them, one unchanged maximum means the later ones
        // hold too, since they depend on it and on spans that did not change.
        if (j >= i0 + merged.size() && gapMax == m_Spans[j].m_GapMax)
            break;
        m_Spans[j].m_GapMax = gapMax;
    }
    return i0;
}

void ScanlineSpanIndexT::resize(std::int32_t rows)
{
    m_Rows.resize(static_cast<std::size_t>(std::max(rows, 0)));
}

// Every row is overwritten, so nothing of the former content survives.
void ScanlineSpanIndexT::rebuildUnion(ScanlineSpanIndexT const& lower, std::int32_t shift)
{
    m_Rows.resize(lower.m_Rows.size());
    updateUnion(lower, shift, 0, lower.rowCount());
}

// Row t reads lower's rows t and t + shift, so a change in lower's row r affects rows r and r -
// shift here: with shift 4, row 10 reaches rows 10 and 6. lower must be another index, as
// assignUnion clears its target first.
void ScanlineSpanIndexT::updateUnion(ScanlineSpanIndexT const& lower, std::int32_t shift, std::int32_t first,
                                     std::int32_t end)
{
    m_Rows.resize(lower.m_Rows.size());
    std::int32_t const to = std::min(end, lower.rowCount());
    // Near the bottom t + shift lies past the last row; row() then gives null and the union is
    // lower's row t alone.
    for (std::int32_t t = std::max(first, 0); t < to; ++t)
        m_Rows[static_cast<std::size_t>(t)].assignUnion(lower.row(t), lower.row(t + shift));
}

void ScanlineSpanIndexT::rebuild(ScanlineArrayT const& scanlines)
{
    m_Rows.resize(static_cast<std::size_t>(scanlines.rowCount()));
    for (std::size_t r = 0; r < m_Rows.size(); ++r)
        m_Rows[r].assign(scanlines.row(r));
}

// With 5 rows indexed, 11 in the array, first 8 and count 3, the first loop reads rows 8 to 10 and
// the second the gained rows 5 to 7.
void ScanlineSpanIndexT::update(ScanlineArrayT const& scanlines, std::int32_t first, std::int32_t count)
{
    std::size_t const rows = static_cast<std::size_t>(scanlines.rowCount());
    std::size_t const old = m_Rows.size();
    m_Rows.resize(rows);
    std::size_t const from = static_cast<std::size_t>(std::max(first, 0));
    std::size_t const to =
        std::min(rows, static_cast<std::size_t>(std::max(first, 0)) + static_cast<std::size_t>(count));
    for (std::size_t r = from; r < to; ++r)
        m_Rows[r].assign(scanlines.row(r));
    // Rows the array gained below the range (usually without runs).
    for (std::size_t r = old; r < std::min(from, rows); ++r)
        m_Rows[r].assign(scanlines.row(r));
}

// With 5 rows indexed, 11 in the array, y = 8 and h = 3, rows 5 to 7 are read from the array and
// rows 8 to 10 stay empty for uniteShape.
bool ScanlineSpanIndexT::growFor(ScanlineArrayT const& scanlines, std::int32_t y, std::int32_t h)
{
    std::int32_t const rows = scanlines.rowCount();
    std::int32_t const old = rowCount();
    // Uniting can add spans but not remove rows or place an island outside the array, so these
    // cases reread the range instead.
    if (rows < old || y < 0 || y + h > rows)
    {
        update(scanlines, y, h);
        return false;
    }
    m_Rows.resize(static_cast<std::size_t>(rows));
    // Rows the array gained below the island (usually without runs).
    for (std::int32_t r = old; r < y; ++r)
        m_Rows[static_cast<std::size_t>(r)].assign(scanlines.row(static_cast<std::size_t>(r)));
    return true;
}

std::string ScanlineSpanIndexT::validate(ScanlineArrayT const& scanlines) const
{
    if (rowCount() != scanlines.rowCount())
        return std::to_string(rowCount()) + " rows, the array " + std::to_string(scanlines.rowCount());
    std::vector<IndexedSpanT> spans;
    for (std::int32_t r = 0; r < rowCount(); ++r)
    {
        spans.clear();
        appendRowSpans(scanlines.row(static_cast<std::size_t>(r)), 0, spans);
        std::string const fault = m_Rows[static_cast<std::size_t>(r)].validate(
            coveredStretches(spans.data(), spans.data() + spans.size()));
        if (!fault.empty())
            return "row " + std::to_string(r) + ": " + fault;
    }
    return {};
}

// The target rows must exist already, because uniteRow does not check its index; growFor sees to
// that. An empty shape row changes nothing, as unite returns at once for a count of 0.
void ScanlineSpanIndexT::uniteShape(ScanlineArrayT const& shape, std::int32_t x, std::int32_t y)
{
    for (std::int32_t r = 0; r < shape.rowCount(); ++r)
    {
        m_Spans.clear();
        appendRowSpans(shape.row(static_cast<std::size_t>(r)), x, m_Spans);
        uniteRow(y + r, m_Spans.data(), m_Spans.size());
    }
}

} // namespace tgrx_core
