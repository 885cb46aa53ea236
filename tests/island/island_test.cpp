/*
 * Checks how islands are built, derived, merged and compared, each test starting from its own host
 * fixture that turns rectangles into host islands. Deriving an island protects its parent from
 * parameter writes, while the child carries values, flags and id onward, so many tests write
 * first, derive second, then check both sides. Geometry, topology and areas are cached on first
 * use, which makes call order matter in several tests. Table-driven suites cover parameter ranges,
 * matrices, face corners and box or endless targets. The last tests run overlap checks and cache
 * fills on related islands from several threads, to show that the lock order lets them finish.
 */
#include "island/island.hpp"

#include "island/topology/topology_chunk.hpp"
#include "foundation/errors.hpp"
#include "foundation/string_id_map.hpp"
#include "island/iparam_error.hpp"
#include "island/island_flags.hpp"
#include "island/overlap.hpp"
#include "island_fixtures.hpp"
#include "pack/stage_params.hpp"
#include "pack/stage_target.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace tgrx_core;
using island_fixtures::errorText;
using island_fixtures::HostIslandsT;
using island_fixtures::rect;

namespace
{

// Rounds a value to float and back, the way the derived matrices round offsets, scales and pivots.
// The nearest float to 0.1 is about 0.1000000015, so a plain 0.1 as the expected entry would miss
// by far more than EXPECT_DOUBLE_EQ forgives.
double f(double v) { return static_cast<double>(static_cast<float>(v)); }

// Compares the four box limits one by one with an absolute tolerance, since moved boxes may carry
// rounding from float coordinates. An exact box comparison would fail on the last digits.
void expectBoxNear(BoxT const& a, BoxT const& b, double tol = 1e-6)
{
    EXPECT_NEAR(a.m_Min.m_X, b.m_Min.m_X, tol);
    EXPECT_NEAR(a.m_Min.m_Y, b.m_Min.m_Y, tol);
    EXPECT_NEAR(a.m_Max.m_X, b.m_Max.m_X, tol);
    EXPECT_NEAR(a.m_Max.m_Y, b.m_Max.m_Y, tol);
}

} // namespace

TEST(IslandConstruction, HostIslandHasIdentityNoParentsAndHostValues)
{
    HostIslandsT host;
    auto slots = HostIslandsT::unsetSlots();
    // Only slot 3 gets a value. The descriptors below end in default 7 and a slot index, so index
    // 3 reads back 42 while index 4 finds its slot unset and falls back to 7.
    slots[3] = 42;
    auto const plain = host.island({rect(0, 0, 1, 1)}, 0, slots);
    // The second argument marks the island as selected: 1 sets the SELECTED flag, 0 leaves the
    // flags empty. Ids follow the order of creation within one host, here 0 and then 1.
    auto const selected = host.island({rect(2, 0, 3, 1)}, 1);

    EXPECT_TRUE(plain->isIdentity());
    EXPECT_TRUE(plain->getMatrix().isIdentity());
    EXPECT_EQ(plain->getParentCount(), 0);
    EXPECT_EQ(plain->getId(), 0);
    EXPECT_EQ(selected->getId(), 1);
    EXPECT_EQ(plain->getFlags(), 0);
    EXPECT_EQ(selected->getFlags(), flagBits(TGRX_ISLAND_FLAGS::SELECTED));

    IParamDescriptorT<int> const set("p", "P", 0, 100, 7, 3);
    IParamDescriptorT<int> const unset("q", "Q", 0, 100, 7, 4);
    EXPECT_EQ(plain->getIParam(set), 42);
    EXPECT_EQ(plain->getIParam(unset), 7);
}

TEST(IslandConstruction, DerivedIslandProtectsItsParentAndTakesItsValues)
{
    HostIslandsT host;
    auto const parent = host.island({rect(0, 0, 1, 1)}, 1);
    IParamDescriptorT<int> const desc("p", "P", 0, 100, 0, 0);
    // The write has to come before the child is created: from then on the parent is protected and
    // the same call is refused, as the check further down shows.
    parent->setIParam(desc, 5);

    auto const child = IslandT::create(parent, Matrix3x3T::identity());
    EXPECT_TRUE(parent->isProtected());
    EXPECT_FALSE(child->isProtected());
    EXPECT_FALSE(child->isIdentity()); // also for an identity matrix
    EXPECT_EQ(child->getFlags(), parent->getFlags());
    EXPECT_EQ(child->getIParam(desc), 5);
    EXPECT_EQ(child->getId(), parent->getId());
    // ASSERT rather than EXPECT, because the next line calls front(), which is undefined on an
    // empty list.
    ASSERT_EQ(child->getParentCount(), 1);
    EXPECT_EQ(child->getParents().front(), parent);

    EXPECT_EQ(errorText([&] { parent->setIParam(desc, 6); }), "Trying to modify a protected object");
    // The child starts with the parent's 5 but is itself unprotected, so it can take 6. The parent
    // must still read 5 afterwards: inherited values are a starting point, not a link back.
    child->setIParam(desc, 6);
    EXPECT_EQ(child->getIParam(desc), 6);
    EXPECT_EQ(parent->getIParam(desc), 5);
}

TEST(IslandConstruction, IdentityAndHash)
{
    HostIslandsT host;
    auto const island = host.island({rect(0, 0, 1, 1)});
    // Two derivations with the same parent and the same offset are still two islands. Equality and
    // hash follow the object, not its matrix or shape, so equal-looking islands can sit side by
    // side in a hashed container.
    auto const a = island->offset(1, 0);
    auto const b = island->offset(1, 0);
    EXPECT_TRUE(*island == *island);
    EXPECT_FALSE(*a == *b);
    EXPECT_NE(a->hash(), b->hash());
}

