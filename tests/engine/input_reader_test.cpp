/*
 * Checks how the byte stream of a host becomes the engine's input, by writing streams, reading
 * them and comparing the result. An InputSpecT describes an input and encode() turns it into
 * bytes, with overrides that can make a count or length disagree with the data. read() passes the
 * bytes to readEngineInput, which fills the context and input held in a ReadT. Valid results can
 * go through expectConsistent, while malformed streams must end in std::runtime_error. The
 * replaced operator new records the largest allocation in a global, so a test has to reset it just
 * before the read it measures.
 */
#include "engine/input_reader.hpp"

#include "foundation/whole_operator_new.hpp"
#include "wire_bytes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// The largest single allocation since the last reset: shows that a length
// from the stream never sizes a buffer before its bytes arrived.
namespace
{
// Atomic because operator new can be called from several threads at once. Relaxed order is enough,
// as the number stands alone and guards no other data.
std::atomic<std::size_t> g_LargestAllocation{0};
}

// Every form of new and delete goes through this pair, malloc and free (also
// under AddressSanitizer).
void* operator new(std::size_t size)
{
    std::size_t seen = g_LargestAllocation.load(std::memory_order_relaxed);
    // A failed exchange loads the current maximum into seen, so the loop ends either when this
    // size is stored or when another thread has stored one at least as large.
    while (size > seen && !g_LargestAllocation.compare_exchange_weak(seen, size, std::memory_order_relaxed))
    {
    }
    // malloc(0) may return null, while operator new must return a usable pointer for size 0, so
    // one byte is requested instead.
    if (void* p = std::malloc(size ? size : 1))
        return p;
    // std::bad_alloc is not a std::runtime_error, so a reader that asked for too much memory would
    // not pass for one that rejected its input.
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept
{
    // Must match the malloc above; free accepts null, as delete requires.
    std::free(p);
}

using namespace tgrx_core;

namespace
{

// ---------------------------------------------------------------- stream builder


struct FaceSpecT
{
    std::int32_t m_Id;
    // The length of this list is the corner count written for the face.
    std::vector<std::pair<float, float>> m_Uvs;
    // Needs one id per entry of m_Uvs, since both arrays are written back to back and the reader
    // finds the second by counting the corners of the first.
    std::vector<std::int32_t> m_VertIds;
};

// One integer parameter, with its fields in the order in which encode() writes them. A list of
// values longer or shorter than the face list would shift all that follows in the stream.
struct IntParamSpecT
{
    std::string m_Name;
    std::string m_Label;
    std::int32_t m_Default;
    std::int32_t m_Index;
    std::int32_t m_Flags;
    std::int32_t m_Min;
    std::int32_t m_Max;
    std::vector<std::int32_t> m_Values; // one per face
};

// Has no range, unlike the integer parameter, and its default is text although the values per face
// are string ids.
struct StrParamSpecT
{
    std::string m_Name;
    std::string m_Label;
    std::string m_Default;
    std::int32_t m_Index;
    std::int32_t m_Flags;
    std::vector<std::int32_t> m_Values; // one string id per face
};

// A host input; the overrides write another count than the lists hold.
struct InputSpecT
{
    std::string m_Params = "{}";
    std::vector<FaceSpecT> m_Faces;
    // If set, it turns on flag bit 1 and needs one value per face; if not set, the whole array is
    // left out of the stream.
    std::optional<std::vector<std::int32_t>> m_FaceValues;
    // These two turn on flag bits 2 and 4, each of which adds a block of three floats per corner.
    bool m_Local = false;
    bool m_Global = false;
    // One name by default, because a face without a value lands in group 0 and the reader rejects
    // a group that has no name.
    std::vector<std::string> m_Groups = {"default"};
    std::vector<std::pair<std::int32_t, std::string>> m_Strings;
    std::vector<IntParamSpecT> m_Ints;
    std::vector<StrParamSpecT> m_Strs;

    std::optional<std::int64_t> m_ParamsLength, m_FaceCount, m_FirstFaceCorners, m_CornerCount, m_GroupCount,
        m_FirstGroupNameLength, m_MapCount, m_IntCount, m_StrCount;

    // Writes the stream section by section: text, flags, face headers, corner count, UVs, vertex
    // ids, positions, face values, group names, strings, then both kinds of parameters. The arrays
    // carry no lengths of their own, so a wrong count early on makes the reader take later bytes
    // for something else.
    std::string encode() const
    {
        BytesT b;
        b.i32(m_ParamsLength.value_or(static_cast<std::int64_t>(m_Params.size())));
        std::string out = b.bytes() + m_Params;
        BytesT rest;
        rest.i32((m_FaceValues ? 1 : 0) | (m_Local ? 2 : 0) | (m_Global ? 4 : 0));
        rest.i32(m_FaceCount.value_or(static_cast<std::int64_t>(m_Faces.size())));
        std::int64_t corners = 0;
        for (FaceSpecT const& f : m_Faces)
        {
            std::int64_t const n = static_cast<std::int64_t>(f.m_Uvs.size());
            // The first face is recognised by its address, and only its count can be overridden.
            // The sum keeps the true number, so an override also contradicts the corner count
            // below.
            rest.i32(f.m_Id).i32(&f == &m_Faces.front() ? m_FirstFaceCorners.value_or(n) : n);
            corners += n;
        }
        rest.i32(m_CornerCount.value_or(corners));
        for (FaceSpecT const& f : m_Faces)
            for (auto [u, v] : f.m_Uvs)
                rest.f32(u).f32(v);
        for (FaceSpecT const& f : m_Faces)
            for (std::int32_t id : f.m_VertIds)
                rest.i32(id);
        // Positions derived from the corner's place, so each corner differs.
        for (int space = 0; space < 2; ++space)
        {
            // The local block is complete before the global one begins, and a block whose flag is
            // off takes no bytes.
            if (!(space == 0 ? m_Local : m_Global))
                continue;
            // Counts corners across all faces and starts again at 0 for the second space, so one
            // corner has the same number in both.
            int c = 0;
            for (FaceSpecT const& f : m_Faces)
                for (std::size_t k = 0; k < f.m_Uvs.size(); ++k, ++c)
                    rest.f32(positionOf(space, c, 0))
                        .f32(positionOf(space, c, 1))
                        .f32(positionOf(space, c, 2));
        }
        if (m_FaceValues)
            for (std::int32_t v : *m_FaceValues)
                rest.i32(v);
        rest.i32(m_GroupCount.value_or(static_cast<std::int64_t>(m_Groups.size())));
        for (std::string const& g : m_Groups)
        {
            // An overridden length is followed by the unchanged bytes of the name, which lets the
            // claim and the data disagree. Other names go through str(), which writes the true
            // length.
            if (&g == &m_Groups.front() && m_FirstGroupNameLength)
                rest.i32(*m_FirstGroupNameLength).raw(g);
            else
                rest.str(g);
        }
        rest.i32(m_MapCount.value_or(static_cast<std::int64_t>(m_Strings.size())));
        for (auto const& [id, text] : m_Strings)
            rest.i32(id).str(text);
        rest.i32(m_IntCount.value_or(static_cast<std::int64_t>(m_Ints.size())));
        for (IntParamSpecT const& r : m_Ints)
        {
            rest.str(r.m_Name)
                .str(r.m_Label)
                .i32(r.m_Default)
                .i32(r.m_Index)
                .i32(r.m_Flags)
                .i32(r.m_Min)
                .i32(r.m_Max);
            // The values follow their own record directly, before the next record begins.
            for (std::int32_t v : r.m_Values)
                rest.i32(v);
        }
        rest.i32(m_StrCount.value_or(static_cast<std::int64_t>(m_Strs.size())));
        for (StrParamSpecT const& r : m_Strs)
        {
            rest.str(r.m_Name).str(r.m_Label).str(r.m_Default).i32(r.m_Index).i32(r.m_Flags);
            for (std::int32_t v : r.m_Values)
                rest.i32(v);
        }
        return out + rest.bytes();
    }

    // Gives each corner and axis its own number: space 1, corner 1, axis 0 is 100 + 10 + 0 + 0.5 =
    // 110.5. The half keeps a real position apart from the 0 of an absent one. With the eight
    // corners of twoQuads() local values end at 72.5, so they do not meet the global ones.
    static float positionOf(int space, int corner, int axis)
    {
        return static_cast<float>(100 * space + 10 * corner + axis) + 0.5f;
    }
};

// A unit square with its lower left corner at (x, y) and four consecutive vertex ids. Quads whose
// first ids are at least 4 apart share no vertices.
FaceSpecT quad(std::int32_t id, float x, float y, std::int32_t vid0)
{
    return FaceSpecT{
        id, {{x, y}, {x + 1, y}, {x + 1, y + 1}, {x, y + 1}}, {vid0, vid0 + 1, vid0 + 2, vid0 + 3}};
}

// Two quads sharing an edge (vertices 1 and 2 of the first are 0 and 3 of
// the second), one group, no parameters.
InputSpecT twoQuads()
{
    InputSpecT spec;
    // Ids 1 and 2 come back in the second face with the same UVs as in the first, and both must
    // match for a vertex to be shared. Eight corners therefore give six vertices.
    spec.m_Faces = {quad(70, 0, 0, 0), FaceSpecT{71, {{1, 0}, {2, 0}, {2, 1}, {1, 1}}, {1, 10, 11, 2}}};
    return spec;
}

struct ReadT
{
    // Declared before the context, which is constructed with a reference to it.
    std::ostringstream m_Out;
    HostContextT m_Context{m_Out};
    // The input lives inside the context, so both are filled by the same read and die together.
    EngineInputT& input() { return m_Context.m_Input; }
};

// Reads from memory into a result that the caller should have made fresh, as the tests do.
// Exceptions pass through to the caller.
void read(ReadT& result, std::string const& bytes)
{
    std::istringstream in(bytes);
    readEngineInput(result.m_Context, result.input(), in);
}

// What every successful read guarantees to the rest of the engine.
void expectConsistent(ReadT& r)
{
    EngineInputT const& input = r.input();
    HostContextT const& c = r.m_Context;
    // Has to be an assertion that returns, since back() on an empty vector is undefined.
    ASSERT_FALSE(c.m_ParamsText.empty());
    // The closing zero lets the text be used as a C string and is there even when the text is
    // empty.
    EXPECT_EQ(c.m_ParamsText.back(), '\0');
    EXPECT_EQ(input.m_Mesh.m_FaceCount, c.m_UvFaces.size());
    EXPECT_EQ(input.m_Mesh.m_VertCount, c.m_UvVerts.size());
    // An empty mesh must give null pointers, whatever data() would return for an empty vector.
    EXPECT_EQ(input.m_Mesh.m_pFaceArray, c.m_UvFaces.empty() ? nullptr : c.m_UvFaces.data());
    EXPECT_EQ(input.m_Mesh.m_pVertArray, c.m_UvVerts.empty() ? nullptr : c.m_UvVerts.data());
    for (UvFaceT const& face : c.m_UvFaces)
    {
        EXPECT_GE(face.m_Group, 0);
        EXPECT_LT(static_cast<std::size_t>(face.m_Group), input.m_GroupNames.size());
        for (int corner : face.m_Corners)
        {
            EXPECT_GE(corner, 0);
            EXPECT_LT(static_cast<std::size_t>(corner), c.m_UvVerts.size());
        }
    }
    // Each record's index equals its place in the list, which is also its slot in the arrays of
    // the faces.
    for (std::size_t i = 0; i < input.m_IntIParams.size(); ++i)
        EXPECT_EQ(input.m_IntIParams[i].getIndex(), static_cast<std::int32_t>(i));
    for (std::size_t i = 0; i < input.m_StrIParams.size(); ++i)
        EXPECT_EQ(input.m_StrIParams[i].getIndex(), static_cast<std::int32_t>(i));
}

// ---------------------------------------------------------------- reading

TEST(InputReader, EmptyMeshLeavesTheViewsZero)
{
    // The default description has no faces, strings or parameters, just one group name.
    InputSpecT spec;
    spec.m_Params = "";
    ReadT r;
    read(r, spec.encode());
    EXPECT_EQ(r.m_Context.m_ParamsText, std::vector<char>{'\0'});
    EXPECT_EQ(r.input().m_Mesh.m_FaceCount, 0u);
    EXPECT_EQ(r.input().m_Mesh.m_VertCount, 0u);
    EXPECT_EQ(r.input().m_Mesh.m_pFaceArray, nullptr);
    EXPECT_EQ(r.input().m_Mesh.m_pVertArray, nullptr);
    EXPECT_EQ(r.input().m_StringIds.nextFreeId(), 0);
}

TEST(InputReader, FacesAndSharedVerticesInOrderOfFirstSight)
{
    InputSpecT spec = twoQuads();
    spec.m_Params = "{\"a\": 1}";
    ReadT r;
    read(r, spec.encode());
    expectConsistent(r);
    // Built from the bare pointer, so it ends at the closing zero and shows that the terminator
    // sits right after the text.
    std::string const params(r.m_Context.m_ParamsText.data());
    EXPECT_EQ(params, "{\"a\": 1}");

    auto const& faces = r.m_Context.m_UvFaces;
    ASSERT_EQ(faces.size(), 2u);
    EXPECT_EQ(faces[0].m_FaceId, 70);
    EXPECT_EQ(faces[1].m_FaceId, 71);
    EXPECT_EQ(std::vector<int>(faces[0].m_Corners.begin(), faces[0].m_Corners.end()),
              (std::vector<int>{0, 1, 2, 3}));
    // Vertices are numbered when first met. The first face makes 0 to 3; the second finds 1, makes
    // 4 and 5 for ids 10 and 11, and finds 2 again.
    EXPECT_EQ(std::vector<int>(faces[1].m_Corners.begin(), faces[1].m_Corners.end()),
              (std::vector<int>{1, 4, 5, 2}));
    ASSERT_EQ(r.m_Context.m_UvVerts.size(), 6u);
    EXPECT_EQ(r.m_Context.m_UvVerts[4].m_VertId, 10);
    EXPECT_EQ(r.m_Context.m_UvVerts[4].m_U, 2.0f);
    for (UvFaceT const& face : faces)
    {
        EXPECT_EQ(face.m_Group, 0);
        EXPECT_EQ(face.m_Value, 0);
        // A slot without a parameter holds INT_MIN, which tells it apart from a stored 0.
        for (int slot = 0; slot < kIParamSlotCount; ++slot)
        {
            EXPECT_EQ(face.m_IntIParams[slot], INT_MIN);
            EXPECT_EQ(face.m_StrIParams[slot], INT_MIN);
        }
    }
}

// Two corners share a vertex if id, u and v compare equal as numbers. That joins 0 and -0, which
// have different bits, and keeps two NaNs apart although their bits are the same.
TEST(InputReader, UvVertexKeyDecidesSharing)
{
    float const u = 0.25f;
    // The next float above 0.25, the smallest difference that must still separate two vertices.
    float const uNext = std::nextafter(u, 1.0f);
    float const nan = std::numeric_limits<float>::quiet_NaN();
    struct CaseT
    {
        char const* m_Name;
        float m_U0;
        std::int32_t m_Vid0;
        float m_U1;
        std::int32_t m_Vid1;
        std::size_t m_VertCount;
    } const cases[] = {
        {"same id, bit-identical uv", u, 5, u, 5, 1},     {"same uv, other vertex id", u, 5, u, 6, 2},
        {"u differs in the last bit", u, 5, uNext, 5, 2}, {"minus zero joins zero", 0.0f, 5, -0.0f, 5, 1},
        {"NaN never joins", nan, 5, nan, 5, 2},
    };
    // Vertex ids close together are looked up by id; a face far away makes
    // them sparse, which the reader hashes instead.
    for (bool sparse : {false, true})
    {
        for (CaseT const& c : cases)
        {
            SCOPED_TRACE(std::string(c.m_Name) + (sparse ? ", sparse ids" : ""));
            InputSpecT spec;
            spec.m_Faces = {FaceSpecT{1, {{c.m_U0, 0.5f}}, {c.m_Vid0}},
                            FaceSpecT{2, {{c.m_U1, 0.5f}}, {c.m_Vid1}}};
            if (sparse)
                spec.m_Faces.push_back(FaceSpecT{3, {{c.m_U0, 0.5f}}, {INT_MAX}});
            ReadT r;
            read(r, spec.encode());
            expectConsistent(r);
            // The distant face brings a vertex of its own, hence the extra one in the sparse runs.
            EXPECT_EQ(r.m_Context.m_UvVerts.size(), c.m_VertCount + (sparse ? 1 : 0));
        }
    }
    // Keys that compare equal must hash equal too. With a hash of the raw bits, 0 and -0 would
    // usually land in different buckets and not be found as one vertex.
    UvVertKeyHashT const hash;
    EXPECT_EQ(hash({3, 0.0f, 1.0f}), hash({3, -0.0f, 1.0f}));
}

// Many UVs on one vertex id: the lookup leaves the per-id chains for hashing
// part way through, and later corners still find the vertices made before.
TEST(InputReader, ManyUvsOnOneVertexIdStillShare)
{
    constexpr int kUvs = 100;
    InputSpecT spec;
    // The first round makes 100 vertices with the same id; the second repeats the same UVs and
    // must add none, so 200 corners end in 100 vertices.
    for (int round = 0; round < 2; ++round)
        for (int k = 0; k < kUvs; ++k)
            spec.m_Faces.push_back(FaceSpecT{round * kUvs + k, {{static_cast<float>(k), 0.5f}}, {7}});
    ReadT r;
    read(r, spec.encode());
    expectConsistent(r);
    auto const& faces = r.m_Context.m_UvFaces;
    ASSERT_EQ(r.m_Context.m_UvVerts.size(), static_cast<std::size_t>(kUvs));
    for (int k = 0; k < kUvs; ++k)
    {
        EXPECT_EQ(faces[static_cast<std::size_t>(k)].m_Corners[0], k);
        EXPECT_EQ(faces[static_cast<std::size_t>(kUvs + k)].m_Corners[0], k);
    }
}

TEST(InputReader, PositionsComeFromTheCornerThatMadeTheVertex)
{
    // Runs all four combinations, since leaving out the local block changes where the global block
    // starts in the stream.
    for (auto [local, global] :
         {std::pair{true, false}, std::pair{false, true}, std::pair{true, true}, std::pair{false, false}})
    {
        SCOPED_TRACE(std::to_string(local) + std::to_string(global));
        InputSpecT spec = twoQuads();
        spec.m_Local = local;
        spec.m_Global = global;
        ReadT r;
        read(r, spec.encode());
        auto const& verts = r.m_Context.m_UvVerts;
        // Vertex 1 was made by corner 1; corner 4 (same key) leaves it alone.
        EXPECT_EQ(verts[1].m_Pos[2], local ? InputSpecT::positionOf(0, 1, 2) : 0.0f);
        // With the global block present this is 110.5, from corner 1. A vertex overwritten by
        // corner 4 would hold 140.5 instead.
        EXPECT_EQ(verts[1].m_GlobalPos[0], global ? InputSpecT::positionOf(1, 1, 0) : 0.0f);
        // Vertex 4 was made by the second corner of the second face, which is corner 5 counted
        // over both faces: 50.5.
        EXPECT_EQ(verts[4].m_Pos[0], local ? InputSpecT::positionOf(0, 5, 0) : 0.0f);
    }
}

TEST(InputReader, PerFaceValueGivesGroupAndKeepsTheValue)
{
    InputSpecT spec;
    spec.m_Groups = {"a", "b", "c"};
    spec.m_Faces = {quad(1, 0, 0, 0), quad(2, 2, 0, 10), quad(3, 4, 0, 20)};
    // The group is the value divided by 65536, rounded toward zero: 131073 gives 2, 65538 gives 1,
    // and -1 gives 0. A right shift would turn -1 into group -1, which the reader rejects.
    spec.m_FaceValues = std::vector<std::int32_t>{131073, -1, 65536 + 2};
    ReadT r;
    read(r, spec.encode());
    expectConsistent(r);
    auto const& faces = r.m_Context.m_UvFaces;
    EXPECT_EQ(faces[0].m_Group, 2);
    EXPECT_EQ(faces[0].m_Value, 131073);
    EXPECT_EQ(faces[1].m_Group, 0);
    EXPECT_EQ(faces[1].m_Value, -1);
    EXPECT_EQ(faces[2].m_Group, 1);
    ASSERT_EQ(r.input().m_GroupNames.size(), 3u);
    EXPECT_EQ(r.input().m_GroupNames[2], "c");
}

// Arrays far longer than the first reservation and than one read chunk grow
// as they arrive, every record kept in place.
TEST(InputReader, LongArraysReadWhole)
{
    constexpr std::int32_t kQuads = 5000; // 20,000 corners: 160 KB of UVs
    InputSpecT spec;
    spec.m_Local = true;
    std::vector<std::int32_t> values;
    for (std::int32_t q = 0; q < kQuads; ++q)
    {
        // Quads start two units apart and take four new ids each, so nothing is shared and vertex
        // numbers equal corner numbers.
        spec.m_Faces.push_back(quad(q, static_cast<float>(2 * q), 0.5f, 4 * q));
        values.push_back(q % 2);
    }
    spec.m_FaceValues = values;
    ReadT r;
    read(r, spec.encode());
    expectConsistent(r);

    auto const& faces = r.m_Context.m_UvFaces;
    auto const& verts = r.m_Context.m_UvVerts;
    ASSERT_EQ(faces.size(), static_cast<std::size_t>(kQuads));
    ASSERT_EQ(verts.size(), static_cast<std::size_t>(4 * kQuads));
    // Samples six quads spread over the array, from 0 to 4985, which is enough to notice records
    // that shifted as the arrays grew.
    for (std::int32_t q = 0; q < kQuads; q += 997)
    {
        SCOPED_TRACE(q);
        UvFaceT const& face = faces[static_cast<std::size_t>(q)];
        EXPECT_EQ(face.m_FaceId, q);
        EXPECT_EQ(face.m_Value, q % 2);
        ASSERT_EQ(face.m_Corners.size(), 4u);
        UvVertT const& corner2 = verts[static_cast<std::size_t>(face.m_Corners[2])];
        EXPECT_EQ(corner2.m_VertId, 4 * q + 2);
        // Corner 2 of a quad is its upper right one, at (x + 1, y + 1): 2q + 1 and 0.5 + 1.
        EXPECT_EQ(corner2.m_U, static_cast<float>(2 * q + 1));
        EXPECT_EQ(corner2.m_V, 1.5f);
        EXPECT_EQ(corner2.m_Pos[1], InputSpecT::positionOf(0, 4 * q + 2, 1));
    }
}

TEST(InputReader, ParameterValuesOutsideTheRangeTakeTheDefault)
{
    InputSpecT spec;
    for (int i = 0; i < 5; ++i)
        spec.m_Faces.push_back(quad(i, 2.0f * i, 0, 10 * i));
    // For weight, INT_MIN, -1 and 11 lie outside 0 to 10 and become 5, while 10 and 0 stay because
    // both bounds belong to the range.
    spec.m_Ints = {IntParamSpecT{"weight", "Weight", 5, 0, 1, 0, 10, {INT_MIN, -1, 11, 10, 0}},
                   IntParamSpecT{"odd", "Odd", 99, 1, 0, 0, 10, {INT_MIN, 3, 3, 3, 3}}};
    spec.m_Strings = {{4, "four"}};
    // Negative ids become -1, the default of the id descriptor. The id 12345 has no entry in the
    // string map and is kept all the same: the reader checks the range, not whether the string
    // exists.
    spec.m_Strs = {StrParamSpecT{"tag", "Tag", "none", 0, 1, {INT_MIN, -7, -1, 12345, 4}}};
    ReadT r;
    read(r, spec.encode());
    expectConsistent(r);
    std::int32_t const expectedWeight[] = {5, 5, 5, 10, 0};
    std::int32_t const expectedTag[] = {-1, -1, -1, 12345, 4};
    for (int f = 0; f < 5; ++f)
    {
        UvFaceT const& face = r.m_Context.m_UvFaces[static_cast<std::size_t>(f)];
        EXPECT_EQ(face.m_IntIParams[0], expectedWeight[f]) << "face " << f;
        EXPECT_EQ(face.m_StrIParams[0], expectedTag[f]) << "face " << f;
        // The default is stored as it is, even outside [min, max].
        EXPECT_EQ(face.m_IntIParams[1], f == 0 ? 99 : 3);
        EXPECT_EQ(face.m_IntIParams[2], INT_MIN);
        EXPECT_EQ(face.m_StrIParams[1], INT_MIN);
    }
    IntIParamRecordT const& weight = r.input().m_IntIParams[0];
    EXPECT_EQ(weight.getName(), "weight");
    EXPECT_EQ(weight.getLabel(), "Weight");
    EXPECT_EQ(weight.getDefaultValue(), 5);
    EXPECT_EQ(weight.getHostValue(), 1);
    EXPECT_EQ(weight.getMinValue(), 0);
    EXPECT_EQ(weight.getMaxValue(), 10);
    // Values that come from the host do not count as changes, so a record that was just read is
    // not dirty.
    EXPECT_FALSE(weight.isDirty());
    StrIParamRecordT const& tag = r.input().m_StrIParams[0];
    EXPECT_EQ(tag.getDefaultValue(), "none");
    EXPECT_EQ(tag.getHostValue(), 1);
    EXPECT_EQ(tag.getStringIdMap(), nullptr);
}

TEST(InputReader, StringRecordIdDescriptorTakesNamesAsCStrings)
{
    // The explicit length keeps the zero byte inside the name; built from the literal alone, the
    // string would end after two characters.
    std::string const name("ta\0g", 4);
    std::istringstream in(BytesT().str(name).str("La\0bel").str("dflt").i32(3).i32(1).bytes());
    // Reads a single record without the values per face, which are not part of what this function
    // consumes.
    StrIParamRecordT const record = readStrIParamRecord(in);
    EXPECT_EQ(record.getName(), name);
    EXPECT_EQ(record.getIndex(), 3);
    IntIParamRecordT const& ids = record.getIdDescriptor();
    // The record keeps all four bytes of the name, while the descriptor's copy ends at the zero
    // byte.
    EXPECT_EQ(ids.getName(), "ta");
    EXPECT_EQ(ids.getIndex(), 3);
    EXPECT_EQ(ids.getDefaultValue(), -1);
    EXPECT_EQ(ids.getMinValue(), -1);
    EXPECT_EQ(ids.getMaxValue(), INT_MAX);
    // The record was written with flags 1, but they stay with the record and do not pass to its id
    // descriptor.
    EXPECT_EQ(ids.getHostValue(), 0);
}

TEST(InputReader, SixteenParametersOfEachKindRead)
{
    InputSpecT spec = twoQuads();
    for (int i = 0; i < 16; ++i)
    {
        std::string const number = std::to_string(i);
        // Sixteen is the largest count accepted; the malformed cases below show 17 failing. The
        // second face gets -i, so slot 15 must read -15 there, which also proves that the values
        // are assigned face by face.
        spec.m_Ints.push_back({"i" + number, "", 0, i, 0, INT_MIN, INT_MAX, {i, -i}});
        spec.m_Strs.push_back({"s" + number, "", "", i, 0, {i, i}});
    }
    ReadT r;
    read(r, spec.encode());
    expectConsistent(r);
    EXPECT_EQ(r.m_Context.m_UvFaces[1].m_IntIParams[15], -15);
    EXPECT_EQ(r.m_Context.m_UvFaces[1].m_StrIParams[15], 15);
}

TEST(InputReader, StringIdMapNextFreeId)
{
    struct CaseT
    {
        std::vector<std::pair<std::int32_t, std::string>> m_Entries;
        std::optional<std::int64_t> m_Count;
        // One more than the largest id, or 0 for an empty map. After INT_MAX there is no larger
        // int, so the result stays at INT_MAX instead of overflowing.
        std::int32_t m_NextFree;
    } const cases[] = {
        {{{3, "a"}, {7, "b"}}, std::nullopt, 8},
        {{}, std::nullopt, 0},
        {{}, -5, 0}, // a negative count reads no entries
        {{{INT_MAX, "last"}}, std::nullopt, INT_MAX},
    };
    for (CaseT const& c : cases)
    {
        InputSpecT spec;
        spec.m_Strings = c.m_Entries;
        spec.m_MapCount = c.m_Count;
        ReadT r;
        read(r, spec.encode());
        EXPECT_EQ(r.input().m_StringIds.nextFreeId(), c.m_NextFree);
        EXPECT_EQ(r.input().m_StringIds.size(), c.m_Entries.size());
    }
}

TEST(InputReader, BytesAfterTheStreamStayUnread)
{
    std::string const stream = twoQuads().encode();
    // The reader may not read ahead, because whatever follows in the same stream belongs to
    // someone else.
    std::istringstream in(stream + "fin");
    ReadT r;
    readEngineInput(r.m_Context, r.input(), in);
    // Zero-filled and one longer than the read, so the text is terminated even if fewer bytes
    // arrive.
    char rest[4] = {};
    in.read(rest, 3);
    EXPECT_EQ(std::string(rest), "fin");
}

// ---------------------------------------------------------------- failures

struct FailureCaseT
{
    char const* m_Name;
    // Damages a valid two-quad input in one respect, so the expected message can be traced to that
    // change.
    std::function<void(InputSpecT&)> m_Change;
    char const* m_Message; // the start of the expected what()
};

TEST(InputReader, MalformedStreamsFailWithClearErrors)
{
    // The two faces have 4 + 4 corners, which is why a corner count of 7 is already too small.
    FailureCaseT const cases[] = {
        {"negative parameter length", [](InputSpecT& s) { s.m_ParamsLength = -1; }, "Input stream: negative"},
        {"negative face count", [](InputSpecT& s) { s.m_FaceCount = -2; }, "Input stream: negative"},
        {"negative corner count", [](InputSpecT& s) { s.m_CornerCount = -1; }, "Input stream: negative"},
        {"negative corner count of a face", [](InputSpecT& s) { s.m_FirstFaceCorners = -4; },
         "Input stream: negative corner count of face 70"},
        {"corners add up to more than C", [](InputSpecT& s) { s.m_CornerCount = 7; },
         "Input stream: the faces' corner counts add up to more than the corner count"},
        {"no group names for the faces", [](InputSpecT& s) { s.m_Groups.clear(); },
         "Input stream: face 70 is in group 0"},
        {"negative group count is no names",
         [](InputSpecT& s)
         {
             // The names must go as well as the count changing: a count of -3 is read as no names,
             // and the bytes of a leftover name would be taken for the next section.
             s.m_Groups.clear();
             s.m_GroupCount = -3;
         },
         "Input stream: face 70 is in group 0"},
        {"group beyond the names",
         [](InputSpecT& s) {
             // 65536 / 65536 is group 1, one beyond the single name of the two-quad input.
             s.m_FaceValues = std::vector<std::int32_t>{0, 65536};
         },
         "Input stream: face 71 is in group 1"},
        {"negative group",
         [](InputSpecT& s) {
             s.m_FaceValues = std::vector<std::int32_t>{-65536, 0};
         },
         "Input stream: face 70 is in group -1"},
        {"17 integer parameters", [](InputSpecT& s) { s.m_IntCount = 17; },
         "Maximal number of island parameters exceeded"},
        {"-1 integer parameters", [](InputSpecT& s) { s.m_IntCount = -1; },
         "Maximal number of island parameters exceeded"},
        {"17 string parameters", [](InputSpecT& s) { s.m_StrCount = 17; },
         "Maximal number of island parameters exceeded"},
        {"first integer record with index 1",
         [](InputSpecT& s) {
             // Records must come in index order starting at 0, so the first one may not carry
             // index 1.
             s.m_Ints = {IntParamSpecT{"a", "", 0, 1, 0, 0, 9, {0, 0}}};
         },
         "Unexpected island param index encountered"},
        {"second string record with index 0",
         [](InputSpecT& s) {
             // The second record would have to carry index 1; repeating 0 would put two parameters
             // in one slot.
             s.m_Strs = {StrParamSpecT{"a", "", "", 0, 0, {0, 0}}, StrParamSpecT{"b", "", "", 0, 0, {0, 0}}};
         },
         "Unexpected island param index encountered"},
        {"repeated map id",
         [](InputSpecT& s) {
             s.m_Strings = {{3, "a"}, {3, "b"}};
         },
         "String ID map: invalid state"},
        {"repeated map text",
         [](InputSpecT& s) {
             // Texts must be unique as well as ids, so that a text leads back to one id.
             s.m_Strings = {{3, "a"}, {5, "a"}};
         },
         "String ID map: invalid state"},
        {"negative map id",
         [](InputSpecT& s) {
             s.m_Strings = {{-1, "a"}};
         },
         "String ID map: invalid state"},
        {"negative string length", [](InputSpecT& s) { s.m_FirstGroupNameLength = -4; },
         "Input stream: negative group name"},
    };
    for (FailureCaseT const& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        InputSpecT spec = twoQuads();
        c.m_Change(spec);
        std::string const bytes = spec.encode();
        ReadT r;
        // Caught by hand because the text has to be compared. Any other exception type leaves the
        // loop and fails the test.
        try
        {
            read(r, bytes);
            ADD_FAILURE() << "read succeeded";
        }
        catch (std::runtime_error const& e)
        {
            std::string const what = e.what();
            // rfind with position 0 looks only at the start, so this checks that the message
            // begins with the expected text.
            EXPECT_EQ(what.rfind(c.m_Message, 0), 0u) << what;
        }
    }
}

TEST(InputReader, EveryTruncationFails)
{
    // Fills in every optional section, so that the cuts below fall inside each kind of field.
    InputSpecT spec = twoQuads();
    spec.m_FaceValues = std::vector<std::int32_t>{0, 1};
    spec.m_Local = spec.m_Global = true;
    spec.m_Strings = {{1, "one"}};
    spec.m_Ints = {IntParamSpecT{"a", "A", 0, 0, 0, 0, 9, {1, 2}}};
    spec.m_Strs = {StrParamSpecT{"b", "B", "x", 0, 0, {1, 1}}};
    std::string const bytes = spec.encode();
    // Goes through every proper prefix, including the empty one, and so also covers cuts that fall
    // exactly between two sections.
    for (std::size_t length = 0; length < bytes.size(); ++length)
    {
        ReadT r;
        EXPECT_THROW(read(r, bytes.substr(0, length)), std::runtime_error) << "length " << length;
    }
    ReadT whole;
    // The uncut stream must read, otherwise the failures above could come from the input instead
    // of the cut.
    read(whole, bytes);
    expectConsistent(whole);
}

TEST(InputReader, FailedStreamFailsAtTheFirstField)
{
    // Opening a file that does not exist leaves the stream failed, so the very first read gets
    // nothing and has to be noticed.
    std::ifstream missing("/nonexistent/tgrx/input.bin", std::ios::binary);
    ReadT r;
    EXPECT_THROW(readEngineInput(r.m_Context, r.input(), missing), std::runtime_error);
}

// A claimed length or count far beyond the stream fails once the stream ends,
// without sizing anything by the claim.
constexpr std::int64_t kHuge = INT_MAX;

TEST(InputReader, HugeClaimsOnShortStreamsAllocateLittle)
{
    // One mebibyte: far above what these short streams need, and far below any buffer sized by a
    // claim of INT_MAX.
    constexpr std::size_t kAllocationLimit = 1 << 20;
    std::vector<std::pair<char const*, std::string>> cases;
    // Written by hand: a length of INT_MAX followed by only 16 bytes.
    cases.emplace_back("parameter text", BytesT().i32(kHuge).i32(0).i32(0).i32(0).i32(0).bytes());
    auto withOverride = [](std::function<void(InputSpecT&)> change)
    {
        InputSpecT spec = twoQuads();
        change(spec);
        return spec.encode();
    };
    cases.emplace_back("faces", withOverride([](InputSpecT& s) { s.m_FaceCount = kHuge; }));
    cases.emplace_back("corners", withOverride([](InputSpecT& s) { s.m_CornerCount = kHuge; }));
    cases.emplace_back("group names", withOverride([](InputSpecT& s) { s.m_GroupCount = kHuge; }));
    cases.emplace_back("map entries", withOverride([](InputSpecT& s) { s.m_MapCount = kHuge; }));
    cases.emplace_back("group name length",
                       withOverride([](InputSpecT& s) { s.m_FirstGroupNameLength = kHuge; }));
    for (auto const& [name, bytes] : cases)
    {
        SCOPED_TRACE(name);
        ReadT r;
        // Reset after the stream and the result object exist, so that only the allocations of the
        // read itself are measured.
        g_LargestAllocation.store(0);
        EXPECT_THROW(read(r, bytes), std::runtime_error);
        EXPECT_LT(g_LargestAllocation.load(), kAllocationLimit);
    }
}

// ---------------------------------------------------------------- fuzzing

// Valid streams of several shapes, to be cut and corrupted.
std::vector<std::string> fuzzSeeds()
{
    // Three shapes: a plain mesh, one with all optional sections, and one without faces, so that
    // corruption can reach different parts of the reader.
    std::vector<std::string> seeds;
    seeds.push_back(twoQuads().encode());
    InputSpecT rich = twoQuads();
    rich.m_Params = "{\"__engine_package_path\": \"x\"}";
    rich.m_Groups = {"a", "b"};
    rich.m_FaceValues = std::vector<std::int32_t>{1, 65536};
    rich.m_Local = rich.m_Global = true;
    rich.m_Strings = {{0, "zero"}, {9, "nine"}};
    // The second record holds 7 for a range of -5 to 5, so replacing a value by its default
    // happens in the uncorrupted seed too.
    rich.m_Ints = {IntParamSpecT{"a", "A", 0, 0, 1, 0, 9, {1, 2}},
                   IntParamSpecT{"b", "B", 3, 1, 0, -5, 5, {7, -5}}};
    rich.m_Strs = {StrParamSpecT{"c", "C", "x", 0, 0, {0, 9}}};
    seeds.push_back(rich.encode());
    InputSpecT empty;
    seeds.push_back(empty.encode());
    return seeds;
}

// Either a consistent read or a std::runtime_error; never a crash, a hang,
// another exception type or an unbounded allocation.
void expectReadOrRuntimeError(std::string const& bytes)
{
    ReadT r;
    g_LargestAllocation.store(0);
    try
    {
        read(r, bytes);
        // Corrupted bytes may still form a valid stream; such a read is accepted, but its result
        // must keep all the rules.
        expectConsistent(r);
    }
    catch (std::runtime_error const&)
    {
    }
    // Four mebibytes, checked for both outcomes, so a failed read may not have made a huge request
    // either.
    EXPECT_LT(g_LargestAllocation.load(), std::size_t(1) << 22);
}

TEST(InputReaderFuzz, TruncationsAndCorruptionsReadOrThrow)
{
    constexpr int kCasesPerSeed = 3000;
    // Values at which a rule changes, such as 16 and 17 around the parameter limit and 65536 as
    // one whole group, next to the extremes of a 32-bit int.
    std::int32_t const interesting[] = {0, 1, -1, 2, 3, 16, 17, 65536, -65536, INT_MAX, INT_MIN, 0x7fff0000};
    // A fixed seed makes the cases repeatable. The standard fixes the output of mt19937, and the
    // remainders below avoid library distributions, whose results may differ between platforms.
    std::mt19937 random(20240611);
    for (std::string const& seed : fuzzSeeds())
    {
        for (int i = 0; i < kCasesPerSeed; ++i)
        {
            std::string bytes = seed;
            switch (random() % 4)
            {
            case 0: // cut anywhere
                // The new length is at most size - 1, so at least one byte is lost.
                bytes.resize(random() % bytes.size());
                break;
            case 1: // a few random bytes
                for (int n = 1 + static_cast<int>(random() % 3); n > 0; --n)
                    bytes[random() % bytes.size()] = static_cast<char>(random());
                break;
            case 2: // an aligned word becomes a boundary value
            {
                // The division rounds down, so a whole word fits behind the chosen offset even if
                // the size is not a multiple of four.
                std::size_t const at = (random() % (bytes.size() / 4)) * 4;
                bytes.replace(at, 4, BytesT().i32(interesting[random() % std::size(interesting)]).bytes());
                break;
            }
            default: // corrupt, then cut
                // The mask lies between 1 and 255, so the chosen byte is certain to change.
                bytes[random() % bytes.size()] ^= static_cast<char>(1 + random() % 255);
                // Removes between none and half of the bytes, which leaves enough of the stream
                // for the corrupted byte to be reached often.
                bytes.resize(bytes.size() - random() % (bytes.size() / 2 + 1));
                break;
            }
            SCOPED_TRACE(::testing::Message() << "seed size " << seed.size() << ", case " << i);
            expectReadOrRuntimeError(bytes);
            // Stops at the first failing case. The trace names the seed size and the case number,
            // and the fixed seed brings the same bytes back.
            if (::testing::Test::HasFailure())
                return;
        }
    }
}

// Corruptions the fuzzer produces that reach the corner-count guards, kept as
// fixed rows: a naive reader would size by them, overflow the 32-bit corner
// sum, or walk the corner arrays past their end.
TEST(InputReaderFuzz, FoundCases)
{
    // The parameter text is two bytes long, so the words behind it start at offsets such as 6 and
    // 10, which are not multiples of four and which the fuzzer's word replacement does not hit
    // squarely.
    std::string const base = twoQuads().encode();
    auto withWord = [&base](std::size_t at, std::int32_t value)
    {
        std::string bytes = base;
        bytes.replace(at, 4, BytesT().i32(value).bytes());
        return bytes;
    };
    // Offsets in the two-quad stream: 0 L, 6 flags, 10 F, 14/18 face 0, 22/26 face 1, 30 C.
    struct CaseT
    {
        std::string m_Bytes;
        char const* m_Message;
    } const cases[] = {
        {withWord(18, INT_MAX),
         "Input stream: the faces' corner counts add up to more than the corner count"},
        {withWord(18, INT_MIN), "Input stream: negative corner count of face 70"},
        {withWord(26, 0x7fff0000),
         "Input stream: the faces' corner counts add up to more than the corner count"},
        {withWord(30, 0), "Input stream: the faces' corner counts add up to more than the corner count"},
        {withWord(10, 1), "Input stream: the stream ends inside corner UVs"},
    };
    // In the last row a face count of 1 makes the reader take the second face's id, 71, for the
    // corner count. That asks for 71 * 8 = 568 bytes of UVs, more than the stream has left.
    for (CaseT const& c : cases)
    {
        ReadT r;
        try
        {
            read(r, c.m_Bytes);
            ADD_FAILURE() << "read succeeded";
        }
        catch (std::runtime_error const& e)
        {
            // Compares the whole message, so a row that fails for another reason is noticed.
            EXPECT_STREQ(e.what(), c.m_Message);
        }
    }
}

} // namespace
