// Operation 1 up to its handler (input islands, the Islands message, the
// parameter-consistency report) and the result islands the packer sends.

#include "algorithms/island_set_builder.hpp"
#include "engine/iparam_consistency.hpp"
#include "engine/packer.hpp"
#include "foundation/errors.hpp"
#include "island/island.hpp"
#include "island/island_flags.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace tgrx_core;

namespace
{

// The flag as a plain int mask, so it can be set with setFlags() and tested against getFlags() and
// m_Flags with a bitwise and.
constexpr int kSelected = flagBits(TGRX_ISLAND_FLAGS::SELECTED);

// Receives what the packer posts. The mutex guards the list while messages arrive; the tests read
// the list without the lock, but after execute() has returned or connection().stop() has been
// called.
struct MessagesT
{
    std::mutex m_Mutex;
    std::vector<std::unique_ptr<QuzMessageT>> m_List;
};

// Message handler given to the engine. The context must point to a MessagesT, because the cast
// from void* cannot check it, and the raw message becomes the list's to delete.
void keepMessage(void* context, QuzMessageT* raw)
{
    auto& messages = *static_cast<MessagesT*>(context);
    std::lock_guard<std::mutex> lock(messages.m_Mutex);
    // The raw pointer turns into a unique_ptr inside the list, so each kept message is freed
    // together with the fixture.
    messages.m_List.emplace_back(raw);
}

// Islands of the fixture (vertex connectivity): A = faces 0 and 1 (sharing an
// edge), B = face 2, C = face 3, all in group 0 unless moved.
struct OperationT
{
    // Builds ten vertices and four triangles. Vertices 0 to 3 are the corners (0,0), (1,0), (0,1)
    // and (1,1) of a unit square, and faces 0 and 1 split it along the edge from vertex 1 to
    // vertex 2.
    OperationT()
    {
        // The input keeps the address of a member, so the fixture must stay where it was built.
        // The mutex in MessagesT already rules out copying and moving it.
        m_Input.m_pContext = &m_Messages;
        m_Input.m_pMessageHandler = &keepMessage;
        m_Input.m_Opcode = 1;
        m_Input.m_GroupNames.pushBack("first");
        for (int i = 0; i < 4; ++i)
        {
            UvVertT vert;
            vert.m_VertId = i;
            vert.m_U = static_cast<float>(i % 2);
            vert.m_V = static_cast<float>(i / 2);
            m_Verts.push_back(vert);
        }
        addFace({0, 1, 2});
        addFace({1, 3, 2});
        // Adds two triangles that touch nothing: base is 4 and then 7, giving face 2 the vertices
        // 4 to 6 with u from 5 to 6, and face 3 the vertices 7 to 9 with u from 7 to 8.
        for (int island = 0; island < 2; ++island)
        {
            int const base = static_cast<int>(m_Verts.size());
            for (int i = 0; i < 3; ++i)
            {
                UvVertT vert;
                vert.m_VertId = base + i;
                vert.m_U = 5.0f + static_cast<float>(island) * 2.0f + static_cast<float>(i % 2);
                vert.m_V = static_cast<float>(i / 2);
                m_Verts.push_back(vert);
            }
            addFace({base, base + 1, base + 2});
        }
    }
    void addFace(std::vector<int> const& corners)
    {
        // The id is computed before the face is added, so faces 0 to 3 get the ids 200 to 203 and
        // an id cannot be mistaken for an index. The reference is good until the next face is
        // added, which may move the vector's storage.
        UvFaceT& face = m_Faces.emplace_back(200 + static_cast<int>(m_Faces.size()), 0);
        for (int c : corners)
            face.m_Corners.pushBack(c);
    }
    // Keeps the group in step with the value by the division that the reader's tests also expect:
    // 65536 + 0x100 + 1 gives group 1, and values below 65536 give group 0. Setting m_Value
    // directly leaves the group as it was.
    void setValue(std::size_t face, int value)
    {
        m_Faces[face].m_Value = value;
        m_Faces[face].m_Group = value / 65536;
    }
    // Rebuilds the mesh view on each call, because the view holds raw pointers and sizes that go
    // stale when either vector grows. Code that uses m_Input directly needs one earlier call of
    // input() to have a mesh at all.
    EngineInputT& input()
    {
        m_Input.m_Mesh = UvMeshT{m_Faces.size(), m_Faces.data(), m_Verts.size(), m_Verts.data()};
        return m_Input;
    }
    // Messages after the Phase 0 one, without the final Phase 2.
    std::vector<QuzMessageT const*> body()
    {
        // The pointers are borrowed from m_Messages and stay good as long as the fixture lives.
        std::vector<QuzMessageT const*> out;
        EXPECT_GE(m_Messages.m_List.size(), 2u);
        // Comparing i + 1 with the size avoids subtracting from an unsigned size, which would wrap
        // on an empty list. With just the two phase messages the result is empty.
        for (std::size_t i = 1; i + 1 < m_Messages.m_List.size(); ++i)
            out.push_back(m_Messages.m_List[i].get());
        return out;
    }

