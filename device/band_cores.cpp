/*
 * Turns an island's raster into a ranked list of row tests for each block level. build() fills a
 * sparse table of row intersections (m_Spans, cut into entries by m_EntryBegin, each table level
 * starting at m_TableBase), reads the core of a stretch of rows from two of its entries, scores it
 * and stores the best as runs. The tests of all block levels lie one after another in m_Tests,
 * with m_Begin marking the borders. Tests and runs belong to the object, and the next build()
 * overwrites them.
 */
#include "device/band_cores.hpp"

#include <algorithm>
#include <bit>

namespace tgrx_core
{

namespace
{

// Both lists must be sorted and free of overlaps. The span that ends first can meet nothing
// further in the other list, so its side moves on. [0, 5) [8, 12) against [3, 10) gives [3, 5),
// then [8, 10). out must not be the vector that p or q points into, as its growth could move the
// spans being read.
template <class SpanT, class OutT>
void intersect(SpanT const* p, SpanT const* pEnd, SpanT const* q, SpanT const* qEnd, OutT& out)
{
    while (p != pEnd && q != qEnd)
    {
        std::int32_t const start = std::max(p->m_Start, q->m_Start);
        std::int32_t const end = std::min(p->m_End, q->m_End);
        if (start < end)
            out.push_back({start, end});
        (p->m_End < q->m_End ? p : q) += 1;
    }
}

} // namespace

void BandCoresT::build(ScanlineArrayT const& shape, std::int32_t levels, std::size_t perLevel)
{
    std::int32_t const rows = shape.rowCount();
    levels = std::clamp(levels, 0, kMaxLevel);
    // m_Runs is not cleared: its rows keep their capacity and are handed out again from the front
    // through used.
    m_Spans.clear();
    m_EntryBegin.clear();
    m_Tests.clear();
    m_TopLevel = 0;

    // The sparse table: level 0 from the runs, level p from two entries of
    // level p - 1; up to the level of the tallest core, of a block and a
    // band of the highest levels.
    std::int32_t const tallest =
        std::min(rows, (std::int32_t(1) << levels) + (std::int32_t(1) << kMaxLevel) - 1);
    // With levels = 4 and enough rows, tallest is 31 and the table gets levels 0 to 4, the last of
    // 16 rows. An empty shape gets no table, and no test is kept further down.
    std::int32_t const tableLevels = rows > 0 ? std::bit_width(static_cast<std::uint32_t>(tallest)) : 0;
    for (std::int32_t p = 0; p < tableLevels; ++p)
    {
        m_TableBase[static_cast<std::size_t>(p)] = m_EntryBegin.size();
        std::int32_t const entries = rows - (std::int32_t(1) << p) + 1;
        for (std::int32_t r = 0; r < entries; ++r)
        {
            // Pushed before any entry is read: with rows = 2^p, entry b is the last of level p - 1
            // and this value is its end.
            m_EntryBegin.push_back(m_Spans.size());
            if (p == 0)
            {
                // Runs alternate gap and length: 3, 4, 2, 5 become [3, 7) and [9, 14).
                RunListT const& runs = shape.row(static_cast<std::size_t>(r)).m_Runs;
                std::int32_t position = 0;
                for (std::size_t k = 0; k + 1 < runs.size(); k += 2)
                {
                    position += static_cast<std::int32_t>(runs[k]);
                    std::int32_t const end = position + static_cast<std::int32_t>(runs[k + 1]);
                    if (end > position)
                        m_Spans.push_back({position, end});
                    position = end;
                }
                continue;
            }
            std::size_t const below = m_TableBase[static_cast<std::size_t>(p - 1)];
            std::size_t const a = below + static_cast<std::size_t>(r);
            // The entry 2^(p - 1) rows further on, so a and b cover the two halves of the 2^p
            // rows.
            std::size_t const b = a + (std::size_t(1) << (p - 1));
            // Entries of level p - 1 are followed by those of level p, so
            // every entry has a successor for its end.
            std::size_t const aEnd = m_EntryBegin[a + 1];
            std::size_t const bEnd = m_EntryBegin[b + 1];
            std::size_t const aBegin = m_EntryBegin[a];
            std::size_t const bBegin = m_EntryBegin[b];
            // m_Spans may grow while it is read: copy by index.
            std::size_t i = aBegin;
            std::size_t j = bBegin;
            while (i != aEnd && j != bEnd)
            {
                SpanT const x = m_Spans[i];
                SpanT const y = m_Spans[j];
                std::int32_t const start = std::max(x.m_Start, y.m_Start);
                std::int32_t const end = std::min(x.m_End, y.m_End);
                if (start < end)
                    m_Spans.push_back({start, end});
                (x.m_End < y.m_End ? i : j) += 1;
            }
        }
    }
    // Closes the last entry of the top level, which has no successor of its own.
    m_EntryBegin.push_back(m_Spans.size());

    // The core of rows [r, r + n) into m_Core.
    auto const core = [&](std::int32_t r, std::int32_t n)
    {
        m_Core.clear();
        // The largest power of two within n. The two entries may overlap, which does no harm in an
        // intersection: n = 5 gives p = 2, rows [r, r + 4) and [r + 1, r + 5).
        std::int32_t const p = std::bit_width(static_cast<std::uint32_t>(n)) - 1;
        std::size_t const base = m_TableBase[static_cast<std::size_t>(p)];
        std::size_t const a = base + static_cast<std::size_t>(r);
        std::size_t const b = base + static_cast<std::size_t>(r + n - (std::int32_t(1) << p));
        SpanT const* const spans = m_Spans.data();
        intersect(spans + m_EntryBegin[a], spans + m_EntryBegin[a + 1], spans + m_EntryBegin[b],
                  spans + m_EntryBegin[b + 1], m_Core);
    };

    std::size_t used = 0;
    for (std::int32_t m = 0; m <= levels; ++m)
    {
        m_Begin[static_cast<std::size_t>(m)] = m_Tests.size();
        std::size_t const first = m_Tests.size();
        std::int32_t const block = std::int32_t(1) << m;
        // Band levels j >= 1 for the row walk (its rows test level 0).
        for (std::int32_t j = m == 0 ? 1 : 0; j <= kMaxLevel; ++j)
        {
            std::int32_t const n = block + (std::int32_t(1) << j) - 1;
            if (n > rows)
                break;
            // Ranges every quarter of their length, and the last one.
            std::int32_t const stride = std::max(n / 4, 1);
            // For n = 16 and 26 rows, r takes 0, 4, 8 and 10; the min makes the last stretch end
            // on the last row.
            for (std::int32_t r = 0;; r = std::min(r + stride, rows - n))
            {
                core(r, n);
                std::int32_t longest = 0;
                for (SpanT const& s : m_Core)
                    longest = std::max(longest, s.m_End - s.m_Start);
                std::uint64_t const score = static_cast<std::uint64_t>(longest) << j;
                // Kept among the strongest perLevel of the level, in order;
                // a dropped test's run storage is reused.
                std::size_t const kept = m_Tests.size() - first;
                // m_Tests.back() is read only when the level is full, and is then its weakest
                // test. A full level does not replace a test by one of equal score.
                if (longest > 0 && (kept < perLevel || score > m_Tests.back().m_Score))
                {
                    std::uint32_t index;
                    if (kept == perLevel)
                    {
                        index = m_Tests.back().m_RunsIndex;
                        m_Tests.pop_back();
                    }
                    else
                    {
                        // m_Runs may move its rows when it grows, so tests hold an index until all
                        // are built.
                        if (used == m_Runs.size())
                            m_Runs.emplace_back();
                        index = static_cast<std::uint32_t>(used++);
                    }
                    ScanlineRowT& runs = m_Runs[index];
                    runs.m_Runs.clear();
                    // Back from spans to gap and length, the gap counted from the end of the
                    // previous span: [3, 7) and [9, 14) give 3, 4, 2, 5 and m_End 14.
                    std::int32_t position = 0;
                    for (SpanT const& s : m_Core)
                    {
                        runs.m_Runs.push_back(static_cast<std::uint32_t>(s.m_Start - position));
                        runs.m_Runs.push_back(static_cast<std::uint32_t>(s.m_End - s.m_Start));
                        position = s.m_End;
                    }
                    runs.m_End = static_cast<std::uint32_t>(position);
                    // With m = 2, j = 1 and r = 3, n is 5 and the test's row is 6: placed at Y or
                    // at Y + 3, the island's rows 3 to 7 cover both Y + 6 and Y + 7.
                    TestT const test{r + block - 1, j, nullptr, score, index};
                    // The search starts at first, so a test cannot slip among those of a lower
                    // block level; equal scores stay in the order found.
                    auto const at = std::upper_bound(m_Tests.begin() + static_cast<std::ptrdiff_t>(first),
                                                     m_Tests.end(), test,
                                                     [](TestT const& x, TestT const& y) { return x.m_Score > y.m_Score; });
                    m_Tests.insert(at, test);
                }
                if (r == rows - n)
                    break;
            }
        }
        if (m > 0 && m_Tests.size() > first)
            m_TopLevel = m;
    }
    // Block levels that were not built get empty ranges, and the first of these borders is also
    // the end of the last level built.
    for (std::int32_t m = levels + 1; m <= kMaxLevel + 1; ++m)
        m_Begin[static_cast<std::size_t>(m)] = m_Tests.size();
    // From here m_Runs no longer grows, so the pointers hold until the next build().
    for (TestT& test : m_Tests)
        test.m_pRuns = &m_Runs[test.m_RunsIndex];
}

} // namespace tgrx_core
