// The cover of an island's faces for packing: the union of the faces, thin
// faces kept as lines, and the cover grown so that it holds every point
// within the distance of any face.

#include "foundation/errors.hpp"
#include "foundation/polygon_array.hpp"
#include "foundation/polygon_offset.hpp"
#include "foundation/shape_cover.hpp"

#include <oneapi/tbb/task_arena.h>
#include <polyclipping/clipper.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <functional>
#include <random>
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

// The cover's areas as one region.
PolygonArrayT areasOf(ShapeCoverT const& cover)
{
    PolygonArrayT areas;
    areas.setUnitedPolygons(PolygonArrayT::PolygonsT(cover.m_Areas));
    return areas;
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
    EXPECT_NEAR(areasOf(cover).area(), 4.0 + 4.0 - 1.0, 1e-9);
    EXPECT_TRUE(cover.m_Lines.empty());
    EXPECT_TRUE(covers(areasOf(cover), PointT(1.0, 1.0)));
    EXPECT_TRUE(covers(areasOf(cover), PointT(1.25, 1.25))); // doubly covered
}

// A cover moved, mirrored or scaled keeps its region and ring conventions
// (outer rings clockwise, holes counter-clockwise), its lines moved along;
// covers appended may overlap, and grown by nothing they count once where
// they do. An empty cover takes what is appended as it is.
TEST(ShapeCover, MovedAndAppendedCoversKeepTheirRegions)
{
    std::vector<RingT> const frame = {
        closed({{0, 0}, {3, 0}, {3, 1}, {0, 1}}), closed({{0, 1}, {1, 1}, {1, 3}, {0, 3}}),
        closed({{1, 2}, {3, 2}, {3, 3}, {1, 3}}), closed({{2, 1}, {3, 1}, {3, 2}, {2, 2}})};
    std::vector<RingT> withLine = frame;
    withLine.push_back(closed({{4, 0}, {5, 1}, {4, 0}}));
    ShapeCoverT const cover = uniteFaces(withLine);
    ASSERT_EQ(cover.m_Areas.size(), 1u);
    ASSERT_EQ(cover.m_Areas[0].m_Inners.size(), 1u); // the frame's hole
    ASSERT_EQ(cover.m_Lines.size(), 1u);

    struct
    {
        char const* m_Name;
        std::function<void(ShapeCoverT&)> m_Edit;
        double m_AreaFactor;
        PointT m_Inside, m_InHole, m_OnLine; // where (0.5, 0.5), (1.5, 1.5) and (4.5, 0.5) go
    } const cases[] = {
        {"moved",
         [](ShapeCoverT& c) { c.transform(Matrix3x3T::translation(10, -4)); },
         1.0,
         {10.5, -3.5},
         {11.5, -2.5},
         {14.5, -3.5}},
        {"mirrored",
         [](ShapeCoverT& c) { c.transform(Matrix3x3T::scaling(-1, 1)); },
         1.0,
         {-0.5, 0.5},
         {-1.5, 1.5},
         {-4.5, 0.5}},
        {"scaled and mirrored",
         [](ShapeCoverT& c) { c.scale(2, -0.25); },
         0.5,
         {1, -0.125},
         {3, -0.375},
         {9, -0.125}},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        ShapeCoverT moved = cover;
        c.m_Edit(moved);
        EXPECT_NEAR(areasOf(moved).area(), 8.0 * c.m_AreaFactor, 1e-9);
        ASSERT_EQ(moved.m_Areas.size(), 1u);
        EXPECT_GT(ringArea(moved.m_Areas[0].m_Outer), 0.0);
        ASSERT_EQ(moved.m_Areas[0].m_Inners.size(), 1u);
        EXPECT_LT(ringArea(moved.m_Areas[0].m_Inners[0]), 0.0);
        EXPECT_TRUE(covers(areasOf(moved), c.m_Inside));
        EXPECT_FALSE(covers(areasOf(moved), c.m_InHole));
        ASSERT_EQ(moved.m_Lines.size(), 1u);
        BoxT const line = polygonsBbox(moved.m_Lines);
        EXPECT_NEAR((line.m_Min.m_X + line.m_Max.m_X) * 0.5, c.m_OnLine.m_X, 1e-9);
        EXPECT_NEAR((line.m_Min.m_Y + line.m_Max.m_Y) * 0.5, c.m_OnLine.m_Y, 1e-9);
    }

    ShapeCoverT const plain = uniteFaces(frame);
    ShapeCoverT shifted = plain;
    shifted.transform(Matrix3x3T::translation(1, 0));
    ShapeCoverT both = plain;
    both.append(shifted);
    EXPECT_EQ(both.m_Areas.size(), 2u);
    // Two frames one unit apart fill each other's hole: 8 + 8 less the 4 they share.
    EXPECT_NEAR(growCover(both, 0.0).area(), 12.0, 1e-6);
    ShapeCoverT empty;
    empty.append(plain);
    EXPECT_NEAR(growCover(empty, 0.0).area(), 8.0, 1e-9);
    EXPECT_EQ(growCover(empty, 0.0).polygons().get(), plain.m_Areas);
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
            EXPECT_TRUE(cover.m_Areas.empty()) << c.name;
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
        ASSERT_TRUE(cover.m_Lines.empty());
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

// ---- islands of many faces ------------------------------------------------------------
//
// The union of many faces is built in a tree of partial unions; it must cover
// exactly what one union over all faces covers, and find the same thin
// faces, however the faces fold, leave holes or come in.

namespace
{

// Twice the area over the longest edge: the thin-face rule.
bool isThin(RingT const& face)
{
    double twiceArea = 0.0;
    double longest = 0.0;
    for (std::size_t i = 0; i + 1 < face.size(); ++i)
    {
        twiceArea += face[i].m_X * face[i + 1].m_Y - face[i + 1].m_X * face[i].m_Y;
        longest = std::max(longest, std::hypot(face[i + 1].m_X - face[i].m_X, face[i + 1].m_Y - face[i].m_Y));
    }
    return std::fabs(twiceArea) <= kThinFaceWidth * longest;
}

ClipperLib::Path clipperPath(RingT const& ring, bool counterClockwise)
{
    ClipperLib::Path path;
    ringToClipperPath(ring, path, counterClockwise);
    return path;
}

// The area covered by the faces with area (united at once, as one Clipper
// call does) or by the polygons, but not by both.
double differenceFromOneUnion(std::vector<RingT> const& faces, PolygonArrayT const& polygons)
{
    ClipperLib::Clipper clipper;
    for (RingT const& face : faces)
    {
        if (!isThin(face))
            clipper.AddPath(clipperPath(face, true), ClipperLib::ptSubject, true);
    }
    auto const view = polygons.polygons();
    for (PolygonT const& polygon : view.get())
    {
        clipper.AddPath(clipperPath(polygon.m_Outer, true), ClipperLib::ptClip, true);
        for (RingT const& hole : polygon.m_Inners)
            clipper.AddPath(clipperPath(hole, false), ClipperLib::ptClip, true);
    }
    ClipperLib::Paths difference;
    clipper.Execute(ClipperLib::ctXor, difference, ClipperLib::pftNonZero, ClipperLib::pftNonZero);
    double area = 0.0;
    for (ClipperLib::Path const& path : difference)
        area += std::fabs(ClipperLib::Area(path));
    return area * kClipperUnit * kClipperUnit;
}

// Corners lie on the grid (2^-24), where edges that cross meet too: what
// two unions cover may differ by that much along their boundary.
double gridRounding(PolygonArrayT const& polygons)
{
    return polygons.perimeter() * kClipperUnit;
}

// n x n cells of side `cell` from (x, y), each split into two triangles;
// inner corners moved by up to jitter cells; cells where hole(i, j) left out.
std::vector<RingT> triangleGrid(int n, double x, double y, double cell, double jitter,
                                std::function<bool(int, int)> const& hole = {})
{
    std::mt19937 random(7);
    std::uniform_real_distribution<double> move(-jitter * cell, jitter * cell);
    std::vector<PointT> corners;
    for (int j = 0; j <= n; ++j)
    {
        for (int i = 0; i <= n; ++i)
        {
            bool const inner = i > 0 && j > 0 && i < n && j < n;
            corners.emplace_back(x + i * cell + (inner ? move(random) : 0.0),
                                 y + j * cell + (inner ? move(random) : 0.0));
        }
    }
    auto at = [&](int i, int j) { return corners[static_cast<std::size_t>(j * (n + 1) + i)]; };
    std::vector<RingT> faces;
    for (int j = 0; j < n; ++j)
    {
        for (int i = 0; i < n; ++i)
        {
            if (hole && hole(i, j))
                continue;
            faces.push_back(closed({at(i, j), at(i + 1, j), at(i + 1, j + 1)}));
            faces.push_back(closed({at(i, j), at(i + 1, j + 1), at(i, j + 1)}));
        }
    }
    return faces;
}

std::vector<RingT> turned(std::vector<RingT> faces, PointT const& centre, double angle)
{
    for (RingT& face : faces)
        rotateRing(face, centre, angle);
    return faces;
}

std::vector<RingT> manyFaceIsland(std::string const& kind)
{
    if (kind == "grid")
        return triangleGrid(24, 0.1, 0.2, 0.03, 0.0);
    if (kind == "jittered grid")
        return triangleGrid(24, 0.1, 0.2, 0.03, 0.3);
    if (kind == "grid with holes")
        return triangleGrid(24, 0.1, 0.2, 0.03, 0.2,
                            [](int i, int j)
                            { return (i > 3 && i < 8 && j > 3 && j < 9) || (i == 15 && j > 2); });
    if (kind == "folded")
    {
        // A second layer over half of the first, turned, wound the other way.
        std::vector<RingT> faces = triangleGrid(24, 0.1, 0.2, 0.03, 0.2);
        for (RingT face : turned(triangleGrid(12, 0.3, 0.3, 0.03, 0.2), PointT(0.4, 0.4), 0.5))
        {
            std::reverse(face.begin(), face.end());
            faces.push_back(std::move(face));
        }
        return faces;
    }
    if (kind == "slivers and zero-area faces")
    {
        std::vector<RingT> faces = triangleGrid(16, 0.1, 0.2, 0.03, 0.2);
        for (int k = 0; k < 40; ++k)
        {
            double const x = 0.1 + 0.012 * k;
            faces.push_back(closed({{x, 0.2}, {x + 0.05, 0.15}, {x + 0.025, 0.175 + 1e-9}}));
            faces.push_back(closed({{x, 0.7}, {x, 0.75}, {x, 0.8}}));
        }
        return faces;
    }
    if (kind == "thinner than a raster row")
    {
        // 2,000 triangles in a strip 1e-4 high (a row at precision 500 is 2e-3).
        std::vector<RingT> faces;
        for (int k = 0; k < 1000; ++k)
        {
            double const x = 0.1 + 5e-4 * k;
            faces.push_back(closed({{x, 0.3}, {x + 5e-4, 0.3}, {x + 5e-4, 0.3001}}));
            faces.push_back(closed({{x, 0.3}, {x + 5e-4, 0.3001}, {x, 0.3001}}));
        }
        return faces;
    }
    // "shuffled": a jittered grid in random face order.
    std::vector<RingT> faces = triangleGrid(24, 0.1, 0.2, 0.03, 0.3);
    std::shuffle(faces.begin(), faces.end(), std::mt19937(3));
    return faces;
}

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

// A comb of `teeth` thin teeth of height 1 on a base, turned by `angle`
// about (0.5, 0.5); `touching`: the top of the middle tooth reaches the
// next tooth.
RingT comb(int teeth, double angle = 0.0, bool touching = false)
{
    double const width = 1.0 / (2.0 * teeth);
    std::vector<PointT> corners = {{-0.05, -0.05}, {1.05, -0.05}, {1.05, 0}};
    for (int t = teeth - 1; t >= 0; --t)
    {
        double const left = 2.0 * t * width;
        double const lean = touching && t == teeth / 2 ? width : 0.0;
        corners.insert(corners.end(),
                       {{left + width, 0}, {left + width + lean, 1}, {left + lean, 1}, {left, 0}});
    }
    corners.emplace_back(-0.05, 0);
    for (PointT& p : corners)
        p = {0.5 + (p.m_X - 0.5) * std::cos(angle) - (p.m_Y - 0.5) * std::sin(angle),
             0.5 + (p.m_X - 0.5) * std::sin(angle) + (p.m_Y - 0.5) * std::cos(angle)};
    return closed(corners);
}

// Corners alternating between radius 0.4 and 0.04 about (0.5, 0.5).
RingT denseStar(int n)
{
    std::vector<PointT> corners;
    for (int k = 0; k < n; ++k)
    {
        double const r = k % 2 == 0 ? 0.4 : 0.04;
        corners.emplace_back(0.5 + r * std::cos(2.0 * M_PI * k / n), 0.5 + r * std::sin(2.0 * M_PI * k / n));
    }
    return closed(corners);
}

// A ring without its closing point, from its least point on.
RingT fromLeast(RingT ring)
{
    ring.pop_back();
    auto const least = std::min_element(ring.begin(), ring.end(),
                                        [](PointT const& a, PointT const& b)
                                        { return a.m_X != b.m_X ? a.m_X < b.m_X : a.m_Y < b.m_Y; });
    std::rotate(ring.begin(), least, ring.end());
    return ring;
}

// One Clipper union of the face, as uniteFaces gives its areas.
PolygonArrayT::PolygonsT clipperUnion(RingT const& face)
{
    ClipperLib::Path path;
    ringToClipperPath(face, path, true);
    ClipperLib::Clipper clipper;
    clipper.AddPath(path, ClipperLib::ptSubject, true);
    ClipperLib::PolyTree united;
    clipper.Execute(ClipperLib::ctUnion, united, ClipperLib::pftNonZero, ClipperLib::pftNonZero);
    PolygonArrayT::PolygonsT polygons;
    for (ClipperLib::PolyNode const* outer : united.Childs)
        collectPolyTree(*outer, polygons, true);
    return polygons;
}

} // namespace

TEST(ShapeCoverOfManyFaces, CoversWhatOneUnionOfAllFacesCovers)
{
    for (std::string const kind : {"grid", "jittered grid", "grid with holes", "folded",
                                   "slivers and zero-area faces", "thinner than a raster row", "shuffled"})
    {
        SCOPED_TRACE(kind);
        std::vector<RingT> const faces = manyFaceIsland(kind);
        ShapeCoverT const cover = uniteFaces(faces);
        double area = 0.0;
        for (RingT const& face : faces)
            area += isThin(face) ? 0.0 : std::fabs(ringArea(face));
        // Folded faces count once: only the folded island covers less than
        // its faces' area.
        if (kind != "folded")
        {
            EXPECT_NEAR(areasOf(cover).area(), area, gridRounding(areasOf(cover)));
        }
        EXPECT_LT(differenceFromOneUnion(faces, areasOf(cover)), gridRounding(areasOf(cover)));
        std::size_t const thin = static_cast<std::size_t>(
            std::count_if(faces.begin(), faces.end(), [](RingT const& f) { return isThin(f); }));
        EXPECT_EQ(cover.m_Lines.size(), thin);
    }
}

// The result depends on the faces alone, not on how many threads unite them.
TEST(ShapeCoverOfManyFaces, TheSameAtAnyThreadCount)
{
    std::vector<RingT> const faces = manyFaceIsland("folded");
    std::vector<PolygonT> const expected = uniteFaces(faces).m_Areas;
    for (int const threads : {1, 2, 7})
    {
        oneapi::tbb::task_arena arena(threads);
        std::vector<PolygonT> found;
        arena.execute([&] { found = uniteFaces(faces).m_Areas; });
        EXPECT_EQ(found, expected) << threads << " threads";
    }
}

// Faces of a jittered grid far from the UV origin, where single-precision
// UVs lie on a grid of 1/128: most collapse onto one another, into lines
// that share their edges.
std::vector<RingT> collapsedFaces()
{
    std::vector<RingT> faces = triangleGrid(21, 1e5, 1e5, 0.03 / 21, 0.3);
    for (RingT& face : faces)
    {
        for (PointT& p : face)
            p = PointT(static_cast<float>(p.m_X), static_cast<float>(p.m_Y));
    }
    return faces;
}

// Grown, they hold every point within the distance of every face, and
// nothing much beyond it.
TEST(ShapeCoverOfManyFaces, FacesCollapsedIntoLinesGrowAllRound)
{
    std::vector<RingT> const faces = collapsedFaces();
    ShapeCoverT const cover = uniteFaces(faces);
    ASSERT_GT(cover.m_Lines.size(), faces.size() / 2);
    BoxT facesBox = BoxT::flippedBox();
    for (RingT const& face : faces)
    {
        for (PointT const& p : face)
            facesBox.combine(BoxT(p, p));
    }
    for (double const distance : {0.0, 0.0015, 0.01})
    {
        SCOPED_TRACE(distance);
        double const grown = std::max(distance, kMinLineGrowth);
        PolygonArrayT const polygons = growCover(cover, distance);
        expectGrownAround(polygons, faces, grown);
        // Mitred corners reach out at most twice the distance.
        BoxT const box = polygons.bbox();
        EXPECT_GE(box.m_Min.m_X, facesBox.m_Min.m_X - 2 * grown);
        EXPECT_GE(box.m_Min.m_Y, facesBox.m_Min.m_Y - 2 * grown);
        EXPECT_LE(box.m_Max.m_X, facesBox.m_Max.m_X + 2 * grown);
        EXPECT_LE(box.m_Max.m_Y, facesBox.m_Max.m_Y + 2 * grown);
    }
}

// Thousands of faces without width strung out along u, every edge spanning
// the height (a seam's collapsed faces): their lines grow run by run, the
// runs not united, and still hold every point within the distance.
TEST(ShapeCoverOfManyFaces, ManyLinesGrowInRunsThatHoldTheDistance)
{
    int const n = 6000;
    std::vector<RingT> faces;
    for (int k = 0; k < n; ++k)
    {
        PointT const a(k / double(n), (k % 2) * 0.01);
        PointT const b((k + 1) / double(n), ((k + 1) % 2) * 0.01);
        faces.push_back(closed({a, b, a}));
    }
    // Two squares, one overlapping the lines: areas still unite.
    std::vector<RingT> const squares = {closed({{0.5, 0.0}, {0.52, 0.0}, {0.52, 0.02}, {0.5, 0.02}}),
                                        closed({{0.51, 0.01}, {0.53, 0.01}, {0.53, 0.03}, {0.51, 0.03}})};
    faces.insert(faces.end(), squares.begin(), squares.end());
    ShapeCoverT const cover = uniteFaces(faces);
    ASSERT_FALSE(cover.m_Lines.empty());
    // Faces where runs of 256 edges meet, and between.
    std::vector<RingT> sample;
    for (int k = 0; k < n; ++k)
        if (k % 128 <= 1 || k % 128 == 127)
            sample.push_back(faces[static_cast<std::size_t>(k)]);
    for (double const distance : {0.0, 0.0015})
    {
        SCOPED_TRACE(distance);
        PolygonArrayT const grown = growCover(cover, distance);
        EXPECT_FALSE(grown.isMerged());
        expectGrownAround(grown, sample, std::max(distance, kMinLineGrowth));
        if (distance > 0.0)
            expectGrownAround(grown, squares, distance);
        // Mitred and squared ends reach out at most twice the distance.
        BoxT const box = grown.bbox();
        EXPECT_LE(box.width(), 1.0 + 4 * std::max(distance, kMinLineGrowth) + 1e-9);
    }
    std::function<bool()> const cancelled = [] { return true; };
    EXPECT_THROW(growCover(cover, 0.0015, &cancelled), OpCancelledExceptionT);
}

// A cancel reaches the union and the growth at any of the moments they ask
// for it, and ends them.
TEST(ShapeCoverOfManyFaces, ACancelEndsTheUnionAndTheGrowthWheneverItComes)
{
    std::vector<RingT> const faces = manyFaceIsland("jittered grid");
    ShapeCoverT const collapsed = uniteFaces(collapsedFaces());
    ShapeCoverT const longRing = uniteFaces({wavyRing(20000)});
    std::vector<RingT> const longFace = {comb(7499)};
    std::function<void(std::function<bool()> const*)> const steps[] = {
        [&](std::function<bool()> const* cancelled) { uniteFaces(faces, cancelled); },
        [&](std::function<bool()> const* cancelled) { uniteFaces(longFace, cancelled); },
        [&](std::function<bool()> const* cancelled) { growCover(collapsed, 0.001, cancelled); },
        [&](std::function<bool()> const* cancelled) { growCover(longRing, 0.0015, cancelled); },
    };
    for (auto const& step : steps)
    {
        std::atomic<int> asked{0};
        std::function<bool()> const never = [&asked]
        {
            ++asked;
            return false;
        };
        step(&never);
        int const asks = asked.load();
        ASSERT_GT(asks, 2);
        for (int const answeredFalse : {0, asks / 2, asks - 1})
        {
            std::atomic<int> count{0};
            std::function<bool()> const cancelled = [&count, answeredFalse]
            { return count++ >= answeredFalse; };
            EXPECT_THROW(step(&cancelled), OpCancelledExceptionT) << answeredFalse;
        }
    }
}

// One face whose union would keep Clipper busy in one call that no cancel
// reaches (seconds for a comb of 30,000 corners): a comb of 10,000 corners,
// along the axes or turned, and a star of thin spikes are their own union,
// the points of Clipper's union from a corner of their own, and hear the
// cancel as they are tested. A comb whose tooth touches the next is not,
// and Clipper unites it.
TEST(ShapeCover, AFaceClipperTakesLongToUniteIsItsOwnUnion)
{
    struct CaseT
    {
        char const* m_Name;
        RingT m_Face;
        bool m_Simple;
    };
    std::vector<CaseT> const cases = {
        {"a comb", comb(2500), true},
        {"a comb turned", comb(2500, 0.3), true},
        {"a dense star", denseStar(10000), true},
        {"a comb whose tooth touches the next", comb(2500, 0.0, true), false},
    };
    for (CaseT const& c : cases)
    {
        int asks = 0;
        std::function<bool()> const never = [&asks]
        {
            ++asks;
            return false;
        };
        ShapeCoverT const cover = uniteFaces({c.m_Face}, &never);
        PolygonArrayT::PolygonsT const expected = clipperUnion(c.m_Face);
        EXPECT_TRUE(cover.m_Lines.empty()) << c.m_Name;
        ASSERT_EQ(cover.m_Areas.size(), expected.size()) << c.m_Name;
        for (std::size_t i = 0; i < expected.size(); ++i)
        {
            EXPECT_EQ(cover.m_Areas[i].m_Inners, expected[i].m_Inners) << c.m_Name;
            EXPECT_EQ(fromLeast(cover.m_Areas[i].m_Outer), fromLeast(expected[i].m_Outer)) << c.m_Name;
        }
        if (c.m_Simple)
            EXPECT_GT(asks, 2) << c.m_Name;
    }
}

// ---- faces that cross themselves ----------------------------------------------------
//
// A face covers what its edges enclose whichever way they wind: each case is
// covered as the simple faces of its lobes are, alone and over a square.

TEST(ShapeCover, FacesThatCrossThemselvesCoverTheirLobes)
{
    // The crossing of the diagonals of a quad (0,0) (0.4,0.2) (0.4,0) (0,0.1).
    PointT const crossing(0.4 / 3.0, 0.2 / 3.0);
    std::vector<PointT> star;
    std::vector<PointT> starOutline;
    for (int k = 0; k < 5; ++k)
    {
        double const a = M_PI / 2 + 4 * M_PI * k / 5;
        star.emplace_back(0.2 + 0.15 * std::cos(a), 0.2 + 0.15 * std::sin(a));
    }
    double const inner = 0.15 * std::cos(2 * M_PI / 5) / std::cos(M_PI / 5);
    for (int k = 0; k < 10; ++k)
    {
        double const a = M_PI / 2 + M_PI * k / 5;
        double const r = k % 2 == 0 ? 0.15 : inner;
        starOutline.emplace_back(0.2 + r * std::cos(a), 0.2 + r * std::sin(a));
    }
    struct Case
    {
        char const* name;
        std::vector<PointT> face;
        std::vector<std::vector<PointT>> lobes;
    } const cases[] = {
        {"bowtie, lobes cancel",
         {{0, 0}, {0.2, 0.2}, {0.2, 0}, {0, 0.2}},
         {{{0, 0}, {0.1, 0.1}, {0, 0.2}}, {{0.1, 0.1}, {0.2, 0.2}, {0.2, 0}}}},
        {"crossed quad of net area",
         {{0, 0}, {0.4, 0.2}, {0.4, 0}, {0, 0.1}},
         {{{0, 0}, crossing, {0, 0.1}}, {crossing, {0.4, 0.2}, {0.4, 0}}}},
        {"pentagram", star, {starOutline}},
        {"square traced twice",
         {{0, 0}, {0.2, 0}, {0.2, 0.2}, {0, 0.2}, {0, 0}, {0.2, 0}, {0.2, 0.2}, {0, 0.2}},
         {{{0, 0}, {0.2, 0}, {0.2, 0.2}, {0, 0.2}}}},
    };
    RingT const square = closed({{0.02, 0.02}, {0.12, 0.02}, {0.12, 0.12}, {0.02, 0.12}});
    for (Case const& c : cases)
    {
        for (bool const overSquare : {false, true})
        {
            SCOPED_TRACE(std::string(c.name) + (overSquare ? " over a square" : ""));
            std::vector<RingT> faces = {closed(c.face)};
            std::vector<RingT> lobes;
            for (std::vector<PointT> const& lobe : c.lobes)
                lobes.push_back(closed(lobe));
            if (overSquare)
            {
                faces.insert(faces.begin(), square);
                lobes.push_back(square);
            }
            ShapeCoverT const cover = uniteFaces(faces);
            ShapeCoverT const expected = uniteFaces(lobes);
            EXPECT_TRUE(cover.m_Lines.empty());
            EXPECT_NEAR(areasOf(cover).area(), areasOf(expected).area(), gridRounding(areasOf(expected)));
            EXPECT_LT(differenceFromOneUnion(lobes, areasOf(cover)), gridRounding(areasOf(expected)));
        }
    }
}

// Where a face with area runs out and straight back (a spike out of it or
// into it, a bridge between two lobes, a spike along the line of an edge or
// back through a corner of its own), every corner and edge still takes room,
// also far from the origin; a face traced twice the same way has no such
// part.
TEST(ShapeCover, FacesThatDoubleBackKeepEveryCorner)
{
    // Two 0.1 squares 0.3 apart, a line out from the middle of one's right
    // side to the other's left side and back.
    std::vector<PointT> bridge = {{0, 0}, {0.1, 0}, {0.1, 0.05}, {0.4, 0.05}, {0.4, 0}, {0.5, 0}};
    bridge.insert(bridge.end(), {{0.5, 0.1}, {0.4, 0.1}, {0.4, 0.05}, {0.1, 0.05}, {0.1, 0.1}, {0, 0.1}});
    struct Case
    {
        char const* name;
        std::vector<PointT> face;
        bool doublesBack;
    } const cases[] = {
        {"spike out of a corner", {{0, 0}, {0.3, 0}, {0.3, 0.3}, {0, 0.3}, {0, 0.8}, {0, 0.3}}, true},
        {"spike out of an edge",
         {{0, 0}, {0.3, 0}, {0.3, 0.1}, {0.6, 0.2}, {0.3, 0.1}, {0.3, 0.3}, {0, 0.3}},
         true},
        {"spike back through a corner",
         {{0, 0}, {0.3, 0}, {0.3, 0.3}, {0.2, 0.5}, {0.1, 0.7}, {0.2, 0.5}, {0.3, 0.3}, {0, 0.3}},
         true},
        {"spike along an edge's line", {{0, 0}, {0.3, 0}, {0.3, 0.3}, {0, 0.3}, {-0.4, 0.3}, {0, 0.3}}, true},
        {"spike into the face",
         {{0, 0}, {0.3, 0}, {0.3, 0.3}, {0.15, 0.3}, {0.15, 0.1}, {0.15, 0.3}, {0, 0.3}},
         true},
        {"two lobes and a bridge", bridge, true},
        {"square traced twice",
         {{0, 0}, {0.2, 0}, {0.2, 0.2}, {0, 0.2}, {0, 0}, {0.2, 0}, {0.2, 0.2}, {0, 0.2}},
         false},
    };
    for (Case const& c : cases)
    {
        for (PointT const& at : {PointT(0, 0), PointT(-0.7, 0.2), PointT(1e5, -1e5)})
        {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(at.m_X));
            std::vector<PointT> corners;
            for (PointT const& p : c.face)
                corners.emplace_back(p.m_X + at.m_X, p.m_Y + at.m_Y);
            std::vector<RingT> const faces = {closed(corners)};
            ShapeCoverT const cover = uniteFaces(faces);
            EXPECT_FALSE(cover.m_Areas.empty());
            EXPECT_EQ(!cover.m_Lines.empty(), c.doublesBack);
            for (double distance : {1e-6, 0.0015})
            {
                SCOPED_TRACE(distance);
                expectGrownAround(growCover(cover, distance), faces, distance);
            }
        }
    }
}

