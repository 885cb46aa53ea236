// The outline extraction's boundary shortcut (topo_growth_index.hpp) against
// the plain test of every edge: the same polygons and the same faces set
// aside on meshes with folds, flips, seams and slivers; and work that grows
// with the faces where the plain test's grows with their square.

#include "island/topology/outline_extraction.hpp"

#include "island/topology/outline_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

using namespace tgrx_core;
using namespace outline_fixtures;
using mesh_fixtures::gridTriangles;

namespace
{

double const kTwoPi = 2.0 * std::acos(-1.0);

struct ExtractionT
{
    std::vector<PolygonT> m_Polygons;
    std::vector<std::int32_t> m_SetAside;
    std::int64_t m_Examined = 0;
};

ExtractionT extract(OutlineMeshT& mesh, TopoEdgeTestT test)
{
    TopoChunkDataT data = mesh.data();
    TopoParserHelperT helper;
    TopoFaceMapT faces = makeFaceMap(data);
    TopoOutlineExtractorT extractor(faces, data, &helper, test);
    ExtractionT out;
    out.m_Polygons = polygonsOf(extractor.extractAll());
    for (auto const& [id, face] : faces)
        out.m_SetAside.push_back(id);
    std::sort(out.m_SetAside.begin(), out.m_SetAside.end());
    out.m_Examined = extractor.edgesExamined();
    return out;
}

::testing::AssertionResult sameExtraction(ExtractionT const& a, ExtractionT const& b)
{
    if (a.m_SetAside != b.m_SetAside)
        return ::testing::AssertionFailure() << "different faces set aside";
    if (a.m_Polygons.size() != b.m_Polygons.size())
        return ::testing::AssertionFailure() << a.m_Polygons.size() << " polygons against " << b.m_Polygons.size();
    for (std::size_t i = 0; i < a.m_Polygons.size(); ++i)
        if (a.m_Polygons[i].m_Outer != b.m_Polygons[i].m_Outer || a.m_Polygons[i].m_Inners != b.m_Polygons[i].m_Inners)
            return ::testing::AssertionFailure() << "polygon " << i << " differs";
    return ::testing::AssertionSuccess();
}

// n triangles around (0.5, 0.5) turning by `turn` in all (beyond 2 pi they
// fold over the first ones), radius per spoke; closed: the last spoke is the
// first (turn 2 pi).
void fan(OutlineMeshT& mesh, int n, double turn, bool closed, std::function<double(int)> const& radius)
{
    int const centre = mesh.vert(0.5, 0.5);
    auto rim = [&](int k)
    {
        double const a = turn * k / n;
        return mesh.vert(0.5 + radius(k) * std::cos(a), 0.5 + radius(k) * std::sin(a));
    };
    int const first = rim(0);
    int previous = first;
    for (int k = 1; k <= n; ++k)
    {
        int const next = closed && k == n ? first : rim(k);
        mesh.face({centre, previous, next});
        previous = next;
    }
}

// segments quads (or twice as many triangles) between two circles; a twist
// per segment turns the outer corners (beyond a segment's angle they fold).
void ring(OutlineMeshT& mesh, int segments, bool triangles, std::function<double(int)> const& twist)
{
    std::vector<int> inner, outer;
    for (int k = 0; k < segments; ++k)
    {
        double const a = kTwoPi * k / segments;
        double const b = a + twist(k);
        inner.push_back(mesh.vert(0.5 + 0.3 * std::cos(a), 0.5 + 0.3 * std::sin(a)));
        outer.push_back(mesh.vert(0.5 + 0.4 * std::cos(b), 0.5 + 0.4 * std::sin(b)));
    }
    for (int k = 0; k < segments; ++k)
    {
        int const next = (k + 1) % segments;
        auto const i0 = inner[static_cast<std::size_t>(k)], o0 = outer[static_cast<std::size_t>(k)];
        auto const i1 = inner[static_cast<std::size_t>(next)], o1 = outer[static_cast<std::size_t>(next)];
        if (triangles)
        {
            mesh.face({i0, o0, o1});
            mesh.face({i0, o1, i1});
        }
        else
        {
            mesh.face({i0, o0, o1, i1});
        }
    }
}

void checkSame(OutlineMeshT& mesh)
{
    ExtractionT const plain = extract(mesh, TopoEdgeTestT::EVERY_EDGE);
    ExtractionT const shortcut = extract(mesh, TopoEdgeTestT::BOUNDARY_SHORTCUT);
    ASSERT_TRUE(sameExtraction(plain, shortcut));
}

// Runs build(mesh, random, run) for each run and compares the two tests on
// the mesh, up to the first difference.
void checkRuns(unsigned seed, int runs, std::function<void(OutlineMeshT&, std::mt19937&, int)> const& build)
{
    std::mt19937 random(seed);
    for (int run = 0; run < runs; ++run)
    {
        SCOPED_TRACE("run " + std::to_string(run));
        OutlineMeshT mesh;
        build(mesh, random, run);
        if (mesh.m_Faces.empty())
            continue;
        checkSame(mesh);
        if (::testing::Test::HasFatalFailure())
            return;
    }
}

double unit(std::mt19937& random)
{
    return std::uniform_real_distribution<double>(0.0, 1.0)(random);
}

int between(std::mt19937& random, int lo, int hi)
{
    return std::uniform_int_distribution<int>(lo, hi)(random);
}

} // namespace

