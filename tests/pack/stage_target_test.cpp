/*
 * Checks the finite and the infinite stage targets: which boxes they list, their areas, bounding
 * box and size limit, which input they refuse, and how they clone, intersect and iterate. Most
 * cases are rows of value-parameterised tables, run by one test body per table. Finite targets are
 * built through makeTarget and read back through collect, so the expected values describe what the
 * target kept, not what was passed in. Error texts are compared word for word through
 * thrownMessage, so rewording a message in the library breaks these tests.
 */
#include "pack/stage_target.hpp"

#include "foundation/errors.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace tgrx_core;

namespace
{

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Finite and infinite targets must report this same text, so both rejection tables share it.
char const* const kTooSmall = "Target box dimensions must be larger than 0.05";
char const* const kUnsupported = "Unsupported function called";

BoxT const kUnit{0.0, 0.0, 1.0, 1.0};

// Targets are not copyable (a copy is a clone with its own id): held by pointer.
std::unique_ptr<StdStageTargetT> makeTarget(std::vector<BoxT> const& boxes)
{
    // Appends in the given order. The result may hold fewer boxes than were passed, since append
    // leaves out covered ones, and a refused box lets the exception out to the caller.
    auto target = std::make_unique<StdStageTargetT>();
    for (BoxT const& box : boxes)
        target->append(box);
    return target;
}

// Walks the target through the free begin and end functions, so these are tested along with the
// contents. Meant for finite targets: on an infinite one the loop would run for 2147483647 tiles
// and store each.
std::vector<BoxT> collect(StageTargetT const& target)
{
    std::vector<BoxT> out;
    for (auto it = stageTargetBegin(target), end = stageTargetEnd(target); it != end; ++it)
        out.push_back(*it);
    return out;
}

// Runs f and returns the text of what it threw, copied into a string before the exception object
// goes away. If nothing is thrown, the placeholder text makes the caller's comparison fail with a
// readable message. Anything not derived from std::exception passes through.
template <typename F> std::string thrownMessage(F&& f)
{
    try
    {
        f();
    }
    catch (std::exception const& e)
    {
        return e.what();
    }
    return "<nothing thrown>";
}

// ---- finite targets -------------------------------------------------------------

TEST(StdStageTarget, NewTargetIsEmpty)
{
    StdStageTargetT const target;
    EXPECT_EQ(target.size(), 0u);
    EXPECT_TRUE(target.begin() == target.end());
    EXPECT_TRUE(collect(target).empty());
    EXPECT_EQ(target.area(), 0.0);
    // Extents of -1 are smaller than those of a real box, which is why even the 0.001 box below
    // does not count as too small.
    EXPECT_EQ(target.minBoxDimensions(), (BoxDimensionsT{-1.0, -1.0}));
    EXPECT_FALSE(target.isBoxTooSmall(BoxT{0.0, 0.0, 0.001, 0.001}));
    EXPECT_FALSE(target.overlaps(kUnit));
    EXPECT_TRUE(target.toPolyArray().isEmpty());
    // The inverted box is the neutral start for combining: its minimum corner is above and its
    // maximum corner below every finite coordinate, so the first box combined replaces both.
    EXPECT_EQ(target.bbox(), (BoxT{DBL_MAX, DBL_MAX, -DBL_MAX, -DBL_MAX}));
    EXPECT_EQ(target.forcedTileFillingMethod(),
              (TileFillingMethodForceT{TGRX_TILE_FILLING_METHOD::SIMULTANEOUSLY, false}));
}

// One row of the append table. The two areas differ when listed boxes overlap: the unit box and
// its copy moved right by 0.5 sum to 2.0, but their union covers 1.5.
struct AppendCaseT
{
    char const* name;
    std::vector<BoxT> appended;
    std::vector<BoxT> listed;  // boxes the target keeps, in order
    double area;               // summed box areas
    double unionArea;          // area of the union polygons
    std::size_t unionPolygons; // polygon count of the union
};

// Shown in test logs instead of the raw bytes of the case.
void PrintTo(AppendCaseT const& c, std::ostream* os)
{
    *os << c.name;
}

// Empty on purpose: TEST_P needs a fixture type that carries the row type.
class StdStageTargetAppend : public ::testing::TestWithParam<AppendCaseT>
{
};

TEST_P(StdStageTargetAppend, ListsUncoveredBoxesAndUnitesTheirArea)
{
    AppendCaseT const& c = GetParam();
    auto const targetptr = makeTarget(c.appended);
    auto& target = *targetptr;

    EXPECT_EQ(collect(target), c.listed);
    EXPECT_EQ(target.size(), c.listed.size());
    EXPECT_DOUBLE_EQ(target.area(), c.area);
    // Compared with a tolerance, since this area comes from the union polygons and not from adding
    // up box areas.
    EXPECT_NEAR(target.toPolyArray().area(), c.unionArea, 1e-12);
    EXPECT_EQ(target.toPolyArray().polygons().size(), c.unionPolygons);

    // Built from the listed boxes alone. A box that was left out lies inside their union, so it
    // could not widen the result.
    BoxT expectedBbox = BoxT::flippedBox();
    for (BoxT const& box : c.listed)
        expectedBbox.combine(box);
    EXPECT_EQ(target.bbox(), expectedBbox);
}

// A box that only touches another is still listed, and the shared edge disappears from the union,
// which leaves one polygon. Boxes apart from each other keep two. A box of exactly 0.05 x 0.05 is
// accepted, with area 0.0025. The row name becomes part of the test name, so it must be unique in
// its table.
INSTANTIATE_TEST_SUITE_P(
    Cases, StdStageTargetAppend,
    ::testing::Values(
        AppendCaseT{"one_box", {kUnit}, {kUnit}, 1.0, 1.0, 1},
        AppendCaseT{"same_box_twice", {kUnit, kUnit}, {kUnit}, 1.0, 1.0, 1},
        AppendCaseT{"box_inside_listed_box", {kUnit, {0.25, 0.25, 0.75, 0.75}}, {kUnit}, 1.0, 1.0, 1},
        AppendCaseT{"partial_overlap_counts_in_full",
                    {kUnit, {0.5, 0.0, 1.5, 1.0}},
                    {kUnit, {0.5, 0.0, 1.5, 1.0}},
                    2.0,
                    1.5,
                    1},
        AppendCaseT{"shared_edge", {kUnit, {1.0, 0.0, 2.0, 1.0}}, {kUnit, {1.0, 0.0, 2.0, 1.0}}, 2.0, 2.0, 1},
        AppendCaseT{"disjoint", {kUnit, {2.0, 2.0, 3.0, 3.0}}, {kUnit, {2.0, 2.0, 3.0, 3.0}}, 2.0, 2.0, 2},
        // Covered by the union of two boxes though by neither alone.
        AppendCaseT{"covered_by_two_boxes",
                    {kUnit, {1.0, 0.0, 2.0, 1.0}, {0.5, 0.25, 1.5, 0.75}},
                    {kUnit, {1.0, 0.0, 2.0, 1.0}},
                    2.0,
                    2.0,
                    1},
        AppendCaseT{"exactly_minimum_size", {{0.0, 0.0, 0.05, 0.05}}, {{0.0, 0.0, 0.05, 0.05}}, 0.0025, 0.0025, 1}),
    [](auto const& info) { return std::string(info.param.name); });

struct BadBoxCaseT
{
    char const* name;
    BoxT box;
    char const* message;
};

void PrintTo(BadBoxCaseT const& c, std::ostream* os)
{
    *os << c.name;
}

class StdStageTargetRejects : public ::testing::TestWithParam<BadBoxCaseT>
{
};

TEST_P(StdStageTargetRejects, BadBoxLeavesTargetUnchanged)
{
    BadBoxCaseT const& c = GetParam();
    // Starts with one good box, so that a refused append which still altered the list, the
    // polygons or the extents would show.
    auto const targetptr = makeTarget({kUnit});
    auto& target = *targetptr;

    EXPECT_THROW(target.append(c.box), InputErrorT);
    // The second refused append of the same box; the checks below therefore hold after two
    // failures.
    EXPECT_EQ(thrownMessage([&] { target.append(c.box); }), c.message);
    EXPECT_EQ(collect(target), std::vector<BoxT>{kUnit});
    EXPECT_DOUBLE_EQ(target.toPolyArray().area(), 1.0);
    EXPECT_EQ(target.minBoxDimensions(), (BoxDimensionsT{1.0, 1.0}));
}

// The flipped box has width 0 - 1 = -1 and so falls under the size limit like a narrow one. The
// other two need a check of their own: comparisons with NaN are false, and a box from minus
// infinity to 1 is infinitely wide, so a plain lower limit on the size would not stop either.
INSTANTIATE_TEST_SUITE_P(
    Cases, StdStageTargetRejects,
    ::testing::Values(BadBoxCaseT{"narrow", {0.0, 0.0, 0.049, 1.0}, kTooSmall},
                      BadBoxCaseT{"low", {0.0, 0.0, 1.0, 0.049}, kTooSmall},
                      BadBoxCaseT{"flipped", {1.0, 1.0, 0.0, 0.0}, kTooSmall},
                      BadBoxCaseT{"zero_area", {0.5, 0.5, 0.5, 0.5}, kTooSmall},
                      BadBoxCaseT{"nan_corner", {0.0, 0.0, kNaN, 1.0}, "Target box coordinates must be finite"},
                      BadBoxCaseT{"infinite_corner", {-kInf, 0.0, 1.0, 1.0},
                                  "Target box coordinates must be finite"}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(StdStageTarget, MinimumBoxDimensionsAreTheLargestBoxExtents)
{
    // The extents are taken per axis: widths 1 and 2 give 2, heights 1 and 0.5 give 1. No single
    // box here measures 2 x 1.
    auto const targetptr = makeTarget({kUnit, {0.0, 2.0, 2.0, 2.5}});
    auto& target = *targetptr;
    EXPECT_EQ(target.minBoxDimensions(), (BoxDimensionsT{2.0, 1.0}));
    EXPECT_TRUE(target.isBoxTooSmall(BoxT{0.0, 0.0, 1.5, 1.5}));  // narrower than 2.0
    EXPECT_TRUE(target.isBoxTooSmall(BoxT{0.0, 0.0, 3.0, 0.5}));  // lower than 1.0
    EXPECT_FALSE(target.isBoxTooSmall(BoxT{5.0, 5.0, 7.0, 6.0})); // exactly 2 x 1
}

TEST(StdStageTarget, CloneHasFreshIdAndOwnCopy)
{
    auto const originalptr = makeTarget({kUnit, {0.0, 2.0, 2.0, 2.5}});
    auto& original = *originalptr;
    std::unique_ptr<StageTargetT> const clone = original.clone();

    // The clone comes back as a base pointer, so the cast proves that the concrete type survived.
    ASSERT_NE(dynamic_cast<StdStageTargetT*>(clone.get()), nullptr);
    EXPECT_NE(clone->id(), original.id());
    EXPECT_EQ(collect(*clone), collect(original));
    EXPECT_EQ(clone->minBoxDimensions(), original.minBoxDimensions());
    EXPECT_DOUBLE_EQ(clone->toPolyArray().area(), original.toPolyArray().area());
    // Equal area is not enough: the clone must own its polygons, or a later append to the source
    // would change them.
    EXPECT_NE(&clone->toPolyArray(), &original.toPolyArray());

    // Later appends to the source do not reach the clone.
    original.append({5.0, 5.0, 6.0, 6.0});
    EXPECT_EQ(clone->size(), 2u);
    EXPECT_DOUBLE_EQ(clone->toPolyArray().area(), 2.0);
}

// ---- overlap and intersection ------------------------------------------------------

struct OverlapCaseT
{
    char const* name;
    std::vector<BoxT> a;
    std::vector<BoxT> b;
    // Expected answer for both argument orders, as intersection must be symmetric.
    bool intersect;
};

void PrintTo(OverlapCaseT const& c, std::ostream* os)
{
    *os << c.name;
}

class StageTargetIntersects : public ::testing::TestWithParam<OverlapCaseT>
{
};

TEST_P(StageTargetIntersects, SomeBoxPairOverlapsStrictly)
{
    OverlapCaseT const& c = GetParam();
    auto const aptr = makeTarget(c.a);
    auto& a = *aptr;
    auto const bptr = makeTarget(c.b);
    auto& b = *bptr;

    EXPECT_EQ(a.intersects(b), c.intersect);
    EXPECT_EQ(b.intersects(a), c.intersect);
    EXPECT_EQ(targetsIntersect(a, b), c.intersect);
    EXPECT_EQ(targetsOverlap(a, b), c.intersect);

    // Asks the same question box by box. The free function is reached only when the member says
    // no, so the result stays false only if both deny an overlap for every box of b.
    bool anyBoxOfB = false;
    for (BoxT const& box : c.b)
        anyBoxOfB = anyBoxOfB || a.overlaps(box) || targetOverlapsBox(a, box);
    EXPECT_EQ(anyBoxOfB, c.intersect);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StageTargetIntersects,
    ::testing::Values(OverlapCaseT{"same_box", {kUnit}, {kUnit}, true},
                      OverlapCaseT{"partial", {kUnit}, {{0.5, 0.5, 1.5, 1.5}}, true},
                      OverlapCaseT{"inside", {kUnit}, {{0.25, 0.25, 0.75, 0.75}}, true},
                      OverlapCaseT{"touching_edge", {kUnit}, {{1.0, 0.0, 2.0, 1.0}}, false},
                      OverlapCaseT{"touching_corner", {kUnit}, {{1.0, 1.0, 2.0, 2.0}}, false},
                      OverlapCaseT{"apart", {kUnit}, {{3.0, 3.0, 4.0, 4.0}}, false},
                      OverlapCaseT{"second_box_of_each",
                                   {kUnit, {5.0, 0.0, 6.0, 1.0}},
                                   {{3.0, 3.0, 4.0, 4.0}, {5.5, 0.5, 6.5, 1.5}},
                                   true},
                      OverlapCaseT{"empty_target", {}, {kUnit}, false}),
    [](auto const& info) { return std::string(info.param.name); });

// Every intersection test with an infinite target on either side is refused.
TEST(StageTargetIntersects, InfiniteTargetOnEitherSideThrows)
{
    auto const finiteptr = makeTarget({kUnit});
    auto& finite = *finiteptr;
    InfStageTargetT const inf(kUnit, 1, 0);

    EXPECT_THROW(finite.intersects(inf), UnsupportedFunctionErrorT);
    EXPECT_THROW(inf.intersects(finite), UnsupportedFunctionErrorT);
    EXPECT_THROW(inf.intersects(inf), UnsupportedFunctionErrorT);
    EXPECT_THROW(targetsIntersect(finite, inf), UnsupportedFunctionErrorT);
    EXPECT_THROW(targetsIntersect(inf, finite), UnsupportedFunctionErrorT);
}

// ---- infinite targets ----------------------------------------------------------------

TEST(InfStageTarget, UnsupportedFunctionsThrowLogicError)
{
    InfStageTargetT const inf(kUnit, 1, 0);
    auto const finiteptr = makeTarget({kUnit});
    auto& finite = *finiteptr;

    // The casts to void discard the results on purpose; only the exception matters.
    EXPECT_EQ(thrownMessage([&] { (void)inf.toPolyArray(); }), kUnsupported);
    EXPECT_EQ(thrownMessage([&] { (void)inf.bbox(); }), kUnsupported);
    EXPECT_EQ(thrownMessage([&] { (void)inf.overlaps(kUnit); }), kUnsupported);
    EXPECT_EQ(thrownMessage([&] { (void)inf.intersects(finite); }), kUnsupported);
    EXPECT_EQ(thrownMessage([&] { (void)inf.intersectsImpl(finite); }), kUnsupported);
    // Callers may also catch this as a std::logic_error, without knowing the library's own type.
    EXPECT_THROW((void)inf.bbox(), std::logic_error);
}

TEST(InfStageTarget, ReportsEndlessTiles)
{
    InfStageTargetT const inf({0.0, 0.0, 2.0, 0.5}, 1, 0);
    // The tile count is the largest int32 value and the area the largest finite double: endless is
    // expressed by finite limits, so end() still has an index and comparisons with the area still
    // work.
    EXPECT_EQ(inf.size(), 2147483647u);
    EXPECT_EQ(inf.end().index(), 2147483647u);
    EXPECT_EQ(inf.area(), 1.7976931348623157e308);
    EXPECT_EQ(inf.minBoxDimensions(), (BoxDimensionsT{2.0, 0.5}));
    EXPECT_TRUE(inf.isBoxTooSmall(BoxT{0.0, 0.0, 1.9, 1.0}));
    EXPECT_TRUE(inf.isBoxTooSmall(BoxT{0.0, 0.0, 3.0, 0.4}));
    // Exactly 2 x 0.5, the size of the base box, which is still large enough.
    EXPECT_FALSE(inf.isBoxTooSmall(BoxT{1.0, 1.0, 3.0, 1.5}));
    EXPECT_EQ(inf.forcedTileFillingMethod(), (TileFillingMethodForceT{TGRX_TILE_FILLING_METHOD::ONE_BY_ONE, true}));
}

// One row: base box, steps, tile index and the tile expected there. Steps count whole tiles, not
// coordinate units.
struct TileCaseT
{
    char const* name;
    BoxT box;
    std::int32_t stepX;
    std::int32_t stepY;
    std::uint32_t index;
    BoxT tile;
};

void PrintTo(TileCaseT const& c, std::ostream* os)
{
    *os << c.name;
}

class InfStageTargetTiles : public ::testing::TestWithParam<TileCaseT>
{
};

TEST_P(InfStageTargetTiles, TileIsBaseBoxMovedByIndexTimesStep)
{
    TileCaseT const& c = GetParam();
    InfStageTargetT const inf(c.box, c.stepX, c.stepY);
    // The tile is read in two ways, by asking the target with a target and index pair and by
    // dereferencing an iterator; both must agree.
    EXPECT_EQ(inf.boxAt({&inf, c.index}), c.tile);
    EXPECT_EQ(*StageTargetIteratorT(&inf, c.index), c.tile);
}

// In left_up_wide the box is 2 wide and 0.5 high. Tile 3 moves by 3 x -1 x 2 = -6 in x and 3 x 2 x
// 0.5 = 3 in y, so the corner (1, 1) lands on (-5, 4). The large cases have exact expected values,
// as a double holds whole numbers of this size without rounding.
INSTANTIATE_TEST_SUITE_P(
    Cases, InfStageTargetTiles,
    ::testing::Values(TileCaseT{"right_0", kUnit, 1, 0, 0, kUnit},
                      TileCaseT{"right_1", kUnit, 1, 0, 1, {1.0, 0.0, 2.0, 1.0}},
                      TileCaseT{"right_2", kUnit, 1, 0, 2, {2.0, 0.0, 3.0, 1.0}},
                      TileCaseT{"up_2", kUnit, 0, 1, 2, {0.0, 2.0, 1.0, 3.0}},
                      TileCaseT{"left_up_wide", {1.0, 1.0, 3.0, 1.5}, -1, 2, 3, {-5.0, 4.0, -3.0, 4.5}},
                      // i x step leaves the int32 range: formed in 64 bits.
                      TileCaseT{"large_index_x_step",
                                kUnit,
                                2,
                                -3,
                                2147483646u,
                                {4294967292.0, -6442450938.0, 4294967293.0, -6442450937.0}},
                      TileCaseT{"largest_step",
                                kUnit,
                                2147483647,
                                0,
                                4,
                                {8589934588.0, 0.0, 8589934589.0, 1.0}}),
    [](auto const& info) { return std::string(info.param.name); });

struct BadInfCaseT
{
    char const* name;
    BoxT box;
    std::int32_t stepX;
    std::int32_t stepY;
    char const* message;
};

void PrintTo(BadInfCaseT const& c, std::ostream* os)
{
    *os << c.name;
}

class InfStageTargetRejects : public ::testing::TestWithParam<BadInfCaseT>
{
};

TEST_P(InfStageTargetRejects, BadBoxOrStepsThrowInputError)
{
    BadInfCaseT const& c = GetParam();
    // The checks sit in the constructor, so a bad box or step pair never yields a target object.
    EXPECT_THROW(InfStageTargetT(c.box, c.stepX, c.stepY), InputErrorT);
    EXPECT_EQ(thrownMessage([&] { InfStageTargetT(c.box, c.stepX, c.stepY); }), c.message);
}

// A single zero step is fine and gives a row or a column. With both at zero every index would give
// the base box again.
INSTANTIATE_TEST_SUITE_P(
    Cases, InfStageTargetRejects,
    ::testing::Values(BadInfCaseT{"narrow", {0.0, 0.0, 0.049, 1.0}, 1, 0, kTooSmall},
                      BadInfCaseT{"flipped", {1.0, 1.0, 0.0, 0.0}, 1, 0, kTooSmall},
                      BadInfCaseT{"nan_corner", {kNaN, 0.0, 1.0, 1.0}, 1, 0, "Target box coordinates must be finite"},
                      BadInfCaseT{"infinite_corner", {0.0, 0.0, 1.0, kInf}, 0, 1,
                                  "Target box coordinates must be finite"},
                      BadInfCaseT{"both_steps_zero", kUnit, 0, 0, "Target tile steps must not both be 0"}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(InfStageTarget, CloneKeepsBoxAndStepsWithFreshId)
{
    InfStageTargetT const inf({0.0, 0.0, 2.0, 0.5}, -1, 3);
    std::unique_ptr<StageTargetT> const clone = inf.clone();
    // A borrowed view of the object that clone owns; it must not outlive it.
    auto const* copy = dynamic_cast<InfStageTargetT const*>(clone.get());
    // Stops the test here on a null pointer, since the lines below dereference it.
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->id(), inf.id());
    EXPECT_EQ(copy->box(), inf.box());
    EXPECT_EQ(copy->stepX(), -1);
    EXPECT_EQ(copy->stepY(), 3);
}

// ---- iteration and ids ---------------------------------------------------------------

TEST(StageTargetIterator, ComparesByIndexAndWalksBoxes)
{
    auto const aptr = makeTarget({kUnit, {2.0, 0.0, 3.0, 1.0}});
    auto& a = *aptr;
    auto const bptr = makeTarget({kUnit});
    auto& b = *bptr;

    // Index 1 is the second box of a but already the end of b. Comparing is fine, dereferencing
    // the second iterator would not be.
    EXPECT_TRUE(StageTargetIteratorT(&a, 1) == StageTargetIteratorT(&b, 1)); // target not compared
    EXPECT_TRUE(a.begin() != a.end());
    EXPECT_EQ(a.end().index(), 2u);

    StageTargetIteratorT it = a.begin();
    // Post-increment hands back the position before the step, so old stays at 0 while it moves to
    // 1.
    StageTargetIteratorT const old = it++;
    EXPECT_EQ(old.index(), 0u);
    EXPECT_EQ(it.index(), 1u);
    EXPECT_EQ(*it, (BoxT{2.0, 0.0, 3.0, 1.0}));
    EXPECT_EQ((++it).index(), 2u);
    EXPECT_TRUE(it == stageTargetEnd(a));
    EXPECT_EQ(a.firstBox(), kUnit);
    EXPECT_EQ(stageTargetBegin(a).target(), &a);
}

TEST(StageTargetId, UniqueAcrossThreads)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 200;
    // Sized before the threads start and never resized after. Each thread appends only to its own
    // inner vector, so no lock is needed.
    std::vector<std::vector<std::uint64_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        // t is captured by value because the loop goes on changing it while the threads run. ids
        // may be captured by reference, as all threads are joined before it goes out of scope.
        threads.emplace_back([&ids, t] {
            for (int i = 0; i < kPerThread; ++i)
            {
                StdStageTargetT const target;
                ids[t].push_back(target.id());
                // Both the target and its clone are destroyed in every round, so an id must not be
                // handed out again after its owner is gone.
                ids[t].push_back(target.clone()->id());
            }
        });
    }
    // Joining first makes the threads' writes visible here; the lists must not be read before
    // that.
    for (std::thread& th : threads)
        th.join();

    std::set<std::uint64_t> all;
    for (auto const& list : ids)
        all.insert(list.begin(), list.end());
    // Each round adds two ids, so 4 x 200 x 2 = 1600 are expected. The set drops duplicates, so a
    // single repeated id makes it smaller.
    EXPECT_EQ(all.size(), std::size_t(kThreads * kPerThread * 2));
}

} // namespace
