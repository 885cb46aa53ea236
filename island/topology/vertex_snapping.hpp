#pragma once
// Pixel-perfect vertex alignment: moves chosen vertex UVs of a topology chunk
// onto the pixel grid of a target box (TopoIslandChunkT::pixelPerfectVertAlign,
// algorithms/topology_chunk.hpp). Texels are square, sized by the box height.

#include "foundation/geometry.hpp"

namespace tgrx_core
{

// Which vertices snap. Any other value snaps nothing.
enum class TGRX_PIXEL_PERFECT_VERT_ALIGN_MODE : int
{
    NONE = 0,
    BOUNDING_BOX_CORNERS = 1, // vertices at a corner of the chunk's UV box
    BOUNDING_BOX = 2,         // vertices on a side of the chunk's UV box
    BORDER_EDGES = 3,         // vertices on the border of the mesh
    ALL = 4,
};

// Where on the grid a vertex lands. Any value other than CENTER acts as CORNER.
enum class TGRX_PIXEL_PERFECT_ALIGN_TARGET : int
{
    CORNER = 0,
    CENTER = 1,
};

// Squared distance (UV units) within which a vertex is at a box corner: 1e-5 squared.
inline constexpr double kSnapCornerToleranceSq = 1e-5 * 1e-5;
// Distance (UV units) within which a vertex lies on a box side.
inline constexpr double kSnapSideTolerance = 1e-5;

// The grid of one alignment: origin at the box's min corner, step = box height
// / texture size, offset half a step for CENTER.
struct PixelGridT
{
    double m_OriginU = 0.0;
    double m_OriginV = 0.0;
    double m_Step = 1.0;
    double m_Offset = 0.0;

    // std::invalid_argument for textureSize <= 0 or a box whose height or
    // min corner is not finite and positive / finite.
    PixelGridT(BoxT const& box, int textureSize, TGRX_PIXEL_PERFECT_ALIGN_TARGET target);

    // Nearest grid line of one coordinate, halves away from zero.
    double snapU(float u) const;
    double snapV(float v) const;
};

} // namespace tgrx_core
