/*
 * Checks the records that describe islands to the host: which source island each came from, its
 * transform, parameters, flags, faces and UVs. Islands are made by the host fixture, changed by
 * operations or merges, put into a set, and walked by collectOutIslands(), which appends records
 * to a payload. Most tests go through walk(), which uses a fresh payload; the later ones reuse a
 * payload or call buildOutIslandsData(), which covers several sets and adds changed parameters and
 * the string table. A recurring rule is that a refused walk throws and leaves earlier state as it
 * was.
 */
#include "island/out_islands.hpp"

#include "island/topology/topology_chunk.hpp"
#include "foundation/errors.hpp"
#include "foundation/string_id_map.hpp"
#include "island/iparams_manager.hpp"
#include "island/island.hpp"
#include "island/island_set.hpp"
#include "island_fixtures.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tgrx_core;
using island_fixtures::HostIslandsT;
using island_fixtures::rect;

namespace
{

// Filled by position in the brace lists below and passed on in the same order to the payload, so
// reordering the fields would silently change what each test asks for.
struct OptionsT
{
    bool transform = false;
    bool iparams = false;
    bool flags = false;
    bool vertices = false;
};

constexpr OptionsT kAll{true, true, true, true};

// The records of one set, walked alone.
ArrayT<OutIslandRecordT> walk(IslandHandlesT const& islands, OptionsT options)
{
    OutIslandsDataT payload(options.transform, options.iparams, options.flags, options.vertices);
    // A refusal leaves here as an exception and the local payload is dropped; isNotSupported()
    // relies on that.
    IslandSetT::create(islands)->collectOutIslands(payload);
    // A member of a local is not moved implicitly on return, so without std::move the records
    // would be copied.
    return std::move(payload.m_Records);
}

// Entries run row by row: the x translation is entry 2 and the y translation entry 5.
Matrix3x3T transformOf(OutIslandRecordT const& record)
{
    std::array<double, 9> values{};
    for (std::size_t i = 0; i < 9; ++i)
        values[i] = record.m_Transform[i];
    return Matrix3x3T(values);
}

void expectMatrixNear(Matrix3x3T const& actual, Matrix3x3T const& expected)
{
    for (std::size_t i = 0; i < 9; ++i)
        EXPECT_NEAR(actual.values()[i], expected.values()[i], 1e-6) << "entry " << i;
}

// The fault a bad walk shows: a baked (rewritten) topology somewhere in the
// ancestry, which has no transform relative to the host's faces.
IslandT::HandleT baked(IslandT::HandleT const& island)
{
    // The corners and the island id stay the same. What changes is that the new island is made
    // from a topology instead of a matrix, so the chain back to the host's faces is broken.
    return IslandT::create(island, TopoIslandChunkT(island->getTopology()));
}

// False covers both no exception and the right type with another message. Other exception types
// pass through and fail the test.
bool isNotSupported(std::function<void()> const& fn)
{
    try
    {
        fn();
    }
    catch (OpNotSupportedExceptionT const& e)
    {
        return std::string(e.what()) == "Operation not supported";
    }
    return false;
}

} // namespace