// Triangle grids edited carelessly: corners moved far enough to fold faces
// over their neighbours, faces flipped or removed, and seams (a corner
// repeated as a second vertex at the same place, so that faces meet there
// without sharing it).
TEST(TopoGrowthIndex, PerturbedGridsGiveThePlainTestsPolygons)
{
    checkRuns(4711u, 300,
              [](OutlineMeshT& mesh, std::mt19937& random, int run)
              {
                  int const nx = between(random, 3, 10);
                  int const ny = between(random, 3, 10);
                  double const jitter = run % 3 == 0 ? 0.0 : 1.5 * unit(random); // above 0.5 faces fold
                  double const flipped = run % 4 == 0 ? 0.0 : 0.1 * unit(random);
                  double const removed = 0.2 * unit(random);
                  double const seams = run % 2 == 0 ? 0.0 : 0.2 * unit(random);
                  std::vector<int> base, twin;
                  for (int y = 0; y < ny; ++y)
                      for (int x = 0; x < nx; ++x)
                      {
                          double const u = (x + jitter * (unit(random) - 0.5)) / 8.0;
                          double const v = (y + jitter * (unit(random) - 0.5)) / 8.0;
                          base.push_back(mesh.vert(u, v));
                          twin.push_back(unit(random) < seams ? mesh.vert(u, v) : -1);
                      }
                  auto corner = [&](int i)
                  {
                      auto const k = static_cast<std::size_t>(i);
                      return twin[k] >= 0 && unit(random) < 0.5 ? twin[k] : base[k];
                  };
                  for (std::vector<int> tri : gridTriangles(nx, ny))
                  {
                      if (unit(random) < removed)
                          continue;
                      if (unit(random) < flipped)
                          std::swap(tri[1], tri[2]);
                      mesh.face({corner(tri[0]), corner(tri[1]), corner(tri[2])});
                  }
              });
}

// Fans that close, stay open, or turn on over their first triangles; with
// spokes of random lengths (some corners beyond their neighbours' edges).
TEST(TopoGrowthIndex, FansGiveThePlainTestsPolygons)
{
    checkRuns(99u, 200,
              [](OutlineMeshT& mesh, std::mt19937& random, int run)
              {
                  int const n = between(random, 3, 60);
                  bool const closed = run % 3 == 0;
                  double const turn = closed ? kTwoPi : kTwoPi * (0.3 + 1.5 * unit(random));
                  double const spread = run % 2 == 0 ? 0.0 : unit(random);
                  std::vector<double> radii;
                  for (int k = 0; k <= n; ++k)
                      radii.push_back(0.4 * (1.0 - spread * unit(random)));
                  fan(mesh, n, turn, closed, [&](int k) { return radii[static_cast<std::size_t>(k)]; });
              });
}