// A face that crosses itself with lobes too thin to hold area is a line.
TEST(ShapeCover, AThinBowtieIsALine)
{
    std::vector<RingT> const faces = {closed({{0, 0}, {0.2, 1e-9}, {0.2, 0}, {0, 1e-9}})};
    ShapeCoverT const cover = uniteFaces(faces);
    EXPECT_TRUE(cover.m_Areas.empty());
    EXPECT_EQ(cover.m_Lines.size(), 1u);
    expectGrownAround(growCover(cover, 0.001), faces, 0.001);
}

namespace
{

// A strip along a zigzag of `teeth` teeth from (u, v), each tooth `width`
// wide and `height` high: the lower side's corners, then the upper side's
// back, the upper side the lower one moved by (du, dv). All in units of
// Clipper's grid (2^-24 UV), so that the strip lies on the grid as given.
RingT zigzagStrip(int teeth, double width, double height, double du, double dv)
{
    double const u = 6710886.0;
    double const v = 5033164.0;
    std::vector<PointT> corners;
    for (int k = 0; k <= teeth; ++k)
        corners.emplace_back((u + k * width) * kClipperUnit, (v + (k % 2) * height) * kClipperUnit);
    for (int k = teeth; k >= 0; --k)
        corners.emplace_back((u + k * width + du) * kClipperUnit, (v + (k % 2) * height + dv) * kClipperUnit);
    return closed(corners);
}

} // namespace

