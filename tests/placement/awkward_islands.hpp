#pragma once
// Generated host islands of the awkward shapes real meshes have, for the
// layout validity tests and the whole-pack benchmark:
// - folded strips (quads that run out and fold back over the strip, wound
//   the other way) and a face lying inside another face of its island;
// - slivers (a needle triangle thinner than a raster row) and zero-area faces
//   sticking out of a quad; zero-area islands (a line of collinear faces);
//   lone needles (a triangle whose third corner lies a hair off its long
//   side, so it has area but hardly any);
// - bowties: a face whose edges cross, its two lobes wound opposite ways
//   so that their signed areas cancel;
// - islands thinner than a raster row along y or along x;
// - tiny islands (diamonds about a row wide) and large ones;
// - frames whose hole is big enough to hold other islands;
// - plain stars and L shapes as neighbours;
// - plain squares, and hexagons turned by a tiny angle (a least-area
//   rectangle a hair off the axes);
// - any of them far from the UV origin (UDIM tiles, stray meshes).
// Sizes of the thin and tiny shapes are given in raster rows, the others in
// UV. Vertices are shared inside an island, as a host's mesh has them. The
// object owns the mesh and the input records, so it must outlive its
// islands; islands() may be called once all shapes are added.

#include "host_mesh.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace awkward_islands
{

using namespace tgrx_core;

enum class AwkwardKindT
{
    FoldedStrip,   // size: length
    FaceInFace,    // size: side
    Sliver,        // size: side of the quad; the needle is 0.05 rows thick
    ZeroAreaFace,  // size: side of the quad
    ZeroAreaLine,  // size: length; no area at all
    ThinAlongX,    // size: length along x; thickness given in rows
    ThinAlongY,    // size: length along y; thickness given in rows
    Tiny,          // a diamond (a square standing on a corner), size in rows
    Frame,         // size: outer side; the hole is 0.7 of it
    Star,          // size: outer radius
    L,             // size: side
    Square,        // size: side
    TiltedHexagon, // size: width; six triangles, turned by the angle (radians)
                   // given where the thin kinds take their thickness
    Needle,        // size: length, at any angle up to a right one; the third
                   // corner lies the thickness (rows) off the long side
    Bowtie,        // size: width; its height is the thickness times the width
    Spike,         // size: side of a square whose corner runs out 1.5 sides
                   // and straight back (one face, the corner repeated)
};

class AwkwardIslandsT : public host_mesh::HostMeshT
{
public:
    // rowHeight: the raster row (UV at the packing scale) the thin and tiny
    // shapes are measured in.
    // origin: where the first spot lies (islands far from the UV origin).
    explicit AwkwardIslandsT(double rowHeight, double originU = 0.0, double originV = 0.0)
        : m_Row(rowHeight), m_OriginU(originU), m_OriginV(originV)
    {
        seed(20240611u);
    }

    // count islands of the kind; size as the kind says; thickness (rows) for
    // the thin kinds. Sizes vary by up to +-20 % from island to island.
    AwkwardIslandsT& add(AwkwardKindT kind, std::size_t count, double size, double thickness = 0.5)
    {
        for (std::size_t i = 0; i < count; ++i)
        {
            double const s = size * (0.8 + 0.4 * uniform());
            // Spots in rows near the origin, where float UVs are fine.
            if (m_NextX > kRowWidth)
            {
                m_NextX = 0.0;
                m_NextY += m_RowTop + kSpacing;
                m_RowTop = 0.0;
            }
            double const x = m_OriginU + m_NextX;
            double const y = m_OriginV + m_NextY;
            beginIsland();
            double extent = s;
            switch (kind)
            {
            case AwkwardKindT::FoldedStrip:
                addFoldedStrip(x, y, s);
                break;
            case AwkwardKindT::FaceInFace:
                addFaceInFace(x, y, s);
                break;
            case AwkwardKindT::Sliver:
                addSliver(x, y, s);
                extent = 2.5 * s;
                break;
            case AwkwardKindT::ZeroAreaFace:
                addZeroAreaFaces(x, y, s);
                extent = 2.0 * s;
                break;
            case AwkwardKindT::ZeroAreaLine:
                addZeroAreaLine(x, y, s);
                break;
            case AwkwardKindT::ThinAlongX:
                addStrip(x, y, s, thickness * m_Row);
                break;
            case AwkwardKindT::ThinAlongY:
                addStrip(x, y, thickness * m_Row, s);
                extent = thickness * m_Row;
                break;
            case AwkwardKindT::Tiny:
                extent = size * m_Row * (0.8 + 0.4 * uniform());
                addDiamond(x, y, extent);
                break;
            case AwkwardKindT::Frame:
                addFrame(x, y, s);
                break;
            case AwkwardKindT::Star:
                addStar(x + s, y + s, s);
                extent = 2.0 * s;
                break;
            case AwkwardKindT::L:
                addL(x, y, s);
                break;
            case AwkwardKindT::Square:
                face({vertex(x, y), vertex(x + s, y), vertex(x + s, y + s), vertex(x, y + s)});
                break;
            case AwkwardKindT::TiltedHexagon:
                addTiltedHexagon(x, y, s, thickness);
                break;
            case AwkwardKindT::Needle:
                addNeedle(x, y, s, thickness * m_Row);
                break;
            case AwkwardKindT::Spike:
            {
                int const corner = vertex(x, y + s);
                face({vertex(x, y), vertex(x + s, y), vertex(x + s, y + s), corner, vertex(x, y + 2.5 * s),
                      corner});
                break;
            }
            case AwkwardKindT::Bowtie:
                face({vertex(x, y), vertex(x + s, y + thickness * s), vertex(x + s, y),
                      vertex(x, y + thickness * s)});
                break;
            }
            endIsland();
            m_NextX += extent + kSpacing;
            m_RowTop = std::max(m_RowTop, 2.5 * s);
        }
        return *this;
    }

private:
    // Two quads side by side (sharing an edge), w x h.
    void addStrip(double x, double y, double w, double h)
    {
        bool const alongX = w >= h;
        int const a = vertex(x, y);
        int const b = alongX ? vertex(x + w / 2, y) : vertex(x + w, y);
        int const c = alongX ? vertex(x + w / 2, y + h) : vertex(x + w, y + h / 2);
        int const d = alongX ? vertex(x, y + h) : vertex(x, y + h / 2);
        face({a, b, c, d});
        int const e = vertex(x + w, alongX ? y : y + h);
        int const f = alongX ? vertex(x + w, y + h) : vertex(x, y + h);
        if (alongX)
            face({b, e, f, c});
        else
            face({d, c, e, f});
    }

    // A square standing on a corner, s wide and high: two triangles.
    void addDiamond(double x, double y, double s)
    {
        int const left = vertex(x, y + s / 2);
        int const right = vertex(x + s, y + s / 2);
        face({left, vertex(x + s / 2, y), right});
        face({right, vertex(x + s / 2, y + s), left});
    }

    // Six quads out along x, then four back over them (wound the other
    // way), climbing by a third of the strip's height per quad.
    void addFoldedStrip(double x, double y, double s)
    {
        double const h = s / 5.0;
        int bottom = vertex(x, y);
        int top = vertex(x, y + h);
        for (int i = 1; i <= 6; ++i)
        {
            int const b = vertex(x + s * i / 6.0, y);
            int const t = vertex(x + s * i / 6.0, y + h);
            face({bottom, b, t, top});
            bottom = b;
            top = t;
        }
        for (int j = 1; j <= 4; ++j)
        {
            double const u = x + s - s * j / 6.0;
            double const lift = h * j / 3.0;
            int const b = vertex(u, y + lift);
            int const t = vertex(u, y + h + lift);
            face({bottom, b, t, top});
            bottom = b;
            top = t;
        }
    }

    // A square and a triangle inside it, sharing a corner.
    void addFaceInFace(double x, double y, double s)
    {
        int const a = vertex(x, y);
        face({a, vertex(x + s, y), vertex(x + s, y + s), vertex(x, y + s)});
        face({a, vertex(x + 0.7 * s, y + 0.2 * s), vertex(x + 0.3 * s, y + 0.6 * s)});
    }

    // One triangle from (x, y), s long at an angle of 0 to 90 degrees, its
    // third corner somewhere along it and off it by the height.
    void addNeedle(double x, double y, double s, double height)
    {
        double const angle = 1.5707963267948966 * uniform();
        double const along = 0.1 + 0.8 * uniform();
        double const c = std::cos(angle);
        double const sn = std::sin(angle);
        face({vertex(x, y), vertex(x + s * c, y + s * sn),
              vertex(x + along * s * c - height * sn, y + along * s * sn + height * c)});
    }

    // A quad with a needle along the line of its bottom edge, sharing its
    // bottom right corner: 1.5 sides long, 0.05 rows thick.
    void addSliver(double x, double y, double s)
    {
        int const a = vertex(x, y);
        int const b = vertex(x + s, y);
        face({a, b, vertex(x + s, y + s / 2), vertex(x, y + s / 2)});
        face({b, vertex(x + 2.5 * s, y), vertex(x + 1.75 * s, y + 0.05 * m_Row)});
    }

    // A quad with two zero-area faces sticking out: along its bottom edge
    // to the right, and up from its top left corner.
    void addZeroAreaFaces(double x, double y, double s)
    {
        int const a = vertex(x, y);
        int const b = vertex(x + s, y);
        int const d = vertex(x, y + s / 2);
        face({a, b, vertex(x + s, y + s / 2), d});
        face({b, vertex(x + 2.0 * s, y), vertex(x + 1.5 * s, y)});
        face({d, vertex(x, y + 1.0 * s), vertex(x, y + 0.75 * s)});
    }

    // Three collinear triangles along a slanted line, sharing corners.
    void addZeroAreaLine(double x, double y, double s)
    {
        int points[7];
        for (int i = 0; i < 7; ++i)
            points[i] = vertex(x + s * i / 6.0, y + s * i / 12.0);
        for (int i = 0; i < 6; i += 2)
            face({points[i], points[i + 1], points[i + 2]});
    }

    // An s x s frame around a hole of 0.7 s: four trapezoids.
    void addFrame(double x, double y, double s)
    {
        double const t = 0.15 * s;
        int const o[4] = {vertex(x, y), vertex(x + s, y), vertex(x + s, y + s), vertex(x, y + s)};
        int const i[4] = {vertex(x + t, y + t), vertex(x + s - t, y + t), vertex(x + s - t, y + s - t),
                          vertex(x + t, y + s - t)};
        for (int k = 0; k < 4; ++k)
            face({o[k], o[(k + 1) % 4], i[(k + 1) % 4], i[k]});
    }

    // A lopsided hexagon of six triangles around its middle, its long
    // bottom edge turned by angle off the x axis: its least-area rectangle
    // stands a hair off the axes.
    void addTiltedHexagon(double x, double y, double s, double angle)
    {
        static constexpr double kCorners[6][2] = {{0.0, 0.0},  {1.0, 0.0},  {1.15, 0.35},
                                                  {0.7, 0.55}, {0.2, 0.5}, {-0.1, 0.25}};
        double const c = std::cos(angle);
        double const sn = std::sin(angle);
        auto const at = [&](double u, double v) { return vertex(x + s * (c * u - sn * v), y + s * (sn * u + c * v)); };
        int const middle = at(0.5, 0.25);
        int ring[6];
        for (int k = 0; k < 6; ++k)
            ring[k] = at(kCorners[k][0], kCorners[k][1]);
        for (int k = 0; k < 6; ++k)
            face({middle, ring[k], ring[(k + 1) % 6]});
    }

    void addL(double x, double y, double s)
    {
        double const t = s / 3.0;
        int const a = vertex(x, y);
        int const b = vertex(x + t, y);
        int const c = vertex(x + t, y + t);
        int const d = vertex(x, y + t);
        face({a, b, c, d});
        face({b, vertex(x + s, y), vertex(x + s, y + t), c});
        face({d, c, vertex(x + t, y + s), vertex(x, y + s)});
    }

    static constexpr double kRowWidth = 3.0;
    static constexpr double kSpacing = 0.1;

    double m_Row;
    double m_OriginU;
    double m_OriginV;
    double m_NextX = 0.0;
    double m_NextY = 0.0;
    double m_RowTop = 0.0;
};

} // namespace awkward_islands
