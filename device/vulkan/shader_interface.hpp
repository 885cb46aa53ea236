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
#endif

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

#ifdef __cplusplus
static_assert(sizeof(CopyScanlinesPushT) == 24);
} // namespace tgrx_core::vulkan
#endif

#endif // TGRX_DEVICE_VULKAN_SHADER_INTERFACE_HPP