// Strips thinner across than Clipper's grid, whose union alone keeps part of
// them or nothing and whose union with other faces kept nothing: a zigzag
// of steep teeth (simple, its sides 4 units apart upright, under one unit
// across), strips of a few teeth whose sides touch or cross on the grid,
// and one wide on average whose rising teeth are slivers that cross
// themselves. Alone and sharing a corner with a square, every corner and
// edge of every face takes room.
TEST(ShapeCover, FacesThinnerAcrossThanTheGridTakeRoom)
{
    struct Case
    {
        char const* name;
        RingT strip;
    } const cases[] = {
        {"zigzag of 50 steep teeth", zigzagStrip(50, 83886, 1677721, 0, 4)},
        {"strip crossing itself", zigzagStrip(4, 167772, 671088, -1, 3)},
        {"strip touching itself", zigzagStrip(5, 83886.7, 671088, 0.7, 0.4)},
        {"strip of 10 teeth touching itself", zigzagStrip(10, 20000.3, 167772, 0.3, 1.5)},
        {"strip whose rising teeth cross themselves", zigzagStrip(5, 1065000, 1914000, 8, 14)},
    };
    for (Case const& c : cases)
    {
        PointT const& corner = c.strip.front();
        RingT const square = closed({{corner.m_X - 0.1, corner.m_Y - 0.1},
                                     {corner.m_X, corner.m_Y - 0.1},
                                     corner,
                                     {corner.m_X - 0.1, corner.m_Y}});
        for (bool const withSquare : {false, true})
        {
            std::vector<RingT> faces = {c.strip};
            if (withSquare)
                faces.push_back(square);
            ShapeCoverT const cover = uniteFaces(faces);
            for (double const distance : {1e-6, 0.003})
            {
                SCOPED_TRACE(std::string(c.name) + (withSquare ? " with a square" : "") + ", distance " +
                             std::to_string(distance));
                try
                {
                    expectGrownAround(growCover(cover, distance), faces, distance);
                }
                catch (std::exception const& e)
                {
                    ADD_FAILURE() << e.what();
                }
            }
        }
    }
}

