// Overlap detection and splitting of island sets: the pair rules of both
// modes, the overlap map, the overlapping islands of one or two sets, and the
// split into groups of overlapping or parameter-linked islands.

#include "island/overlap.hpp"

#include "foundation/errors.hpp"
#include "island/iparam_descriptor.hpp"
#include "island/island.hpp"
#include "island/island_set.hpp"
#include "island_fixtures.hpp"

#include <gtest/gtest.h>

#include <oneapi/tbb/global_control.h>

#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tgrx_core;
using island_fixtures::contentOf;
using island_fixtures::HostIslandsT;
using island_fixtures::IslandPtrSetT;
using island_fixtures::rect;

namespace
{

// Lists the islands as raw pointers in the set's iteration order, so a comparison checks identity
// and sequence and a repeated island shows up twice. The pointers own nothing: the islands must
// stay alive while the vector is in use.
std::vector<IslandT const*> orderOf(IslandSetHandleT const& set)
{
    std::vector<IslandT const*> result;
    for (IslandHandleT const& island : *set)
        result.push_back(island.get());
    return result;
}

// The same for a plain vector of handles. Tests also pass it a braced list such as {islands[0],
// islands[2], islands[1]} to spell out an expected order.
std::vector<IslandT const*> orderOf(std::vector<IslandHandleT> const& islands)
{
    std::vector<IslandT const*> result;
    for (IslandHandleT const& island : islands)
        result.push_back(island.get());
    return result;
}

// Unit squares side by side along u, each overlapping its neighbours.
std::vector<IslandHandleT> chainOfSquares(HostIslandsT& host, int count, double step = 0.9)
{
    std::vector<IslandHandleT> islands;
    for (int i = 0; i < count; ++i)
    {
        // With the default step square 1 spans 0.9 to 1.9 and square 2 starts at 1.8, so
        // neighbours share a strip 0.1 wide while squares two apart keep a gap of 0.8. A step
        // above 1 separates the neighbours too. Multiplying by i, not adding step repeatedly,
        // keeps rounding from building up along a long chain.
        float const x = static_cast<float>(i * step);
        islands.push_back(host.island({rect(x, 0.0f, x + 1.0f, 1.0f)}));
    }
    return islands;
}

} // namespace

// ---- pair rules ------------------------------------------------------------------

struct PairCaseT
{
    // Also used as the gtest parameter name, so it must be unique in the suite and hold only
    // letters, digits and underscores.
    char const* m_Name;
    // Island B made from A (derived islands keep A as their parent).
    std::function<IslandHandleT(HostIslandsT&, IslandHandleT const&)> m_MakeB;
    // Expected answer in ANY_PART mode, where a shared edge is enough.
    bool m_AnyPart;
    // Expected answer in EXACT mode, the same for both operand orders.
    bool m_Exact;
};

// Shown in test logs instead of the raw bytes of the case.
void PrintTo(PairCaseT const& c, std::ostream* os)
{
    *os << c.m_Name;
}

// gtest registers the parameterized cases under the prefix "Cases/", which is why the plain TEST
// further down can use the same suite name without this fixture.
class OverlapPairRules : public ::testing::TestWithParam<PairCaseT>
{
};

TEST_P(OverlapPairRules, ModesDecideAsTheirRule)
{
    PairCaseT const& c = GetParam();
    HostIslandsT host;
    IslandHandleT const a = host.island({rect(0, 0, 1, 1)});
    IslandHandleT const b = c.m_MakeB(host, a);
    EXPECT_EQ(islandsOverlap(*a, *b, TGRX_OVERLAP_DETECTION_MODE::ANY_PART), c.m_AnyPart);
    EXPECT_EQ(islandsOverlap(*a, *b, TGRX_OVERLAP_DETECTION_MODE::EXACT), c.m_Exact);
    // The operands are swapped to show that the exact rule is symmetric, also when b is derived
    // from a and a is not derived from b.
    EXPECT_EQ(islandsOverlap(*b, *a, TGRX_OVERLAP_DETECTION_MODE::EXACT), c.m_Exact);
}

