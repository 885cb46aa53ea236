/*
 * Exercises a pack result: its return code, its used area and its three sets of placed, non-packed
 * and invalid islands. The fixture turns a list of strip heights into a result whose placed area
 * is simply the sum of those heights, so the expected outcomes can be checked by hand. The tests
 * then merge, compare, move and copy such results and throw one inside an exception. Much of the
 * checking is about handles: which operations share a set, which make a new one, and which leave a
 * null handle behind.
 */
#include "pack/pack_result.hpp"

#include "island/island_fixtures.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace tgrx_core;
using island_fixtures::HostIslandsT;
using island_fixtures::rect;

namespace
{

// Results whose placed islands are unit-wide strips of the given heights.
class PackResultFixture : public ::testing::Test
{
protected:
    // Strips start at x = 0, 2, 4 and so on, which leaves a gap of one unit between neighbours.
    // Each is one unit wide, so its area equals its height: {2, 3} gives a set of area 5. An empty
    // list gives an empty set, not a null handle.
    IslandSetHandleT strips(std::vector<float> const& heights)
    {
        IslandSetHandleT set = IslandSetT::create();
        float x = 0.0f;
        for (float h : heights)
        {
            set->append(m_Host.island({rect(x, 0.0f, x + 1.0f, h)}));
            x += 2.0f;
        }
        return set;
    }

    // The used area is passed in separately and is not derived from the strips, so a test can vary
    // the two independently. The non-packed and invalid sets stay null unless the test sets them.
    PackResultT result(TGRX_RETCODE code, std::vector<float> const& heights, double usedArea)
    {
        PackResultT r(code);
        r.setIslands(strips(heights));
        r.setUsedArea(usedArea);
        return r;
    }

    HostIslandsT m_Host;
};

} // namespace

TEST_F(PackResultFixture, NewResultIsEmpty)
{
    PackResultT const fresh;
    EXPECT_EQ(fresh.getRetCode(), NOT_SET);
    EXPECT_EQ(fresh.getUsedArea(), 0.0);
    // A set that was never given is a null handle rather than an empty set, so it has to be tested
    // before it is dereferenced.
    EXPECT_FALSE(fresh.getIslands());
    EXPECT_FALSE(fresh.getNonPackedIslands());
    EXPECT_FALSE(fresh.getInvalidIslands());
    EXPECT_EQ(PackResultT(NO_SPACE).getRetCode(), NO_SPACE);
}

TEST_F(PackResultFixture, MergeTakesTheGraverCode)
{
    // NOT_SET gives way to SUCCESS from either side, and NO_SPACE beats SUCCESS in both orders, so
    // the outcome does not depend on which result is the destination.
    struct CaseT
    {
        TGRX_RETCODE into, other, merged;
    } const cases[] = {
        {NOT_SET, SUCCESS, SUCCESS},
        {SUCCESS, NOT_SET, SUCCESS},
        {SUCCESS, SUCCESS, SUCCESS},
        {SUCCESS, NO_SPACE, NO_SPACE},
        {NO_SPACE, SUCCESS, NO_SPACE},
        {NO_SPACE, INVALID_ISLANDS, INVALID_ISLANDS},
        {CANCELLED, FATAL_ERROR, FATAL_ERROR},
    };
    for (auto const& c : cases)
    {
        PackResultT into(c.into);
        into.merge(PackResultT(c.other));
        EXPECT_EQ(into.getRetCode(), c.merged) << c.into << " + " << c.other;
    }
}

// Merging gathers every island set into sets of the destination's own and
// leaves the source as it was.
TEST_F(PackResultFixture, MergeAppendsSetsAndUsedAreas)
{
    PackResultT into = result(SUCCESS, {1.0f}, 2.0);
    PackResultT other = result(NO_SPACE, {2.0f, 3.0f}, 3.0);
    other.setNonPackedIslands(strips({4.0f}));
    other.setInvalidIslands(strips({5.0f, 6.0f}));
    // Taken before the merge to show that the destination's existing set is extended in place and
    // not replaced.
    IslandSetHandleT const intoIslands = into.getIslands();

    into.merge(other);

    EXPECT_EQ(into.getRetCode(), NO_SPACE);
    EXPECT_EQ(into.getUsedArea(), 5.0);
    EXPECT_EQ(into.getIslands(), intoIslands);
    ASSERT_EQ(into.getIslands()->size(), 3u);
    // The destination's own strip keeps index 0 and the source's follow it. The islands themselves
    // are shared between the sets, not cloned.
    EXPECT_EQ((*into.getIslands())[1], (*other.getIslands())[0]);
    ASSERT_TRUE(into.getNonPackedIslands());
    ASSERT_TRUE(into.getInvalidIslands());
    // The destination had no non-packed set, so merging has to make one. If it adopted the
    // source's handle instead, later appends to one result would show up in the other.
    EXPECT_NE(into.getNonPackedIslands(), other.getNonPackedIslands());
    EXPECT_EQ(into.getNonPackedIslands()->size(), 1u);
    EXPECT_EQ(into.getInvalidIslands()->size(), 2u);
    EXPECT_EQ(other.getIslands()->size(), 2u);
    EXPECT_EQ(other.getUsedArea(), 3.0);
}

