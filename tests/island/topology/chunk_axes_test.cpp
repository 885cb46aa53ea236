#include "island/topology/chunk_axes.hpp"

#include "island/topology/topology_chunk.hpp"
#include "island/topology/triangle_chunk_fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

using namespace tgrx_core;
using namespace triangle_chunk_fixtures;

namespace
{

constexpr auto LOCAL = TGRX_COORD_SPACE::LOCAL;
constexpr auto GLOBAL = TGRX_COORD_SPACE::GLOBAL;
constexpr int kX = 1, kY = 2, kZ = 4, kMinusX = 8, kMinusY = 16, kMinusZ = 32;

Corner corner(float u, float v, Float3T local, Float3T global)
{
    return {u, v, local, global};
}

// One triangle whose UVs equal its LOCAL x, y; in GLOBAL space it stands
// upright in the XZ plane.
std::unique_ptr<TopoIslandChunkT> unitTriangle(ChunkBuilder& builder)
{
    builder.addFace({corner(0, 0, {0, 0, 0}, {0, 0, 0}), corner(1, 0, {1, 0, 0}, {1, 0, 0}),
                     corner(0, 1, {0, 1, 0}, {0, 0, 1})});
    return builder.build();
}

std::string messageOf(std::function<void()> const& call)
{
    try
    {
        call();
    }
    catch (std::invalid_argument const& e)
    {
        return e.what();
    }
    return "no std::invalid_argument";
}

} // namespace

TEST(ChunkAxes, AxisImagesOfTheUnitTriangle)
{
    ChunkBuilder builder;
    auto chunk = unitTriangle(builder);
    struct Case
    {
        int m_Axis;
        TGRX_COORD_SPACE m_Space;
        std::optional<Float2T> m_Image;
    };
    Case const cases[] = {
        {kX, LOCAL, Float2T{1, 0}},       {kY, LOCAL, Float2T{0, 1}},       {kZ, LOCAL, std::nullopt},
        {kMinusX, LOCAL, Float2T{-1, 0}}, {kMinusY, LOCAL, Float2T{0, -1}}, {kMinusZ, LOCAL, std::nullopt},
        {kX, GLOBAL, Float2T{1, 0}},      {kZ, GLOBAL, Float2T{0, 1}},      {kY, GLOBAL, std::nullopt},
    };
    for (Case const& c : cases)
    {
        std::optional<Float2T> const image = chunk->axisImage(c.m_Axis, c.m_Space);
        ASSERT_EQ(image.has_value(), c.m_Image.has_value()) << "axis " << c.m_Axis;
        if (image)
        {
            EXPECT_FLOAT_EQ((*image)[0], (*c.m_Image)[0]) << "axis " << c.m_Axis;
            EXPECT_FLOAT_EQ((*image)[1], (*c.m_Image)[1]) << "axis " << c.m_Axis;
        }
    }
}

TEST(ChunkAxes, ImageDoesNotDependOnUvSizeOrPlacement)
{
    // A right triangle in XY mapped to UV at 1/10 scale and rotated 90 degrees:
    // 3D +X runs along +v.
    ChunkBuilder builder;
    builder.addFace({corner(5.0f, 5.0f, {0, 0, 0}, {0, 0, 0}), corner(5.0f, 5.4f, {4, 0, 0}, {4, 0, 0}),
                     corner(4.7f, 5.0f, {0, 3, 0}, {0, 3, 0})});
    auto chunk = builder.build();
    std::optional<Float2T> const image = chunk->axisImage(kX, LOCAL);
    ASSERT_TRUE(image);
    EXPECT_NEAR((*image)[0], 0.0f, 1e-6f);
    EXPECT_NEAR((*image)[1], 1.0f, 1e-6f);
}

TEST(ChunkAxes, AlignmentAngles)
{
    ChunkBuilder builder;
    auto chunk = unitTriangle(builder);
    struct Case
    {
        int m_Axis2d;
        int m_Axis3d;
        bool m_Flip;
        double m_Angle;
    };
    Case const cases[] = {
        {kY, kX, false, 1.5707963705062866},
        {kY, kX, true, 1.5707963705062866 - 3.1415927410125732},
        {1, kX, false, 0.0},
        {8, kX, false, 3.1415927410125732},
        {16, kY, false, 4.71238899230957 - 1.5707963705062866},
    };
    for (Case const& c : cases)
    {
        std::optional<float> const angle = chunk->alignAxisAngle(c.m_Axis2d, c.m_Axis3d, LOCAL, c.m_Flip);
        ASSERT_TRUE(angle);
        EXPECT_EQ(*angle, static_cast<float>(c.m_Angle))
            << c.m_Axis2d << " <- " << c.m_Axis3d << " flip " << c.m_Flip;
    }
    // No image: no angle, and the 2D flag is not looked at.
    EXPECT_FALSE(chunk->alignAxisAngle(kY, kZ, LOCAL, false).has_value());
    EXPECT_FALSE(chunk->alignAxisAngle(4, kZ, LOCAL, false).has_value());
}