TEST(IslandConstruction, MergeTakesTheFirstIslandsRecordAndProtectsAll)
{
    HostIslandsT host;
    auto slotsA = HostIslandsT::unsetSlots();
    slotsA[0] = 11;
    auto slotsB = HostIslandsT::unsetSlots();
    slotsB[0] = 22;
    // The two sources differ in id, flags and slot 0 (11 against 22), so each check on the merged
    // island can tell the first source from the second. With a first, the merge must report id 0,
    // SELECTED and 11; its area is the sum 1 + 1 = 2.
    auto const a = host.island({rect(0, 0, 1, 1)}, 1, slotsA);
    auto const b = host.island({rect(2, 0, 3, 1)}, 0, slotsB);
    a->getInput()->m_Metadata = std::make_shared<int>(5);

    auto const merged = IslandT::merge({a, b});
    EXPECT_TRUE(a->isProtected());
    EXPECT_TRUE(b->isProtected());
    EXPECT_EQ(merged->getParentCount(), 2);
    EXPECT_EQ(merged->getId(), a->getId());
    EXPECT_EQ(merged->getFlags(), a->getFlags());
    EXPECT_EQ(merged->getIParam(IParamDescriptorT<int>("p", "P", 0, 100, 0, 0)), 11);
    EXPECT_TRUE(merged->isIdentity());
    EXPECT_NEAR(merged->getArea(), 2.0, 1e-9);

    // A merge needs at least one parent, as the record is taken from the first one. An empty list
    // is refused with an error instead of giving an empty island.
    EXPECT_EQ(errorText([] { IslandT::merge({}); }), "Invalid parent count");
}

TEST(IslandConstruction, MetadataIsSharedAlongTheDerivation)
{
    HostIslandsT host;
    auto const island = host.island({rect(0, 0, 1, 1)});
    auto const derived = island->scale(2, 2);
    EXPECT_EQ(island->getMetadata(), nullptr);
    auto const object = std::make_shared<int>(3);
    // Metadata is not a per-island value like the parameters: setting it on the derived island
    // shows up on the source, although the source is already protected by the derivation.
    derived->setMetadata(object);
    EXPECT_EQ(island->getMetadata(), object);
}

// A merge stands for several host islands: writing through it would change
// the first source island's record behind the others' backs.
TEST(IslandConstruction, MergedIslandsHaveNoMetadata)
{
    HostIslandsT host;
    auto const a = host.island({rect(0, 0, 1, 1)});
    auto const b = host.island({rect(2, 0, 3, 1)});
    auto const object = std::make_shared<int>(5);
    a->setMetadata(object);

    auto const merged = IslandT::merge({a, b});
    // Being merged is passed on: the merge itself, an island derived from it and its clone must
    // all read null metadata and refuse a write, even though source a does hold an object.
    for (auto const& island : {merged, merged->offset(1, 0), IslandT::HandleT(merged->clone())})
    {
        EXPECT_TRUE(island->isMerged());
        EXPECT_EQ(island->getMetadata(), nullptr);
        EXPECT_EQ(errorText([&] { island->setMetadata(std::make_shared<int>(6)); }),
                  "Island metadata not available for a merged island");
    }
    EXPECT_EQ(a->getMetadata(), object);
    // The leaves of an unmerge are host islands again.
    for (auto const& leaf : merged->unmerge())
        EXPECT_FALSE(leaf->isMerged());
    // The first leaf leads back to a, so it finds the metadata set on a before the merge.
    EXPECT_EQ(merged->unmerge().front()->getMetadata(), object);
}

// ---- parameters -------------------------------------------------------------

struct IntParamCase
{
    char const* m_Name;
    int m_Value;
    char const* m_Error; // "" for success
};

// Shown in test logs instead of the raw bytes of the case.
void PrintTo(IntParamCase const& c, std::ostream* os)
{
    *os << c.m_Name;
}

class IslandIntParam : public ::testing::TestWithParam<IntParamCase>
{
};

// Each case writes one value to a parameter with range -5 to 10 and default 3. An accepted value
// must read back; a refused one must give the exact message and leave the slot untouched, so the
// default still shows.
TEST_P(IslandIntParam, WriteChecksTheValue)
{
    HostIslandsT host;
    auto const island = host.island({rect(0, 0, 1, 1)});
    IParamDescriptorT<int> const desc("p", "P", -5, 10, 3, 2);
    IntParamCase const& c = GetParam();
    if (*c.m_Error == '\0')
    {
        island->setIParam(desc, c.m_Value);
        EXPECT_EQ(island->getIParam(desc), c.m_Value);
    }
    else
    {
        EXPECT_EQ(errorText([&] { island->setIParam(desc, c.m_Value); }), c.m_Error);
        EXPECT_EQ(island->getIParam(desc), 3); // unchanged: still the default
    }
}

// Both limits belong to the range: 10 and -5 pass, 11 and -6 do not. INT_MIN is also below -5, yet
// it has its own message, so the check for the unset mark has to run before the range check.
INSTANTIATE_TEST_SUITE_P(
    Values, IslandIntParam,
    ::testing::Values(IntParamCase{"Max", 10, ""}, IntParamCase{"Min", -5, ""},
                      IntParamCase{"UnsetMark", INT_MIN, "Invalid island param value to be set"},
                      IntParamCase{"AboveMax", 11, "Island param value out of bounds"},
                      IntParamCase{"BelowMin", -6, "Island param value out of bounds"}),
    [](auto const& info) { return std::string(info.param.m_Name); });

TEST(IslandParams, UnregisteredDescriptorIsRefused)
{
    HostIslandsT host;
    auto const island = host.island({rect(0, 0, 1, 1)});
    // Built without the trailing slot index, this descriptor points at no slot. Both reading and
    // writing must refuse it; reading does not fall back to the default 0.
    IParamDescriptorT<int> const noIndex("p", "P", 0, 10, 0);
    EXPECT_EQ(errorText([&] { island->getIParam(noIndex); }), "Invalid island parameter descriptor");
    EXPECT_EQ(errorText([&] { island->setIParam(noIndex, 1); }), "Invalid island parameter descriptor");
}

