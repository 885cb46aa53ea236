/*
 * Turns a target box and a texture size into a square grid, then rounds the selected vertex UVs of
 * a chunk onto it. pixelPerfectVertAlign builds the grid first, then picks vertices by mode under
 * the chunk's mutex and overwrites both coordinates of each. The grid math runs in double and is
 * narrowed to float only when stored.
 */
#include "island/topology/vertex_snapping.hpp"

#include "island/topology/topology_chunk.hpp"

#include <cmath>
#include <mutex>
#include <stdexcept>

namespace tgrx_core
{

PixelGridT::PixelGridT(BoxT const& box, int textureSize, TGRX_PIXEL_PERFECT_ALIGN_TARGET target)
{
    if (textureSize <= 0)
        throw std::invalid_argument("Pixel-perfect alignment: the texture size must be positive");
    double const height = box.m_Max.m_Y - box.m_Min.m_Y;
    // Written as a negated comparison so that a NaN height fails too. The width is not checked,
    // because the step comes from the height alone.
    if (!(height > 0.0) || !std::isfinite(height) || !std::isfinite(box.m_Min.m_X) ||
        !std::isfinite(box.m_Min.m_Y))
        throw std::invalid_argument(
            "Pixel-perfect alignment: the target box needs a positive, finite height");
    m_OriginU = box.m_Min.m_X;
    m_OriginV = box.m_Min.m_Y;
    // A height of 1 with a texture size of 4 gives a step of 0.25. With origin 0, u = 0.3 snaps to
    // 0.25 for CORNER; for CENTER the offset is 0.125 and it snaps to 0.375.
    m_Step = height / static_cast<double>(textureSize);
    m_Offset = target == TGRX_PIXEL_PERFECT_ALIGN_TARGET::CENTER ? m_Step * 0.5 : 0.0;
}

double PixelGridT::snapU(float u) const
{
    return std::round((static_cast<double>(u) - m_OriginU - m_Offset) / m_Step) * m_Step + m_Offset +
           m_OriginU;
}

double PixelGridT::snapV(float v) const
{
    return std::round((static_cast<double>(v) - m_OriginV - m_Offset) / m_Step) * m_Step + m_Offset +
           m_OriginV;
}

void TopoIslandChunkT::pixelPerfectVertAlign(BoxT const& box, std::int32_t textureSize,
                                             TGRX_PIXEL_PERFECT_VERT_ALIGN_MODE mode,
                                             TGRX_PIXEL_PERFECT_ALIGN_TARGET target)
{
    using ModeT = TGRX_PIXEL_PERFECT_VERT_ALIGN_MODE;
    if (mode != ModeT::BOUNDING_BOX_CORNERS && mode != ModeT::BOUNDING_BOX && mode != ModeT::BORDER_EDGES &&
        mode != ModeT::ALL)
        return; // NONE and unknown modes snap nothing
    // Built before the lock and before any vertex moves, so a bad box or texture size throws with
    // the chunk unchanged. NONE has already returned and accepts any box.
    PixelGridT const grid(box, textureSize, target);

    std::lock_guard lock(m_Mutex);
    // The chunk's own box is taken once and not recomputed while vertices move.
    BoxT const chunkBox =
        (mode == ModeT::BOUNDING_BOX_CORNERS || mode == ModeT::BOUNDING_BOX) ? m_Data.uvBox() : BoxT();
    // For BORDER_EDGES and ALL these come from a default box, which their cases below do not read.
    double const minX = chunkBox.m_Min.m_X;
    double const minY = chunkBox.m_Min.m_Y;
    double const maxX = chunkBox.m_Max.m_X;
    double const maxY = chunkBox.m_Max.m_Y;
    double const corners[4][2] = {{minX, minY}, {minX, maxY}, {maxX, maxY}, {maxX, minY}};
    constexpr double eps = kSnapSideTolerance;

    std::vector<TopoVertT>& vertices = m_Data.m_Vertices;
    for (std::size_t i = 0; i < vertices.size(); ++i)
    {
        UvCoordT& uv = vertices[i].m_Uv;
        double const u = uv.m_U;
        double const v = uv.m_V;
        bool selected = false;
        switch (mode)
        {
        case ModeT::BOUNDING_BOX_CORNERS:
            for (auto const& c : corners)
            {
                double const du = u - c[0];
                double const dv = v - c[1];
                if (du * du + dv * dv < kSnapCornerToleranceSq)
                {
                    selected = true;
                    break;
                }
            }
            break;
        case ModeT::BOUNDING_BOX:
            // A side is a segment, not an endless line: the other coordinate must also lie within
            // the side's length, widened by the tolerance at both ends.
            selected = ((std::fabs(u - minX) < eps || std::fabs(u - maxX) < eps) && minY - eps < v &&
                        v < maxY + eps) ||
                       ((std::fabs(v - minY) < eps || std::fabs(v - maxY) < eps) && minX - eps < u &&
                        u < maxX + eps);
            break;
        case ModeT::BORDER_EDGES:
            selected = m_Data.isBorderVertex(static_cast<std::int32_t>(i));
            break;
        default:
            selected = true;
            break;
        }
        if (selected)
            uv = UvCoordT{static_cast<float>(grid.snapU(uv.m_U)), static_cast<float>(grid.snapV(uv.m_V))};
    }
    // No cache is dropped: they keep describing the chunk as it was before.
}

} // namespace tgrx_core