// Rings of quads and of triangles, straight or twisted until segments fold
// over their neighbours.
TEST(TopoGrowthIndex, RingsGiveThePlainTestsPolygons)
{
    checkRuns(2025u, 200,
              [](OutlineMeshT& mesh, std::mt19937& random, int run)
              {
                  int const n = between(random, 3, 80);
                  double const twist = run % 3 == 0 ? 0.0 : 3.0 * unit(random) * kTwoPi / n;
                  std::vector<double> twists;
                  for (int k = 0; k < n; ++k)
                      twists.push_back(twist * unit(random));
                  ring(mesh, n, run % 2 == 0, [&](int k) { return twists[static_cast<std::size_t>(k)]; });
              });
}

// Faces over a coarse grid of positions: coincident, collinear and crossing
// corners, faces touching at corners they do not share.
TEST(TopoGrowthIndex, RandomFaceSetsGiveThePlainTestsPolygons)
{
    checkRuns(31337u, 600,
              [](OutlineMeshT& mesh, std::mt19937& random, int)
              {
                  for (int f = between(random, 2, 14); f > 0; --f)
                  {
                      std::vector<std::pair<double, double>> corners;
                      for (int k = between(random, 3, 6); k > 0; --k)
                      {
                          double const u = between(random, 0, 5) * 0.2 + (unit(random) < 0.1 ? 1e-6 : 0.0);
                          corners.emplace_back(u, between(random, 0, 5) * 0.2);
                      }
                      mesh.faceAt(corners);
                  }
              });
}

// A clean grid of triangles with a few faces added that fold over it:
// copies of its faces (some flipped), triangles over nearby corners, and
// triangles with a new corner inside a face, on an edge, or at a corner's
// place (a seam).
TEST(TopoGrowthIndex, GridsWithFoldedExtrasGiveThePlainTestsPolygons)
{
    checkRuns(1234u, 1500,
              [](OutlineMeshT& mesh, std::mt19937& random, int)
              {
                  int const nx = between(random, 3, 7);
                  int const ny = between(random, 3, 7);
                  for (int y = 0; y < ny; ++y)
                      for (int x = 0; x < nx; ++x)
                          mesh.vert(x / 8.0, y / 8.0);
                  std::vector<std::vector<int>> const triangles = gridTriangles(nx, ny);
                  std::vector<std::vector<int>> faces = triangles;
                  auto anyTriangle = [&] { return static_cast<std::size_t>(between(random, 0, static_cast<int>(triangles.size()) - 1)); };
                  for (int e = between(random, 1, 4); e > 0; --e)
                  {
                      std::vector<int> tri = triangles[anyTriangle()];
                      auto point = [&](int i) { return mesh.m_Verts[static_cast<std::size_t>(i)]; };
                      switch (between(random, 0, 3))
                      {
                      case 0: // a copy, flipped or not
                          if (unit(random) < 0.5)
                              std::swap(tri[1], tri[2]);
                          break;
                      case 1: // a corner moved to another corner of the grid
                          tri[static_cast<std::size_t>(between(random, 0, 2))] = between(random, 0, nx * ny - 1);
                          break;
                      case 2: // a new corner inside the triangle or on its edge
                      {
                          double const s = unit(random) < 0.5 ? 0.5 : unit(random);
                          double const t = unit(random) < 0.5 ? 0.0 : unit(random) * (1.0 - s);
                          UvVertT const a = point(tri[0]), b = point(tri[1]), c = point(tri[2]);
                          tri[2] = mesh.vert(a.m_U + s * (b.m_U - a.m_U) + t * (c.m_U - a.m_U),
                                             a.m_V + s * (b.m_V - a.m_V) + t * (c.m_V - a.m_V));
                          break;
                      }
                      default: // a seam: a new vertex at a corner's place
                      {
                          auto const k = static_cast<std::size_t>(between(random, 0, 2));
                          UvVertT const p = point(tri[k]);
                          tri[k] = mesh.vert(p.m_U, p.m_V);
                          break;
                      }
                      }
                      if (tri[0] == tri[1] || tri[1] == tri[2] || tri[0] == tri[2])
                          continue;
                      faces.insert(faces.begin() + static_cast<std::ptrdiff_t>(anyTriangle() % faces.size()), tri);
                  }
                  for (std::vector<int> const& f : faces)
                      mesh.face(f);
              });
}

