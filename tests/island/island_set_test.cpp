/*
 * Checks how an island set fills, caches, protects, copies and derives islands, and how task
 * results and invalid-islands errors carry such sets. Tests build small rectangles through a host
 * fixture, whose areas and perimeters are easy to work out by hand, then compare handles, sums and
 * error texts. Because measured sums are cached, several tests read an area before changing the
 * set, so that a kept or dropped cache becomes visible. Threaded tests cover opposite
 * concatenations, snapshots taken during appends, and concurrent additions to one error.
 * Parameterised cases cover the order of protect calls and the merging of result codes.
 */
#include "island/island_set.hpp"

#include "foundation/axis.hpp"
#include "foundation/errors.hpp"
#include "foundation/extended_errors.hpp"
#include "foundation/islands_result.hpp"
#include "island/iparam_descriptor.hpp"
#include "island/iparam_error.hpp"
#include "island/island.hpp"
#include "island_fixtures.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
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

// Copies the handles out in iteration order, so a comparison checks order and duplicates as well
// as membership.
IslandHandlesT handlesOf(IslandSetT const& set) { return IslandHandlesT(set.begin(), set.end()); }

// Host islands of the given rectangles; the fixture must outlive them.
IslandHandlesT rects(HostIslandsT& host, std::vector<std::array<float, 4>> const& boxes)
{
    IslandHandlesT islands;
    // Each box is min x, min y, max x, max y: {2, 0, 4, 1} is 2 wide and 1 high. Every box becomes
    // an island of its own, so result indices match box indices.
    for (auto const& b : boxes)
        islands.push_back(host.island({rect(b[0], b[1], b[2], b[3])}));
    return islands;
}

// Name and index both come from the same number, and every descriptor accepts -1000 to 1000. Tests
// that need an out-of-range value rely on these bounds.
IParamDescriptorT<int> intDesc(int index, int defaultValue = 0)
{
    return IParamDescriptorT<int>("p" + std::to_string(index), "", -1000, 1000, defaultValue, index);
}

// Compared with the whole error text, so a change of wording in the library has to be repeated
// here.
std::string const kSameOperands = "Operation not supported: Operands must be different objects";
std::string const kProtected = "Trying to modify a protected object";

} // namespace

// ---- filling and caches ---------------------------------------------------------

TEST(IslandSetFill, AppendKeepsOrderDuplicatesAndDropsTheAreaCache)
{
    HostIslandsT host;
    auto const islands = rects(host, {{0, 0, 1, 1}, {2, 0, 4, 1}});
    auto const set = IslandSetT::create();
    // Reading the area while the set is empty matters: the 0 obtained here must not survive the
    // append that follows.
    EXPECT_DOUBLE_EQ(set->getArea(), 0.0);

    set->append(islands[0]);
    EXPECT_NEAR(set->getArea(), 1.0, 1e-9);
    set->append(islands[1]);
    set->append(islands[0]); // the same island twice counts twice
    // 1 + 2 + 1: the first island is counted at both of its positions.
    EXPECT_NEAR(set->getArea(), 4.0, 1e-9);
    EXPECT_NEAR(set->getPerimeter(), 4.0 + 6.0 + 4.0, 1e-9);
    EXPECT_EQ(handlesOf(*set), (IslandHandlesT{islands[0], islands[1], islands[0]}));
    EXPECT_EQ(islandSetLength(set), 3u);

    // Area and perimeter have both been read by now, so the zeros below show that clear() drops
    // both sums and not just the handles.
    set->clear();
    EXPECT_EQ(islandSetLength(set), 0u);
    EXPECT_DOUBLE_EQ(set->getArea(), 0.0);
    EXPECT_DOUBLE_EQ(set->getPerimeter(), 0.0);
    // A null handle is accepted and counts as length 0, the same as an empty set.
    EXPECT_EQ(islandSetLength(IslandSetHandleT()), 0u);
}

