#include "device/scanline_span_index.hpp"

#include <algorithm>

namespace tgrx_core
{

std::size_t IndexedRowT::firstEndingAfter(std::int32_t position, std::size_t from) const
{
    auto const it =
        std::upper_bound(m_Spans.begin() + static_cast<std::ptrdiff_t>(from), m_Spans.end(), position,
                         [](std::int32_t p, IndexedSpanT const& span) { return p < span.m_End; });
    return static_cast<std::size_t>(it - m_Spans.begin());
}

std::int32_t IndexedRowT::firstGapAtLeast(std::int32_t width) const
{
    // The prefix maxima of the gaps are sorted: the first span whose maximum
    // reaches the width has that gap in front of it.
    auto const it =
        std::lower_bound(m_Spans.begin(), m_Spans.end(), width,
                         [](IndexedSpanT const& span, std::int32_t w) { return span.m_GapMax < w; });
    if (it == m_Spans.end())
        return end();
    return it == m_Spans.begin() ? 0 : std::prev(it)->m_End;
}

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
        gapMax = std::max(gapMax, start - lastEnd);
        m_Spans.push_back({start, end, gapMax});
        lastEnd = end;
    }
}

void ScanlineSpanIndexT::rebuild(ScanlineArrayT const& scanlines)
{
    m_Rows.resize(static_cast<std::size_t>(scanlines.rowCount()));
    for (std::size_t r = 0; r < m_Rows.size(); ++r)
        m_Rows[r].assign(scanlines.row(r));
}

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

} // namespace tgrx_core
