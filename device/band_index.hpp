#pragma once
// BandIndexT: the free space that bands of consecutive rows of a box have in
// common, for the CPU location search to rule out rows, and blocks of rows,
// where an island as a whole cannot go. Level k describes bands of 2^k rows:
// its row t is the union of the occupied spans of box rows t..t + 2^k - 1,
// so a stretch free in it is free in every row of the band. An island's
// cores (band_cores.hpp), the spans several of its rows have in common, are
// tested against these rows: a necessary condition that couples many rows,
// where the rows one by one may each have room somewhere.
//
// Level 0 is the box's own span index, which place and stage update too;
// this class holds levels 1..kLevels. Level k is built from level k - 1 (row
// t is the union of its rows t and t + 2^(k-1)), and after box rows a..b - 1
// change, band rows a - 2^k + 1..b - 1 of level k change. Read concurrently
// by the search's workers; changed between searches, or by a staged
// island's parts while searches read the rows it does not change.

#include "device/band_cores.hpp"
#include "device/row_gap_tree.hpp"
#include "device/scanline_span_index.hpp"

#include "foundation/scanline_array.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tgrx_core
{

class BandIndexT
{
public:
    // Bands of 2 up to 2^kLevels rows.
    static constexpr std::int32_t kLevels = BandCoresT::kMaxLevel;

    // Every level, from the box's span index.
    void rebuild(ScanlineSpanIndexT const& rows);
    // After rows first..first + count - 1 of the span index changed; rows it
    // gained or lost since the last call are taken into account too.
    void update(ScanlineSpanIndexT const& rows, std::int32_t first, std::int32_t count);
    // After shape was united into the box's raster scanlines at (x, y): the
    // span index (level 0) and the levels follow for the island's rows; the
    // island's spans are united into the rows in place, which only touches
    // the stretch of each row the island reaches. place and stage serve the
    // tests; the device takes the steps (stageRows, stageIsland, the levels)
    // apart, to spread them over its threads.
    void place(ScanlineSpanIndexT& rows, ScanlineArrayT const& scanlines, ScanlineArrayT const& shape,
               std::int32_t x, std::int32_t y);
    // place in two steps: stage takes what it needs of the shape (the shape
    // may go afterwards) and returns whether applyStaged has work left;
    // until then the span index and the levels lack the island. A stage
    // applies any staged work first.
    bool stage(ScanlineSpanIndexT& rows, ScanlineArrayT const& scanlines, ScanlineArrayT const& shape,
               std::int32_t x, std::int32_t y);
    // stage in two steps. stageRows reads the scanlines, right after the
    // island went into them: the span index takes the rows they gained, and
    // where the rows do not allow a stage it updates everything at once and
    // returns false. Otherwise stageIsland (which reads only the shape, and
    // must come before anything reads the rows) stages the island.
    bool stageRows(ScanlineSpanIndexT& rows, ScanlineArrayT const& scanlines, ScanlineArrayT const& shape,
                   std::int32_t x, std::int32_t y);
    void stageIsland(ScanlineSpanIndexT& rows, ScanlineArrayT const& shape, std::int32_t x, std::int32_t y);
    void applyStaged();
    // applyStaged by parts, which may run at once on different threads:
    // level 0 (the span index and its gap tree) to kLevels each, then
    // stagedApplied once all of them are done.
    void applyStagedLevel(std::int32_t level);
    void stagedApplied() { m_pStagedRows = nullptr; }
    // The first row that applying an island staged at row y changes, in
    // some level (the island's own rows are the last): until it is applied,
    // the other rows of every level may be read, and the gap trees, where a
    // row's entry only shrinks to the island's.
    static std::int32_t changedFirstRow(std::int32_t y)
    {
        return std::max(y - (std::int32_t(1) << kLevels) + 1, 0);
    }

    // What of the levels and gap trees disagrees with the box's rows (rows,
    // the span index of the array scanlines): row t of level k must cover
    // what rows t..t + 2^k - 1 of the array cover, and each tree follow its
    // rows; no island may be staged. Empty when all agree.
    std::string validate(ScanlineSpanIndexT const& rows, ScanlineArrayT const& scanlines) const;

    // Level 1..kLevels.
    ScanlineSpanIndexT const& unions(std::int32_t level) const { return m_Levels[index(level)]; }
    // The gap tree of level 0 (the span index's rows) to kLevels.
    RowGapTreeT const& gaps(std::int32_t level) const { return m_Gaps[static_cast<std::size_t>(level)]; }

private:
    static std::size_t index(std::int32_t level) { return static_cast<std::size_t>(level - 1); }
    // The union of island table spans [a, aEnd) and [b, bEnd), appended to out.
    void mergeEntries(std::size_t a, std::size_t aEnd, std::size_t b, std::size_t bEnd,
                      std::vector<IndexedSpanT>& out) const
    {
        IndexedSpanT const* const spans = m_IslandSpans.data();
        appendSpanUnion(spans + a, spans + aEnd, spans + b, spans + bEnd, out);
    }
    // The same appended to the island table as its next entry's spans.
    void uniteEntries(std::size_t a, std::size_t aEnd, std::size_t b, std::size_t bEnd);

    std::array<ScanlineSpanIndexT, kLevels> m_Levels;
    std::array<RowGapTreeT, kLevels + 1> m_Gaps;
    // stage's table: the island's spans over rows [r, r + 2^p) per p, entry
    // (p, r) from m_IslandBegin[m_IslandBase[p] + r] to the next.
    std::vector<IndexedSpanT> m_IslandSpans;
    std::vector<std::size_t> m_IslandBegin;
    std::array<std::size_t, 32> m_IslandBase{};
    // applyStagedLevel's scratch, one per level.
    std::array<std::vector<IndexedSpanT>, kLevels> m_LevelMerged;
    // The span index's row count at the last call.
    std::int32_t m_Rows = 0;
    // The span index of the staged island, while applyStaged has work left.
    ScanlineSpanIndexT* m_pStagedRows = nullptr;
    std::int32_t m_StagedY = 0;
    std::int32_t m_StagedH = 0;
};

} // namespace tgrx_core