TEST(IslandSetFill, ManyIslandsSumInTheirOrder)
{
    // Measured on workers, summed in order: the same double as a sum in
    // order, with sizes whose sums round.
    HostIslandsT host;
    std::vector<std::array<float, 4>> boxes;
    for (int i = 0; i < 300; ++i)
    {
        // Boxes start 2 apart and are at most about 0.31 wide, so they never overlap.
        float const x = static_cast<float>(i) * 2.0f;
        boxes.push_back(
            {x, 0.0f, x + 0.1f + 0.013f * static_cast<float>(i % 17), 0.3f + 0.007f * static_cast<float>(i)});
    }
    auto const islands = rects(host, boxes);
    // The reference sums run in set order on one thread. Floating-point addition is not
    // associative, so adding the same values in another grouping could change the last bits.
    double area = 0.0;
    double perimeter = 0.0;
    for (IslandHandleT const& island : islands)
    {
        area += island->getArea();
        perimeter += island->getPerimeter();
    }
    auto const set = IslandSetT::create(islands);
    // Exact equality is intended. A tolerance would hide a sum that depends on how the work was
    // split among the workers.
    EXPECT_EQ(set->getArea(), area);
    EXPECT_EQ(set->getPerimeter(), perimeter);
}

TEST(IslandSetFill, PushBackKeepsTheCacheAndAppendUnlockedDropsIt)
{
    // pushBack is for sets filled from scratch: it does not touch the cache,
    // which makes the cache observable here.
    HostIslandsT host;
    auto const islands = rects(host, {{0, 0, 1, 1}, {0, 0, 2, 1}});
    auto const set = IslandSetT::create({islands[0]});
    // This read fills the cache with 1.0, the value the next step must leave in place.
    EXPECT_NEAR(set->getArea(), 1.0, 1e-9);
    set->pushBack(islands[1]);
    // The set now holds areas 1 and 2, yet still answers 1.0 because the cached sum is returned.
    EXPECT_NEAR(set->getArea(), 1.0, 1e-9);
    set->appendUnlocked(islands[1]);
    // Recomputed over all three entries: 1 + 2 + 2 = 5. Adding the new island to the old cache
    // would have given 3.
    EXPECT_NEAR(set->getArea(), 5.0, 1e-9);
}

TEST(IslandSetFill, ConcatenationAppendsInOrderAndSumsKnownCaches)
{
    HostIslandsT host;
    auto const islands = rects(host, {{0, 0, 1, 1}, {0, 0, 2, 1}, {0, 0, 3, 1}});
    auto const a = IslandSetT::create({islands[0]});
    auto const b = IslandSetT::create({islands[1]});
    // Both areas have to be read before concatenating, since the sum rule applies only when both
    // sides have a cached value.
    a->getArea();
    b->getArea();
    // Stale cache on b (1 island cached as 2.0, holding 2 + 3): the sum rule
    // carries the cached values, it does not recompute.
    b->pushBack(islands[2]);
    *a += *b;
    EXPECT_EQ(handlesOf(*a), (IslandHandlesT{islands[0], islands[1], islands[2]}));
    // 1.0 cached on a plus 2.0 cached on b gives 3.0, although the three islands really add up to
    // 6.
    EXPECT_NEAR(a->getArea(), 3.0, 1e-9);

    // Unknown on one side: dropped and recomputed.
    auto const c = IslandSetT::create({islands[0]});
    // Only c has a cached area here; the temporary set on the right has never been measured.
    c->getArea();
    *c += *IslandSetT::create({islands[2]});
    // 1 + 3, measured anew. Keeping c's cache would have answered 1.
    EXPECT_NEAR(c->getArea(), 4.0, 1e-9);
}

TEST(IslandSetFill, ConcatenationRefusals)
{
    HostIslandsT host;
    auto const islands = rects(host, {{0, 0, 1, 1}, {0, 0, 2, 1}});
    auto const set = IslandSetT::create({islands[0]});
    EXPECT_THROW(*set += *set, OpNotSupportedExceptionT);
    EXPECT_EQ(errorText([&] { *set += *set; }), kSameOperands);
    // Two refused attempts have run by now, and neither added anything.
    EXPECT_EQ(islandSetLength(set), 1u);

    auto const locked = IslandSetT::create({islands[1]});
    // A shallow protect is enough: it is the set that refuses to change, whatever the state of its
    // islands.
    locked->protect(false);
    EXPECT_EQ(errorText([&] { *locked += *set; }), kProtected);
    // The refusal comes before any change, so both operands keep exactly what they had.
    EXPECT_EQ(handlesOf(*locked), (IslandHandlesT{islands[1]}));
    EXPECT_EQ(handlesOf(*set), (IslandHandlesT{islands[0]}));
    // A protected source is fine.
    *set += *locked;
    EXPECT_EQ(handlesOf(*set), (IslandHandlesT{islands[0], islands[1]}));
}

