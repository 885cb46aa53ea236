#pragma once
// Scanline rows and arrays built from run lengths, for the scanline tests.

#include "foundation/scanline_array.hpp"

#include <cstdint>
#include <utility>
#include <vector>

namespace tgrx_core
{

// Alternating gap and span lengths of one row, gap first.
using Runs = std::vector<std::uint32_t>;

inline ScanlineRowT row(Runs runs)
{
    ScanlineRowT r;
    for (std::uint32_t v : runs)
        r.m_End += v;
    r.m_Runs = std::move(runs);
    return r;
}

inline ScanlineArrayT array(std::vector<Runs> const& rows, PointT origin = {0.0, 0.0}, double rowHeight = 0.25)
{
    std::vector<ScanlineRowT> built;
    for (Runs const& r : rows)
        built.push_back(row(r));
    return ScanlineArrayT::fromRows(origin, rowHeight, std::move(built));
}

} // namespace tgrx_core
