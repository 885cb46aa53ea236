// The band index against a brute-force model: band row t of level k is the
// union of the occupied spans of box rows t..t + 2^k - 1 (those that exist),
// and its first gap of each width is where a span of that width first fits;
// the gap trees of every level find the first band row where a span has room.
// Built whole, updated after rows change (and the box gains or loses rows),
// and kept up to date as islands are placed (the box's span index too), also
// islands with holes and empty rows, islands of one row and islands that
// reach above the box.

#include "device/band_index.hpp"
#include "device/location_search_reference.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace location_search_reference;

namespace
{

using SpansT = std::vector<std::pair<std::int32_t, std::int32_t>>;

SpansT spansOf(ScanlineRowT const& row)
{
    SpansT spans;
    std::int32_t position = 0;
    for (std::size_t k = 0; k + 1 < row.m_Runs.size(); k += 2)
    {
        position += static_cast<std::int32_t>(row.m_Runs[k]);
        std::int32_t const end = position + static_cast<std::int32_t>(row.m_Runs[k + 1]);
        if (end > position)
            spans.emplace_back(position, end);
        position = end;
    }
    return spans;
}

// The union of rows t..t + band - 1 of the model, spans that touch joined.
SpansT bandUnion(std::vector<ScanlineRowT> const& model, std::size_t t, std::size_t band)
{
    SpansT all;
    for (std::size_t r = t; r < std::min(t + band, model.size()); ++r)
    {
        SpansT const spans = spansOf(model[r]);
        all.insert(all.end(), spans.begin(), spans.end());
    }
    std::sort(all.begin(), all.end());
    SpansT merged;
    for (auto const& span : all)
    {
        if (!merged.empty() && span.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, span.second);
        else
            merged.push_back(span);
    }
    return merged;
}

std::int32_t firstGap(SpansT const& spans, std::int32_t width)
{
    std::int32_t end = 0;
    for (auto const& [start, stop] : spans)
    {
        if (start - end >= width)
            return end;
        end = stop;
    }
    return end;
}

// Whether a span length units long could start left of limit in the row:
// in a gap at least that long (also before the first span), or behind the
// last span. A row without spans has room for anything.
bool hasRoom(SpansT const& spans, std::int32_t length, std::int64_t limit)
{
    if (spans.empty())
        return true;
    std::int32_t end = 0;
    for (auto const& [start, stop] : spans)
    {
        if (start - end >= length)
            return true;
        end = stop;
    }
    return end < limit;
}

// The gap trees of every level answer as a scan of the model's band rows.
void expectGapTreesMatchModel(BandIndexT const& bands, std::vector<ScanlineRowT> const& model)
{
    std::int32_t const rowCount = static_cast<std::int32_t>(model.size());
    for (std::int32_t level = 0; level <= BandIndexT::kLevels; ++level)
    {
        // Level 0 as the span index holds it: runs of length 0 are spans too,
        // where the row tests see an obstacle.
        std::vector<SpansT> unions;
        for (std::size_t t = 0; t < model.size(); ++t)
        {
            SpansT spans;
            if (level > 0)
                spans = bandUnion(model, t, std::size_t(1) << level);
            else
            {
                std::int32_t position = 0;
                for (std::size_t k = 0; k + 1 < model[t].m_Runs.size(); k += 2)
                {
                    position += static_cast<std::int32_t>(model[t].m_Runs[k]);
                    std::int32_t const end = position + static_cast<std::int32_t>(model[t].m_Runs[k + 1]);
                    spans.emplace_back(position, end);
                    position = end;
                }
            }
            unions.push_back(spans);
        }
        for (std::int32_t length : {1, 500, 3000, 9000})
        {
            for (std::int64_t limit : {std::int64_t(0), std::int64_t(20000), std::int64_t(60000)})
            {
                for (std::int32_t from = -1; from <= rowCount + 1; ++from)
                {
                    // Rows below the first, like those above the last, are free.
                    std::int32_t expected = from;
                    while (expected >= 0 && expected < rowCount &&
                           !hasRoom(unions[std::size_t(expected)], length, limit))
                        ++expected;
                    ASSERT_EQ(bands.gaps(level).firstRowWithRoom(from, length, limit), expected)
                        << "level " << level << " from " << from << " length " << length << " limit "
                        << limit;
                }
            }
        }
    }
}

void expectMatchesModel(BandIndexT const& bands, std::vector<ScanlineRowT> const& model)
{
    expectGapTreesMatchModel(bands, model);
    for (std::int32_t level = 1; level <= BandIndexT::kLevels; ++level)
    {
        ScanlineSpanIndexT const& unions = bands.unions(level);
        ASSERT_EQ(unions.rowCount(), static_cast<std::int32_t>(model.size())) << "level " << level;
        for (std::size_t t = 0; t < model.size(); ++t)
        {
            SpansT const expected = bandUnion(model, t, std::size_t(1) << level);
            IndexedRowT const& row = *unions.row(static_cast<std::int32_t>(t));
            SpansT actual;
            for (IndexedSpanT const& span : row.m_Spans)
                actual.emplace_back(span.m_Start, span.m_End);
            ASSERT_EQ(actual, expected) << "level " << level << " row " << t;
            for (std::int32_t width : {1, 500, 3000, 9000, 40000})
                ASSERT_EQ(row.firstGapAtLeast(width), firstGap(expected, width))
                    << "level " << level << " row " << t << " width " << width;
        }
    }
}

std::vector<ScanlineRowT> randomRows(std::mt19937& random, int count, int maxSpans, std::uint32_t maxRun)
{
    std::uniform_int_distribution<int> spans(0, maxSpans);
    std::vector<ScanlineRowT> result;
    for (int r = 0; r < count; ++r)
        result.push_back(randomRow(random, spans(random), maxRun));
    return result;
}

} // namespace

