/*
 * Tests of the builder that partitions the faces of a UV mesh into islands. Each test fills an
 * InputT with vertices, faces, group names and parameter records, calls build(), and compares the
 * resulting islands, flags, group sets and inconsistency sets with values worked out by hand. The
 * mesh reaches the builder as raw pointers into the InputT, so the input has to stay alive and
 * unmodified while a builder made from it is in use. Islands are compared through islandFaces()
 * and sets through idsOf(), which turn them into plain index lists; both keep the builder's order,
 * so the numbering of islands is tested along with their content.
 */
#include "algorithms/island_set_builder.hpp"

#include "island/topology/topology_chunk.hpp"
#include "foundation/errors.hpp"
#include "island/island.hpp"
#include "island/island_flags.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <initializer_list>
#include <string>
#include <vector>

using namespace tgrx_core;

namespace
{

constexpr int kSelected = flagBits(TGRX_ISLAND_FLAGS::SELECTED);

// The builder's input as the input reader leaves it: UV vertices keyed by
// (3D vertex id, u, v), faces with a group, a per-face value and parameter
// slots, group names and parameter records.
struct InputT
{
    // Returns the index of the new vertex, which is what face() takes as a corner. Two calls with
    // the same vertId and UV still make two separate vertices; only welding can bring them
    // together.
    int vert(int vertId, float u, float v)
    {
        UvVertT vert;
        vert.m_VertId = vertId;
        vert.m_U = u;
        vert.m_V = v;
        m_Verts.push_back(vert);
        return static_cast<int>(m_Verts.size()) - 1;
    }
    // A vertex of a 3D vertex of its own.
    int vert(float u, float v) { return vert(static_cast<int>(m_Verts.size()) + 1000, u, v); }
    // Returns the face's index. Its id is 100 plus that index, so the two never coincide and a
    // message such as "face 101 (index 1)" shows whether the builder mixed them up. In these tests
    // bit 0 of value marks the face as selected.
    int face(std::initializer_list<int> corners, int group = 0, int value = 0)
    {
        UvFaceT face(100 + static_cast<int>(m_Faces.size()), group);
        face.m_Value = value;
        for (int c : corners)
            face.m_Corners.pushBack(c);
        m_Faces.push_back(face);
        return static_cast<int>(m_Faces.size()) - 1;
    }
    void groups(std::initializer_list<char const*> names)
    {
        for (char const* name : names)
            m_GroupNames.pushBack(name);
    }

    // The view only points into the vectors. Adding a vertex or face afterwards may reallocate
    // them and leave the view dangling, so the input must be finished before this is called.
    UvMeshT mesh() const { return UvMeshT{m_Faces.size(), m_Faces.data(), m_Verts.size(), m_Verts.data()}; }
    // The defaults give the plainest run: faces connect through shared vertices, and a tolerance
    // of 0 leaves welding off, so faces meet only where they use the same vertex index.
    IslandSetBuilderT build(bool byEdges = false, float tolerance = 0.0f) const
    {
        return IslandSetBuilderT(byEdges, mesh(), tolerance, m_GroupNames, m_IntIParams, m_StrIParams);
    }

