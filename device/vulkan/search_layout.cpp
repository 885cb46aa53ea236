/*
 * Works out how much room one orientation's data takes in a search's shared buffers. searchLayout
 * counts the candidates first; the row length, both workgroup counts and, through the block count,
 * the record stride follow from that number. The functions keep no state.
 */
#include "device/vulkan/search_layout.hpp"

#include "device/vulkan/shader_interface.hpp"

#include <algorithm>
#include <stdexcept>

namespace tgrx_core::vulkan
{

namespace
{

// x and measure rows of one orientation fill whole 128-byte lines.
constexpr std::size_t kRowLineBytes = 128;

std::size_t roundUp(std::size_t value, std::size_t multiple)
{
    return (value + multiple - 1) / multiple * multiple;
}

} // namespace

std::size_t alignedElements(std::size_t bytes, std::size_t elementBytes, std::uint64_t alignment)
{
    // Alignments 0 and 1 ask for nothing, and testing this first keeps the remainder from dividing
    // by zero.
    if (alignment > 1 && bytes % alignment != 0)
        bytes = roundUp(bytes, static_cast<std::size_t>(alignment));
    if (bytes % elementBytes != 0)
        throw std::runtime_error("Vulkan: could not align for storage buffer offset");
    return bytes / elementBytes;
}

std::uint64_t sliceSpan(std::uint32_t words, std::uint64_t alignment)
{
    return alignedElements(std::max<std::size_t>(words, 1) * 4, 4, alignment);
}

std::uint32_t candidateRows(RowRangeT const& rows)
{
    // A step below 1 counts as 1, so the division below is defined. Rows 0 to 10 with step 4 give
    // 0, 4 and 8: three candidates.
    std::int32_t const step = rows.m_Step >= 1 ? rows.m_Step : 1;
    return rows.m_Last < rows.m_First ? 0u
                                      : static_cast<std::uint32_t>((rows.m_Last - rows.m_First) / step + 1);
}

SearchLayoutT searchLayout(RowRangeT const& rows, std::uint32_t rowsPerWorkgroup, std::uint64_t alignment)
{
    SearchLayoutT layout;
    layout.m_Candidates = candidateRows(rows);
    // 100 candidates take 400 bytes, padded to 512; with an alignment of 64 that stays 512 bytes,
    // or 128 words.
    std::size_t const rowBytes = roundUp(std::size_t(layout.m_Candidates) * 4, kRowLineBytes);
    layout.m_RowWords = static_cast<std::uint32_t>(alignedElements(rowBytes, 4, alignment));
    layout.m_Blocks = workgroupsFor(layout.m_Candidates, kBestRowCandidatesPerWorkgroup);
    layout.m_Workgroups = workgroupsFor(layout.m_Candidates, rowsPerWorkgroup);
    layout.m_RecordStride = static_cast<std::uint32_t>(alignedElements(
        std::size_t(layout.m_Blocks) * sizeof(BestRowRecordT), sizeof(BestRowRecordT), alignment));
    return layout;
}

} // namespace tgrx_core::vulkan
