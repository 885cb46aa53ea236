/*
 * Pins down what a caller can observe of ArrayT: the exact capacities it grows through, which
 * calls keep storage and elements, and what copies and moves leave behind. Capacities are compared
 * as exact numbers, so another growth formula fails here even when the contents stay right.
 * Whether storage was kept or taken over is read from data() pointers saved before the operation.
 */
#include "foundation/array.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace tgrx_core;

TEST(Array, GrowthSequenceThroughPushBack)
{
    ArrayT<int> a;
    EXPECT_EQ(a.capacity(), 0u);
    EXPECT_EQ(a.data(), nullptr);
    // After 15, each step adds half of the one before, rounded down: 15 + 7 = 22, 22 + 11 = 33, 33
    // + 16 = 49.
    std::size_t const expected[] = {15, 22, 33, 49, 73, 109, 163, 244, 366, 549, 823, 1234};
    std::size_t step = 0;
    std::size_t last = 0;
    for (int i = 0; i < 1234; ++i)
    {
        a.pushBack(i);
        if (a.capacity() != last)
        {
            // Stops the test before expected is read past its end, should the capacity change more
            // often than the table allows.
            ASSERT_LT(step, std::size(expected));
            EXPECT_EQ(a.capacity(), expected[step++]);
            last = a.capacity();
        }
    }
    for (int i = 0; i < 1234; ++i)
        ASSERT_EQ(a.at(i), i);
}

TEST(Array, GrowthFromExplicitSizes)
{
    // Half more than 5 is 7, below the first step, so 15 is taken; half more than 12 is 18, which
    // is above it.
    ArrayT<int> five(5);
    five.pushBack(1);
    EXPECT_EQ(five.size(), 6u);
    EXPECT_EQ(five.capacity(), 15u);

    ArrayT<int> twelve(12);
    twelve.pushBack(1);
    EXPECT_EQ(twelve.capacity(), 18u);

    ArrayT<int> r;
    r.pushBack(1);
    r.reserve(3); // never shrinks
    EXPECT_EQ(r.capacity(), 15u);
    r.resize(100); // exactly n, not the growth step
    EXPECT_EQ(r.capacity(), 100u);
    EXPECT_EQ(r.size(), 100u);
}

TEST(Array, ClearAndPopBackKeepStorageAndElements)
{
    ArrayT<std::string> a;
    a.pushBack("one");
    a.pushBack("two");
    std::string const* storage = a.data();
    a.popBack();
    EXPECT_EQ(a.size(), 1u);
    EXPECT_EQ(a.data()[1], "two"); // still constructed in its slot
    a.pushBack("three");
    EXPECT_EQ(a.at(1), "three");
    a.clear();
    a.pushBack("four");
    EXPECT_EQ(a.data(), storage);
    a.clear();
    EXPECT_THROW(a.popBack(), std::out_of_range);
}

TEST(Array, CopyAndMove)
{
    ArrayT<int> a;
    for (int i = 0; i < 3; ++i)
        a.pushBack(i);
    ArrayT<int> copy(a);
    // A copy gets room for its 3 elements, not the source's capacity of 15.
    EXPECT_EQ(copy.capacity(), 3u);
    EXPECT_EQ(copy.last(), 2);
    ArrayT<int> empty;
    ArrayT<int> emptyCopy(empty);
    EXPECT_EQ(emptyCopy.data(), nullptr);

    int const* storage = a.data();
    ArrayT<int> moved;
    moved = std::move(a);
    EXPECT_EQ(moved.data(), storage);
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(a.capacity(), 0u);
}

TEST(Array, NestedArraysAndSelfReferencingPush)
{
    ArrayT<ArrayT<int>> lists;
    ArrayT<int> inner;
    inner.pushBack(7);
    lists.pushBack(inner);
    lists.pushBack(std::move(inner));
    EXPECT_EQ(lists.size(), 2u);
    EXPECT_EQ(lists.at(0).first(), 7);
    EXPECT_EQ(lists.at(1).first(), 7);

    // Pushing an element of the array itself across a growth.
    ArrayT<std::string> s;
    // Fifteen pushes fill the first capacity, so the next one must grow while its argument still
    // refers into the old storage.
    for (int i = 0; i < 15; ++i)
        s.pushBack(std::string(40, char('a' + i)));
    ASSERT_EQ(s.size(), s.capacity());
    s.pushBack(s.at(3));
    EXPECT_EQ(s.last(), std::string(40, 'd'));
}