TEST(IslandSetFill, OppositeConcatenationsDoNotDeadlock)
{
    // a += b and b += a on two threads: both lock the lower address first.
    // Empty sets keep the sizes from growing.
    constexpr int kRounds = 2000;
    auto const a = IslandSetT::create();
    auto const b = IslandSetT::create();
    std::thread first([&] {
        for (int i = 0; i < kRounds; ++i)
            *a += *b;
    });
    std::thread second([&] {
        for (int i = 0; i < kRounds; ++i)
            *b += *a;
    });
    first.join();
    second.join();
    EXPECT_EQ(islandSetLength(a) + islandSetLength(b), 0u);
}

TEST(IslandSetFill, AppendSetUnlockedToItselfDoublesIt)
{
    HostIslandsT host;
    auto const islands = rects(host, {{0, 0, 1, 1}, {0, 0, 2, 1}});
    auto const set = IslandSetT::create(islands);
    set->getArea();
    // Unlike +=, this call accepts the set itself as its source. It must add only the two islands
    // present at the start, even though the list grows while it is being copied.
    set->appendSetUnlocked(*set);
    EXPECT_EQ(handlesOf(*set), (IslandHandlesT{islands[0], islands[1], islands[0], islands[1]}));
    // The area was 3 before the call and doubles with the content, so the earlier cached 3 must
    // not be returned.
    EXPECT_NEAR(set->getArea(), 6.0, 1e-9);
}

TEST(IslandSetFill, AppendIslandSetHandles)
{
    HostIslandsT host;
    auto const islands = rects(host, {{0, 0, 1, 1}});
    auto const src = IslandSetT::create(islands);

    IslandSetHandleT dst;
    // With nothing to append, an empty destination handle stays empty; no set is created for it.
    appendIslandSet(dst, IslandSetHandleT());
    EXPECT_FALSE(dst);
    appendIslandSet(dst, src);
    ASSERT_TRUE(dst);
    // The destination gets a set of its own holding the same islands, so later appends to it do
    // not reach the source.
    EXPECT_NE(dst.get(), src.get());
    EXPECT_EQ(handlesOf(*dst), islands);
    // Passing the same handle twice meets the same refusal as adding a set to itself with +=.
    EXPECT_THROW(appendIslandSet(dst, dst), OpNotSupportedExceptionT);
}

// ---- iteration while the set changes ------------------------------------------------

TEST(IslandSetIteration, SnapshotIsUnaffectedByAppendAndClearInTheLoop)
{
    HostIslandsT host;
    auto const islands = rects(host, {{0, 0, 1, 1}, {0, 0, 2, 1}});
    auto const set = IslandSetT::create(islands);
    int visited = 0;
    // The snapshot is taken once, before the first pass. Looping over the set itself would be
    // invalid here, because appending can move the storage under the iterators.
    for (auto const& island : set->snapshot())
    {
        set->append(island);
        ++visited;
    }
    EXPECT_EQ(visited, 2);
    // Two original islands plus one append for each of the two passes.
    EXPECT_EQ(islandSetLength(set), 4u);

    visited = 0;
    for (auto const& island : set->snapshot())
    {
        // Runs on every pass, so from the second pass on it clears a set that is already empty.
        // The loop still visits all four entries.
        set->clear();
        EXPECT_TRUE(island); // the snapshot keeps its islands alive
        ++visited;
    }
    EXPECT_EQ(visited, 4);
    EXPECT_EQ(islandSetLength(set), 0u);
}

TEST(IslandSetIteration, SnapshotsDuringConcurrentAppendsArePrefixes)
{
    constexpr int kAppends = 3000;
    HostIslandsT host;
    auto const islands = rects(host, {{0, 0, 1, 1}, {0, 0, 2, 1}});
    auto const set = IslandSetT::create();
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < kAppends; ++i)
            set->append(islands[i % 2]);
        done = true;
    });
    std::size_t last = 0;
    // Results are collected in a flag rather than asserted inside the loop: an ASSERT would return
    // from the test while the writer is still joinable, which ends the program.
    bool ordered = true;
    // The writer may finish before the first pass, in which case no snapshot is checked here and
    // only the final size check counts.
    while (!done)
    {
        IslandHandlesT const seen = set->snapshot();
        // Appends only add at the end, so a later snapshot can never be shorter than an earlier
        // one.
        ordered = ordered && seen.size() >= last;
        // The writer alternates the two islands, so position i must hold islands[i % 2]. A torn or
        // reordered snapshot would break this pattern.
        for (std::size_t i = 0; i < seen.size(); ++i)
            ordered = ordered && seen[i] == islands[i % 2];
        last = seen.size();
    }
    writer.join();
    EXPECT_TRUE(ordered);
    EXPECT_EQ(set->snapshot().size(), static_cast<std::size_t>(kAppends));
}