// A face Clipper would take long to unite (a zigzag of 2,500 teeth, 4 units
// apart upright) is its own union, exact however thin; but where covers are
// appended (a merged island), grown by no margin beside another's lines,
// their union would lose what is thinner than the grid across.
TEST(ShapeCover, ALongThinFaceTakesRoomInAppendedCovers)
{
    RingT const zigzag = zigzagStrip(2500, 1678, 1677721, 0, 4);
    ShapeCoverT cover = uniteFaces({zigzag});
    cover.append(uniteFaces({closed({{0.9, 0.9}, {0.95, 0.95}, {0.9, 0.9}})}));
    PolygonArrayT const grown = growCover(cover, 0.0);
    for (std::size_t i = 0; i < zigzag.size(); i += 7)
        EXPECT_TRUE(covers(grown, zigzag[i])) << "corner " << i;
}

// A face of very many corners grows piece by piece, a cancel heard between
// the pieces, and still holds every point within the distance.
TEST(ShapeCover, ManyCornersGrowInPiecesThatHoldTheDistance)
{
    std::vector<RingT> const faces = {wavyRing(100000)};
    ShapeCoverT const cover = uniteFaces(faces);
    double const distance = 0.0015;
    PolygonArrayT const grown = growCover(cover, distance);
    // Around corners all along the ring, every 4096 corners from either end,
    // and between.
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

    // Beside it, faces of few corners still grow whole, the large face in
    // pieces.
    std::vector<RingT> const beside = {closed({{1.0, 0.0}, {1.1, 0.0}, {1.1, 0.1}, {1.0, 0.1}}),
                                       closed({{1.2, 0.0}, {1.3, 0.0}, {1.25, 0.1}})};
    std::vector<RingT> all = beside;
    all.push_back(faces[0]);
    PolygonArrayT const both = growCover(uniteFaces(all), distance);
    expectGrownAround(both, beside, distance);
    EXPECT_TRUE(covers(both, faces[0][1500]));
}

