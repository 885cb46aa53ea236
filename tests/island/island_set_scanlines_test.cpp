// Island-set scanlines: the raster of a whole set is the union of its
// islands' obstacle rasters on one grid, each where the island lies; one
// cutter per key is cached; the set's island list is read under its access
// lock.

#include "island/island_set_scanlines.hpp"

#include "foundation/errors.hpp"
#include "foundation/scanline_cutter.hpp"
#include "island/island.hpp"
#include "island/island_set.hpp"
#include "island/orientation.hpp"
#include "island_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <map>
#include <utility>
#include <vector>

using namespace tgrx_core;
using island_fixtures::HostIslandsT;
using island_fixtures::rect;

namespace
{

using IntervalsT = std::vector<std::pair<std::int64_t, std::int64_t>>; // [start, end) in units
using RowIntervalsT = std::map<std::int64_t, IntervalsT>;              // by absolute row

// Rows as absolute intervals, shifted by (x units, y rows); empty rows left out.
void collect(ScanlineArrayT const& raster, std::int64_t x, std::int64_t y, RowIntervalsT& out)
{
    for (std::size_t r = 0; r < raster.rows().size(); ++r)
    {
        std::int64_t position = x;
        RunListT const& runs = raster.row(r).m_Runs;
        for (std::size_t k = 0; k + 1 < runs.size(); k += 2)
        {
            position += runs[k];
            out[y + static_cast<std::int64_t>(r)].emplace_back(position, position + runs[k + 1]);
            position += runs[k + 1];
        }
    }
}

// Sorted, with overlapping and touching intervals joined.
RowIntervalsT united(RowIntervalsT rows)
{
    for (auto& [row, intervals] : rows)
    {
        std::sort(intervals.begin(), intervals.end());
        IntervalsT joined;
        for (auto const& interval : intervals)
        {
            if (!joined.empty() && interval.first <= joined.back().second)
                joined.back().second = std::max(joined.back().second, interval.second);
            else
                joined.push_back(interval);
        }
        intervals = joined;
    }
    return rows;
}

// The union of the islands' obstacle rasters on the grid through the UV
// origin, each placed at its whole-row, whole-unit offset from the set
// raster's origin, computed interval by interval.
RowIntervalsT expectedUnion(std::vector<IslandHandleT> const& islands, ShapeBaseKeyT const& key,
                            PointT const& origin)
{
    RowIntervalsT rows;
    for (IslandHandleT const& island : islands)
    {
        ScanlineArrayT const shape(island->getOffsetPolygons({key.m_Margin, key.m_ScaleX, key.m_ScaleY}),
                                   key.m_RowHeight, PointT(0.0, 0.0));
        double const y = (shape.origin().m_Y - origin.m_Y) / static_cast<double>(static_cast<float>(key.m_RowHeight));
        double const x = (shape.origin().m_X - origin.m_X) * ScanlineArrayT::kUnitsPerUv;
        // On one grid: the offsets are whole rows and units.
        EXPECT_NEAR(y, std::round(y), 1e-6);
        EXPECT_EQ(x, std::round(x));
        collect(shape, static_cast<std::int64_t>(std::round(x)), static_cast<std::int64_t>(std::round(y)), rows);
    }
    return united(rows);
}

ShapeBaseKeyT keyOf(double margin, double rowHeight) { return ShapeBaseKeyT{margin, 1.0, 1.0, rowHeight}; }

} // namespace

TEST(IslandSetScanlines, EmptySetGivesEmptyRasterAtInfinity)
{
    IslandSetHandleT const set = IslandSetT::create();
    ScanlineArrayT const& raster = set->getScanlineCutter(keyOf(0, 0.01)).source();
    double const inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(raster.origin().m_X, inf);
    EXPECT_EQ(raster.origin().m_Y, inf);
    EXPECT_TRUE(raster.empty());
    EXPECT_EQ(raster.widthUnits(), 0);
}

struct UnionCaseT
{
    char const* m_Name;
    std::vector<std::vector<island_fixtures::FaceUvsT>> m_Islands;
    double m_Margin;
    double m_RowHeight;
};

// Shown in test logs instead of the raw bytes of the case.
void PrintTo(UnionCaseT const& c, std::ostream* os)
{
    *os << c.m_Name;
}

class IslandSetScanlinesUnion : public ::testing::TestWithParam<UnionCaseT>
{
};

