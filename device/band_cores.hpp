#pragma once
// BandCoresT: the island side of the band index (band_index.hpp): row tests
// that couple several island rows, for blocks of base rows at once.
//
// The core of island rows [r, r + n) is the set of spans every one of them
// covers. With the island's row 0 anywhere in the block of base rows
// [Y, Y + 2^m), rows [r, r + n) lie over box rows [y + r, y + r + n), which
// always hold the box rows from Y + r + 2^m - 1 to Y + r + n - 1; for
// n >= 2^m + 2^j - 1 those hold the band of 2^j rows from Y + r + 2^m - 1.
// Wherever in the block the island fits, its core therefore lies in free
// space of that band row of level j: a test of the whole block, where the
// rows one by one may each still have room somewhere. For m = 0 (one base
// row) these are the row walk's band tests.
//
// For each block level the strongest such tests are kept: those that ask
// for the largest free rectangle (the core's longest span times the band's
// rows). The cores come from a sparse table of row intersections.
//
// Built per search from the orientation's raster; the storage is reused from
// one island to the next, so a thread allocates only for its largest island.

#include "foundation/scanline_array.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace tgrx_core
{

class BandCoresT
{
public:
    // Block levels 0..kMaxLevel; band levels of the box up to kMaxLevel.
    static constexpr std::int32_t kMaxLevel = 4;

    struct TestT
    {
        std::int32_t m_Row;   // box band row: the block's first row plus m_Row
        std::int32_t m_Level; // of the box band (0: a box row)
        ScanlineRowT const* m_pRuns;
        std::uint64_t m_Score;
        std::uint32_t m_RunsIndex; // into the run storage, while building
    };

    // The tests of every block level up to levels (at most kMaxLevel), at
    // most perLevel each, strongest first.
    void build(ScanlineArrayT const& shape, std::int32_t levels, std::size_t perLevel);
    // Block level m's tests: [first, last).
    TestT const* begin(std::int32_t m) const { return m_Tests.data() + m_Begin[static_cast<std::size_t>(m)]; }
    TestT const* end(std::int32_t m) const { return m_Tests.data() + m_Begin[static_cast<std::size_t>(m) + 1]; }
    // The highest block level with a test; 0 when none.
    std::int32_t topLevel() const { return m_TopLevel; }

private:
    struct SpanT
    {
        std::int32_t m_Start;
        std::int32_t m_End;
    };
    // Spans of rows [r, r + 2^p) in common: entry (p, r) from
    // m_Begin[m_TableBase[p] + r] to the next.
    std::vector<SpanT> m_Spans;
    std::vector<std::size_t> m_EntryBegin;
    std::array<std::size_t, 32> m_TableBase{};

    std::vector<SpanT> m_Core;
    std::vector<ScanlineRowT> m_Runs;
    std::vector<TestT> m_Tests;
    std::array<std::size_t, kMaxLevel + 2> m_Begin{};
    std::int32_t m_TopLevel = 0;
};

} // namespace tgrx_core