    MessagesT m_Messages;
    std::vector<UvVertT> m_Verts;
    std::vector<UvFaceT> m_Faces;
    EngineInputT m_Input;
};

// The range spans all of int, so no face value falls outside it. The flags go in as the host
// value, where 1 exempts the parameter from the consistency check, as the table of the precedence
// test shows.
IntIParamRecordT intRecord(std::string const& name, std::string const& label, int index, int flags = 0)
{
    IntIParamRecordT record(name, label, INT_MIN, INT_MAX, 0, index);
    record.setHostValue(flags);
    return record;
}

// Faces carry string ids rather than text, so the record also needs an integer descriptor for
// those ids. Its minimum and default are -1, the same as in a record that comes from the reader.
StrIParamRecordT strRecord(std::string const& name, std::string const& label, int index)
{
    StrIParamRecordT record(name, label, "", index);
    record.setIdDescriptor(IntIParamRecordT(name, label, -1, INT_MAX, -1, index));
    return record;
}

// Copies and sorts, so a comparison does not depend on the order in which an island lists its
// faces.
std::vector<int> sorted(ArrayT<int> const& values)
{
    std::vector<int> out(values.begin(), values.end());
    std::sort(out.begin(), out.end());
    return out;
}

// Compares the type tag first, since static_cast checks nothing at run time. Some tests drop the
// result and use the call purely as a check of the message type.
template <typename MessageT> MessageT const& as(QuzMessageT const* message, QuzMessageTypeT type)
{
    EXPECT_EQ(message->type(), type);
    return static_cast<MessageT const&>(*message);
}

// Keeps the record order and any repeated ids, because both are part of what the tests compare.
std::vector<int> recordIds(OutIslandsDataT const& data)
{
    std::vector<int> ids;
    for (OutIslandRecordT const& record : data.m_Records)
        ids.push_back(record.m_IslandId);
    return ids;
}

// Faces moved to other groups must show up in three places: the counts per group, the flat lists
// that those counts divide, and the flags of the islands in the builder.
TEST(InputIslands, IslandsMessageListsGroupsFacesAndValues)
{
    OperationT op;
    op.m_Input.m_GroupNames.pushBack("second");
    op.m_Input.m_GroupNames.pushBack("empty");
    // Face 2 goes to group 1 with its selection bit and a high bit; face 3 to
    // group 1 too, unselected.
    op.setValue(2, 65536 + 0x100 + 1);
    op.setValue(3, 65536);
    PackerT packer(op.input());
    // The handler of operation 1 cannot run the engine package in this build,
    // and says so after the islands.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(packer.execute(), FATAL_ERROR);
    ::testing::internal::GetCapturedStderr();

    std::vector<QuzMessageT const*> const body = op.body();
    ASSERT_EQ(body.size(), 2u);
    as<QuzLogMessageT>(body[1], QuzMessageTypeT::LOG);
    auto const& islands = as<QuzIslandsMessageT>(body[0], QuzMessageTypeT::ISLANDS);
    // There is one count per group name, and a group without islands still gets its 0. The counts
    // cut the flat face lists into groups: the first list belongs to group 0, the next two to
    // group 1.
    EXPECT_EQ(std::vector<std::size_t>(islands.groupCounts().begin(), islands.groupCounts().end()),
              (std::vector<std::size_t>{1, 2, 0}));
    ASSERT_EQ(islands.faceLists().size(), 3u);
    // Faces appear by their index in the mesh, not by their ids 200 to 203.
    EXPECT_EQ(sorted(islands.faceLists()[0]), (std::vector<int>{0, 1}));
    EXPECT_EQ(sorted(islands.faceLists()[1]), (std::vector<int>{2}));
    EXPECT_EQ(sorted(islands.faceLists()[2]), (std::vector<int>{3}));
    // There is one value per island, passed on whole: island 1 keeps the 0x100 bit and the group
    // part beside its selection bit.
    EXPECT_EQ(std::vector<int>(islands.values().begin(), islands.values().end()),
              (std::vector<int>{0, 65536 + 0x100 + 1, 65536}));

    // The builder remains reachable after execute() has failed in the handler. Its main set has
    // the order of the message, so index 1 is face 2's island and index 2 is face 3's.
    IslandSetBuilderT* builder = packer.islandSetBuilder();
    ASSERT_NE(builder, nullptr);
    EXPECT_EQ((*builder->mainSet())[1]->getFlags() & kSelected, kSelected);
    EXPECT_EQ((*builder->mainSet())[2]->getFlags() & kSelected, 0);
}

// One changed mesh is read under three settings. Face 2 touches A at a single vertex, so it joins
// by vertex but not by edge, and face 3 hangs on to face 2 only if nearly equal UVs are welded.
TEST(InputIslands, EdgeSwitchAndMergeToleranceReachTheBuilder)
{
    struct CaseT
    {
        char const* m_Name;
        bool m_ByEdges;
        float m_Tolerance;
        // The expected island count: 2 when B joins A, 3 when a shared corner is not enough, 1
        // when C is welded on as well.
        std::size_t m_Islands;
    } const cases[] = {
        {"faces meeting at a corner join by vertex", false, 0.0f, 2},
        {"not by edge", true, 0.0f, 3},
        {"a seam within the tolerance welds", false, 0.01f, 1},
    };
    for (CaseT const& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        OperationT op;
        // Face 2 takes A's vertex 3 as its first corner; face 3's first
        // vertex is a copy of face 2's second with its UV moved by 0.005.
        op.m_Faces[2].m_Corners[0] = 3;
        // Vertex 5 lies at (6, 0), so vertex 7 lands at about (6.005, 0) with the same vertex id.
        // At tolerance 0 the two stay apart; at 0.01 they weld.
        op.m_Verts[7].m_VertId = op.m_Verts[5].m_VertId;
        op.m_Verts[7].m_U = op.m_Verts[5].m_U + 0.005f;
        op.m_Verts[7].m_V = op.m_Verts[5].m_V;
        op.m_Input.m_EdgeConnectivity = c.m_ByEdges;
        op.m_Input.m_UvMergeTolerance = c.m_Tolerance;
        PackerT packer(op.input());
        // The return code does not matter here, because the Islands message goes out before the
        // handler runs.
        packer.execute();
        // The vector from body() is a temporary, but the message belongs to op and outlives this
        // line. at() throws if there is no message, instead of reading past the end.
        auto const& islands = as<QuzIslandsMessageT>(op.body().at(0), QuzMessageTypeT::ISLANDS);
        EXPECT_EQ(islands.faceLists().size(), c.m_Islands);
    }
}

// An island whose faces disagree must stop the operation before the handler, move the selection to
// that island, and explain the reason in the log.
TEST(InputIslands, InconsistentParameterIsReportedAndEndsTheOperation)
{
    OperationT op;
    // A's faces carry 3 and 5.
    op.m_Faces[0].m_IntIParams[0] = 3;
    op.m_Faces[1].m_IntIParams[0] = 5;
    op.m_Faces[0].m_Value = 1; // A came in selected
    op.m_Faces[1].m_Value = 1;
    op.m_Faces[3].m_Value = 1; // so did C
    // Index 0 ties the record to slot 0 of each face's m_IntIParams, the slot filled above.
    op.m_Input.m_IntIParams.pushBack(intRecord("group_id", "Group", 0));
    PackerT packer(op.input());
    EXPECT_EQ(packer.execute(), INVALID_ISLANDS);

    std::vector<QuzMessageT const*> const body = op.body();
    // Six messages: the islands, one OutIslands message, a status line and three lines of
    // explanation.
    ASSERT_EQ(body.size(), 6u);
    as<QuzIslandsMessageT>(body[0], QuzMessageTypeT::ISLANDS);
    auto const& out = as<QuzOutIslandsMessageT>(body[1], QuzMessageTypeT::OUT_ISLANDS);
    EXPECT_EQ(out.contentMask(), QuzOutIslandsMessageT::kMaskFlags);
    // One message carries two sets in a row: first the whole main set 0, 1, 2, then the
    // inconsistent islands, here island 0 again.
    EXPECT_EQ(recordIds(out.data()), (std::vector<int>{0, 1, 2, 0}));
    std::vector<int> flags;
    for (OutIslandRecordT const& record : out.data().m_Records)
        flags.push_back(record.m_Flags & kSelected);
    // Island 2 came in selected and is now cleared, while island 0 is selected in both of its
    // records. The old selection therefore has to be dropped before the inconsistent islands are
    // marked and sent.
    EXPECT_EQ(flags, (std::vector<int>{kSelected, 0, 0, kSelected}));

    struct LineT
    {
        int m_Type;
        char const* m_Text;
    } const lines[] = {
        {0, "Inconsistent islands error"},
        {3, "Inconsistent islands found for the island parameter: Group"},
        {3, "Inconsistency means that an island has faces with different values of the parameter assigned"},
        {3,
         "Reassgin the parameter for the inconsistent islands in order to fix the problem (the problematic "
         "islands were selected)"},
    };
    // The log lines start at body[2], after the two island messages, and must come in the order of
    // the table.
    for (std::size_t i = 0; i < 4; ++i)
    {
        auto const& log = as<QuzLogMessageT>(body[2 + i], QuzMessageTypeT::LOG);
        EXPECT_EQ(log.logType(), lines[i].m_Type);
        EXPECT_EQ(log.text(), lines[i].m_Text);
        EXPECT_EQ(log.flags(), 0);
    }
}

// Only one parameter is reported even if several are inconsistent. Integer records are looked at
// in list order, then string records, and a record whose host value is 1 is passed over.
TEST(InputIslands, FirstInconsistentParameterWinsIntegersBeforeStrings)
{
    struct CaseT
    {
        char const* m_Name;
        bool m_IntBad[2];
        bool m_StrBad;
        int m_IntFlags;
        char const* m_Reported; // null: no report
    } const cases[] = {
        {"second integer record", {false, true}, false, 0, "Second"},
        {"both integer records", {true, true}, true, 0, "First"},
        {"string record after consistent integers", {false, false}, true, 0, "Text"},
        {"integer before string", {false, true}, true, 0, "Second"},
        {"exempt integers leave the string", {true, true}, true, 1, "Text"},
        {"exempt and nothing else", {true, true}, false, 1, nullptr},
    };
    for (CaseT const& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        OperationT op;
        for (int k = 0; k < 2; ++k)
        {
            // Changes one of A's two faces, so the island disagrees with itself in slot k. Without
            // the change both faces hold the same untouched value.
            if (c.m_IntBad[k])
                op.m_Faces[1].m_IntIParams[k] = 7;
        }
        if (c.m_StrBad)
            op.m_Faces[1].m_StrIParams[0] = 4;
        op.m_Input.m_IntIParams.pushBack(intRecord("a", "First", 0, c.m_IntFlags));
        op.m_Input.m_IntIParams.pushBack(intRecord("b", "Second", 1, c.m_IntFlags));
        op.m_Input.m_StrIParams.pushBack(strRecord("s", "Text", 0));
        PackerT packer(op.input());
        ::testing::internal::CaptureStderr();
        TGRX_RETCODE const code = packer.execute();
        ::testing::internal::GetCapturedStderr();
        std::vector<QuzMessageT const*> const body = op.body();
        // With all integer records exempt and the string consistent, the check passes and the
        // operation gets as far as the handler, which fails in this build.
        if (!c.m_Reported)
        {
            // The islands, then why the engine package could not run.
            EXPECT_EQ(code, FATAL_ERROR);
            EXPECT_EQ(body.size(), 2u);
            continue;
        }
        EXPECT_EQ(code, INVALID_ISLANDS);
        ASSERT_EQ(body.size(), 6u);
        // body[3] is the line that names the parameter; before it come the islands, the OutIslands
        // message and the status line.
        auto const& first = as<QuzLogMessageT>(body[3], QuzMessageTypeT::LOG);
        EXPECT_EQ(first.text(),
                  std::string("Inconsistent islands found for the island parameter: ") + c.m_Reported);
    }
}

TEST(InputIslands, FacesTheBuilderCannotIndexEndTheOperationBeforeTheIslands)
{
    OperationT op;
    // The fixture has 4 + 3 + 3 = 10 vertices, so the last usable corner index is 9.
    op.m_Faces[3].m_Corners[1] = 99;
    PackerT packer(op.input());
    ::testing::internal::CaptureStderr();
    // The input's fault, not the engine's.
    EXPECT_EQ(packer.execute(), INVALID_INPUT);
    // The text gives both the id 203 and the index 3, which shows that the two are not mixed up.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "The input is invalid: Island set builder: face 203 (index 3) has corner 99 outside the 10 UV "
              "vertices\n");
    // Only the reason, no islands.
    ASSERT_EQ(op.body().size(), 1u);
    EXPECT_EQ(as<QuzLogMessageT>(op.body()[0], QuzMessageTypeT::LOG).logType(), 3);
    // The builder failed while being made, so the packer has none to hand out, and callers must
    // expect null after such a failure.
    EXPECT_EQ(packer.islandSetBuilder(), nullptr);
}