// The two offsets lie on either side of the tolerance of EXACT: a shift of 5e-5 still matches, one
// of 2e-4 does not. SameBoxLessArea fills the same unit box with 0.5 + 0.25 = 0.75 of its area, so
// equal bounds alone must not pass as exact. TouchingEdges shares only the line u = 1 with A, and
// Apart leaves a gap of 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, OverlapPairRules,
    ::testing::Values(
        // A derived copy of its own parent: both geometries need the parent's lock.
        PairCaseT{"CopyOffsetBy5e5", [](HostIslandsT&, IslandHandleT const& a) { return a->offset(5e-5, 0); },
                  true, true},
        PairCaseT{"CopyOffsetBy2e4", [](HostIslandsT&, IslandHandleT const& a) { return a->offset(2e-4, 0); },
                  true, false},
        PairCaseT{"SameBoxLessArea",
                  [](HostIslandsT& host, IslandHandleT const&)
                  { return host.island({rect(0, 0, 0.5f, 1), rect(0.5f, 0, 1, 0.5f)}); },
                  true, false},
        PairCaseT{"TouchingEdges",
                  [](HostIslandsT& host, IslandHandleT const&) { return host.island({rect(1, 0, 2, 1)}); }, true,
                  false},
        PairCaseT{"Apart", [](HostIslandsT& host, IslandHandleT const&) { return host.island({rect(2, 0, 3, 1)}); },
                  false, false}),
    [](auto const& info) { return info.param.m_Name; });

TEST(OverlapPairRules, OneIslandTwiceOrDisabledModeIsRefused)
{
    HostIslandsT host;
    IslandHandleT const a = host.island({rect(0, 0, 1, 1)});
    // EXPECT_THROW would check the type alone; the explicit handler allows the message to be
    // compared as well. ADD_FAILURE catches the case where nothing is thrown.
    try
    {
        islandsOverlapExactly(*a, *a);
        ADD_FAILURE() << "no exception";
    }
    catch (OpNotSupportedExceptionT const& e)
    {
        EXPECT_STREQ(e.what(), "Operation not supported: Operands must be different objects");
    }
    // A second object with the same geometry, so that the refusal below comes from the mode and
    // not from passing one island twice.
    IslandHandleT const b = host.island({rect(0, 0, 1, 1)});
    EXPECT_THROW(islandsOverlap(*a, *b, TGRX_OVERLAP_DETECTION_MODE::DISABLED), std::invalid_argument);
}

// ---- overlap map ---------------------------------------------------------------------

TEST(OverlappingMap, DisabledModeIsRefused)
{
    HostIslandsT host;
    // The empty set is included because it has nothing to compare: the mode must be checked before
    // any early return for such a set.
    for (IslandSetHandleT const& set : {IslandSetT::create(), IslandSetT::create({host.island({rect(0, 0, 1, 1)})})})
    {
        try
        {
            set->overlappingMap(TGRX_OVERLAP_DETECTION_MODE::DISABLED);
            ADD_FAILURE() << "no exception";
        }
        catch (std::invalid_argument const& e)
        {
            EXPECT_STREQ(e.what(), "overlapMode");
        }
    }
}

TEST(OverlappingMap, EmptySetGivesEmptyMapAndSetWithoutOverlapsEmptySets)
{
    HostIslandsT host;
    EXPECT_TRUE(IslandSetT::create()->overlappingMap(TGRX_OVERLAP_DETECTION_MODE::ANY_PART).empty());
    // Step 2.0 puts the squares at 0 to 1, 2 to 3 and 4 to 5, so not even an edge is shared.
    IslandSetHandleT const apart = IslandSetT::create(chainOfSquares(host, 3, 2.0));
    for (auto mode : {TGRX_OVERLAP_DETECTION_MODE::ANY_PART, TGRX_OVERLAP_DETECTION_MODE::EXACT})
    {
        IslandOverlapMapT const map = apart->overlappingMap(mode);
        // An island without overlaps still has its entry, holding an empty set, so a caller can
        // look up any island of this set without testing for a missing key.
        EXPECT_EQ(map.size(), 3u);
        for (auto const& [island, overlapping] : map)
            EXPECT_EQ(islandSetLength(overlapping), 0u);
    }
}