TEST(IslandParams, StringValuesGoThroughTheStringIdMap)
{
    HostIslandsT host;
    auto const a = host.island({rect(0, 0, 1, 1)});
    auto const b = host.island({rect(2, 0, 3, 1)});
    StringIdMapT map;
    // String parameters store an id in the slot and keep the text in the map. With 4 already
    // taken, the unknown text "new" gets id 5 on the first write, and the second island's write of
    // the same text finds 5 again instead of adding an entry.
    map.add(4, "four");
    IParamDescriptorT<std::string> desc("s", "S", "default", 1);
    desc.setStringIdMap(&map);

    EXPECT_EQ(a->getIParam(desc), "default");
    a->setIParam(desc, "new");
    EXPECT_EQ(a->getIParam(desc), "new");
    EXPECT_EQ(a->holder<std::string>().slots()[1], 5); // the next free id
    b->setIParam(desc, "new");
    EXPECT_EQ(b->holder<std::string>().slots()[1], 5);
    b->setIParam(desc, "four");
    EXPECT_EQ(b->getIParam(desc), "four");

    // Even a zero offset makes a new island and protects its source. The derived island carries
    // the id, so it still reads "new".
    auto const derived = a->offset(0, 0);
    EXPECT_EQ(errorText([&] { a->setIParam(desc, "x"); }), "Trying to modify a protected object");
    EXPECT_EQ(derived->getIParam(desc), "new");

    // The slot still holds id 5 but the map no longer knows it. The read throws instead of
    // returning the default, so a map has to keep its entries as long as islands hold ids from it.
    map.clear();
    EXPECT_THROW(derived->getIParam(desc), std::out_of_range);
}

// ---- flags ------------------------------------------------------------------

TEST(IslandParams, WritesNeverReachIslandsThatShareTheSlots)
{
    // The islands of one record and a copy start from one block of slots.
    HostIslandsT host;
    auto slots = HostIslandsT::unsetSlots();
    slots[2] = 9;
    // The same slot array is passed for both the int and the string parameters, so slot 2 reads as
    // 9 through one descriptor and as "nine" through the other.
    auto const island = host.island({rect(0, 0, 1, 1)}, 0, slots, slots);
    IslandInputT& record = *island->getInput();
    // Created from the record and not from the island, so the twin is a sibling with the same
    // starting slots and island stays unprotected. That is what allows the write to island near
    // the end of the test.
    auto const twin = IslandT::create(record);
    auto const copy = island->clone();
    StringIdMapT map;
    map.add(9, "nine");
    IParamDescriptorT<int> const intDesc("p", "P", 0, 100, 0, 2);
    IParamDescriptorT<std::string> strDesc("s", "S", "default", 2);
    strDesc.setStringIdMap(&map);

    // Each island writes a different value, so a write that leaked into a shared block would show
    // at once: island must keep 9, twin 5 and copy 4. The string slots are checked apart, as
    // copying one block on write must not disturb the other.
    copy->setIParam(intDesc, 4);
    copy->setIParam(strDesc, "new");
    twin->setIParam(intDesc, 5);
    for (auto const& unchanged : {island, twin})
        EXPECT_EQ(unchanged->getIParam(strDesc), "nine");
    EXPECT_EQ(island->getIParam(intDesc), 9);
    EXPECT_EQ(twin->getIParam(intDesc), 5);
    EXPECT_EQ(copy->getIParam(intDesc), 4);
    EXPECT_EQ(copy->getIParam(strDesc), "new");
    // The host record is the common origin of these islands. If a write reached it, islands
    // created from it later would start from the changed value.
    EXPECT_EQ(iparamSlotsOf(record.m_IntParams)[2], 9);
    EXPECT_EQ(iparamSlotsOf(record.m_StrParams)[2], 9);

    // A child shares its parent's block; its writes stay its own as well.
    island->setIParam(intDesc, 6);
    auto const child = island->offset(1, 0);
    child->setIParam(intDesc, 7);
    EXPECT_EQ(island->getIParam(intDesc), 6);
    EXPECT_EQ(child->getIParam(intDesc), 7);
}