// ---- protection, clone, merge ------------------------------------------------

struct ProtectCase
{
    // Also used as the suffix of the generated test name, so it must be unique in the suite and
    // contain only characters googletest allows there.
    char const* name;
    std::vector<bool> steps; // deep flag of each protect call, in order
    // Expected state after all steps have run, the same for every island of the set.
    bool islandsProtected;
};

// Shown in test logs instead of the raw bytes of the case.
void PrintTo(ProtectCase const& c, std::ostream* os)
{
    *os << c.name;
}

class IslandSetProtect : public ::testing::TestWithParam<ProtectCase>
{
};

TEST_P(IslandSetProtect, DeepReachesTheIslandsOnlyOnTheFirstProtection)
{
    HostIslandsT host;
    auto const islands = rects(host, {{0, 0, 1, 1}, {0, 0, 2, 1}});
    auto const set = IslandSetT::create(islands);
    // Only the first call has an effect on the islands. With {false, true} the second call finds
    // the set already protected and leaves the islands open, although it asks for deep protection.
    for (bool deep : GetParam().steps)
        set->protect(deep);
    EXPECT_TRUE(set->isProtected());
    for (auto const& island : islands)
        EXPECT_EQ(island->isProtected(), GetParam().islandsProtected);

    // The refusals hold for shallow and deep protection alike, and the length check below shows
    // that neither call changed the set.
    EXPECT_EQ(errorText([&] { set->append(islands[0]); }), kProtected);
    EXPECT_EQ(errorText([&] { set->clear(); }), kProtected);
    EXPECT_EQ(islandSetLength(set), 2u);
    // Protected sets still answer and cache.
    EXPECT_NEAR(set->getArea(), 3.0, 1e-9);
    EXPECT_EQ(set->snapshot(), islands);
}

INSTANTIATE_TEST_SUITE_P(Cases, IslandSetProtect,
                         ::testing::Values(ProtectCase{"Shallow", {false}, false}, ProtectCase{"Deep", {true}, true},
                                           ProtectCase{"ShallowThenDeep", {false, true}, false},
                                           ProtectCase{"DeepThenShallow", {true, false}, true}),
                         [](auto const& info) { return std::string(info.param.name); });

TEST(IslandSetCopies, CloneSharesIslandsAndIsIndependent)
{
    HostIslandsT host;
    auto const islands = rects(host, {{0, 0, 1, 1}, {0, 0, 2, 1}});
    auto const set = IslandSetT::create(islands);
    // Protecting the source first shows that a clone starts unprotected even when its original is
    // not.
    set->protect(false);
    auto const copy = set->clone();
    EXPECT_FALSE(copy->isProtected());
    EXPECT_EQ(handlesOf(*copy), islands);
    copy->append(islands[0]);
    // The copy has three entries now; the original keeps two because only the islands are shared,
    // not the list.
    EXPECT_EQ(islandSetLength(set), 2u);
    EXPECT_EQ(islandSetLength(IslandSetT::create()->clone()), 0u);
    // handle() leads back to the same set object, not to another copy.
    EXPECT_EQ(copy->handle().get(), copy.get());
}

TEST(IslandSetCopies, MergeTakesAllIslandsInOrder)
{
    HostIslandsT host;
    auto const islands = rects(host, {{0, 0, 1, 1}, {2, 0, 3, 1}});
    // A merged island needs at least one parent, so merging an empty set is an error rather than
    // an empty result.
    EXPECT_EQ(errorText([] { IslandSetT::create()->merge(); }), "Invalid parent count");
    auto const merged = IslandSetT::create(islands)->merge();
    EXPECT_EQ(merged->getParents(), islands);
    // Becoming a parent protects an island: these two were open before the merge.
    EXPECT_TRUE(islands[0]->isProtected());
    EXPECT_TRUE(islands[1]->isProtected());
}

// ---- flags and parameters ------------------------------------------------------

TEST(IslandSetParams, FlagsChangeAlsoOnProtectedIslands)
{
    HostIslandsT host;
    auto const islands = rects(host, {{0, 0, 1, 1}, {0, 0, 2, 1}});
    auto const set = IslandSetT::create(islands);
    // Deep protection, so the islands themselves are protected and not just the set.
    set->protect(true);
    // 1 | 4 sets two bits; clearing 4 afterwards leaves 1.
    set->setFlags(1 | 4);
    set->clearFlags(4);
    for (auto const& island : islands)
        EXPECT_EQ(island->getFlags(), 1);
}

