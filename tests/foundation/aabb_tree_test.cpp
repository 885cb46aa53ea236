/*
 * Checks a dynamic tree of 2D boxes whose nodes live in a byte vector owned by the caller, and a
 * stack that grows past its inline array. Tests insert boxes with createProxy, collect ids through
 * reported, and call validate to check the tree's structure. Expected hits follow from fattened,
 * which applies the same margin as the tree does to its leaves, and the random test compares them
 * with a plain scan. Storage is declared before the tree that points to it, so it outlives the
 * tree, and some tests read its size or patch its bytes directly.
 */
#include "foundation/aabb_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tgrx_core;

namespace
{

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr std::size_t kNodeBytes = sizeof(AabbTreeNodeT);

// Makes a recognisable user pointer out of a number. The result is compared or stored but never
// dereferenced here, so it needs no object behind it.
void* tag(std::uintptr_t value)
{
    return reinterpret_cast<void*>(value);
}

// Returns the ids in the order in which the query visits them, which the child order test relies
// on; callers that need only the set pass the result through sorted. When stats is given, the
// query adds to its counts.
std::vector<std::int32_t> reported(DynamicAabbTreeT const& tree, AabbTreeBoxT const& box,
                                   AabbTreeQueryStatsT* stats = nullptr)
{
    std::vector<std::int32_t> ids;
    tree.query(
        box,
        [&](std::int32_t id)
        {
            // Returning true lets the query go on; false would end it after this leaf.
            ids.push_back(id);
            return true;
        },
        stats);
    return ids;
}

std::vector<std::int32_t> sorted(std::vector<std::int32_t> ids)
{
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The stored box of a leaf as the caller can predict it.
AabbTreeBoxT fattened(AabbTreeBoxT const& b)
{
    // The same float arithmetic as the tree's is expected, so tests compare boxes with exact
    // equality. Infinite bounds stay as they are, so a flipped empty box remains flipped.
    float const m = DynamicAabbTreeT::kLeafMargin;
    return {b.m_LowerX - m, b.m_LowerY - m, b.m_UpperX + m, b.m_UpperY + m};
}

// Touching counts as overlap: boxes ending and starting at x = 0.5 satisfy both <= comparisons on
// that axis. One separated axis is enough to make the result false.
bool overlapsInclusive(AabbTreeBoxT const& a, AabbTreeBoxT const& b)
{
    return a.m_LowerX <= b.m_UpperX && b.m_LowerX <= a.m_UpperX && a.m_LowerY <= b.m_UpperY &&
           b.m_LowerY <= a.m_UpperY;
}

} // namespace

TEST(AabbTree, EmptyTreeAnswersNothingAndLeavesStorageAlone)
{
    std::vector<std::uint8_t> storage;
    DynamicAabbTreeT tree(&storage);
    AabbTreeQueryStatsT stats;
    int calls = 0;
    // The callback returns nothing here, while others return bool: query accepts both forms, and
    // only a bool can ask it to stop.
    tree.query(
        {-kInf, -kInf, kInf, kInf}, [&](std::int32_t) { ++calls; }, &stats);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(stats.m_NodesVisited, 0);
    EXPECT_EQ(tree.root(), DynamicAabbTreeT::kNullNode);
    // Construction alone reserves no nodes; the vector first grows when a proxy is created.
    EXPECT_EQ(tree.nodeCapacity(), 0);
    EXPECT_TRUE(storage.empty());
    EXPECT_NO_THROW(tree.validate());
}

TEST(AabbTree, SingleLeafIsRootAndDestroyingItEmptiesTree)
{
    std::vector<std::uint8_t> storage;
    DynamicAabbTreeT tree(&storage);
    AabbTreeBoxT const box{1.0f, 2.0f, 3.0f, 4.0f};
    std::int32_t const id = tree.createProxy(box, tag(7));
    EXPECT_EQ(tree.root(), id);
    EXPECT_TRUE(tree.isLeaf(id));
    // Height counts the levels below a node, so a lone leaf has height 0.
    EXPECT_EQ(tree.height(), 0);
    EXPECT_EQ(tree.userData(id), tag(7));
    EXPECT_EQ(tree.box(id), fattened(box));
    EXPECT_EQ(reported(tree, box), std::vector<std::int32_t>{id});
    tree.validate();

    tree.destroyProxy(id);
    EXPECT_EQ(tree.root(), DynamicAabbTreeT::kNullNode);
    EXPECT_EQ(tree.nodeCount(), 0);
    EXPECT_TRUE(reported(tree, box).empty());
    tree.validate();
    // The freed node is handed out again.
    EXPECT_EQ(tree.createProxy(box, nullptr), id);
}

// One stored box among far-away distractors, queried with one box.
struct OverlapCaseT
{
    char const* name;
    AabbTreeBoxT stored;
    AabbTreeBoxT query;
    bool expected;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
// messages, instead of the raw bytes of the struct.
void PrintTo(OverlapCaseT const& c, std::ostream* os)
{
    *os << c.name;
}

class AabbTreeOverlap : public ::testing::TestWithParam<OverlapCaseT>
{
};

TEST_P(AabbTreeOverlap, ReportsStoredBoxExactlyWhenExpected)
{
    OverlapCaseT const& c = GetParam();
    std::vector<std::uint8_t> storage;
    DynamicAabbTreeT tree(&storage);
    // Six unit squares from x = 100 to 116 at y = 100 give the tree inner nodes, so the query has
    // to descend instead of testing a lone root. None of the queries reaches them.
    for (int i = 0; i < 6; ++i)
        tree.createProxy({100.0f + 3 * i, 100.0f, 101.0f + 3 * i, 101.0f}, nullptr);
    std::int32_t const id = tree.createProxy(c.stored, nullptr);
    tree.validate();
    // Comparing whole lists also catches a distractor reported by mistake or the stored box
    // reported twice.
    std::vector<std::int32_t> const expected =
        c.expected ? std::vector<std::int32_t>{id} : std::vector<std::int32_t>{};
    EXPECT_EQ(reported(tree, c.query), expected);
}

// Only the stored box is widened, not the query. A gap of 0.0000005 is closed by the margin and
// one of 0.000003 is not, so these cases fail if kLeafMargin moves outside that range. In the
// flipped case the lower bound of +infinity is never <= 10, so the overlap test fails at once. The
// lambda turns each name into part of the test's name, which must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, AabbTreeOverlap,
    ::testing::Values(
        OverlapCaseT{"SharedEdge", {0.0f, 0.0f, 0.5f, 1.0f}, {0.5f, 0.0f, 1.0f, 1.0f}, true},
        OverlapCaseT{"SharedCorner", {0.0f, 0.0f, 0.5f, 0.5f}, {0.5f, 0.5f, 1.0f, 1.0f}, true},
        OverlapCaseT{"Contained", {0.2f, 0.2f, 0.3f, 0.3f}, {0.0f, 0.0f, 1.0f, 1.0f}, true},
        OverlapCaseT{"ZeroAreaSegment", {0.2f, 0.2f, 0.2f, 0.8f}, {0.1f, 0.5f, 0.3f, 0.5f}, true},
        OverlapCaseT{"GapWithinMarginX", {0.5000005f, 0.0f, 1.0f, 1.0f}, {0.0f, 0.0f, 0.5f, 1.0f}, true},
        OverlapCaseT{"GapWithinMarginY", {0.0f, -1.0f, 1.0f, -0.0000005f}, {0.0f, 0.0f, 1.0f, 1.0f}, true},
        OverlapCaseT{"GapBeyondMargin", {0.500003f, 0.0f, 1.0f, 1.0f}, {0.0f, 0.0f, 0.5f, 1.0f}, false},
        OverlapCaseT{"FarApart", {10.0f, 10.0f, 11.0f, 11.0f}, {0.0f, 0.0f, 1.0f, 1.0f}, false},
        OverlapCaseT{"ApartInYOnly", {0.0f, 2.0f, 1.0f, 3.0f}, {0.0f, 0.0f, 1.0f, 1.0f}, false},
        // The flipped box of a shape without points overlaps nothing.
        OverlapCaseT{"FlippedEmptyBox", {kInf, kInf, -kInf, -kInf}, {-10.0f, -10.0f, 10.0f, 10.0f}, false}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(AabbTree, QueryVisitsChild2FirstAndStopsWhenAsked)
{
    std::vector<std::uint8_t> storage;
    DynamicAabbTreeT tree(&storage);
    std::int32_t const a = tree.createProxy({0, 0, 1, 1}, nullptr);
    std::int32_t const b = tree.createProxy({2, 0, 3, 1}, nullptr);
    // The new leaf becomes child2 of the new parent.
    EXPECT_EQ(tree.child1(tree.root()), a);
    EXPECT_EQ(tree.child2(tree.root()), b);
    // Both leaves overlap the query, so the order shows the traversal: child2, which is b, comes
    // before child1.
    EXPECT_EQ(reported(tree, {0, 0, 3, 1}), (std::vector<std::int32_t>{b, a}));

    int calls = 0;
    // The first call raises calls to 1, and 1 < 1 is false, so the query must stop although a
    // second leaf also overlaps.
    tree.query({0, 0, 3, 1}, [&](std::int32_t) { return ++calls < 1; });
    EXPECT_EQ(calls, 1);
}

// Three leaves: the third is paired with the first or the second by the
// insertion cost; equal costs descend into child2.
struct SiblingCaseT
{
    char const* name;
    AabbTreeBoxT first, second, third;
    int expectedSibling; // 0 first, 1 second
};
void PrintTo(SiblingCaseT const& c, std::ostream* os)
{
    *os << c.name;
}

class AabbTreeSiblingChoice : public ::testing::TestWithParam<SiblingCaseT>
{
};

TEST_P(AabbTreeSiblingChoice, PairsThirdLeafByCost)
{
    SiblingCaseT const& c = GetParam();
    std::vector<std::uint8_t> storage;
    DynamicAabbTreeT tree(&storage);
    std::int32_t const ids[2] = {tree.createProxy(c.first, nullptr), tree.createProxy(c.second, nullptr)};
    std::int32_t const third = tree.createProxy(c.third, nullptr);
    tree.validate();
    std::int32_t const root = tree.root();
    // With three leaves the root has one leaf and one inner node as children; the inner node holds
    // the pair that the insertion formed.
    std::int32_t const inner = tree.isLeaf(tree.child1(root)) ? tree.child2(root) : tree.child1(root);
    // The chosen sibling becomes child1 and the new leaf child2, so this checks both the choice
    // and the order.
    EXPECT_EQ(tree.child1(inner), ids[c.expectedSibling]);
    EXPECT_EQ(tree.child2(inner), third);
}

// All boxes have height 1, so the width of the union decides. NearFirst: joining the first spans 0
// to 2.5, joining the second 1.5 to 11. NearSecond: 0 to 9 against 8 to 11. In the tie both unions
// are 2.5 wide.
INSTANTIATE_TEST_SUITE_P(
    Cases, AabbTreeSiblingChoice,
    ::testing::Values(SiblingCaseT{"NearFirst", {0, 0, 1, 1}, {10, 0, 11, 1}, {1.5f, 0, 2.5f, 1}, 0},
                      SiblingCaseT{"NearSecond", {0, 0, 1, 1}, {10, 0, 11, 1}, {8, 0, 9, 1}, 1},
                      // Mirror-symmetric about x = 0, so both costs are equal in float.
                      SiblingCaseT{"TieGoesToChild2", {-2, 0, -1, 1}, {1, 0, 2, 1}, {-0.5f, 0, 0.5f, 1}, 1}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(AabbTree, StorageHolds16NodesThen32AtTheNinthLeaf)
{
    std::vector<std::uint8_t> storage;
    DynamicAabbTreeT tree(&storage);
    for (int n = 1; n <= 9; ++n)
    {
        tree.createProxy({float(n), 0, float(n) + 0.5f, 1}, nullptr);
        // A binary tree with n leaves has n - 1 inner nodes. Eight leaves make 15 nodes, which fit
        // in 16; the ninth makes 17 and forces the step to 32.
        EXPECT_EQ(tree.nodeCount(), 2 * n - 1);
        std::int32_t const capacity = n < 9 ? 16 : 32;
        EXPECT_EQ(tree.nodeCapacity(), capacity) << n << " leaves";
        EXPECT_EQ(storage.size(), capacity * kNodeBytes) << n << " leaves";
    }
    tree.validate();
    // The leaves created before the storage moved kept their boxes.
    EXPECT_EQ(reported(tree, {0, 0, 10, 1}).size(), 9u);
}

TEST(AabbTree, LaterTreeReusesStorageAndGrowsOnlyWhenItNeedsMore)
{
    std::vector<std::uint8_t> storage;
    {
        // The inner scope ends the first tree, while the vector keeps its size. Its 39 nodes
        // exceed 32, hence room for 64.
        DynamicAabbTreeT first(&storage);
        for (int i = 0; i < 20; ++i) // 39 nodes
            first.createProxy({float(i), 0, float(i) + 1, 1}, nullptr);
    }
    ASSERT_EQ(storage.size(), 64 * kNodeBytes);
    std::uint8_t const* const bytes = storage.data();

    DynamicAabbTreeT second(&storage);
    // Bytes left by the earlier tree do not count as nodes of the new one; it starts empty and
    // takes over the storage on its first insertion.
    EXPECT_EQ(second.nodeCapacity(), 0);
    for (int i = 0; i < 32; ++i) // 63 nodes
        second.createProxy({0, float(i), 1, float(i) + 1}, nullptr);
    EXPECT_EQ(storage.size(), 64 * kNodeBytes);
    // An unchanged address shows that the vector was not reallocated while 63 nodes were filled
    // in.
    EXPECT_EQ(storage.data(), bytes);
    EXPECT_EQ(second.nodeCapacity(), 64);
    // The 33rd leaf needs 65 nodes, one more than 64, so the storage doubles.
    second.createProxy({5, 5, 6, 6}, nullptr);
    EXPECT_EQ(storage.size(), 128 * kNodeBytes);
    second.validate();
    EXPECT_EQ(reported(second, {-1, -1, 100, 100}).size(), 33u);
}

TEST(AabbTree, StorageLargerThanNeededIsNotShrunk)
{
    std::vector<std::uint8_t> storage(1000); // 25 nodes' worth
    DynamicAabbTreeT tree(&storage);
    tree.createProxy({0, 0, 1, 1}, nullptr);
    // The first insertion wants room for 16 nodes, which 25 nodes' worth already covers, so the
    // size stays at an odd 1000 bytes instead of being cut to a node multiple.
    EXPECT_EQ(storage.size(), 1000u);
    for (int i = 1; i < 9; ++i)
        tree.createProxy({float(i), 0, float(i) + 1, 1}, nullptr);
    // Nine leaves need 17 nodes and so a capacity of 32, more than the 25 that fit, and now the
    // vector grows to exactly that.
    EXPECT_EQ(storage.size(), 32 * kNodeBytes);
    tree.validate();
}

// Random insertions and removals, with duplicates, zero-area boxes and
// boxes that touch; after every step the invariants hold, and queries agree
// with a brute-force scan of the live boxes.
TEST(AabbTree, RandomInsertRemoveKeepsInvariantsAndMatchesBruteForce)
{
    // The fixed seed makes a failing step repeatable with the same standard library; the
    // distributions may give other values with another one.
    std::mt19937 rng(20240611u);
    std::uniform_real_distribution<float> pos(0.0f, 100.0f);
    std::uniform_real_distribution<float> size(0.0f, 6.0f);
    std::uniform_int_distribution<int> coin(0, 99);

    std::vector<std::uint8_t> storage;
    DynamicAabbTreeT tree(&storage);
    std::map<std::int32_t, AabbTreeBoxT> live; // proxy id -> box as given
    std::uintptr_t nextTag = 1;

    // Of 100 draws, about 5 repeat a live box, 30 lie on the integer grid and 65 are arbitrary.
    // With nothing live, a draw below 5 falls through to the grid. Rounded sizes can be 0, which
    // yields segments and points.
    auto randomBox = [&]() -> AabbTreeBoxT
    {
        int const kind = coin(rng);
        if (kind < 5 && !live.empty())
            return std::next(live.begin(), coin(rng) % live.size())->second; // duplicate
        if (kind < 35) // on the integer grid, so many boxes share edges and corners
        {
            float const x = std::round(pos(rng)), y = std::round(pos(rng));
            return {x, y, x + std::round(size(rng)), y + std::round(size(rng))};
        }
        float const x = pos(rng), y = pos(rng);
        return {x, y, x + size(rng), y + size(rng)};
    };

    for (int step = 0; step < 3000; ++step)
    {
        // Insertions prevail at 65 percent in the first half and removals at 60 percent in the
        // second, so the tree both grows and shrinks. An empty tree always gets an insertion,
        // since there is nothing to remove.
        bool const insert = live.empty() || coin(rng) < (step < 1500 ? 65 : 40);
        if (insert)
        {
            AabbTreeBoxT const box = randomBox();
            std::int32_t const id = tree.createProxy(box, tag(nextTag++));
            // Freed ids may come back, but an id still in use must not be handed out again.
            ASSERT_EQ(live.count(id), 0u);
            live[id] = box;
        }
        else
        {
            auto it = std::next(live.begin(), coin(rng) % live.size());
            tree.destroyProxy(it->first);
            live.erase(it);
        }
        ASSERT_NO_THROW(tree.validate()) << "step " << step;
        // n leaves take 2n - 1 nodes, and an empty tree takes 0 instead of -1. A node leaked on
        // removal would show up here.
        ASSERT_EQ(tree.nodeCount(), 2 * std::int32_t(live.size()) - (live.empty() ? 0 : 1));

        if (step % 50 != 0)
            continue;
        // Leaf boxes must survive every restructuring and storage move since their insertion.
        for (auto const& [id, box] : live)
            ASSERT_EQ(tree.box(id), fattened(box));
        for (int q = 0; q < 20; ++q)
        {
            float const x = pos(rng), y = pos(rng);
            AabbTreeBoxT const query{x, y, x + 3 * size(rng), y + 3 * size(rng)};
            std::vector<std::int32_t> expected;
            // The scan tests the widened boxes, as the tree does; with the boxes as given, a gap
            // smaller than the margin would look like a false hit. The map iterates by ascending
            // id, so expected is already sorted.
            for (auto const& [id, box] : live)
                if (overlapsInclusive(fattened(box), query))
                    expected.push_back(id);
            ASSERT_EQ(sorted(reported(tree, query)), expected) << "step " << step;
        }
    }
}

TEST(AabbTree, SortedInsertionStaysShallowAndQueriesPrune)
{
    std::vector<std::uint8_t> storage;
    DynamicAabbTreeT tree(&storage);
    constexpr int kLeaves = 1024;
    for (int i = 0; i < kLeaves; ++i)
        tree.createProxy({float(i), 0, float(i) + 0.5f, 1}, nullptr);
    tree.validate();
    // Without balancing, boxes inserted in sorted order could form a chain about 1023 levels deep.
    EXPECT_LE(tree.height(), 20); // twice log2 of the leaf count

    AabbTreeQueryStatsT stats;
    // Only the leaf from 500 to 500.5 matches: its neighbours end at 499.5 and start at 501, far
    // beyond the margin.
    EXPECT_EQ(reported(tree, {500.1f, 0.2f, 500.2f, 0.3f}, &stats).size(), 1u);
    EXPECT_EQ(stats.m_LeavesReported, 1);
    // The tree has 2047 nodes, so a limit of 100 shows that whole subtrees are skipped.
    EXPECT_LT(stats.m_NodesVisited, 100);
    // Stats add up over queries.
    reported(tree, {-10, -10, 2000, 10}, &stats);
    EXPECT_EQ(stats.m_LeavesReported, 1 + kLeaves);
}

TEST(AabbTree, ValidateReportsCorruptedNodes)
{
    std::vector<std::uint8_t> storage;
    DynamicAabbTreeT tree(&storage);
    for (int i = 0; i < 5; ++i)
        tree.createProxy({float(i), 0, float(i) + 1, 1}, nullptr);
    tree.validate();

    // A node's id is its index in the storage, so id times node size gives its byte offset. The
    // node is copied out and back with memcpy because the vector holds plain bytes.
    std::size_t const rootOffset = static_cast<std::size_t>(tree.root()) * kNodeBytes;
    AabbTreeNodeT node;
    std::memcpy(&node, storage.data() + rootOffset, kNodeBytes);
    AabbTreeNodeT const original = node;

    node.m_Box.m_UpperX += 1.0f; // box no longer the children's union
    std::memcpy(storage.data() + rootOffset, &node, kNodeBytes);
    EXPECT_THROW(tree.validate(), std::logic_error);

    // Starting again from the intact copy leaves the height as the only error, so the second throw
    // cannot come from the box.
    node = original;
    node.m_Height += 1; // wrong height
    std::memcpy(storage.data() + rootOffset, &node, kNodeBytes);
    EXPECT_THROW(tree.validate(), std::logic_error);

    // With the original bytes back, validate passes again, which ties both throws to the patched
    // fields.
    std::memcpy(storage.data() + rootOffset, &original, kNodeBytes);
    EXPECT_NO_THROW(tree.validate());
}

TEST(AabbTree, BadInputIsRefusedAndLeavesTreeIntact)
{
    EXPECT_THROW(DynamicAabbTreeT(nullptr), std::invalid_argument);

    std::vector<std::uint8_t> storage;
    DynamicAabbTreeT tree(&storage);
    float const nan = std::numeric_limits<float>::quiet_NaN();
    std::int32_t const a = tree.createProxy({0, 0, 1, 1}, nullptr);
    std::int32_t const b = tree.createProxy({2, 0, 3, 1}, nullptr);
    std::int32_t const inner = tree.root();

    EXPECT_THROW(tree.createProxy({0, nan, 1, 1}, nullptr), std::invalid_argument);
    EXPECT_THROW(reported(tree, {0, 0, nan, 1}), std::invalid_argument);
    // The ids are negative, an inner node rather than a leaf, beyond the 16 nodes of capacity, and
    // so large that its byte offset would not fit in 32 bits.
    for (std::int32_t bad : {-1, inner, 99, 1 << 30})
        EXPECT_THROW(tree.destroyProxy(bad), std::invalid_argument) << bad;
    tree.destroyProxy(b);
    EXPECT_THROW(tree.destroyProxy(b), std::invalid_argument); // destroyed twice
    // The accessors refuse a freed or negative id with out_of_range, whereas destroyProxy uses
    // invalid_argument.
    EXPECT_THROW(tree.userData(b), std::out_of_range);
    EXPECT_THROW(tree.box(-1), std::out_of_range);
    tree.validate();
    // Removing b also frees the inner node that joined the two leaves, so a becomes the root
    // again.
    EXPECT_EQ(tree.root(), a);

    // A callback that changes the tree would leave the query's stack stale.
    tree.createProxy({2, 0, 3, 1}, nullptr);
    EXPECT_THROW(tree.query({0, 0, 3, 1},
                            [&](std::int32_t) {
                                tree.createProxy({0, 0, 1, 1}, nullptr);
                            }),
                 std::logic_error);
    // The tree must still be consistent after the query is abandoned by the exception.
    tree.validate();
}

TEST(GrowableStack, GrowsPastInlineArrayAndKeepsOrder)
{
    GrowableStackT stack;
    EXPECT_EQ(stack.capacity(), GrowableStackT::kInlineCapacity);
    for (std::int32_t i = 0; i < 1000; ++i)
        stack.push(i);
    // 1024 is the first power of two that holds 1000 entries.
    EXPECT_EQ(stack.capacity(), 1024);
    for (std::int32_t i = 999; i >= 0; --i)
        ASSERT_EQ(stack.pop(), i);
    // Popping an empty stack throws instead of reading below its first entry.
    EXPECT_THROW(stack.pop(), std::out_of_range);
}
