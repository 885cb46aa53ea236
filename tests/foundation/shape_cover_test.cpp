// The cover of an island's faces for packing: the union of the faces, thin
// faces kept as lines, and the cover grown so that it holds every point
// within the distance of any face.

#include "foundation/errors.hpp"
#include "foundation/polygon_array.hpp"
#include "foundation/shape_cover.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

using namespace tgrx_core;

namespace
{

RingT closed(std::vector<PointT> points)
{
    points.push_back(points.front());
    return points;
}

bool inRing(RingT const& ring, PointT const& p)
{
    bool inside = false;
    for (std::size_t i = 0; i + 1 < ring.size(); ++i)
    {
        PointT const& a = ring[i];
        PointT const& b = ring[i + 1];
        if ((a.m_Y > p.m_Y) != (b.m_Y > p.m_Y) &&
            p.m_X < a.m_X + (p.m_Y - a.m_Y) * (b.m_X - a.m_X) / (b.m_Y - a.m_Y))
            inside = !inside;
    }
    return inside;
}

bool covers(PolygonArrayT const& polygons, PointT const& p)
{
    auto const view = polygons.polygons();
    for (PolygonT const& polygon : view.get())
    {
        if (!inRing(polygon.m_Outer, p))
            continue;
        bool inHole = false;
        for (RingT const& hole : polygon.m_Inners)
            inHole = inHole || inRing(hole, p);
        if (!inHole)
            return true;
    }
    return false;
}

// Points just inside the distance of every corner and edge middle of the
// faces (less two steps of the offset grid, 2^-24 UV, which coordinates
// snap to).
void expectGrownAround(PolygonArrayT const& grown, std::vector<RingT> const& faces, double distance)
{
    for (RingT const& face : faces)
    {
        for (std::size_t i = 0; i < face.size(); ++i)
        {
            PointT const& a = face[i];
            PointT const& b = face[(i + 1) % face.size()];
            for (PointT const& centre : {a, PointT((a.m_X + b.m_X) / 2, (a.m_Y + b.m_Y) / 2)})
            {
                for (int k = 0; k < 16; ++k)
                {
                    double const angle = 2.0 * M_PI * k / 16;
                    double const radius = 0.999 * distance - 1.2e-7;
                    PointT const p(centre.m_X + radius * std::cos(angle), centre.m_Y + radius * std::sin(angle));
                    EXPECT_TRUE(covers(grown, p)) << "(" << p.m_X << ", " << p.m_Y << ") near ("
                                                  << centre.m_X << ", " << centre.m_Y << ")";
                }
            }
        }
    }
}

} // namespace

// Overlapping faces and a face inside another count once: the union, not
// the even-odd fill of their outlines.
TEST(ShapeCover, FoldedFacesUnite)
{
    std::vector<RingT> const faces = {closed({{0, 0}, {2, 0}, {2, 2}, {0, 2}}),
                                      closed({{0.5, 0.5}, {1.5, 0.5}, {1.5, 1.5}, {0.5, 1.5}}),
                                      closed({{1, 1}, {1, 3}, {3, 3}, {3, 1}})};
    ShapeCoverT const cover = uniteFaces(faces);
    EXPECT_NEAR(cover.m_Areas.area(), 4.0 + 4.0 - 1.0, 1e-9);
    EXPECT_TRUE(cover.m_Lines.isEmpty());
    EXPECT_TRUE(covers(cover.m_Areas, PointT(1.0, 1.0)));
    EXPECT_TRUE(covers(cover.m_Areas, PointT(1.25, 1.25))); // doubly covered
}