TEST(OverlappingMap, ChainWithRepeatedHandleHasOneEntryPerIsland)
{
    HostIslandsT host;
    std::vector<IslandHandleT> const chain = chainOfSquares(host, 3);
    IslandHandleT const &a = chain[0], &b = chain[1], &c = chain[2];
    // Four handles but three islands: a is both first and last. The repeat must neither add an
    // entry nor make a its own neighbour.
    IslandSetHandleT const set = IslandSetT::create({a, b, c, a});
    IslandOverlapMapT const map = set->overlappingMap(TGRX_OVERLAP_DETECTION_MODE::ANY_PART);
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(contentOf(map.at(a)), IslandPtrSetT{b.get()});
    EXPECT_EQ(contentOf(map.at(b)), (IslandPtrSetT{a.get(), c.get()}));
    // Compared as a list, not as a set, so b being entered twice for c would be noticed. Island a
    // is absent because it ends at 1.0 and c starts at 1.8.
    EXPECT_EQ(orderOf(map.at(c)), std::vector<IslandT const*>{b.get()});
}

// 49 islands are scanned pair by pair, 50 go through the tree.
TEST(OverlappingMap, ScanAndTreeFindTheSameNeighbours)
{
    for (int count : {49, 50})
    {
        HostIslandsT host;
        std::vector<IslandHandleT> const chain = chainOfSquares(host, count);
        IslandSetHandleT const set = IslandSetT::create(chain);
        IslandOverlapMapT const map = set->overlappingMap(TGRX_OVERLAP_DETECTION_MODE::ANY_PART);
        ASSERT_EQ(map.size(), static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i)
        {
            // Inner islands expect the ones before and after them, the two ends just one: with 50
            // islands, island 49 expects only island 48. The comparison goes through contentOf, so
            // the order of the neighbours is left open.
            IslandPtrSetT expected;
            if (i > 0)
                expected.insert(chain[static_cast<std::size_t>(i - 1)].get());
            if (i + 1 < count)
                expected.insert(chain[static_cast<std::size_t>(i + 1)].get());
            EXPECT_EQ(contentOf(map.at(chain[static_cast<std::size_t>(i)])), expected)
                << count << " islands, island " << i;
        }
    }
}

// ---- overlapping islands ---------------------------------------------------------------

TEST(OverlappingIslands, SameSetGivesOneSetAndNone)
{
    HostIslandsT host;
    IslandHandleT const alone = host.island({rect(5, 5, 6, 6)});
    std::vector<IslandHandleT> const chain = chainOfSquares(host, 2);
    // chain[0] is listed twice and alone overlaps nothing; the result must hold chain[0] once, at
    // its first position, and drop alone.
    IslandSetHandleT const set = IslandSetT::create({alone, chain[0], chain[1], chain[0]});
    IslandSetPairT const result = set->overlappingIslands(*set);
    ASSERT_TRUE(result.first);
    EXPECT_EQ(orderOf(result.first), (std::vector<IslandT const*>{chain[0].get(), chain[1].get()}));
    // No second set: the empty handle is None for the script.
    EXPECT_FALSE(result.second);

    // Finding no overlap still gives a real, empty first set. Only the second handle is empty, and
    // that marks the call on one and the same set.
    IslandSetHandleT const apart = IslandSetT::create({alone});
    IslandSetPairT const none = apart->overlappingIslands(*apart);
    ASSERT_TRUE(none.first);
    EXPECT_EQ(islandSetLength(none.first), 0u);
    EXPECT_FALSE(none.second);
}

TEST(OverlappingIslands, TwoSetsGiveEachSidesIslandsOnce)
{
    HostIslandsT host;
    // a1 covers u from 0 to 2 and meets both b1 (0.5 to 1) and b2 (1.5 to 3), yet must be listed
    // once. a2 and b3 meet nothing and must be left out.
    IslandHandleT const a1 = host.island({rect(0, 0, 2, 1)});
    IslandHandleT const a2 = host.island({rect(10, 0, 11, 1)});
    IslandHandleT const b1 = host.island({rect(0.5f, 0.5f, 1, 2)});
    IslandHandleT const b2 = host.island({rect(1.5f, 0.5f, 3, 2)});
    IslandHandleT const b3 = host.island({rect(20, 0, 21, 1)});
    IslandSetHandleT const setA = IslandSetT::create({a1, a2});
    IslandSetHandleT const setB = IslandSetT::create({b1, b2, b3});
    setB->protect(true); // read without its lock
    IslandSetPairT const result = setA->overlappingIslands(*setB);
    ASSERT_TRUE(result.first && result.second);
    EXPECT_EQ(orderOf(result.first), std::vector<IslandT const*>{a1.get()});
    EXPECT_EQ(orderOf(result.second), (std::vector<IslandT const*>{b1.get(), b2.get()}));
}