TEST(BandIndex, RebuildAndUpdateFollowTheRowUnions)
{
    std::mt19937 random(11);
    for (int trial = 0; trial < 8; ++trial)
    {
        std::vector<ScanlineRowT> model =
            randomRows(random, std::uniform_int_distribution<int>(0, 60)(random), 8, 9000);
        BandIndexT bands;
        ScanlineArrayT array = rows(model);
        ScanlineSpanIndexT spans = indexOf(array);
        bands.rebuild(spans);
        expectMatchesModel(bands, model);
        // Rows change; the box gains rows and loses them.
        for (int step = 0; step < 10; ++step)
        {
            std::int32_t const first = std::uniform_int_distribution<std::int32_t>(0, 70)(random);
            std::int32_t const count = std::uniform_int_distribution<std::int32_t>(1, 20)(random);
            std::int32_t const size = std::uniform_int_distribution<std::int32_t>(0, 90)(random);
            std::size_t const old = model.size();
            model.resize(std::size_t(size));
            for (std::size_t r = old; r < model.size(); ++r)
                model[r] = randomRow(random, 3, 9000);
            for (std::int32_t r = first; r < std::min(first + count, size); ++r)
                model[std::size_t(r)] = randomRow(random, 6, 9000);
            array = rows(model);
            spans.update(array, 0, size); // the span index is not under test
            bands.update(spans, first, count);
            expectMatchesModel(bands, model);
            if (::testing::Test::HasFailure())
                FAIL() << "trial " << trial << " step " << step;
        }
    }
}

TEST(BandIndex, PlacedIslandsAreUnitedIntoTheBands)
{
    std::mt19937 random(12);
    // Islands: rows of up to maxSpans spans (several spans: holes; none:
    // empty rows), of up to maxRows rows.
    struct IslandKindT
    {
        char const* m_Name;
        int m_MaxRows;
        int m_MaxSpans;
    };
    IslandKindT const kinds[] = {
        {"one row", 1, 3},
        {"far smaller than a band", 3, 2},
        {"with holes", 24, 4},
        {"taller than the box", 80, 2},
    };
    for (IslandKindT const& kind : kinds)
    {
        std::vector<ScanlineRowT> model = randomRows(random, 30, 5, 9000);
        ScanlineArrayT array = rows(model);
        ScanlineSpanIndexT spans = indexOf(array);
        BandIndexT bands;
        bands.rebuild(spans);
        for (int step = 0; step < 13; ++step)
        {
            int const height = std::uniform_int_distribution<int>(1, kind.m_MaxRows)(random);
            std::vector<ScanlineRowT> islandRows = randomRows(random, height, kind.m_MaxSpans, 3000);
            ScanlineArrayT const shape = rows(islandRows);
            std::int32_t const x = std::uniform_int_distribution<std::int32_t>(0, 60000)(random);
            std::int32_t const y = std::uniform_int_distribution<std::int32_t>(
                0, static_cast<std::int32_t>(model.size()) + 4)(random);
            if (model.size() < std::size_t(y + height))
                model.resize(std::size_t(y + height));
            for (int r = 0; r < height; ++r)
                ScanlineArrayT::uniteRow(model[std::size_t(y + r)], islandRows[std::size_t(r)], x);
            array = rows(model);
            // In one step (place), by levels in any order on the way
            // (stage, then each level), or left staged for the next
            // island's stage to apply.
            int const mode = step % 3;
            if (mode == 0)
            {
                bands.place(spans, array, shape, x, y);
            }
            else if (bands.stage(spans, array, shape, x, y) && mode == 1)
            {
                // Searches read the rows the island does not change while
                // the levels are applied: no level gains or loses rows then.
                std::vector<std::int32_t> staged;
                for (std::int32_t level = 1; level <= BandIndexT::kLevels; ++level)
                    staged.push_back(bands.unions(level).rowCount());
                for (std::int32_t level = BandIndexT::kLevels; level >= 0; --level)
                    bands.applyStagedLevel(level);
                bands.stagedApplied();
                for (std::int32_t level = 1; level <= BandIndexT::kLevels; ++level)
                    ASSERT_EQ(bands.unions(level).rowCount(), staged[std::size_t(level - 1)]) << kind.m_Name;
            }
            if (mode == 2)
                continue;
            // The span index takes the island's spans in place: row for row
            // what indexing the rows afresh gives, gap maxima too.
            ScanlineSpanIndexT const fresh = indexOf(array);
            ASSERT_EQ(spans.rowCount(), fresh.rowCount());
            for (std::int32_t t = 0; t < fresh.rowCount(); ++t)
            {
                std::vector<IndexedSpanT> const& expected = fresh.row(t)->m_Spans;
                std::vector<IndexedSpanT> const& actual = spans.row(t)->m_Spans;
                ASSERT_EQ(actual.size(), expected.size()) << kind.m_Name << " row " << t;
                for (std::size_t k = 0; k < expected.size(); ++k)
                {
                    ASSERT_EQ(actual[k].m_Start, expected[k].m_Start) << kind.m_Name << " row " << t;
                    ASSERT_EQ(actual[k].m_End, expected[k].m_End) << kind.m_Name << " row " << t;
                    ASSERT_EQ(actual[k].m_GapMax, expected[k].m_GapMax) << kind.m_Name << " row " << t;
                }
            }
            expectMatchesModel(bands, model);
            // What the device checks in its own tests finds them in step.
            EXPECT_EQ(spans.validate(array), "") << kind.m_Name;
            EXPECT_EQ(bands.validate(spans, array), "") << kind.m_Name;
            if (::testing::Test::HasFailure())
                FAIL() << kind.m_Name << " step " << step;
        }
    }
}