// Setting and clearing a flag must each be one indivisible update. With a separate read and write,
// one thread could store a stale word and wipe out a bit that another thread had just set.
TEST(IslandFlags, ConcurrentWritersKeepEveryBit)
{
    HostIslandsT host;
    auto const island = host.island({rect(0, 0, 1, 1)});
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each thread owns one bit, from 1 << 8 for thread 0 to 1 << 15 for thread 7. Every
            // round ends with the bit set, so after the joins the flags must be exactly 0xff00.
            int const bit = 1 << (t + 8);
            for (int i = 0; i < kRounds; ++i)
            {
                island->setFlags(bit);
                island->clearFlags(bit);
                island->setFlags(bit);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(island->getFlags(), 0xff00);
    island->setFlags(flagBits(TGRX_ISLAND_FLAGS::OVERLAPS));
    // Clearing removes only the bits named in the mask, so the OVERLAPS flag set just before must
    // survive.
    island->clearFlags(0xff00);
    EXPECT_EQ(island->getFlags(), flagBits(TGRX_ISLAND_FLAGS::OVERLAPS));
}

// ---- derived islands ----------------------------------------------------------

struct MatrixCase
{
    char const* m_Name;
    std::function<IslandT::HandleT(IslandT const&)> m_Derive;
    // Row by row, with the translation in the third column: an offset (x, y) gives {1, 0, x, 0, 1,
    // y, 0, 0, 1}.
    std::array<double, 9> m_Expected;
};

void PrintTo(MatrixCase const& c, std::ostream* os)
{
    *os << c.m_Name;
}

class IslandDerivedMatrix : public ::testing::TestWithParam<MatrixCase>
{
};

// Derives from a unit square and compares the nine matrix entries to within a few units in the
// last place of a double, so a missing or extra rounding step shows. Deriving must also protect
// the source.
TEST_P(IslandDerivedMatrix, EntriesAreRoundedThroughFloat)
{
    HostIslandsT host;
    auto const island = host.island({rect(0, 0, 1, 1)});
    auto const derived = GetParam().m_Derive(*island);
    auto const& m = derived->getMatrix().values();
    for (std::size_t i = 0; i < 9; ++i)
        EXPECT_DOUBLE_EQ(m[i], GetParam().m_Expected[i]) << "entry " << i;
    EXPECT_TRUE(island->isProtected());
}

// Scaling about a pivot p by s translates by p - s * p, taken from the rounded pivot: for x that
// is f(0.1) - 2 * f(0.1) = -f(0.1). The rotation entries are expected as plain doubles, and
// cos(M_PI / 2) is about 6e-17 rather than 0, so it is written out.
INSTANTIATE_TEST_SUITE_P(
    Matrices, IslandDerivedMatrix,
    ::testing::Values(
        MatrixCase{"Offset", [](IslandT const& i) { return i.offset(0.1, 0.2); },
                   {1, 0, f(0.1), 0, 1, f(0.2), 0, 0, 1}},
        MatrixCase{"Scale", [](IslandT const& i) { return i.scale(0.3, 3); }, {f(0.3), 0, 0, 0, 3, 0, 0, 0, 1}},
        MatrixCase{"ScaleAboutPivot", [](IslandT const& i) { return i.scale(2, 3, PointT(0.1, 0.7)); },
                   {2, 0, f(0.1) - 2 * f(0.1), 0, 3, f(0.7) - 3 * f(0.7), 0, 0, 1}},
        MatrixCase{"RotateAboutPivot", [](IslandT const& i) { return i.rotate(PointT(1, 0), M_PI / 2); },
                   {std::cos(M_PI / 2), -1, 1 - std::cos(M_PI / 2), 1, std::cos(M_PI / 2), -1, 0, 0, 1}}),
    [](auto const& info) { return std::string(info.param.m_Name); });

TEST(IslandDerived, ScaleMultipliesFacesAreaAndBoxButNot3dArea)
{
    HostIslandsT host;
    // A full unit square and one of half height give 1 + 0.5 = 1.5. Scaling by 2 and 3 multiplies
    // that by 6, to 9, and takes the box from 2 x 1 to 4 x 3. The 3D area belongs to the mesh, so
    // no UV matrix may change it.
    auto const island = host.island({rect(0, 0, 1, 1), rect(1, 0, 2, 0.5f)});
    float const area = island->getFacesArea();
    EXPECT_FLOAT_EQ(area, 1.5f);
    auto const scaled = island->scale(2, 3);
    EXPECT_FLOAT_EQ(scaled->getFacesArea(), 6.0f * area);
    expectBoxNear(scaled->getBbox(), BoxT(0, 0, 4, 3));
    for (auto space : {TGRX_COORD_SPACE::LOCAL, TGRX_COORD_SPACE::GLOBAL})
    {
        EXPECT_FLOAT_EQ(scaled->getFaces3dArea(space), island->getFaces3dArea(space));
        EXPECT_FLOAT_EQ(scaled->offset(5, 5)->getFaces3dArea(space), island->getFaces3dArea(space));
    }

    // Points move away from the pivot (1, 1): x runs from 1 + 2 * (0 - 1) = -1 to 1 + 2 * (2 - 1)
    // = 3, y from 1 + 3 * (0 - 1) = -2 to 1.
    auto const aboutPivot = island->scale(2, 3, PointT(1, 1));
    expectBoxNear(aboutPivot->getBbox(), BoxT(-1, -2, 3, 1));
}

// Fault: faces areas under a matrix were scaled by the product of the row
// lengths, right only without shear. The faces area must match the outline's
// area (and the topology's) for any matrix.
TEST(IslandDerived, FacesAreaFollowsTheDeterminant)
{
    struct CaseT
    {
        char const* m_Name;
        Matrix3x3T m_Matrix;
        double m_Area;
    };
    // The source rectangle has area 0.5 * 0.3 = 0.15, and each expected area is that times the
    // absolute determinant: 1, 2 and |-3|. For the plain shear the row lengths are sqrt(2) and 1,
    // whose product would give about 0.21 instead of 0.15.
    CaseT const cases[] = {
        {"shear", Matrix3x3T(std::array<double, 9>{1, 1, 0, 0, 1, 0, 0, 0, 1}), 0.15},
        {"rotated scale", Matrix3x3T::rotation(M_PI / 4) * Matrix3x3T::scaling(2.0, 1.0), 0.30},
        {"mirrored shear", Matrix3x3T(std::array<double, 9>{-1, 2, 0, 0, 3, 0, 0, 0, 1}), 0.45},
    };
    for (CaseT const& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        HostIslandsT host;
        auto const island = host.island({rect(0, 0, 0.5f, 0.3f)});
        auto const derived = IslandT::create(island, c.m_Matrix);
        EXPECT_NEAR(derived->getFacesArea(), c.m_Area, 1e-6);
        EXPECT_NEAR(derived->getArea(), c.m_Area, 1e-6);
        EXPECT_NEAR(derived->getTopology().facesArea(), c.m_Area, 1e-6);
        // Through a merge, which sums the parents' areas under its own matrix.
        auto const merged = IslandT::create(IslandT::merge({derived}), c.m_Matrix);
        // The matrix has now been applied twice, so the faces area is compared with the outline's
        // area instead of the table value.
        EXPECT_NEAR(merged->getFacesArea(), merged->getArea(), 1e-6);
    }
}

TEST(IslandDerived, TopologyFollowsTheMatrix)
{
    HostIslandsT host;
    auto const island = host.island({rect(0, 0, 1, 1)});
    island->getGeometry(); // the source chunk's outline is cached
    auto const moved = island->offset(2, 0);
    TopoIslandChunkT& topology = moved->getTopology();
    EXPECT_EQ(&topology, &moved->getTopology()); // cached
    expectBoxNear(topology.uvBox(), BoxT(2, 0, 3, 1));
    // The moved topology carries the source's outline, moved along.
    ASSERT_NE(topology.outlineUnlocked(), nullptr);
    expectBoxNear(topology.outlineUnlocked()->bbox(), BoxT(2, 0, 3, 1));
    // A host island has no matrix to apply, so it hands out the record's own chunk rather than a
    // moved copy.
    EXPECT_EQ(&island->getTopology(), &island->getInput()->m_Chunk);
    EXPECT_EQ(moved->getVertCount(), 4);
}

// What the host is sent of an island's faces: the same ids and corner UVs,
// bit for bit, as its moved topology has, down any derivation chain.
struct FaceCornersCase
{
    char const* name;
    // Takes a handle, not a reference, so that the plain host case can return the very island it
    // was given.
    std::function<IslandT::HandleT(IslandT::HandleT const&)> derive;
};

class IslandFaceCorners : public ::testing::TestWithParam<FaceCornersCase>
{
};

TEST_P(IslandFaceCorners, AreThoseOfTheMovedTopology)
{
    HostIslandsT host;
    auto const island = GetParam().derive(host.island({rect(0, 0, 1, 1), rect(1, 0, 2, 0.7f)}));
    // Taken before the test asks for the topology. getTopology keeps what it builds, so in the
    // other order the corners could come straight from that result and the comparison would prove
    // less.
    IslandT::FaceCornersT const corners = island->getFaceCorners();
    TopoIslandChunkT& topology = island->getTopology();
    ArrayT<int> const ids = topology.inputFaceIds();
    ArrayT<UvCoordT> const uvs = topology.cornerUvs();
    // The sizes have to match before the loops below index both arrays with one counter; a
    // mismatch ends the test here.
    ASSERT_EQ(corners.m_FaceIds.size(), ids.size());
    ASSERT_EQ(corners.m_Uvs.size(), uvs.size());
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(corners.m_FaceIds[i], ids[i]) << i;
    for (std::size_t i = 0; i < uvs.size(); ++i)
    {
        EXPECT_EQ(corners.m_Uvs[i].m_U, uvs[i].m_U) << i;
        EXPECT_EQ(corners.m_Uvs[i].m_V, uvs[i].m_V) << i;
    }
}

namespace
{

// The rightmost matrix acts first: mirror in x and shrink, then rotate, then translate. This also
// goes through the form of create that takes pack data, which the plain derivations do not use.
IslandT::HandleT placedAway(IslandT::HandleT const& island)
{
    Matrix3x3T const m =
        Matrix3x3T::translation(0.1, 0.3) * Matrix3x3T::rotation(1.1) * Matrix3x3T::scaling(-0.37, 0.37);
    return IslandT::create(island, m, IslandPackDataT{});
}

// Three derivations in a row, ending far from the origin. Floats near 1000 lie about 6e-5 apart,
// so rounding at a different step of the chain would show in the exact comparison.
IslandT::HandleT movedTwice(IslandT::HandleT const& island)
{
    return island->scale(3, 0.5)->rotate({0.3, 0.1}, 2.0)->offset(1e3, -7);
}

IslandT::HandleT movedAfterKeptTopology(IslandT::HandleT const& island)
{
    auto const turned = island->rotate({0.5, 0.5}, 0.4);
    // Called only for its effect: the middle island now holds a built topology, so the last offset
    // starts from an island with a filled cache instead of an untouched one.
    turned->getTopology();
    return turned->offset(0.25, 0.125);
}

// Aligning yields an island with its own chunk, so the final scale has to start from those baked
// coordinates and not from the host's chunk with a chain of matrices.
IslandT::HandleT bakedThenMoved(IslandT::HandleT const& island)
{
    return island->offset(0.01, 0)
        ->pixelPerfectVertAlign(BoxT(0, 0, 2, 2), 64, TGRX_PIXEL_PERFECT_VERT_ALIGN_MODE(0),
                                TGRX_PIXEL_PERFECT_ALIGN_TARGET(0))
        ->scale(0.5, 0.5);
}

// The leaf has to carry both moves, the offset before the merge and the scale after it: x from 0
// to 2 becomes 5 to 7 and then 10 to 14.
IslandT::HandleT unmergedLeaf(IslandT::HandleT const& island)
{
    return IslandT::merge({island->offset(5, 5)})->scale(2, 2)->unmerge().front();
}

} // namespace

INSTANTIATE_TEST_SUITE_P(
    Chains, IslandFaceCorners,
    ::testing::Values(FaceCornersCase{"Host", [](IslandT::HandleT const& i) { return i; }},
                      FaceCornersCase{"Placed", placedAway}, FaceCornersCase{"MovedTwice", movedTwice},
                      FaceCornersCase{"MovedAfterKeptTopology", movedAfterKeptTopology},
                      FaceCornersCase{"BakedThenMoved", bakedThenMoved},
                      FaceCornersCase{"UnmergedLeaf", unmergedLeaf}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(IslandDerived, MergedIslandHasNoFaceCorners)
{
    HostIslandsT host;
    auto const merged = IslandT::merge({host.island({rect(0, 0, 1, 1)}), host.island({rect(2, 0, 3, 1)})});
    EXPECT_EQ(errorText([&] { merged->getFaceCorners(); }), "Operation not supported");
}

TEST(IslandDerived, UnmergeYieldsLeafIslandsInPlace)
{
    HostIslandsT host;
    auto const a = host.island({rect(0, 0, 1, 1)});
    auto const b = host.island({rect(2, 0, 3, 1)});

    // An island that is not a merge is its own single leaf: the same handle comes back, not a new
    // island derived from it.
    auto const self = a->unmerge();
    ASSERT_EQ(self.size(), 1u);
    EXPECT_EQ(self.front(), a);

    auto const merged = IslandT::merge({a, b});
    auto const parts = merged->unmerge();
    ASSERT_EQ(parts.size(), 2u);
    // The leaves of a merge are new islands, each with its source as parent. The merge was not
    // moved, so their matrices are the identity.
    EXPECT_EQ(parts[0]->getParents().front(), a);
    EXPECT_EQ(parts[1]->getParents().front(), b);
    EXPECT_TRUE(parts[0]->getMatrix().isIdentity());

    // Each leaf gets its own earlier move and then the merge's: the first runs in x from 1 to 2
    // after the offset and from 2 to 4 after the scale, the second goes straight from 2 to 3 to 4
    // to 6.
    auto const moved = IslandT::merge({a->offset(1, 0), b})->scale(2, 2);
    auto const leaves = moved->unmerge();
    ASSERT_EQ(leaves.size(), 2u);
    expectBoxNear(leaves[0]->getBbox(), BoxT(2, 0, 4, 2));
    expectBoxNear(leaves[1]->getBbox(), BoxT(4, 0, 6, 2));
}

TEST(IslandDerived, MergedIslandRefusesTopologyButAnswersTexelDensity)
{
    HostIslandsT host;
    auto const a = host.island({rect(0, 0, 1, 1)});
    auto const b = host.island({rect(2, 0, 3, 1)});
    auto const merged = IslandT::merge({a, b});
    EXPECT_EQ(errorText([&] { merged->getVertCount(); }), "Operation not supported");
    EXPECT_EQ(errorText([&] {
                  merged->pixelPerfectVertAlign(BoxT(0, 0, 1, 1), 64, TGRX_PIXEL_PERFECT_VERT_ALIGN_MODE(0),
                                                TGRX_PIXEL_PERFECT_ALIGN_TARGET(0));
              }),
              "Operation not supported");
    // UV lengths equal 3D lengths in LOCAL space, half of them in GLOBAL.
    EXPECT_NEAR(merged->getTexelDensity(TGRX_COORD_SPACE::LOCAL), a->getTexelDensity(TGRX_COORD_SPACE::LOCAL), 1e-5);
    // Scaling by 2 doubles the UV lengths while the 3D lengths stay, so the density, a ratio of
    // lengths, doubles too and does not grow fourfold like the area.
    EXPECT_NEAR(merged->scale(2, 2)->getTexelDensity(TGRX_COORD_SPACE::GLOBAL),
                2.0 * a->getTexelDensity(TGRX_COORD_SPACE::GLOBAL), 1e-5);
}

TEST(IslandDerived, BakedChunkIslandHasIdentityMatrixAndCopiesKeepTheChunk)
{
    HostIslandsT host;
    auto const island = host.island({rect(0, 0, 1, 1)});
    auto const aligned = island->pixelPerfectVertAlign(BoxT(0, 0, 1, 1), 4, TGRX_PIXEL_PERFECT_VERT_ALIGN_MODE(0),
                                                       TGRX_PIXEL_PERFECT_ALIGN_TARGET(0));
    EXPECT_TRUE(island->isProtected());
    EXPECT_TRUE(aligned->hasOwnChunk());
    // Two different questions: the island is derived, so it is not an identity island, but its
    // alignment is baked into the coordinates of its own chunk and leaves nothing for the matrix
    // to do.
    EXPECT_FALSE(aligned->isIdentity());
    EXPECT_TRUE(aligned->getMatrix().isIdentity());
    EXPECT_FLOAT_EQ(aligned->getFacesArea(), island->getFacesArea());

    auto const copy = aligned->clone();
    EXPECT_TRUE(copy->hasOwnChunk());
    // The clone gets a chunk at another address with the same content, so the two islands do not
    // work on one topology object.
    EXPECT_NE(&copy->getTopology(), &aligned->getTopology());
    EXPECT_EQ(copy->getTopology().vertCount(), aligned->getTopology().vertCount());
    expectBoxNear(copy->getBbox(), aligned->getBbox());
    auto const unmerged = aligned->unmerge();
    ASSERT_EQ(unmerged.size(), 1u);
    expectBoxNear(unmerged.front()->getBbox(), island->getBbox());
}

TEST(IslandDerived, CopyKeepsGeometryButNotPackData)
{
    HostIslandsT host;
    auto const island = host.island({rect(0, 0, 1, 1)});
    auto params = std::make_shared<StageParamsT>();
    std::weak_ptr<StageParamsT> const watch = params;
    auto const placed = IslandT::create(island, Matrix3x3T::translation(1, 0),
                                        IslandPackDataT{PyWrapperT<StageParamsT>(params), BoxT(0, 0, 4, 4)});
    // Drops the test's own reference. From here the stage parameters live only through the
    // island's pack data, which the weak pointer can confirm without keeping them alive itself.
    params.reset();
    // The placed island keeps its stage parameters alive.
    ASSERT_TRUE(placed->getPackData().has_value());
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(placed->getPackData()->m_TargetBox, BoxT(0, 0, 4, 4));

    // Fills the geometry before cloning, so the clone is taken from an island with a filled cache.
    // It must keep the moved box and the original parent, yet drop the pack data: it has the same
    // shape but was not placed by that stage.
    placed->prepareGeometry();
    auto const copy = placed->clone();
    EXPECT_FALSE(copy->getPackData().has_value());
    EXPECT_EQ(copy->getParents().front(), island);
    expectBoxNear(copy->getBbox(), BoxT(1, 0, 2, 1));
}

// ---- geometry and overlap -------------------------------------------------------

TEST(IslandGeometry, ManyThreadsComputeItOnce)
{
    HostIslandsT host;
    auto const island = host.island({rect(0, 0, 1, 1), rect(1, 0, 2, 1)})->offset(0.5, 0);
    constexpr int kThreads = 8;
    // One element per thread, sized before the threads start, so they write without sharing an
    // element or moving the storage. Equal addresses afterwards show that all callers got the same
    // cached geometry.
    std::vector<PolygonArrayT const*> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] { seen[t] = &island->getGeometry(); });
    for (auto& t : threads)
        t.join();
    for (auto const* p : seen)
        EXPECT_EQ(p, seen.front());
    EXPECT_NEAR(island->getArea(), 2.0, 1e-9);
    // The two unit squares join into one 2 x 1 outline with perimeter 2 * (2 + 1) = 6. Counting
    // the shared edge of both squares would give 8.
    EXPECT_NEAR(island->getPerimeter(), 6.0, 1e-9);
    EXPECT_NEAR(island->getHullArea(), 2.0, 1e-9);
}

// A host island's geometry is its topology's outline, not a copy of it: an
// input of many islands held each outline twice. A copy of the island gets
// arrays of its own, which operations on both islands need.
TEST(IslandGeometry, HostIslandSharesItsTopologysOutline)
{
    HostIslandsT host;
    auto const island = host.island({rect(0, 0, 1, 1), rect(1, 0, 2, 1)});
    EXPECT_EQ(&island->getGeometry(), &island->getTopology().polygons());
    auto const copy = island->clone();
    EXPECT_NE(&copy->getGeometry(), &island->getGeometry());
    // The clone has the same shape but is a different object, so this is a valid pair, unlike an
    // island tested against itself.
    EXPECT_TRUE(copy->overlaps(*island));
    EXPECT_NEAR(copy->getArea(), 2.0, 1e-9);
}

TEST(IslandGeometry, AlignedBoxOfARotatedRectangle)
{
    HostIslandsT host;
    auto const island = host.island({rect(0, 0, 2, 1)})->rotate(PointT(0, 0), 0.5);
    BoxT const aligned = island->getAlignedBbox();
    double const w = aligned.width();
    double const h = aligned.height();
    // The aligned box turns with the shape, so it recovers the sides 2 and 1; an upright box
    // around the rotated rectangle would be about 2.23 x 1.84. Which side counts as the width is
    // not fixed, hence max and min.
    EXPECT_NEAR(std::max(w, h), 2.0, 1e-5);
    EXPECT_NEAR(std::min(w, h), 1.0, 1e-5);
}

struct BoxOverlapCase
{
    char const* m_Name;
    BoxT m_Box;
    bool m_Overlaps;
};

void PrintTo(BoxOverlapCase const& c, std::ostream* os)
{
    *os << c.m_Name;
}

class IslandBoxOverlap : public ::testing::TestWithParam<BoxOverlapCase>
{
};

// A 3 x 3 square with a 1 x 1 hole in its middle.
TEST_P(IslandBoxOverlap, SharedPointsCountHolesDoNot)
{
    HostIslandsT host;
    std::vector<island_fixtures::FaceUvsT> faces;
    // Skipping the cell at x = 1, y = 1 leaves eight unit faces around a hole that spans 1 to 2 in
    // both directions.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x)
            if (x != 1 || y != 1)
                faces.push_back(rect(float(x), float(y), float(x + 1), float(y + 1)));
    auto const island = host.island(faces);
    EXPECT_EQ(island->overlaps(GetParam().m_Box), GetParam().m_Overlaps);
}

// Boundaries count, so sharing only the point (3, 3) is an overlap. The box from 1.2 to 1.8 lies
// wholly in the hole and is a miss although it is inside the island's bounding box. The covering
// box crosses no outline edge but still has to be a hit.
INSTANTIATE_TEST_SUITE_P(Boxes, IslandBoxOverlap,
                         ::testing::Values(BoxOverlapCase{"Inside", BoxT(0.2, 0.2, 0.5, 0.5), true},
                                           BoxOverlapCase{"TouchesACorner", BoxT(3, 3, 4, 4), true},
                                           BoxOverlapCase{"InsideTheHole", BoxT(1.2, 1.2, 1.8, 1.8), false},
                                           BoxOverlapCase{"Apart", BoxT(5, 5, 6, 6), false},
                                           BoxOverlapCase{"Covers", BoxT(-1, -1, 4, 4), true}),
                         [](auto const& info) { return std::string(info.param.m_Name); });

TEST(IslandOverlap, BadBoxIsAnInputError)
{
    HostIslandsT host;
    auto const island = host.island({rect(0, 0, 1, 1)});
    EXPECT_THROW(island->overlaps(BoxT(0, 0, NAN, 1)), InputErrorT);
}

// A target without boxes overlaps nothing. The first box misses and the second hits, so a miss
// must not end the search through the list.
TEST(IslandOverlap, StageTargetBoxesInOrder)
{
    HostIslandsT host;
    auto const island = host.island({rect(0, 0, 1, 1)});
    StdStageTargetT empty;
    EXPECT_FALSE(island->overlaps(empty));
    StdStageTargetT target;
    target.append(BoxT(5, 5, 6, 6));
    EXPECT_FALSE(island->overlaps(target));
    target.append(BoxT(0.5, 0.5, 2, 2));
    EXPECT_TRUE(island->overlaps(target));
}

struct EndlessTargetCase
{
    char const* m_Name;
    BoxT m_Tile;
    // Direction from one tile to the next. The sign matters: tiles run only forward from m_Tile,
    // so a row that starts beyond the island and steps away from it never comes back.
    int m_StepX, m_StepY;
    bool m_Overlaps;
};

void PrintTo(EndlessTargetCase const& c, std::ostream* os)
{
    *os << c.m_Name;
}

class IslandEndlessTargetOverlap : public ::testing::TestWithParam<EndlessTargetCase>
{
};

// Endless targets have 2^31 - 1 tiles: a miss must not walk them all.
TEST_P(IslandEndlessTargetOverlap, OnlyTilesNearTheIslandAreTested)
{
    HostIslandsT host;
    auto const island = host.island({rect(0, 0, 1, 1)})->offset(0.25, 0.25);
    EndlessTargetCase const& c = GetParam();
    InfStageTargetT const target(c.m_Tile, c.m_StepX, c.m_StepY);
    EXPECT_EQ(island->overlaps(target), c.m_Overlaps);
}

// The island covers 0.25 to 1.25 in both directions. The row starting at x = -30 reaches it at its
// 30th step, with a tile from 0 to 1. The diagonal from (-10, 3) has climbed to y = 13 when its x
// range gets to 0, so it passes by, while the one from (-10, -10) arrives at (0, 0).
INSTANTIATE_TEST_SUITE_P(
    Tiles, IslandEndlessTargetOverlap,
    ::testing::Values(EndlessTargetCase{"RowMovingAway", BoxT(5, 0, 6, 1), 1, 0, false},
                      EndlessTargetCase{"RowReachingTheIsland", BoxT(-30, 0, -29, 1), 1, 0, true},
                      EndlessTargetCase{"ColumnBelowMovingDown", BoxT(0, -5, 1, -4), 0, -1, false},
                      EndlessTargetCase{"DiagonalPassingBy", BoxT(-10, 3, -9, 4), 1, 1, false},
                      EndlessTargetCase{"DiagonalThroughTheIsland", BoxT(-10, -10, -9, -9), 1, 1, true},
                      EndlessTargetCase{"ColumnBesideTheIsland", BoxT(3, -50, 4, -49), 0, 1, false}),
    [](auto const& info) { return std::string(info.param.m_Name); });

TEST(IslandOverlap, SameIslandIsRefused)
{
    HostIslandsT host;
    auto const island = host.island({rect(0, 0, 1, 1)});
    EXPECT_EQ(errorText([&] { island->overlaps(*island); }),
              "Operation not supported: Operands must be different objects");
}

// An island and its own descendants: the test computes the geometry of an
// operand whose ancestor's lock the pair would hold. Threads run both operand
// orders at once; the test only has to finish.
TEST(IslandOverlap, AncestorPairsFinish)
{
    HostIslandsT host;
    auto const root = host.island({rect(0, 0, 1, 1)});
    constexpr int kRounds = 50;
    for (int round = 0; round < kRounds; ++round)
    {
        // New islands in each round, so their geometry is not yet computed and the overlap tests
        // have to fill it while the three threads run.
        auto const parent = root->offset(0.25 * (round % 3), 0);
        auto const child = parent->offset(0.5, 0);
        auto const far = parent->offset(10, 0);
        std::atomic<int> overlapping{0};
        std::thread t1([&] { overlapping += child->overlaps(*parent) ? 1 : 0; });
        std::thread t2([&] { overlapping += parent->overlaps(*child) ? 1 : 0; });
        std::thread t3([&] { overlapping += root->overlaps(*far) ? 1 : 0; });
        t1.join();
        t2.join();
        t3.join();
        // The child is shifted by half a width and overlaps its parent in both operand orders,
        // which adds 2. The far island is at least 10 away from the root and adds nothing.
        EXPECT_EQ(overlapping.load(), 2);
    }
}

TEST(IslandLockOrder, DescendantsComeFirstOthersByDepthThenAddress)
{
    HostIslandsT host;
    auto const a = host.island({rect(0, 0, 1, 1)});
    auto const b = host.island({rect(2, 0, 3, 1)});
    auto const child = a->offset(1, 0);
    auto const grandchild = child->scale(2, 2);
    auto const merged = IslandT::merge({grandchild, b});
    auto const copy = child->clone();
    // The depth follows the deepest parent: a, child, grandchild, merged is three steps, although
    // b is only one step above the merge. Sorting by depth therefore puts a merge before all of
    // its ancestors.
    EXPECT_EQ(merged->getDepth(), 3);
    EXPECT_EQ(copy->getDepth(), child->getDepth());
    // Every descendant before each of its ancestors, whatever the addresses.
    std::pair<IslandT::HandleT, IslandT::HandleT> const descendantAncestor[] = {
        {child, a}, {grandchild, a}, {grandchild, child}, {merged, b}, {merged, grandchild}, {merged, a}};
    for (auto const& [descendant, ancestor] : descendantAncestor)
    {
        EXPECT_TRUE(descendant->locksBefore(*ancestor));
        EXPECT_FALSE(ancestor->locksBefore(*descendant));
    }
    // Equal depths: by address, one way only.
    EXPECT_NE(a->locksBefore(*b), b->locksBefore(*a));
    // A clone has the same depth as its original and neither descends from the other, so only the
    // address can order them. std::less gives a total order on unrelated pointers, which the
    // built-in < does not promise.
    EXPECT_EQ(copy->locksBefore(*child), std::less<void const*>()(copy.get(), child.get()));
}

// Fault: a pair of islands was locked lower address first, while a cache
// fill holds an island's lock and then takes its parent's. With the parent at
// the lower address, one thread testing overlaps (parent, then child) and one
// filling the child's caches (child, then parent) could wait on each other
// for ever. Both kinds of operation on a parent and its children, at once;
// the test has to finish (a watchdog reports a hang instead of hanging).
TEST(IslandLockOrder, PairLocksAndChildThenParentFillsDoNotDeadlock)
{
    constexpr int kRounds = 1000;
    constexpr int kChildren = 8;
    HostIslandsT host;
    auto const root = host.island({rect(0, 0, 1, 1), rect(1, 0, 2, 1)});
    std::promise<void> finished;
    std::future<void> done = finished.get_future();
    // Threads stuck on each other can never be joined, so a hang is ended by aborting the whole
    // process. The 30 seconds cover all rounds together, not each one.
    std::thread watchdog([&done] {
        if (done.wait_for(std::chrono::seconds(30)) == std::future_status::timeout)
        {
            std::fprintf(stderr, "island locks deadlocked\n");
            std::abort();
        }
    });

    int orderedRounds = 0; // rounds with the parent at the lower address
    for (int round = 0; round < kRounds; ++round)
    {
        // A new parent and new children in every round: a cache is filled only once per island, so
        // reused islands would take the child-then-parent locks in the first round only.
        auto const parent = root->offset(0.1 * (round % 5), 0);
        std::vector<IslandT::HandleT> children;
        for (int i = 0; i < kChildren; ++i)
            children.push_back(parent->offset(0.25, 0.1 * i));
        // Compares only the first child as a sample of the address order. The final check needs at
        // least one such round, since without it the run would not have shown the parent at the
        // lower address.
        orderedRounds += std::less<void const*>()(parent.get(), children.front().get()) ? 1 : 0;
        // Holds both threads back until both exist, so that they go through the children side by
        // side. Otherwise the first could be done before the second starts, and the locks would
        // hardly ever meet.
        std::atomic<bool> go{false};
        std::thread pairs([&] {
            while (!go.load())
                std::this_thread::yield();
            for (auto const& child : children)
            {
                EXPECT_TRUE(parent->overlaps(*child));
                EXPECT_TRUE(child->overlaps(*parent));
                // Every child is shifted by 0.25 in x, so it overlaps its parent but never matches
                // it exactly, even for i = 0 where the y shift is zero.
                EXPECT_FALSE(islandsOverlapExactly(*parent, *child));
            }
        });
        std::thread fills([&] {
            while (!go.load())
                std::this_thread::yield();
            for (auto const& child : children)
            {
                // Each first call fills a cache under the child's lock from the parent.
                EXPECT_FLOAT_EQ(child->getFacesArea(), 2.0f);
                // Four vertices for each of the two faces; those along the common edge at x = 1
                // are not joined.
                EXPECT_EQ(child->getVertCount(), 8);
                child->getTexelDensity(TGRX_COORD_SPACE::LOCAL);
                child->getParentChunks();
            }
        });
        go.store(true);
        pairs.join();
        fills.join();
    }
    // Has to come before the join: it wakes the watchdog early, while without it the join would
    // wait out the 30 seconds and the process would abort after a good run.
    finished.set_value();
    watchdog.join();
    EXPECT_GT(orderedRounds, 0);
}
