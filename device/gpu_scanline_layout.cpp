/*
 * Sizes, fills, copies and empties column-major scanline matrices in host memory. The column count
 * from scanlineColumnsNeeded, handed to writeScanlineRows for the same rows, leaves room for every
 * run. Nothing here checks a region's bounds, so the caller must have sized it first.
 */
#include "device/gpu_scanline_layout.hpp"

#include <algorithm>
#include <cstring>

namespace tgrx_core::gpu
{

std::int32_t scanlineColumnsNeeded(ScanlineArrayT const& array, std::size_t first, std::size_t last)
{
    return static_cast<std::int32_t>(array.maxRunCount(first, last)) + 1;
}

void writeScanlineRows(ScanlineRegionT const& region, ScanlineArrayT const& array, std::size_t first,
                       std::size_t last, std::int32_t columns)
{
    // Row by row: each row's runs are contiguous on the host, while the
    // matrix side is strided either way.
    std::size_t const entryColumns = columns > 0 ? static_cast<std::size_t>(columns - 1) : 0;
    for (std::size_t r = first; r <= last; ++r)
    {
        auto const row = static_cast<std::int32_t>(r);
        RunListT const& runs = array.row(r).m_Runs;
        // The full count is stored even when not all runs fit: 5 runs with columns = 3 store the
        // count 5 but only runs 0 and 1. A readable row therefore needs at least its run count + 1
        // columns.
        region.at(0, row) = static_cast<std::int32_t>(runs.size());
        std::size_t const written = std::min(runs.size(), entryColumns);
        for (std::size_t k = 0; k < written; ++k)
            region.at(static_cast<std::int32_t>(k + 1), row) = static_cast<std::int32_t>(runs[k]);
    }
}

void copyScanlineBand(ScanlineRegionT const& source, std::int32_t sourceRow, ScanlineRegionT const& target,
                      std::int32_t targetRow, std::int32_t rowCount, std::int32_t columns)
{
    if (rowCount <= 0)
        return;
    // Rows of one column are adjacent, so each column is one block, and the two strides may
    // differ. The bands must not overlap in memory, as memcpy requires.
    for (std::int32_t c = 0; c < columns; ++c)
        std::memcpy(&target.at(c, targetRow), &source.at(c, sourceRow),
                    static_cast<std::size_t>(rowCount) * sizeof(ScanGenericIT<int>));
}

void clearScanlineCounts(ScanlineRegionT const& region, std::int32_t first, std::int32_t last)
{
    if (last > first)
        std::fill(&region.at(0, first), &region.at(0, first) + (last - first), 0);
}

ScanlineDimsT grownScanlineDims(ScanlineDimsT current, ScanlineDimsT needed)
{
    ScanlineDimsT grown = current;
    // For example, 10 columns grow to 20 when 12 are needed, but to 25 when 25 are.
    if (needed.m_Columns > current.m_Columns)
        grown.m_Columns = std::max(2 * current.m_Columns, needed.m_Columns);
    if (needed.m_Rows > current.m_Rows)
        grown.m_Rows = std::max(2 * current.m_Rows, needed.m_Rows);
    return grown;
}

} // namespace tgrx_core::gpu