// validate names the first part that is out of step with the rows: the
// span index (a row's spans, the row count), a band level, a gap tree, or
// an island staged and not yet applied; an index in step gives nothing.
TEST(BandIndex, ValidateNamesWhatIsOutOfStep)
{
    std::mt19937 random(21);
    std::vector<ScanlineRowT> const model = randomRows(random, 40, 5, 9000);
    ScanlineArrayT const array = rows(model);
    std::vector<ScanlineRowT> changedModel = model;
    changedModel[17] = row({100, 200});
    ScanlineArrayT const changed = rows(changedModel);
    std::vector<ScanlineRowT> longerModel = model;
    longerModel.push_back(row({5, 5}));
    ScanlineArrayT const longer = rows(longerModel);
    ScanlineArrayT const shape = rows({row({0, 50}), row({10, 30})});
    using MakeT = std::function<ScanlineArrayT const&(ScanlineSpanIndexT&, BandIndexT&)>;
    struct CaseT
    {
        char const* m_Name;
        // Brings the index of array into the case's state; the array it is
        // validated against.
        MakeT m_Make;
        std::string m_Fault; // how the message starts; empty: none
    };
    CaseT const cases[] = {
        {"in step", [&](ScanlineSpanIndexT&, BandIndexT&) -> ScanlineArrayT const& { return array; }, ""},
        {"a row changed", [&](ScanlineSpanIndexT&, BandIndexT&) -> ScanlineArrayT const& { return changed; },
         "row 17"},
        {"a row gained", [&](ScanlineSpanIndexT&, BandIndexT&) -> ScanlineArrayT const& { return longer; },
         "40 rows"},
        {"levels behind the span index",
         [&](ScanlineSpanIndexT& spans, BandIndexT&) -> ScanlineArrayT const&
         {
             spans.update(changed, 17, 1);
             return changed;
         },
         "gap tree 0"},
        {"an island staged",
         [&](ScanlineSpanIndexT& spans, BandIndexT& bands) -> ScanlineArrayT const&
         {
             bands.stage(spans, array, shape, 1000, 3);
             return array;
         },
         "an island is staged"},
    };
    for (CaseT const& c : cases)
    {
        ScanlineSpanIndexT spans = indexOf(array);
        BandIndexT bands;
        bands.rebuild(spans);
        ScanlineArrayT const& against = c.m_Make(spans, bands);
        std::string fault = spans.validate(against);
        if (fault.empty())
            fault = bands.validate(spans, against);
        EXPECT_EQ(fault.substr(0, c.m_Fault.size()), c.m_Fault) << c.m_Name << ": " << fault;
        EXPECT_EQ(fault.empty(), c.m_Fault.empty()) << c.m_Name << ": " << fault;
    }
}
