#pragma once
// cudaResetScanlines and cudaCopyScanlines, one thread per row.

#include "device/include/deviceCudaCommon/kernel_params.hpp"

namespace tgrx_core::cuda
{

// Row `row` of the buffer reads as empty afterwards.
TGRX_HD void resetScanlineRow(ScanlinesBufferAccessT const& buffer, int row)
{
    if (row < buffer.m_Rows)
        buffer.at(0, row) = 0;
}

// Columns 0 .. columns - 1 of source row `row` go to destination row
// row + rowOffset, stale cells included.
TGRX_HD void copyScanlineRow(ScanlinesBufferAccessT const& destination, ScanlinesBufferAccessT const& source,
                             int rowOffset, int columns, int row)
{
    if (row >= source.m_Rows)
        return;
    for (int c = 0; c < columns; ++c)
        destination.at(c, row + rowOffset) = source.at(c, row);
}

} // namespace tgrx_core::cuda