TEST(OutIslandRecords, InputIslandWithEveryOption)
{
    HostIslandsT host;
    auto intSlots = HostIslandsT::unsetSlots();
    auto strSlots = HostIslandsT::unsetSlots();
    // Different slots and values for the two kinds, so mixing up integers and strings, or shifting
    // a slot, would show.
    intSlots[0] = 5;
    strSlots[15] = 2;
    host.island({rect(9, 9, 10, 10)}); // so ids and face indices are not all 0
    auto const island = host.island({rect(0, 0, 1, 1), rect(1, 0, 2, 1)}, 1, intSlots, strSlots);

    auto const records = walk({island}, kAll);
    ASSERT_EQ(records.size(), 1u);
    OutIslandRecordT const& record = records[0];
    EXPECT_EQ(record.m_IslandId, island->getId());
    // The island made before took id 0 and face 0, so this one has id 1 and faces 1 and 2.
    EXPECT_EQ(record.m_IslandId, 1);
    EXPECT_EQ(record.m_Flags, 8); // SELECTED from the faces' selection bit
    expectMatrixNear(transformOf(record), Matrix3x3T::identity());
    for (int i = 0; i < kIParamSlotCount; ++i)
    {
        // Unset slots read INT_MIN, which keeps 0 free as a real value.
        EXPECT_EQ(record.m_IntIParams[i], i == 0 ? 5 : INT_MIN);
        EXPECT_EQ(record.m_StrIParams[i], i == 15 ? 2 : INT_MIN);
    }
    // The topology's face order, each face's corners in turn.
    ASSERT_EQ(record.m_Faces.size(), 2u);
    ASSERT_EQ(record.m_Uvs.size(), 8u);
    for (std::size_t face = 0; face < 2; ++face)
    {
        int const id = record.m_Faces[face];
        // The order of the faces is left open: either may come first, and the check after the loop
        // rules out the same face twice.
        ASSERT_TRUE(id == 1 || id == 2) << id;
        float const left = id == 1 ? 0.0f : 1.0f; // face 1 spans u 0..1, face 2 u 1..2
        for (std::size_t corner = 0; corner < 4; ++corner)
        {
            // Four corners per quad, stored one face after the other: corner 2 of the second face
            // is entry 1 * 4 + 2 = 6.
            float const u = record.m_Uvs[face * 4 + corner].m_U;
            EXPECT_TRUE(u == left || u == left + 1.0f) << "face " << id << " corner " << corner;
        }
    }
    EXPECT_NE(record.m_Faces[0], record.m_Faces[1]);
}

struct OptionCase
{
    char const* name;
    OptionsT options;
};

// Shown in test logs instead of the raw bytes of the case.
void PrintTo(OptionCase const& c, std::ostream* os)
{
    *os << c.name;
}

class OutIslandOptions : public ::testing::TestWithParam<OptionCase>
{
};

// Turns on one option at a time, so a field filled under the wrong option shows up, and fields not
// asked for must keep their defaults.
TEST_P(OutIslandOptions, OnlyTheAskedFieldsAreFilled)
{
    HostIslandsT host;
    auto slots = HostIslandsT::unsetSlots();
    slots[3] = 11;
    // The parameters are given to the input island but read from the moved one, so they have to
    // carry over through the offset.
    auto const island = host.island({rect(0, 0, 1, 1)}, 1, slots, slots)->offset(2, 0);
    island->setFlags(1);
    OptionsT const o = GetParam().options;

    auto const records = walk({island}, o);
    ASSERT_EQ(records.size(), 1u);
    OutIslandRecordT const& record = records[0];
    EXPECT_EQ(record.m_IslandId, 0); // always
    // Without the option the transform is not an identity: entry 0 reads 0 instead of 1.
    EXPECT_EQ(record.m_Transform[2], o.transform ? 2.0f : 0.0f);
    EXPECT_EQ(record.m_Transform[0], o.transform ? 1.0f : 0.0f);
    EXPECT_EQ(record.m_IntIParams[3], o.iparams ? 11 : INT_MIN);
    EXPECT_EQ(record.m_StrIParams[3], o.iparams ? 11 : INT_MIN);
    // 9 is 8 | 1: the selected bit that comes from the faces, plus the bit set by setFlags()
    // above.
    EXPECT_EQ(record.m_Flags, o.flags ? 9 : 0);
    EXPECT_EQ(record.m_Faces.size(), o.vertices ? 1u : 0u);
    EXPECT_EQ(record.m_Uvs.size(), o.vertices ? 4u : 0u);
    if (o.vertices)
    {
        // The input spans u from 0 to 1 and the offset adds 2, so whichever corner comes first has
        // u of 2 or 3. Input UVs would stay below 2.
        EXPECT_GE(record.m_Uvs[0].m_U, 2.0f); // the island's current place
    }
}