// Faces without area, or thinner than the offset grid resolves, are kept as
// lines, and grown they hold every point near them, whatever their corner
// order, direction or the margin (none: the smallest growth).
TEST(ShapeCover, ThinFacesGrowAllRound)
{
    struct Case
    {
        char const* name;
        std::vector<PointT> corners;
    } const cases[] = {
        {"collinear in order", {{0.1, 0.2}, {0.2, 0.2}, {0.3, 0.2}}},
        {"collinear out of order", {{0.2, 0.2}, {0.3, 0.2}, {0.1, 0.2}}},
        {"slanted", {{0.1, 0.1}, {0.3, 0.25}, {0.2, 0.175}}},
        {"sliver", {{0.1, 0.1}, {0.3, 0.1}, {0.2, 0.1 + 1e-8}}},
        {"one point", {{0.2, 0.2}, {0.2, 0.2}, {0.2, 0.2}}},
    };
    for (auto const& c : cases)
    {
        for (double turn : {0.0, 0.3, 1.1, 2.5, 3.7, 5.9})
        {
            std::vector<PointT> corners;
            for (PointT const& p : c.corners)
                corners.emplace_back(p.m_X * std::cos(turn) - p.m_Y * std::sin(turn),
                                     p.m_X * std::sin(turn) + p.m_Y * std::cos(turn));
            std::vector<RingT> const faces = {closed(corners)};
            ShapeCoverT const cover = uniteFaces(faces);
            EXPECT_TRUE(cover.m_Areas.isEmpty()) << c.name;
            for (double distance : {0.0, 1e-6, 0.0015})
            {
                SCOPED_TRACE(std::string(c.name) + " turn " + std::to_string(turn) + " distance " +
                             std::to_string(distance));
                expectGrownAround(growCover(cover, distance), faces, std::max(distance, kMinLineGrowth));
            }
        }
    }
}

// A margin far below what the polygon offset of outlines ignores still grows
// the cover; none leaves the areas as they are.
TEST(ShapeCover, AnyMarginGrowsTheAreas)
{
    std::vector<RingT> const faces = {closed({{0, 0}, {1, 0}, {1, 1}, {0, 1}})};
    ShapeCoverT const cover = uniteFaces(faces);
    EXPECT_NEAR(growCover(cover, 0.0).area(), 1.0, 1e-12);
    for (double distance : {2e-6, 5e-6, 0.01})
    {
        PolygonArrayT const grown = growCover(cover, distance);
        EXPECT_NEAR(grown.bbox().width(), 1.0 + 2 * distance, 1e-7) << distance;
        expectGrownAround(grown, faces, distance);
    }
}

// An island packed at a small scale: faces with area at the input scale
// that the offset grid no longer resolves once scaled (a star's fan, a small
// square; alone, nothing of the island would be left to grow) still grow
// into a region that holds every point within the distance of them.
TEST(ShapeCover, AreasScaledBelowTheGridStillGrow)
{
    std::vector<RingT> star;
    PointT const centre(0.4123, 0.2871);
    for (int k = 0; k < 10; ++k)
    {
        auto corner = [&centre](int i)
        {
            double const r = (i % 2 == 0) ? 5e-5 : 2.25e-5;
            double const a = M_PI / 2.0 + i * M_PI / 5.0;
            return PointT(centre.m_X + r * std::cos(a), centre.m_Y + r * std::sin(a));
        };
        star.push_back(closed({centre, corner(k), corner(k + 1)}));
    }
    std::vector<RingT> square = {
        closed({{0.7, 0.1}, {0.7 + 4e-5, 0.1}, {0.7 + 4e-5, 0.1 + 4e-5}, {0.7, 0.1 + 4e-5}})};
    std::vector<RingT> both = star;
    both.push_back(square.front());
    for (std::vector<RingT>* faces : {&star, &square, &both})
    {
        ShapeCoverT const cover = uniteFaces(*faces);
        ASSERT_TRUE(cover.m_Lines.isEmpty());
        for (double const scale : {0.001, 0.0007, 0.003})
        {
            ShapeCoverT scaled(cover);
            scaled.scale(scale, scale);
            std::vector<RingT> scaledFaces = *faces;
            for (RingT& face : scaledFaces)
                for (PointT& p : face)
                    p = PointT(p.m_X * scale, p.m_Y * scale);
            for (double distance : {1e-6, 0.001})
            {
                SCOPED_TRACE(std::to_string(faces->size()) + " faces, scale " + std::to_string(scale) +
                             ", distance " + std::to_string(distance));
                PolygonArrayT grown;
                ASSERT_NO_THROW(grown = growCover(scaled, distance));
                expectGrownAround(grown, scaledFaces, distance);
            }
        }
    }
}