TEST(ChunkAxes, RefusedFlagsThrowAndCacheNothing)
{
    ChunkBuilder builder;
    auto chunk = unitTriangle(builder);
    for (int bad : {0, 3, 64, -1})
    {
        EXPECT_EQ(messageOf([&] { chunk->axisImage(bad, LOCAL); }), "axis");
        EXPECT_EQ(messageOf([&] { chunk->axisMatch(bad, LOCAL); }), "axis");
        EXPECT_EQ(messageOf([&] { chunk->alignAxisAngle(kX, bad, LOCAL, false); }), "axis");
        EXPECT_NO_THROW(chunk->prepareAxisImage(bad, LOCAL));
    }
    EXPECT_TRUE(chunk->data().axisImages()[0].empty());
    for (int bad2d : {0, 4, 32})
        EXPECT_EQ(messageOf([&] { chunk->alignAxisAngle(bad2d, kX, LOCAL, false); }), "axis2d");
    // The lock is released after a refusal.
    EXPECT_TRUE(chunk->mutex().try_lock());
    chunk->mutex().unlock();
}

TEST(ChunkAxes, AxisMatch)
{
    ChunkBuilder builder;
    // LOCAL: the XY plane. GLOBAL: the plane through (0,0,0), (1,0,0), (0,1,1),
    // whose normal (0, -1, 1) / sqrt(2) makes 45 degrees with Y and Z.
    builder.addFace({corner(0, 0, {0, 0, 0}, {0, 0, 0}), corner(1, 0, {1, 0, 0}, {1, 0, 0}),
                     corner(0, 1, {0, 1, 0}, {0, 1, 1})});
    auto chunk = builder.build();
    struct Case
    {
        int m_Axis;
        TGRX_COORD_SPACE m_Space;
        float m_Match;
    };
    float const halfRoot2 = std::sqrt(0.5f);
    Case const cases[] = {
        {kZ, LOCAL, 1.0f},       {kMinusZ, LOCAL, 1.0f},  {kX, LOCAL, 0.0f},  {kY, LOCAL, 0.0f},
        {kZ, GLOBAL, halfRoot2}, {kY, GLOBAL, halfRoot2}, {kX, GLOBAL, 0.0f},
    };
    for (Case const& c : cases)
        EXPECT_NEAR(chunk->axisMatch(c.m_Axis, c.m_Space), c.m_Match, 1e-6f) << "axis " << c.m_Axis;

    // Area and normal are kept per space in the triangle record.
    TopoTriangleT const& tri = chunk->data().getTriangles().at(0);
    for (TGRX_COORD_SPACE s : {LOCAL, GLOBAL})
    {
        ASSERT_TRUE(tri.space(s).m_Area3d && tri.space(s).m_Normal);
    }
    EXPECT_FLOAT_EQ(*tri.space(LOCAL).m_Area3d, 0.5f);
    EXPECT_FLOAT_EQ(*tri.space(GLOBAL).m_Area3d, 0.5f * std::sqrt(2.0f));
    EXPECT_EQ(*tri.space(LOCAL).m_Normal, (Float3T{0, 0, 1}));
}

TEST(ChunkAxes, MatchTakesTheAbsoluteSumOverOppositeNormals)
{
    // Two coplanar triangles wound against each other cancel: the sign of each
    // term follows its corner order and only |sum| is taken.
    ChunkBuilder builder;
    builder.addFace({corner(0, 0, {0, 0, 0}, {}), corner(1, 0, {1, 0, 0}, {}), corner(0, 1, {0, 1, 0}, {})});
    builder.addFace({corner(2, 0, {2, 0, 0}, {}), corner(2, 1, {2, 1, 0}, {}), corner(3, 0, {3, 0, 0}, {})});
    auto chunk = builder.build();
    EXPECT_EQ(chunk->axisMatch(kZ, LOCAL), 0.0f);
}