TEST(OverlappingIslands, EmptySideOrSharedIslandGivesTwoEmptySets)
{
    HostIslandsT host;
    IslandHandleT const shared = host.island({rect(0, 0, 1, 1)});
    IslandSetHandleT const one = IslandSetT::create({shared});
    // A different set object holding the same island. The island does not count as overlapping
    // itself, and because the set objects differ, the result is two empty sets and not one set
    // with an empty handle.
    IslandSetHandleT const same = IslandSetT::create({shared});
    IslandSetHandleT const empty = IslandSetT::create();
    for (auto const& [x, y] : {std::pair{one, empty}, std::pair{empty, one}, std::pair{one, same}})
    {
        IslandSetPairT const result = x->overlappingIslands(*y);
        ASSERT_TRUE(result.first && result.second);
        EXPECT_EQ(islandSetLength(result.first), 0u);
        EXPECT_EQ(islandSetLength(result.second), 0u);
    }
}

// 49 x 50 pairs are scanned, 50 x 50 go through the tree. Strips of B lie
// inside every even square of A and in the gaps after the odd ones.
TEST(OverlappingIslands, ScanAndTreeAgreeAcrossTwoSets)
{
    for (int countA : {49, 50})
    {
        HostIslandsT host;
        std::vector<IslandHandleT> islandsA;
        std::vector<IslandHandleT> islandsB;
        std::vector<IslandT const*> expectedA;
        std::vector<IslandT const*> expectedB;
        for (int i = 0; i < 50; ++i)
        {
            float const x = static_cast<float>(i);
            if (i < countA)
                islandsA.push_back(host.island({rect(x, 0, x + 0.6f, 1)}));
            // Square i ends at i + 0.6. An even strip spans i + 0.5 to i + 0.55 and lies within
            // that width, while an odd one spans i + 0.7 to i + 0.75, between this square and the
            // next. Along v the strips reach from 0.5 to 1.5, so they stick out of the squares and
            // are overlapped only in part.
            float const stripX = x + (i % 2 == 0 ? 0.5f : 0.7f);
            islandsB.push_back(host.island({rect(stripX, 0.5f, stripX + 0.05f, 1.5f)}));
            // Both rounds expect the same 25 pairs, i = 0, 2, ..., 48, since the square that
            // countA = 49 leaves out is an odd one. The bound on i also ensures that
            // islandsA.back() is the square made in this pass.
            if (i % 2 == 0 && i < countA)
            {
                expectedA.push_back(islandsA.back().get());
                expectedB.push_back(islandsB.back().get());
            }
        }
        // The two sets are temporaries that end with this statement. The vectors keep the islands
        // alive, so the raw pointers in the expected lists stay valid.
        IslandSetPairT const result =
            IslandSetT::create(islandsA)->overlappingIslands(*IslandSetT::create(islandsB));
        EXPECT_EQ(orderOf(result.first), expectedA) << countA;
        EXPECT_EQ(orderOf(result.second), expectedB) << countA;
    }
}

// ---- split --------------------------------------------------------------------------------

TEST(SplitByOverlapping, DisabledWithoutDescriptorGivesACloneOfTheSet)
{
    HostIslandsT host;
    IslandSetHandleT const set = IslandSetT::create(chainOfSquares(host, 3));
    // With no overlap mode and no descriptor nothing can link two islands, even though the squares
    // of this chain do overlap.
    IslandGroupsAndRestT const result =
        set->splitByOverlapping<int>(TGRX_OVERLAP_DETECTION_MODE::DISABLED, nullptr);
    EXPECT_TRUE(result.first.empty());
    ASSERT_TRUE(result.second);
    // A new set object that holds the very same islands: the set is copied, the islands are not.
    EXPECT_NE(result.second.get(), set.get());
    EXPECT_EQ(orderOf(result.second), orderOf(set));
}