// Placed area decides first, whatever the used area; only when the placed areas agree within a
// tolerance does the smaller used area win. 10.001 against 10 is a real difference, while
// 10.000001f, the next float above 10, counts as equal. Areas are summed over the set, so 4 + 6
// ties with 10 and the used areas 5 and 4 decide.
TEST_F(PackResultFixture, WorseByPlacedAreaThenByUsedArea)
{
    struct CaseT
    {
        char const* what;
        std::vector<float> mine;
        double mineUsed;
        std::vector<float> theirs;
        double theirsUsed;
        bool worse;
    } const cases[] = {
        {"same areas", {10.0f}, 4.0, {10.0f}, 4.0, false},
        {"more area placed elsewhere", {10.0f}, 4.0, {10.001f}, 9.0, true},
        {"more area placed here", {10.001f}, 9.0, {10.0f}, 4.0, false},
        {"equal within tolerance, other used less", {10.0f}, 4.0, {10.000001f}, 3.0, true},
        {"equal within tolerance, other used more", {10.000001f}, 3.0, {10.0f}, 4.0, false},
        {"area split over islands", {4.0f, 6.0f}, 5.0, {10.0f}, 4.0, true},
    };
    for (auto const& c : cases)
    {
        PackResultT const mine = result(SUCCESS, c.mine, c.mineUsed);
        PackResultT const theirs = result(SUCCESS, c.theirs, c.theirsUsed);
        EXPECT_EQ(mine.isWorseThan(theirs), c.worse) << c.what;
    }
}

TEST_F(PackResultFixture, ResultWithoutIslandsCountsAsNothingPlaced)
{
    PackResultT const none(SUCCESS);
    PackResultT const some = result(SUCCESS, {1.0f}, 1.0);
    // The empty result has the smaller used area, 0 against 1, and is still worse, because the
    // placed area is compared first.
    EXPECT_TRUE(none.isWorseThan(some));
    EXPECT_FALSE(some.isWorseThan(none));
}

TEST_F(PackResultFixture, GivenSetsAreProtectedWithTheirIslands)
{
    PackResultT r;
    IslandSetHandleT const nonPacked = strips({1.0f});
    IslandSetHandleT const invalid = strips({2.0f});
    r.setNonPackedIslands(nonPacked);
    r.setInvalidIslands(invalid);
    EXPECT_EQ(r.getNonPackedIslands(), nonPacked);
    EXPECT_EQ(r.getInvalidIslands(), invalid);
    for (IslandSetHandleT const& set : {nonPacked, invalid})
    {
        EXPECT_TRUE(set->isProtected());
        // Protection reaches the islands inside the set, not just the set itself.
        EXPECT_TRUE((*set)[0]->isProtected());
    }
    // A null handle is accepted and clears the set.
    r.setNonPackedIslands(IslandSetHandleT());
    EXPECT_FALSE(r.getNonPackedIslands());
}

TEST_F(PackResultFixture, MovedFromResultKeepsNoSets)
{
    PackResultT source = result(NO_SPACE, {1.0f}, 2.5);
    source.setNonPackedIslands(strips({1.0f}));
    PackResultT const moved = std::move(source);
    EXPECT_EQ(moved.getRetCode(), NO_SPACE);
    EXPECT_EQ(moved.getUsedArea(), 2.5);
    EXPECT_TRUE(moved.getIslands());
    EXPECT_TRUE(moved.getNonPackedIslands());
    // Reading the source after the move is intended here: its handles must be null, so that the
    // moved-to result alone refers to the sets.
    EXPECT_FALSE(source.getIslands());
    EXPECT_FALSE(source.getNonPackedIslands());
}

TEST_F(PackResultFixture, CopyWithIslandsLeavesTheOriginalAlone)
{
    PackResultT original = result(NO_SPACE, {1.0f}, 2.0);
    original.setInvalidIslands(strips({3.0f}));
    IslandSetHandleT const originalIslands = original.getIslands();
    IslandSetHandleT const replacement = IslandSetT::create();

    auto const copy = original.copyWithIslands(replacement);

    EXPECT_EQ(copy->getRetCode(), NO_SPACE);
    // The used area is carried over as it was, not recomputed from the replacement, which is empty
    // here.
    EXPECT_EQ(copy->getUsedArea(), 2.0);
    EXPECT_EQ(copy->getIslands(), replacement);
    // The invalid set is shared by handle with the original, not duplicated.
    EXPECT_EQ(copy->getInvalidIslands(), original.getInvalidIslands());
    EXPECT_EQ(original.getIslands(), originalIslands);
}

TEST_F(PackResultFixture, ResultExceptionCarriesTheResultOnce)
{
    try
    {
        throw PackResultExceptionT(result(NO_SPACE, {1.0f}, 1.5));
    }
    catch (std::exception& e)
    {
        EXPECT_STREQ(e.what(), "Pack result");
        auto& carried = dynamic_cast<PackResultExceptionT&>(e);
        // Copied before the result is taken, so that the copy could still have held a result of
        // its own.
        PackResultExceptionT copy = carried;
        PackResultT const taken = carried.takeResult();
        EXPECT_EQ(taken.getRetCode(), NO_SPACE);
        EXPECT_EQ(taken.getUsedArea(), 1.5);
        EXPECT_TRUE(taken.getIslands());
        // Copies share the result: once taken it is gone from all of them.
        EXPECT_FALSE(copy.takeResult().getIslands());
    }
}
