/*
 * Checks that a cutter hands out one lasting entry per box and treats boxes within about 1e-4 in
 * every coordinate as the same box. The tests mainly compare addresses: cut() finds or adds an
 * entry, and get() on that entry yields the cut raster. Cuts of other boxes come between lookups,
 * so a match has to come from the cache and not from the last hit. Unusual coordinates, moving a
 * cutter and use from several threads are covered as well.
 */
#include "foundation/scanline_cutter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace tgrx_core;

namespace
{

using Runs = std::vector<std::uint32_t>;

// Eight rows of height 0.125 from (0, 0), one UV wide, with a notch in rows 2-5.
ScanlineArrayT source()
{
    std::vector<ScanlineRowT> rows;
    for (int r = 0; r < 8; ++r)
    {
        ScanlineRowT row;
        // Runs alternate gap and span, gap first, in units of 1/1048576 UV. In a notched row
        // 262144 + 524288 + 262144 = 1048576, so both kinds of row add up to the same m_End.
        row.m_Runs = (r >= 2 && r <= 5) ? Runs{0, 262144, 524288, 262144} : Runs{0, 1048576};
        row.m_End = 1048576;
        rows.push_back(row);
    }
    return ScanlineArrayT::fromRows({0.0, 0.0}, 0.125, std::move(rows));
}

// Keeps the runs only: equal results say nothing about origin or row height.
std::vector<Runs> runsOf(ScanlineArrayT const& a)
{
    std::vector<Runs> out;
    for (ScanlineRowT const& r : a.rows())
        out.push_back(r.m_Runs.toVector());
    return out;
}

} // namespace

TEST(ScanlineCutter, SameBoxSameEntryBuiltOnce)
{
    ScanlineCutterT cutter(source());
    // Exactly the notch: rows 2 to 5 cover y 0.25 to 0.75, and their gap covers the same range in
    // x.
    BoxT const box(0.25, 0.25, 0.75, 0.75);
    ScanlineCutEntryT& first = cutter.cut(box);
    ScanlineCutEntryT& second = cutter.cut(box);
    EXPECT_EQ(&first, &second);
    ScanlineArrayT const& cut = first.get();
    EXPECT_EQ(&cut, &second.get()); // kept, not rebuilt
    EXPECT_EQ(runsOf(cut), runsOf(ScanlineArrayT::cut(cutter.source(), box)));
    EXPECT_EQ(cut.origin(), PointT(0.25, 0.25));
    EXPECT_EQ(cutter.entryCount(), 1u);
}

TEST(ScanlineCutter, LookupFindsEarlierEntries)
{
    ScanlineCutterT cutter(source());
    BoxT const a(0.0, 0.0, 0.5, 0.5);
    BoxT const b(0.5, 0.5, 1.0, 1.0);
    ScanlineCutEntryT& ea = cutter.cut(a);
    ScanlineCutEntryT& eb = cutter.cut(b);
    EXPECT_NE(&ea, &eb);
    EXPECT_EQ(&cutter.cut(a), &ea); // found in the cache, b being the last hit

    // All offsets are from a. The tolerance holds per coordinate: 1e-4 off in all four still
    // matches, 2e-4 off in a single one does not. The box that misses comes last, since it leaves
    // an entry of its own behind.
    struct Case
    {
        char const* name;
        BoxT box;
        bool sameAsA;
    } const cases[] = {
        {"5e-5 off the last hit", BoxT(5e-5, 0.0, 0.5, 0.5), true},
        {"1e-4 off in every coordinate", BoxT(1e-4, -1e-4, 0.5 + 1e-4, 0.5 - 1e-4), true},
        {"2e-4 off in one coordinate", BoxT(0.0, 0.0, 0.5, 0.5 + 2e-4), false},
    };
    for (auto const& c : cases)
    {
        cutter.cut(b); // a is never the last hit here
        EXPECT_EQ(&cutter.cut(c.box) == &ea, c.sameAsA) << c.name;
    }
}

// Boxes within the tolerance of a cached box always find it, however their
// exact values would hash.
TEST(ScanlineCutter, ToleranceAlwaysFindsTheEntry)
{
    ScanlineCutterT cutter(source());
    std::vector<BoxT> boxes;
    // Compared after many more cuts, so an entry must keep its address while the cache grows.
    std::vector<ScanlineCutEntryT*> entries;
    for (int i = 0; i < 40; ++i)
    {
        double const x = 0.01 * i;
        boxes.emplace_back(x, x * 0.5, x + 0.3, x * 0.5 + 0.2);
        entries.push_back(&cutter.cut(boxes.back()));
    }
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> jitter(-9e-5, 9e-5);
    std::uniform_int_distribution<std::size_t> pick(0, boxes.size() - 1);
    for (int n = 0; n < 2000; ++n)
    {
        std::size_t const i = pick(rng);
        BoxT const& b = boxes[i];
        BoxT const near(b.m_Min.m_X + jitter(rng), b.m_Min.m_Y + jitter(rng), b.m_Max.m_X + jitter(rng),
                        b.m_Max.m_Y + jitter(rng));
        // A miss would add an entry that later lookups near this box could find, so the test stops
        // at the first one.
        ASSERT_EQ(&cutter.cut(near), entries[i]) << "box " << i;
    }
    EXPECT_EQ(cutter.entryCount(), boxes.size());
}