TEST(SplitByOverlapping, EmptySetGivesNoGroupsAndANewEmptySet)
{
    IslandSetHandleT const set = IslandSetT::create();
    IParamDescriptorT<int> const desc("group", "Group", 0, 100, 0, 0);
    for (auto mode : {TGRX_OVERLAP_DETECTION_MODE::ANY_PART, TGRX_OVERLAP_DETECTION_MODE::EXACT,
                      TGRX_OVERLAP_DETECTION_MODE::DISABLED})
    {
        IslandGroupsAndRestT const result = set->splitByOverlapping<int>(mode, &desc);
        EXPECT_TRUE(result.first.empty());
        ASSERT_TRUE(result.second);
        // The rest must be a separate object even when there is nothing to split, so that changing
        // the result cannot change the input set.
        EXPECT_NE(result.second.get(), set.get());
        EXPECT_EQ(islandSetLength(result.second), 0u);
    }
}

// Islands 0-1 and 1-2 overlap: one group of three, held by index 0, its
// islands in bit-reversed index order (0, 2, 1); the rest in set order.
TEST(SplitByOverlapping, ChainedOverlapsFormOneGroupInIndexOrder)
{
    HostIslandsT host;
    std::vector<IslandHandleT> islands = chainOfSquares(host, 3);
    islands.push_back(host.island({rect(10, 0, 11, 1)}));
    islands.push_back(host.island({rect(20, 0, 21, 1)}));
    IslandGroupsAndRestT const result =
        IslandSetT::create(islands)->splitByOverlapping<int>(TGRX_OVERLAP_DETECTION_MODE::ANY_PART, nullptr);
    ASSERT_EQ(result.first.size(), 1u);
    // Islands 0 and 2 do not touch and are joined only through 1. Written in two bits and
    // reversed, the indices 0, 1, 2 become 0, 2, 1; sorting by the reversed value gives 0, 2, 1.
    EXPECT_EQ(orderOf(result.first[0]), orderOf({islands[0], islands[2], islands[1]}));
    EXPECT_EQ(orderOf(result.second), orderOf({islands[3], islands[4]}));
}

// A copy of island 0 derived from it (0 is its parent, in the same set) lies
// exactly on it; island 2 overlaps both only partly.
TEST(SplitByOverlapping, ExactModeGroupsOnlyIslandsLyingOnEachOther)
{
    HostIslandsT host;
    IslandHandleT const base = host.island({rect(0, 0, 1, 1)});
    // Island 2 spans 0.5 to 1.5 and so covers half of the base, which is an overlap for ANY_PART
    // but not for EXACT.
    std::vector<IslandHandleT> const islands{base, base->offset(5e-5, 0), host.island({rect(0.5f, 0, 1.5f, 1)})};
    IslandSetHandleT const set = IslandSetT::create(islands);

    IslandGroupsAndRestT const exact = set->splitByOverlapping<int>(TGRX_OVERLAP_DETECTION_MODE::EXACT, nullptr);
    ASSERT_EQ(exact.first.size(), 1u);
    EXPECT_EQ(orderOf(exact.first[0]), orderOf({islands[0], islands[1]}));
    EXPECT_EQ(orderOf(exact.second), orderOf({islands[2]}));

    // The same set in the looser mode: island 2 now joins the other two and no longer lands in the
    // rest.
    IslandGroupsAndRestT const anyPart =
        set->splitByOverlapping<int>(TGRX_OVERLAP_DETECTION_MODE::ANY_PART, nullptr);
    ASSERT_EQ(anyPart.first.size(), 1u);
    EXPECT_EQ(contentOf(anyPart.first[0]), contentOf(set));
}

// Default 3: islands at 3 (set or unset) are never linked by the parameter.
TEST(SplitByOverlapping, EqualNonDefaultValuesFormGroups)
{
    HostIslandsT host;
    IParamDescriptorT<int> const desc("group", "Group", 0, 100, 3, 0);
    // Indices 0 and 2 share 5, indices 3 and 5 share 7. Index 1 holds the default explicitly and
    // index 4 is unset, so both read as 3 and must still stay unlinked.
    std::vector<int> const values{5, 3, 5, 7, kIParamUnset, 7};
    std::vector<IslandHandleT> islands;
    for (std::size_t i = 0; i < values.size(); ++i)
    {
        IslandInputT::SlotsT slots = HostIslandsT::unsetSlots();
        slots[0] = values[i];
        // Far apart: only the parameter can link them.
        float const x = static_cast<float>(3 * i);
        islands.push_back(host.island({rect(x, 0, x + 1, 1)}, 0, slots));
    }
    IslandSetHandleT const set = IslandSetT::create(islands);
    // DISABLED turns off only the overlap test; the parameter links remain, so both modes must
    // give identical groups.
    for (auto mode : {TGRX_OVERLAP_DETECTION_MODE::DISABLED, TGRX_OVERLAP_DETECTION_MODE::ANY_PART})
    {
        IslandGroupsAndRestT const result = set->splitByOverlapping<int>(mode, &desc);
        ASSERT_EQ(result.first.size(), 2u);
        EXPECT_EQ(orderOf(result.first[0]), orderOf({islands[0], islands[2]}));
        // Bit-reversed order: 5 before 3.
        EXPECT_EQ(orderOf(result.first[1]), orderOf({islands[5], islands[3]}));
        EXPECT_EQ(orderOf(result.second), orderOf({islands[1], islands[4]}));
    }
}