TEST(InputIslands, ExplanationLinesSplitAtLineFeeds)
{
    OperationT op;
    // execute() is not called in this test, so the islands come from a separate builder. The call
    // of input() also fills the mesh view that the packer below reads through m_Input.
    IslandSetBuilderT builder(false, op.input().m_Mesh, 0.0f, op.m_Input.m_GroupNames,
                              op.m_Input.m_IntIParams, op.m_Input.m_StrIParams);
    PackerT packer(op.m_Input);
    IslandSetHandleT const one = IslandSetT::create();
    one->append((*builder.mainSet())[2]);
    // The status goes out first as its own line, then the explanation is cut at each line feed.
    // The doubled feed after x gives an empty line, which is kept.
    reportInconsistentIslands(packer, builder.mainSet(), one, "status", "x\n\ny\nz");
    // The list is read without its lock below, so the sender has to be stopped first.
    packer.connection().stop();
    std::vector<std::string> texts;
    for (auto const& message : op.m_Messages.m_List)
    {
        if (message->type() == QuzMessageTypeT::LOG)
            texts.push_back(static_cast<QuzLogMessageT const&>(*message).text());
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"status", "x", "", "y", "z"}));
    // The standard explanation ends in a line feed, yet the inconsistency test above counts no
    // empty line after it: a closing line feed does not begin another line.
    EXPECT_EQ(inconsistentIslandsExplanation("L").back(), '\n');
}