TEST_P(IslandSetScanlinesUnion, RasterIsTheUnionOfTheIslandRasters)
{
    UnionCaseT const& c = GetParam();
    HostIslandsT host;
    std::vector<IslandHandleT> islands;
    for (auto const& faces : c.m_Islands)
        islands.push_back(host.island(faces));
    IslandSetHandleT const set = IslandSetT::create(islands);
    set->protect(true);
    ShapeBaseKeyT const key = keyOf(c.m_Margin, c.m_RowHeight);
    ScanlineArrayT const& raster = set->getScanlineCutter(key).source();
    ASSERT_TRUE(raster.isValid());

    double minX = std::numeric_limits<double>::infinity();
    double minY = std::numeric_limits<double>::infinity();
    for (IslandHandleT const& island : islands)
    {
        BoxT const box = island->getOffsetPolygons({c.m_Margin, 1.0, 1.0}).bbox();
        minX = std::min(minX, box.m_Min.m_X);
        minY = std::min(minY, box.m_Min.m_Y);
    }
    // The grid point at or below and left of the islands' corner.
    double const h = static_cast<double>(static_cast<float>(c.m_RowHeight));
    EXPECT_LE(raster.origin().m_X, minX);
    EXPECT_GT(raster.origin().m_X, minX - 1.0 / ScanlineArrayT::kUnitsPerUv);
    EXPECT_LE(raster.origin().m_Y, minY);
    EXPECT_GT(raster.origin().m_Y, minY - h);
    EXPECT_NEAR(raster.origin().m_Y / h, std::round(raster.origin().m_Y / h), 1e-6);
    EXPECT_EQ(raster.rowHeight(), static_cast<float>(c.m_RowHeight));

    RowIntervalsT actual;
    collect(raster, 0, 0, actual);
    EXPECT_EQ(actual, expectedUnion(islands, key, raster.origin()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IslandSetScanlinesUnion,
    ::testing::Values(UnionCaseT{"OneIsland", {{rect(0.2f, 0.3f, 1, 1)}}, 0.0, 1.0 / 32},
                      UnionCaseT{"OverlappingIslands",
                                 {{rect(0, 0, 1, 1)}, {rect(0.5f, 0.25f, 1.5f, 2)}, {rect(0.25f, 1.5f, 0.75f, 3)}},
                                 0.0, 1.0 / 64},
                      UnionCaseT{"IslandsWithMargin",
                                 {{rect(0, 0, 1, 1)}, {rect(1.2f, 0.1f, 2, 0.5f)}, {rect(3, 3, 3.5f, 3.5f)}},
                                 0.05, 1.0 / 50},
                      UnionCaseT{"LShapeAndHoleGap",
                                 {{rect(0, 0, 0.5f, 1), rect(0.5f, 0, 1, 0.5f)}, {rect(0.6f, 0.6f, 1, 1)}}, 0.0,
                                 1.0 / 40}),
    [](auto const& info) { return info.param.m_Name; });

TEST(IslandSetScanlines, TouchingSpansBecomeOneSpan)
{
    HostIslandsT host;
    IslandSetHandleT const set =
        IslandSetT::create({host.island({rect(0, 0, 1, 1)}), host.island({rect(1, 0, 2, 1)})});
    ScanlineArrayT const& raster = set->getScanlineCutter(keyOf(0, 0.125)).source();
    ASSERT_FALSE(raster.empty());
    for (ScanlineRowT const& row : raster.rows())
    {
        if (row.hasRuns())
        {
            EXPECT_EQ(row.m_Runs.size(), 2u);
        }
    }
}

// The second island's shape starts 10 rows above the first's: rows between
// the two stay empty and the array ends with the second island's rows.
TEST(IslandSetScanlines, StackedIslandsLeaveEmptyRowsBetween)
{
    HostIslandsT host;
    double const h = 0.25;
    IslandHandleT const low = host.island({rect(0, 0, 1, 0.9f)});
    IslandHandleT const high = host.island({rect(0, 2.5f, 1, 3.1f)});
    IslandSetHandleT const set = IslandSetT::create({low, high});
    ScanlineArrayT const& raster = set->getScanlineCutter(keyOf(0, h)).source();
    ScanlineArrayT const& lowRows = low->getShape(keyOf(0, h)).getScanlines();
    ScanlineArrayT const& highRows = high->getShape(keyOf(0, h)).getScanlines();
    ASSERT_LE(lowRows.rowCount(), 10);
    EXPECT_EQ(raster.rowCount(), 10 + highRows.rowCount());
    for (int r = lowRows.rowCount(); r < 10; ++r)
        EXPECT_FALSE(raster.row(static_cast<std::size_t>(r)).hasRuns()) << "row " << r;
    for (int r = 0; r < highRows.rowCount(); ++r)
        EXPECT_EQ(raster.row(static_cast<std::size_t>(10 + r)), highRows.row(static_cast<std::size_t>(r)));
}

TEST(IslandSetScanlines, OneCutterPerExactKey)
{
    HostIslandsT host;
    IslandSetHandleT const set = IslandSetT::create({host.island({rect(0, 0, 1, 1)})});
    ScanlineCutterT& first = set->getScanlineCutter(keyOf(0.0, 0.01));
    EXPECT_EQ(&set->getScanlineCutter(keyOf(0.0, 0.01)), &first);
    EXPECT_EQ(&set->getScanlineCutter(keyOf(-0.0, 0.01)), &first);
    ScanlineCutterT& tiny = set->getScanlineCutter(keyOf(1e-300, 0.01));
    EXPECT_NE(&tiny, &first);
    ScanlineCutterT& finer = set->getScanlineCutter(keyOf(0.0, 0.005));
    EXPECT_NE(&finer, &first);
    // Earlier cutters stay valid and are found again after other keys.
    EXPECT_EQ(&set->getScanlineCutter(keyOf(0.0, 0.01)), &first);
    EXPECT_EQ(&set->getScanlineCutter(keyOf(1e-300, 0.01)), &tiny);
}

TEST(IslandSetScanlines, BadKeysAreRefusedAlsoForAnEmptySet)
{
    HostIslandsT host;
    double const nan = std::numeric_limits<double>::quiet_NaN();
    for (IslandSetHandleT const& set : {IslandSetT::create(), IslandSetT::create({host.island({rect(0, 0, 1, 1)})})})
    {
        for (ShapeBaseKeyT const& key : {keyOf(nan, 0.01), keyOf(0, 0.0), keyOf(0, -0.01), keyOf(0, nan),
                                         ShapeBaseKeyT{0, std::numeric_limits<double>::infinity(), 1, 0.01}})
        {
            EXPECT_THROW(set->getScanlineCutter(key), InputErrorT);
        }
        EXPECT_NO_THROW(set->getScanlineCutter(keyOf(0, 0.01)));
    }
}

// An island without faces has no outline: the lookup fails, caches nothing,
// and fails again on the next request.
TEST(IslandSetScanlines, FailedBuildIsNotCached)
{
    HostIslandsT host;
    IslandSetHandleT const set = IslandSetT::create({host.island({rect(0, 0, 1, 1)}), host.island({})});
    EXPECT_THROW(set->getScanlineCutter(keyOf(0, 0.01)), InvalidIslandsErrorT);
    EXPECT_THROW(set->getScanlineCutter(keyOf(0, 0.01)), InvalidIslandsErrorT);
}

// The raster of an unprotected set waits for the set's lock before it reads
// the island list.
TEST(IslandSetScanlines, UnprotectedSetIsReadUnderItsLock)
{
    HostIslandsT host;
    IslandHandleT const first = host.island({rect(0, 0, 1, 1)});
    IslandHandleT const second = host.island({rect(2, 0, 3, 1)});
    IslandSetHandleT const set = IslandSetT::create({first});
    std::future<ScanlineCutterT*> pending;
    {
        ObjectLockT const held = set->accessLock();
        ASSERT_TRUE(held.owns_lock());
        pending = std::async(std::launch::async, [&] { return &set->getScanlineCutter(keyOf(0, 0.125)); });
        EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
        // Still ours: a change made under the lock is what the raster sees.
        set->appendUnlocked(second);
    }
    ScanlineArrayT const& raster = pending.get()->source();
    RowIntervalsT actual;
    collect(raster, 0, 0, actual);
    EXPECT_EQ(actual, expectedUnion({first, second}, keyOf(0, 0.125), raster.origin()));
}

// Fault: the cutter cache outlived changes of the set, so a raster asked for
// after append, clear or += described the old islands. Every change drops the
// cache; cutters handed out before stay readable with what they described.
TEST(IslandSetScanlines, ChangesOfTheSetDropTheCachedRaster)
{
    HostIslandsT host;
    IslandHandleT const first = host.island({rect(0, 0, 1, 1)});
    IslandHandleT const second = host.island({rect(2, 0, 3, 1)});
    IslandHandleT const third = host.island({rect(0, 2, 1, 3)});
    ShapeBaseKeyT const key = keyOf(0, 0.125);
    IslandSetHandleT const set = IslandSetT::create({first});

    auto rasterOf = [&](ScanlineCutterT const& cutter) {
        RowIntervalsT rows;
        collect(cutter.source(), 0, 0, rows);
        return rows;
    };
    auto expectRaster = [&](std::vector<IslandHandleT> const& islands) {
        ScanlineCutterT const& cutter = set->getScanlineCutter(key);
        EXPECT_EQ(&set->getScanlineCutter(key), &cutter); // cached again until the next change
        EXPECT_EQ(rasterOf(cutter), expectedUnion(islands, key, cutter.source().origin()));
    };

    ScanlineCutterT const& before = set->getScanlineCutter(key);
    RowIntervalsT const beforeRows = rasterOf(before);

    set->append(second);
    expectRaster({first, second});
    EXPECT_EQ(rasterOf(before), beforeRows); // the old cutter is still there

    IslandSetHandleT const other = IslandSetT::create({third});
    *set += *other;
    expectRaster({first, second, third});

    set->clear();
    EXPECT_TRUE(set->getScanlineCutter(key).source().empty());

    set->pushBack(third);
    expectRaster({third});
}
