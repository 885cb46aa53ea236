/*
 * Keeps, for each level, the union of every 2^level consecutive rows of a span index, and a gap
 * tree over each level including the rows themselves. rebuild() and update() derive each level
 * from the one below it. Placing an island goes another way: stage() computes the unions of the
 * island's own rows once, and applyStaged() merges them into the rows and all levels. Between the
 * two the index lags behind the placement, so update() and stageRows() first apply whatever is
 * still staged.
 */
#include "device/band_index.hpp"

#include <algorithm>
#include <bit>

namespace tgrx_core
{

void BandIndexT::rebuild(ScanlineSpanIndexT const& rows)
{
    m_pStagedRows = nullptr; // the rows have the staged island
    m_Rows = rows.rowCount();
    m_Gaps[0].rebuild(rows);
    // Row t of a level joins rows t and t + 2^(level - 1) of the level below, so the levels must
    // be built upwards.
    ScanlineSpanIndexT const* lower = &rows;
    for (std::int32_t level = 1; level <= kLevels; ++level)
    {
        ScanlineSpanIndexT& unions = m_Levels[index(level)];
        unions.rebuildUnion(*lower, std::int32_t(1) << (level - 1));
        m_Gaps[static_cast<std::size_t>(level)].rebuild(unions);
        lower = &unions;
    }
}

void BandIndexT::update(ScanlineSpanIndexT const& rows, std::int32_t first, std::int32_t count)
{
    // A staged island is missing from the rows and the levels alike, so it goes in before either
    // is read.
    applyStaged();
    std::int32_t const old = m_Rows;
    std::int32_t const now = rows.rowCount();
    std::int32_t lo = first;
    std::int32_t hi = first + count;
    // A changed row count also makes the rows between the old and the new end count as changed:
    // from 100 to 110 rows with a change at [20, 25), the range becomes [20, 110).
    if (old != now)
    {
        lo = std::min(lo, std::min(old, now));
        hi = std::max(hi, std::max(old, now));
    }
    m_Rows = now;
    m_Gaps[0].update(rows, lo, hi);
    ScanlineSpanIndexT const* lower = &rows;
    for (std::int32_t level = 1; level <= kLevels; ++level)
    {
        ScanlineSpanIndexT& unions = m_Levels[index(level)];
        // A band row reaches 2^level - 1 rows ahead, so rows before lo change too: for lo = 20 at
        // level 3 the first is 13, which holds rows 13 to 20.
        std::int32_t const from = std::max(lo - (std::int32_t(1) << level) + 1, 0);
        unions.updateUnion(*lower, std::int32_t(1) << (level - 1), from, hi);
        m_Gaps[static_cast<std::size_t>(level)].update(unions, from, hi);
        lower = &unions;
    }
}

void BandIndexT::place(ScanlineSpanIndexT& rows, ScanlineArrayT const& scanlines, ScanlineArrayT const& shape,
                       std::int32_t x, std::int32_t y)
{
    // When stage() returns false it has already brought the whole index up to date, and nothing is
    // left to apply.
    if (stage(rows, scanlines, shape, x, y))
        applyStaged();
}

// On true the island is only prepared, and rows must stay alive and in place until it is applied,
// since its address is kept.
bool BandIndexT::stage(ScanlineSpanIndexT& rows, ScanlineArrayT const& scanlines, ScanlineArrayT const& shape,
                       std::int32_t x, std::int32_t y)
{
    if (!stageRows(rows, scanlines, shape, x, y))
        return false;
    stageIsland(rows, shape, x, y);
    return true;
}

// Settles the row count and decides between the two ways. True means that the island is not yet in
// the rows and stageIsland() has to follow; false means that the full update has been done.
bool BandIndexT::stageRows(ScanlineSpanIndexT& rows, ScanlineArrayT const& scanlines,
                           ScanlineArrayT const& shape, std::int32_t x, std::int32_t y)
{
    applyStaged();
    std::int32_t const h = shape.rowCount();
    bool const unite = rows.growFor(scanlines, y, h);
    std::int32_t const now = rows.rowCount();
    // Staging needs an island of at least one row that lies wholly within the rows, and a row
    // count that has not shrunk.
    if (!unite || now < m_Rows || y + h > now || h == 0)
    {
        // Rows lost, or the island not where the rows say: all again.
        if (unite)
            rows.uniteShape(shape, x, y);
        update(rows, y, h);
        return false;
    }
    m_Rows = now;
    return true;
}

void BandIndexT::stageIsland(ScanlineSpanIndexT& rows, ScanlineArrayT const& shape, std::int32_t x,
                             std::int32_t y)
{
    std::int32_t const h = shape.rowCount();
    std::int32_t const now = m_Rows;

    // The island's spans at x, over rows [r, r + 2^p): a sparse table of
    // unions, level p from two entries of level p - 1.
    m_IslandSpans.clear();
    m_IslandBegin.clear();
    // A band holds at most 2^kLevels island rows, so higher table levels would not be read. An
    // island of 5 rows gets at most levels 0 to 2.
    std::int32_t const tableLevels =
        std::min(static_cast<std::int32_t>(std::bit_width(static_cast<std::uint32_t>(h))), kLevels + 1);
    for (std::int32_t p = 0; p < tableLevels; ++p)
    {
        m_IslandBase[static_cast<std::size_t>(p)] = m_IslandBegin.size();
        std::int32_t const entries = h - (std::int32_t(1) << p) + 1;
        for (std::int32_t r = 0; r < entries; ++r)
        {
            m_IslandBegin.push_back(m_IslandSpans.size());
            if (p == 0)
            {
                // The spans are shifted by x here, so applying them needs no further offset.
                appendRowSpans(shape.row(static_cast<std::size_t>(r)), x, m_IslandSpans);
                continue;
            }
            std::size_t const below = m_IslandBase[static_cast<std::size_t>(p - 1)];
            std::size_t const a = below + static_cast<std::size_t>(r);
            std::size_t const b = a + (std::size_t(1) << (p - 1));
            // The entry's begin is already recorded, so the union has to land at the very end of
            // m_IslandSpans.
            uniteEntries(m_IslandBegin[a], m_IslandBegin[a + 1], m_IslandBegin[b], m_IslandBegin[b + 1]);
        }
    }
    m_IslandBegin.push_back(m_IslandSpans.size());
    // Rows the span index gained (empty below the island) are added to the
    // levels and gap trees here, so that applying the levels changes only
    // the island's rows and the trees' nodes: searches may read the other
    // rows meanwhile.
    m_Gaps[0].update(rows, now, now);
    for (std::int32_t level = 1; level <= kLevels; ++level)
    {
        ScanlineSpanIndexT& unions = m_Levels[index(level)];
        unions.resize(now);
        m_Gaps[static_cast<std::size_t>(level)].update(unions, now, now);
    }
    // This pointer marks an island as staged, so it is set last, once the table and the row counts
    // are ready.
    m_pStagedRows = &rows;
    m_StagedY = y;
    m_StagedH = h;
}

void BandIndexT::applyStaged()
{
    if (m_pStagedRows == nullptr)
        return;
    for (std::int32_t level = 0; level <= kLevels; ++level)
        applyStagedLevel(level);
    stagedApplied();
}

// Works from the island's table and its own level's rows, gap tree and scratch vector. Unlike
// update() it does not read the level below, so no level waits for another.
void BandIndexT::applyStagedLevel(std::int32_t level)
{
    std::int32_t const y = m_StagedY;
    std::int32_t const h = m_StagedH;
    if (level == 0)
    {
        // The island's rows, entries (0, r) of its table; each row's search
        // starts where the island went in the row below.
        ScanlineSpanIndexT& rows = *m_pStagedRows;
        std::size_t guess = 0;
        for (std::int32_t r = 0; r < h; ++r)
        {
            std::size_t const a = m_IslandBase[0] + static_cast<std::size_t>(r);
            guess = rows.uniteRow(y + r, m_IslandSpans.data() + m_IslandBegin[a],
                                  m_IslandBegin[a + 1] - m_IslandBegin[a], guess);
        }
        m_Gaps[0].update(rows, y, y + h);
        return;
    }
    ScanlineSpanIndexT& unions = m_Levels[index(level)];
    std::vector<IndexedSpanT>& merged = m_LevelMerged[index(level)];
    std::int32_t const band = std::int32_t(1) << level;
    std::size_t guess = 0;
    // The band rows that touch the island: for y = 10, h = 5 and level 2, t runs from 7, which
    // holds only island row 0, to 14, which holds only row 4.
    for (std::int32_t t = std::max(y - band + 1, 0); t < y + h; ++t)
    {
        // The island rows band row t holds: [lo, hi).
        std::int32_t const lo = std::max(t - y, 0);
        std::int32_t const hi = std::min(t + band - y, h);
        // Two table entries of 2^p rows cover [lo, hi), and their overlap does not matter to a
        // union. In the same example t = 12 holds island rows [2, 5), so p is 1 and the entries
        // are rows 2 to 3 and 3 to 4.
        std::int32_t const p = std::bit_width(static_cast<std::uint32_t>(hi - lo)) - 1;
        std::size_t const base = m_IslandBase[static_cast<std::size_t>(p)];
        std::size_t const a = base + static_cast<std::size_t>(lo);
        std::size_t const b = base + static_cast<std::size_t>(hi - (std::int32_t(1) << p));
        merged.clear();
        mergeEntries(m_IslandBegin[a], m_IslandBegin[a + 1], m_IslandBegin[b], m_IslandBegin[b + 1], merged);
        guess = unions.uniteRow(t, merged.data(), merged.size(), guess);
    }
    // The same range of band rows as the loop above, so the gap tree sees every row it may have
    // changed.
    m_Gaps[static_cast<std::size_t>(level)].update(unions, std::max(y - band + 1, 0), y + h);
}

// Returns a description of the first mismatch, or an empty string when there is none. Levels from
// 1 up are compared with unions computed afresh from scanlines; for level 0 only the gap tree is
// checked, against rows.
std::string BandIndexT::validate(ScanlineSpanIndexT const& rows, ScanlineArrayT const& scanlines) const
{
    // The levels do not hold a staged island yet, so a comparison would report differences that
    // are no fault.
    if (m_pStagedRows != nullptr)
        return "an island is staged";
    if (m_Rows != rows.rowCount())
        return std::to_string(m_Rows) + " rows, the index " + std::to_string(rows.rowCount());
    std::string fault = m_Gaps[0].validate(rows);
    if (!fault.empty())
        return "gap tree 0: " + fault;
    std::vector<IndexedSpanT> spans;
    for (std::int32_t level = 1; level <= kLevels; ++level)
    {
        ScanlineSpanIndexT const& unions = m_Levels[index(level)];
        std::string const name = "level " + std::to_string(level);
        if (unions.rowCount() != rows.rowCount())
            return name + ": " + std::to_string(unions.rowCount()) + " rows, the index " +
                   std::to_string(rows.rowCount());
        std::int32_t const band = std::int32_t(1) << level;
        for (std::int32_t t = 0; t < unions.rowCount(); ++t)
        {
            spans.clear();
            // Bands near the end are cut off at the last row, so the last band row holds just one
            // row.
            for (std::int32_t r = t; r < std::min(t + band, scanlines.rowCount()); ++r)
                appendRowSpans(scanlines.row(static_cast<std::size_t>(r)), 0, spans);
            // The spans were gathered row by row and may overlap across rows; they are put in
            // order of their starts before the covered stretches are formed.
            std::sort(spans.begin(), spans.end(),
                      [](IndexedSpanT const& a, IndexedSpanT const& b) { return a.m_Start < b.m_Start; });
            fault = unions.row(t)->validate(coveredStretches(spans.data(), spans.data() + spans.size()));
            if (!fault.empty())
                return name + " row " + std::to_string(t) + ": " + fault;
        }
        fault = m_Gaps[static_cast<std::size_t>(level)].validate(unions);
        if (!fault.empty())
            return name + " gap tree: " + fault;
    }
    return {};
}

void BandIndexT::uniteEntries(std::size_t a, std::size_t aEnd, std::size_t b, std::size_t bEnd)
{
    // The union is appended to the table it reads: room for it first, so
    // that the entries read stay where they are.
    std::size_t const most = m_IslandSpans.size() + (aEnd - a) + (bEnd - b);
    if (m_IslandSpans.capacity() < most)
        m_IslandSpans.reserve(std::max(most, 2 * m_IslandSpans.capacity()));
    mergeEntries(a, aEnd, b, bEnd, m_IslandSpans);
}

} // namespace tgrx_core
