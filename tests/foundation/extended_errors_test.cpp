/*
 * Checks the two exceptions that carry a set of islands: their fixed messages, how copies and
 * assignments pass the set on, and which catch clauses take them. The sets are handles over a
 * counted int, so the tests can compare handles and count owners without building any islands.
 */
#include "foundation/extended_errors.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>

using namespace tgrx_core;

namespace
{
// A non-empty handle without a real island set: nothing here dereferences it.
PyWrapperT<IslandSetT> fakeIslandSet(std::shared_ptr<int> const& owner)
{
    // The aliasing constructor shares owner's count but stores the cast pointer, so the last
    // release deletes the int and never runs an IslandSetT destructor.
    return PyWrapperT<IslandSetT>(std::shared_ptr<IslandSetT>(owner, reinterpret_cast<IslandSetT*>(owner.get())));
}
} // namespace

TEST(ExtendedErrors, MessagesAndEmptySetByDefault)
{
    InvalidIslandsExtendedErrorT const islands;
    InvalidTopologyExtendedErrorT const topology;
    EXPECT_STREQ(islands.what(), "Invalid islands");
    EXPECT_STREQ(topology.what(), "Topology error");
    EXPECT_FALSE(islands.getInvalidIslands());
    EXPECT_FALSE(topology.getInvalidIslands());
}

TEST(ExtendedErrors, CopiesShareTheIslandSetAndKeepTheMessage)
{
    auto const owner = std::make_shared<int>(0);
    struct Case
    {
        char const* name;
        PyWrapperT<IslandSetT> set;
    } const cases[] = {{"no set yet", {}}, {"with a set", fakeIslandSet(owner)}};
    // The errors of a round die with it, so a handle that one of them failed to release would show
    // in the count after the loop.
    for (auto const& c : cases)
    {
        InvalidIslandsExtendedErrorT const islands(c.set);
        InvalidIslandsExtendedErrorT const islandsCopy(islands);
        EXPECT_STREQ(islandsCopy.what(), "Invalid islands") << c.name;
        EXPECT_EQ(islandsCopy.getInvalidIslands(), c.set) << c.name;

        InvalidTopologyExtendedErrorT const topology(c.set);
        InvalidTopologyExtendedErrorT topologyCopy(topology);
        EXPECT_STREQ(topologyCopy.what(), "Topology error") << c.name;
        EXPECT_EQ(topologyCopy.getInvalidIslands(), c.set) << c.name;

        InvalidTopologyExtendedErrorT assigned;
        assigned = topology;
        EXPECT_EQ(assigned.getInvalidIslands(), c.set) << c.name;
        // Self-assignment must not let go of the set before taking it again.
        assigned = assigned;
        EXPECT_EQ(assigned.getInvalidIslands(), c.set) << c.name;
    }
    // Copies share, never duplicate, the set: only the handles were counted.
    EXPECT_EQ(owner.use_count(), 2); // owner + the table's handle
}

TEST(ExtendedErrors, CaughtAsTheirBasesWithSetAndMessage)
{
    auto const owner = std::make_shared<int>(0);
    auto const set = fakeIslandSet(owner);
    try
    {
        throw InvalidTopologyExtendedErrorT(set);
    }
    catch (InvalidIslandsErrorT const& e)
    {
        EXPECT_STREQ(e.what(), "Topology error");
        // The handler takes a reference, so the thrown type survives; a catch by value would slice
        // it and lose the set.
        EXPECT_EQ(typeid(e), typeid(InvalidTopologyExtendedErrorT));
        auto const* extended = dynamic_cast<InvalidIslandsExtendedErrorT const*>(&e);
        ASSERT_NE(extended, nullptr);
        EXPECT_EQ(extended->getInvalidIslands(), set);
    }

    // Handlers are tried in order, so the topology one stands before std::runtime_error, which
    // would otherwise take that error first.
    try
    {
        throw InvalidIslandsExtendedErrorT(set);
    }
    catch (InvalidTopologyExtendedErrorT const&)
    {
        ADD_FAILURE() << "an invalid-islands error is not a topology error";
    }
    catch (std::runtime_error const& e)
    {
        EXPECT_STREQ(e.what(), "Invalid islands");
    }
}
