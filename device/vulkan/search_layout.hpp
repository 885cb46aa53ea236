#pragma once
// Where a Vulkan search's per-orientation data lies in its shared buffers.
// Each orientation binds its own range of a buffer, so every range starts at
// a byte offset the GPU accepts for a storage binding
// (minStorageBufferOffsetAlignment), and in whole elements.

#include "placement/stage_runner.hpp"

#include <cstddef>
#include <cstdint>

namespace tgrx_core::vulkan
{

// Elements of elementBytes from one range to the next for ranges of `bytes`
// bytes: the bytes rounded up to a multiple of the alignment. std::runtime_error
// "Vulkan: could not align for storage buffer offset" when that is not a
// whole number of elements.
std::size_t alignedElements(std::size_t bytes, std::size_t elementBytes, std::uint64_t alignment);

// 32-bit words an island slice of `words` words takes in the island data,
// up to the next slice. A slice of no words still takes one aligned range,
// so that it can be bound.
std::uint64_t sliceSpan(std::uint32_t words, std::uint64_t alignment);

// The sizes of one search without groups over the candidate rows.
struct SearchLayoutT
{
    // R: candidate rows first, first + step, ..., last.
    std::uint32_t m_Candidates = 0;
    // W: words per orientation in the x and measure buffers (R padded to a
    // 128-byte line, then aligned).
    std::uint32_t m_RowWords = 0;
    // C: FindBestRow workgroups, and block records, per orientation.
    std::uint32_t m_Blocks = 0;
    // G: FindLocation workgroups per orientation.
    std::uint32_t m_Workgroups = 0;
    // S: records per orientation in the best-row buffer.
    std::uint32_t m_RecordStride = 0;
};

// R, W, C, G and S of a search over the rows (last >= first).
SearchLayoutT searchLayout(RowRangeT const& rows, std::uint32_t rowsPerWorkgroup, std::uint64_t alignment);

// Candidates of the rows: (last - first) / step + 1, 0 when last < first.
std::uint32_t candidateRows(RowRangeT const& rows);

// Workgroups that cover `count` items, perWorkgroup each.
inline std::uint32_t workgroupsFor(std::uint32_t count, std::uint32_t perWorkgroup)
{
    return (count + perWorkgroup - 1) / perWorkgroup;
}

} // namespace tgrx_core::vulkan