// The last argument turns each case name into part of the test name, so the names must be unique
// and free of spaces. The empty braces of the first case leave all four options off.
INSTANTIATE_TEST_SUITE_P(Cases, OutIslandOptions,
                         ::testing::Values(OptionCase{"None", {}}, OptionCase{"Transform", {true, false, false, false}},
                                           OptionCase{"IParams", {false, true, false, false}},
                                           OptionCase{"Flags", {false, false, true, false}},
                                           OptionCase{"Vertices", {false, false, false, true}},
                                           OptionCase{"All", kAll}),
                         [](auto const& info) { return std::string(info.param.name); });

TEST(OutIslandRecords, ChainComposesTransformsDownToTheInputIsland)
{
    HostIslandsT host;
    auto const input = host.island({rect(0, 0, 1, 1)});
    auto const scaled = input->scale(2, 3);
    auto const moved = scaled->offset(0.5, 0.25);
    auto const records = walk({moved}, kAll);
    ASSERT_EQ(records.size(), 1u);
    Matrix3x3T const transform = transformOf(records[0]);
    // The rightmost matrix acts first: input, scale, offset. In this order the offset stays (0.5,
    // 0.25); with scale and offset swapped it would be scaled as well, to (1, 0.75).
    expectMatrixNear(transform, moved->getMatrix() * scaled->getMatrix() * input->getMatrix());

    // The transform carries the input UVs onto the island's current UVs.
    ArrayT<UvCoordT> const inputUvs = input->getTopology().cornerUvs();
    ASSERT_EQ(records[0].m_Uvs.size(), inputUvs.size());
    // Corners are matched by index, which works because scaling and moving keep the topology's
    // corner order.
    for (std::size_t i = 0; i < inputUvs.size(); ++i)
    {
        PointT const p = transform.apply(PointT(inputUvs[i].m_U, inputUvs[i].m_V));
        EXPECT_NEAR(p.m_X, records[0].m_Uvs[i].m_U, 1e-6);
        EXPECT_NEAR(p.m_Y, records[0].m_Uvs[i].m_V, 1e-6);
    }
}

TEST(OutIslandRecords, MergedIslandsGiveOneRecordPerSourceDepthFirst)
{
    HostIslandsT host;
    auto const a = host.island({rect(0, 0, 1, 1)});
    auto const b = host.island({rect(2, 0, 3, 1)});
    auto const c = host.island({rect(4, 0, 5, 1)});
    auto const movedA = a->offset(1, 0);
    auto const scaledC = c->scale(2, 2);
    // merge(merge(A', B), C') moved up: records A, B, C in that order.
    auto const inner = IslandT::merge({movedA, b});
    auto const outer = IslandT::merge({inner, scaledC});
    auto const top = outer->offset(0, 5);
    // Set on the top island alone; the sources and the inner merge get no flags of their own.
    top->setFlags(2);

    // Vertices stay off because a merge refuses them, as checked at the end.
    auto const records = walk({top}, {true, true, true, false});
    ASSERT_EQ(records.size(), 3u);
    Matrix3x3T const up = top->getMatrix();
    IslandT::HandleT const sources[] = {a, b, c};
    // A merge adds no transform itself. Island b was not moved before merging, so only the final
    // offset applies to it, while a and c also carry their own step.
    Matrix3x3T const expected[] = {up * movedA->getMatrix(), up, up * scaledC->getMatrix()};
    for (std::size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(records[i].m_IslandId, sources[i]->getId());
        expectMatrixNear(transformOf(records[i]), expected[i]);
        EXPECT_EQ(records[i].m_Flags, 2); // the set island's flags on every record
    }

    // No single topology for a merge below the set island.
    EXPECT_TRUE(isNotSupported([&] { walk({top}, {false, false, false, true}); }));
    // The same refusal when the merge is itself the island in the set and not its parent.
    EXPECT_TRUE(isNotSupported([&] { walk({inner}, {false, false, false, true}); }));
}