TEST(IslandSetParams, SetStopsAtAProtectedIslandKeepingEarlierChanges)
{
    HostIslandsT host;
    auto const islands = rects(host, {{0, 0, 1, 1}, {0, 0, 2, 1}, {0, 0, 3, 1}});
    // Protects the middle island, so that there is one before it and one after it to compare.
    islands[1]->protect();
    auto const desc = intDesc(2);
    auto const set = IslandSetT::create(islands);
    EXPECT_EQ(errorText([&] { set->setIParam(desc, 7); }), kProtected);
    // Islands are written in set order without a rollback: the first already holds 7 when the
    // second throws, and the third is never reached and still reads its default 0.
    EXPECT_EQ(islands[0]->getIParam(desc), 7);
    EXPECT_EQ(islands[2]->getIParam(desc), 0);
    // 5000 is above the 1000 limit given by intDesc. The island used here is open, so the range
    // check is what fails.
    EXPECT_EQ(errorText([&] { IslandSetT::create({islands[0]})->setIParam(desc, 5000); }),
              "Island param value out of bounds");
}

TEST(IslandSetParams, CopyWritesTheSourceDefaultForUnsetSlots)
{
    HostIslandsT host;
    auto const islands = rects(host, {{0, 0, 1, 1}, {0, 0, 2, 1}});
    auto const src = intDesc(0, 42);
    auto const dst = intDesc(1);
    islands[1]->setIParam(src, -3);
    // The destination comes first. Island 0 has no value in the source slot, so it receives the
    // source default 42 and not the destination's own default 0.
    IslandSetT::create(islands)->copyIParam(dst, src);
    EXPECT_EQ(islands[0]->getIParam(dst), 42);
    EXPECT_EQ(islands[1]->getIParam(dst), -3);
}

TEST(IslandSetParams, SplitByValueGroupsInSetOrderWithUnsetSlotsAtTheDefault)
{
    HostIslandsT host;
    auto const islands = rects(host, {{0, 0, 1, 1}, {0, 0, 2, 1}, {0, 0, 3, 1}, {0, 0, 4, 1}});
    auto const desc = intDesc(3, 9);
    // Only islands 0 and 2 get a value. The other two stay unset and must be grouped under the
    // default 9.
    islands[0]->setIParam(desc, 4);
    islands[2]->setIParam(desc, 4);
    auto const set = IslandSetT::create(islands);

    IslandSetsByValueT const groups = set->splitByIParam(desc);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(handlesOf(*groups.at(4)), (IslandHandlesT{islands[0], islands[2]}));
    EXPECT_EQ(handlesOf(*groups.at(9)), (IslandHandlesT{islands[1], islands[3]}));
    // Splitting builds new sets and leaves this one as it was.
    EXPECT_EQ(handlesOf(*set), islands);
    EXPECT_TRUE(IslandSetT::create()->splitByIParam(desc).empty());
}

// ---- measures and derived sets ---------------------------------------------------

