#ifndef TGRX_DEVICE_GPU_SCANLINE_LAYOUT_HPP
#define TGRX_DEVICE_GPU_SCANLINE_LAYOUT_HPP
// The form in which both GPU backends keep scanline arrays in GPU memory, and
// which their kernels and compute shaders read. The first half of this header
// is valid C++ and GLSL alike, so the shaders include it and the constants and
// index rules cannot drift apart.
//
// A buffer is a matrix of 32-bit signed integers stored column by column:
// element (column c, row r) lies at c * stride + r. The stride is the row count
// rounded up to a multiple of 32 elements (128 bytes), so the 32 lanes of a
// warp or emulated subgroup read 32 consecutive rows of one column in one
// coalesced access. Column 0 holds the entry count of every row (0 for an
// empty row); column k + 1 holds entry k of every row with more than k entries.
// The entries are the row's runs (gap, span, gap, ...) in 2^-20 UV units.
// Cells beyond a row's count are never cleared and may hold stale values:
// readers never look past the count.

#ifdef __cplusplus
#include "foundation/scanline_array.hpp"

#include <cstddef>
#include <cstdint>

#define TGRX_GPU_CONST inline constexpr
#define TGRX_GPU_FN constexpr inline
namespace tgrx_core::gpu
{
#else
#define TGRX_GPU_CONST const
#define TGRX_GPU_FN
#endif

// Scanline units per UV unit (2^20).
TGRX_GPU_CONST int kScanIntegerResolution = 1048576;
// Rows are padded to a multiple of this many elements per column.
TGRX_GPU_CONST int kScanlineRowAlignment = 32;

// Elements per column for a buffer of the given row count: 0 rows give 0,
// 1 to 32 rows give 32, 33 give 64.
TGRX_GPU_FN int scanlineStride(int rows)
{
    return ((rows * 4 + 127) / 128) * kScanlineRowAlignment;
}

// Index of element (column, row) in a buffer of the given stride.
TGRX_GPU_FN int scanlineIndex(int column, int row, int stride)
{
    return column * stride + row;
}

#ifdef __cplusplus

// The element type of GPU scanline buffers.
template <typename IntT> using ScanGenericIT = IntT;

// Shape of a scanline matrix: columns (entry columns plus the count column)
// and rows.
struct ScanlineDimsT
{
    std::int32_t m_Columns = 0;
    std::int32_t m_Rows = 0;

    bool operator==(ScanlineDimsT const&) const = default;
};

// Elements a matrix of these dims occupies: columns * stride.
TGRX_GPU_FN std::int32_t scanlineSize(ScanlineDimsT dims)
{
    return dims.m_Columns * scanlineStride(dims.m_Rows);
}

// A writable column-major region in host memory.
struct ScanlineRegionT
{
    ScanGenericIT<int>* m_pData = nullptr;
    std::int32_t m_Stride = 0;

    ScanGenericIT<int>& at(std::int32_t column, std::int32_t row) const
    {
        return m_pData[static_cast<std::ptrdiff_t>(column) * m_Stride + row];
    }
};

// The shape of a scanline buffer of either GPU device: its dims, stride,
// the elements in use and allocated, and the leading columns that hold
// meaningful data. The buffers keep their storage themselves.
class ScanlineShapeT
{
public:
    std::int32_t columns() const { return m_Columns; }
    std::int32_t rows() const { return m_Rows; }
    std::int32_t stride() const { return m_Stride; }
    // Elements in use: columns * stride.
    std::int32_t size() const { return m_Size; }
    // Elements the storage holds.
    std::int32_t capacity() const { return m_Capacity; }
    ScanlineDimsT dims() const { return {m_Columns, m_Rows}; }
    // Leading columns that hold meaningful data; 1 after a reset.
    std::int32_t usedColumns() const { return m_UsedColumns; }

protected:
    std::int32_t m_Columns = 0;
    std::int32_t m_Rows = 0;
    std::int32_t m_Stride = 0;
    std::int32_t m_Size = 0;
    std::int32_t m_Capacity = 0;
    std::int32_t m_UsedColumns = 0;
};

// Columns a matrix needs for rows first..last of the array (last = the
// array's kLastRow for its last row): the largest entry count plus 1.
// std::out_of_range for an array without rows or a range outside it.
std::int32_t scanlineColumnsNeeded(ScanlineArrayT const& array, std::size_t first = 0,
                                   std::size_t last = ScanlineArrayT::kLastRow);

// Writes rows first..last (inclusive) of the array into the region at the
// same row indices: column 0 the entry counts, column k + 1 entry k of every
// row with more than k entries, for k below columns - 1. Other cells are left
// as they are. The region must have room for the rows and columns.
void writeScanlineRows(ScanlineRegionT const& region, ScanlineArrayT const& array, std::size_t first,
                       std::size_t last, std::int32_t columns);

// Copies rows sourceRow .. sourceRow + rowCount - 1 of the first `columns`
// columns of one region into another, starting there at row targetRow.
// Stale cells travel along.
void copyScanlineBand(ScanlineRegionT const& source, std::int32_t sourceRow, ScanlineRegionT const& target,
                      std::int32_t targetRow, std::int32_t rowCount, std::int32_t columns);

// Sets the count column of rows first..last - 1 to 0 (those rows read as empty).
void clearScanlineCounts(ScanlineRegionT const& region, std::int32_t first, std::int32_t last);

// The dims a buffer grows to when it must hold `needed`: each dimension that
// is too small becomes at least twice its current value, so repeated growth
// stays linear overall; a dimension that suffices stays.
ScanlineDimsT grownScanlineDims(ScanlineDimsT current, ScanlineDimsT needed);

} // namespace tgrx_core::gpu
#endif // __cplusplus

#undef TGRX_GPU_CONST
#undef TGRX_GPU_FN

#endif // TGRX_DEVICE_GPU_SCANLINE_LAYOUT_HPP