TEST(OutIslandRecords, SameIslandTwiceAndUnsetSlots)
{
    HostIslandsT host;
    auto const a = host.island({rect(0, 0, 1, 1)});
    auto const b = host.island({rect(2, 0, 3, 1)});
    // A repeated island is not folded into one: each entry of the set gives its own record, in the
    // order of the set.
    auto const records = walk({a, b, a}, {false, true, false, false});
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].m_IslandId, a->getId());
    EXPECT_EQ(records[1].m_IslandId, b->getId());
    EXPECT_EQ(records[2].m_IslandId, a->getId());
    for (OutIslandRecordT const& record : records)
        for (int i = 0; i < kIParamSlotCount; ++i)
        {
            EXPECT_EQ(record.m_IntIParams[i], INT_MIN);
            EXPECT_EQ(record.m_StrIParams[i], INT_MIN);
        }
    // An empty set is no error and gives no records.
    EXPECT_EQ(walk({}, kAll).size(), 0u);
}

TEST(OutIslandRecords, BakedTopologyRefusesATransformAnywhereInTheChain)
{
    HostIslandsT host;
    auto const a = host.island({rect(0, 0, 1, 1)});
    auto const b = host.island({rect(2, 0, 3, 1)});
    auto const aligned = baked(a);
    OptionsT const transformOnly{true, false, false, false};

    // The rewritten island sits in three places in turn: in the set itself, as the parent of a
    // scaled island, and as the second source of a merge whose first source is fine.
    EXPECT_TRUE(isNotSupported([&] { walk({aligned}, transformOnly); }));
    EXPECT_TRUE(isNotSupported([&] { walk({aligned->scale(2, 2)}, transformOnly); }));
    EXPECT_TRUE(isNotSupported([&] { walk({IslandT::merge({b, aligned})}, transformOnly); }));

    // Without the transform the rewritten island is sent with its own vertices.
    auto const records = walk({aligned}, {false, true, true, true});
    ASSERT_EQ(records.size(), 1u);
    // The rewrite keeps the id of the island it was made from, so the host can still match the
    // record.
    EXPECT_EQ(records[0].m_IslandId, a->getId());
    EXPECT_EQ(records[0].m_Uvs.size(), 4u);
}

TEST(OutIslandRecords, FacesMadeByTheEngineAreRefusedWithVertices)
{
    // The host can only be told about its own faces; a synthetic face id would
    // otherwise reach the host-id mapping on the sender thread.
    HostIslandsT host;
    auto const a = host.island({rect(0, 0, 1, 1)});
    // Starts from a copy of the topology, so island a itself keeps its single face.
    TopoChunkDataT data(a->getTopology().data());
    ArrayT<int> ring;
    // The new face reuses the four corners of the existing quad, so only its id sets it apart.
    for (int corner : {0, 1, 2, 3})
        ring.pushBack(corner);
    // No host face has the id -1; this is what the walk must notice.
    data.addFace(ring, -1);
    auto const rewritten = IslandT::create(a, TopoIslandChunkT(std::move(data)));
    EXPECT_TRUE(isNotSupported([&] { walk({rewritten}, {false, false, false, true}); }));
    // With vertices off no face ids are sent, so the same island is accepted.
    EXPECT_EQ(walk({rewritten}, {false, true, true, false}).size(), 1u);
}