// Slivers with area: a triangle whose third corner lies just off its long
// side, and a strip of two such faces. Their ends are needle tips, which
// must grow by the whole distance like any corner, in whichever order the
// corners come and at whatever angle the face lies.
TEST(ShapeCover, SliverTipsGrowByTheWholeDistance)
{
    struct Case
    {
        std::string name;
        std::vector<std::vector<PointT>> faces;
    };
    std::vector<Case> cases;
    for (double const off : {1e-6, 3e-6, 2e-5})
    {
        std::string const height = ", " + std::to_string(off) + " off";
        cases.push_back({"triangle" + height, {{{0.1, 0.1}, {0.4, 0.1}, {0.25, 0.1 + off}}}});
        cases.push_back({"corner near one end" + height, {{{0.1, 0.1}, {0.4, 0.1}, {0.13, 0.1 + off}}}});
        cases.push_back({"strip of two" + height,
                         {{{0.1, 0.1}, {0.25, 0.1 - off}, {0.25, 0.1 + off}},
                          {{0.25, 0.1 - off}, {0.4, 0.1}, {0.25, 0.1 + off}}}});
    }
    for (Case const& c : cases)
    {
        for (double const turn : {0.0, 0.3, 1.1, 2.5, 3.7, 5.9})
        {
            std::vector<RingT> faces;
            for (std::vector<PointT> const& corners : c.faces)
            {
                std::vector<PointT> turned;
                for (PointT const& p : corners)
                    turned.emplace_back(p.m_X * std::cos(turn) - p.m_Y * std::sin(turn),
                                        p.m_X * std::sin(turn) + p.m_Y * std::cos(turn));
                faces.push_back(closed(turned));
            }
            ShapeCoverT const cover = uniteFaces(faces);
            for (double const distance : {1e-4, 0.0015, 0.01})
            {
                SCOPED_TRACE(c.name + ", turn " + std::to_string(turn) + ", distance " +
                             std::to_string(distance));
                expectGrownAround(growCover(cover, distance), faces, distance);
            }
        }
    }
}

namespace
{

// A wavy ring of n corners around (0.5, 0.5): concave and convex in turn.
RingT wavyRing(std::size_t n)
{
    std::vector<PointT> corners;
    for (std::size_t k = 0; k < n; ++k)
    {
        double const a = 2.0 * M_PI * static_cast<double>(k) / static_cast<double>(n);
        double const r = 0.4 * (1.0 + 0.05 * std::sin(37.0 * a));
        corners.emplace_back(0.5 + r * std::cos(a), 0.5 + r * std::sin(a));
    }
    return closed(corners);
}

} // namespace

// A face of very many corners grows piece by piece, a cancel heard between
// the pieces, and still holds every point within the distance.
TEST(ShapeCover, ManyCornersGrowInPiecesThatHoldTheDistance)
{
    std::vector<RingT> const faces = {wavyRing(100000)};
    ShapeCoverT const cover = uniteFaces(faces);
    double const distance = 0.0015;
    PolygonArrayT const grown = growCover(cover, distance);
    // Around corners all along the ring, where two pieces meet (every 4096
    // edges, from either end) and between.
    std::vector<std::size_t> corners;
    for (std::size_t i = 0; i < faces[0].size(); i += 4096)
        corners.insert(corners.end(), {i, faces[0].size() - 1 - i, i + 1500});
    for (std::size_t const i : corners)
    {
        for (int k = 0; k < 16; ++k)
        {
            double const angle = 2.0 * M_PI * k / 16;
            double const radius = 0.999 * distance - 1.2e-7;
            PointT const& c = faces[0][i];
            PointT const p(c.m_X + radius * std::cos(angle), c.m_Y + radius * std::sin(angle));
            EXPECT_TRUE(covers(grown, p)) << "near corner " << i;
        }
    }
    // No wider than the distance beyond the face, but where a square end
    // meets a mitre: well within twice the distance.
    BoxT const box = grown.bbox();
    EXPECT_LT(box.width(), 0.84 + 2.0 * 2.0 * distance);

    std::function<bool()> const cancelled = [] { return true; };
    EXPECT_THROW(growCover(cover, distance, &cancelled), OpCancelledExceptionT);
}