// ---------------------------------------------------------------- result islands

// A packer whose sender runs, with the fixture's islands built beside it.
struct SenderT
{
    // Members are initialised in the order of their declaration: the fixture, the builder, then
    // the packer. The builder's call of input() sets the mesh view, so the packer already sees the
    // full mesh in m_Input.
    SenderT()
        : m_Builder(false, m_Op.input().m_Mesh, 0.0f, m_Op.m_Input.m_GroupNames, m_Op.m_Input.m_IntIParams,
                    m_Op.m_Input.m_StrIParams),
          m_Packer(m_Op.m_Input)
    {
    }
    // Every OutIslands message posted so far (stops the sender).
    std::vector<OutIslandsDataT const*> sent()
    {
        // Stopping comes first so that the list no longer changes while it is read. Call sent()
        // once, after the last send of the test.
        m_Packer.connection().stop();
        std::vector<OutIslandsDataT const*> out;
        for (auto const& message : m_Op.m_Messages.m_List)
        {
            EXPECT_EQ(message->type(), QuzMessageTypeT::OUT_ISLANDS);
            out.push_back(&static_cast<QuzOutIslandsMessageT const&>(*message).data());
        }
        return out;
    }
    IslandSetHandleT const& all() const { return m_Builder.mainSet(); }

