#version 450
#extension GL_GOOGLE_include_directive : require
// Scatters a band of rows, uploaded as a small staging matrix, into a full
// scanline matrix at a row offset. One invocation per band row; it copies
// that row's cells of every used column (stale cells past the row's count
// travel along, which readers never look at). Rows that would land past the
// destination's rows are dropped rather than written out of bounds.

#include "device/gpu_scanline_layout.hpp"
#include "device/vulkan/shader_interface.hpp"

layout(local_size_x = 256) in;

layout(std430, set = 0, binding = 0) readonly buffer Source { int source[]; };
layout(std430, set = 0, binding = 1) writeonly buffer Destination { int destination[]; };
layout(push_constant) uniform Push { CopyScanlinesPushT p; } pc;

void main()
{
    int row = int(gl_GlobalInvocationID.x);
    int target = pc.p.m_RowOffset + row;
    if (row >= pc.p.m_SourceRows || target < 0 || target >= pc.p.m_DestinationRows)
        return;
    for (int c = 0; c < pc.p.m_ColumnCount; ++c)
        destination[scanlineIndex(c, target, pc.p.m_DestinationStride)] =
            source[scanlineIndex(c, row, pc.p.m_SourceStride)];
}