TEST(SplitByOverlapping, OverlapAndParameterLinksJoinGroups)
{
    HostIslandsT host;
    IParamDescriptorT<int> const desc("group", "Group", 0, 100, 0, 0);
    // Only the islands given these slots carry the value 9, which differs from the default 0 and
    // can therefore link. The others keep their slots unset.
    IslandInputT::SlotsT linked = HostIslandsT::unsetSlots();
    linked[0] = 9;
    // 0-1 overlap, 1 and 3 share a value, 2 stands alone.
    std::vector<IslandHandleT> const islands{host.island({rect(0, 0, 1, 1)}),
                                             host.island({rect(0.5f, 0, 1.5f, 1)}, 0, linked),
                                             host.island({rect(5, 0, 6, 1)}),
                                             host.island({rect(10, 0, 11, 1)}, 0, linked)};
    IslandGroupsAndRestT const result =
        IslandSetT::create(islands)->splitByOverlapping<int>(TGRX_OVERLAP_DETECTION_MODE::ANY_PART, &desc);
    ASSERT_EQ(result.first.size(), 1u);
    // Islands 0 and 3 neither overlap nor share a value: they meet through island 1, which has one
    // link of each kind. The two sorts of link must feed the same grouping, not two separate ones.
    EXPECT_EQ(contentOf(result.first[0]), (IslandPtrSetT{islands[0].get(), islands[1].get(), islands[3].get()}));
    EXPECT_EQ(orderOf(result.second), orderOf({islands[2]}));
}

// A chain over 60 islands (tree broad phase) is one group, and the split
// gives the same groups in the same order on one thread and on many.
TEST(SplitByOverlapping, LongChainIsOneGroupAtAnyThreadCount)
{
    HostIslandsT host;
    std::vector<IslandHandleT> islands = chainOfSquares(host, 60);
    // The last square of the chain spans 53.1 to 54.1, so this one stands clear and must end up in
    // the rest.
    islands.push_back(host.island({rect(100, 0, 101, 1)}));
    IslandSetHandleT const set = IslandSetT::create(islands);
    IslandGroupsAndRestT const parallel =
        set->splitByOverlapping<int>(TGRX_OVERLAP_DETECTION_MODE::ANY_PART, nullptr);
    ASSERT_EQ(parallel.first.size(), 1u);
    EXPECT_EQ(islandSetLength(parallel.first[0]), 60u);
    EXPECT_EQ(orderOf(parallel.second), orderOf({islands.back()}));

    // The limit holds for as long as this object lives, so it must be created after the parallel
    // split and stay in scope during the sequential one.
    tbb::global_control const oneThread(tbb::global_control::max_allowed_parallelism, 1);
    IslandGroupsAndRestT const sequential =
        set->splitByOverlapping<int>(TGRX_OVERLAP_DETECTION_MODE::ANY_PART, nullptr);
    ASSERT_EQ(sequential.first.size(), 1u);
    EXPECT_EQ(orderOf(sequential.first[0]), orderOf(parallel.first[0]));
}

TEST(SplitByOverlapping, EmptyIslandHandleIsRefused)
{
    HostIslandsT host;
    // Building the set accepts the empty handle; the refusal comes only when the split or the
    // overlap map reads the islands.
    IslandSetHandleT const set = IslandSetT::create({host.island({rect(0, 0, 1, 1)}), IslandHandleT()});
    EXPECT_THROW(set->splitByOverlapping<int>(TGRX_OVERLAP_DETECTION_MODE::ANY_PART, nullptr), std::invalid_argument);
    EXPECT_THROW(set->overlappingMap(TGRX_OVERLAP_DETECTION_MODE::ANY_PART), std::invalid_argument);
}