TEST(ChunkAxes, DegenerateChunksHaveNoImageAndNoMatch)
{
    struct Case
    {
        char const* m_Name;
        std::vector<Corner> m_Face;
    };
    Case const cases[] = {
        // UVs of zero area: no image at all (total UV area below 1e-5).
        {"ZeroUvArea",
         {corner(1, 1, {0, 0, 0}, {}), corner(1, 1, {1, 0, 0}, {}), corner(1, 1, {0, 1, 0}, {})}},
        // 3D corners on one line: no frame, no area.
        {"Collinear3d",
         {corner(0, 0, {0, 0, 0}, {}), corner(1, 0, {1, 0, 0}, {}), corner(0, 1, {2, 0, 0}, {})}},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        ChunkBuilder builder;
        builder.addFace(c.m_Face);
        auto chunk = builder.build();
        for (int axis : {kX, kY, kZ})
        {
            EXPECT_FALSE(chunk->axisImage(axis, LOCAL).has_value()) << "axis " << axis;
            EXPECT_FALSE(chunk->alignAxisAngle(1, axis, LOCAL, false).has_value());
        }
        if (std::string(c.m_Name) == "Collinear3d")
        {
            EXPECT_EQ(chunk->axisMatch(kZ, LOCAL), 0.0f);
        }
    }

    ChunkBuilder empty;
    auto none = empty.build();
    EXPECT_FALSE(none->axisImage(kX, LOCAL).has_value());
    EXPECT_EQ(none->axisMatch(kX, LOCAL), 0.0f);
}

TEST(ChunkAxes, TrianglesWithoutFrameCountInTheMean)
{
    // One good triangle (image length 1 / sqrt(faces)) and k triangles with
    // UV area but collinear 3D corners: m = (k + 1)^-1.5. The image survives
    // the 0.05 floor for k = 6 (0.054) and not for k = 7 (0.044); were the
    // skipped triangles left out of the mean it would survive both.
    for (int k : {6, 7})
    {
        ChunkBuilder builder;
        builder.addFace(
            {corner(0, 0, {0, 0, 0}, {}), corner(1, 0, {1, 0, 0}, {}), corner(0, 1, {0, 1, 0}, {})});
        for (int i = 0; i < k; ++i)
        {
            auto const u = static_cast<float>(2 + 2 * i);
            builder.addFace(
                {corner(u, 0, {0, 0, 0}, {}), corner(u + 1, 0, {1, 0, 0}, {}), corner(u, 1, {2, 0, 0}, {})});
        }
        auto chunk = builder.build();
        EXPECT_EQ(chunk->axisImage(kX, LOCAL).has_value(), k == 6) << k << " frameless triangles";
    }
}

TEST(ChunkAxes, CachedImageIsReusedAndFollowsTransforms)
{
    ChunkBuilder builder;
    auto chunk = unitTriangle(builder);
    TopoChunkDataT& data = chunk->data();
    chunk->prepareAxisImage(kX, LOCAL);
    ASSERT_NE(data.axisImages()[0].find(Float3T{1, 0, 0}), nullptr);
    EXPECT_TRUE(data.axisImages()[1].empty());

    // A cached answer does not touch the triangles (the list stays dropped).
    data.m_Triangles.reset();
    EXPECT_EQ(chunk->axisImage(kX, LOCAL), (Float2T{1, 0}));
    EXPECT_FALSE(data.m_Triangles.has_value());

    // A uniform scale keeps the cached direction; a quarter turn maps it, and
    // a fresh computation on the turned chunk agrees.
    chunk->transform(Matrix3x3T::scaling(3.0, 3.0));
    EXPECT_EQ(chunk->axisImage(kX, LOCAL), (Float2T{1, 0}));
    chunk->transform(Matrix3x3T::rotation(1.5707963267948966));
    std::optional<Float2T> const mapped = chunk->axisImage(kX, LOCAL);
    data.dropDerived();
    std::optional<Float2T> const fresh = chunk->axisImage(kX, LOCAL);
    ASSERT_TRUE(mapped && fresh);
    EXPECT_NEAR((*mapped)[0], (*fresh)[0], 1e-6f);
    EXPECT_NEAR((*mapped)[1], (*fresh)[1], 1e-6f);
    EXPECT_NEAR((*fresh)[1], 1.0f, 1e-6f);
}

TEST(ChunkAxes, AxisFlagTranslation)
{
    EXPECT_EQ(axis3dVector(static_cast<int>(TGRX_AXIS::X)), (Float3T{1, 0, 0}));
    EXPECT_EQ(axis3dVector(static_cast<int>(TGRX_AXIS::Z)), (Float3T{0, 0, 1}));
    EXPECT_EQ(axis3dVector(kMinusY), (Float3T{0, -1, 0}));
    EXPECT_EQ(axis2dAngle(2), 1.5707963705062866f);
    EXPECT_EQ(static_cast<double>(axis2dAngle(16)), 4.71238899230957);
    EXPECT_THROW(axis3dVector(static_cast<int>(TGRX_AXIS::NONE)), std::invalid_argument);
    EXPECT_THROW(axis2dAngle(4), std::invalid_argument);
}