    // Declared first and so destroyed last: the packer goes away while the message list its sender
    // writes to still exists.
    OperationT m_Op;
    IslandSetBuilderT m_Builder;
    PackerT m_Packer;
};

// Each of the four switches must add its own section and no other. The mask bits are 1, 2, 4 and
// 8, so all four together give 15.
TEST(ResultIslands, SendOptionsChooseTheSections)
{
    struct CaseT
    {
        bool m_Transform, m_IParams, m_Flags, m_Vertices;
        int m_Mask;
    } const cases[] = {
        {false, false, false, false, 0}, {true, false, false, false, 1}, {false, true, false, false, 2},
        {false, false, true, false, 4},  {false, false, false, true, 8}, {true, true, true, true, 15},
    };
    for (CaseT const& c : cases)
    {
        SCOPED_TRACE(c.m_Mask);
        SenderT s;
        (*s.all())[1]->setIParam(IParamDescriptorT<int>("x", "X", 0, 100, 0, 3), 42);
        // The string table travels with the island parameters, so this entry should appear in just
        // those cases that send them.
        s.m_Packer.stringIds().add(9, "nine");
        (*s.all())[1]->setFlags(kSelected);
        s.m_Packer.sendOutIslands(s.all(), c.m_Transform, c.m_IParams, c.m_Flags, c.m_Vertices);
        std::vector<OutIslandsDataT const*> const sent = s.sent();
        ASSERT_EQ(sent.size(), 1u);
        OutIslandsDataT const& data = *sent[0];
        // sent() returns the data without its message, so a throwaway message with the same four
        // switches is built to work out the mask.
        QuzOutIslandsMessageT const message{
            OutIslandsDataT(data.m_SendTransform, data.m_SendIParams, data.m_SendFlags, data.m_SendVertices)};
        EXPECT_EQ(message.contentMask(), c.m_Mask);
        EXPECT_EQ(recordIds(data), (std::vector<int>{0, 1, 2}));
        OutIslandRecordT const& b = data.m_Records[1];
        if (c.m_Transform)
        {
            // Nothing has moved the island, so its nine floats are the 3 by 3 identity.
            EXPECT_EQ(std::vector<float>(b.m_Transform, b.m_Transform + 9),
                      (std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
        }
        EXPECT_EQ(b.m_Flags, c.m_Flags ? kSelected : 0);
        // Slot 3 is the index of the descriptor set above. INT_MIN is what a slot holds when the
        // parameter section was not asked for.
        EXPECT_EQ(b.m_IntIParams[3], c.m_IParams ? 42 : INT_MIN);
        EXPECT_EQ(data.m_StringTable.size(), c.m_IParams ? 1u : 0u);
        if (c.m_Vertices)
        {
            EXPECT_EQ(sorted(data.m_Records[0].m_Faces), (std::vector<int>{0, 1}));
            // UVs are stored per corner: two triangles give 2 * 3 = 6 of them, although the island
            // has four vertices.
            EXPECT_EQ(data.m_Records[0].m_Uvs.size(), 6u);
        }
        else
        {
            EXPECT_TRUE(b.m_Faces.isEmpty());
        }
    }
}

TEST(ResultIslands, DirtyIndicesAreSentOnceAndTheWholeStringTableEveryTime)
{
    SenderT s;
    s.m_Packer.stringIds().add(3, "three");
    s.m_Packer.stringIds().add(7, "seven");
    IParamDescriptorT<int>* weight =
        s.m_Packer.intIParamsManager().registerIParam("weight", "Weight", 0, 9, 0);
    // A second parameter that is not marked, so the test can tell a list of dirty indices from a
    // list of all indices.
    s.m_Packer.intIParamsManager().registerIParam("other", "Other", 0, 9, 0);
    weight->markDirty();
    s.m_Packer.sendOutIslands(s.all(), false, true, false, false);
    // The first send reports the dirty index and clears the mark, so this identical call has no
    // index left to report but still repeats the strings.
    s.m_Packer.sendOutIslands(s.all(), false, true, false, false);
    EXPECT_FALSE(weight->isDirty());

    std::vector<OutIslandsDataT const*> const sent = s.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(std::vector<int>(sent[0]->m_DirtyIParams.begin(), sent[0]->m_DirtyIParams.end()),
              (std::vector<int>{weight->getIndex()}));
    EXPECT_TRUE(sent[1]->m_DirtyIParams.isEmpty());
    for (OutIslandsDataT const* data : sent)
    {
        std::vector<std::pair<int, std::string>> table;
        for (StringTableEntryT const& entry : data->m_StringTable)
            table.emplace_back(entry.m_Id, entry.m_Text);
        std::sort(table.begin(), table.end());
        EXPECT_EQ(table, (std::vector<std::pair<int, std::string>>{{3, "three"}, {7, "seven"}}));
    }
}

// Each form of an empty argument is tried: an empty set, a null handle, an empty list, a list of
// both, and a list for sendOutIslandSets. None may post even an empty message.
TEST(ResultIslands, NothingIsSentWithoutIslands)
{
    SenderT s;
    IslandSetHandleT const empty = IslandSetT::create();
    s.m_Packer.sendOutIslands(empty, true, true, true, true);
    s.m_Packer.sendOutIslands(IslandSetHandleT(), true, true, true, true);
    s.m_Packer.sendOutIslands(std::vector<IslandSetHandleT>{}, false, true, false, false);
    s.m_Packer.sendOutIslands(std::vector<IslandSetHandleT>{IslandSetHandleT(), empty}, false, true, false,
                              false);
    s.m_Packer.sendOutIslandSets({empty, empty}, false, false, true, false);
    EXPECT_TRUE(s.sent().empty());
}

TEST(ResultIslands, ListOfSetsKeepsListOrderAndSkipsNone)
{
    SenderT s;
    IslandSetHandleT const last = IslandSetT::create();
    last->append((*s.all())[2]);
    last->append((*s.all())[0]);
    // The null handle is skipped and the sets are joined in list order without removing repeats:
    // 2, 0 from the first and 0, 1, 2 from the second.
    s.m_Packer.sendOutIslands(std::vector<IslandSetHandleT>{last, IslandSetHandleT(), s.all()}, false, false,
                              true, false);
    // sendOutIslandSets does not skip a null handle but throws. Nothing of the valid set before it
    // goes out either, as the single message below shows.
    EXPECT_THROW(s.m_Packer.sendOutIslandSets({s.all(), IslandSetHandleT()}, false, false, true, false),
                 std::invalid_argument);
    std::vector<OutIslandsDataT const*> const sent = s.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(recordIds(*sent[0]), (std::vector<int>{2, 0, 0, 1, 2}));
}

TEST(ResultIslands, FailedSendSendsNothingAndKeepsTheDirtyMarks)
{
    SenderT s;
    IParamDescriptorT<int>* weight =
        s.m_Packer.intIParamsManager().registerIParam("weight", "Weight", 0, 9, 0);
    weight->markDirty();
    IslandSetHandleT const merged = IslandSetT::create();
    merged->append(s.all()->merge());
    // A merged island has no topology of its own to send.
    EXPECT_THROW(s.m_Packer.sendOutIslands(merged, false, true, false, true), OpNotSupportedExceptionT);
    // The mark may be cleared only by a send that succeeds; otherwise the receiver would not learn
    // of the change on the next attempt.
    EXPECT_TRUE(weight->isDirty());
    // With transform only it goes out: one record per input island.
    s.m_Packer.sendOutIslands(merged, true, false, false, false);
    std::vector<OutIslandsDataT const*> const sent = s.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(recordIds(*sent[0]), (std::vector<int>{0, 1, 2}));
}

TEST(ResultIslands, JsonAndLogReachTheSender)
{
    SenderT s;
    s.m_Packer.sendJson("{\"a\": 1}");
    s.m_Packer.sendLog(static_cast<int>(TGRX_LOG_TYPE::ERROR), "text", 0);
    s.m_Packer.connection().stop();
    // Both messages arrive in the order of the calls, with no phase messages around them because
    // execute() was not run.
    ASSERT_EQ(s.m_Op.m_Messages.m_List.size(), 2u);
    EXPECT_EQ(as<QuzJsonMessageT>(s.m_Op.m_Messages.m_List[0].get(), QuzMessageTypeT::JSON).text(),
              "{\"a\": 1}");
    auto const& log = as<QuzLogMessageT>(s.m_Op.m_Messages.m_List[1].get(), QuzMessageTypeT::LOG);
    EXPECT_EQ(log.logType(), 3);
    EXPECT_EQ(log.flags(), 0);
}

} // namespace
