/*
 * Checks how scanline rows and whole arrays are compared, with small run lists whose results can
 * be worked out by hand. Row overlap ratios come first, then shapeDifference, which scales the
 * missing overlap to a range of 0 to 2.2, and isSimilar, which holds that difference against a
 * threshold. Random arrays then test the early stop of shapeDifference, and the last test covers
 * the offsets at which span edges of two rows line up.
 */
#include "foundation/scanline_array.hpp"

#include "scanline_fixtures.hpp"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <vector>

using namespace tgrx_core;

namespace
{

using S = ScanlineArrayT;

} // namespace

// The ratio is common length over united length, with b shifted by the offset. The exact measure
// counts spans, the extent measure the stretch from first span start to last span end. In the last
// case the spans share 2 of 8 units, while [1,7) covers 6 of the 10 in [0,10).
TEST(ScanlineRowMeasures, OverlapRatios)
{
    struct Case
    {
        Runs a, b;
        std::int32_t offset;
        float exact, extent;
    } const cases[] = {
        {{}, {}, 0, 1.0f, 1.0f},
        {{}, {}, 3, 1.0f, 0.0f}, // empty extents at 0 and at the offset
        {{}, {0, 4}, 0, 0.0f, 0.0f},
        {{0, 4}, {}, 0, 0.0f, 0.0f},
        {{0, 2, 6, 2}, {0, 10}, 0, 0.4f, 1.0f}, // holes count only for the exact measure
        {{0, 8}, {0, 4}, 2, 0.5f, 0.5f},
        {{0, 8}, {0, 4}, 8, 0.0f, 0.0f},  // touching: no common position
        {{0, 8}, {0, 4}, -2, 0.2f, 0.2f}, // [0,8) and [-2,2): 2 of 10
        {{0, 2, 2, 2, 2, 2}, {1, 2, 2, 2}, 0, 2.0f / 8.0f, 0.6f},
    };
    for (auto const& c : cases)
    {
        EXPECT_FLOAT_EQ(S::rowOverlapRatio(row(c.a), row(c.b), c.offset), c.exact) << "offset " << c.offset;
        EXPECT_FLOAT_EQ(S::rowExtentOverlapRatio(row(c.a), row(c.b), c.offset), c.extent)
            << "offset " << c.offset;
    }
}

TEST(ScanlineShapeDifference, CentredComparisons)
{
    // Expected values are (1 - overlap) * 2.2: half the width gives 1.1, and one matching row out
    // of three gives 2/3 * 2.2. The coarse value ignores holes, so rows with the same outline
    // differ by 0.
    struct Case
    {
        char const* name;
        std::vector<Runs> a, b;
        float exact, coarse;
    } const cases[] = {
        {"itself", {{0, 8}, {2, 4, 1, 3}, {}, {0, 1}}, {{0, 8}, {2, 4, 1, 3}, {}, {0, 1}}, 0.0f, 0.0f},
        {"half width", {{0, 8}}, {{0, 4}}, 1.1f, 1.1f},
        {"no common position", {{0, 2, 4, 2}}, {{2, 2}}, 2.2f, (1.0f - 0.25f) * 2.2f},
        {"same outline, other holes", {{0, 2, 6, 2}}, {{0, 10}}, (1.0f - 0.4f) * 2.2f, 0.0f},
        {"b centred on a's middle row",
         {{0, 4}, {0, 4}, {0, 4}},
         {{0, 4}},
         (1.0f - 1.0f / 3.0f) * 2.2f,
         (1.0f - 1.0f / 3.0f) * 2.2f},
        {"a centred on b's middle row",
         {{0, 4}},
         {{0, 4}, {0, 4}, {0, 4}},
         (1.0f - 1.0f / 3.0f) * 2.2f,
         (1.0f - 1.0f / 3.0f) * 2.2f},
        {"rows without a partner count", {{0, 4}, {0, 4}}, {{0, 4}}, 1.1f, 1.1f},
    };
    for (auto const& c : cases)
    {
        ScanlineArrayT const a = array(c.a);
        ScanlineArrayT const b = array(c.b);
        EXPECT_FLOAT_EQ(a.shapeDifference(b, true), c.exact) << c.name;
        EXPECT_FLOAT_EQ(a.shapeDifference(b, false), c.coarse) << c.name;
    }
}

