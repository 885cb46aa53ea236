#ifndef TGRX_DEVICE_VULKAN_SHADER_INTERFACE_HPP
#define TGRX_DEVICE_VULKAN_SHADER_INTERFACE_HPP
// The push constants of the engine's compute shaders, valid C++ and GLSL
// alike: the C++ side fills these records and a shader wraps its record in
// its push-constant block,
//     layout(push_constant) uniform Push { CopyScanlinesPushT p; } pc;
// All fields are 32-bit and tightly packed, so the std430 offsets of the
// shader are those of the C++ struct; the sizes are checked below against the
// pipeline descriptions' push-constant sizes.

#ifdef __cplusplus
namespace tgrx_core::vulkan
{
#define TGRX_SHADER_CONST inline constexpr
#else
#define TGRX_SHADER_CONST const
#endif

// Invocations of every search workgroup. A search shader runs 32-lane warps
// of the CUDA kernels on any subgroup width: each warp is 32 invocations that
// meet in shared memory at workgroup barriers.
TGRX_SHADER_CONST int kSearchWorkgroupSize = 256;
// Candidate rows of one FindBestRow workgroup (one result record each).
TGRX_SHADER_CONST int kBestRowCandidatesPerWorkgroup = 512;
// Candidate rows of one grouped FindBestRow workgroup.
TGRX_SHADER_CONST int kBestRowGroupsCandidatesPerWorkgroup = 256;

// CopyScanlines: for every source row i below m_SourceRows and column c below
// m_ColumnCount, destination element c * m_DestinationStride + m_RowOffset + i
// = source element c * m_SourceStride + i.
struct CopyScanlinesPushT
{
    int m_SourceRows;
    int m_SourceStride;
    int m_DestinationRows;
    int m_DestinationStride;
    int m_RowOffset;
    int m_ColumnCount;
};

// FindLocation: for candidate i, row y = m_FirstRow + i * m_RowStep up to
// m_LastRow, the leftmost x (2^-20 UV) at which the island (binding 1, its
// row k on row y + k) collides with no span of the target (binding 0), and
// the measure of that position: bindings 2 (x) and 3 (measure) at index i.
// Each workgroup covers 256 / 32 = 8 candidates.
struct FindLocationPushT
{
    int m_FirstRow;
    int m_LastRow;
    int m_RowStep;
    int m_TargetRows;
    int m_TargetStride;
    int m_IslandRows;
    int m_IslandStride;
    // New x positions snap to multiples of this (2^-20 UV); 0 = no snapping.
    int m_PixelStep;
};

// FindBestRow: the cost of every candidate from FindLocation's x (binding 0)
// and measure (binding 1), and per workgroup of 512 candidates the cheapest
// one as a BestRowRecordT (binding 2, at the workgroup's index). Sizes in UV.
struct FindBestRowPushT
{
    float m_IslandWidth;
    float m_IslandHeight;
    float m_ExtentWidth;
    float m_ExtentHeight;
    float m_RowHeight;
    // 0 or 1: a position outside the box costs the largest finite float.
    int m_FailOnNoSpace;
    float m_BoxWidth;
    float m_BoxHeight;
    int m_FirstRow;
    int m_LastRow;
    int m_RowStep;
};

// FindLocationGroups: for candidate i, row m_FirstRow + i * m_RowStep, the
// cheapest collision-free x at which the island touches its group, x in
// binding 7 and cost in binding 8 at index i (+infinity and 0 without one).
// Bindings: 0 target (the box's occupied scanlines), 1 island, 2 target
// swapped, 3 island swapped, 4 group, 5 group swapped, 6 frozen; each with
// its rows and stride below. Each workgroup covers 8 candidates.
struct FindLocationGroupsPushT
{
    int m_FirstRow;
    int m_LastRow;
    int m_RowStep;
    int m_TargetRows;
    int m_TargetStride;
    int m_IslandRows;
    int m_IslandStride;
    float m_IslandWidth;
    float m_IslandHeight;
    float m_ExtentWidth;
    float m_ExtentHeight;
    float m_RowHeight;
    int m_FailOnNoSpace;
    float m_BoxWidth;
    float m_BoxHeight;
    int m_TargetSwappedRows;
    int m_TargetSwappedStride;
    int m_IslandSwappedRows;
    int m_IslandSwappedStride;
    int m_GroupRows;
    int m_GroupStride;
    // 1 when no island of the group is placed yet: every position touches.
    int m_GroupEmpty;
    int m_GroupSwappedRows;
    int m_GroupSwappedStride;
    int m_FrozenRows;
    int m_FrozenStride;
    float m_GapWeight;
    float m_ContactWeight;
    // Not read by the shader.
    float m_GroupFactor;
};

// Grouped FindBestRow: per workgroup of 256 candidates the cheapest of the
// costs in binding 1 with its x from binding 0, as a BestRowRecordT in
// binding 2 whose row counts from m_FirstRow.
struct FindBestRowGroupsPushT
{
    int m_FirstRow;
    int m_LastRow;
    int m_RowStep;
};

// The best candidate of a FindBestRow workgroup. A workgroup without any
// cost below +infinity writes {0, 0, +infinity}.
struct BestRowRecordT
{
    int m_Row;
    // 2^-20 UV from the box origin.
    int m_X;
    float m_Cost;
    int m_Unused;
};

#ifdef __cplusplus
static_assert(sizeof(CopyScanlinesPushT) == 24);
static_assert(sizeof(FindLocationPushT) == 32);
static_assert(sizeof(FindBestRowPushT) == 44);
static_assert(sizeof(FindLocationGroupsPushT) == 116);
static_assert(sizeof(FindBestRowGroupsPushT) == 12);
static_assert(sizeof(BestRowRecordT) == 16);
} // namespace tgrx_core::vulkan
#endif

#undef TGRX_SHADER_CONST

#endif // TGRX_DEVICE_VULKAN_SHADER_INTERFACE_HPP