TEST(OutIslandRecords, FailedWalkLeavesThePayloadAsItWas)
{
    HostIslandsT host;
    auto const a = host.island({rect(0, 0, 1, 1)});
    auto const b = host.island({rect(2, 0, 3, 1)});
    // One payload serves all the walks of this test, so records from earlier calls are there to be
    // damaged by a failing one.
    OutIslandsDataT payload(true, false, false, false, 4);
    IslandSetT::create({a})->collectOutIslands(payload);
    ASSERT_EQ(payload.m_Records.size(), 1u);

    // The first island would give a record before the second one fails.
    auto const failing = IslandSetT::create({b, baked(b)});
    EXPECT_THROW(failing->collectOutIslands(payload), OpNotSupportedExceptionT);
    ASSERT_EQ(payload.m_Records.size(), 1u);
    EXPECT_EQ(payload.m_Records[0].m_IslandId, a->getId());

    // Successive calls follow each other.
    IslandSetT::create({b})->collectOutIslands(payload);
    ASSERT_EQ(payload.m_Records.size(), 2u);
    EXPECT_EQ(payload.m_Records[1].m_IslandId, b->getId());
}

TEST(OutIslandsPayload, DirtyMarksAreTakenOnlyWhenEverySetSucceeds)
{
    HostIslandsT host;
    auto const a = host.island({rect(0, 0, 1, 1)});
    auto const b = host.island({rect(2, 0, 3, 1)});
    IParamsManagerT<int> manager;
    IParamDescriptorT<int>* first = manager.registerIParam("first", "", 0, 10, 0);
    IParamDescriptorT<int>* second = manager.registerIParam("second", "", 0, 10, 0);
    // Only the second parameter is marked, so the message must list exactly one index.
    second->markDirty();
    StringIdMapT strings;
    // Added out of order on purpose: the table is expected sorted by id, as 2, 4, 7.
    strings.add(7, "seven");
    strings.add(2, "two");
    strings.add(4, "four");

    auto const good = IslandSetT::create({a});
    auto const bad = IslandSetT::create({baked(b)});
    // The good set comes first, so clearing the marks while walking set by set would already have
    // lost them when the second set fails.
    EXPECT_THROW(buildOutIslandsData({good, bad}, true, true, false, false, manager, strings),
                 OpNotSupportedExceptionT);
    EXPECT_TRUE(second->isDirty());
    // Transforms are off here, so the default-constructed set handle is the one thing left to
    // refuse.
    EXPECT_THROW(buildOutIslandsData({good, IslandSetHandleT()}, false, true, false, false, manager, strings),
                 std::invalid_argument);

    // Without parameters the marks stay for a later message.
    OutIslandsDataT const plain = buildOutIslandsData({good}, true, false, false, false, manager, strings);
    EXPECT_TRUE(second->isDirty());
    EXPECT_EQ(plain.m_DirtyIParams.size(), 0u);
    // The string table goes along with the parameters, so it stays empty too although three
    // strings are registered.
    EXPECT_TRUE(plain.m_StringTable.empty());

    // The records of both sets go into one list, in order: a, then b, a. Record 1 is therefore the
    // first island of the second set.
    OutIslandsDataT const data = buildOutIslandsData({good, IslandSetT::create({b, a})}, false, true, false,
                                                     false, manager, strings);
    EXPECT_TRUE(data.m_SendIParams);
    EXPECT_FALSE(data.m_SendTransform);
    ASSERT_EQ(data.m_Records.size(), 3u);
    EXPECT_EQ(data.m_Records[1].m_IslandId, b->getId());
    ASSERT_EQ(data.m_DirtyIParams.size(), 1u);
    EXPECT_EQ(data.m_DirtyIParams[0], second->getIndex());
    // This call succeeded with parameters asked for, so the mark has been taken over into the
    // message and is cleared.
    EXPECT_FALSE(second->isDirty());
    EXPECT_FALSE(first->isDirty());
    ASSERT_EQ(data.m_StringTable.size(), 3u);
    EXPECT_EQ(data.m_StringTable[0].m_Id, 2);
    EXPECT_EQ(data.m_StringTable[1].m_Text, "four");
    EXPECT_EQ(data.m_StringTable[2].m_Id, 7);
}