TEST(IslandSetMeasures, MaxIslandDimension)
{
    HostIslandsT host;
    // Minus infinity is the maximum over no values: any real dimension is larger, so callers can
    // compare without a special case for empty sets.
    EXPECT_EQ(IslandSetT::create()->maxIslandDimension(false), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(IslandSetT::create()->maxIslandDimension(true), -std::numeric_limits<double>::infinity());

    auto const islands = rects(host, {{0, 0, 2, 1}, {5, 5, 5.5, 8}});
    // The boxes measure 2 x 1 and 0.5 x 3, so the answer is the height of the second one.
    EXPECT_NEAR(IslandSetT::create(islands)->maxIslandDimension(false), 3.0, 1e-6);

    // A 4 x 1 bar turned by 45 degrees: its plain box is about 3.54 wide, the
    // aligned box gives back the bar's length.
    auto const bar = host.island({rect(0, 0, 4, 1)})->rotate(PointT(0, 0), M_PI / 4);
    auto const tilted = IslandSetT::create({bar});
    // At 45 degrees both sides add to the box width: (4 + 1) / sqrt(2), about 3.54.
    EXPECT_NEAR(tilted->maxIslandDimension(false), 5.0 / std::sqrt(2.0), 1e-5);
    EXPECT_NEAR(tilted->maxIslandDimension(true), 4.0, 1e-5);
}

TEST(IslandSetMeasures, ScaleDerivesEveryIslandInOrder)
{
    HostIslandsT host;
    auto const islands = rects(host, {{0, 0, 1, 1}, {1, 1, 2, 3}});
    auto const scaled = IslandSetT::create(islands)->scale(2, 3);
    ASSERT_EQ(islandSetLength(scaled), 2u);
    for (std::size_t i = 0; i < 2; ++i)
    {
        // Each derived island has a single parent, the source at the same index, which also proves
        // that the order is kept.
        EXPECT_EQ((*scaled)[i]->getParents(), (IslandHandlesT{islands[i]}));
        // Scaling by 2 and 3 multiplies areas by 6: 1 becomes 6, and the 1 x 2 box goes from 2 to
        // 12.
        EXPECT_NEAR((*scaled)[i]->getArea(), 6.0 * islands[i]->getArea(), 1e-6);
    }
    EXPECT_EQ(islandSetLength(IslandSetT::create()->scale(2, 2)), 0u);
}

TEST(IslandSetNormalize, EqualisesTheRatioOf3dToUvArea)
{
    HostIslandsT host;
    // 3D area equals UV area in the fixture; scaling the second island by 2
    // quadruples its UV area only. Set ratio = (1 + 1) / (1 + 4) = 0.4.
    auto const a = host.island({rect(0, 0, 1, 1)});
    auto const b = host.island({rect(3, 0, 4, 1)})->scale(2, 2);
    // The default of 100 means no extra scaling, which is what the second island gets because it
    // never sets a value.
    auto const percent = intDesc(3, 100);
    a->setIParam(percent, 50); // before normalising protects it
    auto const set = IslandSetT::create({a, b});
    // With a null parameter the 50 stored on the first island has no effect.
    auto const normalized = set->normalize(TGRX_COORD_SPACE::LOCAL, nullptr);
    ASSERT_EQ(islandSetLength(normalized), 2u);
    for (std::size_t i = 0; i < 2; ++i)
    {
        IslandT const& island = *(*normalized)[i];
        // Both islands end with a UV area of 2.5 for a 3D area of 1: the first grows from 1, the
        // second shrinks from 4.
        EXPECT_NEAR(island.getFaces3dArea(TGRX_COORD_SPACE::LOCAL) / island.getFacesArea(), 0.4, 1e-5);
        // Scaled about the box centre.
        BoxT const before = (*set)[i]->getBbox();
        BoxT const after = island.getBbox();
        // Min plus max is twice the box centre, so comparing the sums compares the centres without
        // dividing.
        EXPECT_NEAR(after.m_Min.m_X + after.m_Max.m_X, before.m_Min.m_X + before.m_Max.m_X, 1e-5);
        EXPECT_NEAR(after.m_Min.m_Y + after.m_Max.m_Y, before.m_Min.m_Y + before.m_Max.m_Y, 1e-5);
    }

    // A percentage parameter scales on top: 50 % halves the side.
    auto const halved = IslandSetT::create({a, b})->normalize(TGRX_COORD_SPACE::LOCAL, &percent);
    // Half the side is a quarter of the area: 2.5 becomes 0.625 for the first island, while the
    // second stays at 2.5.
    EXPECT_NEAR((*halved)[0]->getFacesArea(), 0.25 * (*normalized)[0]->getFacesArea(), 1e-5);
    EXPECT_NEAR((*halved)[1]->getFacesArea(), (*normalized)[1]->getFacesArea(), 1e-5);
}

// A shear keeps every area, so a sheared copy already has the set's texel
// density and normalising must leave both islands at their size.
TEST(IslandSetNormalize, ShearedIslandKeepsItsSize)
{
    HostIslandsT host;
    auto const a = host.island({rect(0, 0, 0.5f, 0.3f)});
    auto const b = IslandT::create(host.island({rect(2, 0, 2.5f, 0.3f)}),
                                   Matrix3x3T(std::array<double, 9>{1, 1, 0, 0, 1, 0, 0, 0, 1}));
    auto const normalized = IslandSetT::create({a, b})->normalize(TGRX_COORD_SPACE::LOCAL, nullptr);
    ASSERT_EQ(islandSetLength(normalized), 2u);
    // 0.5 x 0.3 = 0.15 for both. The shear matrix has determinant 1, so the two islands share one
    // density and the scale factor comes out as 1.
    EXPECT_NEAR((*normalized)[0]->getArea(), 0.15, 1e-6);
    EXPECT_NEAR((*normalized)[1]->getArea(), 0.15, 1e-6);
}

TEST(IslandSetNormalize, DegenerateSets)
{
    HostIslandsT host;
    EXPECT_EQ(islandSetLength(IslandSetT::create()->normalize(TGRX_COORD_SPACE::LOCAL, nullptr)), 0u);

    // One island: a new copy, not the island itself.
    auto const single = host.island({rect(0, 0, 1, 1)});
    auto const one = IslandSetT::create({single})->normalize(TGRX_COORD_SPACE::GLOBAL, nullptr);
    ASSERT_EQ(islandSetLength(one), 1u);
    EXPECT_NE((*one)[0].get(), single.get());
    // The copy takes over the parents of the original instead of becoming its child.
    EXPECT_EQ((*one)[0]->getParents(), single->getParents());

    // No 3D area at all: a clone sharing the islands.
    IslandHandlesT const flat{host.flat3dIsland(rect(0, 0, 1, 1)), host.flat3dIsland(rect(2, 0, 3, 1))};
    auto const cloned = IslandSetT::create(flat)->normalize(TGRX_COORD_SPACE::LOCAL, nullptr);
    // Without any 3D area there is no ratio to aim for, so the very same island handles come back.
    EXPECT_EQ(handlesOf(*cloned), flat);

    // One flat island among normal ones is copied unscaled.
    auto const mixed =
        IslandSetT::create({flat[0], single, host.island({rect(0, 0, 2, 2)})})->normalize(TGRX_COORD_SPACE::LOCAL,
                                                                                            nullptr);
    ASSERT_EQ(islandSetLength(mixed), 3u);
    // Unlike the all-flat case above, the flat island is replaced by a new one here, but its UV
    // area stays 1.
    EXPECT_NE((*mixed)[0].get(), flat[0].get());
    EXPECT_NEAR((*mixed)[0]->getFacesArea(), 1.0, 1e-6);
}

// ---- task results and invalid-islands errors --------------------------------------

struct ResultAppendCase
{
    char const* name;
    TGRX_RETCODE thisCode;
    int thisIslands; // -1: no set
    TGRX_RETCODE otherCode;
    int otherIslands; // -1: no set
    TGRX_RETCODE expectedCode;
    int expectedIslands; // -1: no set
};

void PrintTo(ResultAppendCase const& c, std::ostream* os)
{
    *os << c.name;
}

class IslandsResultAppend : public ::testing::TestWithParam<ResultAppendCase>
{
};

TEST_P(IslandsResultAppend, MergesCodesAndIslands)
{
    auto const& c = GetParam();
    HostIslandsT host;
    // Keeps "no set" apart from "empty set": a negative count returns a null handle, while 0
    // returns a set without islands.
    auto const makeSet = [&](int count) {
        IslandSetHandleT set;
        if (count >= 0)
        {
            set = IslandSetT::create();
            for (int i = 0; i < count; ++i)
                set->append(host.island({rect(0, 0, 1, 1)}));
        }
        return set;
    };
    IslandsResultT result(c.thisCode);
    result.setIslands(makeSet(c.thisIslands));
    IslandsResultT other(c.otherCode);
    other.setIslands(makeSet(c.otherIslands));
    // Remembered before the append so that the identity check below can tell a copy from a shared
    // set.
    IslandSetT const* otherSet = other.getIslands().get();

    result.append(other);
    EXPECT_EQ(result.getRetCode(), c.expectedCode);
    if (c.expectedIslands < 0)
    {
        EXPECT_FALSE(result.getIslands());
        return;
    }
    ASSERT_TRUE(result.getIslands());
    EXPECT_NE(result.getIslands().get(), otherSet); // the other's set is never shared
    EXPECT_EQ(islandSetLength(result.getIslands()), static_cast<std::size_t>(c.expectedIslands));
    // A missing set counts as length 0, so -1 is raised to 0. The check shows that appending
    // leaves the other result's islands alone.
    EXPECT_EQ(islandSetLength(other.getIslands()), static_cast<std::size_t>(std::max(c.otherIslands, 0)));
}

// The code cases show that a problem is not hidden by a success: SUCCESS with NO_SPACE gives
// NO_SPACE, and WARNING with SUCCESS stays WARNING. NOT_SET in the other result never replaces a
// code. Islands are added up whatever the codes, as in 1 + 2 = 3 with FATAL_ERROR.
INSTANTIATE_TEST_SUITE_P(
    Cases, IslandsResultAppend,
    ::testing::Values(ResultAppendCase{"NeitherHasIslands", SUCCESS, -1, NO_SPACE, -1, NO_SPACE, -1},
                      ResultAppendCase{"OnlyOtherHasIslands", SUCCESS, -1, SUCCESS, 2, SUCCESS, 2},
                      ResultAppendCase{"OtherHasAnEmptySet", SUCCESS, -1, SUCCESS, 0, SUCCESS, 0},
                      ResultAppendCase{"OnlyThisHasIslands", WARNING, 1, SUCCESS, -1, WARNING, 1},
                      ResultAppendCase{"BothHaveIslands", NO_SPACE, 1, FATAL_ERROR, 2, FATAL_ERROR, 3},
                      ResultAppendCase{"NotSetCodeLeavesTheCode", CANCELLED, 1, NOT_SET, 1, CANCELLED, 2},
                      ResultAppendCase{"NotSetIntoNotSet", NOT_SET, -1, NOT_SET, -1, NOT_SET, -1}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(IslandsResultAppendSelf, AppendingAResultToItselfDoublesItsIslands)
{
    HostIslandsT host;
    auto const islands = rects(host, {{0, 0, 1, 1}, {0, 0, 2, 1}});
    IslandsResultT result(WARNING);
    result.setIslands(IslandSetT::create(islands));
    // Source and destination are one set here, which += would refuse, so the append has to handle
    // this case itself.
    result.append(result);
    EXPECT_EQ(result.getRetCode(), WARNING);
    EXPECT_EQ(handlesOf(*result.getIslands()), (IslandHandlesT{islands[0], islands[1], islands[0], islands[1]}));

    IslandsResultT empty;
    empty.append(empty);
    // With no set on either side, appending to itself creates none.
    EXPECT_FALSE(empty.getIslands());

    // Two results sharing one set behave the same way.
    IslandsResultT sharing;
    sharing.setIslands(result.getIslands());
    sharing.append(result);
    // The shared set held four islands after the first append, and adding it to itself makes
    // eight.
    EXPECT_EQ(islandSetLength(sharing.getIslands()), 8u);
}

TEST(IslandsResultAppendSelf, FailureLeavesTheResultUnchanged)
{
    HostIslandsT host;
    IslandsResultT result(SUCCESS);
    auto const locked = IslandSetT::create(rects(host, {{0, 0, 1, 1}}));
    // The protected set makes the island part of the append fail.
    locked->protect(true);
    result.setIslands(locked);
    IslandsResultT other(FATAL_ERROR);
    other.setIslands(IslandSetT::create(rects(host, {{0, 0, 1, 1}})));
    EXPECT_EQ(errorText([&] { result.append(other); }), kProtected);
    // The other result carries FATAL_ERROR, so SUCCESS here proves that the code is not left
    // merged when adding the islands throws.
    EXPECT_EQ(result.getRetCode(), SUCCESS);
    EXPECT_EQ(islandSetLength(result.getIslands()), 1u);
}

TEST(InvalidIslandsErrorIslands, AddIslandCreatesTheSetOnceAndCopiesShareIt)
{
    HostIslandsT host;
    auto const islands = rects(host, {{0, 0, 1, 1}, {0, 0, 2, 1}});
    InvalidTopologyExtendedErrorT error;
    EXPECT_FALSE(error.getInvalidIslands());
    error.addIsland(islands[0]);
    // Copied after the first island, when the set already exists. The copy has the base type, yet
    // keeps the set and, as checked below, the message text.
    InvalidIslandsExtendedErrorT const copy = error;
    error.addIsland(islands[1]);
    ASSERT_TRUE(copy.getInvalidIslands());
    EXPECT_EQ(copy.getInvalidIslands().get(), error.getInvalidIslands().get());
    // The second island was added to the original only, and it is visible through the copy.
    EXPECT_EQ(handlesOf(*copy.getInvalidIslands()), islands);
    EXPECT_STREQ(copy.what(), "Topology error");
}

TEST(InvalidIslandsErrorIslands, ConcurrentAddsKeepEveryIsland)
{
    constexpr int kThreads = 8;
    constexpr int kPerThread = 200;
    HostIslandsT host;
    auto const island = host.island({rect(0, 0, 1, 1)});
    // Starts without a set, so all threads may race to create it. If two of them each made one,
    // the islands in the replaced set would be lost.
    InvalidIslandsExtendedErrorT error;
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i)
                error.addIsland(island);
        });
    for (auto& worker : workers)
        worker.join();
    // 8 threads with 200 additions each give 1600 entries; the same island is counted every time
    // it is added.
    EXPECT_EQ(islandSetLength(error.getInvalidIslands()), static_cast<std::size_t>(kThreads * kPerThread));
}