// Small folds whose outcome depends on the order the faces are met in (the
// order of hash containers, so every order of the faces is tried): a
// triangle with its flipped copy, which covers it from the same side and so
// leaves no boundary around it, and a neighbour over it; a triangle with a
// neighbour and a second neighbour folded back over both.
TEST(TopoGrowthIndex, SmallFoldsGiveThePlainTestsPolygonsInEveryOrder)
{
    using FacesT = std::vector<std::vector<std::pair<double, double>>>;
    std::vector<FacesT> const cases = {
        // H, its flipped copy, a neighbour K below, and G hanging from K over H.
        {{{0, 0}, {1, 0}, {0, 1}}, {{0, 0}, {0, 1}, {1, 0}}, {{1, 0}, {0, 0}, {0.5, -1}},
         {{0, 0}, {0.5, -1}, {0.2, 0.5}}},
        // A strip of two triangles and a third folded back over the first.
        {{{0, 0}, {1, 0}, {0, 1}}, {{1, 0}, {1, 1}, {0, 1}}, {{1, 1}, {0.2, 0.2}, {0, 1}}},
        // A fan of three whose third triangle turns back over the first.
        {{{0, 0}, {1, 0}, {1, 1}}, {{0, 0}, {1, 1}, {0, 1}}, {{0, 0}, {0, 1}, {0.8, 0.3}}},
    };
    for (std::size_t c = 0; c < cases.size(); ++c)
    {
        std::vector<std::size_t> order(cases[c].size());
        std::iota(order.begin(), order.end(), 0);
        do
        {
            SCOPED_TRACE("case " + std::to_string(c));
            OutlineMeshT mesh;
            for (std::size_t const f : order)
                mesh.faceAt(cases[c][f]);
            checkSame(mesh);
            if (HasFatalFailure())
                return;
        } while (std::next_permutation(order.begin(), order.end()));
    }
}

// The work of the extraction: edges looked at per face stay bounded on fans
// and rings, whose long and converging edges overlap in boxes by the
// hundreds. The plain test looks at a number of edges that grows with the
// square of the faces there: 1,000 per face on a fan of 2,000 triangles,
// 42 per face on the rings of 2,000 faces and four times that at 8,000.
TEST(TopoGrowthIndex, WorkGrowsWithTheFacesOnFansAndRings)
{
    struct ShapeT
    {
        char const* m_Name;
        std::function<void(OutlineMeshT&, int)> m_Build;
    };
    std::vector<ShapeT> const shapes = {
        {"fan", [](OutlineMeshT& m, int faces) { fan(m, faces, kTwoPi, true, [](int) { return 0.4; }); }},
        {"ring of triangles", [](OutlineMeshT& m, int faces) { ring(m, faces / 2, true, [](int) { return 0.0; }); }},
        {"ring of quads", [](OutlineMeshT& m, int faces) { ring(m, faces, false, [](int) { return 0.0; }); }},
    };
    for (ShapeT const& shape : shapes)
    {
        SCOPED_TRACE(shape.m_Name);
        std::vector<std::int64_t> work;
        for (int const faces : {2000, 8000})
        {
            OutlineMeshT mesh;
            shape.m_Build(mesh, faces);
            ExtractionT const result = extract(mesh, TopoEdgeTestT::BOUNDARY_SHORTCUT);
            EXPECT_TRUE(result.m_SetAside.empty());
            EXPECT_LT(result.m_Examined, 20 * faces);
            work.push_back(result.m_Examined);
            if (faces == 2000) // the plain test is slow beyond
            {
                EXPECT_TRUE(sameExtraction(extract(mesh, TopoEdgeTestT::EVERY_EDGE), result));
            }
        }
        // Four times the faces: about four times the work, not sixteen.
        EXPECT_LT(work[1], 6 * work[0]);
    }
}