TEST(ScanlineShapeDifference, IsSimilarAndEmptyArrays)
{
    ScanlineArrayT const a = array({{0, 8}, {1, 6}});
    ScanlineArrayT const b = array({{0, 8}});
    EXPECT_FALSE(a.isSimilar(a, true, 0.0f)); // the difference is never below 0
    EXPECT_TRUE(a.isSimilar(a, true, 0.01f));
    float const d = a.shapeDifference(b, true);
    EXPECT_TRUE(a.isSimilar(b, true, d + 0.01f));
    // The threshold is exclusive: a difference equal to it is not similar.
    EXPECT_FALSE(a.isSimilar(b, true, d));

    // Arrays without rows: nothing to tell apart, and never a NaN.
    ScanlineArrayT const none(PointT(0.0, 0.0), 0.25);
    EXPECT_EQ(none.shapeDifference(none, true), 0.0f);
    EXPECT_FLOAT_EQ(b.shapeDifference(none, true), 2.2f);
    EXPECT_FLOAT_EQ(none.shapeDifference(b, false), 2.2f);
    // A row height of 0 is refused even without rows, where a usable height would give 2.2.
    ScanlineArrayT const flat(PointT(0.0, 0.0), 0.0);
    EXPECT_THROW(flat.shapeDifference(b, true), std::invalid_argument);
}

// With a limit the comparison may stop early, but never changes a result
// below the limit, and what it gives up on is never below it: checked on
// random rasters against the full comparison, also right at the result.
TEST(ScanlineShapeDifference, LimitKeepsResultsBelowIt)
{
    std::mt19937 random(7u);
    std::uniform_int_distribution<std::uint32_t> length(1, 40);
    std::uniform_int_distribution<int> rowCount(0, 30);
    auto const randomArray = [&]
    {
        std::vector<Runs> rows(static_cast<std::size_t>(rowCount(random)));
        // The span limit is drawn anew at each check, which still gives 1 to 3 spans per row. Only
        // the first gap can be 0; later ones are at least 1, so spans never touch.
        for (Runs& r : rows)
            for (int span = 0; span < 1 + static_cast<int>(length(random) % 3); ++span)
                r.insert(r.end(), {r.empty() ? length(random) - 1 : length(random), length(random)});
        return array(rows);
    };
    int stopped = 0;
    for (int pair = 0; pair < 300; ++pair)
    {
        ScanlineArrayT const a = randomArray();
        ScanlineArrayT const b = randomArray();
        for (bool const exact : {false, true})
        {
            float const full = a.shapeDifference(b, exact);
            // The limits lie below, inside and above the range of results, and at the result
            // itself with its nearest float on either side.
            for (float const limit : {-1.0f, 0.0f, 0.05f, 0.3f, 1.1f, 2.2f, 5.0f, full,
                                      std::nextafter(full, 10.0f), std::nextafter(full, -10.0f)})
            {
                float const limited = a.shapeDifference(b, exact, limit);
                // Below the limit the result must be bit for bit the full one. Otherwise any value
                // at or above the limit will do: a full result of 1.1 with limit 0.3 may come back
                // as 0.3 or more.
                if (full < limit)
                    EXPECT_EQ(limited, full) << pair << " limit " << limit;
                else
                    EXPECT_GE(limited, limit) << pair << " limit " << limit;
                stopped += limited != full ? 1 : 0;
            }
        }
    }
    // Without this the test would also pass if the limit were ignored.
    EXPECT_GT(stopped, 0);
}

// Each span of the row is paired with each span of the other: start minus start and end minus end
// are the offsets that line up their edges, and negative ones are dropped. For {0, 10} and {1, 2,
// 3, 2} the ends give 10 - 3 = 7 and 10 - 8 = 2, sorted to {2, 7}.
TEST(ScanlineTouchingPositions, EdgeAlignments)
{
    struct Case
    {
        Runs row, other;
        std::vector<std::int32_t> before, after;
    } const cases[] = {
        {{0, 4}, {0, 2}, {}, {0, 2}},
        {{0, 2}, {0, 4}, {}, {0}}, // the end difference -2 is dropped
        {{}, {0, 2}, {5}, {5}},    // empty row: list unchanged
        {{0, 4}, {}, {5}, {5}},
        {{0, 4}, {0, 2}, {7, 1}, {0, 1, 2, 7}},   // earlier entries are sorted too
        {{2, 2, 2, 2}, {0, 2}, {}, {2, 2, 6, 6}}, // duplicates stay
        {{0, 10}, {1, 2, 3, 2}, {}, {2, 7}},      // the start differences 0-1 and 0-6 are dropped
    };
    for (auto const& c : cases)
    {
        std::vector<std::int32_t> out = c.before;
        S::touchingPositions(row(c.row), row(c.other), out);
        EXPECT_EQ(out, c.after);
    }
}