// Boxes stacked in a column share min.x (and side by side in a row share
// min.y): the lookup still finds each one's own entry, also from jittered
// boxes within the tolerance.
TEST(ScanlineCutter, StackedBoxesFindTheirOwnEntries)
{
    for (bool column : {true, false})
    {
        SCOPED_TRACE(column ? "column" : "row");
        ScanlineCutterT cutter(source());
        auto boxOf = [column](int i) {
            // Neighbours lie 3e-4 apart. A jitter of up to 9e-5 stays within the tolerance of the
            // box's own entry and at least 2.1e-4 away from the next one.
            double const step = 3e-4 * i;
            return column ? BoxT(0.25, step, 0.75, step + 0.5) : BoxT(step, 0.25, step + 0.5, 0.75);
        };
        constexpr int kBoxes = 2000;
        std::vector<ScanlineCutEntryT*> entries;
        for (int i = 0; i < kBoxes; ++i)
            entries.push_back(&cutter.cut(boxOf(i)));
        EXPECT_EQ(cutter.entryCount(), static_cast<std::size_t>(kBoxes));
        std::mt19937 rng(11);
        std::uniform_real_distribution<double> jitter(-9e-5, 9e-5);
        std::uniform_int_distribution<int> pick(0, kBoxes - 1);
        for (int n = 0; n < 2000; ++n)
        {
            int const i = pick(rng);
            BoxT const b = boxOf(i);
            BoxT const near(b.m_Min.m_X + jitter(rng), b.m_Min.m_Y + jitter(rng), b.m_Max.m_X + jitter(rng),
                            b.m_Max.m_Y + jitter(rng));
            ASSERT_EQ(&cutter.cut(near), entries[static_cast<std::size_t>(i)]) << "box " << i;
        }
        // A sixth of a step off the first box: within the tolerance of it only.
        BoxT const first = boxOf(0);
        BoxT const between(first.m_Min.m_X + (column ? 0.0 : 5e-5), first.m_Min.m_Y + (column ? 5e-5 : 0.0),
                           first.m_Max.m_X + (column ? 0.0 : 5e-5), first.m_Max.m_Y + (column ? 5e-5 : 0.0));
        // Moves the last hit far away, so the first box has to be found among all the stacked
        // ones.
        cutter.cut(boxOf(kBoxes / 2));
        EXPECT_EQ(&cutter.cut(between), entries.front());
        EXPECT_EQ(cutter.entryCount(), static_cast<std::size_t>(kBoxes));
    }
}

TEST(ScanlineCutter, BoxesOutsideAndUnusual)
{
    ScanlineCutterT cutter(source());
    EXPECT_TRUE(cutter.cut(BoxT(-3.0, 0.0, -1.0, 1.0)).get().empty()); // left of the source

    double const inf = std::numeric_limits<double>::infinity();
    // Infinity minus infinity is NaN, which compares false with any tolerance, so a difference
    // test alone would never find this entry again.
    BoxT const everything(-inf, -inf, inf, inf);
    ScanlineCutEntryT& all = cutter.cut(everything);
    cutter.cut(BoxT(0.0, 0.0, 0.1, 0.1));
    EXPECT_EQ(&cutter.cut(everything), &all); // infinite coordinates match themselves
    EXPECT_EQ(runsOf(all.get()), runsOf(cutter.source()));
    EXPECT_EQ(cutter.entryCount(), 3u);

    // The throw has to come before an entry is stored, hence the unchanged count.
    EXPECT_THROW(cutter.cut(BoxT(0.0, std::nan(""), 1.0, 1.0)), std::invalid_argument);
    EXPECT_EQ(cutter.entryCount(), 3u);
}

TEST(ScanlineCutter, MoveCarriesTheSourceNotTheCuts)
{
    ScanlineCutterT original(source());
    original.cut(BoxT(0.0, 0.0, 0.5, 0.5));
    ScanlineCutterT moved(std::move(original));
    EXPECT_EQ(moved.entryCount(), 0u);
    EXPECT_EQ(original.entryCount(), 1u); // NOLINT(bugprone-use-after-move): keeps its own entries
    EXPECT_EQ(moved.source().rowCount(), 8);
    EXPECT_TRUE(original.source().empty()); // NOLINT(bugprone-use-after-move)
    // The moved cutter can cut from the source it took over: 0.5 / 0.125 = 4 rows.
    EXPECT_EQ(moved.cut(BoxT(0.0, 0.0, 0.5, 0.5)).get().rowCount(), 4);
}

TEST(ScanlineCutter, ThreadsShareEntriesAndCuts)
{
    ScanlineCutterT cutter(source());
    std::vector<BoxT> const boxes = {BoxT(0.0, 0.0, 0.5, 0.5), BoxT(0.25, 0.25, 1.0, 1.0),
                                     BoxT(0.5, 0.0, 1.0, 0.5)};
    constexpr int kThreads = 8;
    // Sized before the threads start, and each thread appends to its own element only, so
    // recording needs no lock.
    std::vector<std::vector<ScanlineArrayT const*>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(
            [&, t]
            {
                for (int round = 0; round < 50; ++round)
                    for (std::size_t i = 0; i < boxes.size(); ++i)
                    {
                        // Threads start at different boxes: thread 1 asks for boxes 1, 2, 0. The
                        // check after the joins uses the same index formula to pair each pointer
                        // with its box.
                        ScanlineArrayT const* cut = &cutter.cut(boxes[(i + t) % boxes.size()]).get();
                        if (round == 0)
                            seen[t].push_back(cut);
                    }
            });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(cutter.entryCount(), boxes.size());
    for (int t = 0; t < kThreads; ++t)
        for (std::size_t i = 0; i < boxes.size(); ++i)
            EXPECT_EQ(seen[t][i], &cutter.cut(boxes[(i + t) % boxes.size()]).get());
}