namespace
{

// A ring of quads between radii 0.3 and 0.4 about (u, v); jag moves every
// other corner of both circles outwards by that much (a saw edge).
std::vector<RingT> quadRing(int quads, double u, double v, double jag)
{
    auto const corner = [&](double radius, int k)
    {
        double const a = 2.0 * M_PI * (k % quads) / quads;
        double const r = radius + (k % 2 == 1 ? jag : 0.0);
        return PointT(u + r * std::cos(a), v + r * std::sin(a));
    };
    std::vector<RingT> faces;
    for (int k = 0; k < quads; ++k)
        faces.push_back(closed({corner(0.3, k), corner(0.4, k), corner(0.4, k + 1), corner(0.3, k + 1)}));
    return faces;
}

std::size_t pointsOf(PolygonArrayT const& polygons)
{
    std::size_t count = 0;
    for (PolygonT const& polygon : polygons.polygons().get())
    {
        count += polygon.m_Outer.size();
        for (RingT const& hole : polygon.m_Inners)
            count += hole.size();
    }
    return count;
}

} // namespace

// A long outline whose edges are short beside the distance (a ring of
// thousands of quads) grows from a thinned outline: every point within the
// distance of a face is still covered, and so is every face, the ring's
// hole stays open, and the result is little larger than the exact growth.
// A smooth ring thins to few points; a saw edge whose teeth stand out
// further than the thinning keeps them and is covered all the same.
TEST(ShapeCoverOfManyFaces, LongOutlinesGrowThinnedAndHoldTheDistance)
{
    struct Case
    {
        char const* name;
        int quads;
        double jag;
        bool thins;
    } const cases[] = {
        {"smooth ring", 8000, 0.0, true},
        {"saw-edged ring", 3000, 0.002, false},
    };
    for (Case const& c : cases)
    {
        for (PointT const& at : {PointT(0.5, 0.5), PointT(-3e4, 1e4)})
        {
            std::vector<RingT> const faces = quadRing(c.quads, at.m_X, at.m_Y, c.jag);
            ShapeCoverT const cover = uniteFaces(faces);
            ASSERT_EQ(cover.m_Areas.size(), 1u);
            ASSERT_EQ(cover.m_Areas[0].m_Inners.size(), 1u);
            double const perimeter = areasOf(cover).perimeter();
            for (double const distance : {0.0015, 0.02})
            {
                SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(at.m_X) + ", distance " +
                             std::to_string(distance));
                PolygonArrayT const grown = growCover(cover, distance);
                std::vector<RingT> sample;
                for (std::size_t i = 0; i < faces.size(); i += 97)
                    sample.push_back(faces[i]);
                expectGrownAround(grown, sample, distance);
                for (RingT const& face : sample)
                {
                    PointT const middle((face[0].m_X + face[2].m_X) / 2, (face[0].m_Y + face[2].m_Y) / 2);
                    EXPECT_TRUE(covers(grown, middle));
                }
                EXPECT_FALSE(covers(grown, at));
                // The thinning adds 1/64 of the distance; a saw's mitres reach further.
                if (c.jag == 0.0)
                    EXPECT_FALSE(covers(grown, PointT(at.m_X + 0.3 - 1.03 * distance, at.m_Y)));

                PolygonArrayT exact;
                areasOf(cover).offset(exact, distance);
                double const extra = grown.area() - exact.area();
                EXPECT_GE(extra, -1e-9);
                EXPECT_LT(extra, perimeter * distance / 16.0);
                if (c.thins)
                    EXPECT_LT(pointsOf(grown), pointsOf(areasOf(cover)) / 8);
            }
        }
    }

    // A ring of one point left in a long polygon (no union makes one) is no
    // hole and no run.
    ShapeCoverT cover;
    cover.m_Areas.push_back(PolygonT{wavyRing(5000), {RingT{PointT(0.5, 0.5)}}});
    PolygonArrayT const grown = growCover(cover, 0.02);
    EXPECT_TRUE(covers(grown, PointT(0.5, 0.5)));
    expectGrownAround(grown, {cover.m_Areas[0].m_Outer}, 0.02);
}