    std::vector<UvVertT> m_Verts;
    std::vector<UvFaceT> m_Faces;
    ArrayT<std::string> m_GroupNames;
    ArrayT<IntIParamRecordT> m_IntIParams;
    ArrayT<StrIParamRecordT> m_StrIParams;
};

using IslandsT = std::vector<std::vector<int>>;

// Face indices of every island, in id order, each list ascending.
IslandsT islandFaces(IslandSetBuilderT& builder)
{
    // The builder must number its islands 0, 1, 2 and so on without gaps, in the order it lists
    // them. This is checked here for each caller, which lets the tests use a position in the
    // expected list as an island id.
    IslandsT islands;
    int expectedId = 0;
    for (IslandInputT& record : builder.islandInputs())
    {
        EXPECT_EQ(record.m_Id, expectedId++);
        ArrayT<int> const ids = record.m_Chunk.inputFaceIds();
        std::vector<int> faces(ids.begin(), ids.end());
        // Sorting the faces makes the comparison independent of the order in which the builder
        // collected them. The order of the islands themselves is left alone, because it is part of
        // what is tested.
        std::sort(faces.begin(), faces.end());
        islands.push_back(faces);
    }
    return islands;
}

std::vector<int> idsOf(IslandSetT const& set)
{
    std::vector<int> ids;
    for (auto const& island : set)
        ids.push_back(island->getId());
    return ids;
}

// Two triangles sharing the edge (b, c), run in opposite directions, and a
// third triangle apart.
InputT sharedEdgeAndLoneTriangle()
{
    InputT in;
    int const a = in.vert(0, 0), b = in.vert(1, 0), c = in.vert(0, 1), d = in.vert(1, 1);
    in.face({a, b, c});
    // The first face runs its edge b to c, and this one closes with c to b. Edge mode joins faces
    // only when they run the shared edge in opposite directions, so this pair joins in both modes.
    in.face({b, d, c});
    int const e = in.vert(3, 0), f = in.vert(4, 0), g = in.vert(3, 1);
    in.face({e, f, g});
    in.groups({"all"});
    return in;
}

// Two triangles touching at one corner only.
InputT sharedCorner()
{
    InputT in;
    int const a = in.vert(0, 0), b = in.vert(1, 0), c = in.vert(0, 1);
    int const d = in.vert(2, 0), e = in.vert(1, 1);
    in.face({a, b, c});
    in.face({b, d, e});
    in.groups({"all"});
    return in;
}

// Adjacent triangles wound the opposite way: both run the edge (b, c).
InputT oppositeWinding()
{
    InputT in;
    int const a = in.vert(0, 0), b = in.vert(1, 0), c = in.vert(0, 1), d = in.vert(1, 1);
    in.face({a, b, c});
    // Here the first edge is b to c, the same direction as in the first face. Edge mode finds no
    // reversed partner and keeps the faces apart, while vertex mode still joins them through b and
    // c.
    in.face({b, c, d});
    in.groups({"all"});
    return in;
}

// A selected and an unselected triangle sharing an edge.
InputT mixedSelection()
{
    InputT in;
    int const a = in.vert(0, 0), b = in.vert(1, 0), c = in.vert(0, 1), d = in.vert(1, 1);
    in.face({a, b, c}, 0, 1);
    // Geometry and winding are those of a pair that joins in both modes, so the differing
    // selection value is the only thing that can split it.
    in.face({b, d, c}, 0, 0);
    in.groups({"all"});
    return in;
}

TEST(IslandSetBuilder, ConnectivityByVertexAndByEdge)
{
    struct CaseT
    {
        char const* m_Name;
        InputT (*m_Make)();
        IslandsT m_ByVertex;
        IslandsT m_ByEdge;
    } const cases[] = {
        {"shared edge and a lone triangle", &sharedEdgeAndLoneTriangle, {{0, 1}, {2}}, {{0, 1}, {2}}},
        {"faces touching at one corner", &sharedCorner, {{0, 1}}, {{0}, {1}}},
        {"opposite winding shares the directed edge", &oppositeWinding, {{0, 1}}, {{0}, {1}}},
        {"selected next to unselected", &mixedSelection, {{0}, {1}}, {{0}, {1}}},
    };
    // Each input is built twice, since the same faces may form different islands in the two modes.
    // The one-corner case gives {0, 1} by vertex, but {0} and {1} by edge.
    for (CaseT const& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        InputT const in = c.m_Make();
        IslandSetBuilderT byVertex = in.build(false);
        EXPECT_EQ(islandFaces(byVertex), c.m_ByVertex);
        IslandSetBuilderT byEdge = in.build(true);
        EXPECT_EQ(islandFaces(byEdge), c.m_ByEdge);
        EXPECT_TRUE(byEdge.connectByEdges());
    }
}

TEST(IslandSetBuilder, SelectionBitGivesTheSelectedFlag)
{
    InputT const in = mixedSelection();
    IslandSetBuilderT builder = in.build();
    IslandSetT const& all = *builder.mainSet();
    // A fatal check, because the lines below index both islands. Face 0, the selected one, seeds
    // island 0, as ids within a group follow ascending seed faces.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]->getFlags() & kSelected, kSelected);
    EXPECT_EQ(all[1]->getFlags() & kSelected, 0);
}

TEST(IslandSetBuilder, WeldingWithinTolerance)
{
    // Face 0 and face 1 each use one of two UV vertices; they share an island
    // exactly when those two weld.
    struct CaseT
    {
        char const* m_Name;
        float m_Tolerance;
        int m_IdA, m_IdB;
        float m_UA, m_VA, m_UB, m_VB;
        std::size_t m_Islands;
    } const cases[] = {
        {"same 3D vertex within tolerance", 0.001f, 7, 7, 0.5f, 0.5f, 0.5005f, 0.4995f, 1},
        {"same 3D vertex beyond tolerance", 0.001f, 7, 7, 0.5f, 0.5f, 0.502f, 0.5f, 2},
        {"different 3D vertices at the same UV", 0.001f, 7, 8, 0.5f, 0.5f, 0.5f, 0.5f, 2},
        {"zero tolerance", 0.0f, 7, 7, 0.5f, 0.5f, 0.5005f, 0.5f, 2},
        {"negative tolerance", -1.0f, 7, 7, 0.5f, 0.5f, 0.5005f, 0.5f, 2},
    };
    for (CaseT const& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        InputT in;
        int const a = in.vert(c.m_IdA, c.m_UA, c.m_VA);
        // The other corners have 3D vertex ids of their own and lie far from the other face's, so
        // a and b are the only vertices that could connect the two faces.
        in.face({a, in.vert(0.0f, 0.0f), in.vert(0.1f, 0.0f)});
        int const b = in.vert(c.m_IdB, c.m_UB, c.m_VB);
        in.face({b, in.vert(2.0f, 0.0f), in.vert(2.1f, 0.0f)});
        in.groups({"g"});
        IslandSetBuilderT builder = in.build(false, c.m_Tolerance);
        EXPECT_EQ(builder.islandCount(), c.m_Islands);
        // welded() tells whether the tolerance turned welding on, not whether anything merged: the
        // rows with tolerance 0.001 and two islands still expect true. Zero and negative
        // tolerances both mean off.
        EXPECT_EQ(builder.welded(), c.m_Tolerance > 0.0f);
    }
}

TEST(IslandSetBuilder, WeldingIsNotTransitive)
{
    // u = 0, 0.0008 and 0.0016 of one 3D vertex: the third is compared with
    // the first (0.0016 > 0.001), not with the second.
    InputT in;
    // A braced list is evaluated left to right, so each face takes three consecutive vertices and
    // the shared 3D vertex 5 lands at indices 0, 3 and 6. The remaining corners have ids of their
    // own and cannot weld.
    for (float u : {0.0f, 0.0008f, 0.0016f})
        in.face({in.vert(5, u, 0.0f), in.vert(u, 1.0f), in.vert(u, 2.0f)});
    in.groups({"g"});
    IslandSetBuilderT builder = in.build(false, 0.001f);
    ASSERT_TRUE(builder.welded());
    // Of the nine vertices only index 3 merges, into index 0, which leaves eight. Were welding
    // transitive, index 6 would merge too and seven would remain.
    EXPECT_EQ(builder.meshInUse().m_VertCount, in.m_Verts.size() - 1);
    UvFaceT const* faces = builder.meshInUse().m_pFaceArray;
    EXPECT_EQ(faces[1].m_Corners[0], faces[0].m_Corners[0]);
    EXPECT_NE(faces[2].m_Corners[0], faces[0].m_Corners[0]);
    // The input mesh is left as it was.
    EXPECT_EQ(in.m_Faces[1].m_Corners[0], 3);
    EXPECT_EQ(islandFaces(builder), (IslandsT{{0, 1}, {2}}));
}

TEST(IslandSetBuilder, WeldedIslandKeepsTheFacesOwnCorners)
{
    InputT in;
    int const a = in.vert(1, 0.5f, 0.5f);
    in.face({a, in.vert(0.0f, 0.0f), in.vert(0.5f, 0.0f)});
    int const b = in.vert(1, 0.5004f, 0.5f);
    in.face({b, in.vert(1.0f, 1.0f), in.vert(0.0f, 1.0f)});
    in.groups({"g"});
    IslandSetBuilderT builder = in.build(false, 0.001f);
    // One island proves that the seam vertices were welded for connectivity. Without that, the
    // checks below would say nothing about what welding does to the island's geometry.
    ASSERT_EQ(builder.islandCount(), 1u);
    TopoIslandChunkT& chunk = builder.islandInputs().front().m_Chunk;
    // Both seam vertices stay apart, each with its own UV.
    EXPECT_EQ(chunk.vertCount(), 6u);
    // Pointer equality shows that inputMesh() still refers to the caller's array, even though
    // connectivity was worked out on a welded mesh.
    EXPECT_EQ(builder.inputMesh().m_pVertArray, in.m_Verts.data());
}

TEST(IslandSetBuilder, GroupsOrderIdsAndSets)
{
    // Faces 0 and 2 in group 1, face 1 in group 0, group 2 unused: the
    // island of face 1 comes first, then group 1's by ascending seed.
    InputT in;
    // The three triangles lie on the same UVs, but each vertex has its own index and welding is
    // off, so no two faces touch and each becomes an island.
    in.face({in.vert(0, 0), in.vert(1, 0), in.vert(0, 1)}, 1);
    in.face({in.vert(0, 0), in.vert(1, 0), in.vert(0, 1)}, 0);
    in.face({in.vert(0, 0), in.vert(1, 0), in.vert(0, 1)}, 1);
    in.groups({"first", "second", "unused"});
    IslandSetBuilderT builder = in.build();

    EXPECT_EQ(islandFaces(builder), (IslandsT{{1}, {0}, {2}}));
    ASSERT_EQ(builder.groups().size(), 3u);
    EXPECT_EQ(builder.groups()[0].name(), "first");
    // Compares addresses, not text: a group refers to the name held by the input rather than
    // keeping a copy, so the group names must outlive the builder.
    EXPECT_EQ(&builder.groups()[2].name(), &in.m_GroupNames[2]);
    EXPECT_EQ(idsOf(*builder.groups()[0].islands()), (std::vector<int>{0}));
    EXPECT_EQ(idsOf(*builder.groups()[1].islands()), (std::vector<int>{1, 2}));
    EXPECT_TRUE(builder.groups()[2].islands()->empty());
    EXPECT_EQ(idsOf(*builder.mainSet()), (std::vector<int>{0, 1, 2}));

    // The main set refuses changes, its islands and the group sets do not.
    EXPECT_THROW(builder.mainSet()->append((*builder.mainSet())[0]), std::runtime_error);
    (*builder.mainSet())[0]->setFlags(kSelected);
    // Island 0 comes from group 0, yet the set of group 2 accepts it. Group sets start out as the
    // partition but may be edited freely afterwards.
    builder.groups()[2].islands()->append((*builder.mainSet())[0]);
    EXPECT_EQ(builder.groups()[2].islands()->size(), 1u);
}

TEST(IslandSetBuilder, SameFacesInTwoGroupsNeverJoin)
{
    // Identical corners, but each face in its own group.
    InputT in;
    int const a = in.vert(0, 0), b = in.vert(1, 0), c = in.vert(0, 1);
    in.face({a, b, c}, 0);
    in.face({a, b, c}, 1);
    in.face({a, b, c}, 0);
    in.groups({"x", "y"});
    IslandSetBuilderT builder = in.build();
    EXPECT_EQ(islandFaces(builder), (IslandsT{{0, 2}, {1}}));
    EXPECT_EQ(builder.groups()[1].islands()->size(), 1u);
}

TEST(IslandSetBuilder, FanAroundOneCentreSplitsByGroupAndSelectionOnly)
{
    // Twelve triangles around one centre, in two groups, with selection bits
    // that alternate in the second group: the centre joins each class of
    // faces into one island, whichever face of it is met first.
    InputT in;
    int const centre = in.vert(0.5f, 0.5f);
    std::vector<int> rim;
    for (int k = 0; k < 12; ++k)
        rim.push_back(in.vert(0.5f + 0.4f * std::cos(0.5f * k), 0.5f + 0.4f * std::sin(0.5f * k)));
    for (int k = 0; k < 12; ++k)
    {
        // Faces 0 to 3 go to group 0 and faces 4 to 11 to group 1, where the even ones are
        // selected. That makes three classes, and so three islands.
        int const group = k < 4 ? 0 : 1;
        int const selected = group == 1 && k % 2 == 0 ? 1 : 0;
        in.face({centre, rim[static_cast<std::size_t>(k)], rim[static_cast<std::size_t>((k + 1) % 12)]}, group,
                selected);
    }
    in.groups({"first", "second"});
    // Vertex mode matters here. Faces 4, 6, 8 and 10 have no edge in common and touch only at the
    // centre, so edge mode would leave each of them alone.
    IslandSetBuilderT builder = in.build();
    EXPECT_EQ(islandFaces(builder), (IslandsT{{0, 1, 2, 3}, {4, 6, 8, 10}, {5, 7, 9, 11}}));
}

// The limits span the whole int range, so the range itself never interferes with a test value. The
// flags go in as the host value, whose bit 0 exempts the parameter from the consistency check.
IntIParamRecordT intRecord(int index, int defaultValue, int flags = 0)
{
    IntIParamRecordT record("p" + std::to_string(index), "Label", INT_MIN, INT_MAX, defaultValue, index);
    record.setHostValue(flags);
    return record;
}

StrIParamRecordT strRecord(int index, int flags = 0)
{
    StrIParamRecordT record("s" + std::to_string(index), "Text", "", index);
    // Faces store strings as integer ids, and this descriptor gives those ids the default -1. An
    // unset slot therefore counts as -1, which is why the row with INT_MIN and -1 is consistent.
    record.setIdDescriptor(IntIParamRecordT(record.getName(), record.getLabel(), -1, INT_MAX, -1, index));
    record.setHostValue(flags);
    return record;
}

TEST(IslandSetBuilder, ParameterConsistency)
{
    // Island 0 = faces 0 and 1, island 1 = face 2; slot values per face.
    struct CaseT
    {
        char const* m_Name;
        bool m_String;
        int m_Flags;
        // Used by the integer rows only; strRecord() fixes the default at -1 itself. An unset
        // slot, INT_MIN, is compared as the default: with default 4, the values 4 and INT_MIN
        // agree, while INT_MIN and 5 do not.
        int m_Default;
        int m_Values[3];
        std::vector<int> m_Inconsistent;
    } const cases[] = {
        {"values 3 and 5", false, 0, 0, {3, 5, 3}, {0}},
        {"values 3 and 5, exempt", false, 1, 0, {3, 5, 3}, {}},
        {"other flag bits do not exempt", false, 2, 0, {3, 5, 3}, {0}},
        {"unset equals its default", false, 0, 4, {4, INT_MIN, 9}, {}},
        {"unset differs from a value", false, 0, 4, {INT_MIN, 5, 9}, {0}},
        {"string ids 1 and 2", true, 0, -1, {1, 2, 7}, {0}},
        {"string ids unset and -1", true, 0, -1, {INT_MIN, -1, 7}, {}},
        {"string ids 1 and 2, exempt", true, 1, -1, {1, 2, 7}, {}},
    };
    constexpr int kSlot = 6;
    for (CaseT const& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        InputT in;
        int const a = in.vert(0, 0), b = in.vert(1, 0), cc = in.vert(0, 1), d = in.vert(1, 1);
        in.face({a, b, cc});
        in.face({b, d, cc});
        // This face touches neither of the others, so its value is never compared with theirs. The
        // rows with 7 or 9 here show that differences between islands do not count.
        in.face({in.vert(5, 5), in.vert(6, 5), in.vert(5, 6)});
        in.groups({"g"});
        for (int f = 0; f < 3; ++f)
            (c.m_String ? in.m_Faces[f].m_StrIParams : in.m_Faces[f].m_IntIParams)[kSlot] = c.m_Values[f];
        if (c.m_String)
            in.m_StrIParams.pushBack(strRecord(kSlot, c.m_Flags));
        else
            in.m_IntIParams.pushBack(intRecord(kSlot, c.m_Default, c.m_Flags));

        IslandSetBuilderT builder = in.build();
        ASSERT_EQ(builder.islandCount(), 2u);
        IslandSetT const& tested =
            c.m_String ? *builder.strInconsistent(kSlot) : *builder.intInconsistent(kSlot);
        IslandSetT const& other =
            c.m_String ? *builder.intInconsistent(kSlot) : *builder.strInconsistent(kSlot);
        EXPECT_EQ(idsOf(tested), c.m_Inconsistent);
        EXPECT_TRUE(other.empty());
        // The remaining slots have no record and no values, so their sets must exist and be empty.
        // The bound kIParamSlotCount keeps k inside the range the getters accept.
        for (int k = 0; k < kIParamSlotCount; ++k)
        {
            if (k != kSlot)
            {
                EXPECT_TRUE(builder.intInconsistent(k)->empty());
                EXPECT_TRUE(builder.strInconsistent(k)->empty());
            }
        }
        // The island carries its seed face's slots, unset ones included.
        IslandInputT const& first = builder.islandInputs().front();
        auto const& slots = iparamSlotsOf(c.m_String ? first.m_StrParams : first.m_IntParams);
        // The stored slot is the raw value, not the default used for the comparison: in the row
        // with INT_MIN, 5 and default 4, the island keeps INT_MIN.
        EXPECT_EQ(slots[kSlot], c.m_Values[0]);
        auto const& island = (*builder.mainSet())[0];
        EXPECT_EQ(island->holder<int>().slots(), iparamSlotsOf(first.m_IntParams));
        EXPECT_EQ(island->holder<std::string>().slots(), iparamSlotsOf(first.m_StrParams));
    }
}

TEST(IslandSetBuilder, IslandsWithEqualSeedValuesShareSlotsUntilWritten)
{
    // Three lone triangles: the first and the third carry 3 in slot 2, the
    // second carries 4; the fourth carries no value at all.
    InputT in;
    for (int k = 0; k < 4; ++k)
        in.face({in.vert(3.0f * k, 0), in.vert(3.0f * k + 1, 0), in.vert(3.0f * k, 1)});
    in.groups({"g"});
    in.m_Faces[0].m_IntIParams[2] = 3;
    in.m_Faces[1].m_IntIParams[2] = 4;
    in.m_Faces[2].m_IntIParams[2] = 3;
    in.m_Faces[0].m_StrIParams[2] = 1;
    in.m_Faces[2].m_StrIParams[2] = 1;
    in.m_IntIParams.pushBack(intRecord(2, 0));
    in.m_StrIParams.pushBack(strRecord(2));
    IslandSetBuilderT builder = in.build();
    ASSERT_EQ(builder.islandCount(), 4u);
    std::vector<IslandInputT const*> records;
    for (IslandInputT const& record : builder.islandInputs())
        records.push_back(&record);
    // These compare pointers, not slot values: islands 0 and 2 must refer to one shared slot
    // object. An island with nothing set holds a null pointer, which iparamSlotsOf() reads as
    // slots full of INT_MIN.
    EXPECT_EQ(records[0]->m_IntParams, records[2]->m_IntParams);
    EXPECT_NE(records[0]->m_IntParams, records[1]->m_IntParams);
    EXPECT_EQ(records[0]->m_StrParams, records[2]->m_StrParams);
    EXPECT_EQ(records[3]->m_IntParams, nullptr); // all unset
    EXPECT_EQ(iparamSlotsOf(records[3]->m_IntParams)[2], INT_MIN);

    // A write lands in the written island alone.
    IslandSetT const& islands = *builder.mainSet();
    // The last argument is the slot index, so this descriptor reads and writes slot 2, the slot
    // the faces filled. The written values 8 and 9 lie inside its range of 0 to 100.
    IParamDescriptorT<int> const desc("p", "P", 0, 100, 0, 2);
    islands[2]->setIParam(desc, 8);
    islands[3]->setIParam(desc, 9);
    EXPECT_EQ(islands[0]->getIParam(desc), 3);
    EXPECT_EQ(islands[1]->getIParam(desc), 4);
    EXPECT_EQ(islands[2]->getIParam(desc), 8);
    EXPECT_EQ(islands[3]->getIParam(desc), 9);
    // The record still holds 3 after island 2 was set to 8, so the write went to a copy of the
    // island's own. Otherwise island 0, which shares the object, would have changed as well.
    EXPECT_EQ(iparamSlotsOf(records[2]->m_IntParams)[2], 3);
    EXPECT_EQ(iparamSlotsOf(records[3]->m_IntParams)[2], INT_MIN);
    EXPECT_EQ(islands[2]->holder<std::string>().slots()[2], 1);
}

TEST(IslandSetBuilder, InconsistentOnTwoParametersIsInBothSets)
{
    InputT in;
    int const a = in.vert(0, 0), b = in.vert(1, 0), c = in.vert(0, 1), d = in.vert(1, 1);
    in.face({a, b, c});
    in.face({b, d, c});
    in.groups({"g"});
    // Face 0 leaves both slots unset and so counts as 0 in each, while this face holds 1. The
    // island disagrees twice and must be listed under both slots, not just under the first one
    // found.
    in.m_Faces[1].m_IntIParams[0] = 1;
    in.m_Faces[1].m_IntIParams[1] = 1;
    in.m_IntIParams.pushBack(intRecord(0, 0));
    in.m_IntIParams.pushBack(intRecord(1, 0));
    IslandSetBuilderT builder = in.build();
    EXPECT_EQ(idsOf(*builder.intInconsistent(0)), (std::vector<int>{0}));
    EXPECT_EQ(idsOf(*builder.intInconsistent(1)), (std::vector<int>{0}));
    // Slots run from 0 to 15, so 16 and -1 are the nearest indices outside on either side.
    EXPECT_THROW(builder.intInconsistent(16), std::out_of_range);
    EXPECT_THROW(builder.strInconsistent(-1), std::out_of_range);
}

TEST(IslandSetBuilder, ManyIslandsBuiltInParallelKeepIdsGroupsFlagsAndSets)
{
    // 300 islands of two triangles each, enough for the islands to be built
    // by several tasks: island i is faces 2i and 2i + 1, alternately in the
    // groups "a" and "b" with the group "empty" between them; every third
    // island disagrees on slot 1, every fifth is selected.
    constexpr int kIslands = 300;
    InputT in;
    for (int i = 0; i < kIslands; ++i)
    {
        float const u = 3.0f * static_cast<float>(i);
        int const a = in.vert(u, 0), b = in.vert(u + 1, 0), c = in.vert(u, 1), d = in.vert(u + 1, 1);
        int const group = i % 2 == 0 ? 0 : 2;
        // Both faces of an island get the same group and the same value, so neither can split the
        // pair. Only the parameter below differs between them, and that marks the island without
        // dividing it.
        int const value = i % 5 == 0 ? 1 : 0;
        in.face({a, b, c}, group, value);
        int const second = in.face({b, d, c}, group, value);
        if (i % 3 == 0)
            in.m_Faces[static_cast<std::size_t>(second)].m_IntIParams[1] = 7;
    }
    in.groups({"a", "empty", "b"});
    in.m_IntIParams.pushBack(intRecord(1, 0));
    IslandSetBuilderT builder = in.build();

    // Ids run over group "a" (the even islands), then group "b".
    auto const islandOfId = [](int id) { return id < kIslands / 2 ? 2 * id : 2 * (id - kIslands / 2) + 1; };
    IslandsT expected;
    std::vector<int> inconsistent;
    std::vector<int> all;
    for (int id = 0; id < kIslands; ++id)
    {
        // Maps an id back to the island's position in the input. Ids 0 to 149 give the even
        // positions and ids 150 to 299 the odd ones: id 151 is island 3, made of faces 6 and 7,
        // and it is inconsistent because 3 is a multiple of 3.
        int const i = islandOfId(id);
        expected.push_back({2 * i, 2 * i + 1});
        if (i % 3 == 0)
            inconsistent.push_back(id);
        all.push_back(id);
    }
    EXPECT_EQ(islandFaces(builder), expected);
    EXPECT_EQ(idsOf(*builder.mainSet()), all);
    // The expected lists are in ascending order, so these checks also fail if parallel tasks add
    // their islands to the sets in the order they happen to finish.
    EXPECT_EQ(idsOf(*builder.groups()[0].islands()), std::vector<int>(all.begin(), all.begin() + kIslands / 2));
    EXPECT_TRUE(builder.groups()[1].islands()->empty());
    EXPECT_EQ(idsOf(*builder.groups()[2].islands()), std::vector<int>(all.begin() + kIslands / 2, all.end()));
    EXPECT_EQ(idsOf(*builder.intInconsistent(1)), inconsistent);
    for (auto const& island : *builder.mainSet())
        EXPECT_EQ(island->getFlags() & kSelected, islandOfId(island->getId()) % 5 == 0 ? kSelected : 0)
            << "island " << island->getId();
}

TEST(IslandSetBuilder, RefusesInputItCannotIndex)
{
    struct CaseT
    {
        char const* m_Name;
        // Damages one thing in an otherwise valid two-face input. The lambdas capture nothing,
        // which is what lets them convert to this plain function pointer.
        void (*m_Break)(InputT&);
        // Only a part of the message is required, so a row may give the whole text or just the
        // telling piece. Where it names face 101 (index 1), both numbers have to be right.
        char const* m_Message;
    } const cases[] = {
        {"group beyond the names", [](InputT& in) { in.m_Faces[1].m_Group = 1; },
         "Island set builder: face 101 (index 1) is in group 1, but the input names 1 group(s)"},
        {"negative group", [](InputT& in) { in.m_Faces[0].m_Group = -1; }, "is in group -1"},
        {"faces without group names", [](InputT& in) { in.m_GroupNames.clear(); }, "names 0 group(s)"},
        {"corner beyond the vertices", [](InputT& in) { in.m_Faces[1].m_Corners[2] = 4; },
         "Island set builder: face 101 (index 1) has corner 4 outside the 4 UV vertices"},
        {"negative corner", [](InputT& in) { in.m_Faces[0].m_Corners[0] = -1; }, "has corner -1"},
        {"face without corners", [](InputT& in) { in.m_Faces[0].m_Corners.clear(); },
         "Island set builder: face 100 (index 0) has no corners"},
        {"integer record slot 16", [](InputT& in) { in.m_IntIParams.pushBack(intRecord(16, 0)); },
         "integer parameter 'p16' has slot index 16 outside 0..15"},
        {"string record without slot",
         [](InputT& in) { in.m_StrIParams.pushBack(StrIParamRecordT("s", "", "")); },
         "string parameter 's' has slot index -1 outside 0..15"},
    };
    for (CaseT const& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        InputT in;
        int const a = in.vert(0, 0), b = in.vert(1, 0), cc = in.vert(0, 1), d = in.vert(1, 1);
        in.face({a, b, cc});
        in.face({b, d, cc});
        in.groups({"g"});
        c.m_Break(in);
        // The refusal must not depend on the path taken: each bad input is tried in both
        // connection modes, with welding off and on. A check made only after welding, for example,
        // could already have read a vertex at a corner index outside the array.
        for (bool byEdges : {false, true})
        {
            for (float tolerance : {0.0f, 0.01f})
            {
                try
                {
                    in.build(byEdges, tolerance);
                    ADD_FAILURE() << "accepted";
                }
                catch (InputErrorT const& e)
                {
                    EXPECT_NE(std::string(e.what()).find(c.m_Message), std::string::npos) << e.what();
                }
            }
        }
    }
}

TEST(IslandSetBuilder, MeshViewWithoutArraysIsRefused)
{
    ArrayT<std::string> const names;
    ArrayT<IntIParamRecordT> const ints;
    ArrayT<StrIParamRecordT> const strs;
    // A count of 3 with a null array: the builder has to reject the view before it reads a face
    // through the pointer.
    UvMeshT noFaces{3, nullptr, 0, nullptr};
    EXPECT_THROW(IslandSetBuilderT(false, noFaces, 0.0f, names, ints, strs), InputErrorT);
    UvFaceT face;
    UvMeshT noVerts{1, &face, 2, nullptr};
    EXPECT_THROW(IslandSetBuilderT(false, noVerts, 0.0f, names, ints, strs), InputErrorT);
    // An empty mesh builds nothing, but lists its groups.
    ArrayT<std::string> oneName;
    oneName.pushBack("g");
    // Having no faces is valid input, unlike a count without an array. The group is still listed,
    // so callers can rely on one entry per name.
    IslandSetBuilderT empty(false, UvMeshT{}, 0.0f, oneName, ints, strs);
    EXPECT_EQ(empty.islandCount(), 0u);
    EXPECT_TRUE(empty.mainSet()->empty());
    EXPECT_EQ(empty.groups().size(), 1u);
}

TEST(IslandSetBuilder, LargeGridIsOneIslandInBothModes)
{
    // A 60 x 60 grid of quads, each split into two triangles wound alike.
    InputT in;
    constexpr int n = 61;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            in.vert(static_cast<float>(x), static_cast<float>(y));
    for (int y = 0; y + 1 < n; ++y)
        for (int x = 0; x + 1 < n; ++x)
        {
            // Index of the quad's lower left vertex in a row-major grid of 61 vertices per row.
            // The first triangle runs the diagonal from v + n + 1 to v and the second runs it
            // back, and edges between neighbouring quads are reversed in the same way, so edge
            // mode can cross each of them.
            int const v = y * n + x;
            in.face({v, v + 1, v + n + 1});
            in.face({v, v + n + 1, v + n});
        }
    in.groups({"g"});
    for (bool byEdges : {false, true})
    {
        IslandSetBuilderT builder = in.build(byEdges);
        ASSERT_EQ(builder.islandCount(), 1u);
        // Counts the faces as well, 2 x 60 x 60 = 7200, since a single island alone would not show
        // that none of them was dropped.
        EXPECT_EQ(builder.islandInputs().front().m_Chunk.inputFaceIds().size(), in.m_Faces.size());
    }
}

} // namespace
